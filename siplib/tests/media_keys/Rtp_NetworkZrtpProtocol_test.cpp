// The ZRTP protocol machine end to end: two endpoints on the in-memory UDP
// fabric in virtual time (contention, lost packets, a tampering relay,
// forged Errors, retained secrets over several calls), and one endpoint
// against libbzrtp on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Rtp_NetworkZrtp.h"
#include "Rtp_UdpFabric.h"
#include "Rtp_ZrtpCache.h"
#include "orv_message_loop.h"
#include "orv_test_clock.h"
#include "orv_test_files.h"
#include "orv_test_ports.h"
#include "orv_test_process.h"
#include "orv_test_support.h"

namespace Rtp::Private {
namespace {

using Bridge::Zrtp::MemoryCache;
using orv::network::address;
using Rtp::Testing::UdpFabric;
using Z = NetworkZrtp;

Settings::Choice zrtpsChoice(const char* name) {
  Settings::Choice choice;
  choice.identifier = orv::string(name);
  choice.enabled = true;
  return choice;
}

// The settings file's defaults, with `keyAgreement` offered first.
Settings::Zrtp zrtpsSettings(const char* keyAgreement = "ECDH_P256") {
  Settings::Zrtp settings;
  settings.Mode = Settings::KeyExchangeMode::BestEffort;
  settings.KeyAgreements = {zrtpsChoice(keyAgreement), zrtpsChoice("DH_P3072"), zrtpsChoice("ECDH_P384"),
                            zrtpsChoice("ECDH_P256")};
  settings.Ciphers = {zrtpsChoice("AES_256_CM"), zrtpsChoice("AES_192_CM"), zrtpsChoice("AES_128_CM")};
  settings.Authentications = {zrtpsChoice("HMAC_SHA1_80"), zrtpsChoice("HMAC_SHA1_32")};
  settings.Sases = {zrtpsChoice("Base256"), zrtpsChoice("Base32")};
  settings.Zfone0_92Compatibility = true;
  settings.MaxPacketRetransmissionCount = 10;
  settings.ProtocolTimeoutInSeconds = 15;
  return settings;
}

Bridge::Zrtp::Zid zrtpsZid(u8 fill) {
  Bridge::Zrtp::Zid zid;
  zid.fill(fill);
  return zid;
}

// The message type of a whole packet; 99 when it does not read.
u32 zrtpsType(orv::array_const_ref<u8> packet) {
  Z::PacketView view;
  return Z::readPacket(packet, view) ? view.type : 99;
}

void zrtpsFixCrc(orv::array<u8>& packet) {
  packet.resize(packet.size() - 4);
  Z::appendCrc(packet);
}

// One stream of one side of a call, bound on the fabric. The first stream
// made in a session is its audio stream.
struct ZrtpsSide {
  ZrtpsSide(const char* name, const char* addressText, MemoryCache& cache, SessionSharedState& session)
      : endpoint(address::parse(addressText, 0)) {
    if (session.audioStream == nullptr) session.audioStream = &stream;
    stream.name = orv::string(name);
    stream.ourSsrc = name[0] == 'a' ? 0x0A0A0A0A : 0x0B0B0B0B;
    owner.session = &session;
    owner.stream = &stream;
    owner.zrtpCache = &cache;
  }
  bool isSecure() {
    const u32 state = engine->state();
    std::lock_guard<Rtp::Private::RankedMutex> hold(stream.lock);
    return (state == Z::Confirmed1 || state == Z::Confirmed2) && stream.security.kind == SecurityKind::Zrtp &&
           stream.security.state == 2 && stream.srtp != nullptr;
  }
  u32 errorCode() {
    const orv::error_stack errors = engine->errors();
    return errors.empty() ? 0 : static_cast<u32>(errors[0].code);
  }
  std::string sas() {
    std::lock_guard<Rtp::Private::RankedMutex> hold(stream.lock);
    return orv::testing_support::std_text(stream.security.zrtp.endToEndSas.text);
  }

  StreamSharedState stream;
  NetworkOwner owner;
  address endpoint;
  std::unique_ptr<Z> engine;
};

// Two endpoints on the fabric; every packet passes `relay`, which may drop
// it (false) or alter it.
class ZrtpsCall {
 public:
  using Relay = std::function<bool(bool fromA, orv::array<u8>& packet)>;

