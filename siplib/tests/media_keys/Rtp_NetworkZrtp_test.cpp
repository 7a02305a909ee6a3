#include "Rtp_NetworkZrtp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "Rtp_ZrtpCache.h"
#include "orv_test_files.h"
#include "orv_test_support.h"

namespace Rtp::Private {
namespace {

using orv::testing_support::bytes_of;
using orv::testing_support::from_hex;
using orv::testing_support::to_hex;

std::vector<u8> zrtpVector(orv::array_const_ref<u8> bytes) {
  return std::vector<u8>(bytes.begin(), bytes.end());
}

// RFC 3720 appendix B.4: CRC-32C of four 32-byte messages, and the CRC
// bytes as RFC 6189 stores them (least significant first).
TEST(ZrtpFraming, Crc32cMatchesRfc3720Vectors) {
  struct Case {
    std::vector<u8> message;
    u32 crc;
  };
  std::vector<u8> zeros(32, 0x00), ones(32, 0xFF), up(32), down(32);
  for (int i = 0; i < 32; ++i) {
    up[static_cast<std::size_t>(i)] = static_cast<u8>(i);
    down[static_cast<std::size_t>(i)] = static_cast<u8>(31 - i);
  }
  const Case cases[] = {{zeros, 0x8A9136AA}, {ones, 0x62A8AB43}, {up, 0x46DD794E}, {down, 0x113FDB5C}};
  for (const Case& c : cases) {
    EXPECT_EQ(NetworkZrtp::crc32c(bytes_of(c.message)), c.crc);
    orv::array<u8> packet;
    packet.append(bytes_of(c.message));
    NetworkZrtp::appendCrc(packet);
    ASSERT_EQ(packet.size(), 36);
    u32 stored = 0;
    for (int i = 0; i < 4; ++i) stored |= static_cast<u32>(packet[32 + i]) << (8 * i);
    EXPECT_EQ(stored, c.crc);
  }
}

// RFC 4231 test cases 1, 2 and 6 (a key longer than the block), for both
// HMAC objects; restart() begins a new MAC under the same key, and a
// finished MAC re-arms too.
TEST(ZrtpFraming, HmacObjectsMatchRfc4231) {
  struct Case {
    std::vector<u8> key;
    std::string data;
    const char* sha256;
    const char* sha384;
  };
  const Case cases[] = {
      {std::vector<u8>(20, 0x0b), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
       "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6"},
      {std::vector<u8>{'J', 'e', 'f', 'e'}, "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
       "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649"},
      {std::vector<u8>(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
       "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df163f44952"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    NetworkZrtp::Hash_HMAC_SHA256 mac256(bytes_of(c.key));
    NetworkZrtp::Hash_HMAC_SHA384 mac384(bytes_of(c.key));
    for (NetworkZrtp::Hash* mac : {static_cast<NetworkZrtp::Hash*>(&mac256), static_cast<NetworkZrtp::Hash*>(&mac384)}) {
      const std::string expected = mac == &mac256 ? c.sha256 : c.sha384;
      orv::array<u8> out;
      mac->add(bytes_of("garbage"));
      mac->restart();
      mac->add(bytes_of(c.data));
      mac->finish(out);
      EXPECT_EQ(to_hex(out.ref()), expected);
      out.clear();
      mac->add(bytes_of(c.data));
      mac->finish(out);
      EXPECT_EQ(to_hex(out.ref()), expected);
    }
  }
  NetworkZrtp::Hash_SHA256 sha;
  orv::array<u8> digest;
  sha.add(bytes_of("x"));
  sha.restart();
  sha.add(bytes_of("abc"));
  sha.finish(digest);
  EXPECT_EQ(to_hex(digest.ref()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

NetworkZrtp::DhPartRecord zrtpDhPart(u32 publicValueLength) {
  NetworkZrtp::DhPartRecord part;
  for (int i = 0; i < 32; ++i) part.hashImage[i] = static_cast<u8>(0xA0 + i);
  std::memset(part.rs1Id, 0x11, 8);
  std::memset(part.rs2Id, 0x22, 8);
  std::memset(part.auxSecretId, 0x33, 8);
  std::memset(part.pbxSecretId, 0x44, 8);
  part.publicValueLength = publicValueLength;
  for (u32 i = 0; i < publicValueLength; ++i) part.publicValue[i] = static_cast<u8>(i * 7 + 1);
  return part;
}

const std::vector<u8> kZrtpMacKey(32, 0x5c);

// DHPart1 with an EC25 value: a 148-byte message (37 words) in a 164-byte
// packet; DHPart2 with a DH3k value: 117 words. The MAC is the first 8
// bytes of the HMAC over the message before it, and the reader gives the
// record back.
TEST(ZrtpFraming, DhPartPacketsHaveTheirLengthsMacAndCrc) {
  struct Case {
    u32 publicValueLength;
    bool first;
    i32 words;
  };
  const Case cases[] = {{64, true, 37}, {384, false, 117}, {132, true, 54}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.publicValueLength);
    const NetworkZrtp::DhPartRecord part = zrtpDhPart(c.publicValueLength);
    NetworkZrtp::Hash_HMAC_SHA256 mac(bytes_of(kZrtpMacKey));
    orv::array<u8> packet;
    packet.append(bytes_of("left over"));
    if (c.first) {
      NetworkZrtp::writeDhPart1(packet, 0x1234, 0xCAFEBABE, part, mac);
    } else {
      NetworkZrtp::writeDhPart2(packet, 0x1234, 0xCAFEBABE, part, mac);
    }
    ASSERT_EQ(packet.size(), 12 + 4 * c.words + 4);
    EXPECT_EQ(to_hex(orv::array_const_ref<u8>(packet.data(), 12)), "10001234" "5a525450" "cafebabe");
    EXPECT_EQ(to_hex(orv::array_const_ref<u8>(packet.data() + 12, 12)),
              "505a" + to_hex(bytes_of(std::vector<u8>{static_cast<u8>(c.words >> 8), static_cast<u8>(c.words)})) +
                  to_hex(bytes_of(c.first ? "DHPart1 " : "DHPart2 ")));
    const i32 macAt = 12 + 4 * c.words - 8;
    NetworkZrtp::Hash_HMAC_SHA256 check(bytes_of(kZrtpMacKey));
    check.add(orv::array_const_ref<u8>(packet.data() + 12, macAt - 12));
    orv::array<u8> full;
    check.finish(full);
    EXPECT_EQ(to_hex(orv::array_const_ref<u8>(packet.data() + macAt, 8)), to_hex(orv::array_const_ref<u8>(full.data(), 8)));

    NetworkZrtp::PacketView view;
    ASSERT_TRUE(NetworkZrtp::readPacket(packet.ref(), view));
    EXPECT_EQ(view.type, c.first ? NetworkZrtp::DhPart1 : NetworkZrtp::DhPart2);
    EXPECT_EQ(view.sequence, 0x1234);
    EXPECT_EQ(view.ssrc, 0xCAFEBABEu);
    NetworkZrtp::DhPartRecord read;
    u8 readMac[8];
    ASSERT_TRUE(NetworkZrtp::readDhPart(view, read, readMac));
    EXPECT_EQ(read.publicValueLength, c.publicValueLength);
    EXPECT_EQ(std::memcmp(&read, &part, sizeof part), 0);
    EXPECT_EQ(std::memcmp(readMac, packet.data() + macAt, 8), 0);
  }
}

// The reader refuses every damaged form of a good packet.
TEST(ZrtpFraming, ReaderRefusesDamagedPackets) {
  const NetworkZrtp::DhPartRecord part = zrtpDhPart(64);
  NetworkZrtp::Hash_HMAC_SHA256 mac(bytes_of(kZrtpMacKey));
  orv::array<u8> good;
  NetworkZrtp::writeDhPart1(good, 7, 9, part, mac);
  struct Damage {
    const char* what;
    i32 at;       // byte to change (-1: cut the packet)
    u8 value;
    bool fixCrc;  // recompute the CRC after the change
  };
  const Damage damages[] = {
      {"crc", 20, 0x01, false},       {"version nibble", 0, 0x20, true}, {"cookie", 4, 0x00, true},
      {"preamble", 12, 0x00, true},   {"length", 15, 36, true},          {"type block", 16, 'X', true},
      {"truncated", -1, 0, true},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    orv::array<u8> bad;
    bad.append(orv::array_const_ref<u8>(good.data(), good.size() - 4));
    if (d.at >= 0) {
      bad[d.at] = d.value;
    } else {
      bad.resize(bad.size() - 4);
    }
    if (d.fixCrc) {
      NetworkZrtp::appendCrc(bad);
    } else {
      bad.append(orv::array_const_ref<u8>(good.data() + good.size() - 4, 4));
    }
    NetworkZrtp::PacketView view;
    EXPECT_FALSE(NetworkZrtp::readPacket(bad.ref(), view));
  }
  // A well-framed packet of another type is no DHPart.
  NetworkZrtp::PacketView view;
  ASSERT_TRUE(NetworkZrtp::readPacket(good.ref(), view));
  view.type = NetworkZrtp::Commit;
  NetworkZrtp::DhPartRecord out;
  u8 outMac[8];
  EXPECT_FALSE(NetworkZrtp::readDhPart(view, out, outMac));
}

NetworkZrtp::CommitRecord zrtpCommit() {
  NetworkZrtp::CommitRecord commit;
  std::memset(commit.hashImage, 0x42, 32);
  std::memset(commit.zid, 0x5A, 12);
  commit.keyAgreement = NetworkZrtp::EC25;
  for (int i = 0; i < 32; ++i) commit.hvi[i] = static_cast<u8>(i);
  return commit;
}

// The Commit message of RFC 6189 section 5.4: 29 words in DH mode, 25 in
// multistream mode, with the algorithm names in order.
TEST(ZrtpFraming, CommitPacketCarriesNamesAndModeFields) {
  NetworkZrtp::CommitRecord commit = zrtpCommit();
  NetworkZrtp::Hash_HMAC_SHA256 mac(bytes_of(kZrtpMacKey));
  orv::array<u8> packet;
  NetworkZrtp::writeCommitPacket(packet, 3, 4, commit, mac);
  ASSERT_EQ(packet.size(), 12 + 4 * 29 + 4);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(packet.data()) + 12 + 56, 20), "S256AES1HS80EC25B32 ");
  NetworkZrtp::PacketView view;
  ASSERT_TRUE(NetworkZrtp::readPacket(packet.ref(), view));
  EXPECT_EQ(view.type, NetworkZrtp::Commit);

  commit.keyAgreement = NetworkZrtp::Mult;
  mac.restart();
  NetworkZrtp::writeCommitPacket(packet, 3, 4, commit, mac);
  EXPECT_EQ(packet.size(), 12 + 4 * 25 + 4);
  commit.keyAgreement = NetworkZrtp::Prsh;
  NetworkZrtp::writeCommitPacket(packet, 3, 4, commit, mac);
  EXPECT_EQ(packet.size(), 12 + 4 * 27 + 4);
}

TEST(ZrtpFraming, FieldOperationsAndNames) {
  EXPECT_TRUE(NetworkZrtp::isAuthTagName(bytes_of("HS80"), 2));
  EXPECT_TRUE(NetworkZrtp::isAuthTagName(bytes_of("Bug!"), 9));
  EXPECT_FALSE(NetworkZrtp::isAuthTagName(bytes_of("HS8"), 2));
  EXPECT_FALSE(NetworkZrtp::isAuthTagName(bytes_of("HS32"), 2));
  EXPECT_TRUE(NetworkZrtp::isMessageTypeName(bytes_of("Conf2ACK"), NetworkZrtp::Conf2Ack));
  EXPECT_TRUE(NetworkZrtp::isMessageTypeName(bytes_of("Bug     "), 99));
  EXPECT_FALSE(NetworkZrtp::isMessageTypeName(bytes_of("Hello  "), NetworkZrtp::Hello));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(NetworkZrtp::algorithmName(4, 7).data()), 4), "Mult");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(NetworkZrtp::algorithmName(5, 3).data()), 4), "Bug!");

