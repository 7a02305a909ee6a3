// Rtp_SessionSdpText.h: text rules that writing our media lines and reading
// theirs share (rtpmap texts, payload numbers, clock rates).
// Thread: pure functions.
// Errors: only growth of a text can throw.
#pragma once

#include "orv_string.h"
#include "orv_types.h"

namespace Rtp::SessionDescription {

// The RFC 4733 telephone-event payloads we offer and accept, one per clock
// rate, with our default payload number.
struct TelephoneEventRow {
  orv::u32 clockRate;
  const char* payload;
  const char* rtpmap;
};
inline constexpr TelephoneEventRow kTelephoneEvents[] = {
    {8000, "101", "telephone-event/8000"},
    {16000, "120", "telephone-event/16000"},
    {48000, "121", "telephone-event/48000"},
};

// The first index of `c` at or after `from`; the size when none.
orv::i32 findChar(orv::string_const_ref text, char c, orv::i32 from);
// The key of a payload map: ASCII letters folded to lower case, so rtpmap
// texts compare without regard to case.
orv::string lowerKey(orv::string_const_ref text);
// The text cut before a second "/" (a channel count goes), then "/2" after
// an "OPUS/" prefix of any case (RFC 7587 section 7 wants "opus/48000/2").
orv::string rtpmapForWriting(orv::string_const_ref text);
// The text cut before a second "/".
orv::string cutBeforeSecondSlash(orv::string_const_ref text);
// An rtpmap line is written for 34, under the setting, or for a number that
// is not a well-known static payload type.
bool needsRtpmap(orv::string_const_ref number, bool includeWellKnown);
// The decimal number after the first "/"; 0 when none.
orv::u32 clockRateOf(orv::string_const_ref rtpmap);

}  // namespace Rtp::SessionDescription