  ZrtpsCall(MemoryCache& cacheA, MemoryCache& cacheB, const Settings::Zrtp& settingsA = zrtpsSettings(),
            const Settings::Zrtp& settingsB = zrtpsSettings())
      : a("a", "10.0.0.1:5004", cacheA, sessionA), b("b", "10.0.0.2:5004", cacheB, sessionB) {
    fabric.setImpairment({.delayMs = 20});
    wire(a, b, true, settingsA);
    wire(b, a, false, settingsB);
  }
  ~ZrtpsCall() {
    for (ZrtpsSide* side : {&a, &b, videoA.get(), videoB.get()}) {
      if (side != nullptr) fabric.unbind(side->endpoint);
    }
  }
  // A second stream on each side, in the same sessions.
  void addVideo(MemoryCache& cacheA, MemoryCache& cacheB, const Settings::Zrtp& settings = zrtpsSettings()) {
    videoA = std::make_unique<ZrtpsSide>("a-video", "10.0.0.1:5006", cacheA, sessionA);
    videoB = std::make_unique<ZrtpsSide>("b-video", "10.0.0.2:5006", cacheB, sessionB);
    wire(*videoA, *videoB, true, settings);
    wire(*videoB, *videoA, false, settings);
  }

  void start() { startStreams(a, b); }
  static void startStreams(ZrtpsSide& first, ZrtpsSide& second) {
    for (ZrtpsSide* side : {&first, &second}) {
      side->engine->reset();
      side->engine->start(0);
    }
  }
  // Runs until both sides are confirmed or in Error (or `ms` pass); then
  // half a second more for the last acknowledgements.
  void runUntilSettled(orv::i64 ms = 30000) {
    const auto settled = [](ZrtpsSide& side) {
      const u32 state = side.engine->state();
      return state == Z::Confirmed1 || state == Z::Confirmed2 || state == Z::Error;
    };
    for (orv::i64 t = 0; t < ms && !(settled(a) && settled(b)); t += 10) clock.run_for(10);
    clock.run_for(500);
  }
  std::vector<orv::array<u8>> sentOfType(const ZrtpsSide& from, u32 type) const {
    std::vector<orv::array<u8>> out;
    for (const Rtp::Testing::FabricDatagram& datagram : fabric.sent()) {
      if (datagram.from == from.endpoint && zrtpsType(datagram.bytes.ref()) == type) out.push_back(datagram.bytes);
    }
    return out;
  }

  orv::message_loop loop;
  orv::testing_support::virtual_clock clock;
  UdpFabric fabric{7};
  SessionSharedState sessionA{orv::shared_ptr<orv::message::dispatcher>()};
  SessionSharedState sessionB{orv::shared_ptr<orv::message::dispatcher>()};
  ZrtpsSide a, b;
  std::unique_ptr<ZrtpsSide> videoA, videoB;
  Relay relay;