  u8 a[32] = {}, b[32] = {};
  EXPECT_EQ(NetworkZrtp::compare32(a, b), 0);
  a[5] = 0x80;
  b[5] = 0x7F;
  b[31] = 0xFF;
  EXPECT_EQ(NetworkZrtp::compare32(a, b), 1);
  EXPECT_EQ(NetworkZrtp::compare32(b, a), -1);
  u8 n1[16] = {1}, n2[16] = {1};
  n2[15] = 1;
  EXPECT_EQ(NetworkZrtp::compare16(n1, n2), -1);

  const orv::error_domain& domain = Zrtp::Error::domain();
  EXPECT_EQ(orv::testing_support::std_text(domain.name()), "ZRTP");
  for (const auto& [code, text] : std::vector<std::pair<orv::i32, std::string>>{
           {16, "Malformed Packet"}, {97, "Bad Pvi or Pvr"}, {176, "Protocol Timeout Error"}, {17, "Unknown Error Code"}}) {
    orv::string out;
    EXPECT_EQ(orv::testing_support::std_text(domain.code_text(out, code)), text);
  }
  EXPECT_EQ(NetworkZrtp::secretValueLength(NetworkZrtp::DH3k, NetworkZrtp::TwoFS2), 48u);
  EXPECT_EQ(NetworkZrtp::secretValueLength(NetworkZrtp::DH2k, 9), 0u);
  EXPECT_EQ(NetworkZrtp::secretValueLength(NetworkZrtp::EC52, 9), 66u);
}

