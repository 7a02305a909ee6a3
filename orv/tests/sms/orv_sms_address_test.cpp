#include "orv_sms_address.h"

#include <gtest/gtest.h>

#include <string>

#include "orv_test_support.h"

namespace orv::protocol::umts_sms {
namespace {

using testing_support::bytes_of;
using testing_support::from_hex;
using testing_support::std_text;
using testing_support::to_hex;

TEST(SmsAddress, AddressCharacters) {
  for (const char c : std::string("0123456789*#abcABC")) EXPECT_TRUE(is_address_char(c)) << c;
  for (const char c : std::string("+ -dD()p")) EXPECT_FALSE(is_address_char(c)) << c;
}

TEST(SmsAddress, Writing) {
  struct Case {
    const char* digits;
    u8 type;
    u8 plan;
    length_rule rule;
    const char* hex;
  };
  const Case cases[] = {
      // Characters that are not address characters are left out.
      {"+3 (65) 908", 1, 1, length_rule::semi_octets, "06 91 63 95 80"},
      {"+3 (65) 908", 1, 1, length_rule::octets, "04 91 63 95 80"},
      // An odd count ends with the filler in the high nibble.
      {"567", 1, 1, length_rule::semi_octets, "03 91 65 f7"},
      {"567", 1, 1, length_rule::octets, "03 91 65 f7"},
      {"*#abC", 2, 9, length_rule::semi_octets, "05 a9 ba dc fe"},
      {"", 0, 0, length_rule::semi_octets, "00 80"},
      {"", 0, 0, length_rule::octets, "01 80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.digits);
    array<u8> out;
    out.push_back(0xEE);  // appended after what is there
    write_address(address{c.digits, c.type, c.plan}, out, c.rule);
    EXPECT_EQ(to_hex(out), "ee" + to_hex(bytes_of(from_hex(c.hex))));
  }
}

TEST(SmsAddress, Reading) {
  struct Case {
    const char* hex;
    length_rule rule;
    bool ok;
    const char* digits_or_error;
    u8 type;
    u8 plan;
    i32 consumed;
  };
  const length_rule tp = length_rule::semi_octets;
  const length_rule rp = length_rule::octets;
  const Case cases[] = {
      {"03 91 65 f7 aa", tp, true, "567", 1, 1, 4},
      // The length is not compared with the digits: a filler other than 0xF
      // in the last high nibble gives one more digit.
      {"03 91 65 87", tp, true, "5678", 1, 1, 4},
      {"06 91 63 95 80", tp, true, "365908", 1, 1, 5},
      {"04 91 63 95 80", rp, true, "365908", 1, 1, 5},
      {"05 81 ba dc fe", tp, true, "*#ABC", 0, 1, 5},
      {"00 91", tp, true, "", 1, 1, 2},
      {"14 91 21 43 65 87 09 21 43 65 87 09", tp, true, "12345678901234567890", 1, 1, 12},
      // The filler counts nowhere, also in the middle.
      {"04 91 f1 2f", tp, true, "12", 1, 1, 4},
      {"00 91", rp, false, "Address: Invalid address length", 0, 0, 0},
      {"15 91 21 43 65 87 09 21 43 65 87 09 21", tp, false, "Address: Invalid address length", 0, 0, 0},
      {"03 91 65", tp, false, "Address: Invalid address length", 0, 0, 0},
      {"0c 91 21 43 65 87 09 21 43 65 87 09 21", rp, false, "Address: Invalid address length", 0, 0, 0},
      {"03 50 65 f7", tp, false, "Address: Invalid address type field (bit7 == 0)", 0, 0, 0},
      {"03", tp, false, "Address: Unexpected end of data", 0, 0, 0},
      {"", tp, false, "Address: Unexpected end of data", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    const std::vector<u8> bytes = from_hex(c.hex);
    byte_view input = bytes_of(bytes);
    byte_view rest;
    address out{"old", 7, 7};
    string_const_ref error;
    ASSERT_EQ(read_address(out, c.rule, input, &rest, error), c.ok) << std_text(error);
    if (!c.ok) {
      EXPECT_EQ(std_text(error), c.digits_or_error);
      EXPECT_EQ(out, (address{"old", 7, 7}));
      continue;
    }
    EXPECT_EQ(std_text(out.digits), c.digits_or_error);
    EXPECT_EQ(out.type_of_number, c.type);
    EXPECT_EQ(out.numbering_plan, c.plan);
    EXPECT_EQ(input.data(), bytes.data() + c.consumed);
    EXPECT_EQ(rest.data(), input.data());
    EXPECT_EQ(rest.size(), static_cast<i32>(bytes.size()) - c.consumed);
  }
}

// Text sender IDs (type of number 5) are GSM 7-bit septets packed into the
// address value (TS 23.040 clause 9.1.2.5): the length counts the useful
// semi-octets.
TEST(SmsAddress, AlphanumericSenders) {
  struct Case {
    const char* hex;
    length_rule rule;
    std::string name;
  };
  const Case cases[] = {
      {"14 d0 49 b7 f9 3d 2d cb ed e9 71 19", length_rule::semi_octets, "InfoService"},
      {"07 d0 c2 b0 7b 0d", length_rule::semi_octets, "Bank"},
      {"05 d0 c2 b0 7b 0d", length_rule::octets, "Bank"},
      // An escaped character of the extension table.
      {"07 d0 c2 4d 59 08", length_rule::semi_octets, "B\xE2\x82\xAC" "B"},
      {"00 d0", length_rule::semi_octets, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    const std::vector<u8> bytes = from_hex(c.hex);
    byte_view input = bytes_of(bytes);
    address out;
    string_const_ref error;
    ASSERT_TRUE(read_address(out, c.rule, input, nullptr, error)) << std_text(error);
    EXPECT_EQ(std_text(out.digits), c.name);
    EXPECT_EQ(out.type_of_number, alphanumeric_type);
    EXPECT_TRUE(input.empty());
  }
}

TEST(SmsAddress, NumbersSurviveWriteAndRead) {
  for (const length_rule rule : {length_rule::semi_octets, length_rule::octets}) {
    for (const char* digits : {"1", "12", "0049301234567", "*#0#*", "12345678901234567890"}) {
      SCOPED_TRACE(digits);
      array<u8> pdu;
      write_address(address{digits, 2, 1}, pdu, rule);
      byte_view input = pdu;
      address back;
      string_const_ref error;
      ASSERT_TRUE(read_address(back, rule, input, nullptr, error)) << std_text(error);
      EXPECT_EQ(back, (address{digits, 2, 1}));
      EXPECT_TRUE(input.empty());
    }
  }
}

TEST(SmsTimestamp, Reading) {
  struct Case {
    const char* hex;  // the stamp, then one octet that must stay unread
    bool ok;
    time::parts time;
    i32 offset;
    const char* error;
  };
  const Case cases[] = {
      {"02 21 13 41 53 70 88 77", true, {2020, 12, 31, 14, 35, 7}, -120, ""},
      {"02 21 13 41 53 70 80 77", true, {2020, 12, 31, 14, 35, 7}, 120, ""},
      {"02 21 13 41 53 70 22 77", true, {2020, 12, 31, 14, 35, 7}, 330, ""},
      {"02 21 13 41 53 70 8a 77", true, {2020, 12, 31, 14, 35, 7}, -420, ""},
      // Calendar ranges are not checked.
      {"99 31 00 52 00 00 00 77", true, {2099, 13, 0, 25, 0, 0}, 0, ""},
      {"a2 21 13 41 53 70 88", false, {}, 0, "Timestamp: Invalid year encoding"},
      {"02 2b 13 41 53 70 88", false, {}, 0, "Timestamp: Invalid month encoding"},
      {"02 21 f3 41 53 70 88", false, {}, 0, "Timestamp: Invalid day encoding"},
      {"02 21 13 3a 53 70 88", false, {}, 0, "Timestamp: Invalid hour encoding"},
      {"02 21 13 41 5c 70 88", false, {}, 0, "Timestamp: Invalid minute encoding"},
      {"02 21 13 41 53 e0 88", false, {}, 0, "Timestamp: Invalid second encoding"},
      {"02 21 13 41 53 70 a0", false, {}, 0, "Timestamp: Invalid time-zone encoding"},
      {"02 21 13 41 53 70", false, {}, 0, "Timestamp: Unexpected end of data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    const std::vector<u8> bytes = from_hex(c.hex);
    byte_view input = bytes_of(bytes);
    byte_view rest;
    timestamp out;
    out.utc_offset_minutes = 999;
    string_const_ref error;
    ASSERT_EQ(read_timestamp(out, input, &rest, error), c.ok);
    if (!c.ok) {
      EXPECT_EQ(std_text(error), c.error);
      EXPECT_EQ(out.utc_offset_minutes, 999);
      continue;
    }
    EXPECT_EQ(out.time, c.time);
    EXPECT_EQ(out.utc_offset_minutes, c.offset);
    EXPECT_EQ(to_hex(rest), "77");
    EXPECT_EQ(to_hex(input), "77");
  }
}

}  // namespace
}  // namespace orv::protocol::umts_sms