 private:
  void wire(ZrtpsSide& from, ZrtpsSide& to, bool isA, const Settings::Zrtp& settings) {
    from.owner.sendZrtpPacket = [this, &from, &to, isA](orv::array_const_ref<u8> bytes) {
      orv::array<u8> packet(bytes);
      if (relay && !relay(isA, packet)) return;
      fabric.send(from.endpoint, to.endpoint, packet.ref());
    };
    from.engine = std::make_unique<Z>(&from.owner, settings);
    ASSERT_TRUE(fabric.bind(from.endpoint, [&from](const address&, const address&, orv::array_const_ref<u8> bytes) {
      from.engine->processIncomingPacket(bytes.data(), bytes.size());
    }));
  }
};

std::string zrtpsHex(orv::array_const_ref<u8> bytes) { return orv::testing_support::to_hex(bytes); }

// Both engines commit at once; the contention leaves one initiator, and
// both sides end with the same SAS and crossing SRTP keys that protect
// media one way and open it the other.
TEST(ZrtpProtocol, BothCommitAndAgree) {
  struct Case {
    const char* keyAgreement;
    u32 expected;
  };
  const Case cases[] = {{"ECDH_P256", Z::EC25}, {"DH_P3072", Z::DH3k}, {"ECDH_P384", Z::EC38}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keyAgreement);
    MemoryCache cacheA(zrtpsZid(0xA1)), cacheB(zrtpsZid(0xB1));
    ZrtpsCall call(cacheA, cacheB, zrtpsSettings(c.keyAgreement), zrtpsSettings(c.keyAgreement));
    call.start();
    call.runUntilSettled();
    ASSERT_TRUE(call.a.isSecure()) << call.a.errorCode();
    ASSERT_TRUE(call.b.isSecure()) << call.b.errorCode();
    EXPECT_NE(call.a.engine->state(), call.b.engine->state());  // one Confirmed1, one Confirmed2
    EXPECT_FALSE(call.sentOfType(call.a, Z::Commit).empty());
    EXPECT_FALSE(call.sentOfType(call.b, Z::Commit).empty());
    EXPECT_EQ(call.a.engine->algorithms().keyAgreement, c.expected);
    EXPECT_EQ(call.b.engine->algorithms().keyAgreement, c.expected);
    EXPECT_EQ(call.a.engine->algorithms().hash, c.expected == Z::EC38 ? Z::S384 : Z::S256);
    EXPECT_FALSE(call.a.sas().empty());
    EXPECT_EQ(call.a.sas(), call.b.sas());
    const Z::DerivedKeys& ka = call.a.engine->derivedKeys();
    const Z::DerivedKeys& kb = call.b.engine->derivedKeys();
    EXPECT_EQ(zrtpsHex(ka.ourSrtpKey.ref()), zrtpsHex(kb.peerSrtpKey.ref()));
    EXPECT_EQ(zrtpsHex(ka.peerSrtpSalt.ref()), zrtpsHex(kb.ourSrtpSalt.ref()));

    // Media from a opens at b.
    orv::array<u8> rtp = {0x80, 0x00, 0x00, 0x07, 0, 0, 0, 1, 0x0A, 0x0A, 0x0A, 0x0A, 'v', 'o', 'i', 'c', 'e'};
    {
      std::lock_guard<Rtp::Private::RankedMutex> hold(call.a.stream.lock);
      call.a.stream.srtp->protectRtp(rtp, 7, 0x0A0A0A0A, 5);
    }
    orv::array<u8> payload(orv::array_const_ref<u8>(rtp.data() + 12, rtp.size() - 12));
    std::lock_guard<Rtp::Private::RankedMutex> hold(call.b.stream.lock);
    ASSERT_EQ(call.b.stream.srtp->unprotectRtp(payload, 7, 0x0A0A0A0A, rtp.ref()), NetworkSrtp::Ok);
    EXPECT_EQ(std::string(payload.data(), payload.data() + payload.size()), "voice");
  }
}

// A lost DHPart1 comes again, byte for byte, when the initiator repeats
// its Commit; a lost Conf2ACK is replaced by authenticated media.
TEST(ZrtpProtocol, LostDhPart1AndConf2AckRecover) {
  MemoryCache cacheA(zrtpsZid(0xA1)), cacheB(zrtpsZid(0xB1));
  ZrtpsCall call(cacheA, cacheB);
  std::vector<orv::array<u8>> dhPart1;
  call.relay = [&](bool, orv::array<u8>& packet) {
    const u32 type = zrtpsType(packet.ref());
    if (type == Z::DhPart1) dhPart1.push_back(packet);
    if (type == Z::DhPart1) return dhPart1.size() > 1;
    return type != Z::Conf2Ack;
  };
  call.start();
  call.runUntilSettled(3000);
  ZrtpsSide& initiator = call.a.engine->state() == Z::WaitingForConf2Ack ? call.a : call.b;
  ZrtpsSide& responder = &initiator == &call.a ? call.b : call.a;
  ASSERT_EQ(initiator.engine->state(), Z::WaitingForConf2Ack);
  ASSERT_TRUE(responder.isSecure());
  ASSERT_GE(dhPart1.size(), 2u);
  // The same message; the header carries the next sequence number.
  const auto messageHex = [](const orv::array<u8>& packet) {
    return zrtpsHex(orv::array_const_ref<u8>(packet.data() + Z::kHeaderBytes, packet.size() - Z::kHeaderBytes - 4));
  };
  EXPECT_EQ(messageHex(dhPart1[0]), messageHex(dhPart1[1]));
  EXPECT_NE(zrtpsHex(dhPart1[0].ref()), zrtpsHex(dhPart1[1].ref()));
  EXPECT_GE(call.sentOfType(initiator, Z::Confirm2).size(), 2u);  // repeated while no Conf2ACK comes

  responder.engine->srtpPacketAuthenticated();  // not waiting: nothing happens
  EXPECT_EQ(responder.engine->state(), Z::Confirmed2);
  initiator.engine->srtpPacketAuthenticated();
  EXPECT_TRUE(initiator.isSecure());
  EXPECT_EQ(initiator.sas(), responder.sas());
  call.fabric.clearSent();
  call.clock.run_for(5000);
  EXPECT_TRUE(call.sentOfType(initiator, Z::Confirm2).empty());
}

// A relay that alters one field of a message and fixes the CRC never lets
// either side reach the secure state: the hash chain, the message MACs,
// hvi and the Confirm MAC each catch their part.
TEST(ZrtpProtocol, TamperingRelayNeverYieldsASecureState) {
  struct Case {
    const char* name;
    u32 type;
    int offset;  // into the message; negative from its end
    u32 expected;
  };
  const Case cases[] = {
      {"Hello MAC", Z::Hello, -1, Zrtp::Error::CriticalSoftwareError},
      {"Hello H3", Z::Hello, 40, Zrtp::Error::CriticalSoftwareError},
      {"Commit hvi", Z::Commit, 80, Zrtp::Error::CriticalSoftwareError},
      {"DHPart1 H1", Z::DhPart1, 12, Zrtp::Error::CriticalSoftwareError},
      {"DHPart1 MAC", Z::DhPart1, -1, Zrtp::Error::BadConfirmPacketMac},  // in the total hash
      {"DHPart2 public value", Z::DhPart2, 100, Zrtp::Error::BadHvi},
      {"Confirm1 MAC", Z::Confirm1, 12, Zrtp::Error::BadConfirmPacketMac},
      {"Confirm2 body", Z::Confirm2, 40, Zrtp::Error::BadConfirmPacketMac},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryCache cacheA(zrtpsZid(0xA1)), cacheB(zrtpsZid(0xB1));
    ZrtpsCall call(cacheA, cacheB);
    call.relay = [&](bool, orv::array<u8>& packet) {
      if (zrtpsType(packet.ref()) == c.type) {
        const i32 messageBytes = packet.size() - Z::kHeaderBytes - 4;
        const i32 at = Z::kHeaderBytes + (c.offset >= 0 ? c.offset : messageBytes + c.offset);
        packet[at] ^= 0x01;
        zrtpsFixCrc(packet);
      }
      return true;
    };
    call.start();
    call.runUntilSettled();
    EXPECT_FALSE(call.a.isSecure());
    EXPECT_FALSE(call.b.isSecure());
    EXPECT_TRUE(call.a.errorCode() == c.expected || call.b.errorCode() == c.expected)
        << call.a.errorCode() << " " << call.b.errorCode();
    std::lock_guard<Rtp::Private::RankedMutex> hold(call.a.stream.lock);
    EXPECT_EQ(call.a.stream.srtp, nullptr);
  }
}

// A Commit naming a cipher our Hello did not offer is refused, even though
// nothing else about it is wrong yet.
TEST(ZrtpProtocol, CommitWithAnAlgorithmWeDidNotOfferIsRefused) {
  MemoryCache cacheA(zrtpsZid(0xA1)), cacheB(zrtpsZid(0xB1));
  Settings::Zrtp onlyAes1 = zrtpsSettings();
  onlyAes1.Ciphers = {zrtpsChoice("AES_128_CM")};
  ZrtpsCall call(cacheA, cacheB, onlyAes1, zrtpsSettings());
  call.relay = [](bool fromA, orv::array<u8>& packet) {
    if (!fromA && zrtpsType(packet.ref()) == Z::Commit) {
      std::memcpy(packet.data() + Z::kHeaderBytes + 60, "AES3", 4);
      std::memset(packet.data() + Z::kHeaderBytes + 76, 0xFF, 32);  // the highest hvi: a responds
      zrtpsFixCrc(packet);
    }
    return true;
  };
  call.start();
  call.runUntilSettled();
  EXPECT_EQ(call.a.errorCode(), Zrtp::Error::CipherTypeNotSupported);
  EXPECT_FALSE(call.b.isSecure());
}

orv::array<u8> zrtpsErrorPacket(u32 code) {
  orv::array<u8> message, packet;
  Z::buildErrorMessage(message, code);
  Z::buildPacket(packet, 1, 0x12345678, message.ref());
  return packet;
}

// An Error carries no MAC. Forged into a confirmed call (or an engine not
// yet started) it gets ErrorACK and changes nothing; during the exchange
// it ends the run with the peer's code.
TEST(ZrtpProtocol, ForgedErrorOnlyEndsAnUnfinishedExchange) {
  MemoryCache cacheA(zrtpsZid(0xA1)), cacheB(zrtpsZid(0xB1));
  ZrtpsCall call(cacheA, cacheB);
  const address forger = address::parse("10.0.0.9:5004", 0);
  const orv::array<u8> error = zrtpsErrorPacket(Zrtp::Error::NoSharedSecretAvailable);

  call.a.engine->reset();
  call.fabric.send(forger, call.a.endpoint, error.ref());
  call.clock.run_for(100);
  EXPECT_EQ(call.a.engine->state(), Z::Inactive);
  EXPECT_TRUE(call.a.engine->errors().empty());

  call.start();
  call.runUntilSettled();
  ASSERT_TRUE(call.a.isSecure());
  call.fabric.clearSent();
  call.fabric.send(forger, call.a.endpoint, error.ref());
  call.clock.run_for(200);
  EXPECT_TRUE(call.a.isSecure());
  EXPECT_TRUE(call.a.engine->errors().empty());
  // Acknowledged (to the run's peer: the media socket answers its peer).
  EXPECT_EQ(call.sentOfType(call.a, Z::ErrorAck).size(), 1u);

  // The same Error during an exchange ends it (an unknown code counts as 32).
  call.relay = [](bool, orv::array<u8>& packet) { return zrtpsType(packet.ref()) != Z::Commit; };
  call.start();
  call.clock.run_for(300);
  call.fabric.send(forger, call.a.endpoint, zrtpsErrorPacket(0x77).ref());
  call.clock.run_for(100);
  EXPECT_EQ(call.a.engine->state(), Z::Error);
  EXPECT_EQ(call.a.errorCode(), Zrtp::Error::CriticalSoftwareError);
  EXPECT_EQ(orv::testing_support::std_text(call.a.engine->errors()[0].note), "Received Error packet from the peer.");
}

// Retained secrets: a second call matches rs1 on both sides; when one side
// lost its cache, the other sees the mismatch and keeps its old entry
// apart.
TEST(ZrtpProtocol, SecondCallHitsTheCacheAndAWipedPeerMismatches) {
  MemoryCache cacheA(zrtpsZid(0xA1)), cacheB(zrtpsZid(0xB1));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ZrtpsCall call(cacheA, cacheB);
    call.start();
    call.runUntilSettled();
    ASSERT_TRUE(call.a.isSecure());
    ASSERT_TRUE(call.b.isSecure());
    EXPECT_EQ(call.a.engine->matchIndicator(0), round == 0 ? 2u : 0u);
    EXPECT_FALSE(call.a.engine->cacheMismatch());
    Bridge::Zrtp::CacheEntry entry;
    ASSERT_TRUE(cacheA.load(entry, zrtpsZid(0xB1)));
    EXPECT_EQ(entry.flags & 3u, round == 0 ? 1u : 3u);
  }
  MemoryCache wipedB(zrtpsZid(0xB1));
  ZrtpsCall call(cacheA, wipedB);
  call.start();
  call.runUntilSettled();
  ASSERT_TRUE(call.a.isSecure());
  EXPECT_TRUE(call.a.engine->cacheMismatch());
  EXPECT_EQ(call.a.engine->matchIndicator(0), 1u);
  std::lock_guard<Rtp::Private::RankedMutex> hold(call.a.stream.lock);
  EXPECT_TRUE(call.a.stream.security.zrtp.cacheMismatch);
}

