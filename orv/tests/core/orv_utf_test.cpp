/*
 * Checks conversion of whole texts between the UTF forms, where damaged input is replaced and
 * counted instead of stopping the work. Table tests feed malformed UTF-16, UTF-32 and restricted
 * 7-bit input to the append functions, and a further test covers the string and wstring members. A
 * random test then takes valid text through charset::convert and back, comparing each intermediate
 * form with the output of iconv. The append functions add to what the destination already holds
 * and return the number of replacements, or utf::refused for a 7-bit escape.
 */
#include "orv_utf.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <random>
#include <string>
#include <vector>

#include "orv_charset.h"
#include "orv_test_support.h"
#include "orv_unicode.h"

namespace orv {
namespace {

using testing_support::bytes;
using testing_support::std_text;
using testing_support::view_of;

// Input bytes, the UTF-8 expected to be appended, and the expected number of replacements.
struct Case {
  std::string in;
  std::string out;
  u32 count;
};

TEST(Utf, FromUtf16AndUtf32) {
  using convert = u32 (*)(string&, string_const_ref);
  struct Row {
    convert fn;
    Case c;
  };
  // A high surrogate without its partner costs one replacement, and the unit after it is still
  // read, so 'A' survives. Leftover bytes at the end count as one replacement together. In the
  // last row FFFFFFFF cannot be written in UTF-8 and the single 41 is a cut unit, which makes two.
  // The value 0x110000 passes because the UTF-8 writer goes up to 0x1FFFFF.
  const Row rows[] = {
      {utf::append_utf8_from_utf16le, {bytes("\x3D\xD8\x00\xDE"), "\xF0\x9F\x98\x80", 0}},
      {utf::append_utf8_from_utf16le,
       {bytes("\x00\xD8\x41\x00"),
        "\xEF\xBF\xBD"
        "A",
        1}},
      {utf::append_utf8_from_utf16le, {"\x41", "\xEF\xBF\xBD", 1}},
      {utf::append_utf8_from_utf16le, {bytes("\x00\xDC"), "\xED\xB0\x80", 0}},  // lone low surrogate
      {utf::append_utf8_from_utf16le,
       {bytes("\xFF\xFE\x41\x00"),
        "\xEF\xBB\xBF"
        "A",
        0}},  // BOM kept
      {utf::append_utf8_from_utf16le, {"", "", 0}},
      {utf::append_utf8_from_utf16be,
       {bytes("\xD8\x00\x00\x41"),
        "\xEF\xBF\xBD"
        "A",
        1}},
      {utf::append_utf8_from_utf16be, {bytes("\x00\x41\x00"), "A\xEF\xBF\xBD", 1}},
      {utf::append_utf8_from_utf32be, {bytes("\x00\x11\x00\x00"), "\xF4\x90\x80\x80", 0}},
      {utf::append_utf8_from_utf32be, {bytes("\x00\x20\x00\x00"), "\xEF\xBF\xBD", 1}},
      {utf::append_utf8_from_utf32be, {bytes("\x00\x00\x00\x41\x00\x00"), "A\xEF\xBF\xBD", 1}},
      {utf::append_utf8_from_utf32le, {bytes("\xAC\x20\x00\x00"), "\xE2\x82\xAC", 0}},
      {utf::append_utf8_from_utf32le, {bytes("\xFF\xFF\xFF\xFF\x41"), "\xEF\xBF\xBD\xEF\xBF\xBD", 2}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.c.in));
    // The prefix shows that the converters append and leave existing text alone.
    string out("pre");
    EXPECT_EQ(row.fn(out, view_of(row.c.in)), row.c.count);
    EXPECT_EQ(std_text(out), "pre" + row.c.out);
  }
}

TEST(Utf, Restricted7Bit) {
  string out;
  EXPECT_EQ(utf::append_utf8_from_restricted_7bit(out, "a[b", 0xFFFD), 1u);
  EXPECT_EQ(std_text(out),
            "a\xEF\xBF\xBD"
            "b");
  out = "";
  // 0x1C and 0x80 are replaced and counted, while 0x7F passes through unchanged.
  EXPECT_EQ(utf::append_utf8_from_restricted_7bit(out, "#$\x7F\x1C\x80", '*'), 2u);
  EXPECT_EQ(std_text(out), "#$\x7F**");
  out = "";
  // The escape byte 0x1B ends the conversion: neither a replacement nor the "no" behind it is
  // written, and the return value is the special refused code in place of a count.
  EXPECT_EQ(utf::append_utf8_from_restricted_7bit(out, "ok\x1Bno", 0xFFFD), utf::refused);
  EXPECT_EQ(std_text(out), "ok");  // what came before stays
  out = "";
  // A replacement that UTF-8 cannot hold falls back to U+FFFD, so the output stays readable.
  EXPECT_EQ(utf::append_utf8_from_restricted_7bit(out, "@", 0x200000), 1u);  // unwritable replacement
  EXPECT_EQ(std_text(out), "\xEF\xBF\xBD");
}

TEST(Utf, StringMembers) {
  // The closing 0 only terminates the array. The two lone surrogates fare differently: the high
  // D800 becomes U+FFFD, the low DC00 is written as the three bytes ED B0 80.
  const char16_t wide[] = {u'a', 0x00E9, 0xD83D, 0xDE00, 0xD800, u'z', 0xDC00, 0};
  string narrow("x");
  narrow.append_utf16(wide);
  EXPECT_EQ(std_text(narrow), "xa\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBDz\xED\xB0\x80");

  wstring back = wstring::from_utf8("a\xC3\xA9\xF0\x9F\x98\x80\xFFz");
  const char16_t expected[] = {u'a', 0x00E9, 0xD83D, 0xDE00, 0xFFFD, u'z', 0};
  EXPECT_EQ(back, wstring_const_ref(expected));
  back.append_utf8("\xE2\x82");  // cut sequence: one replacement per byte
  // Six units were there before, and each of the two bytes of the cut sequence adds one.
  EXPECT_EQ(back.size(), 8);
  EXPECT_EQ(back[6], 0xFFFD);
  EXPECT_EQ(back[7], 0xFFFD);
}

// glibc iconv as an independent converter of valid text.
std::string iconv_convert(const char* to, const char* from, const std::string& in) {
  iconv_t cd = iconv_open(to, from);
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
  // One ASCII byte grows to four bytes in UTF-32, the largest expansion needed here, so the buffer
  // cannot run out.
  std::string out(in.size() * 4 + 16, '\0');
  char* src = const_cast<char*>(in.data());
  std::size_t src_left = in.size();
  char* dst = out.data();
  std::size_t dst_left = out.size();
  const std::size_t done = iconv(cd, &src, &src_left, &dst, &dst_left);
  EXPECT_NE(done, static_cast<std::size_t>(-1));
  iconv_close(cd);
  // iconv has lowered dst_left by the bytes it wrote; the difference is the length of the result.
  out.resize(out.size() - dst_left);
  return out;
}

// Random scalar values (surrogates excluded) through every UTF form and back;
// each form agrees with iconv.
TEST(Utf, RandomTextRoundTripsThroughEveryForm) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937 random(109);
  for (int round = 0; round < 200; ++round) {
    std::string utf8_text;
    const int length = static_cast<int>(random() % 64);
    for (int i = 0; i < length; ++i) {
      u32 cp;
      // The four cases match the four UTF-8 lengths, so short and long sequences are equally
      // likely. A uniform choice over all code points would almost always give four bytes.
      switch (random() % 4) {
        case 0:
          cp = random() % 0x80;
          break;
        case 1:
          cp = 0x80 + random() % 0x780;
          break;
        case 2:
          cp = 0x800 + random() % 0xF800;
          break;
        default:
          cp = 0x10000 + random() % 0x100000;
          break;
      }
      // The three-byte range includes the surrogates, which iconv rejects, so they are turned into
      // an ordinary character.
      if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
      const utf8::encoded e = utf8::encode(cp);
      utf8_text.append(reinterpret_cast<const char*>(e.bytes), e.count);
    }
    SCOPED_TRACE(round);
    struct Form {
      u32 id;
      const char* iconv_name;
    };
    for (const Form form : {Form{charset::utf_16le, "UTF-16LE"}, Form{charset::utf_16be, "UTF-16BE"},
                            Form{charset::utf_32le, "UTF-32LE"}, Form{charset::utf_32be, "UTF-32BE"}}) {
      string encoded;
      // The target charset comes before the source text and its charset. A result of 0 means
      // nothing had to be replaced.
      ASSERT_EQ(charset::convert(encoded, form.id, view_of(utf8_text), charset::utf_8, 0xFFFD), 0u);
      EXPECT_EQ(std_text(encoded), iconv_convert(form.iconv_name, "UTF-8", utf8_text)) << form.iconv_name;
      string decoded;
      EXPECT_EQ(charset::convert(decoded, charset::utf_8, encoded, form.id, 0xFFFD), 0u);
      EXPECT_EQ(std_text(decoded), utf8_text) << form.iconv_name;
    }
    // The same text also goes through the wstring and string members, which do not involve
    // charset::convert here.
    const wstring wide = wstring::from_utf8(view_of(utf8_text));
    string narrow;
    narrow.append_utf16(wide);
    EXPECT_EQ(std_text(narrow), utf8_text);
  }
}

}  // namespace
}  // namespace orv