// A UDP capture (raw IP, 127.0.0.1 port 5004 to 5006) of the datagrams.
std::string zrtpCapture(const std::vector<std::vector<u8>>& datagrams) {
  std::string file;
  auto le32 = [&file](u32 v) {
    for (int i = 0; i < 4; ++i) file.push_back(static_cast<char>(v >> (8 * i)));
  };
  le32(0xa1b2c3d4);
  file.append("\x02\x00\x04\x00", 4);
  le32(0);
  le32(0);
  le32(65535);
  le32(101);
  for (const std::vector<u8>& payload : datagrams) {
    std::vector<u8> ip = from_hex("45000000 00004000 40110000 7f000001 7f000001 138c138e 00000000");
    const u32 total = static_cast<u32>(ip.size() + payload.size());
    ip[2] = static_cast<u8>(total >> 8);
    ip[3] = static_cast<u8>(total);
    ip[24] = static_cast<u8>((total - 20) >> 8);
    ip[25] = static_cast<u8>(total - 20);
    u32 sum = 0;
    for (int i = 0; i < 20; i += 2) sum += static_cast<u32>(ip[static_cast<std::size_t>(i)] << 8 | ip[static_cast<std::size_t>(i + 1)]);
    while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
    ip[10] = static_cast<u8>(~sum >> 8);
    ip[11] = static_cast<u8>(~sum);
    le32(1700000000);
    le32(0);
    le32(total);
    le32(total);
    file.append(ip.begin(), ip.end());
    file.append(payload.begin(), payload.end());
  }
  return file;
}

