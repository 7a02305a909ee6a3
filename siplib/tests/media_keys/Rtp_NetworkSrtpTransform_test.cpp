#include "Rtp_NetworkSrtpTransform.h"

#include <gtest/gtest.h>

#include "orv_gcm.h"
#include "orv_hash_hmac.h"
#include "orv_test_support.h"

namespace Rtp::Private {
namespace {

using orv::testing_support::bytes_of;
using orv::testing_support::from_hex;
using orv::testing_support::to_hex;

orv::array<u8> srtpTransformBytes(std::string_view hex) {
  const std::vector<u8> raw = from_hex(hex);
  return orv::array<u8>(bytes_of(raw));
}

// Key material whose local and remote keys are the same, so that one
// transform protects and unprotects its own packets.
std::unique_ptr<NetworkSrtp::Keys> srtpTransformKeys(u32 profile, std::string_view keyHex, std::string_view saltHex) {
  auto keys = NetworkSrtp::Keys::forProfile(profile);
  keys->localMasterKey = srtpTransformBytes(keyHex);
  keys->remoteMasterKey = srtpTransformBytes(keyHex);
  keys->localMasterSalt = srtpTransformBytes(saltHex);
  keys->remoteMasterSalt = srtpTransformBytes(saltHex);
  return keys;
}

std::unique_ptr<NetworkSrtp::Transform> srtpTransformFor(u32 profile, bool ignoreErrata = false) {
  const bool aead = profile >= 7;
  const i32 keyLength = orv::protocol::srtp::cipher_key_length(orv::protocol::srtp::crypto_suite_parameters(profile).cipher_id);
  const std::string key(static_cast<std::size_t>(2 * keyLength), '4');
  return NetworkSrtp::Transform::create(srtpTransformKeys(profile, key, aead ? "a0a1a2a3a4a5a6a7a8a9aaab"
                                                                             : "0ec675ad498afeebb6960b3aabe6"),
                                        nullptr, ignoreErrata, "test");
}

const NetworkSrtp::PacketIndex kSrtpIndexZero{1, 0, 0};

// RFC 3711 B.3, RFC 6188 sections 7.2 and 7.4, and 12-byte AEAD salts in
// both places: as erratum 4938 of RFC 7714 puts them (bytes 2-13 of the PRF
// input, as libsrtp does) and as the RFC's text had them (bytes 4-15). The
// AEAD rows were computed with an independent AES-CTR (python3-cryptography).
TEST(SrtpTransform, KeyDerivationVectors) {
  struct Case {
    const char* name;
    const char* key;
    const char* salt;
    u8 label;
    bool ignoreErrata;
    const char* expected;
  };
  const Case cases[] = {
      {"3711 B.3 cipher key", "E1F97A0D3E018BE0D64FA32C06DE4139", "0EC675AD498AFEEBB6960B3AABE6", 0, false,
       "C61E7A93744F39EE10734AFE3FF7A087"},
      {"3711 B.3 cipher salt", "E1F97A0D3E018BE0D64FA32C06DE4139", "0EC675AD498AFEEBB6960B3AABE6", 2, false,
       "30CBBC08863D8C85D49DB34A9AE1"},
      {"3711 B.3 auth key (94 bytes)", "E1F97A0D3E018BE0D64FA32C06DE4139", "0EC675AD498AFEEBB6960B3AABE6", 1, false,
       "CEBE321F6FF7716B6FD4AB49AF256A156D38BAA48F0A0ACF3C34E2359E6CDBCEE049646C43D9327AD175578EF7227098"
       "6371C10C9A369AC2F94A8C5FBCDDDC256D6E919A48B610EF17C2041E474035766B68642C59BBFC2F34DB60DBDFB2"},
      {"3711 B.3 salt placement is unaffected by the errata flag", "E1F97A0D3E018BE0D64FA32C06DE4139",
       "0EC675AD498AFEEBB6960B3AABE6", 0, true, "C61E7A93744F39EE10734AFE3FF7A087"},
      {"6188 7.2 cipher key", "f0f04914b513f2763a1b1fa130f10e2998f6f6e43e4309d1e622a0e332b9f1b6",
       "3b04803de51ee7c96423ab5b78d2", 0, false, "5ba1064e30ec51613cad926c5a28ef731ec7fb397f70a960653caf06554cd8c4"},
      {"6188 7.2 cipher salt", "f0f04914b513f2763a1b1fa130f10e2998f6f6e43e4309d1e622a0e332b9f1b6",
       "3b04803de51ee7c96423ab5b78d2", 2, false, "fa31791685ca444a9e07c6c64e93"},
      {"6188 7.2 auth key", "f0f04914b513f2763a1b1fa130f10e2998f6f6e43e4309d1e622a0e332b9f1b6",
       "3b04803de51ee7c96423ab5b78d2", 1, false, "fd9c32d39ed5fbb5a9dc96b30818454d1313dc05"},
      {"6188 7.4 cipher key", "73edc66c4fa15776fb57f9505c17136550ffda71f3e8e5f1", "c8522f3acd4ce86d5add78edbb11", 0,
       false, "31874736a8f1143870c26e4857d8a5b2c4a354407faadabb"},
      {"6188 7.4 cipher salt", "73edc66c4fa15776fb57f9505c17136550ffda71f3e8e5f1", "c8522f3acd4ce86d5add78edbb11", 2,
       false, "2372b82d639b6d8503a47adc0a6c"},
      {"6188 7.4 auth key", "73edc66c4fa15776fb57f9505c17136550ffda71f3e8e5f1", "c8522f3acd4ce86d5add78edbb11", 1,
       false, "355b10973cd95b9eacf4061c7e1a7151e7cfbfcb"},
      {"AEAD-128 key, erratum", "000102030405060708090a0b0c0d0e0f", "a0a1a2a3a4a5a6a7a8a9aaab", 0, false,
       "077c6143cb221bc355ff23d5f984a16e"},
      {"AEAD-128 key, RFC text", "000102030405060708090a0b0c0d0e0f", "a0a1a2a3a4a5a6a7a8a9aaab", 0, true,
       "521005d29b97ebd6966b8b96e3fbeede"},
      {"AEAD-128 salt, erratum", "000102030405060708090a0b0c0d0e0f", "a0a1a2a3a4a5a6a7a8a9aaab", 2, false,
       "9af3e95364ebac9c99c5a7c4"},
      {"AEAD-128 salt, RFC text", "000102030405060708090a0b0c0d0e0f", "a0a1a2a3a4a5a6a7a8a9aaab", 2, true,
       "19ebbbb1d11f1e31b12ba210"},
      {"AEAD-128 SRTCP key, erratum", "000102030405060708090a0b0c0d0e0f", "a0a1a2a3a4a5a6a7a8a9aaab", 3, false,
       "615dcd9042600666f6fd4d9e4fe4519f"},
      {"AEAD-128 SRTCP key, RFC text", "000102030405060708090a0b0c0d0e0f", "a0a1a2a3a4a5a6a7a8a9aaab", 3, true,
       "d67a6e0c534d6dd5dcc2053cc2e79cbc"},
      {"AEAD-256 key, erratum", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       "a0a1a2a3a4a5a6a7a8a9aaab", 0, false, "b7a435ce454463b760dc82c838468a115c699625af4b93a0f8220a2a6119c5d0"},
      {"AEAD-256 key, RFC text", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       "a0a1a2a3a4a5a6a7a8a9aaab", 0, true, "d90bdd1099cad48487160979364c57fa1a541a88ff5096d6a738914fe1e1f19a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<u8> expected = from_hex(c.expected);
    std::vector<u8> out(expected.size());
    deriveSrtpSessionKey(bytes_of(from_hex(c.key)), bytes_of(from_hex(c.salt)), c.label, 0, c.ignoreErrata,
                         orv::array_ref<u8>(out.data(), static_cast<i32>(out.size())));
    EXPECT_EQ(to_hex(bytes_of(out)), to_hex(bytes_of(expected)));
  }
}

// RFC 3711 B.2: the AES-CM keystream for SSRC 0 and index 0 is what a
// zero payload becomes.
TEST(SrtpTransform, AesCmKeystreamVector) {
  auto transform = srtpTransformFor(1);
  ASSERT_TRUE(transform);
  transform->setSessionKeysForTest(NetworkSrtp::Transform::SrtpSend, bytes_of(from_hex("2B7E151628AED2A6ABF7158809CF4F3C")),
                                   bytes_of(from_hex("F0F1F2F3F4F5F6F7F8F9FAFBFCFD")), bytes_of(from_hex("00")));
  orv::array<u8> packet = srtpTransformBytes("800000000000000000000000");
  packet.resize(12 + 48);
  transform->protectRtp(packet, kSrtpIndexZero, 0, 48);
  EXPECT_EQ(to_hex(packet.ref().sub(12, 48)),
            "e03ead0935c95e80e166b16dd92b4eb4d23513162b02d0f72a43a2fe4a5f97ab41e95b3bb0a2e8dd477901e4fca894c0");
}

// RFC 7714 sections 16.1, 16.2 (RTP) and 17.1 (RTCP), from session keys:
// protect gives the published bytes, unprotect the plain packet back, and
// any flipped bit is refused with the packet left as it was.
TEST(SrtpTransform, AeadGcmVectors) {
  const char* plainRtp = "8040f17b8041f8d35501a0b247616c6c696120657374206f6d6e69732064697669736120696e207061727465732074726573";
  const char* salt = "517569642070726f2071756f";
  struct Case {
    u32 profile;
    const char* key;
    const char* sealed;
  };
  const Case cases[] = {
      {7, "000102030405060708090a0b0c0d0e0f",
       "8040f17b8041f8d35501a0b2f24de3a3fb34de6cacba861c9d7e4bcabe633bd50d294e6f42a5f47a51c7d19b36de3adf8833899d7f27beb1"
       "6a9152cf765ee4390cce"},
      {8, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       "8040f17b8041f8d35501a0b232b1de78a822fe12ef9f78fa332e33aab18012389a58e2f3b50b2a0276ffae0f1ba63799b87b7aa3db36dfff"
       "d6b0f9bb7878d7a76c13"},
  };
  const NetworkSrtp::PacketIndex index{1, 0, 0xf17b};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile);
    auto transform = srtpTransformFor(c.profile);
    ASSERT_TRUE(transform);
    for (const auto direction : {NetworkSrtp::Transform::SrtpSend, NetworkSrtp::Transform::SrtpReceive}) {
      transform->setSessionKeysForTest(direction, bytes_of(from_hex(c.key)), bytes_of(from_hex(salt)), {});
    }
    orv::array<u8> packet = srtpTransformBytes(plainRtp);
    transform->protectRtp(packet, index, 0x5501a0b2, packet.size() - 12);
    EXPECT_EQ(to_hex(packet.ref()), to_hex(bytes_of(from_hex(c.sealed))));

    orv::array<u8> payload(packet.ref().sub(12));
    ASSERT_EQ(transform->unprotectRtp(payload, index, 0x5501a0b2, packet.ref()), NetworkSrtp::Ok);
    EXPECT_EQ(to_hex(payload.ref()), to_hex(bytes_of(from_hex(plainRtp)).sub(12)));

    for (const i32 flipped : {0, 3, 12, 30, packet.size() - 1}) {
      SCOPED_TRACE(flipped);
      orv::array<u8> forged(packet);
      forged[flipped] ^= 0x01;
      orv::array<u8> forgedPayload(forged.ref().sub(12));
      const orv::array<u8> before(forgedPayload);
      EXPECT_EQ(transform->unprotectRtp(forgedPayload, index, 0x5501a0b2, forged.ref()),
                NetworkSrtp::AuthenticationFailed);
      EXPECT_EQ(to_hex(forgedPayload.ref()), to_hex(before.ref()));
    }
  }