// Nobody answers: the Hello goes out on its schedule (ticks 1, 3, 6, then
// every 5 up to 91) and is given up at tick 96 without an Error message.
TEST(ZrtpProtocol, UnansweredHelloIsGivenUpOnSchedule) {
  MemoryCache cacheA(zrtpsZid(0xA1)), cacheB(zrtpsZid(0xB1));
  ZrtpsCall call(cacheA, cacheB);
  call.fabric.unbind(call.b.endpoint);
  const orv::i64 startMs = call.clock.now_ns() / orv::testing_support::virtual_clock::kNanosecondsPerMillisecond;
  call.a.engine->reset();
  call.a.engine->start(0);
  call.clock.run_for(96 * 50 - 1);
  EXPECT_EQ(call.a.engine->state(), Z::WaitingForHelloOrHelloAck);
  call.clock.run_for(1);
  EXPECT_EQ(call.a.engine->state(), Z::Error);
  EXPECT_EQ(call.a.errorCode(), Zrtp::Error::ProtocolTimeoutError);
  EXPECT_EQ(orv::testing_support::std_text(call.a.engine->errors()[0].note), "No response to ZRTP Hello packet.");
  std::vector<orv::i64> ticks;
  for (const Rtp::Testing::FabricDatagram& datagram : call.fabric.sent()) {
    EXPECT_EQ(zrtpsType(datagram.bytes.ref()), Z::Hello);
    ticks.push_back((datagram.sentAtMs - startMs) / 50);
  }
  std::vector<orv::i64> expected = {1, 3, 6};
  for (orv::i64 tick = 11; tick <= 91; tick += 5) expected.push_back(tick);
  EXPECT_EQ(ticks, expected);
}

