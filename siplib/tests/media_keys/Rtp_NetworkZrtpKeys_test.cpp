// ZRTP key agreement: the derivation against an independent Python
// computation (tools/gen_zrtp_key_vectors.py), the SAS rendering, the
// algorithm negotiation, key pairs of the five agreements, and the retained
// secrets across runs between two engines with their own caches.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "Rtp_NetworkZrtp.h"
#include "Rtp_NetworkZrtpProbe.h"
#include "Rtp_ZrtpCache.h"
#include "orv_test_support.h"

namespace Rtp::Private {

namespace {

using orv::testing_support::from_hex;
using orv::testing_support::to_hex;
using Probe = ZrtpEngineProbe;

std::vector<u8> zrtpPattern(std::size_t length, int step, int offset) {
  std::vector<u8> out(length);
  for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<u8>((static_cast<int>(i) * step + offset) & 0xFF);
  return out;
}

orv::array_const_ref<u8> zrtpRef(const std::vector<u8>& bytes) {
  return orv::array_const_ref<u8>(bytes.data(), static_cast<i32>(bytes.size()));
}

using ZrtpVectorCase = std::map<std::string, std::string>;

// The blocks of testdata/zrtp/key_vectors.txt by case name; "case" holds
// the header words.
std::map<std::string, ZrtpVectorCase> zrtpVectors() {
  std::map<std::string, ZrtpVectorCase> cases;
  std::istringstream in(orv::testing_support::read_test_data("zrtp/key_vectors.txt"));
  std::string line;
  ZrtpVectorCase* current = nullptr;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const std::size_t space = line.find(' ');
    const std::string key = line.substr(0, space);
    const std::string value = line.substr(space + 1);
    if (key == "case") {
      current = &cases[value.substr(0, value.find(' '))];
      (*current)["case"] = value;
    } else if (current != nullptr) {
      (*current)[key] = value;
    }
  }
  return cases;
}

TEST(ZrtpKeys, DerivationMatchesIndependentComputation) {
  struct Case {
    const char* name;
    NetworkZrtp::Algorithms algorithms;
    bool initiator;
  };
  const Case cases[] = {
      {"dh-ec25", {NetworkZrtp::S256, NetworkZrtp::AES1, NetworkZrtp::HS80, NetworkZrtp::EC25, NetworkZrtp::B32}, true},
      {"dh-ec38", {NetworkZrtp::S384, NetworkZrtp::AES3, NetworkZrtp::HS32, NetworkZrtp::EC38, NetworkZrtp::B32}, false},
      {"prsh", {NetworkZrtp::S256, NetworkZrtp::AES2, NetworkZrtp::HS80, NetworkZrtp::Prsh, NetworkZrtp::B32}, true},
      {"mult", {NetworkZrtp::S256, NetworkZrtp::AES3, NetworkZrtp::HS32, NetworkZrtp::Mult, NetworkZrtp::B32}, false},
  };
  const auto vectors = zrtpVectors();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(vectors.count(c.name), 1u);
    const ZrtpVectorCase& v = vectors.at(c.name);
    const u32 mode = c.algorithms.keyAgreement;
    const u32 hashBytes = NetworkZrtp::hashLength(c.algorithms.hash);
    const std::vector<u8> hello = zrtpPattern(120, 3, 1);
    const std::vector<u8> commit =
        zrtpPattern(mode == NetworkZrtp::Mult ? 100 : mode == NetworkZrtp::Prsh ? 108 : 116, 5, 2);
    const std::vector<u8> dh1 = zrtpPattern(148, 7, 3), dh2 = zrtpPattern(148, 11, 4);
    const std::vector<u8> dhResult = zrtpPattern(32, 13, 5), s1 = zrtpPattern(32, 17, 6);
    const std::vector<u8> psk = zrtpPattern(hashBytes, 19, 7), session = zrtpPattern(hashBytes, 23, 8);
    NetworkZrtp::KeyInput input;
    input.algorithms = c.algorithms;
    input.initiator = c.initiator;
    const std::vector<u8> zidI = zrtpPattern(12, 1, 0xA0), zidR = zrtpPattern(12, 1, 0xB0);
    std::memcpy(input.ourZid, (c.initiator ? zidI : zidR).data(), 12);
    std::memcpy(input.peerZid, (c.initiator ? zidR : zidI).data(), 12);
    input.responderHello = zrtpRef(hello);
    input.commit = zrtpRef(commit);
    input.dhPart1 = zrtpRef(dh1);
    input.dhPart2 = zrtpRef(dh2);
    input.dhResult = zrtpRef(dhResult);
    input.s1 = zrtpRef(s1);
    input.presharedKey = zrtpRef(psk);
    input.sessionKey = zrtpRef(session);
    NetworkZrtp::DerivedKeys keys;
    NetworkZrtp::computeTotalHash(keys.totalHash, input);
    NetworkZrtp::deriveKeys(keys, input);
    EXPECT_EQ(to_hex(keys.totalHash.ref()), v.at("total"));
    EXPECT_EQ(to_hex(keys.s0.ref()), v.at("s0"));
    EXPECT_EQ(to_hex(keys.ourMacKey.ref()), v.at("ourmac"));
    EXPECT_EQ(to_hex(keys.peerMacKey.ref()), v.at("peermac"));
    EXPECT_EQ(to_hex(keys.ourZrtpKey.ref()), v.at("ourzrtp"));
    EXPECT_EQ(to_hex(keys.peerZrtpKey.ref()), v.at("peerzrtp"));
    EXPECT_EQ(to_hex(keys.ourSrtpKey.ref()), v.at("oursrtpkey"));
    EXPECT_EQ(to_hex(keys.ourSrtpSalt.ref()), v.at("oursrtpsalt"));
    EXPECT_EQ(to_hex(keys.peerSrtpKey.ref()), v.at("peersrtpkey"));
    EXPECT_EQ(to_hex(keys.peerSrtpSalt.ref()), v.at("peersrtpsalt"));
    EXPECT_EQ(keys.srtpSuite, std::stoul(v.at("suite"), nullptr, 16));
    if (mode == NetworkZrtp::Mult) {
      EXPECT_TRUE(keys.sessionKey.empty());  // no ZRTPSess, no SAS in Multistream mode
      EXPECT_TRUE(keys.sasHash.empty());
    } else {
      EXPECT_EQ(to_hex(keys.sessionKey.ref()), v.at("session"));
      EXPECT_EQ(keys.sasValue, std::stoul(v.at("sasvalue"), nullptr, 16));
      orv::string sas;
      NetworkZrtp::renderSas(sas, keys.sasValue, NetworkZrtp::B32);
      const std::vector<u8> b32 = from_hex(v.at("sasb32"));
      EXPECT_EQ(std::string(sas.data(), static_cast<std::size_t>(sas.size())), std::string(b32.begin(), b32.end()));
    }
    EXPECT_EQ(to_hex(keys.newRs1.ref()), NetworkZrtp::isDhMode(mode) ? v.at("rs1") : "");
  }
}

