// orv_sip_start_line.h: the first line of a SIP message read into the root
// of its tree (orv_sip_tree.h), and the normalisation of the "received"
// parameter that the message reader applies to every finished message.
//
// The readers check only what they need to split the line: the request line
// takes any method, URI and version text; the status line needs a version
// starting "SIP/" and a code of three digits. Stricter checks (a known
// version, a Request-URI without white space) are the reader's flaw checks
// (orv_sip_flaws.h), which keep the message.
// Thread: pure functions over the caller's tree.
// Errors: a line that does not split is the result false (the root may then
//   hold some attributes already; callers discard it); allocation failures
//   throw.
#pragma once

#include "orv_array_ref.h"
#include "orv_xml_tree.h"

namespace orv::network::sip {

// "method SP uri SP version": "method" is the text before the first space,
// "uri" the text up to the next space, "version" the rest of the line
// (spaces included). False when the line has fewer than two spaces.
[[nodiscard]] bool parse_request_line(xml::tree& root, string_const_ref line);

// "version SP code SP phrase": the version must be at least four characters
// and begin "SIP/", the code exactly three decimal digits, and the blank
// before the phrase must be there (the phrase may be empty). "phrase" is the
// rest with %XX escapes decoded (a '%' without two hex digits stays) and
// then every control byte but HTAB dropped, so that no line break or NUL
// from the wire reaches a log line or a reprinted status line.
[[nodiscard]] bool parse_status_line(xml::tree& root, string_const_ref line);

// Strips the square brackets around the "received" parameter of the topmost
// Via ("[2001:db8::1]" -> "2001:db8::1", as sent for IPv6 sources); a value
// without both brackets stays. A message without Via is left alone.
void normalize_received(xml::tree& message);

}  // namespace orv::network::sip
