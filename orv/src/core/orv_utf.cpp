/*
 * Converts UTF-16, UTF-32 and restricted 7-bit text to UTF-8, appending to the caller's string.
 * The four byte-order entry points share one template loop that differs only in unit size and
 * reader function; the 7-bit and native UTF-16 routines run loops of their own. Each loop reserves
 * space first, then gathers output in a stack chunk that must be flushed before returning. The
 * byte-based converters return a substitution count, while the native UTF-16 one reports nothing.
 */
#include "orv_utf.h"

#include "orv_unicode.h"

namespace orv {
namespace utf {
namespace {

using reader = i32 (*)(u32&, string_const_ref) noexcept;

// Appends the UTF-8 form of the code point, U+FFFD (counted) when it has none.
inline void put_utf8(hidden::chunked_appender<char>& sink, u32 code_point, u32& count) {
  utf8::encoded e = utf8::encode(code_point);
  // A reader can succeed with a value that has no UTF-8 form, such as UTF-32 0x200000, so that
  // case is counted here. An undecodable unit arrives as U+FFFD, which encodes, and is not counted
  // twice.
  if (e.count == 0) {
    e = utf8::encode(0xFFFD);
    ++count;
  }
  char* at = sink.room(4);
  for (i32 i = 0; i < e.count; ++i) at[i] = static_cast<char>(e.bytes[i]);
  sink.commit(e.count);
}

template <i32 kUnit, reader kRead>
u32 to_utf8(string& out, string_const_ref source) {
  const i64 units = source.size() / kUnit;
  hidden::reserve_more(out, units + units / 2);
  u32 count = 0;
  const char* p = source.data();
  i32 left = source.size();
  hidden::chunked_appender<char> sink(out);
  while (left > 0) {
    u32 code_point = 0xFFFD;
    const i32 length = kRead(code_point, string_const_ref(p, left));
    if (length == 0) ++count;
    put_utf8(sink, code_point, count);
    // A length of 0 still advances by one unit, so the loop ends and the unit after an unpaired
    // high surrogate gets its own read.
    i32 step = length < kUnit ? kUnit : length;
    // Cuts the step at a truncated tail: with 5 bytes of UTF-16 the steps are 2, 2 and 1, which
    // leaves exactly 0.
    if (step > left) step = left;
    p += step;
    left -= step;
  }
  sink.flush();
  return count;
}

constexpr u8 kSame = 0;
constexpr u8 kSubstitute = 1;
constexpr u8 kRefuse = 2;

// Expects b below 0x80; the caller handles higher bytes. Underscore (0x5F) and 0x7F lie just
// outside the ranges and pass unchanged.
constexpr u8 restricted_class(int b) {
  if (b == 0x0E || b == 0x0F || b == 0x1B) return kRefuse;
  if ((b >= 0x1C && b <= 0x1F) || b == 0x40 || (b >= 0x5B && b <= 0x5E) || b == 0x60 || (b >= 0x7B && b <= 0x7E)) {
    return kSubstitute;
  }
  return kSame;
}

}  // namespace

u32 append_utf8_from_utf16be(string& out, string_const_ref bytes) {
  return to_utf8<2, utf16::decode_be>(out, bytes);
}
u32 append_utf8_from_utf16le(string& out, string_const_ref bytes) {
  return to_utf8<2, utf16::decode_le>(out, bytes);
}
u32 append_utf8_from_utf32be(string& out, string_const_ref bytes) {
  return to_utf8<4, utf32::decode_be>(out, bytes);
}
u32 append_utf8_from_utf32le(string& out, string_const_ref bytes) {
  return to_utf8<4, utf32::decode_le>(out, bytes);
}

u32 append_utf8_from_restricted_7bit(string& out, string_const_ref bytes, u32 replacement) {
  const i64 n = bytes.size();
  hidden::reserve_more(out, n + n / 2);
  utf8::encoded substitute = utf8::encode(replacement);
  if (substitute.count == 0) substitute = utf8::encode(0xFFFD);
  u32 count = 0;
  hidden::chunked_appender<char> sink(out);
  for (const char c : bytes) {
    const u8 b = static_cast<u8>(c);
    const u8 kind = b >= 0x80 ? kSubstitute : restricted_class(b);
    if (kind == kRefuse) {
      // Keeps the characters before the refused byte; the count so far is dropped.
      sink.flush();
      return refused;
    }
    if (kind == kSubstitute) {
      ++count;
      char* at = sink.room(4);
      for (i32 i = 0; i < substitute.count; ++i) at[i] = static_cast<char>(substitute.bytes[i]);
      sink.commit(substitute.count);
    } else {
      sink.put(c);
    }
  }
  sink.flush();
  return count;
}

}  // namespace utf

void hidden::append_utf16_as_utf8(string& out, wstring_const_ref text) {
  const i64 units = text.size();
  utf::hidden::reserve_more(out, units + units / 2);
  utf::hidden::chunked_appender<char> sink(out);
  const char16_t* p = text.data();
  const char16_t* const end = p + text.size();
  while (p < end) {
    if (end - p >= 4) {
      u64 four;
      __builtin_memcpy(&four, p, 8);
      // The mask covers bits 7 to 15 of each unit and is the same in all four lanes, so the host's
      // byte order does not matter.
      if ((four & 0xFF80FF80FF80FF80ull) == 0) {  // four ASCII units
        char* at = sink.room(4);
        at[0] = static_cast<char>(p[0]);
        at[1] = static_cast<char>(p[1]);
        at[2] = static_cast<char>(p[2]);
        at[3] = static_cast<char>(p[3]);
        sink.commit(4);
        p += 4;
        continue;
      }
    }
    const u32 unit = *p;
    char* at = sink.room(4);
    if (unit < 0x80) {
      at[0] = static_cast<char>(unit);
      sink.commit(1);
      ++p;
    } else if (unit < 0x800) {
      // For example 0x00E9 gives 0xC3 0xA9.
      at[0] = static_cast<char>(0xC0 | unit >> 6);
      at[1] = static_cast<char>(0x80 | (unit & 0x3F));
      sink.commit(2);
      ++p;
    } else if (unit < 0xD800 || unit > 0xDBFF) {
      // Low surrogates standing alone are written as themselves.
      at[0] = static_cast<char>(0xE0 | unit >> 12);
      at[1] = static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
      at[2] = static_cast<char>(0x80 | (unit & 0x3F));
      sink.commit(3);
      ++p;
    } else {
      u32 code_point = 0xFFFD;
      // Only high surrogates get here: 0xD83D 0xDE00 gives U+1F600 and advances two units, while
      // an unpaired one writes U+FFFD and advances one.
      const i32 length = utf16::decode(code_point, wstring_const_ref(p, static_cast<i32>(end - p)));
      const utf8::encoded e = utf8::encode(code_point);  // at most 0x10FFFF: always writable
      for (i32 i = 0; i < e.count; ++i) at[i] = static_cast<char>(e.bytes[i]);
      sink.commit(e.count);
      p += length > 0 ? length : 1;
    }
  }
  sink.flush();
}

}  // namespace orv