TEST(ZrtpKeys, SecretIdsAndPresharedKeysMatchIndependentComputation) {
  const ZrtpVectorCase v = zrtpVectors().at("secrets");
  u8 rs1[32], rs2[32], aux[32], pbx[32], h3[32];
  u8* secrets[] = {rs1, rs2, aux, pbx, h3};
  for (int i = 0; i < 5; ++i) std::memcpy(secrets[i], zrtpPattern(32, 29 + (i == 4 ? 2 : 0), 9 + i).data(), 32);
  u8 ids[4][8];
  NetworkZrtp::secretIds(ids[0], ids[1], ids[2], ids[3], NetworkZrtp::S256, "Initiator", h3, rs1, rs2, aux, pbx);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(to_hex(orv::array_const_ref<u8>(ids[i], 8)), v.at("id" + std::to_string(i))) << i;
  }
  NetworkZrtp::Hash_SHA256 sha;
  for (const bool zfone : {false, true}) {
    orv::array<u8> key;
    NetworkZrtp::presharedKey(key, sha, rs1, aux, nullptr, zfone);
    EXPECT_EQ(to_hex(key.ref()), v.at(zfone ? "pskzfone" : "psk"));
    u8 keyId[8];
    NetworkZrtp::keyIdOf(keyId, NetworkZrtp::S256, key.ref(), zfone);
    EXPECT_EQ(to_hex(orv::array_const_ref<u8>(keyId, 8)), v.at(zfone ? "keyidzfone" : "keyid"));
  }
}

