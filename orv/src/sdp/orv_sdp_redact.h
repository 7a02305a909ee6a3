// orv_sdp_redact.h: an SDP text fit for a log: the key-salt of every
// RFC 4568 key parameter ("inline:" up to the next space, "|", ";" or line
// end) is replaced by "********". Lifetime and MKI stay, so a log still
// shows which key parameter was sent; the keys never reach it.
// Thread: reentrant.
// Errors: only growth of the text can throw.
#pragma once

#include "orv_string.h"

namespace orv::sdp {

string redacted(string_const_ref sdp_text);

}  // namespace orv::sdp
