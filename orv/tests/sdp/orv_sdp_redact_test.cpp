// orv::sdp::redacted(): an SDP text for a log, with every key-salt masked.
#include <gtest/gtest.h>

#include "orv_sdp_redact.h"
#include "orv_test_support.h"

namespace orv {
namespace {

// The masked part runs from "inline:", matched in any letter case, up to the next '|', ';', space
// or the end. The mask has a fixed width, so it does not tell the key's length, and lifetime and
// MKI stay readable.
TEST(SdpRedact, KeysAreMaskedEverywhereElseKept) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:QUJD|2^20|1:4\r\n",
       "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:********|2^20|1:4\r\n"},
      {"a=crypto:2 F8_128_HMAC_SHA1_80 inline:MTIz;INLINE:QUJj FEC_ORDER=FEC_SRTP",
       "a=crypto:2 F8_128_HMAC_SHA1_80 inline:********;INLINE:******** FEC_ORDER=FEC_SRTP"},
      {"m=audio 1 RTP/AVP 0\r\n", "m=audio 1 RTP/AVP 0\r\n"},
      {"inline:", "inline:********"},
  };
  for (const Case& c : cases) EXPECT_EQ(testing_support::std_text(orv::sdp::redacted(c.in)), c.out);
}

}  // namespace
}  // namespace orv
