/*
 * Checks how message text becomes SMS segments and turns back into text, in 7-bit data with
 * national shift tables or in UCS-2. The first tests pin the character tables, since the later
 * ones rely on them to pick a table, count segments and pack characters. Encoding results are
 * compared octet by octet where short and are also decoded again. Hand-made segments then cover
 * what the encoder does not produce, such as bad headers, lone surrogates and gaps between
 * segments.
 */
#include "orv_sms_text.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "orv_test_support.h"
#include "orv_unicode.h"

namespace orv::protocol::umts_sms {
namespace {

using testing_support::bytes_of;
using testing_support::from_hex;
using testing_support::std_text;
using testing_support::to_hex;

std::string utf8(u32 code_point) {
  // A name before :: is looked up among namespaces and types, so utf8:: finds the namespace
  // although this function has the same name.
  const utf8::encoded e = utf8::encode(code_point);
  return std::string(reinterpret_cast<const char*>(e.bytes), e.count);
}

std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

string_const_ref view(const std::string& text) {
  return string_const_ref(text.data(), static_cast<i32>(text.size()));
}

// The default reference 0x42 is the value that the segment tests look for in each part and inside
// the concatenation header.
array<text_part> encode(const std::string& text, u32 locking, u32 reference = 0x42) {
  array<text_part> parts;
  encode_text(parts, view(text), reference, locking);
  return parts;
}

// The result check does not stop the test, so a wrong result is reported together with the
// caller's comparison of the text.
std::string decode(array_const_ref<text_part> parts, text_result expected = text_result::ok) {
  string out;
  EXPECT_EQ(decode_parts_with_ellipsis(out, parts), expected);
  return std_text(out);
}

// Builds a segment as if it had arrived. The length counts septets for 7-bit data and octets for
// UCS-2, and includes the header; it is passed separately from the octets so that cases can make
// the two disagree.
text_part received(const char* hex, u8 dcs, u32 length, bool header = false, u32 sequence = 1, u32 total = 1) {
  text_part part;
  part.user_data = array<u8>(bytes_of(from_hex(hex)));
  part.data_coding_scheme = dcs;
  part.user_data_length = length;
  part.has_header = header;
  part.sequence = sequence;
  part.total = total;
  return part;
}

const std::string kEuro = utf8(0x20AC);
const std::string kCyrillic = utf8(0x0416);
const std::string kEmoji = utf8(0x1F600);
// Must match the placeholder that decode_parts_with_ellipsis puts in for missing text: U+22EF in
// parentheses.
const std::string kEllipsis = "(" + utf8(0x22EF) + ")";

TEST(SmsText, LanguageNames) {
  EXPECT_EQ(language_name(0), string_const_ref("Unspecified"));
  EXPECT_EQ(language_name(3), string_const_ref("Portuguese"));
  EXPECT_EQ(language_name(13), string_const_ref("Urdu"));
  // Identifiers end at 13; a larger one gives this marker instead of reading past the names.
  EXPECT_EQ(language_name(14), string_const_ref("!!!"));
}

// The published GSM 03.38 mapping: the default alphabet is locking table 0
// (0x09 reads as the small c with cedilla), the escape rows are single
// shift table 0, whose other positions read as a space.
TEST(SmsText, DefaultTablesAgreeWithTheMappingTable) {
  std::ifstream file(std::string(ORV_TESTDATA_DIR) + "/unicode-mappings/GSM0338.TXT");
  // Without the file the loop below would run zero times and its locking-table checks would be
  // skipped unnoticed.
  ASSERT_TRUE(file);
  u32 single[128];
  for (u32& c : single) c = 0x20;
  std::string line;
  while (std::getline(file, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string code_text, unicode_text;
    fields >> code_text >> unicode_text;
    const u32 code = static_cast<u32>(std::stoul(code_text, nullptr, 16));
    const u32 cp = static_cast<u32>(std::stoul(unicode_text, nullptr, 16));
    // Escape rows hold two octets, the escape 1B and then the septet. For the euro sign, 0x1B65 &
    // 0x7F gives position 0x65 of the single shift table.
    if (code > 0xFF) {
      single[code & 0x7F] = cp;
    } else {
      EXPECT_EQ(locking_shift_char(0, code), code == 0x09 ? 0xE7u : cp) << line;
      EXPECT_EQ(locking_shift_char(2, code), locking_shift_char(0, code)) << "Spanish uses the default alphabet";
    }
  }
  for (u32 septet = 0; septet < 128; ++septet) EXPECT_EQ(single_shift_char(0, septet), single[septet]) << septet;
}

TEST(SmsText, NationalTableSamples) {
  struct Case {
    bool locking;
    u32 id;
    u32 septet;
    u32 cp;
  };
  // A value of 0x20 at a septet other than 0x20 marks a position without a character of its own;
  // the test of all table pairs relies on this to leave such positions out.
  const Case cases[] = {
      {true, 1, 0x04, 0x20AC},  {true, 1, 0x07, 0x0131},  {true, 1, 0x0B, 0x011E},  {true, 1, 0x0C, 0x011F},
      {true, 1, 0x1C, 0x015E},  {true, 1, 0x1D, 0x015F},  {true, 1, 0x40, 0x0130},  {true, 1, 0x60, 0x00E7},
      // Turkish keeps its capital C with cedilla (TS 23.038 A.3.1).
      {true, 1, 0x09, 0x00C7},  {true, 3, 0x09, 0x00E7},  {true, 3, 0x13, 0x00C7},  {true, 1, 0x1B, 0x00A0},
      {true, 6, 0x1B, 0x00A0},  {true, 4, 0x01, 0x0982},  {true, 4, 0x11, 0x0020},  {true, 13, 0x7F, 0x0670},
      {false, 1, 0x47, 0x011E}, {false, 1, 0x49, 0x0130}, {false, 1, 0x53, 0x015E}, {false, 1, 0x63, 0x00E7},
      {false, 1, 0x65, 0x20AC}, {false, 1, 0x67, 0x011F}, {false, 1, 0x69, 0x0131}, {false, 1, 0x73, 0x015F},
      {false, 2, 0x09, 0x00E7}, {false, 6, 0x0A, 0x000C}, {false, 6, 0x0D, 0x0020}, {false, 6, 0x1B, 0x0020},
      {false, 6, 0x1A, 0x0965}, {false, 13, 0x3F, 0x06D4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.locking << " " << c.id << " " << std::hex << c.septet);
    EXPECT_EQ(c.locking ? locking_shift_char(c.id, c.septet) : single_shift_char(c.id, c.septet), c.cp);
  }
}

// Every character of every table pair survives encoding and decoding as
// 7-bit data: the choosable characters of a locking table, then those of a
// single shift table.
TEST(SmsText, EveryNationalTablePairEncodesAndDecodes) {
  for (u32 locking = 0; locking < language_count; ++locking) {
    for (u32 single = 0; single < language_count; ++single) {
      SCOPED_TRACE(testing::Message() << language_name(locking).data() << " / " << language_name(single).data());
      std::string text;
      for (u32 septet = 0; septet < 128; ++septet) {
        const u32 cp = locking_shift_char(locking, septet);
        // Septet 0x1B is the escape and cannot stand for a character. A space is taken from septet
        // 0x20 alone, because elsewhere it means an empty position and would not encode back to
        // the same septet.
        if (septet != 0x1B && (cp != 0x20 || septet == 0x20)) text += utf8(cp);
      }
      for (u32 septet = 0; septet < 128; ++septet) {
        const u32 cp = single_shift_char(single, septet);
        if (septet != 0x1B && cp != 0x20) text += utf8(cp);
      }
      // Asks for some table rather than for this very one, since another table may cover the same
      // text. A result of -1 would mean UCS-2, which the coding scheme check below would also
      // catch.
      EXPECT_GE(select_single_shift(view(text), locking), 0);
      const array<text_part> parts = encode(text, locking);
      for (const text_part& part : parts) ASSERT_EQ(part.data_coding_scheme, 0x00);
      EXPECT_EQ(decode(parts), text);
    }
  }
}

TEST(SmsText, ChoosesTheSingleShiftTable) {
  struct Case {
    std::string text;
    u32 locking;
    i32 single;
  };
  // The result is the one single shift table that, together with the locking table, covers the
  // whole text, or -1 when none does. With Turkish locking the s with cedilla needs no escape, so
  // table 0 is enough. An a with acute plus an s with cedilla gives -1: different tables hold
  // them, and a text can use just one.
  const Case cases[] = {
      {"plain text", 0, 0},
      {"{[~]}" + kEuro, 0, 0},
      // s with cedilla: only the Turkish tables have it.
      {utf8(0x015F), 0, 1},
      {utf8(0x015F), 1, 0},
      {"Ma" + utf8(0x00F1) + "ana " + utf8(0x00E1), 0, 2},
      {utf8(0x00E1) + utf8(0x015F), 0, -1},
      {utf8(0x015F) + kCyrillic, 0, -1},
      {utf8(0x00A0), 0, -1},
      {kEmoji, 0, -1},
      // Invalid bytes are skipped.
      {"a\xFF\xC0z", 0, 0},
      // Hindi digits are in the Hindi single shift table only.
      {utf8(0x0966), 6, 6},
      {utf8(0x0966), 0, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(select_single_shift(view(c.text), c.locking), c.single);
  }
}

TEST(SmsText, CountsSegments) {
  struct Case {
    std::string text;
    u32 locking;
    u32 single;
    i32 gsm7;
    i32 ucs2;
  };
  // A lone segment holds 160 septets or 70 UCS-2 units. Concatenation takes a 6-octet header, 48
  // bits or 7 septets, leaving 153 septets or 67 units: 306 letters fit in two 7-bit segments and
  // 307 need three. A euro sign costs two septets for its escape, and an emoji costs two UCS-2
  // units. The 7-bit count also takes two septets for a character in neither table: 134 Cyrillic
  // letters make 268 septets, so two segments.
  const Case cases[] = {
      {"", 0, 0, 1, 1},
      {repeat("a", 160), 0, 0, 1, 3},
      {repeat("a", 161), 0, 0, 2, 3},
      {repeat("a", 306), 0, 0, 2, 5},
      {repeat("a", 307), 0, 0, 3, 5},
      {repeat(kEuro, 80), 0, 0, 1, 2},
      {repeat(kEuro, 81), 0, 0, 2, 2},
      // One national element: a 5-septet header alone, 11 septets with
      // concatenation; two elements: 8 and 14 septets.
      {repeat("a", 155), 1, 0, 1, 3},
      {repeat("a", 156), 1, 0, 2, 3},
      {repeat("a", 298), 1, 0, 2, 5},
      {repeat("a", 299), 1, 0, 3, 5},
      {repeat("a", 152), 1, 1, 1, 3},
      {repeat("a", 153), 1, 1, 2, 3},
      {repeat("a", 292), 1, 1, 2, 5},
      {repeat("a", 293), 1, 1, 3, 5},
      {repeat(kCyrillic, 70), 0, 0, 1, 1},
      {repeat(kCyrillic, 71), 0, 0, 1, 2},
      {repeat(kCyrillic, 134), 0, 0, 2, 2},
      {repeat(kCyrillic, 135), 0, 0, 2, 3},
      {repeat(kEmoji, 35), 0, 0, 1, 1},
      {repeat(kEmoji, 36), 0, 0, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.text.size() << " bytes, tables " << c.locking << "/" << c.single);
    EXPECT_EQ(count_parts_gsm7(view(c.text), c.locking, c.single), c.gsm7);
    EXPECT_EQ(count_parts_ucs2(view(c.text)), c.ucs2);
  }
}

TEST(SmsText, EncodesSegments) {
  struct Case {
    std::string name;
    std::string text;
    u32 locking;
    u8 dcs;
    // Per segment: header flag, user-data length, octet count and, when
    // short enough to read, the octets.
    struct Segment {
      bool header;
      u32 length;
      i32 octets;
      std::string hex;
    };
    std::vector<Segment> segments;
  };
  // Lengths include the header. For 161 letters the first segment is 7 + 153 = 160 septets and the
  // second 7 + 8 = 15, which is 105 bits or 14 octets. For the s with cedilla, the 4 header octets
  // are filled up with 3 zero bits to 35, and septets 1B and 73 follow as d8 cc 01, for a length
  // of 5 + 2 = 7.
  const Case cases[] = {
      {"empty", "", 0, 0x00, {{false, 0, 0, ""}}},
      {"empty, Turkish", "", 1, 0x00, {{true, 5, 5, "0325010100"}}},
      {"hellohello", "hellohello", 0, 0x00, {{false, 10, 9, "e8329bfd4697d9ec37"}}},
      {"euro", kEuro, 0, 0x00, {{false, 2, 2, "9b32"}}},
      {"s cedilla", utf8(0x015F), 0, 0x00, {{true, 7, 7, "03240101d8cc01"}}},
      {"160", repeat("a", 160), 0, 0x00, {{false, 160, 140, ""}}},
      {"161", repeat("a", 161), 0, 0x00, {{true, 160, 140, ""}, {true, 15, 14, ""}}},
      {"70 Cyrillic", repeat(kCyrillic, 70), 0, 0x08, {{false, 140, 140, ""}}},
      {"71 Cyrillic", repeat(kCyrillic, 71), 0, 0x08, {{true, 140, 140, ""}, {true, 14, 14, ""}}},
      {"no-break space", utf8(0x00A0), 0, 0x08, {{false, 2, 2, "00a0"}}},
      // Beyond U+FFFF: a surrogate pair, so an emoji-only text is not sent
      // empty.
      {"emoji", kEmoji, 0, 0x08, {{false, 4, 4, "d83dde00"}}},
      // A pair that would cross the segment end starts the next segment.
      {"emoji at the end of a segment", repeat(kCyrillic, 66) + kEmoji + repeat(kCyrillic, 10), 0, 0x08,
       {{true, 138, 138, ""}, {true, 30, 30, ""}}},
      // Turkish keeps its capital C with cedilla in 7-bit data.
      {"Turkish", utf8(0xC7) + "ar" + utf8(0x15F) + "amba", 1, 0x00, {{true, 13, 12, "03250101" "4884e59d705b1c06"}}},
      // An escaped character that would cross the segment end, likewise.
      {"euro at the end of a segment", repeat("a", 152) + kEuro + repeat("a", 10), 0, 0x00,
       {{true, 159, 140, ""}, {true, 19, 17, ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const array<text_part> parts = encode(c.text, c.locking);
    // Stops the test on a mismatch, because the loop indexes the expected segments by part number.
    ASSERT_EQ(parts.size(), static_cast<i32>(c.segments.size()));
    for (i32 i = 0; i < parts.size(); ++i) {
      const text_part& p = parts[i];
      const auto& want = c.segments[static_cast<size_t>(i)];
      SCOPED_TRACE(i);
      EXPECT_EQ(p.reference, 0x42u);
      EXPECT_EQ(p.total, static_cast<u32>(parts.size()));
      EXPECT_EQ(p.sequence, static_cast<u32>(i + 1));
      EXPECT_EQ(p.data_coding_scheme, c.dcs);
      EXPECT_EQ(p.has_header, want.header);
      EXPECT_EQ(p.user_data_length, want.length);
      EXPECT_EQ(p.user_data.size(), want.octets);
      // An empty hex string means that the octets are not compared, except where no octets are
      // expected at all.
      if (!want.hex.empty() || want.octets == 0) {
        EXPECT_EQ(to_hex(p.user_data), want.hex);
      }
      if (parts.size() > 1) {
        // The concatenation element closes the header: 00 03 ref total seq.
        const i32 header = p.user_data[0];
        const u8 element[] = {0x00, 0x03, 0x42, static_cast<u8>(parts.size()), static_cast<u8>(i + 1)};
        // The first octet gives the header length without itself, so the header ends at index
        // header and its last five octets start at header - 4. With a concatenation element alone,
        // the length is 5 and the element starts at index 1.
        EXPECT_EQ(to_hex(p.user_data.ref().sub(header - 4, 5)), to_hex(element));
      }
    }
    EXPECT_EQ(decode(parts), c.text);
  }
}

TEST(SmsText, CodingSchemeClasses) {
  struct Case {
    u8 dcs;
    text_result result;
  };
  // User data "A" in each coding: 7-bit 0x41, UCS-2 0x0041.
  const Case cases[] = {
      {0x00, text_result::ok},          {0x10, text_result::ok},          {0xC0, text_result::ok},
      {0xD8, text_result::ok},          {0xF0, text_result::ok},          {0x08, text_result::ok},
      {0x18, text_result::ok},          {0xE0, text_result::ok},          {0x04, text_result::unsupported_coding},
      {0x0C, text_result::unsupported_coding}, {0x40, text_result::unsupported_coding},
      {0xB0, text_result::unsupported_coding}, {0xF4, text_result::unsupported_coding},
      {0x24, text_result::compressed},  {0x34, text_result::compressed},  {0x28, text_result::compressed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << int(c.dcs));
    const bool ucs2 = is_ucs2(c.dcs);
    // The UCS-2 length counts two octets, while the 7-bit length counts one septet.
    const text_part part = ucs2 ? received("00 41", c.dcs, 2) : received("41", c.dcs, 1);
    string out;
    EXPECT_EQ(decode_part(out, part), c.result);
    EXPECT_EQ(std_text(out), c.result == text_result::ok ? "A" : "");
    EXPECT_EQ(is_compressed(c.dcs), c.result == text_result::compressed);
  }
}

TEST(SmsText, DecodesSegments) {
  struct Case {
    const char* name;
    text_part part;
    text_result result;
    std::string text;
  };
  // Septets are packed from the low bits up: 9b 32 holds 1B and 65, the escaped euro sign, and 9b
  // 4d 19 holds 1B, 1B and 65, where the repeated escape counts once. Five octets hold five whole
  // septets, so a length of 9 still gives "hello".
  const Case cases[] = {
      {"escape", received("9b32", 0x00, 2), text_result::ok, kEuro},
      {"run of escapes", received("9b4d19", 0x00, 3), text_result::ok, kEuro},
      {"lone escape at the end", received("e10d", 0x00, 2), text_result::ok, "a"},
      // The length in septets, not the octets, ends the text.
      {"fill bits", received("e8329bfd06", 0x00, 5), text_result::ok, "hello"},
      {"length past the data", received("e8329bfd06", 0x00, 9), text_result::ok, "hello"},
      // A national header selects the tables; identifiers past 13 are
      // ignored.
      {"Turkish locking", received("03250101" "200000", 0x00, 7, true), text_result::ok, kEuro + "@"},
      {"bad identifier", received("0325010e" "200000", 0x00, 7, true), text_result::ok, utf8(0xE8) + "@"},
      {"header only", received("050003010201", 0x00, 7, true), text_result::ok, ""},
      {"7-bit header too long", received("0500030102", 0x00, 6, true), text_result::invalid_header, ""},
      {"7-bit empty with header", received("", 0x00, 0, true), text_result::invalid_header, ""},
      {"UCS-2 header too long", received("05000301", 0x08, 4, true), text_result::invalid_header, ""},
      {"UCS-2 with header", received("050003010201" "0041" "00", 0x08, 9, true), text_result::ok, "A"},
      {"surrogate pair", received("d83dde00", 0x08, 4), text_result::ok, kEmoji},
      {"lone high surrogate", received("d83d0041", 0x08, 4), text_result::ok, utf8(0xFFFD) + "A"},
      {"lone low surrogate", received("de000041", 0x08, 4), text_result::ok, utf8(0xFFFD) + "A"},
      {"high surrogate at the end", received("0041d83d", 0x08, 4), text_result::ok, "A" + utf8(0xFFFD)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts with text in place to show that decoding appends, and that a refused segment adds
    // nothing.
    string out("x");
    EXPECT_EQ(decode_part(out, c.part), c.result);
    EXPECT_EQ(std_text(out), "x" + c.text);
  }
}

TEST(SmsText, JoinsSegments) {
  const text_part one = received("41", 0x00, 1, false, 1, 3);
  const text_part two = received("42", 0x00, 1, false, 2, 3);
  const text_part three = received("43", 0x00, 1, false, 3, 3);
  // Announces four segments, so next to segment one it leaves both 2 and 4 missing, and its own
  // 8-bit coding gives no text.
  const text_part binary_three = received("43", 0x04, 1, false, 3, 4);
  struct Case {
    const char* name;
    std::vector<text_part> parts;
    text_result result;
    std::string text;
  };
  // Segments are placed by their sequence number, and the total shows whether the end is missing.
  // Each run of missing or undecodable segments leaves a single placeholder, and the text around
  // it is kept even when the result is not ok.
  const Case cases[] = {
      {"whole", {one, two, three}, text_result::ok, "ABC"},
      {"none", {}, text_result::ok, ""},
      {"gap", {one, three}, text_result::incomplete, "A" + kEllipsis + "C"},
      {"last missing", {one, two}, text_result::incomplete, "AB" + kEllipsis},
      {"first missing", {two, three}, text_result::incomplete, kEllipsis + "BC"},
      // A segment without text and a missing last one stand as one
      // placeholder next to the gap's.
      {"never twice", {one, binary_three}, text_result::incomplete, "A" + kEllipsis},
      {"undecodable", {one, received("42", 0x04, 1, false, 2, 3), three}, text_result::unsupported_coding,
       "A" + kEllipsis + "C"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    string out;
    EXPECT_EQ(decode_parts_with_ellipsis(out, array_const_ref<text_part>(c.parts.data(), static_cast<i32>(c.parts.size()))),
              c.result);
    EXPECT_EQ(std_text(out), c.text);
  }
  // Another placeholder text.
  string out;
  const text_part parts[] = {one, three};
  EXPECT_EQ(decode_parts(out, parts, "..."), text_result::incomplete);
  EXPECT_EQ(std_text(out), "A...C");
}

// Some senders split a surrogate pair between two segments: it joins again.
TEST(SmsText, JoinsSurrogatePairSplitBetweenSegments) {
  // The halves d83d and de00 meet only when the first is held over to the next segment: 0x10000 +
  // (0x3D << 10) + 0x200 is U+1F600. Across a gap each half becomes U+FFFD instead.
  const text_part parts[] = {received("0041d83d", 0x08, 4, false, 1, 2), received("de000042", 0x08, 4, false, 2, 2)};
  string out;
  EXPECT_EQ(decode_parts_with_ellipsis(out, parts), text_result::ok);
  EXPECT_EQ(std_text(out), "A" + kEmoji + "B");
  // Not across a gap.
  const text_part gap[] = {received("0041d83d", 0x08, 4, false, 1, 3), received("de000042", 0x08, 4, false, 3, 3)};
  out = string();
  EXPECT_EQ(decode_parts_with_ellipsis(out, gap), text_result::incomplete);
  EXPECT_EQ(std_text(out), "A" + utf8(0xFFFD) + kEllipsis + utf8(0xFFFD) + "B");
}

}  // namespace
}  // namespace orv::protocol::umts_sms
