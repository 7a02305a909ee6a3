// orv_sip_uri.h: reading "sip:", "sips:" and "tel:" URIs into the "Uri" node
// of the SIP message tree (orv_sip_tree.h).
//
// The node: attributes "scheme" ("sip", "sips" or "tel", lower case),
// "user" (SIP: the user part, unescaped; tel: the subscriber as written,
// visual separators kept), "password" (SIP, when the user part has ":";
// unescaped, may be empty), "host" (SIP: as written, never unescaped; an IPv6
// reference keeps its brackets), "port" (SIP: the digits of the first port),
// each present only when the URI has that part; children "Params" (URI
// parameters in order of first appearance; SIP names and values unescaped,
// tel as written), "Headers" (SIP, when the URI has "?": names and values
// unescaped) and "UserParams" (SIP: the parameters of a user part that reads
// as a telephone subscriber, as in 'sip:+1-212-555-0101;phone-context=x@h').
// A parameter without "=" has the empty value.
//
// Unescaped values may hold NUL and control bytes ('sip:a%00b@h'): they are
// length-counted stable strings; never hand them on as C strings.
// Syntax: the grammars in orv_sip_grammar.txt (RFC 3261 and RFC 3966 with
// the differences noted there).
// Thread: thread-safe: nothing is shared between threads (each thread keeps
//   its own readers for short texts between calls).
// Errors: rejection is the result false; allocation failures throw.
#pragma once

#include "orv_array_ref.h"
#include "orv_sip_grammar.h"
#include "orv_xml_tree.h"

namespace orv::network::sip {

// Reads a SIP, SIPS or tel URI, choosing the reader by the prefix ("sip:",
// "sips:" or "tel:", any case). On success `uri` is replaced as a whole by
// the new node (named "Uri") and true is returned; on failure `uri` is left
// unchanged. `path` chooses between the scanner of common shapes with the
// grammar readers behind it and the grammar readers alone; both give the
// same node for every text.
[[nodiscard]] bool parse_uri(xml::tree& uri, string_const_ref text,
                             grammar::read_path path = grammar::read_path::fast_first);

// Read a SIP/SIPS or a tel URI into the attributes and children of `uri`
// (found or created; its name is not touched). False, with `uri`
// unchanged, when the text is not such a URI. parse_sip_uri does not split
// a telephone-number user part (parse_uri does).
[[nodiscard]] bool parse_sip_uri(xml::tree& uri, string_const_ref text,
                                 grammar::read_path path = grammar::read_path::fast_first);
[[nodiscard]] bool parse_tel_uri(xml::tree& uri, string_const_ref text);

struct address_span;
struct address_list_spans;

// parse_uri of `text`, the URI of a name-addr element `entry` of `spans`
// (orv_sip_address.h): a node without attributes or children is filled from
// the parts the address scanner found, when it found them, without reading
// the text again. The same node and result as parse_uri(uri, text).
[[nodiscard]] bool parse_address_uri(xml::tree& uri, string_const_ref text, const address_span& entry,
                                     const address_list_spans& spans);

// What a text is as a SIP or SIPS URI, found without building a node: not
// one, one, or one with URI headers ("?"), which RFC 3261 section 19.1.1
// keeps out of a Request-URI.
enum class sip_uri_shape : u8 { invalid, plain, with_headers };
[[nodiscard]] sip_uri_shape classify_sip_uri(string_const_ref text);

}  // namespace orv::network::sip
