/*
 * Tests the character classes, hex values and case changes against a table of expected answers,
 * then against characters outside ASCII. The table holds one row per character, and a single loop
 * puts each row through the whole set of functions, deriving the combined classes from the basic
 * ones. A new range edge therefore needs only a new row.
 */
#include "orv_ascii.h"

#include <gtest/gtest.h>

namespace orv {
namespace {

// The edges of every range, and values outside ASCII that a locale-aware or
// sign-careless test would misclassify.
struct char_case {
  u32 c;
  bool digit, upper, lower, hex, space, markup_space;
  // The digit's value from 0 to 15, or -1 for a character that is not a hex digit.
  i32 hex_value;
};
// Ranges are checked from both sides: '/' and ':' enclose the digits, 0x08 and 0x0E the control
// characters that count as space. '\v' and '\f' are space but not markup space.
constexpr char_case kCases[] = {
    {'/', false, false, false, false, false, false, -1},  {'0', true, false, false, true, false, false, 0},
    {'9', true, false, false, true, false, false, 9},     {':', false, false, false, false, false, false, -1},
    {'@', false, false, false, false, false, false, -1},  {'A', false, true, false, true, false, false, 10},
    {'F', false, true, false, true, false, false, 15},    {'G', false, true, false, false, false, false, -1},
    {'Z', false, true, false, false, false, false, -1},   {'[', false, false, false, false, false, false, -1},
    {'`', false, false, false, false, false, false, -1},  {'a', false, false, true, true, false, false, 10},
    {'f', false, false, true, true, false, false, 15},    {'g', false, false, true, false, false, false, -1},
    {'z', false, false, true, false, false, false, -1},   {'{', false, false, false, false, false, false, -1},
    {' ', false, false, false, false, true, true, -1},    {'\t', false, false, false, false, true, true, -1},
    {'\n', false, false, false, false, true, true, -1},   {'\v', false, false, false, false, true, false, -1},
    {'\f', false, false, false, false, true, false, -1},  {'\r', false, false, false, false, true, true, -1},
    {0x08, false, false, false, false, false, false, -1}, {0x0E, false, false, false, false, false, false, -1},
    {0xC0, false, false, false, false, false, false, -1}, {0xFF21, false, false, false, false, false, false, -1},
};

TEST(Ascii, ClassesEndAtTheRangeEdges) {
  for (const char_case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "0x" << std::hex << c.c);
    EXPECT_EQ(ascii::is_digit(c.c), c.digit);
    EXPECT_EQ(ascii::is_upper(c.c), c.upper);
    EXPECT_EQ(ascii::is_lower(c.c), c.lower);
    EXPECT_EQ(ascii::is_alpha(c.c), c.upper || c.lower);
    EXPECT_EQ(ascii::is_alnum(c.c), c.digit || c.upper || c.lower);
    EXPECT_EQ(ascii::is_hex_digit(c.c), c.hex);
    EXPECT_EQ(ascii::hex_value(c.c), c.hex_value);
    EXPECT_EQ(ascii::is_space(c.c), c.space);
    EXPECT_EQ(ascii::is_markup_space(c.c), c.markup_space);
    EXPECT_EQ(ascii::is_blank(c.c), c.c == ' ' || c.c == '\t');
    // Upper and lower case lie 32 apart, 'A' being 65 and 'a' 97; anything that is not a letter of
    // the other case must come back unchanged.
    EXPECT_EQ(ascii::to_lower(c.c), c.upper ? c.c + 32 : c.c);
    EXPECT_EQ(ascii::to_upper(c.c), c.lower ? c.c - 32 : c.c);
  }
}

TEST(Ascii, SignedAndWideCharactersOutsideAsciiHaveNoClassOrCase) {
  // A signed char above 0x7F is negative: it must not wrap into a range.
  for (int b = 0x80; b <= 0xFF; ++b) {
    // Where char is signed, 0xE1 becomes -31 here, which also must not be used as a table index.
    const char c = static_cast<char>(b);
    EXPECT_FALSE(ascii::is_alnum(c) || ascii::is_space(c) || ascii::is_hex_digit(c)) << b;
    EXPECT_EQ(ascii::to_lower(c), c);
    EXPECT_EQ(ascii::to_upper(c), c);
  }
  // Latin-1 and fullwidth letters keep their case: folding is ASCII only.
  EXPECT_EQ(ascii::to_lower(u'\u00C9'), u'\u00C9');
  // U+FF41 minus 32 is U+FF21, its real capital, so applying the ASCII offset too widely would
  // look plausible but fail here.
  EXPECT_EQ(ascii::to_upper(u'\uFF41'), u'\uFF41');
  EXPECT_EQ(ascii::to_lower(u'Q'), u'q');
  // Checked while compiling, so this breaks the build if either function stops being constexpr.
  static_assert(ascii::to_upper('q') == 'Q' && ascii::hex_value('c') == 12, "usable in constant expressions");
}

}  // namespace
}  // namespace orv
