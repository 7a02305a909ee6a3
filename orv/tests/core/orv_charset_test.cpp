/*
 * Tests conversion between numbered character sets, the lookup of those numbers from names and
 * byte order marks, and the GSM 03.38 encoder and decoder for single characters. The converter
 * appends to its output string and returns how many replacements it made, so the tests check the
 * text and the count together. Expected results come from tables written here, from the system's
 * iconv, and from a mapping file that must exist under ORV_TESTDATA_DIR. Single-byte sets are also
 * converted back, to show that reading and writing agree.
 */
#include "orv_charset.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "orv_test_support.h"
#include "orv_unicode.h"
#include "orv_word_access.h"

namespace orv {
namespace {

using testing_support::bytes;
using testing_support::std_text;
using testing_support::view_of;

// Gives the expected text for a byte that must be read as the code point of the same value: 0x81
// becomes U+0081, in UTF-8 C2 81.
std::string utf8_of(u32 cp) {
  const utf8::encoded e = utf8::encode(cp);
  return std::string(reinterpret_cast<const char*>(e.bytes), e.count);
}

TEST(Charset, ConversionTable) {
  struct Case {
    std::string in;
    u32 source;
    u32 target;
    std::string out;
    // Replacements made, counting both invalid input and characters the target lacks. One input
    // byte can therefore count twice.
    u32 count;
  };
  using namespace charset;
  // Literals holding a zero byte go through bytes(), since a std::string built from a plain
  // literal stops at the first zero. Some literals are split because a hex escape takes in any hex
  // digits after it: "\xFFB" would be one escape. A cut-off UTF-8 sequence counts once per byte,
  // so E2 82 gives two replacements. The value 0x110000 passes from UTF-32 to UTF-8 as F4 90 80 80
  // uncounted, but UTF-16 cannot express it, so there it is replaced.
  const Case cases[] = {
      {"A\xFF"
       "B",
       utf_8, utf_16le,
       bytes("A\0\xFD\xFF"
             "B\0"),
       1},
      {"\xE2\x82", utf_8, utf_16le, "\xFD\xFF\xFD\xFF", 2},
      {bytes("\xD8\x00\x00\x41"), utf_16be, utf_8,
       "\xEF\xBF\xBD"
       "A",
       1},
      {bytes("\x00\x41\x00"), utf_16be, utf_8, "A\xEF\xBF\xBD", 1},
      {bytes("\x00\x00\x11\x00"), utf_32le, utf_16le, "\xFD\xFF", 1},
      {bytes("\x00\x00\x11\x00"), utf_32le, utf_8, "\xF4\x90\x80\x80", 0},
      {"\xC3\xA9", utf_8, iso_8859_1, "\xE9", 0},
      {"\xE2\x82\xAC", utf_8, iso_8859_1, "?", 1},
      {"\xE2\x82\xAC", utf_8, windows_1252, "\x80", 0},
      {"\x81", windows_1250, utf_8, bytes("\0"), 0},
      {"\x81", windows_1252, utf_8, "\xC2\x81", 0},
      {"\xFF\xFE", utf_16le, utf_8, "\xEF\xBB\xBF", 0},  // a BOM is a character
      {"\xC3\x87"
       "a",
       utf_8, gsm_0338,
       "\x09"
       "a",
       0},
      {"\xC3\xA7"
       "a",
       utf_8, gsm_0338, "ca", 0},
      {"\xC3\xA9", utf_8, gsm_0338, "\x05", 0},
      {"\xE2\x82\xAC", utf_8, gsm_0338, "\x1B\x65", 0},
      {"\t", utf_8, gsm_0338, "  ", 0},
      {"e\xCC\x81", utf_8, gsm_0338, "e", 0},  // combining acute dropped, not counted
      {"\xD0\x96", utf_8, gsm_0338, "?", 1},
      {"\xFF", utf_8, gsm_0338, "?", 2},  // invalid input whose replacement GSM lacks
      {"\x1B\x65", gsm_0338, utf_8, "\xE2\x82\xAC", 0},
      {"\x1B\x41", gsm_0338, utf_8,
       "\xC2\xA0"
       "A",
       0},
      {"A\x1B", gsm_0338, utf_8, "A\xC2\xA0", 0},
      {"\x80", gsm_0338, utf_8, "\xEF\xBF\xBD", 1},
      {bytes("\x09\x00\x1B\x14"), gsm_0338, utf_16be, bytes("\x00\xE7\x00\x40\x00\x5E"), 0},
      {"\xF0\x9F\x98\x80", utf_8, utf_32be, bytes("\x00\x01\xF6\x00"), 0},
      {"\xF0\x9F\x98\x80", utf_8, utf_16be, bytes("\xD8\x3D\xDE\x00"), 0},
      {"\xA4", iso_8859_2, ibm852, "\xCF", 0},
      {"\xE4", ibm850, windows_1250, "?", 1},  // o with tilde is not in 1250
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << testing::PrintToString(c.in) << " " << c.source << " -> " << c.target);
    // Existing text must survive, as the converter appends.
    string out("pre");
    EXPECT_EQ(charset::convert(out, c.target, view_of(c.in), c.source, 0xFFFD), c.count);
    EXPECT_EQ(std_text(out), "pre" + c.out);
  }
}

TEST(Charset, CallerReplacementServesInvalidInputOnly) {
  string out;
  EXPECT_EQ(charset::convert(out, charset::utf_8, "a\xFF", charset::utf_8, '#'), 1u);
  EXPECT_EQ(std_text(out), "a#");
  out = "";
  // A replacement the target cannot hold is substituted in turn: counted twice.
  EXPECT_EQ(charset::convert(out, charset::utf_16le, "\xFF", charset::utf_8, 0x110000), 2u);
  EXPECT_EQ(std_text(out), "\xFD\xFF");
}

TEST(Charset, BadNumbersAndEmptyInput) {
  string out("keep");
  // A refused set number is reported by a special return value and leaves the output as it was.
  // The number 13 is one past the last set, and 0 is refused although the name lookup knows it.
  EXPECT_EQ(charset::convert(out, 0, "x", charset::utf_8, 0xFFFD), charset::bad_number);
  EXPECT_EQ(charset::convert(out, charset::utf_8, "x", 13, 0xFFFD), charset::bad_number);
  EXPECT_EQ(charset::convert(out, 13, "", charset::utf_8, 0xFFFD), charset::bad_number);
  EXPECT_EQ(charset::convert(out, charset::utf_8, "", charset::utf_8, 0xFFFD), 0u);
  EXPECT_EQ(std_text(out), "keep");
}

TEST(Charset, Names) {
  u32 number = 99;
  // Names match without regard to case, but not with a trailing space. A failed lookup leaves
  // number alone, hence the 99 set beforehand.
  EXPECT_TRUE(charset::from_name("UTF-8", number));
  EXPECT_EQ(number, 1u);
  EXPECT_TRUE(charset::from_name("Utf-16BE", number));
  EXPECT_EQ(number, 2u);
  EXPECT_TRUE(charset::from_name("", number));
  EXPECT_EQ(number, 0u);
  number = 99;
  EXPECT_FALSE(charset::from_name("utf-16", number));
  EXPECT_FALSE(charset::from_name("utf-8 ", number));
  EXPECT_EQ(number, 99u);
  // The bare name leaves the byte order open, so the first bytes of the text decide: FF FE means
  // little-endian (3), anything else big-endian (2). A lone FF is too short to be a mark and also
  // gives 2.
  EXPECT_TRUE(charset::from_name_and_bom("utf-16", "\xFF\xFE\x41", number));
  EXPECT_EQ(number, 3u);
  EXPECT_TRUE(charset::from_name_and_bom("UTF-16", string_const_ref("\x00\x41", 2), number));
  EXPECT_EQ(number, 2u);
  EXPECT_TRUE(charset::from_name_and_bom("utf-16", "\xFF", number));
  EXPECT_EQ(number, 2u);
  // The four-byte mark FF FE 00 00 selects little-endian UTF-32 (5). Its first two bytes alone are
  // not enough and leave the big-endian default (4).
  EXPECT_TRUE(charset::from_name_and_bom("utf-32", string_const_ref("\xFF\xFE\x00\x00", 4), number));
  EXPECT_EQ(number, 5u);
  EXPECT_TRUE(charset::from_name_and_bom("utf-32", "\xFF\xFE", number));
  EXPECT_EQ(number, 4u);
  EXPECT_TRUE(charset::from_name_and_bom("windows-1252", "", number));
  EXPECT_EQ(number, 7u);
  // Each number's name must lead back to the same number, so the two lookups cannot drift apart.
  for (u32 i = 0; i <= 12; ++i) {
    EXPECT_TRUE(charset::from_name(charset::name(i), number));
    EXPECT_EQ(number, i);
  }
  EXPECT_EQ(charset::name(12), "gsm0338");
  EXPECT_EQ(charset::name(13), "!!!");
}

// Every high byte of each code page against glibc iconv; iconv refuses only
// the bytes the code page leaves undefined, which have fixed rows here.
TEST(Charset, CodePagesAgreeWithIconv) {
  struct Page {
    u32 id;
    const char* iconv_name;
    // Kept in ascending order, because the loop collects the refused bytes upwards and the two
    // lists are compared whole.
    std::vector<int> undefined;
    bool undefined_as_c1;  // else U+0000
  };
  const Page pages[] = {
      {charset::windows_1250, "CP1250", {0x81, 0x83, 0x88, 0x90, 0x98}, false},
      {charset::windows_1252, "CP1252", {0x81, 0x8D, 0x8F, 0x90, 0x9D}, true},
      {charset::iso_8859_1, "ISO-8859-1", {}, false},
      {charset::iso_8859_2, "ISO-8859-2", {}, false},
      {charset::ibm850, "CP850", {}, false},
      {charset::ibm852, "CP852", {}, false},
  };
  for (const Page& page : pages) {
    iconv_t cd = iconv_open("UTF-8", page.iconv_name);
    ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1)) << page.iconv_name;
    std::vector<int> refused;
    for (int b = 0x80; b <= 0xFF; ++b) {
      SCOPED_TRACE(testing::Message() << page.iconv_name << " byte " << std::hex << b);
      char in[1] = {static_cast<char>(b)};
      char expected[8];
      // iconv advances these pointers and lowers the counters, so they are set up anew for each
      // byte.
      char* src = in;
      std::size_t src_left = 1;
      char* dst = expected;
      std::size_t dst_left = sizeof expected;
      string ours;
      // Bytes the code page leaves undefined still count as 0 replacements: they are read as a
      // fixed character, not as errors.
      EXPECT_EQ(charset::convert(ours, charset::utf_8, string_const_ref(in, 1), page.id, 0xFFFD), 0u);
      if (iconv(cd, &src, &src_left, &dst, &dst_left) == static_cast<std::size_t>(-1)) {
        refused.push_back(b);
        EXPECT_EQ(std_text(ours), page.undefined_as_c1 ? utf8_of(static_cast<u32>(b)) : std::string(1, '\0'));
        // Skips the way back, which need not be unique for undefined bytes: in CP1250 five of them
        // are read as U+0000.
        continue;
      }
      // What iconv did not leave free is the length written.
      const std::string want(expected, sizeof expected - dst_left);
      EXPECT_EQ(std_text(ours), want);
      // Writing the code point back gives the same byte.
      string back;
      EXPECT_EQ(charset::convert(back, page.id, ours, charset::utf_8, 0xFFFD), 0u);
      EXPECT_EQ(std_text(back), std::string(in, 1));
    }
    iconv_close(cd);
    EXPECT_EQ(refused, page.undefined) << page.iconv_name;
  }
}

