/*
 * Sorts dialled text into a number or a URI once, at construction, and answers later questions
 * from the stored kind and text. The constructor trims and cleans, reads_as_number() decides the
 * kind, and only a number then passes through the character filter. The scheme, user and host are
 * searched for again on every call and returned as views into the stored text, so they must not
 * outlive it. Comparison and to_uri() build on those pieces.
 */
#include "orv_dial_string.h"

#include <utility>

#include "orv_ascii.h"
#include "orv_unicode.h"

namespace orv {
namespace {

bool is_dial_character(char c) {
  return ascii::is_digit(c) || c == '*' || c == '#' || c == ',' || c == '+' || c == ';';
}

bool is_separator(char c) {
  return c == '-' || c == '(' || c == ')' || c == '/' || c == '.';
}

// Whether every character of the text may stand in a phone number, and
// whether a digit occurs.
bool reads_as_number(string_const_ref text) {
  bool digit = false;
  i32 at = 0;
  while (at < text.size()) {
    u32 code_point = 0;
    const i32 length = utf8::decode(code_point, text.sub(at));
    // A zero length has to end the scan, because the index would otherwise never advance.
    if (length == 0 || (code_point >= 0xD800 && code_point <= 0xDFFF) || code_point > 0x10FFFF) return false;
    at += length;
    // White space is skipped before the ASCII test, so a space outside ASCII does not make a
    // number a URI.
    if (unicode::is_white_space(code_point)) continue;
    if (code_point > 0x7F) return false;
    const char c = static_cast<char>(code_point);
    if (!is_dial_character(c) && !is_separator(c)) return false;
    digit = digit || unicode::is_decimal_digit(code_point);
  }
  // Without a digit, a text such as "*#" is not a number and becomes a URI.
  return digit;
}

// The index of the ":" that ends a scheme, or not_found.
i32 scheme_end(string_const_ref text) {
  static constexpr char kSchemeCharacters[] = "abcdefghijklmnopqrstuvwxyz0123456789+-.";
  const i32 end = text.find_first_not_of_ignore_case(kSchemeCharacters);
  // The index is used only inside the text and past its first character: "tel:5" gives 3, ":5" has
  // no scheme.
  return end < text.size() && end > 0 && text[end] == ':' ? end : not_found;
}

}  // namespace

string filter_dial_characters(string_const_ref text) {
  return dial_string::filter_dial_characters(string(text));
}

string dial_string::filter_dial_characters(string&& text) {
  string kept(std::move(text));
  i32 write = 0;
  for (i32 read = 0; read < kept.size(); ++read) {
    // The write index never passes the read index, so the string is compacted in place.
    if (is_dial_character(kept[read])) kept[write++] = kept[read];
  }
  kept.resize(write);
  return kept;
}

dial_string::dial_string(string&& text) {
  string cleaned(trim(text));
  text = string();
  utf8::remove_invalid_and_direction_marks(cleaned);
  if (cleaned.empty()) return;
  const string_const_ref view = cleaned.ref();
  const bool uri_prefix = view.sub(0, 4) == "sip:" || view.sub(0, 4) == "tel:" || view.sub(0, 5) == "sips:";
  if (!uri_prefix && reads_as_number(view)) {
    kind_ = phone_number;
    text_ = filter_dial_characters(std::move(cleaned));
    return;
  }
  kind_ = uri;
  text_ = std::move(cleaned);
}

bool dial_string::is_phone_number(string_const_ref text) {
  return !text.empty() && reads_as_number(text);
}

string_const_ref dial_string::scheme() const {
  if (kind_ != uri) return string_const_ref();
  const i32 end = scheme_end(text_);
  return end == not_found ? string_const_ref() : text_.ref().sub(0, end);
}

string_const_ref dial_string::user_part() const {
  if (kind_ != uri) return text_.ref();
  const i32 end = scheme_end(text_);
  const string_const_ref after = end == not_found ? text_.ref() : text_.ref().sub(end + 1);
  for (i32 i = 0; i < after.size(); ++i) {
    if (after[i] == '@') return after.sub(0, i);
  }
  return after;
}

string_const_ref dial_string::host_part() const {
  if (kind_ != uri) return string_const_ref();
  const i32 at = text_.find('@');
  return at == not_found ? string_const_ref() : text_.ref().sub(at + 1);
}

bool dial_string::operator==(const dial_string& other) const {
  if (kind_ == other.kind_ && text_ == other.text_) return true;
  // Two URIs with hosts must match in full, so "sip:bob@a" differs from "sips:bob@a", while the
  // number "123" equals "tel:123" by user part.
  if (kind_ == uri && other.kind_ == uri && !host_part().empty() && !other.host_part().empty()) return false;
  return user_part() == other.user_part();
}

string dial_string::to_uri(string_const_ref default_scheme, string_const_ref domain) const {
  const i32 end = kind_ == uri ? scheme_end(text_) : not_found;
  string out(end == not_found ? default_scheme : text_.ref().sub(0, end));
  if (!out.empty()) out.append(":");
  // An "@" with nothing after it counts as no host: "bob@" with "sip" and domain "d" gives
  // "sip:bob@d".
  if (!host_part().empty()) {
    out.append(end == not_found ? text_.ref() : text_.ref().sub(end + 1));
  } else {
    out.append(user_part()).append("@").append(domain);
  }
  return out;
}

}  // namespace orv
