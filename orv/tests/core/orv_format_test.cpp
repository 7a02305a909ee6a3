/*
 * Checks the formatter that replaces %{option} placeholders with arguments: integers, floats,
 * texts, byte arrays and pointers, in narrow and wide output. The text between the braces goes to
 * an append function picked by the argument's type, so a test can supply its own type and
 * function. Floats are checked against fixed texts, by reading the digits back, and by comparing
 * the fast digit paths with the exact generator. The random generators have fixed seeds.
 */
#include "orv_format.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "orv_exception.h"
#include "orv_stable_string.h"
#include "orv_test_support.h"

namespace orv {
namespace {

using testing_support::std_text;

TEST(Format, PlaceholdersAndLiterals) {
  // A doubled percent sign is an escape just before a brace; elsewhere, as in "100%%", both signs
  // stay.
  EXPECT_EQ(format("%%{x}"), "%{x}");
  EXPECT_EQ(format("100%%"), "100%%");
  EXPECT_EQ(format("a %{} b", 1), "a 1 b");
  // An argument that finds no placeholder is appended at the end, while a placeholder without an
  // argument stays as written. An unclosed one does not count as a placeholder, so its value also
  // lands at the end.
  EXPECT_EQ(format("plain", 7), "plain7");
  EXPECT_EQ(format("%{} and %{}", 1), "1 and %{}");
  EXPECT_EQ(format("%{02d}"), "%{02d}");
  EXPECT_EQ(format("%{unclosed", 5), "%{unclosed5");
  // The first two signs are kept as a pair, which leaves the third to open the placeholder.
  EXPECT_EQ(format("%%%{}", 3), "%%3");
  EXPECT_EQ(format("%{} %%{} %{}", 1, 2), "1 %{} 2");
  EXPECT_EQ(format("left %%{ lone } and %"), "left %{ lone } and %");
}

// An appender of our own that reports the option it was given.
struct option_probe {};
// The formatter's templates come earlier, from the header, and find this overload through the
// namespace of its argument. It must therefore stay beside option_probe.
void append_format_argument(string& out, const option_probe&, string_const_ref option) {
  out.append("[").append(option).append("]");
}

TEST(Format, OptionsReachTheAppenderWithBalancedBraces) {
  // Inner braces are matched, so the option ends at the last brace and not at the one after b.
  EXPECT_EQ(format("%{a{b}c}", option_probe{}), "[a{b}c]");
  EXPECT_EQ(format("%{pretty}|%{}", option_probe{}, option_probe{}), "[pretty]|[]");
}

TEST(Format, Integers) {
  struct Case {
    const char* format;
    i64 value;
    const char* text;
  };
  // Negative values print as a sign and a magnitude in hex too, so -1 with x gives "-1". The
  // prefix counts towards the width: "#08x" turns 255 into "0x0000ff", eight characters. Unlike in
  // printf, zero padding still applies beside a precision, so "08.3d" gives "00000005". Length
  // modifiers, unknown letters and negative precisions have no effect.
  const Case cases[] = {
      {"%{02d}", 5, "05"},      {"%{.2d}", 5, "05"},        {"%{ 3d}", 5, "  5"},         {"%{-6d}|", 5, "5     |"},
      {"%{x}", 255, "ff"},      {"%{#08x}", 255, "0x0000ff"}, {"%{.2X}", 10, "0A"},        {"%{05d}", -42, "-0042"},
      {"%{x}", -1, "-1"},       {"%{lld}", 12, "12"},         {"%{abc}", 12, "12"},         {"%{.0d}", 0, ""},
      {"%{+.0d}", 0, "+"},      {"%{}", -7, "-7"},            {"%{pretty}", 9, "9"},        {"%{03}", 7, "007"},
      {"%{+d}", 3, "+3"},       {"%{-05d}|", 3, "3    |"},    {"%{#X}", 171, "0XAB"},       {"%{.-3d}", 4, "4"},
      {"%{08.3d}", 5, "00000005"}, {"%{hhu}", 200, "200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(format(c.format, c.value), c.text);
  }
  // The magnitude of this value does not fit an i64, so it cannot be had by plain negation.
  EXPECT_EQ(format("%{}", INT64_MIN), "-9223372036854775808");
  EXPECT_EQ(format("%{}", UINT64_MAX), "18446744073709551615");
  // A char counts as an integer here and prints its code, not its letter.
  EXPECT_EQ(format("%{} %{} %{}", static_cast<u8>(200), static_cast<i16>(-3), 'A'), "200 -3 65");
  EXPECT_EQ(format(u"%{04X}-%{}", 0xbeef, u"w"), u"BEEF-w");
}

TEST(Format, WidthBeyondAnyStringThrows) {
  // The width is the largest i32, and the call must throw instead of trying to pad.
  EXPECT_THROW(format("%{2147483647d}", 1), general_exception);
}

TEST(Format, TextsAndBytes) {
  const string text("Hi!");
  // Texts ignore a width: "%{10}" adds no padding to "Hi!".
  EXPECT_EQ(format("%{s}|%{10}|%{encode:HEX}|%{encode:hex}", text, text, text, "\xff"), "Hi!|Hi!|486921|ff");
  const u8 raw[] = {0x00, 0xab, 0x10};
  const array_const_ref<u8> bytes(raw);
  // Byte arrays print as upper-case hex even without an option; only encode:hex gives lower case.
  EXPECT_EQ(format("%{} %{HEX} %{encode:hex}", bytes, bytes, bytes), "00AB10 00AB10 00ab10");
}

TEST(Format, Pointers) {
  EXPECT_EQ(format("%{}", reinterpret_cast<const void*>(std::uintptr_t{0xabc})), "@0x0000000000000ABC");
  string s;
  s.append_address(nullptr);
  EXPECT_EQ(s, "@0x0000000000000000");
}

TEST(Format, StepByStep) {
  string out("> ");
  // Each step writes the literal text up to the next placeholder and its value, then moves rest
  // past it. After two steps only "!" is left, and it is not yet in the output.
  string_const_ref rest("a=%{} b=%{02d}!");
  out.append_format_step(rest, 1);
  out.append_format_step(rest, 2);
  EXPECT_EQ(out, "> a=1 b=02");
  EXPECT_EQ(rest, "!");
  out.append_format("%{}", "x");
  EXPECT_EQ(out, "> a=1 b=02x");
}

}  // namespace
}  // namespace orv

namespace orv {
namespace {

// Without an option the layout is scientific, with at least one digit after the point and no
// padding of the exponent. A precision of 0 keeps the point, so 0.6 gives "1.". A plus flag also
// signs the exponent, and infinity is padded with spaces even where zeros are asked for.
TEST(FormatFloat, LayoutsAndOptions) {
  struct Case {
    const char* format;
    double value;
    const char* text;
  };
  // Rounding looks at the stored value: 2.675 is stored slightly below its decimal text and gives
  // 2.67, and the exact half 0.125 goes down to 0.12. A carry may move the exponent, as 99.96 is
  // 9.996e1 and becomes 1.0e2 at one decimal. Digits stop once they identify the value, and zeros
  // follow, which is why 2^70 ends in 300000.00 and not in 303424.00.
  const Case cases[] = {
      {"%{}", 0.5, "5.0e-1"},
      {"%{}", 123.456, "1.23456e2"},
      {"%{}", 1.0, "1.0e0"},
      {"%{}", 0.0, "0.0e0"},
      {"%{}", -0.0, "-0.0e0"},
      {"%{f}", 30.0, "30.0"},
      {"%{f}", 1.5, "1.5"},
      {"%{f}", 0.25, "0.25"},
      {"%{8.3f}", 3.14159, "   3.142"},
      {"%{+f}", 12.5, "+12.5"},
      {"%{.2f}", 0.125, "0.12"},
      {"%{.2f}", 2.675, "2.67"},
      {"%{05.1f}", -2.5, "-02.5"},
      {"%{.0f}", 0.6, "1."},
      {"%{.2f}", 0.001, "0.00"},
      {"%{.2f}", 0.006, "0.01"},
      {"%{.2f}", 1e-300, "0.00"},
      {"%{.0f}", 0.004, "0."},
      {"%{.2f}", 1180591620717411303424.0, "1180591620717411300000.00"},
      {"%{.1e}", 99.96, "1.0e2"},
      {"%{.0e}", 9.5, "1.e1"},
      {"%{.2e}", 9.999, "1.00e1"},
      {"%{+.2e}", 123.456, "+1.23e+2"},
      {"%{E}", 1e21, "1.0E21"},
      {"%{}", 4.9406564584124654e-324, "4.0e-324"},
      {"%{}", 1.7976931348623157e308, "1.7976931348623157e308"},
      {"%{F}", __builtin_nan(""), "NAN"},
      {"%{+f}", __builtin_nan(""), "+nan"},
      {"%{6E}", -__builtin_inf(), "  -INF"},
      {"%{-6f}|", __builtin_inf(), "inf   |"},
      {"%{06f}", __builtin_inf(), "   inf"},
      {"%{.-1f}", 2.5, "2.5"},
      {"%{pretty}", 2.5, "2.5e0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(format(c.format, c.value), c.text);
  }
  // A float gets the shortest digits for its own precision; widened to double first, 0.1f would
  // print as 1.0000000149011612e-1.
  EXPECT_EQ(format("%{}", 0.1f), "1.0e-1");
  EXPECT_EQ(format("%{}", 1.4e-45f), "1.0e-45");
  EXPECT_EQ(format("%{.3f}", 2.5f), "2.500");
}

// Shortest digits read back to the same value, at powers of two too. They
// are never shorter than the standard library's shortest form, which may be
// shorter where a candidate lies exactly on the half-way boundary (the
// generator keeps to the open interval), and never need more than 17.
TEST(FormatFloat, ShortestDigitsRoundTrip) {
  std::mt19937_64 random(1108);
  std::vector<double> values;
  for (int i = 0; i < 8000; ++i) {
    // Random bit patterns spread the values over all exponents, which random decimals would not.
    // Infinities and NaN are left out, as they have no digits to count.
    u64 bits = random();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    if (std::isfinite(v)) values.push_back(v);
  }
  // Runs from the smallest denormal to the largest power of two. At a normal power of two the gap
  // to the next lower double is half the gap above, so the range of digits that read back is
  // lopsided.
  for (int e = -1074; e <= 1023; ++e) values.push_back(std::ldexp(1.0, e));
  values.push_back(std::ldexp(1.0, -1019));
  for (const double v : values) {
    const string text = format("%{}", v);
    const double back = std::strtod(text.c_str(), nullptr);
    // Bits are compared instead of values because == would accept 0.0 for -0.0.
    ASSERT_EQ(std::memcmp(&back, &v, sizeof v), 0) << text.c_str();
    char expected[64];
    const auto result = std::to_chars(expected, expected + sizeof expected, v, std::chars_format::scientific);
    const std::string theirs(expected, result.ptr);
    const std::string mantissa = theirs.substr(0, theirs.find('e'));
    std::string ours = testing_support::std_text(text);
    ours = ours.substr(0, ours.find('e'));
    // The standard form drops the point when there is a single digit, so it is subtracted only if
    // present.
    const std::size_t their_digits = mantissa.size() - (mantissa.find('.') == std::string::npos ? 0 : 1) -
                                     (mantissa[0] == '-' ? 1 : 0);
    // Our form has a point in every case, and a lone ".0" is filler. For "-5.0" that is 4
    // characters, less the point and the sign, less the zero: one digit.
    std::size_t our_digits = ours.size() - 1 - (ours[0] == '-' ? 1 : 0);
    if (ours.size() >= 2 && ours.substr(ours.size() - 2) == ".0") --our_digits;
    ASSERT_GE(our_digits, their_digits) << ours << " vs " << theirs;
    ASSERT_LE(our_digits, 17u) << ours;
  }
}

// The fast digit paths must give exactly the exact generator's text: every
// power of two, the neighbours of powers of ten, decimal halves and random
// values, under the shortest, fixed and cut-off options.
TEST(FormatFloat, FastPathsMatchTheExactGenerator) {
  struct Group {
    std::vector<double> values;
    std::vector<const char*> options;
  };
  // The options are the text between the braces, because the append functions are called directly
  // below.
  Group powers_of_two{{}, {"", "f", ".3f", ".17f"}};
  for (int e = -1074; e <= 1023; ++e) powers_of_two.values.push_back(std::ldexp(1.0, e));
  Group near_powers_of_ten{{}, {"", ".3f", "+.3e"}};
  // strtod gives the double nearest to each power of ten. 1e-324 is too small and becomes 0, whose
  // upper neighbour is the smallest denormal.
  for (int k = -324; k <= 308; ++k) {
    const double near = std::strtod(("1e" + std::to_string(k)).c_str(), nullptr);
    near_powers_of_ten.values.push_back(std::nextafter(near, 0.0));
    near_powers_of_ten.values.push_back(near);
    near_powers_of_ten.values.push_back(std::nextafter(near, HUGE_VAL));
  }
  // Decimal texts (many just off a half) and exact halves at the cut-offs.
  Group decimals{{}, {".0f", ".1f", ".2f", ".3f"}};
  for (int i = 0; i < 500; ++i) {
    decimals.values.push_back(i / 1000.0);
    decimals.values.push_back(i / 8.0);
    decimals.values.push_back(i * 0.0005);
  }
  Group random_values{{}, {"", ".6f"}};
  std::mt19937_64 random(1106);
  for (int i = 0; i < 1000; ++i) {
    const u64 bits = random();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    if (std::isfinite(v)) random_values.values.push_back(v);
    // Shifting by 11 leaves 53 bits, which a double holds exactly; the exponent then ranges from
    // -80 to 19.
    random_values.values.push_back(
        std::ldexp(static_cast<double>(random() >> 11), static_cast<int>(random() % 100) - 80));
  }
  for (const Group* group : {&powers_of_two, &near_powers_of_ten, &decimals, &random_values}) {
    for (const double v : group->values) {
      for (const char* option : group->options) {
        string fast;
        string exact;
        hidden::format::append_double(fast, v, option);
        hidden::format::append_double_exact(exact, v, option);
        // The value is printed as a hex float on failure, so that it can be reproduced bit for
        // bit.
        ASSERT_EQ(std_text(fast), std_text(exact)) << option << " " << std::hexfloat << v;
      }
    }
  }
  for (int i = 0; i < 5000; ++i) {
    const u32 bits = static_cast<u32>(random());
    float v;
    std::memcpy(&v, &bits, sizeof v);
    if (!std::isfinite(v)) continue;
    for (const char* option : {"", ".3f"}) {
      string fast;
      string exact;
      hidden::format::append_float(fast, v, option);
      hidden::format::append_float_exact(exact, v, option);
      ASSERT_EQ(std_text(fast), std_text(exact)) << option << " " << std::hexfloat << v;
    }
  }
}

}  // namespace
}  // namespace orv

namespace orv {
namespace {

TEST(FormatText, EncodingOptionsAcrossWidths) {
  const string text("a b");
  // The url alphabet writes the bytes FB FF as "-_8=" and keeps the padding sign.
  EXPECT_EQ(format("%{encode:base64}|%{encode:base64url}|%{encode:url}", text, "\xfb\xff", text), "YSBi|-_8=|a%20b");
  // An escape with invalid hex digits is passed through unchanged.
  EXPECT_EQ(format("%{decode:url}", "a%20b%zz"), "a b%zz");
  const wstring wide(u"\u00e9x");
  // For wide text, hex shows the 16-bit units with the low byte first, E9 00 78 00, while url
  // encoding works on the UTF-8 bytes C3 A9.
  EXPECT_EQ(format("%{}|%{encode:hex}|%{encode:url}", wide, wide, wide), "\xc3\xa9x|e9007800|%C3%A9x");
  EXPECT_EQ(format(u"%{}|%{encode:HEX}", "\xc3\xa9", "\xc3\xa9"), u"\u00e9|C3A9");
  EXPECT_EQ(format(u"%{encode:url}|%{decode:url}", u"\u00e9 ", u"%C3%A9"), u"%C3%A9%20|\u00e9");
  EXPECT_EQ(format(u"%{encode:hex}", u"A"), u"4100");
  const stable_string interned("shared");
  EXPECT_EQ(format("<%{}>", interned), "<shared>");
}

}  // namespace
}  // namespace orv
