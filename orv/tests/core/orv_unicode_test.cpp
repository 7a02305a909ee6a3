/*
 * Pins down the conversion of single characters between code points and UTF-8, UTF-16 and UTF-32,
 * then the clean-up of UTF-8 text and the character class predicates. The decoders return the
 * length consumed, in bytes or in 16-bit units, with 0 for failure, and hand the value back
 * through their first argument, which must stay untouched on failure. The encoders return a small
 * buffer with a count, where 0 means the value cannot be written. Surrogates and values above
 * 0x10FFFF are deliberately part of the accepted range in several forms, so the tables fix this
 * lenient behaviour as well as the usual boundaries.
 */
#include "orv_unicode.h"

#include <gtest/gtest.h>

#include <string>

#include "orv_test_support.h"

namespace orv {
namespace {

using testing_support::bytes;
using testing_support::std_text;
using testing_support::view_of;

TEST(Utf8, DecodeTable) {
  struct Case {
    std::string bytes;
    i32 length;
    u32 value;
  };
  // Most rows sit on either side of a boundary between lengths. For E2 82 AC the payload bits are
  // 2, 2 and 0x2C, giving 0x2000 + 0x80 + 0x2C = 0x20AC. Four bytes carry 21 bits, so F7 BF BF BF
  // still reads as 0x1FFFFF, while a lead byte of F8 or above is refused.
  const Case cases[] = {
      {"", 0, 0},
      {"A", 1, 0x41},
      {std::string("\0", 1), 1, 0},
      {"\x7F", 1, 0x7F},
      {"\xC2\x80", 2, 0x80},
      {"\xDF\xBF", 2, 0x7FF},
      {"\xC0\x80", 0, 0},      // overlong NUL
      {"\xC1\xBF", 0, 0},      // overlong
      {"\xE0\x80\x80", 0, 0},  // overlong
      {"\xE0\xA0\x80", 3, 0x800},
      {"\xE2\x82\xAC", 3, 0x20AC},
      {"\xED\xA0\x80", 3, 0xD800},  // surrogates are accepted
      {"\xEF\xBF\xBF", 3, 0xFFFF},
      {"\xF0\x8F\xBF\xBF", 0, 0},  // overlong
      {"\xF0\x90\x80\x80", 4, 0x10000},
      {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      {"\xF4\x90\x80\x80", 4, 0x110000},
      {"\xF7\xBF\xBF\xBF", 4, 0x1FFFFF},
      {"\xF8\x88\x80\x80\x80", 0, 0},
      {"\xFF", 0, 0},
      {"\x80", 0, 0},            // continuation byte first
      {"\xE2\x82", 0, 0},        // cut by the end of the view
      {"\xE2\x28\xA1", 0, 0},    // bad continuation
      {"\xC3\xA9xyz", 2, 0xE9},  // reads one character only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    // No row expects 0xFFFD, so it serves as a marker: a failing decode that stored a partial
    // result would change it.
    u32 value = 0xFFFD;
    EXPECT_EQ(utf8::decode(value, view_of(c.bytes)), c.length);
    EXPECT_EQ(value, c.length != 0 ? c.value : 0xFFFDu);  // untouched on failure
    // The length-only function has to agree with decode on malformed and cut input too, where both
    // give 0.
    EXPECT_EQ(utf8::sequence_length(view_of(c.bytes)), c.length);
  }
}

TEST(Utf8, EncodeBoundaries) {
  struct Case {
    u32 value;
    std::string bytes;
  };
  // Rows come in pairs around each change of length: 0x7F and 0x80, 0x7FF and 0x800, 0xFFFF and
  // 0x10000. The last two rows lie past the 21 bits of a four-byte sequence and must yield a count
  // of 0, seen here as an empty string.
  const Case cases[] = {
      {0, std::string("\0", 1)},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xD800, "\xED\xA0\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0x1FFFFF, "\xF7\xBF\xBF\xBF"},
      {0x200000, ""},
      {0xFFFFFFFF, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const utf8::encoded e = utf8::encode(c.value);
    // Building the string from pointer and count keeps the single zero byte that encodes value 0;
    // a terminated string would lose it.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(e.bytes), e.count), c.bytes);
  }
}

// Every value the writer accepts reads back whole, at its length.
TEST(Utf8, EveryWritableValueRoundTrips) {
  // The bound 0x200000 is the first value that encode refuses, as the table above shows.
  for (u32 v = 0; v < 0x200000; ++v) {
    const utf8::encoded e = utf8::encode(v);
    // All bits set is outside the loop's range, so a decode that leaves the variable alone cannot
    // pass as a match.
    u32 back = ~0u;
    const i32 length = utf8::decode(back, string_const_ref(reinterpret_cast<const char*>(e.bytes), e.count));
    // Plain comparison and a stop at the first mismatch keep two million iterations quick and the
    // failure output short.
    if (length != e.count || back != v) {
      ADD_FAILURE() << "value " << v;
      break;
    }
  }
}

TEST(Utf16, EncodeAndDecode) {
  // A pair carries the value minus 0x10000 in two halves of ten bits. Here the remainder is 0,
  // leaving the bare bases D800 and DC00; for 0x10FFFF it is 0xFFFFF, which fills both halves with
  // 0x3FF.
  utf16::encoded e = utf16::encode(0x10000);
  EXPECT_EQ(e.count, 2);
  EXPECT_EQ(e.units[0], 0xD800);
  EXPECT_EQ(e.units[1], 0xDC00);
  e = utf16::encode(0x10FFFF);
  EXPECT_EQ(e.units[0], 0xDBFF);
  EXPECT_EQ(e.units[1], 0xDFFF);
  // A lone surrogate is written as one unit, whereas 0x110000 is beyond what a pair can hold and
  // gives nothing.
  EXPECT_EQ(utf16::encode(0xDC00).count, 1);
  EXPECT_EQ(utf16::encode(0x110000).count, 0);
  // encode_be stores the units in big-endian byte order, so they are compared as memory bytes and
  // not as numbers. For 0x1F600 the remainder 0xF600 splits into 0x3D and 0x200, hence D83D DE00.
  e = utf16::encode_be(0x20AC);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(e.units), 2), "\x20\xAC");
  e = utf16::encode_be(0x1F600);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(e.units), 4), bytes("\xD8\x3D\xDE\x00"));

