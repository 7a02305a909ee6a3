#include "orv_uuid.h"
#include "orv_ascii.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "orv_test_support.h"

namespace orv {
namespace {

using testing_support::std_text;

TEST(Uuid, GeneratedUuidsAreDistinctVersion4Texts) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    string text;
    uuid::append_text(text, uuid::generate());
    ASSERT_EQ(text.size(), 36);
    EXPECT_EQ(text[14], '4');
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos);
    EXPECT_EQ(text[8], '-');
    EXPECT_EQ(text[23], '-');
    seen.insert(std_text(text));
  }
  EXPECT_EQ(seen.size(), 200u);
  uuid fixed;
  fixed.time_low = 0x0123ABCD;
  fixed.time_mid = 0x0045;
  fixed.time_hi_and_version = 0x4067;
  const u8 tail[8] = {0x89, 0x0a, 0, 1, 2, 3, 4, 0xff};
  for (int i = 0; i < 8; ++i) fixed.clock_seq_and_node[i] = tail[i];
  string text;
  EXPECT_EQ(uuid::append_text(text, fixed), "0123abcd-0045-4067-890a-0001020304ff");
}

TEST(Uuid, UpperCaseTextAndSystemSource) {
  uuid fixed;
  fixed.time_low = 0xABABABAB;
  fixed.time_mid = 0xABAB;
  fixed.time_hi_and_version = 0xABAB;
  for (u8& b : fixed.clock_seq_and_node) b = 0xAB;
  string text;
  EXPECT_EQ(std_text(uuid::append_text_upper(text, fixed)), "ABABABAB-ABAB-ABAB-ABAB-ABABABABABAB");
  uuid small;
  small.time_low = 1;
  small.time_mid = 2;
  small.time_hi_and_version = 3;
  small.clock_seq_and_node[7] = 0x0F;
  string padded;
  EXPECT_EQ(std_text(uuid::append_text_upper(padded, small)), "00000001-0002-0003-0000-00000000000F");

  const uuid a = uuid::create();
  const uuid b = uuid::create();
  for (const uuid& id : {a, b}) {
    EXPECT_EQ(id.time_hi_and_version >> 12, 4);        // version 4
    EXPECT_EQ(id.clock_seq_and_node[0] & 0xC0, 0x80);  // RFC 4122 variant
    string lower;
    string upper;
    uuid::append_text(lower, id);
    uuid::append_text_upper(upper, id);
    std::string expected = std_text(lower);
    for (char& c : expected) c = ascii::to_upper(c);
    EXPECT_EQ(expected, std_text(upper));
  }
  string ta;
  string tb;
  EXPECT_NE(std_text(uuid::append_text_upper(ta, a)), std_text(uuid::append_text_upper(tb, b)));
}

}  // namespace
}  // namespace orv
