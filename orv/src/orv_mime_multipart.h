// orv_mime_multipart.h: multipart bodies (RFC 2046 section 5.1): composed
// from parts with header blocks and bodies, and split again.
//
// Composed form, with B the boundary and CRLF = 13 10: the preamble and CRLF
// (when there is a preamble); per part: CRLF before all but the first,
// "--" B CRLF, each header as "name: value" CRLF, CRLF, the body; then
// CRLF "--" B "--"; then CRLF and the epilogue (when there is one).
// Composing refuses a header name or value that holds CR, LF or NUL (it
// would add header lines to the part): the general exception "Invalid MIME
// multipart header" is raised before anything is written.
// Boundaries are 48 letters and digits drawn from the cryptographic
// generator, redrawn (up to 12 candidates) until one occurs nowhere in the
// preamble, epilogue, in-memory bodies or headers.
// Splitting finds delimiters "--" B anywhere (not only at line starts),
// drops parts whose header block does not parse, and fails without a
// closing delimiter "--" B "--".
// Owns: its parts and byte arrays.
// Thread: one thread at a time.
// Errors: general exceptions "Invalid MIME multipart header" and "Failed to
//   generate suitable MIME multipart boundary"; parse() returns false and
//   changes nothing; growth can throw.
#pragma once

#include "orv_array.h"
#include "orv_auto_ptr.h"
#include "orv_small_string_map.h"
#include "orv_string.h"
#include "orv_types.h"

namespace orv::mime {

class multipart : noncopyable {
 public:
  class part : noncopyable {
   public:
    small_string_map headers;  // in the order written; names may repeat
    array<u8> body;
  };

  array<u8> preamble;
  auto_ptr_array<part> parts;
  array<u8> epilogue;

  // A boundary that occurs nowhere in this body's own bytes.
  string generate_boundary() const;
  // Append the whole body to `out`.
  array<u8>& format(array<u8>& out, string_const_ref boundary) const;
  string& format(string& out, string_const_ref boundary) const;
  // Splits a received body at the boundary (without its leading "--");
  // replaces preamble, parts and epilogue only on success.
  [[nodiscard]] bool parse(string_const_ref body, string_const_ref boundary);
};

namespace hidden {

// The characters of boundaries: digits, lower-case, then upper-case letters.
inline constexpr char boundary_alphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
inline constexpr i32 boundary_length = 48;

// Test hook: fills boundary candidates instead of the cryptographic
// generator (null: the generator again).
using boundary_filler = void (*)(array_ref<char> candidate);
void set_boundary_filler_for_test(boundary_filler filler) noexcept;

}  // namespace hidden
}  // namespace orv::mime