  struct Case {
    std::string bytes;
    i32 be_length;
    u32 be_value;
  };
  const Case cases[] = {
      {bytes("\xD8\x00\x00\x41"), 0, 0},  // high surrogate, then no low one
      {bytes("\xDC\x00"), 2, 0xDC00},     // a lone low surrogate reads as itself
      {"\x41", 0, 0},                     // half a unit
      {"\xD8\x3D", 0, 0},                 // high surrogate cut by the end
      {bytes("\xD8\x3D\xDE\x00"), 4, 0x1F600},
      {bytes("\x00\x41\x00\x42"), 2, 0x41},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    u32 value = 0xFFFD;
    EXPECT_EQ(utf16::decode_be(value, view_of(c.bytes)), c.be_length);
    EXPECT_EQ(value, c.be_length != 0 ? c.be_value : 0xFFFDu);
    // The same units with their bytes exchanged read the same through decode_le.
    std::string swapped = c.bytes;
    // The bound i + 1 leaves an odd last byte in place, so the half-unit row stays a half unit
    // after swapping.
    for (std::size_t i = 0; i + 1 < swapped.size(); i += 2) std::swap(swapped[i], swapped[i + 1]);
    u32 le_value = 0xFFFD;
    EXPECT_EQ(utf16::decode_le(le_value, view_of(swapped)), c.be_length);
    // On failure both variables still hold 0xFFFD, so this also shows that decode_le stores
    // nothing then.
    EXPECT_EQ(le_value, value);
  }

  const char16_t pair[] = {0xD83D, 0xDE00, 0};
  u32 value = 0;
  EXPECT_EQ(utf16::decode(value, wstring_const_ref(pair, 2)), 2);
  EXPECT_EQ(value, 0x1F600u);
  // With a length of 1 the view ends between the halves. The low surrogate that follows in the
  // array must not be read.
  EXPECT_EQ(utf16::decode(value, wstring_const_ref(pair, 1)), 0);
  EXPECT_EQ(utf16::decode(value, wstring_const_ref(pair + 1, 1)), 1);
  EXPECT_EQ(value, 0xDE00u);
}

