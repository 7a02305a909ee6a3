/*
 * Turns single SDP attribute texts into entries of the caller's model records. Each reader first
 * cuts off the attribute's name with value_after(), passing the length of the name with its colon
 * (5 for "fmtp:"). The value is then stored whole, split at its first space or split into words.
 * State lives only in the target, where a later line replaces or extends what an earlier one
 * stored.
 */
#include "orv_sdp_attributes.h"

#include <utility>

#include "orv_sdp_text.h"

namespace orv::sdp {
namespace {

using detail::find_byte;
using detail::split_words;
using detail::value_after;

// The value's parts around its first space; false when there is none.
bool split_first_space(string_const_ref value, string_const_ref& name, string_const_ref& rest) noexcept {
  const i32 space = find_byte(value, ' ');
  // The outputs stay as the caller set them here; parse_msid_semantic() and parse_msid_value()
  // preset the name to the whole value and rely on that.
  if (space == not_found) return false;
  name = value.sub(0, space);
  rest = value.sub(space + 1);
  return true;
}

void set_entry(text_map& target, string_const_ref key, string_const_ref value) {
  target.set(key, string(value));
}

void parse_format_entry(text_map& target, string_const_ref value) {
  string_const_ref format;
  string_const_ref rest;
  if (split_first_space(value, format, rest)) set_entry(target, format, rest);
}

void replace_words(text_list& target, string_const_ref value) {
  target.clear();
  split_words(target, value);
}

}  // namespace

void parse_fmtp(media_attributes& target, string_const_ref line) {
  parse_format_entry(target.fmtp, value_after(line, 5));
}

void parse_rtpmap(media_attributes& target, string_const_ref line) {
  parse_format_entry(target.rtpmap, value_after(line, 7));
}

void parse_group(group_map& target, string_const_ref line, string_const_ref prefix) {
  string_const_ref semantics;
  string_const_ref rest;
  // Tested before get(), so a line without identifiers leaves an earlier group alone.
  // "group:BUNDLE 0 1" stores "0" and "1" under "BUNDLE".
  if (!split_first_space(value_after(line, prefix.size()), semantics, rest)) return;
  replace_words(target.get(semantics), rest);
}

void parse_msid_semantic(group_map& target, string_const_ref line) {
  const string_const_ref value = value_after(line, 14);
  string_const_ref semantics = value;
  string_const_ref rest;
  const bool has_space = split_first_space(value, semantics, rest);
  text_list& ids = target.get(semantics);
  ids.clear();
  // Splitting an empty rest would add one empty word; the guard keeps the list empty for "WMS"
  // followed by a bare space.
  if (has_space && !rest.empty()) split_words(ids, rest);
}

void parse_maxptime(media_attributes& target, string_const_ref line) {
  target.maxptime = value_after(line, 9);
}

void parse_mid(media_attributes& target, string_const_ref line) {
  target.mid = value_after(line, 4);
}

void parse_msid_value(text_map& target, string_const_ref text) {
  const string_const_ref value = value_after(text, 5);
  string_const_ref identifier = value;
  string_const_ref data;
  // The result can be ignored because the presets cover a missing space: "msid:s1" stores empty
  // text under "s1", "msid:s1 t1" stores "t1".
  split_first_space(value, identifier, data);
  set_entry(target, identifier, data);
}

void parse_accept_types(media_attributes& target, string_const_ref line) {
  replace_words(target.accept_types, value_after(line, 13));
}

void parse_accept_wrapped_types(media_attributes& target, string_const_ref line) {
  replace_words(target.accept_wrapped_types, value_after(line, 21));
}

void parse_path(media_attributes& target, string_const_ref line) {
  replace_words(target.path, value_after(line, 5));
}

void parse_rtcp(media_attributes& target, string_const_ref line) {
  // RFC 3605: rtcp-attribute = "a=rtcp:" port [nettype space addrtype space
  // connection-address]
  string_const_ref words[5];
  // The longest valid form has four words; the fifth slot lets a surplus word show in the count,
  // which then matches neither branch below.
  const i32 count = split(array_ref<string_const_ref>(words), value_after(line, 5), " ", split_mode::trim_white_space);
  // Runs before any field is set, so a doubled space, which yields an empty word, drops the line
  // without a partial update.
  for (i32 i = 0; i < count; ++i) {
    if (words[i].empty()) return;
  }
  if (count == 1) {
    target.rtcp_port = words[0];
  } else if (count == 4) {
    auto_ptr<connection> address = new_connection();
    address->network_type = words[1];
    address->address_type = words[2];
    address->address = words[3];
    target.rtcp_port = words[0];
    target.rtcp_connection = std::move(address);
  }
}

void parse_ssrc(ssrc_map& target, string_const_ref line) {
  string_const_ref ssrc;
  string_const_ref rest;
  if (!split_first_space(value_after(line, 5), ssrc, rest)) return;
  // Lines of the same SSRC share one description: a cname line and an msid line each fill their
  // part of it.
  ssrc_description& description = target.get(ssrc);
  if (detail::starts_with(rest, "cname:")) {
    description.cname = value_after(rest, 6);
  } else if (detail::starts_with(rest, "msid:")) {
    parse_msid_value(description.msid, rest);
  } else {
    description.other.push_back(string(rest));
  }
}

}  // namespace orv::sdp
