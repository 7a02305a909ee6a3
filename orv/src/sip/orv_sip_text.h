// orv_sip_text.h: the small text routines that the SIP header parsers and
// writers, the message reader and the URI reader share: the RFC 3261
// character classes that decide which URI characters are written as
// escapes, the parameter splitter, the quoted-string writer, leading-zero
// and white-space removal, and %-unescaping.
// Thread: pure functions.
// Errors: `append_quoted` throws `orv::general_exception` for text that a
//   quoted string cannot carry; the others throw only when a string cannot
//   grow.
#pragma once

#include "orv_array_ref.h"
#include "orv_small_string_map.h"
#include "orv_string.h"

namespace orv::network::sip {

// RFC 3261 unreserved: ASCII letters and digits and "-_.!~*'()".
bool is_unreserved(char c) noexcept;
// URI header names and values written without escape: unreserved and
// "[]/?:+$" (RFC 3261 hnv-unreserved).
bool is_header_char(char c) noexcept;
// URI parameters written without escape: unreserved and "[]/:&+$" (RFC 3261
// param-unreserved).
bool is_param_char(char c) noexcept;

// RFC 3261 token: one or more TOKEN-CHARs (header names, methods,
// transport and parameter names).
bool is_token(string_const_ref text) noexcept;

// Stores one parameter of a header value ("name=value", "name", or with
// another delimiter) in `params`: the text before the first delimiter is the
// name, the rest the value (empty without a delimiter), both trimmed of
// white space. A value of two or more characters that starts with a double
// quote or an apostrophe loses its first and last characters. An existing
// parameter of that name (compared byte for byte) takes the new value in its
// place; otherwise the parameter is appended.
void set_param(small_string_map& params, string_const_ref text, char delimiter);

// Appends `text` as a quoted string (RFC 3261 quoted-string): a double
// quote, each byte (with a backslash before '"', '\', control bytes other
// than HTAB, DEL, 0xFE and 0xFF), a double quote; returns `out`. NUL is
// written as a quoted-pair, which RFC 3261 allows (and RFC 4475 section
// 3.1.1.2 sends).
// CR and LF cannot stand in a header value, escaped or not (RFC 3261
// quoted-pair excludes them; a line break would end the header and start
// another): such text throws `orv::general_exception` and `out` is left
// unchanged.
string& append_quoted(string& out, string_const_ref text);

// The text without its leading "0" characters, never shorter than one
// character ("007" -> "7", "000" -> "0", "" -> "").
inline string_const_ref skip_leading_zeros(string_const_ref text) noexcept {
  i32 zeros = 0;
  while (zeros + 1 < text.size() && text[zeros] == '0') ++zeros;
  return text.sub(zeros);
}
// The value of `text` when it is one to nine decimal digits (below 2^31,
// so no range check is needed), else -1: a quick path for the numbers of
// nearly every message, before the general number reader.
inline i64 short_decimal(string_const_ref text) noexcept {
  if (text.empty() || text.size() > 9) return -1;
  i64 value = 0;
  for (const char c : text) {
    const u32 digit = static_cast<u32>(static_cast<u8>(c)) - u32{'0'};
    if (digit > 9) return -1;
    value = value * 10 + digit;
  }
  return value;
}
// The same in place; returns `text`.
string& strip_leading_zeros(string& text);

// Removes the leading white space (space, HTAB, LF, VT, FF, CR) in place.
void trim_left(string& text);

// %-unescaping in place, one pass from left to right: "%" and two hex digits
// (either case) become that byte; any other "%" stays as written, and no
// decoded byte is looked at again ("%2541" -> "%41", "%4%31" -> "%41").
// The result may hold NUL and control bytes: keep it length-counted and
// never hand it on as a C string. Returns `text`.
string& unescape(string& text);
// The same, appending the unescaped `text` to `out`.
string& append_unescaped(string& out, string_const_ref text);

}  // namespace orv::network::sip
