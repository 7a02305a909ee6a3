/*
 * Converts text between Unicode encodings, single-byte code pages and the GSM 03.38 alphabet. A
 * reader turns bytes into one code point and a writer turns that into target bytes; run() joins
 * any such pair, from_source() picks the writer and charset::convert() the reader. Conversions
 * between UTF-8 and some other Unicode forms bypass this loop when the replacement is U+FFFD.
 * Output passes through a buffering sink that must be flushed before the string is used.
 * Conversions return how many substitutions they made, and bad input never stops them.
 */
#include "orv_charset.h"

#include <cstring>

#include "orv_unicode.h"

namespace orv {
namespace {

#include "orv_charset_tables.inc"
#include "orv_word_access.h"

using utf::hidden::chunked_appender;
using byte_sink = chunked_appender<char>;

// ---------------------------------------------------------------------------
// Readers: read(code_point, p, left) -> length in bytes, 0 = invalid (the
// code point then keeps the replacement). kUnit is the least step.

struct read_utf8 {
  static constexpr i32 kUnit = 1;
  // Serves only to size the output in run(), so text with longer or shorter characters still
  // converts correctly.
  static constexpr i32 kBytesPer4Chars = 3;  // UTF-8 input counts 3/4 of its bytes
  i32 operator()(u32& cp, const char* p, i32 left) const noexcept {
    return utf8::hidden::read(reinterpret_cast<const u8*>(p), left, cp);
  }
};

// Wraps a fixed-unit decoder as a reader. kSize is also the distance skipped after an invalid
// unit, which keeps the following reads aligned to whole units.
template <i32 (*kDecode)(u32&, string_const_ref) noexcept, i32 kSize>
struct read_fixed {
  static constexpr i32 kUnit = kSize;
  static constexpr i32 kBytesPer4Chars = 4 * kSize;
  i32 operator()(u32& cp, const char* p, i32 left) const noexcept { return kDecode(cp, string_const_ref(p, left)); }
};
using read_utf16be = read_fixed<utf16::decode_be, 2>;
using read_utf16le = read_fixed<utf16::decode_le, 2>;
using read_utf32be = read_fixed<utf32::decode_be, 4>;
using read_utf32le = read_fixed<utf32::decode_le, 4>;

// Reads one byte as one character and never reports invalid input; bytes below 0x80 stand for
// themselves, the rest index the 128-entry table.
struct read_code_page {
  static constexpr i32 kUnit = 1;
  static constexpr i32 kBytesPer4Chars = 4;
  const u16* high;  // the code points of 0x80-0xFF
  i32 operator()(u32& cp, const char* p, i32) const noexcept {
    const u8 b = static_cast<u8>(*p);
    cp = b < 0x80 ? b : high[b - 0x80];
    return 1;
  }
};

// Gives the code point for the byte following the escape 0x1B, or 0 when that pair is not defined.
// No defined pair maps to U+0000, so 0 is free to mean "none".
u32 gsm_escaped(u8 code) noexcept {
  switch (code) {
    case 0x0A:
      return 0x000C;
    case 0x14:
      return '^';
    case 0x28:
      return '{';
    case 0x29:
      return '}';
    case 0x2F:
      return '\\';
    case 0x3C:
      return '[';
    case 0x3D:
      return '~';
    case 0x3E:
      return ']';
    case 0x40:
      return '|';
    case 0x65:
      return 0x20AC;
    default:
      return 0;
  }
}

struct read_gsm {
  static constexpr i32 kUnit = 1;
  static constexpr i32 kBytesPer4Chars = 4;
  i32 operator()(u32& cp, const char* p, i32 left) const noexcept {
    const u8 b = static_cast<u8>(p[0]);
    if (b >= 0x80) return 0;
    // An escape that is the last byte or starts an undefined pair is looked up alone in the basic
    // alphabet, and the byte after it is then read as an ordinary character.
    if (b == 0x1B && left >= 2) {
      const u32 escaped = gsm_escaped(static_cast<u8>(p[1]));
      if (escaped != 0) {
        cp = escaped;
        return 2;
      }
    }
    cp = kGsmAlphabet[b];
    return 1;
  }
};

// ---------------------------------------------------------------------------
// Writers: write(sink, code_point) -> substitutions made (0 or 1).
// kBytesPer2Chars estimates the output size.

inline void put_bytes(byte_sink& sink, const u8* bytes, i32 n) {
  // Room is requested for the longest character, 4 bytes, whatever n is; only the n bytes written
  // are committed, so n must not exceed 4.
  char* at = sink.room(4);
  for (i32 i = 0; i < n; ++i) at[i] = static_cast<char>(bytes[i]);
  sink.commit(n);
}

struct write_utf8 {
  static constexpr i32 kBytesPer2Chars = 3;
  u32 operator()(byte_sink& sink, u32 cp) const {
    utf8::encoded e = utf8::encode(cp);
    u32 substituted = 0;
    // A count of 0 means the code point has no UTF-8 form; U+FFFD is written in its place and
    // reported as one substitution.
    if (e.count == 0) {
      e = utf8::encode(0xFFFD);
      substituted = 1;
    }
    put_bytes(sink, e.bytes, e.count);
    return substituted;
  }
};

template <bool kBigEndian>
struct write_utf16 {
  static constexpr i32 kBytesPer2Chars = 4;
  u32 operator()(byte_sink& sink, u32 cp) const {
    utf16::encoded e = kBigEndian ? utf16::encode_be(cp) : utf16::encode(cp);
    u32 substituted = 0;
    if (e.count == 0) {
      e = kBigEndian ? utf16::encode_be(0xFFFD) : utf16::encode(0xFFFD);
      substituted = 1;
    }
    // The units lie in memory in the order wanted; copy their bytes.
    u8 bytes[4];
    // Both units are copied even when only one is in use; the 2 * count passed below keeps the
    // spare bytes out of the output.
    std::memcpy(bytes, e.units, sizeof bytes);
    put_bytes(sink, bytes, 2 * e.count);
    return substituted;
  }
};

template <bool kBigEndian>
struct write_utf32 {
  static constexpr i32 kBytesPer2Chars = 8;
  // Any value is written as it stands, without a range check, so this writer never reports a
  // substitution.
  u32 operator()(byte_sink& sink, u32 cp) const {
    u8 bytes[4];
    if (kBigEndian) {
      orv::hidden::store_be32(bytes, cp);
    } else {
      orv::hidden::store_le32(bytes, cp);
    }
    put_bytes(sink, bytes, 4);
    return 0;
  }
};

struct write_code_page {
  static constexpr i32 kBytesPer2Chars = 2;
  const u16* high;
  u32 operator()(byte_sink& sink, u32 cp) const {
    if (cp < 0x80) {
      sink.put(static_cast<char>(cp));
      return 0;
    }
    // From 0xFF down; the U+0000 rows of windows-1250 are never looked for.
    for (i32 i = 127; i >= 0; --i) {
      if (high[i] == cp) {
        sink.put(static_cast<char>(0x80 + i));
        return 0;
      }
    }
    sink.put('?');
    return 1;
  }
};

struct write_gsm {
  static constexpr i32 kBytesPer2Chars = 2;
  u32 operator()(byte_sink& sink, u32 cp) const {
    u8 bytes[2];
    const i32 n = gsm0338::encode_char(cp, bytes);
    // Only a negative result is a substitution. A result of 0, for a combining mark, writes
    // nothing and is not counted.
    if (n < 0) {
      sink.put('?');
      return 1;
    }
    put_bytes(sink, bytes, n);
    return 0;
  }
};

// ---------------------------------------------------------------------------
// The loop: one reader call, one writer call per character.

template <class Reader, class Writer>
u32 run(string& out, string_const_ref input, u32 replacement, Reader read, Writer write) {
  // Estimates the output in 64 bits so that the multiplication cannot overflow. For example, 300
  // bytes of UTF-8 count as 400 characters, and for a UTF-16 target 400 * 4 / 2 reserves 800
  // bytes.
  const i64 characters = static_cast<i64>(input.size()) * 4 / Reader::kBytesPer4Chars;
  utf::hidden::reserve_more(out, characters * Writer::kBytesPer2Chars / 2);
  u32 count = 0;
  const char* p = input.data();
  i32 left = input.size();
  byte_sink sink(out);
  while (left > 0) {
    // Set afresh for every character, because a reader leaves it untouched when the input is
    // invalid.
    u32 cp = replacement;
    const i32 length = read(cp, p, left);
    if (length == 0) ++count;
    // The writer's count is added to the reader's, so an invalid sequence whose replacement is
    // also absent from the target counts twice, as with U+FFFD written to GSM 03.38.
    count += write(sink, cp);
    // A failed read has length 0, so the least step guarantees progress. The clamp covers a
    // cut-off tail: one leftover byte of UTF-16 advances by 1, not 2.
    i32 step = length < Reader::kUnit ? Reader::kUnit : length;
    if (step > left) step = left;
    p += step;
    left -= step;
  }
  sink.flush();
  return count;
}

// Returns null for numbers that are not code pages. Callers must deal with those first, since the
// code-page reader and writer index the table without a check.
const u16* code_page_table(u32 number) noexcept {
  switch (number) {
    case charset::windows_1250:
      return kWindows1250;
    case charset::windows_1252:
      return kWindows1252;
    case charset::iso_8859_1:
      return kIso8859_1;
    case charset::iso_8859_2:
      return kIso8859_2;
    case charset::ibm850:
      return kIbm850;
    case charset::ibm852:
      return kIbm852;
    default:
      return nullptr;
  }
}

// The converter of one source: dispatches on the target once.
template <class Reader>
u32 from_source(string& out, u32 target, string_const_ref input, u32 replacement, Reader read) {
  // The default branch takes every remaining number for a code page, which relies on the range
  // check in convert() and on a case for each other target.
  switch (target) {
    case charset::utf_8:
      return run(out, input, replacement, read, write_utf8{});
    case charset::utf_16be:
      return run(out, input, replacement, read, write_utf16<true>{});
    case charset::utf_16le:
      return run(out, input, replacement, read, write_utf16<false>{});
    case charset::utf_32be:
      return run(out, input, replacement, read, write_utf32<true>{});
    case charset::utf_32le:
      return run(out, input, replacement, read, write_utf32<false>{});
    case charset::gsm_0338:
      return run(out, input, replacement, read, write_gsm{});
    default:
      return run(out, input, replacement, read, write_code_page{code_page_table(target)});
  }
}

// The position in this table is the charset number, used by both from_name() and name(), so
// entries must not be reordered.
constexpr string_const_ref kNames[] = {
    "",           "utf-8",      "utf-16be", "utf-16le", "utf-32be", "utf-32le", "windows-1250", "windows-1252",
    "iso-8859-1", "iso-8859-2", "ibm850",   "ibm852",   "gsm0338",
};

// Appends UTF-16 units decoded from UTF-8 (U+FFFD for bad input); runs of
// ASCII are widened eight bytes at a time.
template <class Emit>
u32 utf8_to_utf16(string_const_ref text, Emit emit) {
  u32 count = 0;
  const auto* p = reinterpret_cast<const u8*>(text.data());
  const u8* const end = p + text.size();
  while (p < end) {
    if (end - p >= 8) {
      u64 word;
      std::memcpy(&word, p, 8);
      // Tests bit 7 of all eight bytes at once; the mask is the same in every byte, so the
      // machine's byte order does not matter.
      if ((word & 0x8080808080808080ull) == 0) {
        emit.ascii8(p);
        p += 8;
        continue;
      }
    }
    if (*p < 0x80) {
      emit.unit(*p++);
      continue;
    }
    u32 cp = 0xFFFD;
    const i32 length = utf8::hidden::read(p, static_cast<i32>(end - p), cp);
    if (length == 0) {
      ++count;
      // Skips a single byte, so decoding resumes at the very next one and a long damaged sequence
      // may yield several U+FFFD.
      p += 1;
    } else {
      p += length;
    }
    const utf16::encoded e = utf16::encode(cp);
    // Covers a value that was read but has no UTF-16 form; it too becomes U+FFFD and counts once.
    if (e.count == 0) {
      ++count;
      emit.unit(0xFFFD);
    } else {
      emit.unit(e.units[0]);
      if (e.count == 2) emit.unit(e.units[1]);
    }
  }
  return count;
}

// Emits char16_t units. The sink is held by reference, so the caller still has to flush it.
struct emit_wide {
  chunked_appender<char16_t>& sink;
  void ascii8(const u8* p) {
    char16_t* at = sink.room(8);
    for (int i = 0; i < 8; ++i) at[i] = p[i];
    sink.commit(8);
  }
  void unit(u32 u) { sink.put(static_cast<char16_t>(u)); }
};

struct emit_le_bytes {
  byte_sink& sink;
  void ascii8(const u8* p) {
    // Eight characters become 16 bytes, written as two groups of 8. The high byte of each unit is
    // zero because the caller has checked that all eight are ASCII.
    for (int i = 0; i < 8; i += 4) {
      char* at = sink.room(8);
      for (int k = 0; k < 4; ++k) {
        at[2 * k] = static_cast<char>(p[i + k]);
        at[2 * k + 1] = 0;
      }
      sink.commit(8);
    }
  }
  void unit(u32 u) {
    orv::hidden::store_le16(reinterpret_cast<u8*>(sink.room(2)), static_cast<u16>(u));
    sink.commit(2);
  }
};

}  // namespace

namespace charset {

u32 convert(string& out, u32 target, string_const_ref input, u32 source, u32 replacement) {
  // Must precede the dispatch, whose default branches assume a valid code page. On a bad number
  // the output is left untouched.
  if (source < 1 || source > 12 || target < 1 || target > 12) return bad_number;
  if (input.empty()) return 0;
  switch (source) {
    case utf_8:
      if (target == utf_16le) {
        // The common shortcut: same rules, wide fast path.
        if (replacement == 0xFFFD) return append_utf8_as_utf16le_bytes(out, input);
      }
      return from_source(out, target, input, replacement, read_utf8{});
    case utf_16be:
      // The direct converters take no replacement argument, so they are used only when the caller
      // asks for U+FFFD.
      if (target == utf_8 && replacement == 0xFFFD) return utf::append_utf8_from_utf16be(out, input);
      return from_source(out, target, input, replacement, read_utf16be{});
    case utf_16le:
      if (target == utf_8 && replacement == 0xFFFD) return utf::append_utf8_from_utf16le(out, input);
      return from_source(out, target, input, replacement, read_utf16le{});
    case utf_32be:
      if (target == utf_8 && replacement == 0xFFFD) return utf::append_utf8_from_utf32be(out, input);
      return from_source(out, target, input, replacement, read_utf32be{});
    case utf_32le:
      if (target == utf_8 && replacement == 0xFFFD) return utf::append_utf8_from_utf32le(out, input);
      return from_source(out, target, input, replacement, read_utf32le{});
    case gsm_0338:
      return from_source(out, target, input, replacement, read_gsm{});
    default:
      return from_source(out, target, input, replacement, read_code_page{code_page_table(source)});
  }
}

bool from_name(string_const_ref name, u32& number) noexcept {
  for (u32 i = 0; i < sizeof kNames / sizeof kNames[0]; ++i) {
    if (string::equals_nocase(name, kNames[i])) {
      number = i;
      return true;
    }
  }
  return false;
}

bool from_name_and_bom(string_const_ref name, string_const_ref data, u32& number) noexcept {
  // The length is passed explicitly because the UTF-32 mark contains zero bytes; data shorter than
  // the mark simply does not match.
  const auto starts_with = [&data](const char* prefix, i32 n) {
    return data.size() >= n && std::memcmp(data.data(), prefix, static_cast<std::size_t>(n)) == 0;
  };
  if (string::equals_nocase(name, "utf-16")) {
    // Without a little-endian mark the answer is big-endian, also for empty data. The mark is only
    // inspected, so it remains in the data for the caller to handle.
    number = starts_with("\xFF\xFE", 2) ? utf_16le : utf_16be;
    return true;
  }
  if (string::equals_nocase(name, "utf-32")) {
    number = starts_with("\xFF\xFE\x00\x00", 4) ? utf_32le : utf_32be;
    return true;
  }
  return from_name(name, number);
}

string_const_ref name(u32 number) noexcept {
  return number < sizeof kNames / sizeof kNames[0] ? kNames[number] : string_const_ref("!!!");
}

u32 append_utf8_to_wstring(wstring& out, string_const_ref utf8_text) {
  // An estimate rather than a bound: 400 bytes reserve 300 units, while pure ASCII of that length
  // produces 400.
  utf::hidden::reserve_more(out, static_cast<i64>(utf8_text.size()) * 3 / 4);
  chunked_appender<char16_t> sink(out);
  const u32 count = utf8_to_utf16(utf8_text, emit_wide{sink});
  sink.flush();
  return count;
}

u32 append_utf8_as_utf16le_bytes(string& out, string_const_ref utf8_text) {
  utf::hidden::reserve_more(out, static_cast<i64>(utf8_text.size()) * 3 / 4 * 2);
  byte_sink sink(out);
  const u32 count = utf8_to_utf16(utf8_text, emit_le_bytes{sink});
  sink.flush();
  return count;
}

}  // namespace charset

namespace gsm0338 {

// Returns the number of bytes written: 1, or 2 with the escape first, 0 for a dropped combining
// mark, or -1 when the alphabet lacks the character. An entry holds both bytes in one number:
// U+20AC gives 0x1B65, stored as 0x1B, 0x65, which read_gsm turns back into U+20AC.
i32 encode_char(u32 cp, u8 out[2]) noexcept {
  u32 entry = 0xFFFF;
  if (cp < 0x180) {
    entry = kGsmLatin[cp];
  } else if (cp >= 0x1E00 && cp <= 0x1EFF) {
    entry = kGsmLatinExtended[cp - 0x1E00];
  } else {
    switch (cp) {
      case 0x20AC:
        entry = 0x1B65;
        break;
      case 0x0393:
        entry = 0x13;
        break;
      case 0x0394:
        entry = 0x10;
        break;
      case 0x0398:
        entry = 0x19;
        break;
      case 0x039B:
        entry = 0x14;
        break;
      case 0x039E:
        entry = 0x1A;
        break;
      case 0x03A0:
        entry = 0x16;
        break;
      case 0x03A3:
        entry = 0x18;
        break;
      case 0x03A6:
        entry = 0x12;
        break;
      case 0x03A8:
        entry = 0x17;
        break;
      case 0x03A9:
        entry = 0x15;
        break;
      // Shares its code with U+03A6, as U+2126 does with U+03A9. Decoding gives one code point per
      // code, so such look-alikes do not all survive a round trip.
      case 0x03D5:
        entry = 0x12;
        break;
      case 0x04D4:
        entry = 0x1C;
        break;
      case 0x04D5:
        entry = 0x1D;
        break;
      case 0x2126:
        entry = 0x15;
        break;
      case 0x212B:
        entry = 0x0E;
        break;
      case 0x2205:
        entry = 0x0B;
        break;
      default:
        if ((cp >= 0x0300 && cp <= 0x036F) || (cp >= 0x1DC0 && cp <= 0x1DFF) || (cp >= 0x20D0 && cp <= 0x20FF) ||
            (cp >= 0xFE20 && cp <= 0xFE2F)) {
          return 0;  // combining marks are dropped
        }
        break;
    }
  }
  if (entry == 0xFFFF) return -1;
  if (entry > 0xFF) {
    orv::hidden::store_be16(out, static_cast<u16>(entry));
    return 2;
  }
  out[0] = static_cast<u8>(entry);
  return 1;
}

bool append_char(string& out, u32 code_point) {
  u8 bytes[2];
  const i32 n = encode_char(code_point, bytes);
  if (n < 0) {
    out.append("?");
    return false;
  }
  // For a combining mark n is 0, so nothing is appended and the result is still true.
  out.append(string_const_ref(reinterpret_cast<const char*>(bytes), n));
  return true;
}

void decode_char(utf::transcode_state& state) noexcept {
  // Preset so that an empty source yields the replacement with length 0. Invalid input gives the
  // same pair, so a caller looping over text must advance by itself in that case.
  state.current = state.replacement;
  state.length = 0;
  if (state.source.empty()) return;
  u32 cp = state.replacement;
  state.length = read_gsm{}(cp, state.source.data(), state.source.size());
  state.current = cp;
}

}  // namespace gsm0338

void hidden::append_utf8_as_utf16(wstring& out, string_const_ref text) {
  charset::append_utf8_to_wstring(out, text);
}

}  // namespace orv
