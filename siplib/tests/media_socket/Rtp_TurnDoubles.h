// Rtp_TurnDoubles.h: helpers of the TURN and receive-path tests: a
// transaction's request with the realm and nonce it learnt, a parsed
// response, and the socket fields the receiving thread works on.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "Rtp_TurnWire.h"
#include "Rtp_UdpSocketIntake.h"

namespace Rtp::Testing {

using orv::u8;
namespace stun = orv::network::stun;
namespace Turn = Rtp::Private::Turn;

struct TurnParsed {
  stun::message message;
  orv::array<u8> integrityInput;
};

inline TurnParsed turnParse(const orv::array<u8>& wire) {
  TurnParsed parsed;
  EXPECT_TRUE(stun::parse_message(parsed.message, parsed.integrityInput, wire.data(), wire.size()));
  return parsed;
}

// A transaction's request with the realm and nonce it learnt.
struct TurnTransaction {
  stun::message request;
  orv::string realm;
  orv::string nonce;
  void finalise(const Turn::Credentials& credentials, orv::array<u8>& out, const char* userAgent = "") {
    Turn::finalise(request, realm, nonce, credentials, userAgent, out);
  }
  Turn::AuthOutcome authenticate(const Turn::Credentials& credentials, const TurnParsed& response) {
    return Turn::authenticateResponse(request, realm, nonce, credentials, response.message,
                                      response.integrityInput.ref());
  }
};

// The fields of a socket that the receiving thread fills, with 16 free
// buffers, gathering active and the socket started.
struct IntakeRig {
  Rtp::Private::OwnedRing<Rtp::Private::PacketBuffer> freeRing;
  Rtp::Private::OwnedRing<Rtp::Private::PacketBuffer> receivingRing;
  orv::i64 lastAcceptedMs = 0;
  orv::u32 missedBinding = 0;
  orv::u32 missedOther = 0;
  Rtp::Private::IntakeScratch scratch;
  orv::array<Rtp::Private::UdpSocket::Channel> channels;
  orv::array<Rtp::Private::RelayServer> relays;
  orv::string icePassword;
  bool gatheringActive = true;
  bool started = true;

  IntakeRig() {
    for (orv::u32 i = 0; i < Rtp::Private::kIntakeBuffers; ++i) {
      freeRing.push(orv::make_auto<Rtp::Private::PacketBuffer>());
    }
  }
  Rtp::Private::ReceiveResult receive(const orv::network::address& local, const orv::network::address& remote,
                                      const u8* data, orv::u32 size, orv::i64 nowMs) {
    Rtp::Private::ReceiveContext context;
    context.gatheringActive = gatheringActive;
    context.started = started;
    context.channels = &channels;
    context.relays = &relays;
    context.icePassword = icePassword;
    Rtp::Private::IntakeState state{freeRing, receivingRing, lastAcceptedMs, missedBinding, missedOther};
    return Rtp::Private::receiveDatagram(state, scratch, local, remote, data, size, context, nowMs);
  }
  // What the tick takes: the queued buffers (copies; the originals return
  // to the free ring) and the missed counters, which restart at 0.
  std::vector<Rtp::Private::PacketBuffer> drain(orv::u32* binding = nullptr, orv::u32* other = nullptr) {
    std::vector<Rtp::Private::PacketBuffer> taken;
    while (orv::auto_ptr<Rtp::Private::PacketBuffer> buffer = receivingRing.pop()) {
      taken.push_back(*buffer);
      freeRing.push(std::move(buffer));
    }
    if (binding != nullptr) *binding = missedBinding;
    if (other != nullptr) *other = missedOther;
    missedBinding = 0;
    missedOther = 0;
    return taken;
  }
};

}  // namespace Rtp::Testing
