// orv_charset.h: text conversion between twelve encodings: UTF-8, UTF-16 and
// UTF-32 in both byte orders, six single-byte code pages and the GSM 03.38
// default alphabet (3GPP TS 23.038). Message bodies are converted from or to
// the encoding that their "charset" parameter names.
//
// Conversion reads one code point at a time from the source and writes it to
// the target; no intermediate text is built. It never fails on content:
// - undecodable input becomes the caller's replacement (callers pass U+FFFD)
//   and counts one substitution; UTF-8 skips one byte, UTF-16 two, UTF-32
//   what is left, GSM one;
// - a character the target cannot hold becomes U+FFFD (Unicode targets) or
//   "?" (code pages, GSM) and counts one substitution; so an invalid input
//   whose replacement the target lacks counts twice;
// - GSM writing drops combining marks without counting, and writes Latin
//   letters outside the alphabet as their base letter;
// - a byte-order mark converts like any other character (U+FEFF).
// The count lets callers react: the SMS layer switches to UCS-2 when text
// needs a substitution in GSM 03.38.
// Reading GSM: 0x1B followed by an escape-table code is that character;
// 0x1B otherwise (or last) reads as U+00A0 and the next byte is read on its
// own; 0x09 reads as U+00E7; bytes from 0x80 are invalid.
// Thread: pure functions over constant tables.
// Errors: the only error value is `charset::bad_number` (0x7fffffff) for an
//   encoding number outside 1..12, returned before anything is appended.
//   Output growth may throw "Requested capacity too large" or std::bad_alloc.
#pragma once

#include "orv_array_ref.h"
#include "orv_string.h"
#include "orv_types.h"
#include "orv_utf.h"

namespace orv {

namespace charset {

// Encoding numbers; the names are those of name() and from_name().
enum id : u32 {
  none = 0,          // ""
  utf_8 = 1,         // "utf-8"
  utf_16be = 2,      // "utf-16be"
  utf_16le = 3,      // "utf-16le"
  utf_32be = 4,      // "utf-32be"
  utf_32le = 5,      // "utf-32le"
  windows_1250 = 6,  // "windows-1250"
  windows_1252 = 7,  // "windows-1252"
  iso_8859_1 = 8,    // "iso-8859-1"
  iso_8859_2 = 9,    // "iso-8859-2"
  ibm850 = 10,       // "ibm850"
  ibm852 = 11,       // "ibm852"
  gsm_0338 = 12,     // "gsm0338": one septet per byte
};

inline constexpr u32 bad_number = 0x7fffffff;

// Appends `input` (in encoding `source`) converted to encoding `target` and
// returns the number of substitutions; bad_number when either number is
// outside 1..12. Empty input returns 0.
u32 convert(string& out, u32 target, string_const_ref input, u32 source, u32 replacement);

// The number whose name equals `name` ignoring ASCII case; the empty name is
// 0 (none). False when no name matches ("utf-16" and "utf-32" included).
[[nodiscard]] bool from_name(string_const_ref name, u32& number) noexcept;
// As from_name(), and also "utf-16" (little-endian when the data starts
// FF FE, else big-endian) and "utf-32" (little-endian when it starts
// FF FE 00 00, else big-endian).
[[nodiscard]] bool from_name_and_bom(string_const_ref name, string_const_ref data, u32& number) noexcept;
// The name of a number; "!!!" above 12.
string_const_ref name(u32 number) noexcept;

// UTF-8 to UTF-16 in the machine's byte order, U+FFFD for bad input: into a
// 16-bit string, or as little-endian byte pairs into a byte string. Return
// the number of substitutions.
u32 append_utf8_to_wstring(wstring& out, string_const_ref utf8_text);
u32 append_utf8_as_utf16le_bytes(string& out, string_const_ref utf8_text);

}  // namespace charset

namespace gsm0338 {

// Writes the GSM bytes of a code point into `out`: returns 1 or 2 (bytes
// written), 0 (a combining mark: nothing to write) or -1 (no GSM form).
i32 encode_char(u32 code_point, u8 out[2]) noexcept;
// Appends the bytes of encode_char(), or "?" when there are none (returns
// false then).
bool append_char(string& out, u32 code_point);
// Reads the character at the start of state.source into state.current and
// state.length (0 with the replacement in place for a byte from 0x80).
void decode_char(utf::transcode_state& state) noexcept;

}  // namespace gsm0338
}  // namespace orv
