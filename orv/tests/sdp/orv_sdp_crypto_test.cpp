#include "orv_sdp_crypto.h"

#include <gtest/gtest.h>

#include <string>

#include "orv_base64.h"
#include "orv_sdp_test_documents.h"
#include "orv_test_support.h"

namespace orv::sdp {
namespace {

using testing::describe;
using testing::text;
using testing_support::to_hex;
using testing_support::view_of;

// "tag suite | key(hex) lifetime mki:length ; ... | kdr wsh fec_order [fec keys] other".
std::string describe(const crypto& c) {
  std::string out = text(c.tag) + " " + text(c.suite) + " |";
  for (const key_param& k : c.key_params) {
    out += " " + to_hex(orv::bytes_of(k.key_salt)) + " " + text(k.lifetime) + " " + text(k.mki) + ":" + text(k.mki_length);
  }
  const crypto_session_params& s = c.session_params;
  out += " | " + text(s.kdr) + " " + text(s.wsh) + " " + text(s.fec_order) + " [" +
         std::to_string(s.fec_key.size()) + "] " + describe(s.other);
  return out;
}

TEST(SdpCrypto, AttributeGrammar) {
  struct crypto_case {
    std::string text;
    bool ok;
    std::string expected;
  };
  const crypto_case cases[] = {
      {"crypto:1 AES_CM_128_HMAC_SHA1_80 inline:AAECAw==", true, "1 AES_CM_128_HMAC_SHA1_80 | 00010203  : |    [0] "},
      {"a=crypto:1 S inline:AAECAw", true, "1 S | 00010203  : |    [0] "},
      {"crypto:1\t S  \tinline:AAECAw==|2^20|1:4", true, "1 S | 00010203 2^20 1:4 |    [0] "},
      {"crypto:1 S inline:AAECAw==|1:4", true, "1 S | 00010203  1:4 |    [0] "},
      {"crypto:1 S inline:AAECAw==|2^31", true, "1 S | 00010203 2^31 : |    [0] "},
      {"crypto:1 S inline:AAECAw==|2^20|1:4;inline:BAUG", true, "1 S | 00010203 2^20 1:4 040506  : |    [0] "},
      {"crypto:1 S inline:AAECAw== WSH=64 KDR=2 UNENCRYPTED_SRTP FEC_ORDER=FEC_SRTP FEC_KEY=inline:BAUG", true,
       "1 S | 00010203  : | 2 64 FEC_SRTP [1] UNENCRYPTED_SRTP"},
      {"Crypto:1 S inline:AAECAw==", false, ""},
      {"crypto:1 S", false, ""},
      {"crypto:1 S key:AAECAw==", false, ""},
      {"crypto:1 S inline:", false, ""},
      {"crypto:1 S inline:AAECAw==;", false, ""},
      {"crypto:1 S inline:AAECAw==|2^20|:4", false, ""},
      {"crypto:1 S inline:AAECAw==|2^20|1:", false, ""},
      {"crypto:1 S inline:AAECAw==|2^20|14", false, ""},
      {"crypto:1 S inline:AAECAw==|2^20|", false, ""},
      {"crypto:1 S inline:AAECAw== FEC_KEY=inline:", false, ""},
      // The whole key must be base64: a key with a bad character in the
      // middle is refused, not kept cut short.
      {"crypto:1 S inline:AAEC@Aw==", false, ""},
      {"crypto:1 S inline:AAECAw==x", false, ""},
      {"crypto:1 S inline:AAECA", false, ""},
  };
  for (const crypto_case& c : cases) {
    SCOPED_TRACE(c.text);
    crypto target;
    target.tag = "old";
    ASSERT_EQ(parse_crypto(target, view_of(c.text)), c.ok);
    EXPECT_EQ(c.ok ? describe(target) : text(target.tag), c.ok ? c.expected : "old");
  }
}

TEST(SdpCrypto, WrittenInFixedOrderWithPadding) {
  crypto c;
  ASSERT_TRUE(parse_crypto(c, "crypto:7 AES_CM_128_HMAC_SHA1_32 inline:AAECAw|2^20|1:4;inline:BAUG "
                              "UNENCRYPTED_SRTCP WSH=64 FEC_KEY=inline:BwgJ|2^10 KDR=1 FEC_ORDER=SRTP_FEC"));
  string out;
  append_crypto(out, c);
  EXPECT_EQ(text(out),
            "a=crypto:7 AES_CM_128_HMAC_SHA1_32 inline:AAECAw==|2^20|1:4;inline:BAUG KDR=1 WSH=64 "
            "FEC_ORDER=SRTP_FEC FEC_KEY=inline:BwgJ|2^10 UNENCRYPTED_SRTCP\r\n");
  EXPECT_TRUE(c.session_params.unencrypted_srtcp());
  EXPECT_FALSE(c.session_params.unencrypted_srtp());
  EXPECT_FALSE(c.session_params.unauthenticated_srtp());
}

TEST(SdpCrypto, EachKeyParameterHasOnlyItsOwnLifetime) {
  array<key_param> params;
  ASSERT_TRUE(parse_key_params(params, "inline:AAECAw==|2^20; inline:BAUG"));
  ASSERT_EQ(params.size(), 2);
  EXPECT_EQ(text(params[0].lifetime), "2^20");
  EXPECT_EQ(text(params[1].lifetime), "");
  EXPECT_FALSE(parse_key_params(params, "inline:AAECAw==;inline:@"));
  EXPECT_EQ(params.size(), 2) << "a failure appends nothing";
}

}  // namespace
}  // namespace orv::sdp
