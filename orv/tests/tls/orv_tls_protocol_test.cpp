#include "orv_tls_protocol.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "orv_test_support.h"

namespace orv::protocol::tls {
namespace {

using testing_support::std_text;

// The algorithms an IANA suite name spells: TLS_<exchange>_WITH_<cipher>_<mac>.
cipher_suite_parameters parameters_named_by(const std::string& name) {
  using kx = key_exchange_algorithm;
  using ci = cipher_algorithm;
  using mac = mac_algorithm;
  using prf = prf_algorithm;
  if (name == "TLS_NULL_WITH_NULL_NULL") return {kx::null, ci::null, mac::null, prf::legacy};
  const std::size_t with = name.find("_WITH_");
  const std::string exchange = name.substr(4, with - 4);
  const std::size_t last = name.rfind('_');
  const std::string cipher = name.substr(with + 6, last - with - 6);
  const std::string digest = name.substr(last + 1);
  cipher_suite_parameters p;
  p.key_exchange = exchange == "RSA"           ? kx::rsa
                   : exchange == "DHE_RSA"     ? kx::dhe_rsa
                   : exchange == "ECDHE_RSA"   ? kx::ecdhe_rsa
                   : exchange == "ECDHE_ECDSA" ? kx::ecdhe_ecdsa
                                               : kx::unknown;
  p.cipher = cipher == "RC4_128"        ? ci::rc4_128
             : cipher == "3DES_EDE_CBC" ? ci::triple_des_ede_cbc
             : cipher == "AES_128_CBC"  ? ci::aes_128_cbc
             : cipher == "AES_128_GCM"  ? ci::aes_128_gcm
             : cipher == "AES_256_CBC"  ? ci::aes_256_cbc
             : cipher == "AES_256_GCM"  ? ci::aes_256_gcm
                                        : ci::unknown;
  const bool aead = cipher.find("GCM") != std::string::npos;
  p.mac = aead ? mac::null
          : digest == "MD5"    ? mac::hmac_md5
          : digest == "SHA"    ? mac::hmac_sha1
          : digest == "SHA256" ? mac::hmac_sha256
          : digest == "SHA384" ? mac::hmac_sha384
                               : mac::unknown;
  p.prf = digest == "SHA256" ? prf::sha256 : digest == "SHA384" ? prf::sha384 : prf::legacy;
  return p;
}

TEST(TlsProtocol, VersionsCompareAsUnsignedPairs) {
  EXPECT_LT(tls_1_0, tls_1_1);
  EXPECT_LT(tls_1_1, tls_1_2);
  EXPECT_GE((protocol_version{3, 4}), tls_1_2);
  EXPECT_GT((protocol_version{4, 0}), (protocol_version{3, 255}));
  EXPECT_EQ(dtls_1_2, (protocol_version{254, 253}));
}

TEST(TlsProtocol, SuiteTableHasUniqueIdsAndNamesThatFindTheirRow) {
  const array_const_ref<cipher_suite_descriptor> table = cipher_suite_table();
  ASSERT_EQ(table.size(), 33);
  EXPECT_EQ(std_text(table[0].name), "TLS_NULL_WITH_NULL_NULL");
  std::set<u16> ids;
  std::set<std::string> names;
  for (const cipher_suite_descriptor& row : table) {
    SCOPED_TRACE(row.name);
    EXPECT_TRUE(ids.insert(row.id.number()).second);
    EXPECT_TRUE(names.insert(row.name).second);
    cipher_suite found;
    ASSERT_TRUE(cipher_suite_from_name(row.name, found));
    EXPECT_EQ(found, row.id);
    EXPECT_EQ(std_text(cipher_suite_name(row.id)), row.name);
    EXPECT_TRUE(is_known_cipher_suite(row.id));
    // The IANA name spells out what the row selects.
    EXPECT_EQ(row.parameters, parameters_named_by(row.name));
  }
}

TEST(TlsProtocol, FindCipherSuiteUpgradesTheLegacyPrfFromTls12) {
  struct Case {
    u16 suite;
    protocol_version version;
    cipher_suite_parameters expected;
  };
  using kx = key_exchange_algorithm;
  using ci = cipher_algorithm;
  using mac = mac_algorithm;
  using prf = prf_algorithm;
  const Case cases[] = {
      {0x002F, tls_1_1, {kx::rsa, ci::aes_128_cbc, mac::hmac_sha1, prf::legacy}},
      {0x002F, tls_1_2, {kx::rsa, ci::aes_128_cbc, mac::hmac_sha1, prf::sha256}},
      {0xC030, tls_1_0, {kx::ecdhe_rsa, ci::aes_256_gcm, mac::null, prf::sha384}},
      {0x009E, tls_1_0, {kx::dhe_rsa, ci::aes_128_gcm, mac::null, prf::sha256}},
      {0x0000, tls_1_2, {kx::null, ci::null, mac::null, prf::sha256}},
      {0x1301, tls_1_2, {}},  // a TLS 1.3 suite: no row
      {0x00FF, tls_1_2, {}},  // the renegotiation SCSV is not a suite
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suite);
    const cipher_suite id{static_cast<u8>(c.suite >> 8), static_cast<u8>(c.suite)};
    EXPECT_EQ(find_cipher_suite(id, c.version), c.expected);
  }
  EXPECT_FALSE(is_known_cipher_suite(empty_renegotiation_info_scsv));
  EXPECT_EQ(std_text(cipher_suite_name({0x13, 0x01})), "");
}

TEST(TlsProtocol, NameLookupsFoldCaseAndNeedTheWholeName) {
  cipher_suite suite{0xAA, 0xBB};
  EXPECT_TRUE(cipher_suite_from_name("tls_rsa_with_aes_128_cbc_sha", suite));
  EXPECT_EQ(suite, (cipher_suite{0x00, 0x2F}));
  suite = {0xAA, 0xBB};
  EXPECT_FALSE(cipher_suite_from_name("TLS_RSA_WITH_AES_128_CBC_SHAX", suite));
  EXPECT_FALSE(cipher_suite_from_name("TLS_RSA_WITH_AES_128_CBC_SH", suite));
  EXPECT_EQ(suite, (cipher_suite{0xAA, 0xBB}));

  named_curve curve = named_curve::secp160k1;
  EXPECT_TRUE(named_curve_from_name("SECP256R1", curve));
  EXPECT_EQ(curve, named_curve::secp256r1);
  EXPECT_TRUE(named_curve_from_name("BrainpoolP384R1", curve));
  EXPECT_EQ(curve, named_curve::brainpool_p384r1);
  EXPECT_FALSE(named_curve_from_name("secp256r", curve));
  EXPECT_FALSE(named_curve_from_name("x25519", curve));
  EXPECT_EQ(curve, named_curve::brainpool_p384r1);
  EXPECT_TRUE(named_curve_has_name("secp521R1", named_curve::secp521r1));
  EXPECT_FALSE(named_curve_has_name("secp521r1", named_curve::secp384r1));
  EXPECT_FALSE(named_curve_has_name("bug", static_cast<named_curve>(29)));
}

TEST(TlsProtocol, CurveNamesAndCurveIds) {
  struct Case {
    u16 number;
    const char* name;
    curve_id id;
  };
  const Case cases[] = {
      {15, "secp160k1", 5},  {16, "secp160r1", 6},        {17, "secp160r2", 7},        {18, "secp192k1", 8},
      {19, "secp192r1", 9},  {20, "secp224k1", 10},       {21, "secp224r1", 11},       {22, "secp256k1", 12},
      {23, "secp256r1", 13}, {24, "secp384r1", 14},       {25, "secp521r1", 15},       {26, "brainpoolP256r1", 19},
      {27, "brainpoolP384r1", 21}, {28, "brainpoolP512r1", 22}, {14, "bug", 0},        {29, "bug", 0},
      {0, "bug", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    const auto curve = static_cast<named_curve>(c.number);
    EXPECT_EQ(std_text(named_curve_name(curve)), c.name);
    EXPECT_EQ(curve_id_from_named_curve(curve), c.id);
    if (c.id != 0) {
      named_curve back = named_curve::secp160k1;
      ASSERT_TRUE(named_curve_from_curve_id(c.id, back));
      EXPECT_EQ(back, curve);
    }
  }
  // Curves TLS never negotiates: secp112r1 (1), secp128r2 (4),
  // brainpoolP160r1 (16), brainpoolP320r1 (20); and ids outside 1..22.
  for (const curve_id id : {0u, 1u, 4u, 16u, 18u, 20u, 23u}) {
    named_curve out = named_curve::secp160k1;
    EXPECT_FALSE(named_curve_from_curve_id(id, out)) << id;
    EXPECT_EQ(out, named_curve::secp160k1);
  }
}

TEST(TlsProtocol, SignatureAndHashBytes) {
  using hash::algorithm;
  const algorithm hashes[] = {algorithm::unspecified, algorithm::md5,    algorithm::sha1,  algorithm::sha224,
                              algorithm::sha256,      algorithm::sha384, algorithm::sha512, algorithm::unspecified};
  for (u8 byte = 0; byte < 8; ++byte) EXPECT_EQ(hash_algorithm_of(byte), hashes[byte]) << int{byte};
  EXPECT_EQ(hash_algorithm_of(255), algorithm::unspecified);

  const std::pair<u8, const char*> texts[] = {
      {0, "Anonymous (0)"}, {1, "RSA (1)"}, {2, "DSA (2)"}, {3, "ECDSA (3)"}, {9, "(9)"}, {255, "(255)"},
  };
  for (const auto& [byte, text] : texts) EXPECT_EQ(std_text(signature_algorithm_text(byte)), text);

  using pair = signature_and_hash_algorithm;
  const pair expected[] = {
      {pair::sha512, pair::ecdsa}, {pair::sha384, pair::ecdsa}, {pair::sha256, pair::ecdsa},
      {pair::sha224, pair::ecdsa}, {pair::sha1, pair::ecdsa},   {pair::sha512, pair::rsa},
      {pair::sha384, pair::rsa},   {pair::sha256, pair::rsa},   {pair::sha224, pair::rsa},
      {pair::sha1, pair::rsa},
  };
  const array_const_ref<pair> supported = supported_signature_algorithms();
  ASSERT_EQ(supported.size(), 10);
  for (i32 i = 0; i < 10; ++i) EXPECT_EQ(supported[i], expected[i]) << i;
  const array_const_ref<u8> types = requested_certificate_types();
  ASSERT_EQ(types.size(), 2);
  EXPECT_EQ(types[0], 64);
  EXPECT_EQ(types[1], 1);
}

TEST(TlsProtocol, ContentAndHandshakeTypes) {
  for (i32 byte = 0; byte < 256; ++byte) {
    EXPECT_EQ(is_known_content_type(static_cast<u8>(byte)), byte >= 20 && byte <= 23) << byte;
  }
  const u8 finished[] = {20, 0, 0, 0};
  EXPECT_EQ(handshake_type_of(22, finished), 20);
  EXPECT_EQ(handshake_type_of(22, {}), no_type);
  EXPECT_EQ(handshake_type_of(21, finished), no_type);
}

TEST(TlsProtocol, DefaultListsNameKnownSuitesAndCurvesInPreferenceOrder) {
  const array_const_ref<default_cipher_suite> suites = default_cipher_suites();
  ASSERT_EQ(suites.size(), 32);
  EXPECT_EQ(std_text(cipher_suite_name(suites[0].suite)), "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384");
  EXPECT_EQ(std_text(cipher_suite_name(suites[31].suite)), "TLS_RSA_WITH_RC4_128_MD5");
  std::set<u16> seen;
  for (const default_cipher_suite& entry : suites) {
    const std::string name = std_text(cipher_suite_name(entry.suite));
    SCOPED_TRACE(name);
    EXPECT_TRUE(is_known_cipher_suite(entry.suite));
    EXPECT_TRUE(seen.insert(entry.suite.number()).second);
    EXPECT_NE(name, "TLS_NULL_WITH_NULL_NULL");
    // Only 3DES and RC4 are disabled.
    const bool legacy = name.find("3DES") != std::string::npos || name.find("RC4") != std::string::npos;
    EXPECT_EQ(entry.enabled, !legacy);
  }

  const array_const_ref<default_elliptic_curve> curves = default_elliptic_curves();
  ASSERT_EQ(curves.size(), 14);
  const char* const names[] = {"brainpoolP384r1", "brainpoolP512r1", "brainpoolP256r1", "secp384r1", "secp521r1",
                               "secp256k1",       "secp256r1",       "secp224k1",       "secp224r1", "secp192k1",
                               "secp192r1",       "secp160k1",       "secp160r1",       "secp160r2"};
  const bool enabled[] = {true, true, true, true, true, false, true, false, true, false, false, false, false, false};
  for (i32 i = 0; i < 14; ++i) {
    EXPECT_EQ(std_text(named_curve_name(curves[i].curve)), names[i]);
    EXPECT_EQ(curves[i].enabled, enabled[i]) << names[i];
  }
}

}  // namespace
}  // namespace orv::protocol::tls
