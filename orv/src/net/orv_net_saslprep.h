// orv_net_saslprep.h: the SASLprep profile of stringprep (RFC 4013), which
// STUN long-term credentials pass through before they are hashed (RFC 5389
// section 15.4): mapping (soft hyphen and other invisibles removed,
// non-ASCII spaces to U+0020), NFKC, and the prohibited and bidirectional
// checks. ICU's usprep does the work.
// Thread: thread-safe (the profile is opened once per process).
// Errors: false for text that is not UTF-8 or that the profile prohibits;
//   the output is then left unchanged.
#pragma once

#include "orv_string.h"

namespace orv::network {

[[nodiscard]] bool saslprep(string_const_ref utf8_text, string& out);

}  // namespace orv::network
