/*
 * Tests the conversions between text and numbers in both directions. Strict readers return success
 * and write their outputs only then, lenient ones return whatever they could read together with
 * the index where they stopped. The printing side covers fixed-capacity digit buffers, fixed-point
 * text and doubles of any finite size. Where possible an independent source gives the expected
 * value: std::from_chars for random integers, snprintf for long doubles. One test switches the
 * process-wide locale and has to restore it before its checks.
 */
#include "orv_convert.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

#include "orv_exception.h"
#include "orv_test_support.h"

namespace orv {
namespace {

using testing_support::bytes;
using testing_support::std_text;
using testing_support::view_of;

constexpr i64 kMin64 = std::numeric_limits<i64>::min();
constexpr i64 kMax64 = std::numeric_limits<i64>::max();
constexpr u64 kMaxU64 = std::numeric_limits<u64>::max();

TEST(DigitBuffers, PrintIntegers) {
  // The smallest i32 has no positive counterpart in its type, so printing it fails if the value is
  // simply negated.
  hidden::decimal_buffer d(std::numeric_limits<i32>::min());
  EXPECT_EQ(std_text(d.ref()), "-2147483648");
  // The count includes the terminating zero: 11 characters give 12, and a fresh buffer starts at
  // 1.
  EXPECT_EQ(d.count(), 12u);
  d.append(0u);
  EXPECT_EQ(std_text(d.ref()), "-21474836480");
  hidden::decimal_buffer e;
  EXPECT_EQ(e.count(), 1u);
  EXPECT_EQ(e.c_str()[0], 0);
  e.append(static_cast<long long>(kMin64));
  EXPECT_EQ(std_text(e.ref()), "-9223372036854775808");
  hidden::decimal_buffer f;
  f.append(static_cast<unsigned long long>(kMaxU64));
  EXPECT_EQ(std_text(f.ref()), "18446744073709551615");
  // The text holds 20 digits plus the terminator, 21 of the 22 slots, so two more digits would
  // need 23. The check after this shows that a refused append leaves the text as it was.
  EXPECT_THROW(f.append(10u), general_exception);  // 22 slots: no room for two more digits
  EXPECT_EQ(std_text(f.ref()), "18446744073709551615");

  hidden::hex_buffer h;
  h.append(255u);
  EXPECT_EQ(std_text(h.ref()), "FF");
  hidden::hex_buffer h64;
  h64.append(static_cast<unsigned long long>(kMaxU64));
  EXPECT_EQ(std_text(h64.ref()), "FFFFFFFFFFFFFFFF");
  hidden::hex_buffer16 w;
  w.append(0xABCull);
  EXPECT_EQ(w.ref(), wstring_const_ref(u"ABC"));
  hidden::decimal_buffer16 wd;
  wd.append(1234567890123ull);
  EXPECT_EQ(wd.ref(), wstring_const_ref(u"1234567890123"));

  // Base 2 is the longest case, with 32 digits and a terminator.
  char radix[40];
  EXPECT_EQ(hidden::format_radix(radix, 0, 2), 1);
  EXPECT_STREQ(radix, "0");
  EXPECT_EQ(hidden::format_radix(radix, 0xFFFFFFFF, 2), 32);
  EXPECT_EQ(hidden::format_radix(radix, 255, 16), 2);
  EXPECT_STREQ(radix, "FF");
  // 100 = 2 * 49 + 0 * 7 + 2, so base 7 gives 202.
  hidden::format_radix(radix, 100, 7);
  EXPECT_STREQ(radix, "202");

  string label;
  // The index is printed in hexadecimal between brackets.
  append_indexed(label, "SIP", 0x1F);
  EXPECT_EQ(std_text(label), "SIP[1F]");
  EXPECT_EQ(std_text(to_string(kMin64)), "-9223372036854775808");
}

struct IntCase {
  std::string text;
  bool ok;
  i64 value;
  // The text left unread after the number. It and value are meaningful only when ok is true.
  std::string rest;
};

TEST(StrictReaders, ParseInt) {
  // The negative range reaches one further than the positive one, so 9223372036854775808 is
  // accepted only with a minus sign. Reading stops at the first character that is no digit, but at
  // least one digit is needed and leading blanks are not skipped.
  const IntCase cases[] = {
      {"-9223372036854775808", true, kMin64, ""},
      {"9223372036854775807", true, kMax64, ""},
      {"9223372036854775808", false, 0, ""},
      {"-9223372036854775809", false, 0, ""},
      {"18446744073709551616", false, 0, ""},
      {"+", false, 0, ""},
      {"-", false, 0, ""},
      {"", false, 0, ""},
      {"12abc", true, 12, "abc"},
      {" 12", false, 0, ""},
      {"+7", true, 7, ""},
      {"-0", true, 0, ""},
      {"007", true, 7, ""},
      {"1-2", true, 1, "-2"},
  };
  for (const IntCase& c : cases) {
    SCOPED_TRACE(c.text);
    // Start values that no accepted row produces, which shows that a failed read writes neither
    // output.
    i64 value = 42;
    string_const_ref rest("untouched");
    EXPECT_EQ(parse_int(value, kMin64, kMax64, view_of(c.text), &rest), c.ok);
    EXPECT_EQ(value, c.ok ? c.value : 42);
    EXPECT_EQ(std_text(rest), c.ok ? c.rest : "untouched");
  }
  i64 value = 0;
  EXPECT_FALSE(parse_int(value, 0, 100, "101"));
  EXPECT_FALSE(parse_int(value, 0, 100, "-1"));
  // The limits are inclusive.
  EXPECT_TRUE(parse_int(value, -5, 5, "-5"));
  wstring_const_ref wide_rest;
  EXPECT_TRUE(parse_int(value, kMin64, kMax64, wstring_const_ref(u"-42x"), &wide_rest));
  EXPECT_EQ(value, -42);
  EXPECT_EQ(wide_rest, wstring_const_ref(u"x"));
}

TEST(StrictReaders, PrefixedAndHex) {
  // A leading 0 selects octal, so 017 is 8 + 7 = 15, and 08 reads only the 0 and leaves the 8.
  // After 0x at least one hex digit must follow: the text fails as a whole instead of giving 0
  // with x left over.
  const IntCase cases[] = {
      {"0x1F", true, 31, ""},
      {"0X1f", true, 31, ""},
      {"017", true, 15, ""},
      {"0", true, 0, ""},
      {"08", true, 0, "8"},
      {"0x", false, 0, ""},
      {"-0x8000000000000000", true, kMin64, ""},
      {"0x8000000000000000", false, 0, ""},
      {"0xg", false, 0, ""},
      {"-017", true, -15, ""},
  };
  for (const IntCase& c : cases) {
    SCOPED_TRACE(c.text);
    i64 value = 42;
    string_const_ref rest;
    EXPECT_EQ(parse_int_prefixed(value, kMin64, kMax64, view_of(c.text), &rest), c.ok);
    if (c.ok) {
      EXPECT_EQ(value, c.value);
      EXPECT_EQ(std_text(rest), c.rest);
    }
  }
  i64 value = 0;
  // The digits are 7 followed by fifteen Fs, the largest i64, so the negated result is one above
  // the smallest.
  EXPECT_TRUE(parse_int_hex(value, kMin64, kMax64, "-7fFfFFFFFFFFFFFF"));
  EXPECT_EQ(value, -kMax64);
  string_const_ref rest;  // "x" is no hex digit: 0 with the rest
  EXPECT_TRUE(parse_int_hex(value, kMin64, kMax64, "0x10", &rest));
  EXPECT_EQ(value, 0);
  EXPECT_EQ(std_text(rest), "x10");
  u64 u = 0;
  EXPECT_TRUE(parse_uint_prefixed(u, 0, kMaxU64, "0xFFFFFFFFFFFFFFFF"));
  EXPECT_EQ(u, kMaxU64);
  // Octal again: 7 * 64 + 7 * 8 + 7 = 511.
  EXPECT_TRUE(parse_uint_prefixed(u, 0, kMaxU64, "0777"));
  EXPECT_EQ(u, 511u);
}

TEST(StrictReaders, ParseUint) {
  struct Case {
    std::string text;
    u64 minimum, maximum;
    bool ok;
    u64 value;
  };
  // A minus sign is accepted only in front of zero. The limits are inclusive, and a number below
  // the minimum fails just like one above the maximum.
  const Case cases[] = {
      {"-0", 0, 100, true, 0},
      {"-1", 0, 100, false, 0},
      {"+7", 0, 100, true, 7},
      {"-", 0, 100, false, 0},
      {"256", 0, 255, false, 0},
      {"255", 0, 255, true, 255},
      {"1000", 0, 255, false, 0},
      {"5", 6, 9, false, 0},
      {"18446744073709551615", 0, kMaxU64, true, kMaxU64},
      {"18446744073709551616", 0, kMaxU64, false, 0},
      {"-00", 0, 9, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    u64 value = 42;
    EXPECT_EQ(parse_uint(value, c.minimum, c.maximum, view_of(c.text)), c.ok);
    EXPECT_EQ(value, c.ok ? c.value : 42u);
  }
  u64 value = 0;
  EXPECT_TRUE(parse_uint_hex(value, 0, kMaxU64, "ffFF"));
  EXPECT_EQ(value, 0xFFFFu);
  EXPECT_TRUE(parse_uint_radix(value, 0, kMaxU64, 2, "1011"));
  EXPECT_EQ(value, 11u);
  EXPECT_FALSE(parse_uint_radix(value, 0, kMaxU64, 2, "+1"));  // no sign
  // The radix itself is refused, although 1 would be a valid digit in it.
  EXPECT_FALSE(parse_uint_radix(value, 0, kMaxU64, 17, "1"));
  wstring_const_ref rest;
  // Base 8 stops at the 9, so 77 gives 7 * 8 + 7 = 63.
  EXPECT_TRUE(parse_uint_radix(value, 0, kMaxU64, 8, wstring_const_ref(u"779"), &rest));
  EXPECT_EQ(value, 63u);
  EXPECT_EQ(rest, wstring_const_ref(u"9"));
}

// The decimal readers agree with std::from_chars on random texts.
TEST(StrictReaders, AgreeWithFromChars) {
  // The fixed seed makes each run use the same texts, so a failure can be reproduced.
  std::mt19937_64 random(107);
  // The ten digits come first, so an index modulo 10 picks only digits, while modulo 14 also lets
  // in signs, x and the space.
  const char alphabet[] = "0123456789-+x ";
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    if (round % 3 == 0) {
      // Shifting by 0 to 63 bits spreads the values over all magnitudes instead of nearly always
      // giving 19 digits.
      text = std::to_string(static_cast<i64>(random()) >> (random() % 64));
    } else {
      // Up to 23 characters, more than the 20 digits of the largest u64, so overflow occurs as
      // well.
      const int length = static_cast<int>(random() % 24);
      for (int i = 0; i < length; ++i) text += alphabet[random() % (round % 2 ? 10 : 14)];
    }
    SCOPED_TRACE(text);
    const char* first = text.data();
    const char* last = first + text.size();
    // from_chars takes no "+": skip it for the oracle when a digit follows.
    const bool plus = !text.empty() && text[0] == '+' && text.size() > 1 && text[1] != '-';
    i64 expected = 0;
    const auto done = std::from_chars(first + (plus ? 1 : 0), last, expected);
    i64 value = 0;
    string_const_ref rest;
    const bool ok = parse_int(value, kMin64, kMax64, view_of(text), &rest);
    EXPECT_EQ(ok, done.ec == std::errc());
    if (ok && done.ec == std::errc()) {
      EXPECT_EQ(value, expected);
      // Both must stop at the same character, not merely agree on the value.
      EXPECT_EQ(rest.data(), done.ptr);
    }
    // from_chars takes no minus for unsigned types, while parse_uint accepts -0, so these texts
    // cannot be compared.
    if (text.empty() || text[0] == '-') continue;
    u64 expected_u = 0;
    const auto done_u = std::from_chars(first + (plus ? 1 : 0), last, expected_u);
    u64 value_u = 0;
    EXPECT_EQ(parse_uint(value_u, 0, kMaxU64, view_of(text)), done_u.ec == std::errc());
    if (done_u.ec == std::errc()) {
      EXPECT_EQ(value_u, expected_u);
    }
  }
}

TEST(WholeTextReaders, Int32AndInt64OrZero) {
  i32 value = 7;
  EXPECT_FALSE(parse_int32(value, "2147483648"));
  EXPECT_FALSE(parse_int32(value, "12 "));
  EXPECT_FALSE(parse_int32(value, ""));
  // Three failed reads have left the earlier value in place.
  EXPECT_EQ(value, 7);
  EXPECT_TRUE(parse_int32(value, "-2147483648"));
  EXPECT_EQ(value, std::numeric_limits<i32>::min());
  // Trailing text makes the whole read fail, and failure looks the same as a genuine 0.
  EXPECT_EQ(parse_int64_or_zero("12 "), 0);
  EXPECT_EQ(parse_int64_or_zero("-9223372036854775808"), kMin64);
  EXPECT_EQ(parse_int64_or_zero("x"), 0);
}

TEST(LenientReaders, ParseDigits) {
  struct Case {
    std::string text;
    i32 start, max_length;
    u32 value;
    bool overflow;
    // Index in the whole text, not relative to start, of the first character not used.
    i32 end;
  };
  // On overflow the value sticks at 4294967295 and end points at the digit that did not fit: after
  // 429496729 the 6 would exceed the limit, so end is 9. A plus without a digit after it is not
  // consumed.
  const Case cases[] = {
      {"4294967295", 0, 100, 4294967295u, false, 10},
      {"4294967296", 0, 100, 4294967295u, true, 9},
      {"99999999999", 0, 100, 4294967295u, true, 9},
      {"ab123cd", 2, 100, 123, false, 5},
      {"123456", 1, 3, 234, false, 4},
      {"+12", 0, 10, 12, false, 3},
      {"+", 0, 10, 0, false, 0},
      {"+x", 0, 10, 0, false, 0},
      {"12", 5, 10, 0, false, 2},  // start clamped to the end
      {"12", -3, 1, 1, false, 1},  // start clamped to 0
      {"12", 0, 0, 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.text << " @" << c.start);
    const digits_result r = parse_digits(view_of(c.text), c.start, c.max_length);
    EXPECT_EQ(r.value, c.value);
    EXPECT_EQ(r.overflow, c.overflow);
    EXPECT_EQ(r.end, c.end);
  }
}

TEST(LenientReaders, ParseFloat) {
  struct Case {
    std::string text;
    float value;
    i32 end;
  };
  // A digit is required before the point, so -.5 reads nothing. The point is consumed only when a
  // digit follows, and exponents are not read: 12e3 gives 12 and stops at the e.
  const Case cases[] = {
      {"-1.25x", -1.25f, 5}, {"-.5", 0.0f, 0},     {"+3", 3.0f, 2},    {"7.", 7.0f, 1},
      {"7.x", 7.0f, 1},      {"0.125", 0.125f, 5}, {"12e3", 12.0f, 2}, {"", 0.0f, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const float_result r = parse_float_lenient(view_of(c.text), 0, 100);
    EXPECT_FLOAT_EQ(r.value, c.value);
    EXPECT_EQ(r.end, c.end);
  }
  const float_result r = parse_float_lenient("x2.5", 1, 2);
  EXPECT_FLOAT_EQ(r.value, 2.0f);  // "2." : no digit after the point within the length
  EXPECT_EQ(r.end, 2);
}

TEST(FixedPoint, FormatFixed) {
  struct Case {
    double value;
    i32 decimals;
    // Keeps trailing zeros in the decimals; without it they are removed, together with the point
    // when nothing is left after it.
    bool keep;
    const char* text;
  };
  // Halves round away from zero: 2.5 gives 3 and -0.5 gives -1. Rounding can carry into the
  // integer part, so 0.999 with two decimals is 1.00. Negative zero prints without a sign, and
  // 1e30 shows the exact value of the nearest double.
  const Case cases[] = {
      {0.999, 2, false, "1"},
      {0.999, 2, true, "1.00"},
      {-0.5, 0, false, "-1"},
      {12.0, 2, false, "12"},
      {12.0, 2, true, "12.00"},
      {1.05, 2, false, "1.05"},
      {-0.0, 2, true, "0.00"},
      {3.14159, 3, false, "3.142"},
      {2.5, 0, false, "3"},
      {0.001, 3, false, "0.001"},
      {4294967296.5, 1, false, "4294967296.5"},  // integer parts from 2^32 print exactly
      {12345678901234.0, 0, false, "12345678901234"},
      {18446744073709551616.0, 2, true, "18446744073709551616.00"},
      {1e30, 0, false, "1000000000000000019884624838656"},
      {-1e300, 0, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.value << " " << c.decimals);
    char out[fixed_text_capacity];
    format_fixed(out, c.value, c.decimals, c.keep);
    // A null text marks a value of 301 digits, compared with snprintf instead of being spelled
    // out.
    if (c.text != nullptr) {
      EXPECT_STREQ(out, c.text);
    } else {
      char expected[fixed_text_capacity];
      std::snprintf(expected, sizeof expected, "%.0f", c.value);
      EXPECT_STREQ(out, expected);
    }
  }
  char out[fixed_text_capacity];
  EXPECT_STREQ(format_fixed(out, 0.999f, 2, true), "1.00");
  EXPECT_STREQ(format_fixed(out, 1.5f, 1, false), "1.5");
  // 2.25 is exact in binary, so this is a true tie and rounds away from zero to -2.3.
  EXPECT_STREQ(format_fixed(out, -2.25f, 1, false), "-2.3");
}

TEST(PlatformConversions, FormatDoublePrintsPercentF) {
  hidden::number_buffer out;
  hidden::format_double(out, 1.5);
  EXPECT_EQ(std_text(out.ref()), "1.500000");
  // Formatting into the used buffer replaces the earlier text. The minus sign stays although the
  // digits round to zero, unlike in format_fixed.
  hidden::format_double(out, -0.0000004);
  EXPECT_EQ(std_text(out.ref()), "-0.000000");
}

// Large finite values print in full instead of raising "Buffer overflow".
TEST(PlatformConversions, FormatDoubleNeverOverflowsForFiniteValues) {
  for (double value : {1e24, 1e30, -1e23, 1.7976931348623157e308, -DBL_MAX, DBL_MIN, 123456789.123456789}) {
    SCOPED_TRACE(value);
    hidden::number_buffer out;
    hidden::format_double(out, value);
    // The longest case, -DBL_MAX, needs 1 + 309 + 1 + 6 = 317 characters plus the terminator.
    char expected[400];
    std::snprintf(expected, sizeof expected, "%f", value);
    EXPECT_EQ(std_text(out.ref()), expected);
    // The count includes the terminator, so the last counted character is the zero.
    EXPECT_EQ(out.chars[out.count - 1], 0);
  }
}

TEST(PlatformConversions, ParseDouble) {
  double_read r;
  // The position is a running offset: 2 blanks and the 6 characters of -1.5e3 move it from 10 to
  // 18. A failed read returns 0 and changes neither position nor value.
  r.position = 10;
  EXPECT_EQ(parse_double(r, "  -1.5e3xyz"), 8);
  EXPECT_EQ(r.value, -1500.0);
  EXPECT_EQ(r.position, 18u);
  EXPECT_EQ(parse_double(r, "abc"), 0);
  EXPECT_EQ(r.value, -1500.0);
  EXPECT_EQ(r.position, 18u);
  // Counted texts: the digits after the view are not read.
  const std::string digits = "12345678";
  EXPECT_EQ(parse_double(r, string_const_ref(digits.data(), 3)), 3);
  EXPECT_EQ(r.value, 123.0);
  std::string long_text(40, '1');
  long_text[1] = '.';
  // Digits beyond the precision of a double still count as consumed, so the result is the full 40.
  EXPECT_EQ(parse_double(r, view_of(long_text)), 40);
  EXPECT_DOUBLE_EQ(r.value, 1.1111111111111111);
  EXPECT_EQ(parse_double(r, "0x10"), 4);
  EXPECT_EQ(r.value, 16.0);
}

// Builds a German locale (decimal comma) in a temporary folder with
// localedef and points LOCPATH at it; false when that is not possible.
bool use_comma_locale(std::string& folder_made) {
  // mkdtemp overwrites the six X characters in place, so this has to be a writable array and not a
  // pointer to a literal.
  char folder[] = "/tmp/orv_locale_XXXXXX";
  if (mkdtemp(folder) == nullptr) return false;
  // Handed out before the steps that can still fail, so the caller can remove the folder in those
  // cases too.
  folder_made = folder;
  const std::string command = std::string("localedef -i de_DE -f UTF-8 ") + folder + "/de_DE.UTF-8 >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return false;
  // Has to be set before setlocale, which looks up the locale through this path. On success the
  // new locale stays in force for the caller.
  setenv("LOCPATH", folder, 1);
  return std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
}

// The GUI sets the process locale from the environment; the conversions keep
// the "C" rules under a locale whose decimal point is a comma.
TEST(PlatformConversions, IgnoreTheProcessLocale) {
  const char* previous = std::setlocale(LC_ALL, nullptr);
  // Copied at once, since a later setlocale call may overwrite the string it returned.
  const std::string saved = previous != nullptr ? previous : "C";
  std::string folder;
  const bool comma = use_comma_locale(folder);
  const auto remove_folder = [&folder] {
    if (!folder.empty()) {
      EXPECT_EQ(std::system(("rm -rf " + folder).c_str()), 0);
    }
  };
  // Cleans up before the requirement below, in case that ends the test.
  if (!comma) remove_folder();
  ORV_REQUIRE(comma, "a locale with a decimal comma (localedef from the locales package)");
  char native[32];
  std::snprintf(native, sizeof native, "%.1f", 0.5);
  hidden::number_buffer out;
  hidden::format_double(out, 2.5);
  double_read r;
  // Under a comma rule the read would stop at the point and use 1 character instead of 3.
  const i32 used = parse_double(r, "2.5");
  char printed[32];
  hidden::print_with_locale(printed, sizeof printed, 31, "%.1f", hidden::c_locale(), 0.5);
  char fixed[fixed_text_capacity];
  format_fixed(fixed, 2.25, 2, false);
  // Results are gathered first and the locale is restored before they are checked, so neither the
  // checks nor later tests run under the comma locale.
  std::setlocale(LC_ALL, saved.c_str());
  remove_folder();
  EXPECT_STREQ(native, "0,5");  // the locale is in force
  EXPECT_EQ(std_text(out.ref()), "2.500000");
  EXPECT_EQ(used, 3);
  EXPECT_EQ(r.value, 2.5);
  EXPECT_STREQ(printed, "0.5");
  EXPECT_STREQ(fixed, "2.25");
}

TEST(PlatformConversions, PrintWithLocale) {
  char out[8];
  EXPECT_EQ(hidden::print_with_locale(out, sizeof out, 7, "%d-%s", hidden::c_locale(), 42, "abc"), 6);
  EXPECT_STREQ(out, "42-abc");
  // Returns the length of the full text, 6, although only 3 characters and the terminator are
  // stored; a result above the limit reveals the cut.
  EXPECT_EQ(hidden::print_with_locale(out, sizeof out, 3, "%d", hidden::c_locale(), 123456), 6);
  EXPECT_STREQ(out, "123");  // cut at the count limit
}

TEST(WideText, EqualsNocase) {
  EXPECT_TRUE(wstring::equals_nocase(u"Hello", u"hELLO"));
  EXPECT_FALSE(wstring::equals_nocase(u"\u00C4", u"\u00E4"));  // only ASCII folds
  EXPECT_TRUE(wchar_equals_nocase(u'Z', u'z'));
  // These two differ only by 0x20, just like a letter's two cases, so folding must first check
  // that the character is a letter.
  EXPECT_FALSE(wchar_equals_nocase(u'[', u'{'));
}

}  // namespace
}  // namespace orv
