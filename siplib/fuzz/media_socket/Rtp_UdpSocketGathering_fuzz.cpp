// Fuzz target of the media socket's gathering: the input's first byte picks
// the NAT traversal mode and the address family, the rest is a sequence of
// datagrams (two-byte big-endian length, then the bytes) that arrive from
// the server the current request went to, each followed by one tick. A
// datagram of 20 bytes or more gets the current transaction's cookie and id,
// so the response handling is reached. Properties checked beside survival:
// - the socket never fails and keeps its one address record;
// - the phase stays a known one;
// - a learnt mapped address always has a port, and the changed server
//   address is never the server itself.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "Rtp_UdpSocket.h"
#include "orv_fuzz_check.h"
#include "orv_message_loop.h"

namespace {

using orv::network::address;
using Rtp::Private::UdpSocket;

class FuzzGatheringBackend final : public Rtp::Bridge::IUdpSocket {
 public:
  explicit FuzzGatheringBackend(const address& local) : m_local(local) {}
  void outgoingUdpDataSinkWrite(const address&, const address&, const orv::u8*, orv::i32) override {}
  void udpSocketState(orv::u32& state) override { state = m_state; }
  void setCallback(orv::auto_ptr<orv::message>&&) override {}
  void cancelNotifications() override {}
  void udpSocketEndpoints(orv::array<Rtp::Bridge::UdpSocketEndpoint>& out) override {
    Rtp::Bridge::UdpSocketEndpoint endpoint;
    endpoint.localAddress = m_local;
    endpoint.interfaceName = orv::string("eth0");
    out.clear();
    out.push_back(std::move(endpoint));
  }
  void udpSocketStart() override { m_state = Started; }

 private:
  address m_local;
  orv::u32 m_state = Ready;
};

class FuzzGatheringSocket final : public UdpSocket {
 public:
  using UdpSocket::UdpSocket;
  void receive(orv::u8* bytes, orv::i32 size) {
    AddressRecord& record = *m_records[0];
    if (size >= 20) std::memcpy(bytes + 4, record.serverTransaction.message.cookie_and_id, 16);
    incomingUdpDataSinkWrite(record.localAddress, serverTransactionDestination(record), bytes, size);
    tick(1);
  }
  void check() const {
    ORV_FUZZ_CHECK(state() != State::Error);
    ORV_FUZZ_CHECK(m_records.size() == 1);
    const AddressRecord& record = *m_records[0];
    ORV_FUZZ_CHECK(record.phase <= Finished);
    for (const address& mapped : record.mappedAddress) ORV_FUZZ_CHECK(isEmptyAddress(mapped) || mapped.port != 0);
    const address server = serverAddressFor(record);
    ORV_FUZZ_CHECK(!(record.changedServerAddress.port == server.port &&
                     orv::network::is_same_host(record.changedServerAddress, server)));
  }
};

class FuzzGatheringSink final : public Rtp::Bridge::IIncomingUdpDataSink {
 public:
  void incomingUdpDataSinkWrite(const address&, const address&, const orv::u8*, orv::i32) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  static orv::message_loop loop;
  const orv::u32 modes[] = {UdpSocket::Stun, UdpSocket::TurnOrStun, UdpSocket::IceWithTurn, UdpSocket::Turn};
  const orv::u32 mode = modes[data[0] & 3];
  const bool ipv6 = (data[0] & 4) != 0;
  const address local = address::parse(orv::string(ipv6 ? "[2001:db8::10]:5000" : "192.168.1.10:5000"), 0);

  Rtp::Private::UdpSocketContext context;
  const address* bound = &local;
  context.backendFactory = Rtp::Private::UdpSocketContext::BackendFactory(
      [bound](const Rtp::Private::UdpSocketContext::BackendRequest& request) {
        *request.errorCode = 0;
        return orv::auto_ptr<Rtp::Bridge::IUdpSocket>(new FuzzGatheringBackend(*bound));
      });
  FuzzGatheringSink sink;
  orv::u32 errorCode = 0;
  orv::array<orv::network::interface_info> interfaces;
  FuzzGatheringSocket socket(context, 1, address(), address(), interfaces, 5000, sink, errorCode, "Fuzz");
  auto settings = orv::make_auto<UdpSocket::ServerSettings>();
  settings->serverAddress = address::parse(orv::string("198.51.100.1:3478"), 0);
  settings->serverAddress.ipv6[0] = 0x2001;
  settings->serverAddress.ipv6[1] = 0xdb8;
  settings->serverAddress.ipv6[7] = 1;
  socket.resetAndGatherCandidates(mode, std::move(settings), {});
  socket.tick(1);

  orv::array<orv::u8> datagram;
  size_t at = 1;
  while (at + 2 <= size) {
    const size_t length = static_cast<size_t>(data[at]) << 8 | data[at + 1];
    at += 2;
    const size_t take = length < size - at ? length : size - at;
    datagram.assign(orv::array_const_ref<orv::u8>(data + at, static_cast<orv::i32>(take)));
    at += take;
    socket.receive(datagram.data(), datagram.size());
    socket.check();
  }
  while (orv::message_loop::dispatch_one()) {
  }
  return 0;
}
