/*
 * Translates both ways between an RTP payload type of a media description and a content type.
 * content_type_of() gets the encoding from rtpmap_of(), which prefers the a=rtpmap value over the
 * static table, then adds packet times and the fmtp text; for red it is called again, through
 * append_red_parameters(), for the dynamic types the fmtp names. add_payload_type() goes the other
 * way and fills the same rtpmap, fmtp, ptime and maxptime fields. The tables are constant, so what
 * changes lives in the caller's media description.
 */
#include "orv_sdp_payload.h"

#include <utility>

#include "orv_convert.h"
#include "orv_mime_parameters.h"
#include "orv_sdp_text.h"

namespace orv::sdp {
namespace {

// All fields are text because rtpmap_of() pastes them into an encoding. An empty `channels` leaves
// that part out: type 10 gives "L16/44100/2", type 11 "L16/44100".
struct static_entry {
  string_literal name;
  string_literal rate;
  string_literal channels;
};

// RFC 3551 tables 4 and 5, indexed by payload type; an empty name marks an
// unassigned (reserved or dynamic) number.
constexpr i32 static_limit = 35;
// The position is the payload type, so unassigned numbers need their empty entries; dropping one
// would shift the types behind it. G729 is the nineteenth entry and therefore type 18.
constexpr static_entry static_types[static_limit] = {
    {"PCMU", "8000", ""},  {"", "", ""},           {"", "", ""},          {"GSM", "8000", ""},
    {"G723", "8000", ""},  {"DVI4", "8000", ""},   {"DVI4", "16000", ""}, {"LPC", "8000", ""},
    {"PCMA", "8000", ""},  {"G722", "8000", ""},   {"L16", "44100", "2"}, {"L16", "44100", ""},
    {"QCELP", "8000", ""}, {"CN", "8000", ""},     {"MPA", "90000", ""},  {"G728", "8000", ""},
    {"DVI4", "11025", ""}, {"DVI4", "22050", ""},  {"G729", "8000", ""},  {"", "", ""},
    {"", "", ""},          {"", "", ""},           {"", "", ""},          {"", "", ""},
    {"", "", ""},          {"CelB", "90000", ""},  {"JPEG", "90000", ""}, {"", "", ""},
    {"nv", "90000", ""},   {"", "", ""},           {"", "", ""},          {"H261", "90000", ""},
    {"MPV", "90000", ""},  {"MP2T", "90000", ""},  {"H263", "90000", ""},
};

struct clock_rate_entry {
  string_literal encoding;
  string_literal rate;
};

// Audio encodings whose clock rate is not 8000 when a content type names
// none; any other audio encoding runs at 8000.
constexpr clock_rate_entry audio_clock_rates[] = {
    {"AMR-WB", "16000"},     {"BV32", "16000"},    {"G7221", "16000"},   {"G7291", "16000"},
    {"IP-MR_V2.5", "16000"}, {"PCMA-WB", "16000"}, {"PCMU-WB", "16000"}, {"VMR-WB", "16000"},
    {"L16", "44100"},        {"ATRAC3", "44100"},  {"G719", "48000"},    {"AMR-WB+", "72000"},
    {"MPA", "90000"},        {"MPA-ROBUST", "90000"},
};

string_const_ref text_of(const string_literal& literal) noexcept {
  return string_const_ref(literal.data, literal.length);
}

// Shared by both text overloads below, so they agree on which texts count as numbers.
bool parse_whole_int(i32& number, string_const_ref text) noexcept {
  return parse_int32(number, text);
}

bool starts_with_nocase(string_const_ref text, string_const_ref prefix) noexcept {
  // The size test comes first so that sub() stays inside the text. Callers put the slash into the
  // prefix: "red/" matches "RED/8000" but not "redx/8000".
  return text.size() >= prefix.size() && string::equals_nocase(text.sub(0, prefix.size()), prefix);
}

// Backslash-escapes a content type nested in a quoted parameter value. The
// first character (the media type's first letter) is never examined; a
// quote already escaped is left alone.
void append_escaped(string& out, string_const_ref text) {
  for (i32 i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i > 0 && (c == '\\' || (c == '"' && text[i - 1] != '\\'))) out.append("\\");
    out.append(c, 1);
  }
}

// RFC 2198 section 5: a=fmtp:<red pt> <pt>/<pt>/...: "; pt=\"0,96=\\\"audio/...\\\"\"".
void append_red_parameters(string& out, string_const_ref parameters, const media_description& media) {
  // With the fmtp text "0/96" and 96 mapped to "opus/48000", the result is ;
  // pt="0,96=\"audio/opus; rate=48000\"" when no packet times or fmtp for 96 are set. Type 0 is
  // static, so its number says enough.
  array<string_const_ref> parts;
  split(parts, parameters, "/", not_found, split_mode::trim_white_space);
  out.append("; pt=\"");
  for (i32 i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(",");
    out.append(parts[i]);
    // A redundant encoding that is itself red is named, never described: a
    // peer's "a=fmtp:96 96/96", or two red types naming each other, would
    // otherwise recurse without end. Other encodings do not recurse, so the
    // description is at most one level deep.
    if (is_static_payload_type(parts[i]) || starts_with_nocase(rtpmap_of(parts[i], media), "red/")) continue;
    const string described = content_type_of(parts[i], media);
    // A number without an encoding has nothing to describe and stays in the list as a bare number.
    if (described.empty()) continue;
    out.append("=\\\"");
    append_escaped(out, described);
    out.append("\\\"");
  }
  out.append("\"");
}

}  // namespace