// The second stream of a session offers only Multistream: started before
// the first stream is confirmed it waits, then runs on the session key the
// first stream publishes, with no DH and no SAS of its own.
TEST(ZrtpProtocol, SecondStreamWaitsAndJoinsByMultistream) {
  MemoryCache cacheA(zrtpsZid(0xA1)), cacheB(zrtpsZid(0xB1));
  ZrtpsCall call(cacheA, cacheB);
  call.addVideo(cacheA, cacheB);
  ZrtpsCall::startStreams(*call.videoA, *call.videoB);
  call.clock.run_for(200);
  EXPECT_EQ(call.videoA->engine->state(), Z::WaitingForSessionSharedInfo);
  EXPECT_TRUE(call.fabric.sent().empty());
  call.start();
  call.runUntilSettled();
  ASSERT_TRUE(call.a.isSecure());
  for (orv::i64 t = 0; t < 5000 && !(call.videoA->isSecure() && call.videoB->isSecure()); t += 10) {
    call.clock.run_for(10);
  }
  ASSERT_TRUE(call.videoA->isSecure()) << call.videoA->errorCode();
  ASSERT_TRUE(call.videoB->isSecure()) << call.videoB->errorCode();
  EXPECT_EQ(call.videoA->engine->algorithms().keyAgreement, Z::Mult);
  EXPECT_TRUE(call.sentOfType(*call.videoA, Z::DhPart1).empty() && call.sentOfType(*call.videoA, Z::DhPart2).empty());
  EXPECT_TRUE(call.videoA->sas().empty());
  const Z::DerivedKeys& ka = call.videoA->engine->derivedKeys();
  const Z::DerivedKeys& kb = call.videoB->engine->derivedKeys();
  EXPECT_EQ(zrtpsHex(ka.ourSrtpKey.ref()), zrtpsHex(kb.peerSrtpKey.ref()));
  EXPECT_NE(zrtpsHex(ka.ourSrtpKey.ref()), zrtpsHex(call.a.engine->derivedKeys().ourSrtpKey.ref()));
}