TEST(ZrtpKeys, SasRendering) {
  struct Case {
    u32 value;
    u32 type;
    const char* text;
  };
  const Case cases[] = {
      {0, NetworkZrtp::B32, "yyyy"},
      {0xFFFFFFFFu, NetworkZrtp::B32, "9999"},
      {0, NetworkZrtp::B256, "aardvark adroitness"},
      {0xFFFFFFFFu, NetworkZrtp::B256, "Zulu Yucatan"},
      // Byte 0x17 of the even list, byte 0x02 of the odd one.
      {0x17020000u, NetworkZrtp::B256, "banjo aftermath"},
      {0x12345678u, 99, ""},
  };
  for (const Case& c : cases) {
    orv::string text;
    NetworkZrtp::renderSas(text, c.value, c.type);
    EXPECT_EQ(std::string(text.data(), static_cast<std::size_t>(text.size())), c.text) << std::hex << c.value;
  }
}

NetworkZrtp::HelloRecord zrtpHelloOf(std::initializer_list<u32> hashes, std::initializer_list<u32> ciphers,
                                     std::initializer_list<u32> tags, std::initializer_list<u32> agreements,
                                     std::initializer_list<u32> sases) {
  NetworkZrtp::HelloRecord hello;
  const auto fill = [](NetworkZrtp::AlgorithmList& list, std::initializer_list<u32> ids) {
    for (u32 id : ids) list.entries[list.count++] = id;
  };
  fill(hello.hashes, hashes);
  fill(hello.ciphers, ciphers);
  fill(hello.authTags, tags);
  fill(hello.keyAgreements, agreements);
  fill(hello.sases, sases);
  return hello;
}

