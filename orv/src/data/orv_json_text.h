// orv_json_text.h: JSON text (RFC 8259) to values (orv_json.h) and back.
//
// Reading. The text is read as UTF-8 one code point at a time; what is not
// valid UTF-8 (surrogates and values beyond U+10FFFF included) reads as
// U+FFFD, and a NUL character fails wherever it stands. White space is
// space, tab, LF and CR. Beyond RFC 8259 the reader accepts, because peers
// and stored files rely on it: literals in any letter case ("TRUE", "Null"),
// leading zeros ("007"), array elements without a comma between them
// ("[1 2]"), a comma before the closing brace of an object, ".5" and "1.",
// and an escape of another character, which is dropped with its backslash.
// Numbers follow the full RFC 8259 grammar (fraction and exponent, the
// exponent with a sign): a number with neither is a 64-bit integer and fails
// outside that range; any other is a double. Strings may hold any escaped
// character, "\u0000" included; a "\u" escape of a surrogate must be one
// half of a valid pair. Arrays and objects nest at most `max_depth` (512)
// deep; a deeper bracket fails the parse there. A key given twice keeps the
// last value.
// The parsers return false for bad text and never throw for it; `position`,
// when given, receives the number of code points read: on failure the index
// of the character that could not be accepted, on success the whole length.
// What was read before a failure stays in the target; callers pass a fresh
// (null or empty) target.
//
// Writing. Compact when the indentation unit is empty; otherwise one member
// or element per line, indented by the unit per level, " : " between key
// and value, and a final line feed. Members come in key order. Doubles are
// written with six decimals ("%f") when that text reads back as the same
// double, else with the shortest digits that do, positional from 1e-6 to
// 1e21 and with an exponent outside ("1.23456789", "1e-7"), always with a
// "." or an exponent; infinities and NaN, which JSON cannot express,
// are written as null. Strings are escaped: the quote, the backslash and
// controls (\b \t \n \f \r, others as \u00XX), characters beyond U+FFFF as
// two \u escapes of the surrogate pair (upper-case hex); other characters as
// UTF-8, invalid input as U+FFFD.
//
// Thread: reentrant.
// Errors: as orv_json.h (growth); parsing bad text is no error.
#pragma once

#include "orv_array_ref.h"
#include "orv_json.h"
#include "orv_string.h"
#include "orv_types.h"

namespace orv::json {

inline constexpr i32 max_depth = 512;

// Any value, surrounded by optional white space.
[[nodiscard]] bool parse(object& target, string_const_ref text, u32* position = nullptr);
// An array starting at the very first character, then optional white space.
[[nodiscard]] bool parse(array& target, string_const_ref text, u32* position = nullptr);
// An object, surrounded by optional white space.
[[nodiscard]] bool parse(dict& target, string_const_ref text, u32* position = nullptr);

// The JSON text of a value (`unit` empty: compact).
string format(const object& value, string_const_ref unit = string_const_ref());
string format(const array& value, string_const_ref unit = string_const_ref());
string format(const dict& value, string_const_ref unit = string_const_ref());
// The text escaped as the inside of a JSON string (no quotes).
string escape(string_const_ref text);

// The same appended to `out`.
void append_escaped(string& out, string_const_ref text);
void append_double(string& out, double value);

}  // namespace orv::json
