// Fuzz target of a stream network's receive path: the first input byte picks
// the network (bit 0: rtcp-mux; bit 1: SDES keys installed; bit 2: the
// datagram arrives on the RTCP socket instead of the RTP socket), the rest
// is the datagram; the logic thread then consumes the control queue. The
// networks live across inputs, so sources, probation and statistics carry
// state from one input to the next. Properties checked beside survival:
// - a delivered packet's payload and extension lie within a datagram
//   (payload + extension + 12 + 4 x CSRCs <= the longest length given to
//   that network, as a held packet arrives later), its padding count is
//   1..payload length when set, and its CSRC count is at most 15;
// - with SRTP keys, nothing the fuzzer writes reaches the sink (it cannot
//   forge an 80-bit tag), nor moves the reports counter;
// - the network stays Started.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "Rtp_Network.h"
#include "orv_fuzz_check.h"
#include "orv_message_loop.h"
#include "orv_random_uniform.h"

namespace {

using namespace Rtp::Private;
using orv::u32;
using orv::u8;
using orv::network::address;

address fuzzLoopback(orv::u16 port) {
  address value;
  value.ipv4 = 0x7F000001;
  value.port = port;
  return value;
}

// A backend that binds at once and drops what it is asked to send.
class FuzzBackend final : public Rtp::Bridge::IUdpSocket {
 public:
  explicit FuzzBackend(orv::u16 port) : m_port(port) {}
  void outgoingUdpDataSinkWrite(const address&, const address&, const u8*, orv::i32) override {}
  void udpSocketState(u32& state) override { state = m_state; }
  void setCallback(orv::auto_ptr<orv::message>&& changed) override { m_notifier.set_pending(std::move(changed)); }
  void cancelNotifications() override { m_notifier.cancel(); }
  void udpSocketEndpoints(orv::array<Rtp::Bridge::UdpSocketEndpoint>& out) override {
    Rtp::Bridge::UdpSocketEndpoint endpoint;
    endpoint.localAddress = fuzzLoopback(m_port);
    endpoint.interfaceName = orv::string("lo");
    out.push_back(std::move(endpoint));
  }
  void udpSocketStart() override {
    m_state = Started;
    m_notifier.post();
  }

 private:
  orv::u16 m_port;
  u32 m_state = Ready;
  orv::notifier m_notifier;
};

class FuzzSink final : public IPacketSink {
 public:
  u32 delivered = 0;
  // The longest datagram so far: a packet held on probation is delivered
  // with a later one.
  u32 datagramLength = 0;
  void packetSinkWrite(const ReceivedRtpPacket& packet) override {
    ++delivered;
    ORV_FUZZ_CHECK(packet.csrcCount <= 15);
    ORV_FUZZ_CHECK(static_cast<u32>(packet.payload.size()) >= 1);
    ORV_FUZZ_CHECK(12 + 4 * packet.csrcCount + static_cast<u32>(packet.headerExtension.size()) +
                       static_cast<u32>(packet.payload.size()) <=
                   datagramLength);
    if (packet.paddingCount != 0) ORV_FUZZ_CHECK(packet.paddingCount <= static_cast<u32>(packet.payload.size()));
  }
};

struct FuzzNetwork {
  StreamSharedState stream;
  FuzzSink sink;
  std::unique_ptr<Network> network;
};

struct FuzzWorld {
  orv::message_loop loop;
  UdpSocketContext context;
  SessionSharedState session{orv::shared_ptr<orv::message::dispatcher>()};
  orv::random::uniform::generator random{99};
  FuzzNetwork networks[4];

  FuzzWorld() {
    context.backendFactory = [](const UdpSocketContext::BackendRequest& request) {
      *request.errorCode = 0;
      return orv::auto_ptr<Rtp::Bridge::IUdpSocket>(new FuzzBackend(request.port));
    };
    NetworkServices services;
    services.session = &session;
    services.sockets = &context;
    orv::network::interface_info lo;
    lo.name = orv::string("lo");
    lo.address = fuzzLoopback(0);
    services.bindInterfaces.push_back(lo);
    services.random = &random;
    NetworkSettings settings;
    settings.rtpPortMin = 30000;
    settings.rtpPortMax = 30999;
    for (u32 i = 0; i < 4; ++i) {
      FuzzNetwork& made = networks[i];
      made.stream.name = orv::string("fuzz ");
      made.stream.ourSsrc = 0x1234;
      made.network = std::make_unique<Network>(services, settings, made.stream, made.sink, true);
    }
    drain();
    for (u32 i = 0; i < 4; ++i) {
      Network& network = *networks[i].network;
      const orv::u16 port = network.rtpPort();
      std::unique_ptr<NetworkSrtp::Keys> keys;
      if ((i & 2) != 0) {
        keys = NetworkSrtp::Keys::forProfile(1);
        for (int b = 0; b < 16; ++b) keys->localMasterKey.push_back(static_cast<u8>(b));
        for (int b = 0; b < 14; ++b) keys->localMasterSalt.push_back(static_cast<u8>(b + 1));
        for (int b = 0; b < 16; ++b) keys->remoteMasterKey.push_back(static_cast<u8>(b + 2));
        for (int b = 0; b < 14; ++b) keys->remoteMasterSalt.push_back(static_cast<u8>(b + 3));
      }
      network.start({fuzzLoopback(port), fuzzLoopback(static_cast<orv::u16>(port + 1))},
                    {fuzzLoopback(20000), fuzzLoopback(20001)}, (i & 1) != 0, NetworkDtls::Mode::Unspecified, {},
                    std::move(keys));
    }
    drain();
  }
  static void drain() {
    for (int i = 0; i < 10000 && orv::message_loop::dispatch_one(); ++i) {
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  static FuzzWorld* world = new FuzzWorld();
  const u8 flags = data[0];
  FuzzNetwork& target = world->networks[flags & 3];
  ORV_FUZZ_CHECK(target.network->networkState() == Network::State::Started);
  const u8* datagram = data + 1;
  const orv::i32 length = static_cast<orv::i32>(size - 1);
  const u32 deliveredBefore = target.sink.delivered;
  orv::u64 reportsBefore = 0;
  {
    std::lock_guard<RankedMutex> hold(target.stream.lock);
    reportsBefore = target.stream.reportsReceived;
  }
  if (static_cast<u32>(length) > target.sink.datagramLength) target.sink.datagramLength = static_cast<u32>(length);
  const address remote = fuzzLoopback(20000);
  const address local = fuzzLoopback(target.network->rtpPort());
  if ((flags & 4) != 0) {
    target.network->incomingUdpDataSinkWrite(local, remote, datagram, length);
  } else {
    target.network->receiver().incomingUdpDataSinkWrite(local, remote, datagram, length);
  }
  FuzzWorld::drain();
  ORV_FUZZ_CHECK(target.network->networkState() == Network::State::Started);
  if ((flags & 2) != 0) {
    ORV_FUZZ_CHECK(target.sink.delivered == deliveredBefore);
    std::lock_guard<RankedMutex> hold(target.stream.lock);
    ORV_FUZZ_CHECK(target.stream.reportsReceived == reportsBefore);
  }
  return 0;
}
