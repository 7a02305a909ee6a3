// orv_net_communicator2_legacy_socket.h: the byte-stream socket interface
// (orv_net_socket.h) over low-latency sockets: `legacy_tcp_socket` over a
// stream socket and `legacy_udp_socket` over a datagram socket used as a
// connected channel. The communicator (which names them
// `communicator2::tcp_socket` and `communicator2::udp_socket`) makes one for
// every socket it opens and may wrap it in decorators.
//
// States (orv_net_socket.h): 0 until create(), 1 after it, 3 while
// connecting, 4 connected, 6 after finish_write() or (TCP) the peer's end of
// the stream, 7 on any failure (final). 2 and 5 are never used here. Every
// change but the first is announced by posting the state message (the
// callback and tag given to create()).
//   create          0 -> 1 (no notification)
//   connect         1 -> 3, then the low-latency socket's first flag change
//                   without write_would_block -> 4 (flags_changed)
//   finish_write    4 -> 6; TCP shuts its sending side down first
//   read            TCP: end of stream, 4 -> 6
//   failures        -> 7: an operation in the wrong state (GENERIC 2
//                   "Precondition Violation"), no socket could be opened
//                   (ORV-SOCKET 0 "_connect_info->comm.connect_stream()"),
//                   the socket's error bit (ORV-SOCKET 4 "Cannot Connect"
//                   while a TCP connect waits, else GENERIC 3 "Subcomponent
//                   Failure"), or kConnectTimeoutMs spent connecting
//                   (ORV-SOCKET 4, "Timed out."). The low-latency socket's
//                   own errors follow the adapter's in errors().
// Leaving state 4 closes the low-latency socket and drops pending
// readiness notifications; leaving 3 stops the connect timer.
// Readiness: notify_can_read()/notify_can_write() are one-shot; a second
// request of the same kind before the first fired fails the socket. The
// socket's flag changes reach the adapter through the owner's dispatcher
// (simple_flags_changed), and a pending request is posted when the flags
// allow it: TCP readable without read_would_block, read end closed and
// error; writable without write_would_block, write end closed and error
// (UDP: without the would-block bit and error).
// Owns: the low-latency socket, its flag subscription, the notifications it
//   posted (destruction cancels them).
// Thread: loop-bound: the dispatcher given at construction.
// Errors: reported through state 7 and errors(), never thrown.
#pragma once

#include "orv_array_ref.h"
#include "orv_auto_ptr.h"
#include "orv_error.h"
#include "orv_message.h"
#include "orv_net_low_latency_communicator.h"
#include "orv_net_simple_flags_changed.h"
#include "orv_net_socket.h"
#include "orv_string.h"

namespace orv::network {
namespace detail {

// What the two adapters share; `Inner` is the low-latency socket kind.
template <class Inner>
class legacy_socket : public socket {
 public:
  static constexpr bool is_stream = std::is_same_v<Inner, low_latency::stream_socket>;
  using options_type = std::conditional_t<is_stream, low_latency::stream_options, low_latency::datagram_options>;

  // How long a connect may take.
  static constexpr u32 kConnectTimeoutMs = 15000;

  // Sockets are opened on `engine` (which must outlive the adapter) in
  // `group`, with `options`; notifications go to `target` (empty: the
  // process message loop).
  legacy_socket(low_latency::communicator& engine, const options_type& options, shared_ptr<message::dispatcher> target,
                string_const_ref group);
  ~legacy_socket() override;

  [[nodiscard]] create_result::type create(callback<void(int)> state_changed, i32 tag) override;
  void set_connect_parameters(const address& local) override;
  void connect(const address& remote) override;
  void finish_write() override;
  void notify_can_write(callback<void(int)> ready) override;
  [[nodiscard]] i32 write(array_const_ref<u8> bytes) override;
  void notify_can_read(callback<void(int)> ready) override;
  [[nodiscard]] i32 read(array_ref<u8> buffer) override;
  shared_ptr<message::dispatcher> dispatcher() override;
  u32 state() override;
  void errors(error_stack& out) override;
  i32 flags() override;
  [[nodiscard]] bool get_local_host(address& local) override;
  void set_traffic_callback(callback<void(int, int)> traffic) override;

 private:
  struct connect_info {
    connect_info(low_latency::communicator& engine, const options_type& options,
                 const shared_ptr<message::dispatcher>& target, string_const_ref group);

    low_latency::communicator& engine;
    options_type options;
    optional<address> local;
    string group;
    notifier timer;
  };

  // Moves to `next` and posts the state message; false from state 7.
  bool set_state(u32 next);
  // Unless in state 7: GENERIC 2, the inner errors, state 7.
  void fail();
  // Pushes an error, appends the inner socket's and moves to state 7.
  void fail_with(const error_domain& domain, i32 code, string_const_ref note);
  // The reaction to the low-latency socket's flag changes.
  void flags_changed();
  void connect_timed_out();
  void traffic(u32 written, u32 read);
  bool is_readable(u32 inner_flags) const noexcept;
  bool is_writable(u32 inner_flags) const noexcept;

  u32 state_ = socket_state_invalid;
  Inner inner_;
  low_latency::simple_flags_changed::subscription subscription_;
  i32 tag_ = 0;
  callback<void(int, int)> traffic_;
  error_stack errors_;
  auto_ptr<socket::notify_msg> state_message_;
  shared_ptr<message::dispatcher> dispatcher_;
  notifier state_notifier_;
  notifier io_notifier_;
  auto_ptr<message> can_write_;
  auto_ptr<message> can_read_;
  auto_ptr<connect_info> connect_info_;
};

extern template class legacy_socket<low_latency::stream_socket>;
extern template class legacy_socket<low_latency::datagram_socket>;

}  // namespace detail

class legacy_tcp_socket final : public detail::legacy_socket<low_latency::stream_socket> {
 public:
  using legacy_socket::legacy_socket;
};

class legacy_udp_socket final : public detail::legacy_socket<low_latency::datagram_socket> {
 public:
  using legacy_socket::legacy_socket;
};

}  // namespace orv::network
