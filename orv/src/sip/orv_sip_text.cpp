#include "orv_sip_text.h"

#include <utility>

#include "orv_ascii.h"
#include "orv_check.h"
#include "orv_sip_chars.h"
#include "orv_sip_tree.h"
#include "orv_stable_string.h"
#include "orv_uri.h"

namespace orv::network::sip {

namespace {

bool is_one_of(char c, string_const_ref set) noexcept {
  for (const char s : set) {
    if (s == c) return true;
  }
  return false;
}

// Bytes written inside a quoted string without a backslash (RFC 3261 qdtext
// less the UTF-8 limits): HTAB, SP, "!", %x23-5B, %x5D-7E, %x80-FD.
bool is_plain_quoted(u8 c) noexcept {
  return c == '\t' || c == ' ' || c == '!' || (c >= 0x23 && c <= 0x5B) || (c >= 0x5D && c <= 0x7E) ||
         (c >= 0x80 && c <= 0xFD);
}

}  // namespace

bool is_unreserved(char c) noexcept {
  return ascii::is_alnum(c) || is_one_of(c, "-_.!~*'()");
}

bool is_header_char(char c) noexcept {
  return is_unreserved(c) || is_one_of(c, "[]/?:+$");
}

bool is_param_char(char c) noexcept {
  return is_unreserved(c) || is_one_of(c, "[]/:&+$");
}

bool is_token(string_const_ref text) noexcept {
  if (text.empty()) return false;
  for (const char c : text) {
    if (!chars::is(c, chars::token)) return false;
  }
  return true;
}

void set_param(small_string_map& params, string_const_ref text, char delimiter) {
  i32 split = 0;
  while (split < text.size() && text[split] != delimiter) ++split;
  const string_const_ref name = trim(text.sub(0, split));
  string_const_ref value = trim(text.sub(split + 1));
  if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'')) value = value.sub(1, value.size() - 2);
  // Names through the common words, values as texts of their own: nonces,
  // tags and the like would only crowd the process-wide pool.
  param_entry(params, name).value = sip_text(value);
}

string& append_quoted(string& out, string_const_ref text) {
  for (const char c : text) {
    if (c == '\r' || c == '\n') {
      throw_general_exception("sip::append_quoted: CR or LF cannot stand in a quoted string", ORV_HERE);
    }
  }
  out.reserve(out.size() + text.size() + 2);
  out.append('"', 1);
  for (const char c : text) {
    if (!is_plain_quoted(static_cast<u8>(c))) out.append('\\', 1);
    out.append(c, 1);
  }
  out.append('"', 1);
  return out;
}

string& strip_leading_zeros(string& text) {
  const i32 zeros = text.size() - skip_leading_zeros(text).size();
  return text.erase(0, zeros);
}

void trim_left(string& text) {
  i32 white = 0;
  while (white < text.size() && ascii::is_space(text[white])) ++white;
  text.erase(0, white);
}

string& append_unescaped(string& out, string_const_ref text) {
  return uri::decode_append(out, text, uri::encode_options{});
}

string& unescape(string& text) {
  if (text.find('%') == not_found) return text;
  string decoded;
  append_unescaped(decoded, text);
  text = std::move(decoded);
  return text;
}

}  // namespace orv::network::sip