// Preshared mode needs a retained secret and a SAS the user verified.
// With both, a later call runs without DH; when one side's secret no
// longer matches, the responder falls back to a DH Commit and the call
// still ends secure.
TEST(ZrtpProtocol, PresharedCallAndItsFallbackToDh) {
  MemoryCache cacheA(zrtpsZid(0xA1)), cacheB(zrtpsZid(0xB1));
  {
    ZrtpsCall call(cacheA, cacheB);
    call.start();
    call.runUntilSettled();
    ASSERT_TRUE(call.a.isSecure() && call.b.isSecure());
  }
  // The user confirms the SAS on both sides.
  for (auto [cache, peer] : {std::pair{&cacheA, zrtpsZid(0xB1)}, std::pair{&cacheB, zrtpsZid(0xA1)}}) {
    Bridge::Zrtp::CacheEntry entry;
    ASSERT_TRUE(cache->load(entry, peer));
    entry.flags |= Bridge::Zrtp::CacheEntry::SasVerified;
    cache->store(entry, peer, false);
  }
  Settings::Zrtp preshared = zrtpsSettings();
  preshared.EnablePreShared = true;
  {
    ZrtpsCall call(cacheA, cacheB, preshared, preshared);
    call.start();
    call.runUntilSettled();
    ASSERT_TRUE(call.a.isSecure()) << call.a.errorCode();
    ASSERT_TRUE(call.b.isSecure()) << call.b.errorCode();
    EXPECT_EQ(call.a.engine->algorithms().keyAgreement, Z::Prsh);
    EXPECT_TRUE(call.sentOfType(call.a, Z::DhPart2).empty() && call.sentOfType(call.a, Z::DhPart1).empty());
    EXPECT_EQ(call.a.sas(), call.b.sas());
  }
  // b's rs1 changes behind a's back (still valid and verified on b).
  Bridge::Zrtp::CacheEntry entry;
  ASSERT_TRUE(cacheB.load(entry, zrtpsZid(0xA1)));
  entry.rs1.fill(0x5A);
  cacheB.store(entry, zrtpsZid(0xA1), false);
  ZrtpsCall call(cacheA, cacheB, preshared, preshared);
  call.start();
  call.runUntilSettled();
  ASSERT_TRUE(call.a.isSecure()) << call.a.errorCode();
  ASSERT_TRUE(call.b.isSecure()) << call.b.errorCode();
  EXPECT_TRUE(Z::isDhMode(call.a.engine->algorithms().keyAgreement));
  EXPECT_EQ(call.a.sas(), call.b.sas());
}

// The edges of a run: a peer with our own ZID, Ping, the protocol time-out
// once the peer went quiet, and the owner's notifications.
TEST(ZrtpProtocol, OwnZidPingTimeoutAndNotifications) {
  {
    MemoryCache same(zrtpsZid(0xA1)), alsoSame(zrtpsZid(0xA1));
    ZrtpsCall call(same, alsoSame);
    call.start();
    call.runUntilSettled();
    EXPECT_EQ(call.a.errorCode(), Zrtp::Error::EqualZidsInHello);
    call.fabric.clearSent();
    call.clock.run_for(2000);
    EXPECT_TRUE(call.sentOfType(call.a, Z::Hello).empty());
  }
  {
    MemoryCache cacheA(zrtpsZid(0xA1)), cacheB(zrtpsZid(0xB1));
    ZrtpsCall call(cacheA, cacheB);
    const address pinger = address::parse("10.0.0.9:5004", 0);
    const auto ping = [&](i32 bytes) {
      orv::array<u8> message = {0x50, 0x5A, 0, static_cast<u8>(bytes / 4)};
      message.append(Z::messageTypeBlock(Z::Ping));
      message.append(orv::array_const_ref<u8>(reinterpret_cast<const u8*>("1.10ENDPOINTHASH...."), bytes - 12));
      orv::array<u8> packet;
      Z::buildPacket(packet, 9, 0x01020304, message.ref());
      call.fabric.send(pinger, call.a.endpoint, packet.ref());
      call.clock.run_for(100);
      return call.sentOfType(call.a, Z::PingAck);
    };
    call.a.engine->reset();
    EXPECT_TRUE(ping(24).empty());  // Inactive: no answer
    call.fabric.unbind(call.b.endpoint);
    call.a.engine->start(0);
    EXPECT_TRUE(ping(28).empty());
    const std::vector<orv::array<u8>> acks = ping(24);
    ASSERT_EQ(acks.size(), 1u);
    ASSERT_EQ(acks[0].size(), 12 + 36 + 4);
    EXPECT_EQ(std::memcmp(acks[0].data() + 12 + 24, "ENDPOINT", 8), 0);  // its hash echoed
    EXPECT_EQ(std::memcmp(acks[0].data() + 12 + 32, "\x01\x02\x03\x04", 4), 0);  // the Ping's SSRC
  }
  MemoryCache cacheA(zrtpsZid(0xA1)), cacheB(zrtpsZid(0xB1));
  Settings::Zrtp quick = zrtpsSettings();
  quick.ProtocolTimeoutInSeconds = 2;
  ZrtpsCall call(cacheA, cacheB, quick, quick);
  // b's Hello gets through, nothing after it.
  call.relay = [](bool fromA, orv::array<u8>& packet) { return fromA || zrtpsType(packet.ref()) == Z::Hello; };
  std::vector<u32> seen;
  std::function<void()> changed = [&] {
    seen.push_back(call.a.engine->state());
    call.a.engine->watchState(seen.back(), changed);
  };
  call.start();
  call.a.engine->watchState(Z::Inactive, changed);
  call.clock.run_for(5000);
  EXPECT_EQ(call.a.errorCode(), Zrtp::Error::ProtocolTimeoutError);
  EXPECT_TRUE(call.a.engine->errors()[0].note.empty());  // the time-out, not the Hello's give-up
  EXPECT_FALSE(call.sentOfType(call.a, Z::ErrorMessage).empty());
  // Told once per change the owner had not seen; the state went through
  // WaitingForHelloAckOrCommit within one tick of the start.
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), Z::Error);
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_NE(seen[i], seen[i - 1]);
}

