// orv_unicode.h: one code point at a time: reading it from UTF-8, UTF-16 or
// UTF-32 data, writing it as UTF-8 or UTF-16, cleaning UTF-8 text, and five
// Unicode character classes.
//
// Readers take a view that starts at the character and return how many bytes
// (16-bit units for utf16::decode) it occupies, 0 when the data there is not
// one whole valid character. The code point is stored only when the result is
// not 0, so a caller that pre-loads it with a substitute keeps that on failure.
// The readers and writers deliberately accept and write surrogate code points
// (D800-DFFF) and, in UTF-8, values up to 0x1FFFFF: this layer is a codec, and
// the callers that pass outside input on decide what is acceptable.
// - UTF-8: overlong forms, stray continuation bytes, first bytes F8-FF and
//   sequences cut by the end of the view read as 0.
// - UTF-16: a high surrogate needs a low one after it; a lone low surrogate
//   reads as itself.
// - UTF-32: any 32-bit value.
// Writers return a count of 0 for values they cannot write (UTF-8 from
// 0x200000, UTF-16 from 0x110000).
// Thread: pure functions over constant tables; nothing allocates.
// Errors: none.
#pragma once

#include "orv_array_ref.h"
#include "orv_string.h"
#include "orv_types.h"

namespace orv {

namespace utf8 {

struct encoded {
  u8 count;  // 0..4; 0 = cannot be written
  u8 bytes[4];
};

namespace hidden {

// The length of the sequence at `p` (n > 0 bytes available) and its value, 0
// when it is not one whole valid sequence.
inline i32 read(const u8* p, i32 n, u32& value) noexcept {
  const u32 b0 = p[0];
  if (b0 < 0x80) {
    value = b0;
    return 1;
  }
  if (b0 < 0xC0) return 0;
  if (b0 < 0xE0) {
    if (n < 2 || (p[1] & 0xC0) != 0x80) return 0;
    const u32 v = (b0 & 0x1F) << 6 | (p[1] & 0x3Fu);
    if (v < 0x80) return 0;
    value = v;
    return 2;
  }
  if (b0 < 0xF0) {
    if (n < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return 0;
    const u32 v = (b0 & 0x0F) << 12 | (p[1] & 0x3Fu) << 6 | (p[2] & 0x3Fu);
    if (v < 0x800) return 0;
    value = v;
    return 3;
  }
  if (b0 < 0xF8) {
    if (n < 4 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) return 0;
    const u32 v = (b0 & 0x07) << 18 | (p[1] & 0x3Fu) << 12 | (p[2] & 0x3Fu) << 6 | (p[3] & 0x3Fu);
    if (v < 0x10000) return 0;
    value = v;
    return 4;
  }
  return 0;
}

}  // namespace hidden

inline i32 decode(u32& code_point, string_const_ref bytes) noexcept {
  if (bytes.empty()) return 0;
  return hidden::read(reinterpret_cast<const u8*>(bytes.data()), bytes.size(), code_point);
}

inline i32 sequence_length(string_const_ref bytes) noexcept {
  u32 ignored;
  return decode(ignored, bytes);
}

inline encoded encode(u32 v) noexcept {
  if (v < 0x80) return {1, {static_cast<u8>(v), 0, 0, 0}};
  if (v < 0x800) return {2, {static_cast<u8>(0xC0 | v >> 6), static_cast<u8>(0x80 | (v & 0x3F)), 0, 0}};
  if (v < 0x10000) {
    return {3,
            {static_cast<u8>(0xE0 | v >> 12), static_cast<u8>(0x80 | ((v >> 6) & 0x3F)),
             static_cast<u8>(0x80 | (v & 0x3F)), 0}};
  }
  if (v < 0x200000) {
    return {4,
            {static_cast<u8>(0xF0 | v >> 18), static_cast<u8>(0x80 | ((v >> 12) & 0x3F)),
             static_cast<u8>(0x80 | ((v >> 6) & 0x3F)), static_cast<u8>(0x80 | (v & 0x3F))}};
  }
  return {0, {0, 0, 0, 0}};
}

// Drops in place every byte at which no valid sequence starts and the
// bidirectional format characters U+200E, U+200F and U+202A-U+202E; other
// sequences are kept in order. Returns the text.
string& remove_invalid_and_direction_marks(string& text) noexcept;

}  // namespace utf8

namespace utf16 {

struct encoded {
  u16 count;  // 0..2; 0 = cannot be written
  u16 units[2];
};

namespace hidden {

inline i32 combine(u32 high, u32 low, u32& code_point) noexcept {
  if (high < 0xD800 || high > 0xDBFF) {
    code_point = high;
    return 1;
  }
  if (low < 0xDC00 || low > 0xDFFF) return 0;
  code_point = (((high & 0x3FF) << 10) | (low & 0x3FF)) + 0x10000;
  return 2;
}

inline u32 unit_be(const char* p) noexcept {
  return static_cast<u32>(static_cast<u8>(p[0])) << 8 | static_cast<u8>(p[1]);
}
inline u32 unit_le(const char* p) noexcept {
  return static_cast<u32>(static_cast<u8>(p[1])) << 8 | static_cast<u8>(p[0]);
}

}  // namespace hidden

// Units in memory order; result 0, 1 or 2 units.
inline i32 decode(u32& code_point, wstring_const_ref units) noexcept {
  const i32 n = units.size();
  if (n == 0) return 0;
  const u32 first = units.data()[0];
  if (first < 0xD800 || first > 0xDBFF) {
    code_point = first;
    return 1;
  }
  if (n < 2) return 0;
  return hidden::combine(first, units.data()[1], code_point);
}

// Byte pairs, high byte first (be) or low byte first (le); result 0, 2 or 4 bytes.
inline i32 decode_be(u32& code_point, string_const_ref bytes) noexcept {
  const i32 n = bytes.size();
  if (n < 2) return 0;
  const u32 first = hidden::unit_be(bytes.data());
  if (first >= 0xD800 && first <= 0xDBFF && n < 4) return 0;
  const u32 second = first >= 0xD800 && first <= 0xDBFF ? hidden::unit_be(bytes.data() + 2) : 0;
  return 2 * hidden::combine(first, second, code_point);
}
inline i32 decode_le(u32& code_point, string_const_ref bytes) noexcept {
  const i32 n = bytes.size();
  if (n < 2) return 0;
  const u32 first = hidden::unit_le(bytes.data());
  if (first >= 0xD800 && first <= 0xDBFF && n < 4) return 0;
  const u32 second = first >= 0xD800 && first <= 0xDBFF ? hidden::unit_le(bytes.data() + 2) : 0;
  return 2 * hidden::combine(first, second, code_point);
}

// Units in the machine's byte order (little-endian here).
inline encoded encode(u32 v) noexcept {
  if (v < 0x10000) return {1, {static_cast<u16>(v), 0}};
  if (v < 0x110000) {
    return {2, {static_cast<u16>(0xD800 | (((v - 0x10000) >> 10) & 0x3FF)), static_cast<u16>(0xDC00 | (v & 0x3FF))}};
  }
  return {0, {0, 0}};
}

// Units whose two bytes are exchanged, so that they lie big-endian in memory.
inline encoded encode_be(u32 v) noexcept {
  encoded e = encode(v);
  e.units[0] = static_cast<u16>(e.units[0] << 8 | e.units[0] >> 8);
  e.units[1] = static_cast<u16>(e.units[1] << 8 | e.units[1] >> 8);
  return e;
}

}  // namespace utf16

namespace utf32 {

// Four bytes, most significant first (be) or last (le); result 0 or 4.
inline i32 decode_be(u32& code_point, string_const_ref bytes) noexcept {
  if (bytes.size() < 4) return 0;
  const auto* p = reinterpret_cast<const u8*>(bytes.data());
  code_point = static_cast<u32>(p[0]) << 24 | static_cast<u32>(p[1]) << 16 | static_cast<u32>(p[2]) << 8 | p[3];
  return 4;
}
inline i32 decode_le(u32& code_point, string_const_ref bytes) noexcept {
  if (bytes.size() < 4) return 0;
  const auto* p = reinterpret_cast<const u8*>(bytes.data());
  code_point = static_cast<u32>(p[3]) << 24 | static_cast<u32>(p[2]) << 16 | static_cast<u32>(p[1]) << 8 | p[0];
  return 4;
}

}  // namespace utf32

namespace unicode {

// Alphabetic as defined by Unicode 6.1 (the contact store's name indexes
// depend on this exact set).
bool is_alphabetic(u32 code_point) noexcept;
// 0-9 only.
bool is_decimal_digit(u32 code_point) noexcept;
// Unicode 6.1 Ideographic.
bool is_ideographic(u32 code_point) noexcept;
// CJK Radicals Supplement to Kangxi and Ideographic Description (2E80-2FDE)
// and the unified ideographs 4E00-9FAE.
bool is_cjk(u32 code_point) noexcept;
// Unicode 6.1 White_Space (U+180E included).
bool is_white_space(u32 code_point) noexcept;

}  // namespace unicode
}  // namespace orv