// tshark's ZRTP dissector reads our DHPart1 and Commit: the types, the
// lengths and a good checksum.
TEST(ZrtpFraming, TsharkReadsDhPart1AndCommitWithGoodChecksum) {
  ORV_REQUIRE_TOOL("tshark");
  orv::testing_support::temp_folder folder;
  NetworkZrtp::Hash_HMAC_SHA256 mac(bytes_of(kZrtpMacKey));
  orv::array<u8> dhPart;
  NetworkZrtp::writeDhPart1(dhPart, 1, 0x01020304, zrtpDhPart(64), mac);
  mac.restart();
  orv::array<u8> commit;
  NetworkZrtp::writeCommitPacket(commit, 2, 0x01020304, zrtpCommit(), mac);
  // A copy with a broken CRC shows that the dissector checks it.
  std::vector<u8> broken = zrtpVector(commit.ref());
  broken.back() ^= 1;
  const std::string capture = folder.at("zrtp.pcap");
  orv::testing_support::put_file(capture,
                                 zrtpCapture({zrtpVector(dhPart.ref()), zrtpVector(commit.ref()), broken}));
  const auto dissected = orv::testing_support::run_command(
      "(tshark -n -r " + orv::testing_support::shell_quote(capture) +
      " -d udp.port==5004,rtp -o 'rtp.version0_type:Invalid or ZRTP packets'"
      " -T fields -E separator=';' -e zrtp.type -e zrtp.length -e zrtp.checksum.status -e zrtp.keya"
      " -e _ws.malformed 2>/dev/null)");
  ASSERT_EQ(dissected.exit_code, 0) << dissected.output;
  EXPECT_EQ(dissected.output, "DHPart1 ;37;1;;\nCommit  ;29;1;EC25;\nCommit  ;29;0;EC25;\n");
}