// ---- against libbzrtp on loopback ----

struct ZrtpsBzrtpRun {
  std::string secureLine;
  std::string output;
  bool ourSecure = false;
  std::string ourSas;
  bool cacheMismatch = false;
  u32 rs1Match = 2;
  std::string mediaLine;
};

std::string zrtpsReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// One call with the peer program: our endpoint on a UDP socket of
// 127.0.0.1, the peer on another, both until secure (or 20 s); then one
// SRTP packet under our keys, which the peer opens with libsrtp2.
ZrtpsBzrtpRun zrtpsRunBzrtp(const std::string& program, const std::string& db, MemoryCache& cache,
                            const Settings::Zrtp& settings, const std::vector<std::string>& options) {
  ZrtpsBzrtpRun run;
  orv::message_loop loop;
  orv::testing_support::virtual_clock clock;
  const u16 ourPort = orv::testing_support::unused_loopback_udp_port();
  const u16 peerPort = orv::testing_support::unused_loopback_udp_port();
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  local.sin_port = htons(ourPort);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    close(fd);
    return run;
  }
  sockaddr_in peer = local;
  peer.sin_port = htons(peerPort);

  const std::string outputPath = db + ".out";
  std::vector<std::string> argv = {program, db, std::to_string(peerPort), std::to_string(ourPort)};
  argv.insert(argv.end(), options.begin(), options.end());
  orv::testing_support::spawned_tool tool(argv, outputPath);

  SessionSharedState session{orv::shared_ptr<orv::message::dispatcher>()};
  ZrtpsSide side("a", "127.0.0.1:0", cache, session);
  side.owner.sendZrtpPacket = [fd, &peer](orv::array_const_ref<u8> bytes) {
    sendto(fd, bytes.data(), static_cast<std::size_t>(bytes.size()), 0, reinterpret_cast<const sockaddr*>(&peer),
           sizeof peer);
  };
  side.engine = std::make_unique<Z>(&side.owner, settings);
  // Wait until the peer's socket is bound (its first line), then start.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (tool.started() && zrtpsReadFile(outputPath).find("READY") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    poll(nullptr, 0, 5);
  }
  side.engine->reset();
  side.engine->start(0);
  u8 datagram[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd wait{fd, POLLIN, 0};
    if (poll(&wait, 1, 5) > 0) {
      const ssize_t n = recv(fd, datagram, sizeof datagram, 0);
      if (n > 0) side.engine->processIncomingPacket(datagram, static_cast<i32>(n));
    }
    clock.run_for(5);
    run.output = zrtpsReadFile(outputPath);
    if (side.isSecure() && run.output.find("SECURE") != std::string::npos) break;
  }
  run.ourSecure = side.isSecure();
  run.ourSas = side.sas();
  run.cacheMismatch = side.engine->cacheMismatch();
  run.rs1Match = side.engine->matchIndicator(0);
  const std::size_t secure = run.output.find("SECURE");
  if (secure != std::string::npos) run.secureLine = run.output.substr(secure, run.output.find('\n', secure) - secure);

  if (run.ourSecure) {
    orv::array<u8> rtp = {0x80, 0x00, 0x12, 0x34, 0, 0, 0, 1, 0x0A, 0x0A, 0x0A, 0x0A, 'z', 'r', 't', 'p'};
    {
      std::lock_guard<Rtp::Private::RankedMutex> hold(side.stream.lock);
      side.stream.srtp->protectRtp(rtp, 0x1234, 0x0A0A0A0A, 4);
    }
    sendto(fd, rtp.data(), static_cast<std::size_t>(rtp.size()), 0, reinterpret_cast<const sockaddr*>(&peer),
           sizeof peer);
    const auto mediaDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < mediaDeadline) {
      run.output = zrtpsReadFile(outputPath);
      const std::size_t at = run.output.find("RTP ");
      const std::size_t error = run.output.find("SRTP-ERROR");
      if (at != std::string::npos) {
        run.mediaLine = run.output.substr(at, run.output.find('\n', at) - at);
        break;
      }
      if (error != std::string::npos) {
        run.mediaLine = run.output.substr(error, run.output.find('\n', error) - error);
        break;
      }
      poll(nullptr, 0, 5);
    }
  }
  tool.stop();
  close(fd);
  side.engine.reset();
  return run;
}