string content_type_of(string_const_ref payload_type, const media_description& media) {
  const string encoding = rtpmap_of(payload_type, media);
  if (encoding.empty() || media.media.empty()) return string();
  // An rtpmap value has up to three parts in fixed order: "opus/48000/2" gives "audio/opus;
  // rate=48000; channels=2". The third part is a channel count for audio only, so other media
  // leave it out.
  string_const_ref parts[4];
  const i32 count = split(array_ref<string_const_ref>(parts), encoding, "/", split_mode::trim_white_space);
  string result(media.media);
  result.append("/").append(parts[0]);
  if (count >= 2) result.append("; rate=").append(parts[1]);
  if (count >= 3 && mime::is_audio(media.media)) result.append("; channels=").append(parts[2]);
  // Telephone events get no packet times, and their fmtp text is a bare event list such as "0-15"
  // rather than name=value pairs, so it is wrapped below as events="0-15". add_payload_type()
  // unwraps it again.
  const bool telephone_event = starts_with_nocase(encoding, "telephone-event/");
  if (!telephone_event) {
    if (!media.attributes.ptime.empty()) result.append("; ptime=").append(media.attributes.ptime);
    if (!media.attributes.maxptime.empty()) result.append("; maxptime=").append(media.attributes.maxptime);
  }
  const string* parameters = media.attributes.fmtp.find(payload_type);
  if (parameters == nullptr) return result;
  if (telephone_event) {
    result.append("; events=\"").append(*parameters).append("\"");
  } else if (starts_with_nocase(encoding, "red/")) {
    append_red_parameters(result, *parameters, media);
  } else {
    result.append("; ").append(*parameters);
  }
  return result;
}

bool is_static_payload_type(i32 number) noexcept {
  // Both range tests come before the table access, so the index is within 0 to 34 when it is used.
  if (number >= static_limit) return false;
  return number < 0 || static_types[number].name.length != 0;
}

bool is_static_payload_type(string_const_ref text) noexcept {
  i32 number = 0;
  return parse_whole_int(number, text) && is_static_payload_type(number);
}

bool static_payload_type(i32 number, string& name, string& rate, string& channels) {
  // The cast folds both range ends into one comparison: -1 becomes 4294967295 and fails the limit.
  // Outputs are assigned only after the checks, which keeps them untouched on false.
  const u32 index = static_cast<u32>(number);
  if (index >= static_cast<u32>(static_limit) || static_types[index].name.length == 0) return false;
  name = text_of(static_types[index].name);
  rate = text_of(static_types[index].rate);
  channels = text_of(static_types[index].channels);
  return true;
}

bool static_payload_type(string_const_ref text, string& name, string& rate, string& channels) {
  i32 number = 0;
  return parse_whole_int(number, text) && static_payload_type(number, name, rate, channels);
}

