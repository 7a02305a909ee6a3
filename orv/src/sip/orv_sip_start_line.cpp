#include "orv_sip_start_line.h"

#include <utility>

#include "orv_sip_tree.h"
#include "orv_string.h"

namespace orv::network::sip {

namespace {

i32 find_char(string_const_ref text, char c, i32 from) noexcept {
  for (i32 i = from; i < text.size(); ++i) {
    if (text[i] == c) return i;
  }
  return not_found;
}

i32 hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_digit(char c) noexcept {
  return c >= '0' && c <= '9';
}

// Control bytes (C0 and DEL) other than HTAB: never kept in a reason phrase.
bool is_dropped_control(u8 c) noexcept {
  return (c < 0x20 && c != '\t') || c == 0x7F;
}

// The phrase with %XX decoded, one pass from the left, then control bytes
// dropped; a phrase without '%' and without controls is taken as it is (a
// common phrase shares its word's block).
stable_string decoded_phrase(string_const_ref text) {
  bool plain = true;
  for (const char c : text) {
    if (c == '%' || is_dropped_control(static_cast<u8>(c))) plain = false;
  }
  if (plain) return sip_text(text);
  string out;
  out.reserve(text.size());
  for (i32 i = 0; i < text.size(); ++i) {
    u8 byte = static_cast<u8>(text[i]);
    if (byte == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      byte = static_cast<u8>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    }
    if (!is_dropped_control(byte)) out.append(static_cast<char>(byte), 1);
  }
  return stable_string(std::move(out));
}

// The first child named `name`, or null; the pointer comparison of ==
// settles the interned names of a reader's tree without reading text.
xml::tree* first_named(const xml::tree& parent, const stable_string& name) noexcept {
  for (xml::tree* node : parent.children) {
    if (node->name == name) return node;
  }
  return nullptr;
}

}  // namespace

bool parse_request_line(xml::tree& root, string_const_ref line) {
  const i32 first = find_char(line, ' ', 0);
  if (first == not_found) return false;
  const i32 second = find_char(line, ' ', first + 1);
  if (second == not_found) return false;
  const interned_names& n = interned_names::get();
  small_string_map& attributes = root.attributes;
  const bool building = attributes.empty();
  set_attribute(attributes, building, n.method, sip_word(line.sub(0, first)));
  set_attribute(attributes, building, n.request_uri, sip_text(line.sub(first + 1, second - first - 1)));
  set_attribute(attributes, building, n.version, sip_word(line.sub(second + 1)));
  return true;
}

bool parse_status_line(xml::tree& root, string_const_ref line) {
  const i32 first = find_char(line, ' ', 0);
  if (first == not_found) return false;
  const i32 second = find_char(line, ' ', first + 1);
  if (second == not_found) return false;
  const string_const_ref version = line.sub(0, first);
  const string_const_ref code = line.sub(first + 1, second - first - 1);
  if (version.size() < 4 || !(version.sub(0, 4) == string_const_ref("SIP/"))) return false;
  if (code.size() != 3 || !is_digit(code[0]) || !is_digit(code[1]) || !is_digit(code[2])) return false;
  const interned_names& n = interned_names::get();
  small_string_map& attributes = root.attributes;
  const bool building = attributes.empty();
  set_attribute(attributes, building, n.version, sip_word(version));
  set_attribute(attributes, building, n.code, sip_text(code));
  set_attribute(attributes, building, n.phrase, decoded_phrase(line.sub(second + 1)));
  return true;
}

void normalize_received(xml::tree& message) {
  const interned_names& n = interned_names::get();
  // Looked up, not created: a Via without parameters keeps its layout.
  xml::tree* via = first_named(message, n.headers);
  if (via != nullptr) via = first_named(*via, n.via_list);
  if (via != nullptr) via = first_named(*via, n.via);
  xml::tree* const params_node = via != nullptr ? first_named(*via, n.params) : nullptr;
  if (params_node == nullptr) return;
  small_string_map& params = params_node->attributes;
  i32 at = 0;
  while (at < params.size() && !(params.pair(at).key == n.received)) ++at;
  if (at == params.size()) return;
  small_string_map::entry& received = params.pair(at);
  const string_const_ref value = received.value;
  if (value.size() >= 2 && value[0] == '[' && value[value.size() - 1] == ']') {
    received.value = stable_string(value.sub(1, value.size() - 2));
  }
}

}  // namespace orv::network::sip