// ---- the endpoint ----

Settings::Choice zrtpChoice(const char* name, bool enabled = true) {
  Settings::Choice c;
  c.identifier = orv::string(name);
  c.enabled = enabled;
  return c;
}

struct ZrtpSession {
  SessionSharedState session{orv::shared_ptr<orv::message::dispatcher>()};
  StreamSharedState audio;
  StreamSharedState video;
  NetworkOwner audioOwner{&session, &audio};
  NetworkOwner videoOwner{&session, &video};
  ZrtpSession() {
    session.audioStream = &audio;
    audio.name = orv::string("audio0");
    video.name = orv::string("video1");
  }
};

std::vector<u32> zrtpEntries(const NetworkZrtp::AlgorithmList& list) {
  return std::vector<u32>(list.entries, list.entries + list.count);
}

TEST(ZrtpEndpoint, HelloListsFollowTheSettings) {
  ZrtpSession s;
  Settings::Zrtp settings;
  settings.Ciphers = {zrtpChoice("AES_256_GCM"), zrtpChoice("aes_128_cm"), zrtpChoice("AES_256_CM", false),
                      zrtpChoice("AES_192_CM")};
  settings.Authentications = {zrtpChoice("GCM_128"), zrtpChoice("HMAC_SHA1_80"), zrtpChoice("HMAC_SHA1_32")};
  settings.KeyAgreements = {zrtpChoice("ECDH_P256"), zrtpChoice("Unknown"), zrtpChoice("DH_P3072")};
  settings.Sases = {zrtpChoice("Base256"), zrtpChoice("BASE32")};
  settings.EnablePreShared = true;
  settings.ProtocolTimeoutInSeconds = 30;
  settings.MaxPacketRetransmissionCount = 7;
  settings.FreeswitchCompatibility = true;
  NetworkZrtp audio(&s.audioOwner, settings);
  NetworkZrtp video(&s.videoOwner, settings);

  const NetworkZrtp::HelloRecord& hello = audio.ourHello();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(hello.version), 4), "1.10");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(hello.clientId), 16), "Norvatel/1.0    ");
  EXPECT_EQ(zrtpEntries(hello.hashes), (std::vector<u32>{1, 2}));
  EXPECT_EQ(zrtpEntries(hello.ciphers), (std::vector<u32>{1, 2}));
  EXPECT_EQ(zrtpEntries(hello.authTags), (std::vector<u32>{2, 1}));
  EXPECT_EQ(zrtpEntries(hello.keyAgreements), (std::vector<u32>{6, 3, 1}));
  EXPECT_EQ(zrtpEntries(hello.sases), (std::vector<u32>{2, 1}));
  EXPECT_EQ(zrtpEntries(video.ourHello().keyAgreements), (std::vector<u32>{7}));
  EXPECT_EQ(hello.flagS + hello.flagM + hello.flagP, 0);
  EXPECT_EQ(audio.protocolTimeoutTicks(), 600u);
  EXPECT_EQ(audio.retransmissionLimit(), 7u);
  EXPECT_TRUE(audio.freeswitchCompatibility());
  EXPECT_FALSE(audio.zfoneCompatibility());
  EXPECT_EQ(audio.state(), 0u);
  EXPECT_EQ(orv::testing_support::std_text(audio.logName()).rfind("audio0Zrtp[", 0), 0u);

  // Lists stop at 15 entries.
  Settings::Zrtp many;
  for (int i = 0; i < 20; ++i) many.KeyAgreements.push_back(zrtpChoice("DH_P2048"));
  NetworkZrtp crowded(&s.audioOwner, many);
  EXPECT_EQ(crowded.ourHello().keyAgreements.count, 15u);
}