// The published GSM 03.38 mapping table, default alphabet and escape table.
TEST(Gsm0338, AgreesWithTheMappingTable) {
  std::ifstream file(std::string(ORV_TESTDATA_DIR) + "/unicode-mappings/GSM0338.TXT");
  ASSERT_TRUE(file);
  std::string line;
  int rows = 0;
  while (std::getline(file, line)) {
    // Comment lines hold no active mapping, so they must not reach the number parsing below.
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string code_text, unicode_text;
    fields >> code_text >> unicode_text;
    const unsigned long code = std::stoul(code_text, nullptr, 16);
    u32 cp = static_cast<u32>(std::stoul(unicode_text, nullptr, 16));
    std::string gsm;
    // Codes above 0xFF are escape sequences of two bytes: 0x1B65 becomes 1B 65.
    if (code > 0xFF) gsm += static_cast<char>(code >> 8);
    gsm += static_cast<char>(code & 0xFF);
    SCOPED_TRACE(line);
    ++rows;
    // Reading: 0x09 is read as the small c with cedilla (the table's
    // commented alternative), so the lower case letter survives.
    const u32 read_as = code == 0x09 ? 0xE7u : cp;
    string text;
    EXPECT_EQ(charset::convert(text, charset::utf_32be, view_of(gsm), charset::gsm_0338, 0xFFFD), 0u);
    ASSERT_EQ(text.size(), 4);
    // The output is big-endian UTF-32, so the low 16 bits of the character start at byte 2: for
    // U+20AC the bytes are 00 00 20 AC.
    EXPECT_EQ(orv::hidden::load_be16(reinterpret_cast<const u8*>(text.data()) + 2), read_as);
    // Writing: every mapped character but the escape's display form (U+00A0,
    // written as a space) gives its code back.
    if (cp == 0xA0) continue;
    u8 out[2];
    const i32 n = gsm0338::encode_char(cp, out);
    // A result of 0 or less becomes an empty string, so a failed encoding shows as a mismatch
    // instead of a negative length reaching the constructor.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out), n > 0 ? n : 0), gsm);
  }
  // Pins the number of mappings read, so a truncated or differently laid out table cannot pass
  // unnoticed.
  EXPECT_EQ(rows, 138);
}

