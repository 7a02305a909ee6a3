// Fuzz target: the SOCKS4 socket reading a proxy's reply. The first input
// byte cuts the rest into pieces (1 to 8 bytes each, cycling) that a fake
// proxy connection hands over one read at a time; then the proxy ends the
// stream.
// Properties:
// - the socket ends connected exactly when the first 8 bytes are 00 5A,
//   in error otherwise (a refusal, another version byte, fewer than 8
//   bytes before the end);
// - it never reads past the 8 reply bytes before it is connected;
// - the request it sent is the one connect_request() makes.
#include <cstdint>

#include "orv_fuzz_check.h"
#include "orv_message_loop.h"
#include "orv_net_socket_error.h"
#include "orv_net_socks4_socket.h"

namespace {

using namespace orv;
using namespace orv::network;

// The connection to the proxy: connects at once, takes the request whole
// and gives the reply in pieces.
class scripted_proxy final : public socket {
 public:
  scripted_proxy(const u8* reply, i32 size, u8 cut) : reply_(reply), size_(size), cut_(cut) {}

  create_result::type create(callback<void(int)> state_changed, i32 tag) override {
    state_changed_ = std::move(state_changed);
    tag_ = tag;
    state_ = socket_state_not_connected;
    return create_result::success;
  }
  void set_connect_parameters(const address&) override {}
  void connect(const address&) override { move_to(socket_state_connected); }
  void finish_write() override { move_to(socket_state_disconnected); }
  void notify_can_write(callback<void(int)>) override {}
  i32 write(array_const_ref<u8> bytes) override {
    request.append(bytes);
    return bytes.size();
  }
  void notify_can_read(callback<void(int)> ready) override { can_read = std::move(ready); }
  i32 read(array_ref<u8> buffer) override {
    if (consumed == size_) {
      move_to(socket_state_disconnected);
      return 0;
    }
    i32 piece = 1 + (cut_ + pieces_++) % 8;
    if (piece > size_ - consumed) piece = size_ - consumed;
    if (piece > buffer.size()) piece = buffer.size();
    for (i32 i = 0; i < piece; ++i) buffer[i] = reply_[consumed + i];
    consumed += piece;
    return piece;
  }
  shared_ptr<message::dispatcher> dispatcher() override { return {}; }
  u32 state() override { return state_; }
  void errors(error_stack&) override {}
  i32 flags() override { return tag_; }
  bool get_local_host(address&) override { return false; }
  void set_traffic_callback(callback<void(int, int)>) override {}

  array<u8> request;
  callback<void(int)> can_read;
  i32 consumed = 0;

 private:
  void move_to(u32 next) {
    state_ = next;
    message_loop::post(make_fun_message(ORV_HERE, [this] { state_changed_(tag_); }));
  }

  const u8* reply_;
  i32 size_;
  u8 cut_;
  i32 pieces_ = 0;
  u32 state_ = socket_state_invalid;
  callback<void(int)> state_changed_;
  i32 tag_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 64) return 0;
  message_loop loop;
  auto_ptr<scripted_proxy> owned = make_auto<scripted_proxy>(data + 1, static_cast<i32>(size - 1), data[0]);
  scripted_proxy& proxy = *owned;
  address proxy_address;
  proxy_address.ipv4 = 0x7F000001;
  proxy_address.port = 1080;
  socks4_socket socks([](auto_ptr<dns::request>, socks4_socket::a_answer) { return auto_ptr<handle>(); },
                      auto_ptr<socket>(std::move(owned)), proxy_address, "fuzz");
  ORV_FUZZ_CHECK(socks.create([](int) {}, 1) == socket::create_result::success);
  address destination;
  destination.ipv4 = 0xC000020A;
  destination.port = 5060;
  socks.connect(destination);
  // Until nothing moves: posted state changes, then the pending read.
  for (int round = 0; round < 100; ++round) {
    while (message_loop::dispatch_one()) {
    }
    if (proxy.can_read.empty() || socks.state() != socket_state_connecting) break;
    callback<void(int)> ready = std::move(proxy.can_read);
    proxy.can_read = nullptr;
    ready(1);
  }
  const i32 reply_size = static_cast<i32>(size - 1);
  const bool granted = reply_size >= socks4_socket::kReplyBytes && data[1] == 0 && data[2] == socks4_socket::kGranted;
  ORV_FUZZ_CHECK(socks.state() == (granted ? socket_state_connected : socket_state_error));
  ORV_FUZZ_CHECK(proxy.consumed <= socks4_socket::kReplyBytes);
  const array<u8> expected = socks4_socket::connect_request(destination, "fuzz");
  ORV_FUZZ_CHECK(proxy.request.size() == expected.size());
  for (i32 i = 0; i < expected.size(); ++i) ORV_FUZZ_CHECK(proxy.request[i] == expected[i]);
  return 0;
}
