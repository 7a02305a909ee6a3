// orv_sdp_attributes.h: readers of the attribute values that the SDP parser
// lifts into the model besides ICE, crypto, fingerprints and file transfer:
// payload formats (rtpmap, fmtp), grouping (RFC 5888 group, RFC 5576
// ssrc-group), stream identification (mid, RFC 8830 msid and
// msid-semantic), maxptime, RFC 3605 rtcp, MSRP path and accept types
// (RFC 4975) and RFC 5576 ssrc.
//
// Each reader takes the whole attribute text (what follows "a=", starting
// with the attribute's name as the parser recognised it); it drops the name
// with its colon and the white space after it. Trailing white space is kept.
// A value that does not fit (a missing space, a wrong word count) is dropped
// without a message: the caller has already taken the line out of the raw
// attribute list, so it vanishes from the model.
//
// Two splits recur:
// - words: split at every single space, each word trimmed, empty words kept
//   ("0  1" gives "0", "", "1"; an empty value gives one empty word);
// - first space: the name before the first space character and the rest
//   after it, unchanged.
// Thread: functions on caller-owned records.
// Errors: only growth of the model can throw.
#pragma once

#include "orv_array_ref.h"
#include "orv_sdp_model.h"

namespace orv::sdp {

// "fmtp:<format> <parameters>" and "rtpmap:<format> <encoding>": the rest
// after the first space is stored under the format, replacing an earlier
// entry; without a space nothing is stored.
void parse_fmtp(media_attributes& target, string_const_ref line);
void parse_rtpmap(media_attributes& target, string_const_ref line);

// "<prefix><semantics> <id> <id>...", with prefix "group:" or
// "ssrc-group:": the group of that semantics (ignoring case) gets the words
// of the rest, replacing its earlier list; without a space (no identifier)
// nothing is stored.
void parse_group(group_map& target, string_const_ref line, string_const_ref prefix);

// "msid-semantic:<semantics>[ <id>...]": the group's list is emptied, then
// filled with the words after the first space when anything follows it
// (so "WMS" alone records the semantics with no identifiers).
void parse_msid_semantic(group_map& target, string_const_ref line);

// "maxptime:<value>" and "mid:<value>": the value replaces the field.
void parse_maxptime(media_attributes& target, string_const_ref line);
void parse_mid(media_attributes& target, string_const_ref line);

// "msid:<identifier>[ <application data>]" (also the msid of an a=ssrc
// line): target[identifier] = application data (empty without a space).
void parse_msid_value(text_map& target, string_const_ref text);

// "accept-types:", "accept-wrapped-types:", "path:": the list is emptied,
// then filled with the words of the value.
void parse_accept_types(media_attributes& target, string_const_ref line);
void parse_accept_wrapped_types(media_attributes& target, string_const_ref line);
void parse_path(media_attributes& target, string_const_ref line);

// "rtcp:<port>" sets the port and keeps an earlier rtcp connection;
// "rtcp:<port> <net> <addrtype> <address>" sets both. Any other word count,
// or an empty word, stores nothing.
void parse_rtcp(media_attributes& target, string_const_ref line);

// "ssrc:<ssrc> <attribute>": the SSRC's description is created when new
// (even when nothing else is stored); a rest starting "cname:" sets the
// cname (leading white space after the colon skipped), one starting "msid:"
// goes to parse_msid_value(), anything else is appended to `other` as
// written. Both prefixes compare case-sensitively. No space: nothing.
void parse_ssrc(ssrc_map& target, string_const_ref line);

}  // namespace orv::sdp