  // 17.1: SRTCP with the AEAD_AES_128_GCM session key, index 0x5d4.
  auto transform = srtpTransformFor(7);
  for (const auto direction : {NetworkSrtp::Transform::SrtcpSend, NetworkSrtp::Transform::SrtcpReceive}) {
    transform->setSessionKeysForTest(direction, bytes_of(from_hex(cases[0].key)), bytes_of(from_hex(salt)), {});
  }
  const char* plainRtcp = "81c8000d4d6172734e5450314e545032525450200000042a0000e9304c756e61deadbeefdeadbeefdeadbeefdeadbeefdeadbeef";
  orv::array<u8> rtcp = srtpTransformBytes(plainRtcp);
  transform->protectRtcp(rtcp, 0x5d4, 0x4d617273);
  EXPECT_EQ(to_hex(rtcp.ref()),
            "81c8000d4d61727363e94885dcdab67ca727d7662f6b7e997ff5c0f76c06f32dc676a5f1730d6fda4ce09b4686303ded0bb9275bc8"
            "4aa45896cf4d2fc5abf87245d9eade800005d4");
  i64 srtcpIndex = -1;
  const NetworkSrtp::ReplayWindow window;
  ASSERT_EQ(transform->unprotectRtcp(srtcpIndex, rtcp, 0x4d617273, window), NetworkSrtp::Ok);
  EXPECT_EQ(srtcpIndex, 0x5d4);
  EXPECT_EQ(to_hex(rtcp.ref()), plainRtcp);
}

// Every suite round-trips RTP and SRTCP; each byte of a tag matters (the
// whole tag is compared); short packets are Malformed, never read beyond.
TEST(SrtpTransform, EverySuiteRoundTripsAndRefusesForgeries) {
  for (u32 profile = 1; profile <= 8; ++profile) {
    SCOPED_TRACE(profile);
    auto transform = srtpTransformFor(profile);
    ASSERT_TRUE(transform);
    const i32 tagLength = orv::protocol::srtp::authentication_tag_length(transform->parameters().authentication_id);
    const orv::array<u8> plain = srtpTransformBytes("80000102aabbccdd11223344" "0102030405060708090a");
    orv::array<u8> packet(plain);
    const NetworkSrtp::PacketIndex index{1, 3, 3 * 65536 + 0x0102};
    transform->protectRtp(packet, index, 0x11223344, 10);
    ASSERT_EQ(packet.size(), plain.size() + tagLength);
    for (i32 at = plain.size(); at < packet.size(); ++at) {
      orv::array<u8> forged(packet);
      forged[at] ^= 0x80;
      orv::array<u8> payload(forged.ref().sub(12));
      EXPECT_EQ(transform->unprotectRtp(payload, index, 0x11223344, forged.ref()), NetworkSrtp::AuthenticationFailed)
          << "tag byte " << at - plain.size();
    }
    // The roll-over counter is authenticated (AES-CM) or in the IV (GCM).
    {
      orv::array<u8> payload(packet.ref().sub(12));
      const NetworkSrtp::PacketIndex otherRoc{1, 4, 4 * 65536 + 0x0102};
      EXPECT_EQ(transform->unprotectRtp(payload, otherRoc, 0x11223344, packet.ref()), NetworkSrtp::AuthenticationFailed);
    }
    orv::array<u8> payload(packet.ref().sub(12));
    ASSERT_EQ(transform->unprotectRtp(payload, index, 0x11223344, packet.ref()), NetworkSrtp::Ok);
    EXPECT_EQ(to_hex(payload.ref()), to_hex(plain.ref().sub(12)));

    // No payload byte before the tag.
    orv::array<u8> empty = srtpTransformBytes("80000102aabbccdd11223344");
    transform->protectRtp(empty, index, 0x11223344, 0);
    orv::array<u8> emptyPayload(empty.ref().sub(12));
    EXPECT_EQ(transform->unprotectRtp(emptyPayload, index, 0x11223344, empty.ref()), NetworkSrtp::Malformed);

    // SRTCP: an 8-byte RTCP packet (a receiver report without blocks,
    // RFC 5506) is protected and accepted; a longer one too.
    const NetworkSrtp::ReplayWindow window;
    for (const char* rtcpHex : {"80c90001aabbccdd", "80c80006aabbccdd0102030405060708090a0b0c0d0e0f1011121314"}) {
      orv::array<u8> rtcp = srtpTransformBytes(rtcpHex);
      transform->protectRtcp(rtcp, 7, 0xaabbccdd);
      i64 srtcpIndex = -1;
      ASSERT_EQ(transform->unprotectRtcp(srtcpIndex, rtcp, 0xaabbccdd, window), NetworkSrtp::Ok);
      EXPECT_EQ(srtcpIndex, 7);
      EXPECT_EQ(to_hex(rtcp.ref()), rtcpHex);
    }
    // Shorter than an RTCP header after the index and tag.
    for (const i32 length : {0, 3, 7 + 4 + 4}) {
      orv::array<u8> rtcp(length > 0 ? srtpTransformBytes(std::string(static_cast<std::size_t>(2 * length), 'f'))
                                     : orv::array<u8>());
      i64 srtcpIndex = -1;
      EXPECT_EQ(transform->unprotectRtcp(srtcpIndex, rtcp, 0xaabbccdd, window), NetworkSrtp::Malformed) << length;
    }
  }
}

// The 32-bit suites send SRTCP with an 80-bit tag and accept a 32-bit one.
TEST(SrtpTransform, ShortTagSuitesSendLongSrtcpTagsAndAcceptBoth) {
  auto transform = srtpTransformFor(2);
  orv::array<u8> rtcp = srtpTransformBytes("80c90001aabbccdd");
  transform->protectRtcp(rtcp, 1, 0xaabbccdd);
  EXPECT_EQ(rtcp.size(), 8 + 4 + 10);
  orv::array<u8> shortTag(rtcp.ref().sub(0, rtcp.size() - 6));  // HMAC truncated to 4 bytes
  const NetworkSrtp::ReplayWindow window;
  i64 index = -1;
  EXPECT_EQ(transform->unprotectRtcp(index, rtcp, 0xaabbccdd, window), NetworkSrtp::Ok);
  EXPECT_EQ(transform->unprotectRtcp(index, shortTag, 0xaabbccdd, window), NetworkSrtp::Ok);
  // The 80-bit suites do not.
  auto longTag = srtpTransformFor(1);
  orv::array<u8> other = srtpTransformBytes("80c90001aabbccdd");
  longTag->protectRtcp(other, 1, 0xaabbccdd);
  orv::array<u8> truncated(other.ref().sub(0, other.size() - 6));
  EXPECT_NE(longTag->unprotectRtcp(index, truncated, 0xaabbccdd, window), NetworkSrtp::Ok);
}

// SRTCP with the E flag clear is authenticated and accepted unchanged, in
// both families; the index is still checked against the window.
TEST(SrtpTransform, UnencryptedSrtcpIsAuthenticatedOnly) {
  const std::vector<u8> sessionKey = from_hex("000102030405060708090a0b0c0d0e0f");
  const std::vector<u8> salt = from_hex("517569642070726f2071756f7071");
  const std::vector<u8> authKey = from_hex("0102030405060708090a0b0c0d0e0f1011121314");
  const orv::array<u8> plain = srtpTransformBytes("80c80006aabbccdd0102030405060708090a0b0c0d0e0f1011121314");
  for (const u32 profile : {1u, 7u}) {
    SCOPED_TRACE(profile);
    auto transform = srtpTransformFor(profile);
    transform->setSessionKeysForTest(NetworkSrtp::Transform::SrtcpReceive, bytes_of(sessionKey),
                                     bytes_of(salt).sub(0, profile == 7 ? 12 : 14), bytes_of(authKey));
    orv::array<u8> packet(plain);
    const u8 word[4] = {0x00, 0x00, 0x00, 0x09};  // E clear, index 9
    if (profile == 1) {
      packet.append(word, 4);
      orv::hash::hmac<orv::hash::sha1::computer_optimized> mac(bytes_of(authKey));
      const auto tag = mac.put(packet.ref()).finish();
      packet.append(tag.data(), 10);
    } else {
      // RFC 7714 section 9.3: the whole RTCP packet and the word are the
      // additional data; nothing is encrypted.
      using Gcm = orv::block_cipher_mode_of_operation::aead::gcm_aes;
      Gcm::context gcm(bytes_of(sessionKey));
      u8 iv[12] = {0, 0, 0xaa, 0xbb, 0xcc, 0xdd, 0, 0, 0, 0, 0, 9};
      for (i32 i = 0; i < 12; ++i) iv[i] ^= salt[static_cast<std::size_t>(i)];
      u8 tag[16];
      const orv::array_const_ref<u8> additional[2] = {plain.ref(), orv::array_const_ref<u8>(word, 4)};
      Gcm::seal(gcm, orv::array_const_ref<u8>(iv, 12), orv::array_ref<u8>(), orv::array_ref<u8>(tag, 16), additional, 2);
      packet.append(tag, 16);
      packet.append(word, 4);
    }
    NetworkSrtp::ReplayWindow window;
    orv::array<u8> copy(packet);
    i64 index = -1;
    ASSERT_EQ(transform->unprotectRtcp(index, copy, 0xaabbccdd, window), NetworkSrtp::Ok);
    EXPECT_EQ(index, 9);
    EXPECT_EQ(to_hex(copy.ref()), to_hex(plain.ref()));
    window.accept(9);
    orv::array<u8> again(packet);
    EXPECT_EQ(transform->unprotectRtcp(index, again, 0xaabbccdd, window), NetworkSrtp::Replayed);
    orv::array<u8> forged(packet);
    forged[10] ^= 1;
    EXPECT_EQ(transform->unprotectRtcp(index, forged, 0xaabbccdd, NetworkSrtp::ReplayWindow()),
              NetworkSrtp::AuthenticationFailed);
  }
}

// The errata setting moves only 12-byte salts: the AEAD suites' session
// keys change with it, the AES-CM suites' do not.
TEST(SrtpTransform, ErrataSettingAffectsOnlyAeadSuites) {
  for (const u32 profile : {1u, 5u, 7u, 8u}) {
    SCOPED_TRACE(profile);
    auto corrected = srtpTransformFor(profile, false);
    auto asPrinted = srtpTransformFor(profile, true);
    orv::array<u8> a = srtpTransformBytes("80000001000000010000000a0102030405");
    orv::array<u8> b(a);
    corrected->protectRtp(a, kSrtpIndexZero, 10, 5);
    asPrinted->protectRtp(b, kSrtpIndexZero, 10, 5);
    EXPECT_EQ(to_hex(a.ref()) == to_hex(b.ref()), profile < 7);
  }
}

// With a key derivation rate of 65536, indices 65535 and 65536 use the keys
// of r = 0 and r = 1; the receiver follows, back and forth.
TEST(SrtpTransform, KeyDerivationRateRederivesPerR) {
  auto withRate = [](i64 rate) {
    auto keys = srtpTransformKeys(1, "E1F97A0D3E018BE0D64FA32C06DE4139", "0EC675AD498AFEEBB6960B3AABE6");
    keys->keyDerivationRate = rate;
    return NetworkSrtp::Transform::create(std::move(keys), nullptr, false, "test");
  };
  auto sender = withRate(65536);
  auto receiver = withRate(65536);
  auto once = withRate(0);
  std::vector<orv::array<u8>> sent;
  for (const i64 index : {65535, 65536, 65535, 131072}) {
    SCOPED_TRACE(index);
    const NetworkSrtp::PacketIndex packetIndex{1, static_cast<u64>(index >> 16), index};
    orv::array<u8> packet = srtpTransformBytes("80000001000000010000000a0102030405");
    orv::array<u8> reference(packet);
    sender->protectRtp(packet, packetIndex, 10, 5);
    once->protectRtp(reference, packetIndex, 10, 5);
    EXPECT_EQ(to_hex(packet.ref()) == to_hex(reference.ref()), index < 65536) << "keys of r = index / 65536";
    orv::array<u8> forged(packet);
    forged[13] ^= 1;
    orv::array<u8> forgedPayload(forged.ref().sub(12));
    EXPECT_EQ(receiver->unprotectRtp(forgedPayload, packetIndex, 10, forged.ref()), NetworkSrtp::AuthenticationFailed);
    orv::array<u8> payload(packet.ref().sub(12));
    EXPECT_EQ(receiver->unprotectRtp(payload, packetIndex, 10, packet.ref()), NetworkSrtp::Ok);
  }
}

// A key material's MKI goes out before the tag, and received packets must
// carry the same MKI (RFC 3711 section 3.1).
TEST(SrtpTransform, MkiIsSentAndChecked) {
  for (const u32 profile : {1u, 7u}) {
    SCOPED_TRACE(profile);
    auto makeWithMki = [&](const char* mki) {
      const bool aead = profile == 7;
      auto keys = srtpTransformKeys(profile, "00112233445566778899aabbccddeeff",
                                    aead ? "a0a1a2a3a4a5a6a7a8a9aaab" : "0ec675ad498afeebb6960b3aabe6");
      keys->mki = srtpTransformBytes(mki);
      return NetworkSrtp::Transform::create(std::move(keys), nullptr, false, "test");
    };
    auto sender = makeWithMki("cafe");
    auto receiver = makeWithMki("cafe");
    auto otherMki = makeWithMki("beef");
    orv::array<u8> packet = srtpTransformBytes("80000001000000010000000a0102030405");
    sender->protectRtp(packet, kSrtpIndexZero, 10, 5);
    const i32 mkiAt = 12 + 5 + (profile == 7 ? 16 : 0);
    EXPECT_EQ(to_hex(packet.ref().sub(mkiAt, 2)), "cafe");
    orv::array<u8> payload(packet.ref().sub(12));
    EXPECT_EQ(otherMki->unprotectRtp(payload, kSrtpIndexZero, 10, packet.ref()), NetworkSrtp::AuthenticationFailed);
    EXPECT_EQ(receiver->unprotectRtp(payload, kSrtpIndexZero, 10, packet.ref()), NetworkSrtp::Ok);
    EXPECT_EQ(to_hex(payload.ref()), "0102030405");

    orv::array<u8> rtcp = srtpTransformBytes("80c90001aabbccdd");
    sender->protectRtcp(rtcp, 3, 0xaabbccdd);
    orv::array<u8> copy(rtcp);
    i64 index = -1;
    EXPECT_EQ(otherMki->unprotectRtcp(index, copy, 0xaabbccdd, NetworkSrtp::ReplayWindow()),
              NetworkSrtp::AuthenticationFailed);
    EXPECT_EQ(receiver->unprotectRtcp(index, rtcp, 0xaabbccdd, NetworkSrtp::ReplayWindow()), NetworkSrtp::Ok);
  }
}

TEST(SrtpTransform, CreateRefusesKeysThatDoNotFit) {
  EXPECT_FALSE(NetworkSrtp::Transform::create(srtpTransformKeys(9, "00112233445566778899aabbccddeeff",
                                                                "0ec675ad498afeebb6960b3aabe6"),
                                              nullptr, false, "test"));
  EXPECT_FALSE(NetworkSrtp::Transform::create(srtpTransformKeys(5, "00112233445566778899aabbccddeeff",
                                                                "0ec675ad498afeebb6960b3aabe6"),
                                              nullptr, false, "test"))
      << "a 16-byte key for a 256-bit suite";
  EXPECT_FALSE(NetworkSrtp::Transform::create(srtpTransformKeys(7, "00112233445566778899aabbccddeeff",
                                                                "0ec675ad498afeebb6960b3aabe6"),
                                              nullptr, false, "test"))
      << "a 14-byte salt for an AEAD suite";
  EXPECT_FALSE(NetworkSrtp::Transform::create(nullptr, nullptr, false, "test"));
  auto transform = srtpTransformFor(3);
  ASSERT_TRUE(transform);
  EXPECT_NE(orv::testing_support::std_text(transform->logName()).find("testAES_CM_HMAC_SHA1["), std::string::npos);
}

}  // namespace
}  // namespace Rtp::Private
