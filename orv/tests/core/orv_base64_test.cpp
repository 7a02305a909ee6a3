/*
 * Tests base64 and hex conversion in both directions, for narrow and wide strings and for byte
 * arrays. The encoders append to the output they are given, and the decoders also return how many
 * input characters they used. That count matters as much as the bytes, because decoding stops at
 * the first character it cannot use instead of throwing.
 */
#include "orv_base64.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "orv_exception.h"
#include "orv_test_support.h"

namespace orv {
namespace {

using testing_support::std_text;

// Encodes into a fresh string, so the result holds nothing but the encoding.
std::string encoded(string_const_ref text, base64::variant alphabet = base64::standard) {
  string out;
  return std_text(base64::encode_append(out, bytes_of(text), alphabet));
}

// RFC 4648 section 10.
TEST(Base64, Rfc4648Vectors) {
  struct Case {
    const char* plain;
    const char* base64;
    const char* hex;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "66"},
      {"fo", "Zm8=", "666f"},
      {"foo", "Zm9v", "666f6f"},
      {"foob", "Zm9vYg==", "666f6f62"},
      {"fooba", "Zm9vYmE=", "666f6f6261"},
      {"foobar", "Zm9vYmFy", "666f6f626172"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(encoded(c.plain), c.base64);
    // None of these vectors contains '+' or '/', the characters in which the alphabets differ, so
    // one expected text serves both.
    EXPECT_EQ(encoded(c.plain, base64::url), c.base64);  // the URL alphabet pads too
    array<u8> decoded;
    // Padding counts as consumed: "Zg==" gives one byte but returns 4.
    EXPECT_EQ(base64::decode_append(decoded, c.base64), static_cast<i32>(std::strlen(c.base64)));
    EXPECT_EQ(std::string(decoded.begin(), decoded.end()), c.plain);
    string hex;
    EXPECT_EQ(std_text(hex::encode_append(hex, bytes_of(c.plain))), c.hex);
  }
}

TEST(Base64, Alphabets) {
  const u8 bytes[] = {0xfb, 0xff};
  string standard;
  string url;
  // fb ff splits into the six-bit values 62, 63 and 60. The first two are where the alphabets
  // differ; 60 is '8' in both.
  EXPECT_EQ(base64::encode_append(standard, bytes), "+/8=");
  EXPECT_EQ(base64::encode_append(url, bytes, base64::url), "-_8=");
  array<u8> out;
  // '-' is not in the standard alphabet, so decoding stops at once. The size of 2 below also
  // proves that this call appended nothing.
  EXPECT_EQ(base64::decode_append(out, "-_8=", base64::standard), 0);
  EXPECT_EQ(base64::decode_append(out, "-_8=", base64::url), 4);
  EXPECT_EQ(out.size(), 2);
  wstring wide;
  EXPECT_EQ(base64::encode_append(wide, bytes), u"+/8=");
  // The byte already present must stay in front, since encoding appends.
  array<u8> as_bytes{'>'};
  base64::encode_append(as_bytes, bytes);
  EXPECT_EQ(std::string(as_bytes.begin(), as_bytes.end()), ">+/8=");
}

TEST(Base64, LenientDecoding) {
  struct Case {
    const char* text;
    const char* bytes;
    i32 consumed;
  };
  // Whitespace is skipped and counted, and padding may be missing or incomplete. A lone last
  // character carries six bits, less than a byte, so it is left unread: "Zm9vY" gives "foo" and 4.
  const Case cases[] = {
      {"Zm9v\r\nYmFy", "foobar", 10},
      {"Zm9vYg", "foob", 6},
      {"Zg=x", "f", 3},
      {"Zm9vY", "foo", 4},
      {" Zg == ", "f", 7},
      {"  ", "", 2},
      {"Zm9v!", "foo", 4},
      {"Z\xc3", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    string out;
    EXPECT_EQ(base64::decode_append(out, c.text), c.consumed);
    EXPECT_EQ(std_text(out), c.bytes);
  }
}

TEST(Base64, RandomRoundTrips) {
  std::mt19937 random(4648);
  for (int i = 0; i < 300; ++i) {
    array<u8> bytes;
    // From 0 to 69 bytes, which covers each of the three possible remainders, and so each amount
    // of padding.
    bytes.resize(static_cast<i32>(random() % 70));
    for (u8& b : bytes) b = static_cast<u8>(random());
    for (const base64::variant v : {base64::standard, base64::url}) {
      string text;
      base64::encode_append(text, bytes, v);
      array<u8> back;
      ASSERT_EQ(base64::decode_append(back, text, v), text.size());
      EXPECT_EQ(std::vector<u8>(back.begin(), back.end()), std::vector<u8>(bytes.begin(), bytes.end()));
    }
  }
}

TEST(Base64, WrappedLines) {
  array<u8> bytes;
  bytes.resize(48);
  string one_line;
  base64::encode_append_wrapped(one_line, bytes, 64, "\r\n");
  // 48 bytes give 64 characters, exactly one line, and no separator follows the last line.
  EXPECT_EQ(one_line.size(), 64);
  bytes.resize(49);
  string two_lines;
  base64::encode_append_wrapped(two_lines, bytes, 64, "\r\n");
  // 49 bytes give 17 groups of four, 68 characters, plus two for the line break.
  EXPECT_EQ(two_lines.size(), 70);
  EXPECT_EQ(two_lines.find("\r\n"), 64);
  string hex_lines;
  const u8 four[] = {1, 2, 3, 4};
  hex::encode_append_wrapped(hex_lines, four, 3, "|", hex::upper);
  // The width counts output characters, not bytes, so a line may end between the two digits of a
  // byte.
  EXPECT_EQ(hex_lines, "010|203|04");
  string empty;
  base64::encode_append_wrapped(empty, array_const_ref<u8>(), 4, "\n");
  EXPECT_TRUE(empty.empty());
  // A width of 0 could never make progress and is refused.
  EXPECT_THROW(base64::encode_append_wrapped(empty, four, 0, "\n"), general_exception);
}

TEST(Hex, EncodeAndLenientDecode) {
  const u8 bytes[] = {0x00, 0xab};
  string lower;
  string upper;
  EXPECT_EQ(hex::encode_append(lower, bytes), "00ab");
  EXPECT_EQ(hex::encode_append(upper, bytes, hex::upper), "00AB");
  wstring wide;
  EXPECT_EQ(hex::encode_append(wide, bytes), u"00ab");
  struct Case {
    const char* text;
    std::vector<u8> bytes;
    i32 consumed;
  };
  // Whitespace may stand even between two digits. Only whole pairs count: "abc" gives one byte and
  // returns 2, leaving the c unread.
  const std::vector<Case> cases = {
      {"0 0 a B", {0x00, 0xab}, 7}, {"abc", {0xab}, 2}, {"zz", {}, 0}, {" \t", {}, 2}, {"0g", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    array<u8> out;
    EXPECT_EQ(hex::decode_append(out, c.text), c.consumed);
    EXPECT_EQ(std::vector<u8>(out.begin(), out.end()), c.bytes);
  }
}

}  // namespace
}  // namespace orv

namespace orv {
namespace {

TEST(Base64, InternedText) {
  const u8 bytes[] = {0xfb, 0xff};
  EXPECT_EQ(base64::encode_to_stable_string(bytes, base64::url).ref(), "-_8=");
  EXPECT_EQ(hex::encode_to_stable_string(bytes, hex::upper).ref(), "FBFF");
}

}  // namespace
}  // namespace orv
