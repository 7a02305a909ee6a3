#include "orv_asn1.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orv_secret_bytes.h"
#include "orv_test_support.h"

namespace orv {
namespace {

using testing_support::bytes_of;
using testing_support::from_hex;
using testing_support::to_hex;

std::string hex(const array<u8>& out) {
  return to_hex(out.ref());
}

TEST(Asn1, WritesIdentifierOctets) {
  struct tag_case {
    asn1::tag tag;
    const char* octets;
  };
  const tag_case kCases[] = {
      {asn1::tag_sequence, "30"},
      {asn1::tag_integer, "02"},
      {asn1::context(0), "80"},
      {asn1::context_constructed(1), "a1"},
      {asn1::context(31), "9f1f"},
      {asn1::context(201), "9f8149"},
      {asn1::class_application | asn1::constructed | 0x1FFFFFFF, "7f81ffffff7f"},
  };
  for (const tag_case& c : kCases) {
    array<u8> out;
    asn1::write_tag(c.tag, out);
    EXPECT_EQ(hex(out), c.octets);
    asn1::tag read = 0;
    asn1::input rest;
    ASSERT_TRUE(asn1::read_tag(read, out.ref(), &rest));
    EXPECT_EQ(read, c.tag);
    EXPECT_TRUE(rest.empty());
  }
}

TEST(Asn1, FinishLengthPicksTheShortestForm) {
  struct length_case {
    i32 contents;
    const char* header;
  };
  const length_case kCases[] = {{0, "0400"},     {127, "047f"},     {128, "048180"},
                                {255, "0481ff"}, {256, "04820100"}, {70000, "0483011170"}};
  for (const length_case& c : kCases) {
    array<u8> out;
    out.push_back(0xEE);  // something before the element stays
    asn1::write_tag(asn1::tag_octet_string, out);
    const i32 start = asn1::begin_contents(out);
    for (i32 i = 0; i < c.contents; ++i) out.push_back(static_cast<u8>(i));
    asn1::finish_length(out, start);
    const std::string header = std::string("ee") + c.header;
    ASSERT_EQ(out.size(), c.contents + static_cast<i32>(header.size()) / 2);
    EXPECT_EQ(to_hex(out.ref().sub(0, static_cast<i32>(header.size()) / 2)), header);
    // The contents moved intact.
    const i32 at = static_cast<i32>(header.size()) / 2;
    for (i32 i = 0; i < c.contents; ++i) ASSERT_EQ(out[at + i], static_cast<u8>(i));
  }
  // Nested elements: the inner length is fixed first.
  array<u8> out;
  asn1::write_tag(asn1::tag_sequence, out);
  const i32 outer = asn1::begin_contents(out);
  asn1::write_boolean(out, asn1::tag_boolean, true);
  asn1::write_tag(asn1::tag_integer, out);
  const i32 inner = asn1::begin_contents(out);
  asn1::write_integer_contents(out, 128u);
  asn1::finish_length(out, inner);
  asn1::finish_length(out, outer);
  EXPECT_EQ(hex(out), "30070101ff02020080");
}

TEST(Asn1, IntegerContentsAreMinimal) {
  struct number_case {
    u32 value;
    const char* contents;
  };
  const number_case kNumbers[] = {{0, "00"},
                                  {127, "7f"},
                                  {128, "0080"},
                                  {255, "00ff"},
                                  {256, "0100"},
                                  {0x7FFFFFFF, "7fffffff"},
                                  {0x80000000, "0080000000"}};
  for (const number_case& c : kNumbers) {
    array<u8> out;
    asn1::write_integer_contents(out, c.value);
    EXPECT_EQ(hex(out), c.contents) << c.value;
  }
  struct bytes_case {
    const char* value;
    const char* contents;
  };
  const bytes_case kBytes[] = {{"", "00"}, {"0000", "00"}, {"000080", "0080"}, {"7f01", "7f01"}, {"ff", "00ff"}};
  for (const bytes_case& c : kBytes) {
    array<u8> out;
    const std::vector<u8> value = from_hex(c.value);
    asn1::write_integer_contents(out, bytes_of(value));
    EXPECT_EQ(hex(out), c.contents) << c.value;
  }
}

TEST(Asn1, ObjectIdentifiers) {
  const u32 rsa[] = {1, 2, 840, 113549, 1, 1, 1};
  array<u8> out;
  asn1::write_oid_contents(rsa, out);
  EXPECT_EQ(hex(out), "2a864886f70d010101");
  array<u32> arcs;
  ASSERT_TRUE(asn1::decode_oid(arcs, out.ref()));
  EXPECT_EQ(std::vector<u32>(arcs.begin(), arcs.end()), std::vector<u32>(rsa, rsa + 7));
  string text;
  asn1::oid_to_text(arcs, text);
  EXPECT_EQ(testing_support::std_text(text), "1.2.840.113549.1.1.1");

  struct decode_case {
    const char* contents;
    const char* text;  // nullptr: rejected
  };
  const decode_case kCases[] = {
      {"8837", "2.999"},  // X.690 8.19.5: the first subidentifier above 80
      {"27", "0.39"},
      {"4f", "1.39"},
      {"8fffffff7f", "2.4294967215"},  // a subidentifier of exactly 32 bits
      {"908080808000", nullptr},       // past 32 bits
      {"", nullptr},
      {"2a86", nullptr},  // the last octet continues
  };
  for (const decode_case& c : kCases) {
    SCOPED_TRACE(c.contents);
    array<u32> decoded;
    decoded.push_back(99);
    const std::vector<u8> contents = from_hex(c.contents);
    const bool ok = asn1::decode_oid(decoded, bytes_of(contents));
    EXPECT_EQ(ok, c.text != nullptr);
    string decoded_text;
    asn1::oid_to_text(decoded, decoded_text);
    EXPECT_EQ(testing_support::std_text(decoded_text), c.text != nullptr ? c.text : "99");
  }
  const u32 one_arc[] = {1};
  array<u8> nothing;
  asn1::write_oid_contents(one_arc, nothing);
  EXPECT_TRUE(nothing.empty());
}

TEST(Asn1, ReadersRefuseMalformedInputAndLeaveOutputsAlone) {
  struct read_case {
    const char* input;
    bool ok;
    i32 length;
  };
  // Length octets (after the tag 04).
  const read_case kLengths[] = {
      {"0400", true, 0},
      {"047f", false, 0},            // 127 announced, none there
      {"0480", false, 0},            // indefinite
      {"04850102030405", false, 0},  // more than four length octets
      {"048105"
       "0102030405",
       true, 5},  // the long form where the short would do
      {"0482000101", true, 1},
      {"0481", false, 0},              // truncated
      {"9f", false, 0},                // a high tag number without its octets
      {"9f80", false, 0},              // a high tag number cut short
      {"9f82808080000000", false, 0},  // five groups whose value needs 30 bits
  };
  for (const read_case& c : kLengths) {
    SCOPED_TRACE(c.input);
    const std::vector<u8> in = from_hex(c.input);
    asn1::input contents(nullptr, 0);
    asn1::tag found = 0;
    const bool ok = asn1::read_element(found, bytes_of(in), contents, nullptr);
    EXPECT_EQ(ok, c.ok);
    if (ok) {
      EXPECT_EQ(contents.size(), c.length);
    }
  }

  const std::vector<u8> two_integers = from_hex("0201050203010001");
  u32 value = 77;
  asn1::input rest;
  ASSERT_TRUE(asn1::read_integer(value, asn1::tag_integer, bytes_of(two_integers), &rest));
  EXPECT_EQ(value, 5u);
  ASSERT_TRUE(asn1::read_integer(value, asn1::tag_integer, rest, &rest));
  EXPECT_EQ(value, 65537u);
  EXPECT_TRUE(rest.empty());
  const std::vector<u8> five_octets = from_hex("02050100000000");
  value = 77;
  EXPECT_FALSE(asn1::read_integer(value, asn1::tag_integer, bytes_of(five_octets), nullptr));
  EXPECT_EQ(value, 77u);
  EXPECT_FALSE(asn1::read_integer(value, asn1::tag_boolean, bytes_of(two_integers), nullptr));

  // Optional readers: absent (empty input or another tag) is success with
  // the output untouched.
  value = 77;
  EXPECT_TRUE(asn1::read_optional_integer(value, asn1::tag_integer, asn1::input(), &rest));
  EXPECT_TRUE(asn1::read_optional_integer(value, asn1::context(0), bytes_of(two_integers), &rest));
  EXPECT_EQ(value, 77u);
  EXPECT_EQ(rest.size(), static_cast<i32>(two_integers.size()));
  EXPECT_TRUE(asn1::skip_optional(asn1::tag_integer, bytes_of(two_integers), &rest));
  EXPECT_EQ(rest.size(), 5);
  const std::vector<u8> booleans = from_hex("010100010102");
  bool flag = true;
  ASSERT_TRUE(asn1::read_optional_boolean(flag, asn1::tag_boolean, bytes_of(booleans), &rest));
  EXPECT_FALSE(flag);
  ASSERT_TRUE(asn1::read_optional_boolean(flag, asn1::tag_boolean, rest, &rest));
  EXPECT_TRUE(flag);  // any non-zero octet
  const std::vector<u8> long_boolean = from_hex("01020000");
  EXPECT_FALSE(asn1::read_optional_boolean(flag, asn1::tag_boolean, bytes_of(long_boolean), nullptr));

  buffer<u8> copied;
  const std::vector<u8> octets = from_hex("0403abcdef");
  ASSERT_TRUE(asn1::read_bytes(copied, asn1::tag_octet_string, bytes_of(octets), nullptr));
  EXPECT_EQ(to_hex(copied.ref()), "abcdef");
  hidden::secret_bytes secret;
  ASSERT_TRUE(asn1::read_secret_bytes(secret, asn1::tag_octet_string, bytes_of(octets), nullptr));
  {
    const hidden::secret_bytes::reader plain(secret);
    EXPECT_EQ(to_hex(plain.bytes()), "abcdef");
  }
}

TEST(Asn1, BitStrings) {
  struct bit_string_case {
    const char* contents;
    bool ok;
    u32 unused;
    const char* bytes;
  };
  const bit_string_case kCases[] = {
      {"00", false, 0, ""},  // no data octet
      {"08ff", false, 0, ""},
      {"0780", true, 7, "80"},
      {"00010203", true, 0, "010203"},
  };
  for (const bit_string_case& c : kCases) {
    SCOPED_TRACE(c.contents);
    asn1::bit_string value;
    const std::vector<u8> contents = from_hex(c.contents);
    ASSERT_EQ(asn1::decode_bit_string(value, bytes_of(contents)), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(value.unused_bits, c.unused);
    EXPECT_EQ(to_hex(value.bytes.ref()), c.bytes);
    array<u8> out;
    asn1::write_bit_string_contents(value, out);
    EXPECT_EQ(hex(out), c.contents);
  }
  asn1::bit_string too_many;
  too_many.unused_bits = 8;
  array<u8> out;
  asn1::write_bit_string_contents(too_many, out);
  EXPECT_TRUE(out.empty());
}

TEST(Asn1, CharacterStringsToUtf8) {
  struct text_case {
    u32 (*decode)(string&, asn1::input, u32);
    const char* contents;
    const char* utf8;  // as hex
    u32 replaced;
  };
  const text_case kCases[] = {
      {asn1::decode_printable_string, "612a62", "61efbfbd62", 1},
      {asn1::decode_printable_string, "41207a3f", "41207a3f", 0},
      {asn1::decode_bmp_string, "", "", 0},
      {asn1::decode_bmp_string, "41", "", asn1::malformed},
      {asn1::decode_bmp_string, "004100e9", "41c3a9", 0},
      {asn1::decode_bmp_string, "feff0041", "41", 0},          // a big-endian mark is skipped
      {asn1::decode_bmp_string, "fffe4100e900", "41c3a9", 0},  // little-endian after its mark
      {asn1::decode_bmp_string, "d83dde00", "f09f9880", 0},    // a surrogate pair
      {asn1::decode_bmp_string, "d83d0041", "efbfbd41", 1},    // a lone high surrogate
      {asn1::decode_universal_string, "000000", "", asn1::malformed},
      {asn1::decode_universal_string, "0001f600", "f09f9880", 0},
      {asn1::decode_universal_string, "fffe000041000000", "41", 0},
      {asn1::decode_universal_string, "00200000", "efbfbd", 1},  // beyond what UTF-8 carries here
      {asn1::decode_7bit_string, "612e6240", "612e62efbfbd", 1},
      {asn1::decode_7bit_string, "611b", "61", asn1::malformed},  // ESC refuses the text
  };
  for (const text_case& c : kCases) {
    SCOPED_TRACE(c.contents);
    string out;
    const std::vector<u8> contents = from_hex(c.contents);
    EXPECT_EQ(c.decode(out, bytes_of(contents), 0xFFFD), c.replaced);
    EXPECT_EQ(to_hex(bytes_of(testing_support::std_text(out))), c.utf8);
  }
}

}  // namespace
}  // namespace orv
