// Fuzz target of the ZRTP protocol machine: two endpoints agree on EC25
// keys while the input steers what reaches endpoint a from endpoint b.
// For each packet one control byte decides: deliver it (0), drop it (1),
// flip one bit of its message and fix the CRC (2, the position from the
// next two bytes), or put in its place a message of the input's bytes (3,
// the length from the next byte), framed with a good CRC. Bit 2 of the
// control byte first hands a an RTP datagram, as the media socket shares
// it with ZRTP: with bit 3, media b protected with its SRTP keys (once it
// has them), else the input's bytes (the length from the next byte). An
// empty input is a clean exchange.
// Properties checked beside survival:
// - when a ends confirmed, its SRTP keys are the ones b derived for it (a
//   tampered or forged message, or RTP standing in for a lost Conf2ACK,
//   never yields a secure state on other keys);
// - a confirmed a has installed SRTP under ZRTP; an a in Error has none.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "Rtp_NetworkZrtp.h"
#include "Rtp_ZrtpCache.h"
#include "orv_fuzz_check.h"
#include "orv_message_loop.h"

namespace {

using Rtp::Private::NetworkZrtp;
using orv::u8;
using orv::u32;

Rtp::Settings::Choice protocolFuzzChoice(const char* name) {
  Rtp::Settings::Choice choice;
  choice.identifier = orv::string(name);
  choice.enabled = true;
  return choice;
}

struct ProtocolFuzzSide {
  ProtocolFuzzSide(u8 zidByte, std::deque<std::vector<u8>>* outbox) : session(orv::shared_ptr<orv::message::dispatcher>()) {
    Rtp::Bridge::Zrtp::Zid zid;
    zid.fill(zidByte);
    cache = std::make_unique<Rtp::Bridge::Zrtp::MemoryCache>(zid);
    session.audioStream = &stream;
    stream.name = orv::string("fuzz");
    owner.session = &session;
    owner.stream = &stream;
    owner.zrtpCache = cache.get();
    owner.sendZrtpPacket = [outbox](orv::array_const_ref<u8> bytes) { outbox->emplace_back(bytes.begin(), bytes.end()); };
    Rtp::Settings::Zrtp settings;
    settings.KeyAgreements = {protocolFuzzChoice("ECDH_P256")};
    settings.Ciphers = {protocolFuzzChoice("AES_128_CM")};
    settings.Authentications = {protocolFuzzChoice("HMAC_SHA1_32")};
    settings.Sases = {protocolFuzzChoice("Base32")};
    settings.MaxPacketRetransmissionCount = 3;
    settings.ProtocolTimeoutInSeconds = 2;
    engine = std::make_unique<NetworkZrtp>(&owner, settings);
  }

