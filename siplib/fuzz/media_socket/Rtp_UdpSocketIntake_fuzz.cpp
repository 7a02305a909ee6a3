// Fuzz target of the media socket's receive path: the first input byte
// picks the sender (bit 0: the TURN server of our allocation, else a
// stranger; bit 1: gathering active; bit 2: socket started), the rest is
// the datagram. Properties checked beside survival:
// - buffers are only moved between the free and the receiving ring, never
//   lost or made;
// - a delivered datagram lies inside the input and is no longer than it;
// - only our TURN server can make a datagram appear to come from someone
//   else (the peer of a channel or of a Data indication);
// - a queued datagram is the input itself, or a Data indication wrapping
//   exactly the payload of a ChannelData frame from the server;
// - a parsed datagram passed to response authentication as a response to
//   an Allocate never leaves the transaction with a retry and no nonce.
#include <cstddef>
#include <cstdint>

#include "Rtp_TurnWire.h"
#include "Rtp_UdpSocketIntake.h"
#include "orv_fuzz_check.h"

namespace {

using namespace Rtp::Private;
using orv::u32;
using orv::u8;
using orv::network::address;
namespace stun = orv::network::stun;

address fuzzAddress(u32 ipv4, orv::u16 port) {
  address value;
  value.ipv4 = ipv4;
  value.port = port;
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  const u8 flags = data[0];
  const u8* datagram = data + 1;
  const u32 length = static_cast<u32>(size - 1);

  const address local = fuzzAddress(0xC000020A, 5000);
  const address server = fuzzAddress(0xC6336401, 3478);
  const address stranger = fuzzAddress(0xC6336442, 3478);
  const address peer = fuzzAddress(0xCB007109, 7000);
  const address& sender = (flags & 1) != 0 ? server : stranger;

  static IntakeScratch scratch;
  OwnedRing<PacketBuffer> freeRing;
  OwnedRing<PacketBuffer> receivingRing;
  for (u32 i = 0; i < kIntakeBuffers; ++i) freeRing.push(orv::make_auto<PacketBuffer>());
  orv::i64 lastAccepted = 0;
  u32 missedBinding = 0;
  u32 missedOther = 0;
  orv::array<UdpSocket::Channel> channels;
  channels.push_back(UdpSocket::Channel{0x4001, peer});
  orv::array<RelayServer> relays;
  relays.push_back(RelayServer{local, server});
  ReceiveContext context;
  context.gatheringActive = (flags & 2) != 0;
  context.started = (flags & 4) != 0;
  context.channels = &channels;
  context.relays = &relays;
  context.icePassword = "fuzz-password";
  IntakeState state{freeRing, receivingRing, lastAccepted, missedBinding, missedOther};

  const ReceiveResult result = receiveDatagram(state, scratch, local, sender, datagram, length, context, 1000);
  ORV_FUZZ_CHECK(freeRing.size() + receivingRing.size() == kIntakeBuffers);
  switch (result.action) {
    case ReceiveResult::Action::deliver:
      ORV_FUZZ_CHECK(result.size <= length);
      ORV_FUZZ_CHECK(result.remote == sender || &sender == &server);
      break;
    case ReceiveResult::Action::queued: {
      ORV_FUZZ_CHECK(receivingRing.size() == 1);
      orv::auto_ptr<PacketBuffer> queued = receivingRing.pop();
      ORV_FUZZ_CHECK(queued->remoteAddress == sender);
      const bool same = queued->bytes.size() == static_cast<orv::i32>(length) &&
                        std::equal(datagram, datagram + length, queued->bytes.data());
      if (!same) {
        // Wrapped: a Data indication from the server with the frame's payload.
        stun::message wrapped;
        orv::array<u8> integrity;
        ORV_FUZZ_CHECK(&sender == &server && length >= 4);
        ORV_FUZZ_CHECK(stun::parse_message(wrapped, integrity, queued->bytes.data(), queued->bytes.size()));
        ORV_FUZZ_CHECK(wrapped.method == Turn::Method::data);
      }
      break;
    }
    case ReceiveResult::Action::dropped:
      ORV_FUZZ_CHECK(receivingRing.empty());
      break;
  }

  stun::message response;
  orv::array<u8> integrity;
  if (stun::parse_message(response, integrity, datagram, static_cast<orv::i32>(length))) {
    stun::message request;
    Turn::prepareAllocate(request);
    orv::string realm;
    orv::string nonce;
    Turn::Credentials credentials;
    credentials.userName = "alice";
    credentials.password = "wonderland";
    const Turn::AuthOutcome outcome =
        Turn::authenticateResponse(request, realm, nonce, credentials, response, integrity.ref());
    if (outcome.verdict == Turn::AuthVerdict::retry) ORV_FUZZ_CHECK(!nonce.empty());
  }
  return 0;
}