TEST(Gsm0338, WritingRules) {
  struct Case {
    u32 cp;
    // Bytes written (1 or 2), 0 for a combining mark that is dropped, or -1 when GSM has no
    // equivalent.
    i32 result;
    std::string bytes;
  };
  // Letters missing from the alphabet fall back to a base letter: U+0144 gives n, and U+1EA4 with
  // its two marks gives A. U+1E08 keeps its cedilla and becomes 09. The fallback has limits, as
  // U+01DE gives -1. Look-alikes share a code: U+03A9 and U+2126 both give 15.
  const Case cases[] = {
      {0x000C, 2, "\x1B\x0A"}, {'|', 2, "\x1B\x40"}, {0x20AC, 2, "\x1B\x65"}, {'\t', 2, "  "},
      {0x00A0, 1, " "},        {'`', 1, "'"},        {0x00E7, 1, "c"},        {0x00C7, 1, "\x09"},
      {'@', 1, bytes("\0")},   {'$', 1, "\x02"},     {0x1B, 1, "\x1B"},       {'\n', 1, "\n"},
      {0x00C1, 1, "A"},        {0x0144, 1, "n"},     {0x1EA0, 1, "A"},        {0x1EA4, 1, "A"},
      {0x1E08, 1, "\x09"},     {0x01DE, -1, ""},     {0x0110, 1, "D"},        {0x0142, 1, "l"},
      {0x0152, 1, "O"},        {0x1E9E, 1, "\x1E"},  {0x1EFF, 1, "y"},        {0x0393, 1, "\x13"},
      {0x03A9, 1, "\x15"},     {0x2126, 1, "\x15"},  {0x212B, 1, "\x0E"},     {0x2205, 1, "\x0B"},
      {0x04D4, 1, "\x1C"},     {0x0301, 0, ""},      {0x1DC0, 0, ""},         {0xFE2F, 0, ""},
      {0x01, -1, ""},          {0x7F, -1, ""},       {0x85, -1, ""},          {0x00A2, -1, ""},
      {0x00B5, -1, ""},        {0x00D7, -1, ""},     {0x00DE, -1, ""},        {0x00FE, -1, ""},
      {0x017F, -1, ""},        {0x1E9B, -1, ""},     {0x1EFA, -1, ""},        {0x03B1, -1, ""},
      {0x0391, -1, ""},        {0x0416, -1, ""},     {0x1F600, -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.cp);
    u8 out[2] = {0xEE, 0xEE};
    const i32 n = gsm0338::encode_char(c.cp, out);
    EXPECT_EQ(n, c.result);
    if (n > 0) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(out), n), c.bytes);
    }
    string appended;
    // Dropping a combining mark counts as success and appends nothing; only -1 reports failure,
    // and then a question mark is appended.
    EXPECT_EQ(gsm0338::append_char(appended, c.cp), n >= 0);
    EXPECT_EQ(std_text(appended), n < 0 ? "?" : c.bytes);
  }
}

TEST(Gsm0338, DecodeCharState) {
  utf::transcode_state state;
  state.replacement = '#';
  state.source = "\x1B\x3C";
  gsm0338::decode_char(state);
  EXPECT_EQ(state.current, u32('['));
  EXPECT_EQ(state.length, 2);
  // The same state is used again, so the replacement set above still applies.
  state.source = "\xC0";
  gsm0338::decode_char(state);
  EXPECT_EQ(state.current, u32('#'));
  // Length 0 marks the byte as invalid, where the escape sequence above reported the 2 bytes it
  // used.
  EXPECT_EQ(state.length, 0);
}

}  // namespace
}  // namespace orv