TEST(ZrtpNegotiation, Table) {
  using Z = NetworkZrtp;
  const Z::HelloRecord defaults = zrtpHelloOf({Z::S256, Z::S384}, {Z::AES3, Z::AES2, Z::AES1}, {Z::HS80, Z::HS32},
                                              {Z::DH3k, Z::EC38, Z::EC25}, {Z::B256, Z::B32});
  const Z::HelloRecord mandatory = zrtpHelloOf({Z::S256}, {Z::AES1}, {Z::HS80, Z::HS32}, {Z::DH3k}, {Z::B32});
  Z::HelloRecord withPrsh = defaults;
  withPrsh.keyAgreements = zrtpHelloOf({}, {}, {}, {Z::Prsh, Z::DH3k, Z::EC38, Z::EC25}, {}).keyAgreements;
  struct Case {
    const char* what;
    Z::HelloRecord ours, theirs;
    bool presharedUsable;
    u32 error;
    Z::Algorithms expected;
  };
  const Case cases[] = {
      {"mandatory only", defaults, mandatory, false, 0, {Z::S256, Z::AES1, Z::HS80, Z::DH3k, Z::B32}},
      {"their EC25 ranks first", defaults,
       zrtpHelloOf({Z::S256}, {Z::AES1}, {Z::HS80}, {Z::EC25, Z::DH3k}, {Z::B32}), false, 0,
       {Z::S256, Z::AES1, Z::HS80, Z::EC25, Z::B32}},
      {"their DH2k is not ours", defaults,
       zrtpHelloOf({Z::S256}, {Z::AES1}, {Z::HS80}, {Z::DH2k, Z::DH3k}, {Z::B32}), false, 0,
       {Z::S256, Z::AES1, Z::HS80, Z::DH3k, Z::B32}},
      {"EC38 with AES1 only", zrtpHelloOf({Z::S256, Z::S384}, {Z::AES1}, {Z::HS80}, {Z::EC38}, {Z::B32}),
       zrtpHelloOf({Z::S256, Z::S384}, {Z::AES1}, {Z::HS80}, {Z::EC38}, {Z::B32}), false, 0x52, {}},
      {"EC38 with S256 only", zrtpHelloOf({Z::S256}, {Z::AES3}, {Z::HS80}, {Z::EC38}, {Z::B32}),
       zrtpHelloOf({Z::S256}, {Z::AES3}, {Z::HS80}, {Z::EC38}, {Z::B32}), false, 0x51, {}},
      {"EC38 takes S384 and AES3", defaults,
       zrtpHelloOf({Z::S256, Z::S384}, {Z::AES1, Z::AES3}, {Z::HS32}, {Z::EC38}, {Z::B32}), false, 0,
       {Z::S384, Z::AES3, Z::HS32, Z::EC38, Z::B32}},
      {"Prsh without SAS verification", withPrsh,
       zrtpHelloOf({Z::S256}, {Z::AES1}, {Z::HS80}, {Z::Prsh, Z::DH3k}, {Z::B32}), false, 0,
       {Z::S256, Z::AES1, Z::HS80, Z::DH3k, Z::B32}},
      {"Prsh with a verified entry", withPrsh,
       zrtpHelloOf({Z::S256}, {Z::AES1}, {Z::HS80}, {Z::Prsh, Z::DH3k}, {Z::B32}), true, 0,
       {Z::S256, Z::AES1, Z::HS80, Z::Prsh, Z::B32}},
      {"their Prsh alone", withPrsh, zrtpHelloOf({Z::S256}, {Z::AES1}, {Z::HS80}, {Z::Prsh}, {Z::B32}), false,
       0x53, {}},
      {"Mult against no Mult", zrtpHelloOf({Z::S256}, {Z::AES1}, {Z::HS80}, {Z::Mult}, {Z::B32}), mandatory, false,
       0x53, {}},
      {"no common tag first", zrtpHelloOf({Z::S256}, {}, {Z::HS32}, {Z::Mult}, {}),
       zrtpHelloOf({Z::S256}, {Z::AES1}, {Z::HS80}, {Z::DH3k}, {Z::B32}), false, 0x54, {}},
      {"GCM-only settings leave no cipher", zrtpHelloOf({Z::S256}, {}, {Z::HS80}, {Z::DH3k}, {Z::B32}), mandatory,
       false, 0x52, {}},
      {"no common SAS", zrtpHelloOf({Z::S256}, {Z::AES1}, {Z::HS80}, {Z::DH3k}, {Z::B256}), mandatory, false, 0x55,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Z::Algorithms got{7, 7, 7, 7, 7};
    EXPECT_EQ(Z::negotiate(got, c.ours, c.theirs, c.presharedUsable), c.error);
    if (c.error == 0) {
      EXPECT_EQ(got.hash, c.expected.hash);
      EXPECT_EQ(got.cipher, c.expected.cipher);
      EXPECT_EQ(got.authTag, c.expected.authTag);
      EXPECT_EQ(got.keyAgreement, c.expected.keyAgreement);
      EXPECT_EQ(got.sas, c.expected.sas);
    } else {
      EXPECT_EQ(got.hash, 7u);  // untouched on failure
    }
  }
}

// Both sides of each agreement reach the same result from fresh key pairs;
// EC scalars lie in [1, n - 1] even when the random source gives extremes.
TEST(ZrtpKeys, KeyPairsAgreeForEveryKeyAgreement) {
  for (const u32 agreement : {NetworkZrtp::DH3k, NetworkZrtp::DH2k, NetworkZrtp::EC25, NetworkZrtp::EC38,
                              NetworkZrtp::EC52}) {
    SCOPED_TRACE(agreement);
    orv::array<u8> secretA, publicA, secretB, publicB, resultA, resultB;
    NetworkZrtp::generateKeyPair(secretA, publicA, agreement, NetworkZrtp::AES3);
    NetworkZrtp::generateKeyPair(secretB, publicB, agreement, NetworkZrtp::AES3);
    EXPECT_EQ(publicA.size(), static_cast<i32>(NetworkZrtp::publicValueLength(agreement)));
    ASSERT_TRUE(NetworkZrtp::computeDhResult(resultA, secretA.ref(), publicB.ref(), agreement, NetworkZrtp::AES3));
    ASSERT_TRUE(NetworkZrtp::computeDhResult(resultB, secretB.ref(), publicA.ref(), agreement, NetworkZrtp::AES3));
    EXPECT_EQ(to_hex(resultA.ref()), to_hex(resultB.ref()));
    EXPECT_EQ(resultA.size(), static_cast<i32>(NetworkZrtp::dhResultLength(agreement)));
  }
  // An all-zero random source still gives the scalar 1: the base point.
  orv::array<u8> secret, publicValue;
  NetworkZrtp::generateKeyPair(secret, publicValue, NetworkZrtp::EC25, NetworkZrtp::AES1,
                               [](orv::array_ref<u8> bytes) { std::memset(bytes.data(), 0, bytes.size()); });
  EXPECT_EQ(secret[31], 1);
  u8 gx[32], gy[32];
  NetworkZrtp::basePoint(NetworkZrtp::EC25, orv::array_ref<u8>(gx, 32), orv::array_ref<u8>(gy, 32));
  EXPECT_EQ(to_hex(orv::array_const_ref<u8>(publicValue.data(), 32)), to_hex(orv::array_const_ref<u8>(gx, 32)));
}

// ---- two engines, played through one DH exchange at a time ----

struct ZrtpKeysSide {
  explicit ZrtpKeysSide(u8 zidByte, const char* name)
      : cache(Bridge::Zrtp::Zid{zidByte, zidByte, zidByte, zidByte, zidByte, zidByte, zidByte, zidByte, zidByte,
                                zidByte, zidByte, zidByte}),
        session(orv::shared_ptr<orv::message::dispatcher>()) {
    stream.name = orv::string(name);
    session.audioStream = &stream;
    owner = NetworkOwner{&session, &stream, &cache, false};
    settings.Ciphers.push_back(Settings::Choice{orv::string("AES_128_CM"), true});
    settings.Authentications.push_back(Settings::Choice{orv::string("HMAC_SHA1_80"), true});
    settings.KeyAgreements.push_back(Settings::Choice{orv::string("ECDH_P256"), true});
    settings.Sases.push_back(Settings::Choice{orv::string("Base32"), true});
  }
  Bridge::Zrtp::MemoryCache cache;
  SessionSharedState session;
  StreamSharedState stream;
  NetworkOwner owner;
  Settings::Zrtp settings;
};

// One DH exchange: `a` initiates, `b` responds; both derive and finish.
// Answers the error codes of the two key calculations.
std::pair<u32, u32> zrtpExchange(NetworkZrtp& a, NetworkZrtp& b) {
  a.reset();
  b.reset();
  // Hellos.
  for (NetworkZrtp* self : {&a, &b}) {
    NetworkZrtp& other = self == &a ? b : a;
    Probe::peer(*self).helloBody = other.ourHelloMessage();
    EXPECT_EQ(NetworkZrtp::parseHelloMessage(Probe::peer(*self).hello, Probe::peer(*self).helloBody.ref(), false), 0u);
    self->loadPeerCacheEntry();
    u32 error = 1;
    self->negotiateAlgorithms(error);
    EXPECT_EQ(error, 0u);
    NetworkZrtp::generateKeyPair(Probe::secret(*self), Probe::publicValue(*self), Probe::algorithms(*self).keyAgreement,
                                 Probe::algorithms(*self).cipher);
  }
  // DHParts with the secret IDs of each role, and a's Commit.
  const auto dhPart = [](NetworkZrtp& self, u32 type, const char* role) {
    NetworkZrtp::DhPartRecord part;
    std::memcpy(part.hashImage, Probe::chain(self, 1), 32);
    self.calculateSecretIds(part.rs1Id, part.rs2Id, part.auxSecretId, part.pbxSecretId, role, self.ourHello().hashImage);
    part.publicValueLength = static_cast<u32>(Probe::publicValue(self).size());
    std::memcpy(part.publicValue, Probe::publicValue(self).data(), part.publicValueLength);
    NetworkZrtp::Hash_HMAC_SHA256 mac(orv::array_const_ref<u8>(Probe::chain(self, 0), 32));
    orv::array<u8> packet;
    (type == NetworkZrtp::DhPart1 ? NetworkZrtp::writeDhPart1 : NetworkZrtp::writeDhPart2)(packet, 1, 2, part, mac);
    Probe::ourDhPart(self).clear();
    Probe::ourDhPart(self).append(packet.data() + 12, packet.size() - 16);
  };
  dhPart(a, NetworkZrtp::DhPart2, "Initiator");
  dhPart(b, NetworkZrtp::DhPart1, "Responder");
  NetworkZrtp::CommitRecord commit;
  std::memcpy(commit.hashImage, Probe::chain(a, 2), 32);
  std::memcpy(commit.zid, a.ourHello().zid, 12);
  const NetworkZrtp::Algorithms& algorithms = Probe::algorithms(a);
  commit.hash = algorithms.hash;
  commit.cipher = algorithms.cipher;
  commit.authTag = algorithms.authTag;
  commit.keyAgreement = algorithms.keyAgreement;
  commit.sas = algorithms.sas;
  NetworkZrtp::computeHvi(commit.hvi, algorithms.hash, Probe::ourDhPart(a).ref(), b.ourHelloMessage().ref());
  NetworkZrtp::Hash_HMAC_SHA256 commitMac(orv::array_const_ref<u8>(Probe::chain(a, 1), 32));
  NetworkZrtp::buildCommitMessage(Probe::ourCommit(a), commit, commitMac);
  Probe::peer(b).commitBody = Probe::ourCommit(a);
  Probe::algorithms(b) = algorithms;  // the responder adopts the Commit's algorithms
  for (NetworkZrtp* self : {&a, &b}) {
    NetworkZrtp& other = self == &a ? b : a;
    Probe::peer(*self).dhPartBody = Probe::ourDhPart(other);
    EXPECT_EQ(NetworkZrtp::parseDhPartMessage(Probe::peer(*self).dhPart, Probe::peer(*self).dhPartBody.ref(),
                                              algorithms.keyAgreement),
              0u);
  }
  u32 errorA = 1, errorB = 1;
  a.calculateKeysAndUpdateCacheEntry(errorA, true);
  b.calculateKeysAndUpdateCacheEntry(errorB, false);
  if (errorA != 0 || errorB != 0) return {errorA, errorB};
  // Confirm1 from b, Confirm2 from a: each side decrypts the other's.
  orv::array<u8> confirm1, confirm2;
  b.buildConfirmPacket(confirm1, 3, 4, NetworkZrtp::Confirm1);
  a.buildConfirmPacket(confirm2, 5, 6, NetworkZrtp::Confirm2);
  EXPECT_EQ(a.parseIncomingConfirmMessage(orv::array_const_ref<u8>(confirm1.data() + 12, confirm1.size() - 16)), 0u);
  EXPECT_EQ(b.parseIncomingConfirmMessage(orv::array_const_ref<u8>(confirm2.data() + 12, confirm2.size() - 16)), 0u);
  // The peer's H0 links to its DHPart's H1, and that MAC checks.
  for (NetworkZrtp* self : {&a, &b}) {
    EXPECT_TRUE(NetworkZrtp::hashImageLinks(Probe::peer(*self).h0, Probe::peer(*self).dhPart.hashImage));
    EXPECT_TRUE(NetworkZrtp::messageMacMatches(Probe::peer(*self).dhPartBody.ref(), Probe::peer(*self).h0));
  }
  a.finishKeyExchange(true);
  b.finishKeyExchange(false);
  return {0, 0};
}

i64 zrtpFixedNow() {
  return 4'102'444'800;  // 2100-01-01: past 2038
}

TEST(ZrtpKeys, RetainedSecretsRotateAcrossCallsAndMismatchIsKeptApart) {
  ZrtpKeysSide alice(0xA1, "Alice"), bob(0xB0, "Bob");
  NetworkZrtp a(&alice.owner, alice.settings);
  NetworkZrtp b(&bob.owner, bob.settings);
  a.setUnixClock(zrtpFixedNow);
  b.setUnixClock(zrtpFixedNow);
  Bridge::Zrtp::Zid aliceZid, bobZid;
  aliceZid.fill(0xA1);
  bobZid.fill(0xB0);

  // First call: no entries, no s1, no mismatch; each side stores rs1 only,
  // and both install the same keys and show the same SAS.
  ASSERT_EQ(zrtpExchange(a, b), std::make_pair(0u, 0u));
  EXPECT_FALSE(a.cacheMismatch());
  EXPECT_EQ(a.matchIndicator(0), 2u);
  Bridge::Zrtp::CacheEntry atAlice1, atBob1;
  ASSERT_TRUE(alice.cache.load(atAlice1, bobZid));
  ASSERT_TRUE(bob.cache.load(atBob1, aliceZid));
  EXPECT_EQ(atAlice1.flags, u32{Bridge::Zrtp::CacheEntry::Rs1Valid});
  EXPECT_EQ(atAlice1.rs1, atBob1.rs1);
  // The peer's interval 0xFFFFFFFF keeps the entry: expiry in 64 bits.
  EXPECT_EQ(atAlice1.expires, static_cast<u64>(zrtpFixedNow()) + 0xFFFFFFFFu);
  ASSERT_TRUE(alice.stream.srtp != nullptr);
  EXPECT_EQ(alice.stream.security.kind, SecurityKind::Zrtp);
  const SasSlot& sasA = alice.stream.security.zrtp.endToEndSas;
  const SasSlot& sasB = bob.stream.security.zrtp.endToEndSas;
  EXPECT_TRUE(sasA.present);
  EXPECT_EQ(sasA.text.size(), 4);
  EXPECT_EQ(sasA.text, sasB.text);
  EXPECT_EQ(std::string(alice.stream.security.incomingDescription.data()), "AES_CM_128_HMAC_SHA1_80, ZRTP EC25");

  // Second call: s1 = rs1 on both sides; rs1 moves to rs2.
  ASSERT_EQ(zrtpExchange(a, b), std::make_pair(0u, 0u));
  EXPECT_EQ(a.matchIndicator(0), 0u);
  EXPECT_EQ(b.matchIndicator(0), 0u);
  Bridge::Zrtp::CacheEntry atAlice2;
  ASSERT_TRUE(alice.cache.load(atAlice2, bobZid));
  EXPECT_EQ(atAlice2.flags, u32{Bridge::Zrtp::CacheEntry::Rs1Valid | Bridge::Zrtp::CacheEntry::Rs2Valid});
  EXPECT_EQ(atAlice2.rs2, atAlice1.rs1);
  EXPECT_NE(atAlice2.rs1, atAlice1.rs1);

  // Bob loses his cache: Alice sees a mismatch and keeps the new secret in
  // the separate table, her main entry untouched.
  Bridge::Zrtp::MemoryCache wiped(bobZid);
  bob.owner.zrtpCache = &wiped;
  ASSERT_EQ(zrtpExchange(a, b), std::make_pair(0u, 0u));
  EXPECT_TRUE(a.cacheMismatch());
  EXPECT_EQ(a.matchIndicator(0), 1u);
  EXPECT_TRUE(alice.stream.security.zrtp.cacheMismatch);
  Bridge::Zrtp::CacheEntry atAlice3;
  ASSERT_TRUE(alice.cache.load(atAlice3, bobZid));
  EXPECT_EQ(atAlice3.rs1, atAlice2.rs1);

  // The same messages again in the session: a replay, refused.
  u32 error = 0;
  a.calculateKeysAndUpdateCacheEntry(error, true);
  EXPECT_EQ(error, u32{Zrtp::Error::NonceReuse});
}

TEST(ZrtpKeys, ExpiredEntryLosesItsRetainedSecrets) {
  ZrtpKeysSide alice(0xA1, "Alice");
  NetworkZrtp a(&alice.owner, alice.settings);
  a.setUnixClock(zrtpFixedNow);
  Bridge::Zrtp::Zid peer;
  peer.fill(0xB0);
  Bridge::Zrtp::CacheEntry entry;
  entry.flags = Bridge::Zrtp::CacheEntry::Rs1Valid | Bridge::Zrtp::CacheEntry::Rs2Valid |
                Bridge::Zrtp::CacheEntry::SasVerified;
  entry.rs1.fill(0x11);
  entry.expires = static_cast<u64>(zrtpFixedNow()) - 1;  // a 64-bit date after 2038, just past
  alice.cache.store(entry, peer, false);
  std::memset(Probe::peer(a).hello.zid, 0xB0, 12);
  a.loadPeerCacheEntry();
  EXPECT_EQ(a.cacheEntry().flags, u32{Bridge::Zrtp::CacheEntry::SasVerified});
  entry.expires = static_cast<u64>(zrtpFixedNow());
  alice.cache.store(entry, peer, false);
  a.loadPeerCacheEntry();
  EXPECT_NE(a.cacheEntry().flags & Bridge::Zrtp::CacheEntry::Rs1Valid, 0u);
}

// The responder finds the preshared key whichever form and secrets the
// initiator used, and nothing for a key ID of other secrets.
TEST(ZrtpKeys, PresharedKeyIdMatchesEitherForm) {
  ZrtpKeysSide alice(0xA1, "Alice");
  NetworkZrtp a(&alice.owner, alice.settings);
  Bridge::Zrtp::Zid peer;
  peer.fill(0xB0);
  Bridge::Zrtp::CacheEntry entry;
  entry.flags = Bridge::Zrtp::CacheEntry::Rs1Valid | Bridge::Zrtp::CacheEntry::AuxValid |
                Bridge::Zrtp::CacheEntry::SasVerified;
  entry.rs1.fill(0x11);
  entry.aux.fill(0x44);
  entry.expires = ~u64{0};
  alice.cache.store(entry, peer, false);
  std::memset(Probe::peer(a).hello.zid, 0xB0, 12);
  a.loadPeerCacheEntry();
  Probe::algorithms(a).hash = NetworkZrtp::S256;
  u8 aux[32];
  std::memset(aux, 0x44, 32);
  u8 rs1[32];
  std::memset(rs1, 0x11, 32);
  NetworkZrtp::Hash_SHA256 sha;
  for (const bool zfone : {false, true}) {
    for (const bool withAux : {false, true}) {
      orv::array<u8> sent, found;
      NetworkZrtp::presharedKey(sent, sha, rs1, withAux ? aux : nullptr, nullptr, zfone);
      u8 keyId[8];
      NetworkZrtp::keyIdOf(keyId, NetworkZrtp::S256, sent.ref(), zfone);
      ASSERT_TRUE(a.matchPresharedKeyId(found, keyId)) << zfone << withAux;
      EXPECT_EQ(to_hex(found.ref()), to_hex(sent.ref()));
    }
  }
  u8 other[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  orv::array<u8> none;
  EXPECT_FALSE(a.matchPresharedKeyId(none, other));
}

}  // namespace
}  // namespace Rtp::Private
