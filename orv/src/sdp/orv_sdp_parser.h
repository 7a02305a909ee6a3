// orv_sdp_parser.h: SDP text (RFC 4566 line format) into an
// `orv::sdp::session_description`. The SIP and XMPP call layers hand it the
// bodies they receive and refuse a body it rejects.
//
// Lines end in CR, LF or both; blank lines are skipped and the last line
// needs no line end. Every line is a type letter, "=" and a value. The text
// is taken as bytes; no character set is assumed, nothing is converted to a
// number or range-checked (a port that is not a number stays a text).
//
// Session part: "v=" first (its value holds no space), then o=, s=, i=, u=,
// e=, p=, c=, b=, t=, r=, z=, k= in any order, with at most one o, s and c
// line; o= and s= are required before the first a= or m= line. Real peers
// send c= after t=, c= before s=, or no t= at all, and a softphone that
// refused them would fail the call; a second c=, o= or s= is still refused.
// Then the session a= lines, then the media descriptions, each in the order
// m=, i=, c= (any number), b= (any number), k=, a= (any number). A media
// description without c= needs a session c= or the port "0" (a refused
// stream). The line types i (session), u, e, p, b, r, z and k are not
// kept; any other letter rejects the text.
//
// Values split into fields at single spaces (two spaces make an empty
// field): o= six fields, c= three, t= two, m= media, port ("port/count"),
// protocol and at least one format (possibly empty).
//
// Attribute lines are recognised by their name (exact bytes) at their level
// and lifted into typed fields (orv_sdp_attributes.h, orv_sdp_ice.h,
// orv_sdp_crypto.h, orv_sdp_file.h); direction and setup lines compare whole
// ignoring ASCII case; the MSRP path and accept types only in a media
// description whose protocol ends in "/MSRP". A recognised line whose value
// does not parse is dropped, never kept raw and never a reason to reject
// the text. Every other attribute line is kept verbatim in `other`.
// Thread: reentrant; the parse owns nothing after it returns.
// Errors: false for a rejected text; allocation failures throw.
#pragma once

#include "orv_array_ref.h"
#include "orv_sdp_model.h"

namespace orv::sdp {

// True: the text was accepted and `target` holds it (what it held before is
// discarded). False: the text was rejected (also when empty) and `target`
// is left as it was. A text made only of line ends is accepted as an empty
// description.
[[nodiscard]] bool parse(session_description& target, string_const_ref text);

}  // namespace orv::sdp
