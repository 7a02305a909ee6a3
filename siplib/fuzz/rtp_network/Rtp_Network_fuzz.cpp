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

#include "Rtp_NetworkDoubles.h"
#include "orv_fuzz_check.h"

namespace {

using namespace Rtp::Private;
using orv::u32;
using orv::u8;
using orv::network::address;
using Rtp::Testing::nullLoopback;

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
  Rtp::Testing::NullNetworkWorld world;
  FuzzNetwork networks[4];

  FuzzWorld() {
    for (u32 i = 0; i < 4; ++i) {
      FuzzNetwork& made = networks[i];
      made.stream.name = orv::string("fuzz ");
      made.stream.ourSsrc = 0x1234;
      made.network = world.startedNetwork(made.stream, made.sink, (i & 1) != 0,
                                          (i & 2) != 0 ? Rtp::Testing::NullNetworkWorld::mirroredKeys() : nullptr);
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
  const address remote = nullLoopback(9000);
  const address local = nullLoopback(target.network->rtpPort());
  if ((flags & 4) != 0) {
    target.network->incomingUdpDataSinkWrite(local, remote, datagram, length);
  } else {
    target.network->receiver().incomingUdpDataSinkWrite(local, remote, datagram, length);
  }
  Rtp::Testing::NullNetworkWorld::drain();
  ORV_FUZZ_CHECK(target.network->networkState() == Network::State::Started);
  if ((flags & 2) != 0) {
    ORV_FUZZ_CHECK(target.sink.delivered == deliveredBefore);
    std::lock_guard<RankedMutex> hold(target.stream.lock);
    ORV_FUZZ_CHECK(target.stream.reportsReceived == reportsBefore);
  }
  return 0;
}