string rtpmap_of(string_const_ref payload_type, const media_description& media) {
  // Payload numbers have this meaning only under RTP profiles; in another protocol a format "0"
  // must not turn into PCMU. The substring test also accepts longer forms such as
  // "UDP/TLS/RTP/SAVPF".
  if (!contains_nocase(media.protocol, "RTP/AVP") && !contains_nocase(media.protocol, "RTP/SAVP")) return string();
  // The peer's own mapping wins, even for a number that the static table assigns.
  if (const string* value = media.attributes.rtpmap.find(payload_type)) return *value;
  string name;
  string rate;
  string channels;
  if (!static_payload_type(payload_type, name, rate, channels)) return string();
  name.append("/").append(rate);
  if (!channels.empty()) name.append("/").append(channels);
  return name;
}

bool add_payload_type(media_description& media, string_const_ref payload_type, const mime::content_type& type) {
  // Every refusal happens before the first write to `media`, which is what leaves the description
  // unchanged on false. Keep new checks above the assignments.
  if (!type.is_valid() || (mime::is_audio(type.type) && type.subtype_is("red"))) return false;
  if (!media.media.empty() && !string::equals_nocase(media.media, type.type)) return false;
  if (media.media.empty()) media.media = type.type;
  media.formats.push_back(string(payload_type));

  const small_string_map& parameters = type.parameters;
  string encoding(type.subtype);
  // find_index_nocase() answers size() for an absent key, hence the comparisons. The rtpmap parts
  // are positional, so channels are looked up only after a rate was found; otherwise "2" would be
  // read as the rate.
  const i32 rate = parameters.find_index_nocase("rate");
  if (rate < parameters.size()) {
    encoding.append("/").append(parameters.pair(rate).value);
    const i32 channels = parameters.find_index_nocase("channels");
    if (channels < parameters.size()) encoding.append("/").append(parameters.pair(channels).value);
  }
  media.attributes.rtpmap.set(payload_type, std::move(encoding));

  // Packet times belong to the whole media description, not to one payload type, so the first
  // content type that carries one sets it and later ones do not replace it.
  const i32 ptime = parameters.find_index_nocase("ptime");
  if (media.attributes.ptime.empty() && ptime < parameters.size()) media.attributes.ptime = parameters.pair(ptime).value;
  const i32 maxptime = parameters.find_index_nocase("maxptime");
  if (media.attributes.maxptime.empty() && maxptime < parameters.size()) {
    media.attributes.maxptime = parameters.pair(maxptime).value;
  }

  string format_parameters;
  if (is_audio_encoding(type, "telephone-event")) {
    const i32 events = parameters.find_index_nocase("events");
    if (events < parameters.size()) format_parameters = parameters.pair(events).value;
  } else {
    // What already went into the rtpmap or the packet times is skipped, so the fmtp does not
    // repeat it. "audio/opus; rate=48000; channels=2; useinbandfec=1" yields the rtpmap
    // "opus/48000/2" and the fmtp "useinbandfec=1".
    for (i32 i = 0; i < parameters.size(); ++i) {
      const small_string_map::entry& pair = parameters.pair(i);
      if (string::equals_nocase(pair.key, "rate") || string::equals_nocase(pair.key, "channels") ||
          string::equals_nocase(pair.key, "ptime") || string::equals_nocase(pair.key, "maxptime")) {
        continue;
      }
      if (!format_parameters.empty()) format_parameters.append("; ");
      mime::append_parameter(format_parameters, pair.key, pair.value);
    }
  }
  // Without remaining parameters no fmtp entry is made, so content_type_of() finds none and adds
  // nothing.
  if (!format_parameters.empty()) media.attributes.fmtp.set(payload_type, std::move(format_parameters));
  return true;
}

string_const_ref default_clock_rate(const mime::content_type& type) noexcept {
  // The results refer to constant text, not to `type`, so they stay valid after the content type
  // is gone.
  if (mime::is_audio(type.type)) {
    for (const clock_rate_entry& entry : audio_clock_rates) {
      if (type.subtype_is(text_of(entry.encoding))) return text_of(entry.rate);
    }
    return "8000";
  }
  if (mime::is_video(type.type)) return "90000";
  return string_const_ref();
}

bool is_audio_encoding(const mime::content_type& type, string_const_ref encoding) noexcept {
  return mime::is_audio(type.type) && type.subtype_is(encoding);
}

bool contains_nocase(string_const_ref text, string_const_ref pattern) noexcept {
  // The search answers the text's length when nothing matches, so only a smaller index is a hit.
  return !text.empty() && text.find_ignore_case(pattern) < text.size();
}

}  // namespace orv::sdp
