// ZRTP messages: what each parser accepts and refuses (the parse limits),
// the messages it builds read back, Confirm encryption and MAC, the
// zrtp-hash text and its check against the peer's Hello.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Rtp_NetworkZrtp.h"
#include "Rtp_NetworkZrtpProbe.h"
#include "Rtp_ZrtpCache.h"
#include "orv_test_support.h"

namespace Rtp::Private {
namespace {

using orv::testing_support::to_hex;
using Z = NetworkZrtp;

// A Hello with the given lists and version, MAC keyed with 32 bytes of 0x22.
std::vector<u8> zrtpHelloBytes(const char* version, std::initializer_list<const char*> blocks, u32 counts) {
  std::vector<u8> m = {0x50, 0x5A, 0, 0, 'H', 'e', 'l', 'l', 'o', ' ', ' ', ' '};
  m.insert(m.end(), version, version + 4);
  const char* client = "Peer/1.0        ";
  m.insert(m.end(), client, client + 16);
  m.insert(m.end(), 32, 0x33);  // H3
  m.insert(m.end(), 12, 0x44);  // ZID
  for (int shift = 24; shift >= 0; shift -= 8) m.push_back(static_cast<u8>(counts >> shift));
  for (const char* block : blocks) m.insert(m.end(), block, block + 4);
  m.insert(m.end(), 8, 0x55);  // MAC
  const std::size_t words = m.size() / 4;
  m[2] = static_cast<u8>(words >> 8);
  m[3] = static_cast<u8>(words);
  return m;
}

orv::array_const_ref<u8> zrtpView(const std::vector<u8>& bytes) {
  return orv::array_const_ref<u8>(bytes.data(), static_cast<i32>(bytes.size()));
}

TEST(ZrtpMessages, HelloParseLimits) {
  // hc cc ac kc sc in the low 20 bits.
  const std::vector<u8> bare = zrtpHelloBytes("1.10", {}, 0);
  std::vector<u8> longer = bare;
  longer.insert(longer.end() - 8, 4, 'x');  // a field beyond the counts
  longer[3] += 1;
  std::vector<u8> fifteen;
  {
    std::vector<const char*> ciphers(15, "AES3");
    fifteen = zrtpHelloBytes("1.10", {}, 0);
    std::vector<u8> blocks;
    for (const char* c : ciphers) blocks.insert(blocks.end(), c, c + 4);
    fifteen.insert(fifteen.end() - 8, blocks.begin(), blocks.end());
    fifteen[79] = 0;
    fifteen[78] = 0xF0;  // cc = 15
    fifteen[3] = static_cast<u8>(fifteen.size() / 4);
  }
  struct Case {
    const char* what;
    std::vector<u8> message;
    bool freeswitch;
    u32 result;
  };
  const Case cases[] = {
      {"88 bytes, no lists", bare, false, 0},
      {"version 1.1 with any fourth character", zrtpHelloBytes("1.1x", {}, 0), false, 0},
      {"version 1.00", zrtpHelloBytes("1.00", {}, 0), false, 0x30},
      {"version 1.20", zrtpHelloBytes("1.20", {}, 0), false, Z::kDropSilently},
      {"version 2.00", zrtpHelloBytes("2.00", {}, 0), false, Z::kDropSilently},
      {"version not digits", zrtpHelloBytes("x.10", {}, 0), false, 0x10},
      {"SK64 offered", zrtpHelloBytes("1.10", {"SK64"}, 0x00100), false, 0},
      {"unknown cipher", zrtpHelloBytes("1.10", {"AES9"}, 0x01000), false, 0x10},
      {"length beyond the counts", longer, false, 0x10},
      {"87 bytes", std::vector<u8>(bare.begin(), bare.end() - 1), false, 0x10},
      {"15 ciphers", fifteen, false, 0},
      {"freeswitch", bare, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Z::HelloRecord hello;
    hello.flagS = 9;  // untouched unless accepted
    EXPECT_EQ(Z::parseHelloMessage(hello, zrtpView(c.message), c.freeswitch), c.result);
    if (c.result != 0) {
      EXPECT_EQ(hello.flagS, 9);
      continue;
    }
    EXPECT_EQ(hello.zid[0], 0x44);
    if (std::string(c.what) == "88 bytes, no lists") {
      // The mandatory algorithms are implied.
      EXPECT_EQ(hello.hashes.count, 1u);
      EXPECT_EQ(hello.ciphers.entries[0], u32{Z::AES1});
      ASSERT_EQ(hello.authTags.count, 2u);
      EXPECT_EQ(hello.authTags.entries[0], u32{Z::HS80});
      EXPECT_EQ(hello.authTags.entries[1], u32{Z::HS32});
      EXPECT_EQ(hello.keyAgreements.entries[0], u32{Z::DH3k});
      EXPECT_EQ(hello.sases.entries[0], u32{Z::B32});
    }
    if (c.freeswitch) {
      ASSERT_EQ(hello.authTags.count, 1u);
      EXPECT_EQ(hello.authTags.entries[0], u32{Z::HS32});
    }
    if (std::string(c.what) == "15 ciphers") {
      EXPECT_EQ(hello.ciphers.count, 15u);  // no AES1 added
    }
  }
}

TEST(ZrtpMessages, HelloRoundTripsThroughItsParser) {
  Z::HelloRecord ours;
  std::memcpy(ours.version, "1.10", 4);
  std::memcpy(ours.clientId, "Norvatel/1.0    ", 16);
  std::memset(ours.hashImage, 0x31, 32);
  std::memset(ours.zid, 0x12, 12);
  for (u32 id : {Z::S256, Z::S384}) ours.hashes.entries[ours.hashes.count++] = id;
  for (u32 id : {Z::AES3, Z::AES1}) ours.ciphers.entries[ours.ciphers.count++] = id;
  for (u32 id : {Z::HS80, Z::HS32}) ours.authTags.entries[ours.authTags.count++] = id;
  for (u32 id : {Z::DH3k, Z::EC38, Z::EC25}) ours.keyAgreements.entries[ours.keyAgreements.count++] = id;
  for (u32 id : {Z::B256, Z::B32}) ours.sases.entries[ours.sases.count++] = id;
  const u8 key[32] = {7};
  Z::Hash_HMAC_SHA256 mac(orv::array_const_ref<u8>(key, 32));
  orv::array<u8> message;
  Z::buildHelloMessage(message, ours, mac);
  EXPECT_EQ(message.size(), 88 + 4 * 11);
  EXPECT_TRUE(Z::messageMacMatches(message.ref(), key));
  Z::HelloRecord back;
  ASSERT_EQ(Z::parseHelloMessage(back, message.ref(), false), 0u);
  EXPECT_EQ(back.keyAgreements.count, 3u);
  EXPECT_EQ(back.keyAgreements.entries[1], u32{Z::EC38});
  EXPECT_EQ(back.sases.entries[0], u32{Z::B256});
  message[20] ^= 1;
  EXPECT_FALSE(Z::messageMacMatches(message.ref(), key));
}

TEST(ZrtpMessages, CommitAndDhPartParseLimits) {
  const u8 key[32] = {};
  Z::Hash_HMAC_SHA256 mac(orv::array_const_ref<u8>(key, 32));
  Z::CommitRecord dh;
  dh.keyAgreement = Z::EC25;
  std::memset(dh.hvi, 0x77, 32);
  Z::CommitRecord prsh;
  prsh.keyAgreement = Z::Prsh;
  std::memset(prsh.keyId, 0x66, 8);
  Z::CommitRecord mult;
  mult.keyAgreement = Z::Mult;
  orv::array<u8> dhBytes, prshBytes, multBytes;
  Z::buildCommitMessage(dhBytes, dh, mac);
  Z::buildCommitMessage(prshBytes, prsh, mac);
  Z::buildCommitMessage(multBytes, mult, mac);
  const auto bytes = [](const orv::array<u8>& a) { return std::vector<u8>(a.begin(), a.end()); };
  std::vector<u8> longer = bytes(dhBytes);
  longer.insert(longer.end(), 8, 0);  // 124 bytes
  std::vector<u8> prshAsDh = bytes(dhBytes);
  std::memcpy(prshAsDh.data() + 68, "Prsh", 4);  // a preshared Commit of 116 bytes
  std::vector<u8> badHash = bytes(dhBytes);
  std::memcpy(badHash.data() + 56, "S512", 4);
  struct Case {
    const char* what;
    std::vector<u8> message;
    bool accepted;
  };
  const Case cases[] = {{"DH, 116", bytes(dhBytes), true},  {"preshared, 108", bytes(prshBytes), true},
                        {"multistream, 100", bytes(multBytes), true}, {"124 bytes", longer, false},
                        {"preshared of 116", prshAsDh, false},      {"unknown hash", badHash, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Z::CommitRecord parsed;
    EXPECT_EQ(Z::parseCommitMessage(parsed, zrtpView(c.message)), c.accepted);
  }
  Z::CommitRecord parsed;
  ASSERT_TRUE(Z::parseCommitMessage(parsed, prshBytes.ref()));
  EXPECT_EQ(parsed.keyId[0], 0x66);
  EXPECT_EQ(parsed.hvi[0], 0);  // the DH form's field stays zero

  // DHPart: exactly the negotiated agreement's length.
  Z::DhPartRecord part;
  part.publicValueLength = 64;
  orv::array<u8> packet;
  Z::writeDhPart1(packet, 1, 2, part, mac);
  const orv::array_const_ref<u8> message(packet.data() + 12, packet.size() - 16);
  Z::DhPartRecord back;
  EXPECT_EQ(Z::parseDhPartMessage(back, message, Z::EC25), 0u);
  EXPECT_EQ(Z::parseDhPartMessage(back, message, Z::EC38), 0x10u);
  EXPECT_EQ(Z::parseDhPartMessage(back, message, Z::Mult), 0x10u);
}

// Framing: a built packet reads back; reversed CRC bytes, a bad preamble,
// an over-long length field and an unknown type are all refused.
TEST(ZrtpMessages, PacketFramingLimits) {
  orv::array<u8> ack;
  Z::buildBareMessage(ack, Z::HelloAck);
  orv::array<u8> packet;
  Z::buildPacket(packet, 0x1234, 0xCAFEBABE, ack.ref());
  ASSERT_EQ(packet.size(), 28);
  Z::PacketView view;
  ASSERT_TRUE(Z::readPacket(packet.ref(), view));
  EXPECT_EQ(view.type, u32{Z::HelloAck});
  EXPECT_EQ(view.ssrc, 0xCAFEBABEu);
  const auto refused = [](orv::array<u8> bytes, void (*damage)(orv::array<u8>&), bool fixCrc) {
    damage(bytes);
    if (fixCrc) {
      bytes.resize(bytes.size() - 4);
      Z::appendCrc(bytes);
    }
    Z::PacketView v;
    return !Z::readPacket(bytes.ref(), v);
  };
  EXPECT_TRUE(refused(packet, [](orv::array<u8>& b) { std::swap(b[b.size() - 1], b[b.size() - 4]); }, false));
  EXPECT_TRUE(refused(packet, [](orv::array<u8>& b) { b[12] = 0x51; }, true));
  EXPECT_TRUE(refused(packet, [](orv::array<u8>& b) { b[15] = 4; }, true));
  EXPECT_TRUE(refused(packet, [](orv::array<u8>& b) { b[16] = 'h'; }, true));
  u32 type = 99;
  EXPECT_FALSE(Z::parseMessageType(type, orv::array_const_ref<u8>(reinterpret_cast<const u8*>("Hello  "), 7)));
  EXPECT_TRUE(Z::parseMessageType(type, orv::array_const_ref<u8>(reinterpret_cast<const u8*>("Conf2ACK"), 8)));
  EXPECT_EQ(type, u32{Z::Conf2Ack});

  orv::array<u8> error, ping, pingAck;
  Z::buildErrorMessage(error, 0x62);
  EXPECT_EQ(to_hex(error.ref()), "505a00044572726f7220202000000062");
  const std::vector<u8> pingBytes = {0x50, 0x5A, 0, 6, 'P', 'i', 'n', 'g', ' ', ' ', ' ', ' ',
                                     '1',  '.',  '1', '0', 1, 2, 3, 4, 5, 6, 7, 8};
  const u8 zid[12] = {0xA, 0xB, 0xC, 0xD, 0xE, 0xF, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15};
  Z::buildPingAckMessage(pingAck, zid, zrtpView(pingBytes), 0x01020304);
  EXPECT_EQ(to_hex(pingAck.ref()),
            "505a000950696e6741434b20" "312e3130" "0a0b0c0d0e0f1011" "0102030405060708" "01020304");
}

TEST(ZrtpMessages, ConfirmAndSasRelayEncryptionAndMac) {
  const std::vector<u8> macKey(32, 0x3C), zrtpKey(16, 0x5A);
  const u8 iv[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  Z::ConfirmRecord confirm;
  std::memset(confirm.hashImage, 0xE0, 32);
  confirm.flags = Z::FlagV;
  confirm.expirationInterval = 3600;
  orv::array<u8> message;
  Z::buildConfirmMessage(message, Z::Confirm1, confirm, Z::S256, zrtpView(macKey), zrtpView(zrtpKey), iv);
  ASSERT_EQ(message.size(), 76);
  EXPECT_NE(message[36], 0xE0);  // H0 travels encrypted
  const std::vector<u8> sent(message.begin(), message.end());
  std::vector<u8> signed80 = sent;  // a 4-byte signature after the interval
  signed80.insert(signed80.end(), 4, 0);
  signed80[3] = 20;
  {
    // Recompute the MAC over the longer encrypted part.
    Z::Hash_HMAC_SHA256 mac(zrtpView(macKey));
    orv::array<u8> digest;
    mac.add(orv::array_const_ref<u8>(signed80.data() + 36, 44));
    mac.finish(digest);
    std::memcpy(signed80.data() + 12, digest.data(), 8);
  }
  std::vector<u8> tampered = sent;
  tampered[50] ^= 0x01;
  struct Case {
    const char* what;
    std::vector<u8> message;
    u32 result;
  };
  const Case cases[] = {{"as built", sent, 0},
                        {"with a signature, 80 bytes", signed80, 0},
                        {"72 bytes", std::vector<u8>(sent.begin(), sent.end() - 4), 0x10},
                        {"78 bytes", std::vector<u8>(sent.begin(), sent.end() - 2) , 0x10},
                        {"a flipped encrypted bit", tampered, 0x70}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Z::ConfirmRecord back;
    ASSERT_EQ(Z::parseConfirmMessage(back, zrtpView(c.message), Z::S256, zrtpView(macKey), zrtpView(zrtpKey)),
              c.result);
    if (c.result == 0) {
      EXPECT_EQ(back.hashImage[31], 0xE0);
      EXPECT_EQ(back.flags, u8{Z::FlagV});
      EXPECT_EQ(back.expirationInterval, 3600u);
    }
  }
  // Another peer's key: the MAC fails first.
  const std::vector<u8> otherMac(32, 0x3D);
  Z::ConfirmRecord back;
  EXPECT_EQ(Z::parseConfirmMessage(back, zrtpView(sent), Z::S256, zrtpView(otherMac), zrtpView(zrtpKey)), 0x70u);

  // A SASrelay: the Confirm writer encrypts and MACs 40 bytes from byte 36
  // the same way, so its "H0" carries the flag word, the rendering and the
  // start of the relayed sashash.
  const auto relayOf = [&](const char* rendering, u8 hashByte) {
    Z::ConfirmRecord carrier;
    std::memset(carrier.hashImage, hashByte, 32);
    std::memset(carrier.hashImage, 0, 4);
    carrier.hashImage[3] = Z::FlagV;
    std::memcpy(carrier.hashImage + 4, rendering, 4);
    orv::array<u8> bytes;
    Z::buildConfirmMessage(bytes, Z::Confirm1, carrier, Z::S256, zrtpView(macKey), zrtpView(zrtpKey), iv);
    std::vector<u8> out(bytes.begin(), bytes.end());
    std::memcpy(out.data() + 4, "SASrelay", 8);
    return out;
  };
  Z::SasRelayRecord relay;
  EXPECT_EQ(Z::parseSasRelayMessage(relay, zrtpView(relayOf("B256", 0xAB)), Z::S256, zrtpView(macKey),
                                    zrtpView(zrtpKey), true),
            0u);
  EXPECT_EQ(relay.sasType, u32{Z::B256});
  EXPECT_TRUE(relay.hasSasValue);
  EXPECT_EQ(relay.sasValue, 0xABABABABu);
  EXPECT_EQ(Z::parseSasRelayMessage(relay, zrtpView(relayOf("B256", 0xAB)), Z::S256, zrtpView(macKey),
                                    zrtpView(zrtpKey), false),
            0u);
  EXPECT_FALSE(relay.hasSasValue);  // an untrusted MiTM does not set the SAS
  EXPECT_EQ(Z::parseSasRelayMessage(relay, zrtpView(relayOf("B64 ", 0xAB)), Z::S256, zrtpView(macKey),
                                    zrtpView(zrtpKey), true),
            0x10u);
}

struct ZrtpMessagesEngine {
  ZrtpMessagesEngine() : cache(Bridge::Zrtp::Zid{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}),
                         session(orv::shared_ptr<orv::message::dispatcher>()) {
    stream.name = orv::string("Audio");
    session.audioStream = &stream;
    owner = NetworkOwner{&session, &stream, &cache, false};
  }
  Bridge::Zrtp::MemoryCache cache;
  SessionSharedState session;
  StreamSharedState stream;
  NetworkOwner owner;
};

TEST(ZrtpMessages, ZrtpHashIsStableAndChecksThePeersHello) {
  ZrtpMessagesEngine side;
  Settings::Zrtp settings;
  settings.Mode = Settings::KeyExchangeMode::Required;
  NetworkZrtp engine(&side.owner, settings);
  const orv::string first = engine.zrtpHash();
  EXPECT_EQ(first.size(), 15 + 64);
  EXPECT_EQ(std::string(first.data(), 15), "zrtp-hash:1.10 ");
  EXPECT_EQ(engine.zrtpHash(), first);

  // The peer's Hello is our own here: its hash is the one we publish.
  NetworkZrtp::PeerRecord& peer = ZrtpEngineProbe::peer(engine);
  peer.helloBody = engine.ourHelloMessage();
  engine.setPeerZrtpHash(orv::string_const_ref(first.data() + 10, first.size() - 10));
  EXPECT_EQ(engine.checkPeerZrtpHash(), 0u);
  EXPECT_FALSE(side.stream.security.zrtp.helloHashMismatch);
  peer.helloBody[20] ^= 1;  // rewritten on the way
  EXPECT_EQ(engine.checkPeerZrtpHash(), 0x40u);  // refused under Required
  EXPECT_TRUE(side.stream.security.zrtp.helloHashMismatch);

  Settings::Zrtp bestEffort;
  bestEffort.Mode = Settings::KeyExchangeMode::BestEffort;
  ZrtpMessagesEngine other;
  NetworkZrtp lenient(&other.owner, bestEffort);
  NetworkZrtp::PeerRecord& lenientPeer = ZrtpEngineProbe::peer(lenient);
  lenientPeer.helloBody = peer.helloBody;
  lenient.setPeerZrtpHash(orv::string_const_ref(first.data(), first.size()));
  EXPECT_EQ(lenient.checkPeerZrtpHash(), 0u);  // a warning only
  EXPECT_TRUE(other.stream.security.zrtp.helloHashMismatch);
  lenient.setPeerZrtpHash(orv::string_const_ref("1.20 00"));  // another version: not compared
  EXPECT_EQ(lenient.checkPeerZrtpHash(), 0u);
}

}  // namespace
}  // namespace Rtp::Private

namespace Rtp::Private {
namespace {

// A relay that rewrites the public value of DHPart2 and fixes the CRC: the
// packet still reads, but the responder's checks refuse it (the hvi of the
// Commit no longer matches, and the DHPart MAC fails under the H0 the
// Confirm later reveals), and a forged H0 does not link to H1.
TEST(ZrtpMessages, RewrittenDhPart2FailsHviAndMac) {
  u8 chain[4][32] = {{0x42}};
  for (int i = 1; i < 4; ++i) {
    Z::Hash_SHA256 sha;
    sha.add(orv::array_const_ref<u8>(chain[i - 1], 32));
    orv::array<u8> digest;
    sha.finish(digest);
    std::memcpy(chain[i], digest.data(), 32);
  }
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(Z::hashImageLinks(chain[i], chain[i + 1]));
  EXPECT_FALSE(Z::hashImageLinks(chain[1], chain[1]));

  Z::DhPartRecord part;
  std::memcpy(part.hashImage, chain[1], 32);
  part.publicValueLength = 64;
  std::memset(part.publicValue, 0x5E, 64);
  Z::Hash_HMAC_SHA256 mac(orv::array_const_ref<u8>(chain[0], 32));
  orv::array<u8> packet;
  Z::writeDhPart2(packet, 7, 8, part, mac);
  const std::vector<u8> responderHello(120, 0x48);
  const orv::array_const_ref<u8> sent(packet.data() + 12, packet.size() - 16);
  u8 hvi[32];
  Z::computeHvi(hvi, Z::S256, sent, zrtpView(responderHello));
  EXPECT_TRUE(Z::messageMacMatches(sent, chain[0]));

  packet[12 + 80] ^= 0x01;  // a byte of the public value
  packet.resize(packet.size() - 4);
  Z::appendCrc(packet);
  Z::PacketView view;
  ASSERT_TRUE(Z::readPacket(packet.ref(), view));  // framing alone cannot tell
  u8 relayed[32];
  Z::computeHvi(relayed, Z::S256, view.message, zrtpView(responderHello));
  EXPECT_NE(std::memcmp(hvi, relayed, 32), 0);
  EXPECT_FALSE(Z::messageMacMatches(view.message, chain[0]));
}

}  // namespace
}  // namespace Rtp::Private
