// orv_mime_parameters.h: reading and writing the parameter lists of MIME
// header values ("multipart/form-data;boundary=abc", "attachment;
// filename=\"a b.txt\""), byte-oriented, with RFC 2045 tokens and quoting.
// Thread: pure functions.
// Errors: only output growth can throw.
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

namespace hidden {

// Appends one parameter: nothing when the name is not a token; else the name
// and, when the value is not empty, "=" and the value, in double quotes (with
// a backslash before each quote and backslash) when it holds a separator.
string& format_parameter(string& out, string_const_ref name, string_const_ref value);

// Reads "name=value; name2=\"quoted\"" into the map: split at ";" outside
// quotes, names matched ignoring ASCII case (a later value wins, the first
// spelling of the name stays), quoted values unquoted.
small_string_map& parse_parameters(small_string_map& out, string_const_ref text);

}  // namespace hidden
}  // namespace orv::mime
