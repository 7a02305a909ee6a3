// orv_sip_printer.h: SIP message trees (orv_sip_tree.h) printed as wire text,
// and the name-addr and URI writers the user agent uses to build header
// values, Request-URIs and account identities.
//
// A message prints as its start line, the lines of each header node in
// order (the writer chosen by the node's exact name from `header_writers`,
// the default "Name: data" for the others), one Content-Length line that
// the printer computes from the "Body" node, an empty line and the body.
// A "Content-Length" node of the tree is not printed: a message carries one
// length, the true one.
//
// Injection: text the printer takes from the tree verbatim (start-line
// fields, header values, parameters, hosts) must not hold CR, LF or NUL,
// and a header name must be a token (RFC 3261 section 25.1); otherwise the
// printer throws instead of writing a line break a peer would read as a new
// header. Quoted strings escape control bytes as quoted-pairs (a NUL too,
// as RFC 4475 section 3.1.1.2 sends it) and refuse CR and LF; URI parts are
// %-escaped.
//
// What a tree to be printed must hold: "method" and "uri" on a request
// root, "code" and "phrase" on a response root, and the attributes each
// writer prints (see the .cpp); the parsers build them all.
// Thread: stateless; the caller's tree and output.
// Errors: `orv::general_exception` for text that cannot be printed safely
//   (`out` then holds a partial message and must be discarded); allocation
//   failures throw.
#pragma once

#include "orv_string.h"
#include "orv_types.h"
#include "orv_xml_tree.h"

namespace orv::network::sip {

struct print_options {
  // Lets '#' through unescaped in user parts (user, user parameters, the
  // Roster-Manager user); false writes it as "%23".
  bool keep_hash_in_user = false;
};

// Replaces `out` with the whole message: start line, header lines,
// Content-Length, empty line, body.
void print_message(string& out, const xml::tree& message, const print_options& options);
// Replaces `out` with the start line and the header lines (without the
// Content-Length line and the empty line).
void print_head(string& out, const xml::tree& message, const print_options& options);

// print_message and print_head for paths that must not throw on a peer's or
// a user's text (the send path, logs): false when the printer refuses the
// message, with `out` holding a partial message that must be discarded and
// `refusal` (when given) the printer's reason. Allocation failures still
// throw.
[[nodiscard]] bool try_print_message(string& out, const xml::tree& message, const print_options& options,
                                     string* refusal = nullptr);
[[nodiscard]] bool try_print_head(string& out, const xml::tree& message, const print_options& options,
                                  string* refusal = nullptr);

// Appends a name-addr: the display name quoted, "<", the "Uri" child, ">",
// then ";name=value" parameters (no "=" for an empty value). Returns `out`.
string& print_name_addr(string& out, const xml::tree& node, const print_options& options);
// Appends a "Uri" node: "scheme:user;userparams:password@host:port;params?headers",
// each part %-escaped by its RFC 3261 rule; a tel URI has no "@", host or
// port. Returns `out`.
string& print_uri(string& out, const xml::tree& uri, const print_options& options);

// The writer of one header node: appends its line or lines (joined by
// CR LF, without the last CR LF).
using header_writer = void (*)(string& out, const xml::tree& node, const print_options& options);

struct header_writer_row {
  const char* node;  // compared exactly
  header_writer write;
};

inline constexpr i32 header_writer_count = 38;
extern const header_writer_row header_writers[header_writer_count];

}  // namespace orv::network::sip
