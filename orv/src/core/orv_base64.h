// orv_base64.h: base64 (RFC 4648 sections 4 and 5) and hexadecimal text of
// bytes.
// Encoders append to an existing string or byte array, sizing the output once
// (padding "=" is written in both alphabets), and can break the output into
// lines of L characters with a separator between lines (never after the
// last). Decoders are lenient about white space anywhere and return the
// number of input characters they accepted: the input is valid exactly when
// that equals its length; the bytes decoded up to that point stay appended.
// Thread: pure functions.
// Errors: only output growth can throw ("Requested capacity too large").
#pragma once

#include "orv_array.h"
#include "orv_array_ref.h"
#include "orv_stable_string.h"
#include "orv_string.h"
#include "orv_types.h"

namespace orv {

namespace base64 {

enum variant : u32 {
  standard = 0,  // "+" and "/"
  url = 1,       // "-" and "_"
};

string& encode_append(string& out, array_const_ref<u8> bytes, variant alphabet = standard);
wstring& encode_append(wstring& out, array_const_ref<u8> bytes, variant alphabet = standard);
array<u8>& encode_append(array<u8>& out, array_const_ref<u8> bytes, variant alphabet = standard);
// Lines of `line_length` (> 0) characters with `separator` between them.
string& encode_append_wrapped(string& out, array_const_ref<u8> bytes, i32 line_length, string_const_ref separator,
                              variant alphabet = standard);

// The text as an interned shared string.
stable_string encode_to_stable_string(array_const_ref<u8> bytes, variant alphabet = standard);

// Appends the decoded bytes; returns the number of characters consumed.
i32 decode_append(array<u8>& out, string_const_ref text, variant alphabet = standard);
i32 decode_append(string& out, string_const_ref text, variant alphabet = standard);

}  // namespace base64

namespace hex {

enum letter_case : u32 { upper = 0, lower = 1 };

string& encode_append(string& out, array_const_ref<u8> bytes, letter_case digits = lower);
wstring& encode_append(wstring& out, array_const_ref<u8> bytes, letter_case digits = lower);
string& encode_append_wrapped(string& out, array_const_ref<u8> bytes, i32 line_length, string_const_ref separator,
                              letter_case digits = lower);
stable_string encode_to_stable_string(array_const_ref<u8> bytes, letter_case digits = lower);
// Appends the decoded bytes; returns the number of characters consumed.
i32 decode_append(array<u8>& out, string_const_ref text);

}  // namespace hex

// The bytes of a text.
inline array_const_ref<u8> bytes_of(string_const_ref text) {
  return array_const_ref<u8>(reinterpret_cast<const u8*>(text.data()), text.size());
}

}  // namespace orv
