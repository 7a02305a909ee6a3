// orv_sdp_writer.h: an `orv::sdp::session_description` as SDP text, the only
// way the system produces SDP (offers and answers, their log entries, SIP
// and Jingle bodies).
//
// The line order is fixed by the model, not by the order in which
// attributes arrived: v, o, s, c, t; the session attributes (group,
// msid-semantic, ice-lite, ice-options, ice-ufrag, ice-pwd, raw lines,
// direction, setup, fingerprint); then per media description m, i, c, and
// its attributes (rtcp, rtcp-mux, rtpmap, fmtp, MSRP path and accept types,
// the file attributes, crypto, ICE, ptime, maxptime, mid, msid, raw lines,
// direction, setup, fingerprint, ssrc-group, ssrc). Empty fields are left
// out. Every line ends in CR LF.
//
// Texts are written as the model holds them, except that each is cut at its
// first CR, LF or NUL: a value that came from a peer, a setting or a display
// name can never add a line of its own. A field cut to nothing counts as
// empty, so the text read back writes the same text again. A value holding
// a space is written as it is and may read back split differently.
// Thread: reentrant.
// Errors: only growth of the text can throw.
#pragma once

#include "orv_array_ref.h"
#include "orv_sdp_model.h"
#include "orv_string.h"

namespace orv::sdp {

string write(const session_description& description);

// One line per group in map order: "a=<name>:<semantics>[ <id>]...\r\n".
void write_groups(string& out, const group_map& groups, string_const_ref name);

}  // namespace orv::sdp
