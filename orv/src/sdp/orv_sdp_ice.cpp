/*
 * Reads ICE attribute lines into the model and writes them back as whole lines. The readers for
 * candidates cut the line into words, check their number or the fixed word "typ", and only then
 * store, so a malformed line leaves the model as it was; parse_ice_options() has no form to check
 * and replaces its list at once. The writers put the fields in the order in which the readers take
 * them.
 */
#include "orv_sdp_ice.h"

#include <utility>

#include "orv_sdp_text.h"

namespace orv::sdp {
namespace {

using detail::append_field;
using detail::append_fields;
using detail::has_text;
using detail::split_words;
using detail::value_after;
using detail::word_reader;

}  // namespace

bool parse_candidate(candidate& target, string_const_ref text) {
  if (!detail::starts_with(text, "candidate:")) return false;
  // 10 is the length of "candidate:"; the 18, 17 and 12 given to value_after() below are the
  // lengths of the other names with their colons.
  word_reader words(text.sub(10));
  string_const_ref token[8];
  for (string_const_ref& t : token) {
    if (!words.next(t)) return false;
  }
  if (!(token[6] == "typ")) return false;
  candidate parsed;
  parsed.foundation = token[0];
  parsed.component = token[1];
  parsed.transport = token[2];
  parsed.priority = token[3];
  parsed.address = token[4];
  parsed.port = token[5];
  parsed.type = token[7];
  string_const_ref name;
  string_const_ref value;
  // The name is read before the value, so a last name without a value ends the loop before
  // anything is stored for it.
  while (words.next(name) && words.next(value)) {
    if (name == "raddr") {
      parsed.related_address = value;
    } else if (name == "rport") {
      parsed.related_port = value;
    } else {
      parsed.extensions[name].value = value;
    }
  }
  target = std::move(parsed);
  return true;
}

void parse_remote_candidates(media_ice& target, string_const_ref line) {
  array<string_const_ref> words;
  split_words(words, value_after(line, 18));
  // Tested before the first append: six words give two candidates, seven give none at all.
  if (words.size() % 3 != 0) return;
  for (i32 i = 0; i < words.size(); i += 3) {
    target.remote_candidates.push_back(remote_candidate{string(words[i]), string(words[i + 1]), string(words[i + 2])});
  }
}

void parse_legacy_candidate(array<legacy_candidate>& target, string_const_ref line) {
  array<string_const_ref> words;
  split_words(words, value_after(line, 17));
  if (words.size() != legacy_candidate::field_count) return;
  legacy_candidate parsed;
  for (i32 i = 0; i < legacy_candidate::field_count; ++i) parsed.fields[i] = words[i];
  target.push_back(std::move(parsed));
}

void parse_ice_options(text_list& target, string_const_ref line) {
  // A second ice-options line therefore replaces the first. The line must not be a view into one
  // of the list's own strings, which end here.
  target.clear();
  split_words(target, value_after(line, 12));
}

void append_candidate(string& out, const candidate& value) {
  out.append("a=candidate:");
  // "typ" stands at index 6, where parse_candidate() looks for it.
  append_fields(out, {value.foundation, value.component, value.transport, value.priority, value.address, value.port,
                      "typ", value.type});
  if (has_text(value.related_address)) {
    out.append(" raddr ");
    append_field(out, value.related_address);
  }
  if (has_text(value.related_port)) {
    out.append(" rport ");
    append_field(out, value.related_port);
  }
  for (i32 i = 0; i < value.extensions.size(); ++i) {
    out.append(" ");
    append_fields(out, {value.extensions.pair(i).key, value.extensions.pair(i).value});
  }
  out.append("\r\n");
}

void append_remote_candidates(string& out, const array<remote_candidate>& values) {
  if (values.empty()) return;
  out.append("a=remote-candidates:");
  for (i32 i = 0; i < values.size(); ++i) {
    if (i > 0) out.append(" ");
    append_fields(out, {values[i].component, values[i].address, values[i].port});
  }
  out.append("\r\n");
}

void append_legacy_candidate(string& out, const legacy_candidate& value) {
  out.append("a=legacy-candidate:");
  append_fields(out, array_const_ref<string>(value.fields));
  out.append("\r\n");
}

void append_ice_parameters(string& out, const text_list& options, const ice_credentials& credentials) {
  if (!options.empty()) {
    out.append("a=ice-options:");
    append_fields(out, options);
    out.append("\r\n");
  }
  if (has_text(credentials.ufrag)) {
    out.append("a=ice-ufrag:");
    append_field(out, credentials.ufrag);
    out.append("\r\n");
  }
  if (has_text(credentials.pwd)) {
    out.append("a=ice-pwd:");
    append_field(out, credentials.pwd);
    out.append("\r\n");
  }
}

}  // namespace orv::sdp
