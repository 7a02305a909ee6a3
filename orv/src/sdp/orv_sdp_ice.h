// orv_sdp_ice.h: the SDP text forms of ICE (RFC 5245 / RFC 8839): candidate,
// remote-candidates, legacy-candidate, ice-options lines, read into the
// model and written from it. Every value stays text: priorities, components
// and ports are converted by the media session, not here. The credentials
// (ice-ufrag, ice-pwd) and the ice-lite and ice-mismatch flags need no
// reader: the parser stores them directly.
//
// Readers take the whole attribute text (after "a="). No ICE line ever
// rejects a body: a line that fails its grammar adds nothing.
// Writers append whole lines, CR LF included; model texts are cut at CR, LF
// or NUL as everywhere in written SDP.
// Thread: functions on caller-owned records.
// Errors: only growth can throw.
#pragma once

#include "orv_array_ref.h"
#include "orv_sdp_model.h"
#include "orv_string.h"

namespace orv::sdp {

// "candidate:<foundation> <component> <transport> <priority> <address>
// <port> typ <type> [name value]...", split at every single space (two
// spaces make an empty token, which shifts "typ" out of place). "raddr" and
// "rport" fill the related fields; any other pair goes to `extensions`
// (a repeated name replaces its value in its first place); a last name
// without value is ignored. True fills the target; false leaves it alone.
[[nodiscard]] bool parse_candidate(candidate& target, string_const_ref text);

// "remote-candidates:<component> <address> <port>...": with a multiple of
// three words, appends one remote candidate per triple; else nothing.
void parse_remote_candidates(media_ice& target, string_const_ref line);

// "legacy-candidate:" with exactly ten words appends them; else nothing.
void parse_legacy_candidate(array<legacy_candidate>& target, string_const_ref line);

// "ice-options:<tag>...": the list is emptied, then filled with the words.
void parse_ice_options(text_list& target, string_const_ref line);

// "a=candidate:... typ <type>[ raddr <a>][ rport <p>][ <name> <value>]...\r\n".
void append_candidate(string& out, const candidate& value);
// "a=remote-candidates:<c> <a> <p> <c> <a> <p>...\r\n"; nothing when empty.
void append_remote_candidates(string& out, const array<remote_candidate>& values);
void append_legacy_candidate(string& out, const legacy_candidate& value);
// "a=ice-options:<tag> <tag>...\r\n" (nothing when empty), then
// "a=ice-ufrag:...\r\n" and "a=ice-pwd:...\r\n" each when not empty.
void append_ice_parameters(string& out, const text_list& options, const ice_credentials& credentials);

}  // namespace orv::sdp