// The SAS as the peer prints it ("sas=..." up to the next space), with
// B256's separator as ours.
std::string zrtpsPeerSas(const std::string& secureLine) {
  const std::size_t at = secureLine.find("sas=");
  if (at == std::string::npos) return {};
  std::string sas = secureLine.substr(at + 4, secureLine.find(" cipher=") - at - 4);
  for (char& ch : sas) {
    if (ch == ':') ch = ' ';
  }
  return sas;
}

TEST(ZrtpProtocol, AgreesWithLibbzrtpAndItsCache) {
#if defined(SIPLIB_BZRTP_PEER_PROGRAM)
  struct Case {
    const char* cipher;  // ours, alone in our list
    const char* authentication;
    const char* sas;
    std::vector<std::string> options;  // the peer's
    const char* expected;              // part of the peer's SECURE line
  };
  // Whoever initiates picks from both lists, so both sides offer only the
  // case's algorithms (the peer adds the mandatory ones to its Hello).
  const Case cases[] = {
      {"AES_128_CM", "HMAC_SHA1_32", "Base32", {"cipher=AES1", "auth=HS32", "sas=B32"},
       "cipher=AES1 auth=HS32 ka=DH3k sasType=B32"},
      {"AES_256_CM", "HMAC_SHA1_80", "Base256", {"cipher=AES3", "auth=HS80", "sas=B256"},
       "cipher=AES3 auth=HS80 ka=DH3k sasType=B256"},
  };
  const orv::testing_support::temp_folder directory;
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    const std::string db = directory.at("bzrtp" + std::to_string(index++) + ".db");
    MemoryCache cache(zrtpsZid(0xC1));
    Settings::Zrtp settings = zrtpsSettings("DH_P3072");
    settings.KeyAgreements = {zrtpsChoice("DH_P3072")};
    settings.Ciphers = {zrtpsChoice(c.cipher)};
    settings.Authentications = {zrtpsChoice(c.authentication)};
    settings.Sases = {zrtpsChoice(c.sas)};
    const ZrtpsBzrtpRun first = zrtpsRunBzrtp(SIPLIB_BZRTP_PEER_PROGRAM, db, cache, settings, c.options);
    ASSERT_TRUE(first.ourSecure) << first.output;
    ASSERT_NE(first.secureLine.find(c.expected), std::string::npos) << first.output;
    EXPECT_EQ(zrtpsPeerSas(first.secureLine), first.ourSas);
    EXPECT_EQ(first.mediaLine, "RTP 4660 7a727470");  // "zrtp" decrypted by libsrtp2

    const ZrtpsBzrtpRun second = zrtpsRunBzrtp(SIPLIB_BZRTP_PEER_PROGRAM, db, cache, settings, c.options);
    ASSERT_TRUE(second.ourSecure) << second.output;
    EXPECT_EQ(second.rs1Match, 0u);
    EXPECT_FALSE(second.cacheMismatch);
    EXPECT_NE(second.secureLine.find("mismatch=0"), std::string::npos);

    std::vector<std::string> wiped = c.options;
    wiped.push_back("wipe-secrets");
    const ZrtpsBzrtpRun third = zrtpsRunBzrtp(SIPLIB_BZRTP_PEER_PROGRAM, db, cache, settings, wiped);
    ASSERT_TRUE(third.ourSecure) << third.output;
    EXPECT_TRUE(third.cacheMismatch);
    EXPECT_EQ(zrtpsPeerSas(third.secureLine), third.ourSas);
  }
#else
  ORV_MISSING_TOOL("libbzrtp-dev");
#endif
}

}  // namespace
}  // namespace Rtp::Private
