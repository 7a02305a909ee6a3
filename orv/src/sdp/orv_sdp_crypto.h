// orv_sdp_crypto.h: the RFC 4568 (SDES) crypto attribute, read into an
// `orv::sdp::crypto` record and written back. Only the form is checked: tag,
// suite and lifetime stay texts, and which suites and key lengths are
// acceptable is for the RTP session to decide.
//
//   crypto:<tag> <suite> inline:<base64 key||salt>[|<lifetime>][|<mki>:<length>][;inline:...] [<session param>]...
//
// Tokens are separated by any run of spaces and tabs. A key must be valid
// base64 as a whole (padding optional) and decode to at least one byte: a
// key that is only partly base64 is refused rather than cut short, since a
// truncated master key would only fail later, and silently.
//
// Every failure is a false result that leaves the caller's record as it was.
// Thread: functions on caller-owned records.
// Errors: only growth can throw.
#pragma once

#include "orv_array.h"
#include "orv_array_ref.h"
#include "orv_sdp_model.h"
#include "orv_string.h"

namespace orv::sdp {

// The text starts with "crypto:" or "a=crypto:" (case matters). Fails on
// fewer than three tokens, bad key parameters (token three) or bad session
// parameters (tokens four on).
[[nodiscard]] bool parse_crypto(crypto& target, string_const_ref text);

// Key parameters joined by ";", each "inline:" key ["|" lifetime] ["|" mki
// ":" length]. With one "|" the text after it is the MKI when it holds a
// ":", else the lifetime. An MKI needs a ":" that is neither its first nor
// its last byte. Appends one element per key parameter, all or none.
[[nodiscard]] bool parse_key_params(array<key_param>& target, string_const_ref text);

// Tokens four on of the attribute (`tokens` holds all of them): "KDR=",
// "FEC_ORDER=", "FEC_KEY=" (key parameters, appended to `fec_key`), "WSH=";
// any other token goes to `other` as written. Fails only on a bad FEC_KEY.
[[nodiscard]] bool parse_crypto_session_params(crypto_session_params& target,
                                               array_const_ref<string_const_ref> tokens);

// "inline:<base64>[|<lifetime>][|<mki>:<length>]" per key, joined by ";".
void append_key_params(string& out, const array<key_param>& params);
// " KDR=", " WSH=", " FEC_ORDER=", " FEC_KEY=" when set, in that order, then
// " " and each further parameter.
void append_session_params(string& out, const crypto& value);
// "a=crypto:<tag> <suite> <key params><session params>\r\n".
void append_crypto(string& out, const crypto& value);

}  // namespace orv::sdp