  std::unique_ptr<Rtp::Bridge::Zrtp::MemoryCache> cache;
  Rtp::Private::SessionSharedState session;
  Rtp::Private::StreamSharedState stream;
  Rtp::Private::NetworkOwner owner;
  std::unique_ptr<NetworkZrtp> engine;
};

bool sameProtocolFuzzBytes(const orv::array<u8>& x, const orv::array<u8>& y) {
  return x.size() == y.size() && std::memcmp(x.data(), y.data(), static_cast<size_t>(x.size())) == 0;
}

struct ProtocolFuzzInput {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  u8 next() { return at < size ? data[at++] : 0; }
};

// An RTP datagram for a: b's media under its SRTP keys, or input bytes.
std::vector<u8> protocolFuzzRtp(ProtocolFuzzInput& input, ProtocolFuzzSide& b, bool fromB) {
  std::vector<u8> packet = {0x80, 0, 0, 7, 0, 0, 0, 1, 0x0B, 0x0B, 0x0B, 0x0B};
  const size_t length = input.next();
  for (size_t i = 0; i < length; ++i) packet.push_back(input.next());
  if (!fromB) return packet;
  std::lock_guard<Rtp::Private::RankedMutex> hold(b.stream.lock);
  if (!b.stream.srtp || packet.size() == 12) return packet;
  orv::array<u8> media(orv::array_const_ref<u8>(packet.data(), static_cast<orv::i32>(packet.size())));
  b.stream.srtp->protectRtp(media, 7, 0x0B0B0B0B, media.size() - 12);
  return std::vector<u8>(media.begin(), media.end());
}

void steer(std::vector<u8>& packet, ProtocolFuzzInput& input, ProtocolFuzzSide& a, ProtocolFuzzSide& b, bool& drop) {
  const u8 byte = input.next();
  if ((byte & 4) != 0) {
    const std::vector<u8> media = protocolFuzzRtp(input, b, (byte & 8) != 0);
    a.engine->processIncomingPacket(media.data(), static_cast<orv::i32>(media.size()));
  }
  const u8 control = byte % 4;
  drop = control == 1;
  if (control == 2 && packet.size() > 16) {
    const size_t span = packet.size() - 16;  // the message only
    const size_t position = 12 + ((input.next() << 8 | input.next()) % span);
    packet[position] ^= static_cast<u8>(1u << (input.next() % 8));
    packet.resize(packet.size() - 4);
  } else if (control == 3) {
    const size_t length = input.next();
    packet.resize(12);
    for (size_t i = 0; i < length; ++i) packet.push_back(input.next());
  } else {
    return;
  }
  const u32 crc = NetworkZrtp::crc32c(orv::array_const_ref<u8>(packet.data(), static_cast<orv::i32>(packet.size())));
  for (int i = 0; i < 4; ++i) packet.push_back(static_cast<u8>(crc >> (8 * i)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static orv::message_loop loop;  // the endpoints post their ticks here; the target ticks them itself
  std::deque<std::vector<u8>> toB, toA;
  ProtocolFuzzSide a(0xA1, &toB), b(0xB1, &toA);
  ProtocolFuzzInput input{data, size};
  a.engine->reset();
  a.engine->start(0);
  b.engine->reset();
  b.engine->start(0);
  for (int tick = 0; tick < 400; ++tick) {
    a.engine->retransmissionTick();
    b.engine->retransmissionTick();
    while (!toB.empty()) {
      std::vector<u8> packet = std::move(toB.front());
      toB.pop_front();
      b.engine->processIncomingPacket(packet.data(), static_cast<orv::i32>(packet.size()));
    }
    while (!toA.empty()) {
      std::vector<u8> packet = std::move(toA.front());
      toA.pop_front();
      bool drop = false;
      steer(packet, input, a, b, drop);
      if (!drop) a.engine->processIncomingPacket(packet.data(), static_cast<orv::i32>(packet.size()));
    }
    const u32 state = a.engine->state();
    if (state == NetworkZrtp::Confirmed1 || state == NetworkZrtp::Confirmed2 || state == NetworkZrtp::Error) break;
  }
  const u32 state = a.engine->state();
  if (state == NetworkZrtp::Confirmed1 || state == NetworkZrtp::Confirmed2) {
    const NetworkZrtp::DerivedKeys& ours = a.engine->derivedKeys();
    const NetworkZrtp::DerivedKeys& theirs = b.engine->derivedKeys();
    ORV_FUZZ_CHECK(!ours.ourSrtpKey.empty());
    ORV_FUZZ_CHECK(sameProtocolFuzzBytes(ours.ourSrtpKey, theirs.peerSrtpKey));
    ORV_FUZZ_CHECK(sameProtocolFuzzBytes(ours.peerSrtpSalt, theirs.ourSrtpSalt));
    ORV_FUZZ_CHECK(a.stream.srtp != nullptr && a.stream.security.kind == Rtp::Private::SecurityKind::Zrtp);
  } else if (state == NetworkZrtp::Error) {
    ORV_FUZZ_CHECK(a.stream.srtp == nullptr);
  }
  return 0;
}
