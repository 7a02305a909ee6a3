// orv_sdp_payload.h: RTP payload types of a media description and the
// encodings they stand for: the static payload types of RFC 3551 (tables 4
// and 5), the encoding of a payload type from a=rtpmap or that table, and
// the translation between a payload type and a MIME-style content-type text
// (RFC 4855: "audio/opus; rate=48000; channels=2; useinbandfec=1"), which
// the codec descriptions read and the Jingle code builds media descriptions
// from. Encoding names and media types match ignoring ASCII case; numbers are
// read without regard to the process locale.
// Thread: pure functions and functions on caller-owned records.
// Errors: only growth can throw.
#pragma once

#include "orv_array_ref.h"
#include "orv_mime.h"
#include "orv_sdp_model.h"
#include "orv_string.h"
#include "orv_types.h"

namespace orv::sdp {

// True below 35 except 1, 2, 19 to 24, 27, 29 and 30 (negative numbers
// too). The text form needs the whole text to be a decimal integer in the
// 32-bit range (optional sign), else false.
bool is_static_payload_type(i32 number) noexcept;
bool is_static_payload_type(string_const_ref text) noexcept;

// The encoding name, clock rate and channel count (empty except for type 10)
// of an assigned static payload type; false, outputs untouched, otherwise
// (the number taken as unsigned; the text form needs a whole decimal number).
[[nodiscard]] bool static_payload_type(i32 number, string& name, string& rate, string& channels);
[[nodiscard]] bool static_payload_type(string_const_ref text, string& name, string& rate, string& channels);

// The encoding text of a payload type in an RTP media description (its
// protocol contains "RTP/AVP" or "RTP/SAVP", ignoring case): the a=rtpmap
// value, else "<name>/<rate>[/<channels>]" from the static table; empty
// otherwise.
string rtpmap_of(string_const_ref payload_type, const media_description& media);

// "<media>/<encoding>[; rate=..][; channels=..][; ptime=..][; maxptime=..]"
// and the fmtp parameters ("; events=\"...\"" for telephone-event, "; pt=\"...\""
// for RFC 2198 red, else "; " and the fmtp text). Empty when the payload
// type has no encoding or the description no media type. A red payload
// describes the dynamic payload types it names (each once, one level deep);
// a red payload named inside red is listed but not described, so payload
// types naming each other cannot recurse.
string content_type_of(string_const_ref payload_type, const media_description& media);

// Adds the payload type, described by a content type, to the media
// description: the format, its a=rtpmap ("<subtype>[/<rate>[/<channels>]]"),
// ptime and maxptime when the description has none, and the other
// parameters as its a=fmtp. False, and the description unchanged, when the
// content type is not valid, is audio/red, or has another media type than
// the description.
[[nodiscard]] bool add_payload_type(media_description& media, string_const_ref payload_type,
                                    const mime::content_type& type);

// The clock rate to assume when a content type carries none: "16000",
// "44100", "48000", "72000" or "90000" for the audio encodings listed in the
// .cpp, "8000" for other audio, "90000" for video, empty for other media.
string_const_ref default_clock_rate(const mime::content_type& type) noexcept;

// The media type is "audio" and the subtype equals the encoding name, both
// ignoring ASCII case.
bool is_audio_encoding(const mime::content_type& type, string_const_ref encoding) noexcept;

// The pattern occurs in the text ignoring ASCII case; an empty pattern occurs
// in every non-empty text and not in an empty one.
bool contains_nocase(string_const_ref text, string_const_ref pattern) noexcept;

}  // namespace orv::sdp