// H1..H3 chain by SHA-256 from a random H0; two endpoints share the
// process's ZID but not their chains; the session lists both, newest first,
// and forgets each as it goes.
TEST(ZrtpEndpoint, HashChainZidAndSessionList) {
  ZrtpSession s;
  Settings::Zrtp settings;
  std::vector<u8> firstH0;
  {
    NetworkZrtp first(&s.audioOwner, settings);
    NetworkZrtp second(&s.videoOwner, settings);
    for (const NetworkZrtp* e : {&first, &second}) {
      for (int i = 1; i < 4; ++i) {
        NetworkZrtp::Hash_SHA256 sha;
        sha.add(orv::array_const_ref<u8>(e->hashChain(i - 1), 32));
        orv::array<u8> digest;
        sha.finish(digest);
        EXPECT_EQ(to_hex(digest.ref()), to_hex(orv::array_const_ref<u8>(e->hashChain(i), 32)));
      }
      EXPECT_EQ(std::memcmp(e->ourHello().hashImage, e->hashChain(3), 32), 0);
      const Bridge::Zrtp::Zid zid = Bridge::Zrtp::Platform::Cache::instance().ownZid();
      EXPECT_EQ(std::memcmp(e->ourHello().zid, zid.data(), 12), 0);
    }
    EXPECT_NE(std::memcmp(first.hashChain(0), second.hashChain(0), 32), 0);
    ASSERT_EQ(s.session.zrtp.head, &second.sessionLink());
    EXPECT_EQ(s.session.zrtp.head->next, &first.sessionLink());
    {
      NetworkZrtp third(&s.audioOwner, settings);
      EXPECT_EQ(s.session.zrtp.head, &third.sessionLink());
    }
    EXPECT_EQ(s.session.zrtp.head, &second.sessionLink());
    EXPECT_EQ(second.sessionLink().next, &first.sessionLink());
    EXPECT_EQ(first.sessionLink().previous, &second.sessionLink());
  }
  EXPECT_EQ(s.session.zrtp.head, nullptr);
}

// Teardown leaves none of the hash chain in the endpoint's memory.
TEST(ZrtpEndpoint, TeardownWipesTheHashChain) {
  ZrtpSession s;
  Settings::Zrtp settings;
  alignas(NetworkZrtp) unsigned char storage[sizeof(NetworkZrtp)];
  NetworkZrtp* endpoint = new (storage) NetworkZrtp(&s.audioOwner, settings);
  u8 chain[4][32];
  for (int i = 0; i < 4; ++i) std::memcpy(chain[i], endpoint->hashChain(i), 32);
  endpoint->~NetworkZrtp();
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const std::string image(reinterpret_cast<const char*>(storage), sizeof storage);
    EXPECT_EQ(image.find(std::string(reinterpret_cast<const char*>(chain[i]), 32)), std::string::npos);
  }
}

}  // namespace
}  // namespace Rtp::Private
