#include "orv_srtp_profile.h"

#include <gtest/gtest.h>

#include "orv_test_support.h"

namespace orv::protocol::srtp {
namespace {

using testing_support::std_text;

struct srtp_suite_case {
  const char* name;
  crypto_suite id;
  parameters expected;
};

constexpr u64 srtp_lifetime = u64{1} << 48;
constexpr u64 srtcp_lifetime = u64{1} << 31;

// Every row, name to id to name and parameters (RFC 3711 section 8.2,
// RFC 6188 section 6, RFC 7714 section 12).
TEST(SrtpProfile, EverySuiteByNameAndNumber) {
  const srtp_suite_case cases[] = {
      {"AES_CM_128_HMAC_SHA1_80", 1, {1, 2, 16, 14, 0, srtp_lifetime, srtcp_lifetime, 0, 20, 14, 0}},
      {"AES_CM_128_HMAC_SHA1_32", 2, {1, 1, 16, 14, 0, srtp_lifetime, srtcp_lifetime, 0, 20, 14, 0}},
      {"AES_192_CM_HMAC_SHA1_80", 3, {2, 2, 24, 14, 0, srtp_lifetime, srtcp_lifetime, 0, 20, 14, 0}},
      {"AES_192_CM_HMAC_SHA1_32", 4, {2, 1, 24, 14, 0, srtp_lifetime, srtcp_lifetime, 0, 20, 14, 0}},
      {"AES_256_CM_HMAC_SHA1_80", 5, {3, 2, 32, 14, 0, srtp_lifetime, srtcp_lifetime, 0, 20, 14, 0}},
      {"AES_256_CM_HMAC_SHA1_32", 6, {3, 1, 32, 14, 0, srtp_lifetime, srtcp_lifetime, 0, 20, 14, 0}},
      {"AEAD_AES_128_GCM", 7, {4, 3, 16, 12, 0, srtp_lifetime, srtcp_lifetime, 0, 0, 12, 0}},
      {"aead_aes_256_gcm", 8, {5, 3, 32, 12, 0, srtp_lifetime, srtcp_lifetime, 0, 0, 12, 0}},
      {"aes_cm_128_HMAC_sha1_80", 1, {1, 2, 16, 14, 0, srtp_lifetime, srtcp_lifetime, 0, 20, 14, 0}},
  };
  for (const srtp_suite_case& c : cases) {
    SCOPED_TRACE(c.name);
    crypto_suite id = 0;
    ASSERT_TRUE(crypto_suite_from_name(c.name, id));
    EXPECT_EQ(id, c.id);
    const parameters p = crypto_suite_parameters(id);
    const parameters& e = c.expected;
    EXPECT_EQ(p.cipher_id, e.cipher_id);
    EXPECT_EQ(p.authentication_id, e.authentication_id);
    EXPECT_EQ(p.master_key_length, e.master_key_length);
    EXPECT_EQ(p.master_salt_length, e.master_salt_length);
    EXPECT_EQ(p.mki_length, 0u);
    EXPECT_EQ(p.srtp_max_lifetime, e.srtp_max_lifetime);
    EXPECT_EQ(p.srtcp_max_lifetime, e.srtcp_max_lifetime);
    EXPECT_EQ(p.key_derivation_rate, 0u);
    EXPECT_EQ(p.session_auth_key_length, e.session_auth_key_length);
    EXPECT_EQ(p.session_salt_length, e.session_salt_length);
    EXPECT_EQ(p.keystream_prefix_length, 0u);
    // The suite's key length and tag length agree with its cipher and transform.
    EXPECT_EQ(cipher_key_length(p.cipher_id), static_cast<i32>(p.master_key_length));
    // The canonical spelling comes back, whatever case was looked up.
    crypto_suite again = 0;
    ASSERT_TRUE(crypto_suite_from_name(crypto_suite_name(id), again));
    EXPECT_EQ(again, id);
  }
  EXPECT_EQ(std_text(crypto_suite_name(8)), "AEAD_AES_256_GCM");
}

TEST(SrtpProfile, UnknownNamesAndNumbers) {
  crypto_suite suite = 77;
  EXPECT_FALSE(crypto_suite_from_name("AES_CM_128_HMAC_SHA1_80 ", suite));  // no trimming
  EXPECT_FALSE(crypto_suite_from_name("AES_CM_128_HMAC_SHA1_8", suite));
  EXPECT_FALSE(crypto_suite_from_name("", suite));
  EXPECT_EQ(suite, 77u);  // untouched on failure
  for (const crypto_suite id : {0u, 9u, 0xffffffffu}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(crypto_suite_name(id).empty());
    const parameters p = crypto_suite_parameters(id);
    EXPECT_EQ(p.cipher_id + p.authentication_id + p.master_key_length + p.master_salt_length +
                  p.session_auth_key_length + p.session_salt_length,
              0u);
    EXPECT_EQ(p.srtp_max_lifetime + p.srtcp_max_lifetime, 0u);
  }
}

TEST(SrtpProfile, CiphersAndAuthenticationsOnTheirOwn) {
  const std::tuple<const char*, cipher, i32> ciphers[] = {
      {"AES_128_CM", 1, 16}, {"aes_192_cm", 2, 24}, {"AES_256_CM", 3, 32}, {"AES_128_GCM", 4, 16}, {"aes_256_gcm", 5, 32},
  };
  for (const auto& [name, value, key_length] : ciphers) {
    SCOPED_TRACE(name);
    cipher found = 0;
    ASSERT_TRUE(cipher_from_name(name, found));
    EXPECT_EQ(found, value);
    EXPECT_EQ(cipher_key_length(value), key_length);
    EXPECT_FALSE(cipher_name(value).empty());
  }
  cipher c = 0;
  EXPECT_FALSE(cipher_from_name("AEAD_AES_256_GCM", c));  // a suite name is no cipher name
  EXPECT_EQ(c, 0u);
  EXPECT_EQ(cipher_key_length(0), 0);
  EXPECT_EQ(cipher_key_length(6), 0);
  EXPECT_TRUE(cipher_name(6).empty());

  const std::tuple<const char*, authentication, i32> transforms[] = {
      {"HMAC_SHA1_32", 1, 4},
      {"hmac_sha1_80", 2, 10},
      {"GCM_128", 3, 16},
  };
  for (const auto& [name, value, tag_length] : transforms) {
    SCOPED_TRACE(name);
    authentication found = 0;
    ASSERT_TRUE(authentication_from_name(name, found));
    EXPECT_EQ(found, value);
    EXPECT_EQ(authentication_tag_length(value), tag_length);
    EXPECT_FALSE(authentication_name(value).empty());
  }
  EXPECT_EQ(std_text(authentication_name(2)), "HMAC_SHA1_80");
  authentication a = 0;
  EXPECT_FALSE(authentication_from_name("GCM_12", a));
  EXPECT_EQ(authentication_tag_length(0), 0);
  EXPECT_EQ(authentication_tag_length(4), 0);
  EXPECT_TRUE(authentication_name(4).empty());
}

}  // namespace
}  // namespace orv::protocol::srtp
