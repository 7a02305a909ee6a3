// harness_identity.h: the key-exchange engine settings of the harness's
// networks: a DTLS certificate made at start (a fresh P-256 key, signed by
// itself, valid from a year before to a year after now), the DTLS versions,
// TLS suites, curve and SRTP profiles it offers, and the ZRTP algorithm
// lists, retransmissions and time-out of the default settings.
// Thread: the caller's.
// Errors: a key that cannot be made or sign ends the process (exit 3).
#pragma once

#include "Rtp_Settings.h"

namespace harness {

void harnessMediaSecurity(Rtp::Settings::Srtp& srtp, Rtp::Settings::Zrtp& zrtp);

}  // namespace harness
