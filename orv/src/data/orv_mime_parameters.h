// orv_mime_parameters.h: writing and reading the parameter lists of
// structured header values: the name=value pairs, separated by semicolons,
// after a MIME value ("multipart/form-data;boundary=abc", "attachment;
// filename=\"a b.txt\"") and inside SDP format parameters. The form is RFC
// 2045 section 5.1 (a value is a token or a quoted string), byte-oriented,
// no character set interpreted.
//
// Writing quotes a value that holds an RFC 2045 separator (tspecial), a
// blank or a control byte, with a backslash before each double quote and
// backslash; bytes above 0x7E stay as they are. A parameter whose name is not
// a token, or whose value holds CR, LF or NUL (which would end or break the
// header line), is not written. Reading is lenient: names are not checked,
// a missing "=" gives an empty value, an unbalanced quote is kept as text.
// Every value the writer writes for a token name reads back equal.
// Thread: pure functions over the caller's string or map.
// Errors: none reported; only output growth can throw.
#pragma once

#include "orv_small_string_map.h"
#include "orv_string.h"
#include "orv_types.h"

namespace orv::mime {

// A byte from 33 to 126 that is not one of the RFC 2045 separators
// ()<>@,;:\"/[]?=.
bool is_token_byte(char c) noexcept;
// A non-empty run of token bytes.
bool is_token(string_const_ref text) noexcept;

// Appends one parameter, without a separator before it (the caller writes
// ";" or "; "): the name, and, when the value is not empty, "=" and the
// value, quoted as above. Nothing is appended when the name is not a token
// or the value holds CR, LF or NUL (a Debug note says so).
string& append_parameter(string& out, string_const_ref name, string_const_ref value);

// Reads one parameter: the name is the text before the first `separator`
// (trailing white space cut), the value the text after it (leading white
// space cut), unquoted when it is a quoted string. A name that repeats, in
// any letter case, keeps its first spelling and place and takes the last
// value.
void parse_parameter(small_string_map& parameters, string_const_ref piece, char separator);

// Reads "name=value; name2=\"quoted;value\"", beginning at the first
// parameter: pieces end at a semicolon outside quotes; runs of semicolons,
// blanks and tabs separate them. The map is not cleared first.
small_string_map& parse_parameters(small_string_map& parameters, string_const_ref list);

}  // namespace orv::mime
