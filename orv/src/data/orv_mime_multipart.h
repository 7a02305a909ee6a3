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
// A part's body is its in-memory bytes, or, when the part has a source
// factory, the bytes of the source it creates (a file, read only while the
// body is composed or streamed; a file that cannot be opened gives an empty
// body, silently). format_and_stream() returns the body as one seekable
// source that holds copies of the framing and in-memory bodies and reads
// file bodies only when the reader gets to them; their lengths are measured
// when the stream is built, and a file that delivers less than that ends
// the stream's read early.
// Splitting finds delimiters "--" B anywhere (not only at line starts),
// drops parts whose header block does not parse, and fails without a
// closing delimiter "--" B "--".
// Owns: its parts, byte arrays and source factories; a stream owns its
//   sources and files and outlives the multipart it came from.
// Thread: one thread at a time.
// Errors: general exceptions "Invalid MIME multipart header", "Failed to
//   generate suitable MIME multipart boundary", "MIME multipart body is too
//   large" (the output is then partly written) and, from the streams'
//   seeks, "Negative seek"; parse() returns false and changes nothing;
//   reading files may throw the platform exception; growth can throw.
#pragma once

#include <utility>

#include "orv_array.h"
#include "orv_auto_ptr.h"
#include "orv_path.h"
#include "orv_serializer.h"
#include "orv_small_string_map.h"
#include "orv_string.h"
#include "orv_types.h"

namespace orv::mime {

class multipart : noncopyable {
 public:
  // Makes the byte source of a body: positioned at its start, seekable,
  // telling its length through remaining().
  class body_source_factory {
   public:
    virtual ~body_source_factory() = default;
    auto_ptr<deserializer> create() const { return do_create(); }

   protected:
    virtual auto_ptr<deserializer> do_create() const = 0;
  };

  // A file's content, opened for reading (others may read too) each time a
  // source is made; an empty source when the file cannot be opened.
  class file_body_source final : public body_source_factory {
   public:
    explicit file_body_source(filesystem2::path file) : file_(std::move(file)) {}

   protected:
    auto_ptr<deserializer> do_create() const override;

   private:
    filesystem2::path file_;
  };

  class part : noncopyable {
   public:
    small_string_map headers;  // in the order written; names may repeat
    array<u8> body;            // used when there is no source
    auto_ptr<body_source_factory> source;
  };

  array<u8> preamble;
  auto_ptr_array<part> parts;
  array<u8> epilogue;

  // A boundary that occurs nowhere in this body's own bytes.
  string generate_boundary() const;
  // Append the whole body to `out`.
  array<u8>& format(array<u8>& out, string_const_ref boundary) const;
  string& format(string& out, string_const_ref boundary) const;
  // The whole body as a stream that reads source bodies while it is read.
  auto_ptr<deserializer> format_and_stream(string_const_ref boundary) const;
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