TEST(Utf32, ReadsAnyValueInBothOrders) {
  u32 value = 0;
  // The explicit length is needed because the literal contains zero bytes, the first of them at
  // the very start.
  EXPECT_EQ(utf32::decode_be(value, view_of(std::string("\x00\x11\x00\x00", 4))), 4);
  EXPECT_EQ(value, 0x110000u);
  EXPECT_EQ(utf32::decode_le(value, view_of(std::string("\xFF\xFF\xFF\xFF", 4))), 4);
  EXPECT_EQ(value, 0xFFFFFFFFu);
  // Three bytes are not a whole unit: the result is 0 and the value from the previous call
  // survives.
  EXPECT_EQ(utf32::decode_le(value, view_of(std::string("\x01\x02\x03", 3))), 0);
  EXPECT_EQ(value, 0xFFFFFFFFu);
}

TEST(Utf8, RemoveInvalidAndDirectionMarks) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The literals are split because a hex escape takes in all hex digits that follow: \x8E directly
  // before b would become one oversized escape. The first row loses U+200E and the stray FF, the
  // third loses U+200F, U+202A, U+202E and U+202C.
  const Case cases[] = {
      {"a\xE2\x80\x8E"
       "b\xFF"
       "c",
       "abc"},
      {"plain \xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80", "plain \xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80"},
      {"\xE2\x80\x8F\xE2\x80\xAA\xE2\x80\xAE+1\xE2\x80\xAC"
       "555",
       "+1555"},
      {"\xE2\x80\xA9x", "\xE2\x80\xA9x"},  // U+2029 is no direction mark
      {"\xE2\x80", ""},                    // a cut sequence goes byte by byte
      {"\xC0\x80"
       "0",
       "0"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    string text(view_of(c.in));
    EXPECT_EQ(std_text(utf8::remove_invalid_and_direction_marks(text)), c.out);
    // Removal shortens the text, so the terminator has to move to the new end.
    EXPECT_EQ(text.c_str()[text.size()], 0);
  }
}

TEST(UnicodeClasses, Table) {
  struct Case {
    u32 code_point;
    bool alphabetic, digit, ideographic, cjk, white;
  };
  // Columns follow the field order: alphabetic, digit, ideographic, cjk, white. The ideographic
  // and cjk sets overlap without either containing the other: 0x3006 is only ideographic, 0x2E80
  // only cjk, 0x4E00 both. At 0x9FAE and 0x9FAF the cjk range ends while the ideographic one runs
  // on to 0x9FCC.
  const Case cases[] = {
      {'A', true, false, false, false, false},       {'5', false, true, false, false, false},
      {0x40, false, false, false, false, false},     {0x5B, false, false, false, false, false},
      {0xAA, true, false, false, false, false},      {0xD7, false, false, false, false, false},
      {0x02C1, true, false, false, false, false},    {0x02C2, false, false, false, false, false},
      {0x0661, false, false, false, false, false},  // Arabic-Indic digit: not 0-9
      {0x135F, true, false, false, false, false},   // Alphabetic in 6.1, not later
      {0x0F82, false, false, false, false, false},  // Alphabetic only after 6.1
      {0x1F130, false, false, false, false, false},  {0x3006, true, false, true, false, false},
      {0x3005, true, false, false, false, false},    {0x2E80, false, false, false, true, false},
      {0x4E00, true, false, true, true, false},      {0x9FAE, true, false, true, true, false},
      {0x9FAF, true, false, true, false, false},     {0x9FCC, true, false, true, false, false},
      {0x9FCD, false, false, false, false, false},   {0x2A6D6, true, false, true, false, false},
      {0x2F800, true, false, true, false, false},    {0x2FA1D, true, false, true, false, false},
      {0x2FA1E, false, false, false, false, false},  {0x20, false, false, false, false, true},
      {0x0D, false, false, false, false, true},      {0x0E, false, false, false, false, false},
      {0x180E, false, false, false, false, true},    {0x200A, false, false, false, false, true},
      {0x200B, false, false, false, false, false},   {0x3000, false, false, false, false, true},
      {0x110000, false, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.code_point);
    EXPECT_EQ(unicode::is_alphabetic(c.code_point), c.alphabetic);
    EXPECT_EQ(unicode::is_decimal_digit(c.code_point), c.digit);
    EXPECT_EQ(unicode::is_ideographic(c.code_point), c.ideographic);
    EXPECT_EQ(unicode::is_cjk(c.code_point), c.cjk);
    EXPECT_EQ(unicode::is_white_space(c.code_point), c.white);
  }
}

}  // namespace
}  // namespace orv
