// orv_sip_address.h: name-addr values (From, To, Contact, Route ...) and Via
// values read into spans: where each element's display name, URI, host,
// port and parameters stand in the text. The header parsers
// (orv_sip_header_parsers.h) turn the spans into tree nodes.
//
// What is accepted is fixed by the name-addr and Via grammars of the grammar
// readers (orv_sip_grammar.txt). Most values on the wire have a plain shape
// (no IPv6 reference, no quoted string inside a URI, no "*"): a hand-written
// scanner reads those in one pass and gives the spans the grammar reader
// would give; anything it is not sure of goes to the grammar reader, which
// decides. `read_path::grammar_only` skips the scanner, so tests and the fuzz
// target can prove both paths give the same spans.
//
// Spans point into the text that was read: they stay valid while it does.
// Thread: the functions use per-thread grammar readers; a spans object is
//   used by one thread at a time.
// Errors: rejection is the result false; growth failures throw.
#pragma once

#include "orv_array.h"
#include "orv_array_ref.h"
#include "orv_sip_grammar.h"
#include "orv_types.h"

namespace orv::network::sip {

// One ";name" or ";name=value" parameter; the value as written (quotes kept).
struct param_span {
  string_const_ref name;
  string_const_ref value;
  bool has_value = false;

  bool operator==(const param_span& other) const noexcept {
    return name == other.name && value == other.value && has_value == other.has_value;
  }
};

// Where the parts of a SIP or SIPS URI stand in its text, as the URI reader
// (orv_sip_uri.h) finds them; `escaped`: the URI holds "%". The address
// scanner splits URIs of a common shape (no IPv6 reference, no URI headers)
// and keeps their parameters in address_list_spans::uri_params.
struct sip_uri_parts {
  bool sips = false;
  bool has_user = false;
  bool has_password = false;
  bool has_port = false;
  bool escaped = false;
  string_const_ref user;
  string_const_ref password;
  string_const_ref host;
  string_const_ref port;
  i32 first_param = 0;  // into address_list_spans::uri_params
  i32 param_count = 0;
};

// One element of a name-addr list.
struct address_span {
  // The display name as the grammar spans it: a quoted string with its
  // quotes, or an unquoted run; trailing white space included.
  bool has_display_name = false;
  string_const_ref display_name;
  // Between "<" and ">", or the addr-spec without brackets (which runs to the
  // first "," or ";" and keeps white space before them).
  bool bracketed = false;
  string_const_ref uri;
  i32 first_param = 0;  // into address_list_spans::params
  i32 param_count = 0;
  // The scanner of common shapes splits a bracketed SIP URI while it reads
  // the value, so that the URI need not be read again; the grammar reader
  // leaves this out. Not compared by ==.
  bool has_uri_parts = false;
  sip_uri_parts uri_parts;

  bool operator==(const address_span& other) const noexcept;
};

struct address_list_spans {
  bool star = false;  // the value is "*" alone (white space after it allowed)
  array<address_span> entries;
  array<param_span> params;
  array<param_span> uri_params;  // of the entries' uri_parts, escaped as written

  void clear() noexcept;
  array_const_ref<param_span> params_of(const address_span& entry) const noexcept {
    return params.ref().sub(entry.first_param, entry.param_count);
  }
  array_const_ref<param_span> uri_params_of(const sip_uri_parts& parts) const noexcept {
    return uri_params.ref().sub(parts.first_param, parts.param_count);
  }
  bool operator==(const address_list_spans& other) const noexcept;
};

// One via-parm.
struct via_span {
  string_const_ref protocol;
  string_const_ref version;
  string_const_ref transport;
  string_const_ref host;  // an IPv6 reference keeps its brackets
  bool has_port = false;
  string_const_ref port;  // the first port; a second one is accepted, not kept
  i32 first_param = 0;    // into via_list_spans::params
  i32 param_count = 0;

  bool operator==(const via_span& other) const noexcept;
};

struct via_list_spans {
  array<via_span> entries;
  array<param_span> params;

  void clear() noexcept;
  array_const_ref<param_span> params_of(const via_span& entry) const noexcept {
    return params.ref().sub(entry.first_param, entry.param_count);
  }
  bool operator==(const via_list_spans& other) const noexcept;
};

// Reads a trimmed name-addr value; true with `out` filled when the name-addr
// grammar accepts it, false with `out` cleared otherwise.
[[nodiscard]] bool read_address_value(address_list_spans& out, string_const_ref text,
                                      grammar::read_path path = grammar::read_path::fast_first);

// Reads a trimmed Via value; true with `out` filled when the Via grammar
// accepts it, false with `out` cleared otherwise.
[[nodiscard]] bool read_via_value(via_list_spans& out, string_const_ref text,
                                  grammar::read_path path = grammar::read_path::fast_first);

}  // namespace orv::network::sip
