#include "orv_mime_parameters.h"

#include <utility>

#include "orv_ascii.h"
#include "orv_incident.h"
#include "orv_stable_string.h"

namespace orv::mime {
namespace {

// The RFC 2045 tspecials.
bool is_separator(char c) noexcept {
  switch (c) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '@':
    case ',':
    case ';':
    case ':':
    case '\\':
    case '"':
    case '/':
    case '[':
    case ']':
    case '?':
    case '=':
      return true;
    default:
      return false;
  }
}

// Quoting keeps blanks and controls inside the value (a bare value would
// lose its outer white space when read back).
bool needs_quotes(char c) noexcept {
  const auto u = static_cast<unsigned char>(c);
  return is_separator(c) || u <= 0x20 || u == 0x7F;
}

bool breaks_the_line(char c) noexcept {
  return c == '\r' || c == '\n' || c == '\0';
}

string_const_ref trim_end(string_const_ref text) noexcept {
  i32 end = text.size();
  while (end > 0 && ascii::is_space(text[end - 1])) --end;
  return text.sub(0, end);
}

}  // namespace

bool is_token_byte(char c) noexcept {
  const auto u = static_cast<unsigned char>(c);
  return u >= 33 && u <= 126 && !is_separator(c);
}

bool is_token(string_const_ref text) noexcept {
  if (text.empty()) return false;
  for (const char c : text) {
    if (!is_token_byte(c)) return false;
  }
  return true;
}

string& append_parameter(string& out, string_const_ref name, string_const_ref value) {
  if (!is_token(name)) return out;
  bool quote = false;
  for (const char c : value) {
    if (breaks_the_line(c)) {
      // Written, the value would end the header line and start another
      // (header injection): refused like a bad name.
      if (auto log = incident::debug(ORV_HERE)) {
        log.append_message("orv::mime::append_parameter").append_message("\nParameter value breaks the line; not written.");
        log.set_attribute("Parameter Name", name);
      }
      return out;
    }
    quote = quote || needs_quotes(c);
  }
  out.append(name);
  if (value.empty()) return out;
  out.append("=");
  if (!quote) return out.append(value);
  out.append("\"");
  for (const char c : value) {
    if (c == '"' || c == '\\') out.append("\\");
    out.append(c, 1);
  }
  return out.append("\"");
}

void parse_parameter(small_string_map& parameters, string_const_ref piece, char separator) {
  i32 at = 0;
  while (at < piece.size() && piece[at] != separator) ++at;
  const string_const_ref name = trim_end(piece.sub(0, at));
  string value;
  if (at + 1 < piece.size()) {
    i32 start = at + 1;
    while (start < piece.size() && ascii::is_space(piece[start])) ++start;
    const string_const_ref text = piece.sub(start);
    const i32 last = text.size() - 1;
    if (text.size() >= 2 && text[0] == '"' && text[last] == '"') {
      // A backslash takes the byte after it as it is; one left before the
      // closing quote has nothing to take and is dropped.
      for (i32 i = 1; i < last; ++i) {
        if (text[i] == '\\') {
          if (++i == last) break;
        }
        value.append(text[i], 1);
      }
    } else {
      value = text;
    }
  }
  parameters.get_or_add_nocase(name).value = stable_string(std::move(value));
}

small_string_map& parse_parameters(small_string_map& parameters, string_const_ref list) {
  const i32 size = list.size();
  i32 at = 0;
  while (at < size) {
    // One piece: up to a semicolon outside quotes; inside them a backslash
    // escapes the next byte.
    i32 end = at;
    bool quoted = false;
    while (end < size) {
      const char c = list[end];
      if (quoted && c == '\\') {
        end += 2;
        continue;
      }
      if (c == '"') quoted = !quoted;
      if (c == ';' && !quoted) break;
      ++end;
    }
    if (end > size) end = size;
    parse_parameter(parameters, trim_end(list.sub(at, end - at)), '=');
    if (end >= size) break;
    at = end;
    while (at < size && (list[at] == ';' || list[at] == ' ' || list[at] == '\t')) ++at;
  }
  return parameters;
}

}  // namespace orv::mime
