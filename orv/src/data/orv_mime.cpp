/*
 * Splits header text into types, tokens and name/value pairs, and writes such values back out.
 * Both parse methods cut the value at the first ";", check what stands before it, read the rest
 * through parameters_after, and assign their members only after the checks have passed. The format
 * methods append to the caller's string and share format_parameters for the tail. parse_headers
 * works on a whole block of lines and fills a local map that replaces the output at the end.
 */
#include "orv_mime.h"

#include "orv_ascii.h"

#include <utility>

namespace orv::mime {
namespace hidden {

string_const_ref trim_end(string_const_ref text) noexcept {
  // Text made only of white space runs down to 0 and gives an empty result, which parse_headers
  // relies on to detect an empty name or value.
  i32 end = text.size();
  while (end > 0 && ascii::is_space(text[end - 1])) --end;
  return text.sub(0, end);
}

string_const_ref trim(string_const_ref text) noexcept {
  i32 start = 0;
  while (start < text.size() && ascii::is_space(text[start])) ++start;
  return trim_end(text.sub(start));
}

string& format_parameters(string& out, const small_string_map& parameters) {
  for (i32 i = 0; i < parameters.size(); ++i) {
    const small_string_map::entry& pair = parameters.pair(i);
    out.append(";");
    append_parameter(out, pair.key, pair.value);
  }
  return out;
}

}  // namespace hidden

namespace {

bool equals_name(string_const_ref text, string_const_ref name) noexcept {
  return text.size() == name.size() && string::equals_nocase(text, name);
}

i32 find_byte(string_const_ref text, char c, i32 from = 0) noexcept {
  for (i32 i = from; i < text.size(); ++i) {
    if (text[i] == c) return i;
  }
  // Not found is the size, not -1, so callers can pass the result straight to sub(0, n) and get
  // the whole text when there is no separator.
  return text.size();
}

// Reads the parameters that follow the first ";" of a header value.
small_string_map parameters_after(string_const_ref text, i32 semicolon) {
  // Skips a run of separators, so "a/b;; x=1" is read from "x=1". Without a ";" the caller passes
  // text.size() and the loop does not run.
  i32 at = semicolon;
  while (at < text.size() && (text[at] == ';' || ascii::is_blank(text[at]))) ++at;
  small_string_map parameters;
  // No result is looked at here, so a bad parameter list does not make the parse of the header
  // value fail.
  parse_parameters(parameters, text.sub(at));
  return parameters;
}

}  // namespace

bool is_application(string_const_ref text) noexcept {
  return equals_name(text, "application");
}
bool is_audio(string_const_ref text) noexcept {
  return equals_name(text, "audio");
}
bool is_image(string_const_ref text) noexcept {
  return equals_name(text, "image");
}
bool is_message(string_const_ref text) noexcept {
  return equals_name(text, "message");
}
bool is_multipart(string_const_ref text) noexcept {
  return equals_name(text, "multipart");
}
bool is_text(string_const_ref text) noexcept {
  return equals_name(text, "text");
}
bool is_video(string_const_ref text) noexcept {
  return equals_name(text, "video");
}

bool breaks_header_line(string_const_ref text) noexcept {
  for (const char c : text) {
    if (c == '\r' || c == '\n' || c == '\0') return true;
  }
  return false;
}

bool content_type::is_valid() const noexcept {
  return is_token(type) && is_token(subtype);
}

bool content_type::subtype_is(string_const_ref text) const noexcept {
  return string::equals_nocase(subtype, text);
}

bool content_type::parse(string_const_ref text) {
  const i32 semicolon = find_byte(text, ';');
  const string_const_ref media = hidden::trim_end(text.sub(0, semicolon));
  const i32 slash = find_byte(media, '/');
  // Rejects an empty type or subtype and a missing "/". For "text/" the slash is at 4 and size - 1
  // is 4; for "text" find_byte returns the size, 4, which is above 3; for empty media the slash is
  // 0.
  if (slash == 0 || slash >= media.size() - 1) return false;
  const string_const_ref new_type = media.sub(0, slash);
  const string_const_ref new_subtype = media.sub(slash + 1);
  if (!is_token(new_type) || !is_token(new_subtype)) return false;
  // Read into a local before the members are touched; each return of false lies above this line.
  small_string_map new_parameters = parameters_after(text, semicolon);
  type = new_type;
  subtype = new_subtype;
  parameters = std::move(new_parameters);
  return true;
}

string& content_type::format(string& out) const {
  // Needed although format_media_type checks again: without it an invalid type would write no
  // "type/subtype" but still get its parameters appended.
  if (!is_valid()) return out;
  format_media_type(out);
  return hidden::format_parameters(out, parameters);
}

string& content_type::format_media_type(string& out) const {
  if (!is_valid()) return out;
  return out.append(type).append("/").append(subtype);
}

bool content_disposition::parse(string_const_ref text) {
  const i32 semicolon = find_byte(text, ';');
  const string_const_ref new_value = hidden::trim_end(text.sub(0, semicolon));
  if (!is_token(new_value)) return false;
  small_string_map new_parameters = parameters_after(text, semicolon);
  value = new_value;
  parameters = std::move(new_parameters);
  return true;
}

string& content_disposition::format(string& out) const {
  if (!is_token(value)) return out;
  out.append(value);
  return hidden::format_parameters(out, parameters);
}

bool parse_headers(small_string_map& out, string_const_ref text) {
  small_string_map headers;
  i32 at = 0;
  while (at < text.size()) {
    while (at < text.size() && (text[at] == '\r' || text[at] == '\n')) ++at;
    // Line ends after the last header are no error, and an empty text succeeds with an empty map.
    if (at == text.size()) break;
    i32 end = at;
    while (end < text.size() && text[end] != '\r' && text[end] != '\n') ++end;
    const string_const_ref line = text.sub(at, end - at);
    // Only the first ":" splits the line, so "Host: a:80" gives the value "a:80".
    const i32 colon = find_byte(line, ':');
    if (colon == line.size()) return false;
    const string_const_ref name = hidden::trim(line.sub(0, colon));
    const string_const_ref value = hidden::trim(line.sub(colon + 1));
    if (name.empty() || value.empty()) return false;
    auto pair = make_auto<small_string_map::entry>();
    pair->key = name;
    pair->value = value;
    // Inserting at the end by index, rather than setting by key, keeps the order of the lines and
    // repeated names.
    headers.insert(headers.size(), std::move(pair));
    at = end;
  }
  out = std::move(headers);
  return true;
}

}  // namespace orv::mime
