// orv_mime.h: the MIME vocabulary: media type names, "Content-Type" values
// (type, subtype, parameters), parameterised values such as
// "Content-Disposition", and blocks of header lines. Byte-oriented: names
// compare ignoring ASCII case, nothing is decoded.
//
// Reading is lenient where the system's peers are (parameters are stored as
// read); writing refuses what could break the header it lands in: a type or
// subtype that is not a token writes nothing, a parameter whose name is not a
// token or whose value holds CR, LF or NUL writes only its ";" (such a value
// would end the header line and start another one).
// Thread: values are thread-compatible; functions are reentrant.
// Errors: parsers return false and leave their output unchanged; only growth
//   of strings and maps can throw.
#pragma once

#include "orv_mime_parameters.h"
#include "orv_small_string_map.h"
#include "orv_string.h"
#include "orv_types.h"

namespace orv::mime {

// True when the text equals the top-level type name, ignoring ASCII case.
bool is_application(string_const_ref text) noexcept;
bool is_audio(string_const_ref text) noexcept;
bool is_image(string_const_ref text) noexcept;
bool is_message(string_const_ref text) noexcept;
bool is_multipart(string_const_ref text) noexcept;
bool is_text(string_const_ref text) noexcept;
bool is_video(string_const_ref text) noexcept;

// True when the text holds CR, LF or NUL, which no composed header may carry.
bool breaks_header_line(string_const_ref text) noexcept;

// "type/subtype;name=value;...": names keep their case; parameters are
// looked up and replaced ignoring ASCII case.
struct content_type {
  string type;
  string subtype;
  small_string_map parameters;

  content_type() = default;
  content_type(content_type&& other) noexcept = default;
  content_type& operator=(content_type&& other) noexcept = default;

  // Type and subtype are both tokens.
  bool is_valid() const noexcept;
  // The subtype equals the text ignoring ASCII case (an empty text matches
  // an empty subtype).
  bool subtype_is(string_const_ref text) const noexcept;
  // Reads "type/subtype" (trailing white space allowed, none around the
  // "/") and the parameters after the first ";"; false changes nothing.
  [[nodiscard]] bool parse(string_const_ref text);
  // Appends type, "/", subtype and ";name=value" per parameter (quoted when
  // the value holds a separator); nothing when the type is not valid.
  string& format(string& out) const;
  // Appends only "type/subtype", when valid.
  string& format_media_type(string& out) const;
};

// "value;name=value;..." with a single token as its value.
struct content_disposition {
  string value;
  small_string_map parameters;

  [[nodiscard]] bool parse(string_const_ref text);
  // Nothing when the value is not a token.
  string& format(string& out) const;
};

// Reads header lines ("Name: value") separated by runs of CR and LF into
// `out` in order, repeated names kept; a line without ":", with an empty
// name or value, or a folded continuation line fails the block, and `out`
// is replaced only on success.
[[nodiscard]] bool parse_headers(small_string_map& out, string_const_ref text);

namespace hidden {

// Appends the parameters as content_type::format writes them.
string& format_parameters(string& out, const small_string_map& parameters);
string_const_ref trim(string_const_ref text) noexcept;
string_const_ref trim_end(string_const_ref text) noexcept;

}  // namespace hidden
}  // namespace orv::mime
