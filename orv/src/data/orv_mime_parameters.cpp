#include "orv_mime_parameters.h"

#include "orv_stable_string.h"

namespace orv::mime {
namespace {

bool is_separator(char c) {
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

bool is_white(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

string_const_ref trim_end(string_const_ref text) {
  i32 end = text.size();
  while (end > 0 && is_white(text[end - 1])) --end;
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

namespace hidden {

string& format_parameter(string& out, string_const_ref name, string_const_ref value) {
  if (!is_token(name)) return out;
  out.append(name);
  if (value.empty()) return out;
  out.append("=");
  bool quote = false;
  for (const char c : value) quote = quote || is_separator(c);
  if (!quote) return out.append(value);
  out.append("\"");
  for (const char c : value) {
    if (c == '"' || c == '\\') out.append("\\");
    out.append(c, 1);
  }
  return out.append("\"");
}

small_string_map& parse_parameters(small_string_map& out, string_const_ref text) {
  i32 at = 0;
  const i32 size = text.size();
  while (at < size) {
    // One piece: up to a ";" outside quotes.
    i32 end = at;
    bool quoted = false;
    for (; end < size; ++end) {
      const char c = text[end];
      if (c == '"' && !(quoted && end > at && text[end - 1] == '\\')) quoted = !quoted;
      if (c == ';' && !quoted) break;
    }
    const string_const_ref piece = trim_end(text.sub(at, end - at));
    i32 equals = 0;
    while (equals < piece.size() && piece[equals] != '=') ++equals;
    const string_const_ref name = trim_end(piece.sub(0, equals));
    string value;
    if (equals + 1 < piece.size()) {
      i32 start = equals + 1;
      while (start < piece.size() && is_white(piece[start])) ++start;
      const string_const_ref raw = piece.sub(start);
      if (raw.size() >= 2 && raw[0] == '"' && raw[raw.size() - 1] == '"') {
        for (i32 i = 1; i < raw.size() - 1; ++i) {
          if (raw[i] == '\\' && i + 1 < raw.size() - 1) ++i;
          value.append(raw[i], 1);
        }
      } else {
        value = raw;
      }
    }
    out.get_or_add_nocase(name).value = stable_string(static_cast<string&&>(value));
    // Skip the separator and the blanks after it.
    at = end;
    while (at < size && (text[at] == ';' || text[at] == ' ' || text[at] == '\t')) ++at;
  }
  return out;
}

}  // namespace hidden
}  // namespace orv::mime
