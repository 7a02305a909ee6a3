#include "orv_sip_header_parsers.h"

#include <cstring>
#include <utility>

#include "orv_ascii.h"
#include "orv_check.h"
#include "orv_incident.h"
#include "orv_sip_chars.h"
#include "orv_sip_slot_hash.h"
#include "orv_sip_start_line.h"
#include "orv_sip_text.h"
#include "orv_sip_tree.h"
#include "orv_sip_uri.h"

namespace orv::network::sip {

using layer::message::parser;

namespace {

// ---------------------------------------------------------------------------
// Text rules shared by the parsers.

// Every separator set of these rules holds bytes below 64 (blanks and
// punctuation): a set becomes a 64-bit mask once per call, and testing a
// byte is one shift instead of a loop over the set.
u64 set_mask(string_const_ref set) noexcept {
  u64 mask = 0;
  for (const char s : set) {
    ORV_ASSERT(static_cast<u8>(s) < 64);
    mask |= u64{1} << static_cast<u8>(s);
  }
  return mask;
}

bool in_mask(char c, u64 mask) noexcept {
  const u8 b = static_cast<u8>(c);
  return b < 64 && ((mask >> b) & 1) != 0;
}

// The first position at or after `from` whose byte is in `set`; size() when
// there is none.
i32 find_any(string_const_ref text, i32 from, string_const_ref set) noexcept {
  const u64 mask = set_mask(set);
  for (i32 i = from; i < text.size(); ++i) {
    if (in_mask(text[i], mask)) return i;
  }
  return text.size();
}

// The first position at or after `from` whose byte is not in `set`.
i32 skip_set(string_const_ref text, i32 from, string_const_ref set) noexcept {
  const u64 mask = set_mask(set);
  while (from < text.size() && in_mask(text[from], mask)) ++from;
  return from;
}

// The next `separator` at or after `from` outside double quotes; size() when
// there is none. A quote flips the in-quotes state, except one preceded by
// a backslash while inside quotes.
i32 find_outside_quotes(string_const_ref text, i32 from, char separator) noexcept {
  bool quoted = false;
  for (i32 i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      if (!(quoted && i > from && text[i - 1] == '\\')) quoted = !quoted;
    } else if (c == separator && !quoted) {
      return i;
    }
  }
  return text.size();
}

// trim(), inline: the name and the value of every header line go through
// it, and most have nothing or one blank to drop.
[[gnu::always_inline]] inline string_const_ref trim_line_part(const char* first, const char* last) noexcept {
  while (first < last && ascii::is_space(*first)) ++first;
  while (last > first && ascii::is_space(last[-1])) --last;
  return string_const_ref(first, static_cast<i32>(last - first));
}

string_const_ref trim_right(string_const_ref text) noexcept {
  i32 end = text.size();
  while (end > 0 && ascii::is_space(text[end - 1])) --end;
  return text.sub(0, end);
}

// Parameters split at `separator` outside quotes, each stored by the
// parameter rule (set_param with "="), skipping `skip` after each.
void read_params(small_string_map& params, string_const_ref text, i32 from, char separator, string_const_ref skip) {
  i32 at = from;
  while (at < text.size()) {
    const i32 end = find_outside_quotes(text, at, separator);
    set_param(params, text.sub(at, end - at), '=');
    at = skip_set(text, end, skip);
  }
}

// The media-type rule's parameters: from `at`, skip "; \t", then pieces up
// to ';' outside quotes.
void read_semicolon_params(small_string_map& params, string_const_ref text, i32 at) {
  read_params(params, text, skip_set(text, at, "; \t"), ';', "; \t");
}

// The value in ASCII upper or lower case, in the parser's scratch.
enum class letter_case : u8 { upper, lower, kept };
// Tokens mostly arrive in their case already: then the text itself is
// returned and nothing is copied. The letters to change are those in
// [first, first + 25]; changing one flips its 0x20 bit.
string_const_ref mapped_case(string& scratch, string_const_ref text, letter_case mapping) {
  if (mapping == letter_case::kept) return text;
  const u8 first = mapping == letter_case::lower ? u8{'A'} : u8{'a'};
  const auto changes = [first](char c) noexcept { return static_cast<u8>(static_cast<u8>(c) - first) < 26; };
  i32 at = 0;
  while (at < text.size() && !changes(text[at])) ++at;
  if (at == text.size()) return text;
  scratch.assign(text);
  char* const out = scratch.data();
  for (i32 i = at; i < text.size(); ++i) {
    out[i] = static_cast<char>(out[i] ^ (changes(out[i]) ? 0x20 : 0));
  }
  return scratch;
}

// The first child `name` of `headers` by pointer or text, or null; while
// the parser reads a header section whose nodes all carry the table's
// interned names, or names no table name equals, by pointer alone.
[[gnu::noinline]] xml::tree* scan_header_children(const parser& p, const xml::tree& headers,
                                                  const stable_string& name) noexcept {
  if (p.table_names_only()) {
    for (xml::tree* existing : headers.children) {
      if (existing->name.data() == name.data()) return existing;
    }
    return nullptr;
  }
  for (xml::tree* existing : headers.children) {
    if (existing->name == name) return existing;
  }
  return nullptr;
}

// The first child `name` of `headers`, or null. A table name (`slot` >= 0)
// is looked up among the nodes the parser remembers while those are all
// there are (table_names_only()).
[[gnu::always_inline]] inline xml::tree* find_header_child(const parser& p, const xml::tree& headers,
                                                           const stable_string& name, i32 slot) noexcept {
  if (slot >= 0 && p.table_names_only()) return p.table_node(slot);
  return scan_header_children(p, headers, name);
}

// A node just appended to `headers`, remembered under its table name.
xml::tree& remember(parser& p, xml::tree& node, i32 slot) noexcept {
  if (slot >= 0) p.remember_table_node(slot, node);
  return node;
}

[[gnu::noinline]] xml::tree& append_header_child(parser& p, xml::tree& headers, const stable_string& name, i32 slot) {
  return remember(p, headers.children.emplace_back(name), slot);
}

// The first child `name` of `headers`, appended when missing.
[[gnu::always_inline]] inline xml::tree& header_child(parser& p, xml::tree& headers, const stable_string& name,
                                                      i32 slot) {
  if (xml::tree* existing = find_header_child(p, headers, name, slot)) return *existing;
  return append_header_child(p, headers, name, slot);
}

// The node `name` of `headers`, built by `fill(node)` (false: refused).
// Most messages have one line of such a header: the node is then built in
// its place at the end and dropped again when refused. A later line builds
// a fresh node beside the tree, which replaces the old one (keeping its
// place) only once accepted.
template <class Fill>
bool build_replacing(parser& p, xml::tree& headers, const stable_string& name, i32 slot, Fill fill) {
  if (xml::tree* existing = find_header_child(p, headers, name, slot)) {
    xml::tree fresh(name);
    if (!fill(fresh)) return false;
    existing->swap(fresh);
    return true;
  }
  xml::tree& node = headers.children.emplace_back(name);
  bool accepted = false;
  try {
    accepted = fill(node);
  } catch (...) {
    (void)headers.children.release_last();
    throw;
  }
  if (!accepted) {
    (void)headers.children.release_last();
    return false;
  }
  remember(p, node, slot);
  return true;
}

const stable_string& params_name() {
  return interned_names::get().params;
}

// ---------------------------------------------------------------------------
// The rules, one function each (the table below says which header uses which).

bool default_rule(parser& p, xml::tree& headers, const header_names& names, string_const_ref value) {
  header_child(p, headers, names.node, names.node_slot).data = sip_text(value);
  return true;
}

bool number_rule(parser& p, xml::tree& headers, const header_names& names, string_const_ref value) {
  header_child(p, headers, names.node, names.node_slot).data = sip_text(skip_leading_zeros(value));
  return true;
}

// Content-Length: a number; the parser remembers whether two lines disagree.
bool content_length_rule(parser& p, xml::tree& headers, const header_names& names, string_const_ref value) {
  p.note_content_length(skip_leading_zeros(value));
  return number_rule(p, headers, names, value);
}

// Tokens split at ',' (no quotes), each a child of the list named by the
// token; blanks before a comma stay in the token.
bool token_list(parser& p, xml::tree& headers, const header_names& names, string_const_ref value, letter_case mapping) {
  xml::tree& list = header_child(p, headers, names.list, names.list_slot);
  i32 commas = 0;
  for (const char c : value) commas += c == ',' ? 1 : 0;
  list.children.reserve(list.children.size() + commas + 1);
  i32 at = 0;
  while (at < value.size()) {
    const i32 end = find_any(value, at, ",");
    list.children.emplace_back(sip_word(mapped_case(p.scratch(), value.sub(at, end - at), mapping)));
    at = skip_set(value, end, ", \t");
  }
  return true;
}
bool token_list_upper(parser& p, xml::tree& headers, const header_names& names, string_const_ref value) {
  return token_list(p, headers, names, value, letter_case::upper);
}
bool token_list_lower(parser& p, xml::tree& headers, const header_names& names, string_const_ref value) {
  return token_list(p, headers, names, value, letter_case::lower);
}
bool token_list_kept(parser& p, xml::tree& headers, const header_names& names, string_const_ref value) {
  return token_list(p, headers, names, value, letter_case::kept);
}

// One element per line: the scheme as "method", then the ','-separated
// parameters (the commas of a line separate parameters, not credentials).
bool credentials_list(parser& p, xml::tree& headers, const header_names& names, string_const_ref value) {
  const interned_names& n = interned_names::get();
  xml::tree& element = header_child(p, headers, names.list, names.list_slot).children.emplace_back(names.node);
  const i32 blank = find_any(value, 0, " \t");
  attribute(element.attributes, n.method).value = sip_word(value.sub(0, blank));
  xml::tree& params = element.children.emplace_back(params_name());
  read_params(params.attributes, value, skip_set(value, blank, " \t"), ',', ", \t");
  return true;
}

// A scheme word only when a blank comes before the first '='.
bool authentication_info(parser& p, xml::tree& headers, const header_names& names, string_const_ref value) {
  const interned_names& n = interned_names::get();
  xml::tree& node = header_child(p, headers, names.node, names.node_slot);
  const i32 equals = find_any(value, 0, "=");
  const i32 blank = find_any(value, 0, " \t");
  i32 at = 0;
  if (blank < equals) {
    attribute(node.attributes, n.method).value = sip_word(value.sub(0, blank));
    at = skip_set(value, blank, " \t");
  }
  read_params(child(node, params_name()).attributes, value, at, ',', ", \t");
  return true;
}

bool media_type(parser& p, xml::tree& headers, const header_names& names, string_const_ref value, letter_case mapping) {
  static const stable_string type = stable_string::immortal("type");
  xml::tree& node = header_child(p, headers, names.node, names.node_slot);
  const i32 semicolon = find_any(value, 0, ";");
  attribute(node.attributes, type).value =
      sip_word(trim_right(mapped_case(p.scratch(), value.sub(0, semicolon), mapping)));
  read_semicolon_params(child(node, params_name()).attributes, value, semicolon);
  return true;
}
bool content_type(parser& p, xml::tree& headers, const header_names& names, string_const_ref value) {
  return media_type(p, headers, names, value, letter_case::lower);
}
bool ms_text_format(parser& p, xml::tree& headers, const header_names& names, string_const_ref value) {
  return media_type(p, headers, names, value, letter_case::kept);
}

// Event and Subscription-State: a fresh node replaces the old one.
bool event_like(parser& p, xml::tree& headers, const header_names& names, string_const_ref value,
                const stable_string& key) {
  return build_replacing(p, headers, names.node, names.node_slot, [&](xml::tree& node) {
    const i32 semicolon = find_any(value, 0, ";");
    node.attributes.append(key, sip_text(trim_right(value.sub(0, semicolon))));
    read_semicolon_params(node.children.emplace_back(params_name()).attributes, value, semicolon);
    return true;
  });
}
bool event(parser& p, xml::tree& headers, const header_names& names, string_const_ref value) {
  static const stable_string package = stable_string::immortal("package");
  return event_like(p, headers, names, value, package);
}
bool subscription_state(parser& p, xml::tree& headers, const header_names& names, string_const_ref value) {
  static const stable_string state = stable_string::immortal("state");
  return event_like(p, headers, names, value, state);
}

bool cseq(parser& p, xml::tree& headers, const header_names& names, string_const_ref value) {
  const i32 blank = find_any(value, 0, " \t");
  if (blank == value.size()) return false;
  xml::tree& node = header_child(p, headers, names.node, names.node_slot);
  node.data = sip_text(skip_leading_zeros(value.sub(0, blank)));
  i32 method = blank;
  while (method < value.size() && ascii::is_space(value[method])) ++method;
  set_attribute(node.attributes, node.attributes.empty(), interned_names::get().method, sip_word(value.sub(method)));
  return true;
}

bool rack(parser& p, xml::tree& headers, const header_names& names, string_const_ref value) {
  static const stable_string rseq = stable_string::immortal("rseq");
  static const stable_string cseq_key = stable_string::immortal("cseq");
  const i32 first_end = find_any(value, 0, " \t");
  const i32 second = skip_set(value, first_end, " \t");
  const i32 second_end = find_any(value, second, " \t");
  const i32 third = skip_set(value, second_end, " \t");
  const string_const_ref fields[3] = {skip_leading_zeros(value.sub(0, first_end)),
                                      skip_leading_zeros(value.sub(second, second_end - second)), value.sub(third)};
  for (const string_const_ref& field : fields) {
    if (field.empty()) return false;
  }
  xml::tree& node = header_child(p, headers, names.node, names.node_slot);
  attribute(node.attributes, rseq).value = sip_text(fields[0]);
  attribute(node.attributes, cseq_key).value = sip_text(fields[1]);
  attribute(node.attributes, interned_names::get().method).value = sip_word(fields[2]);
  return true;
}

bool replaces(parser& p, xml::tree& headers, const header_names& names, string_const_ref value) {
  static const stable_string call_id = stable_string::immortal("call-id");
  xml::tree& node = header_child(p, headers, names.node, names.node_slot);
  const i32 end = find_any(value, 0, "; \t");
  attribute(node.attributes, call_id).value = sip_text(value.sub(0, end));
  read_semicolon_params(child(node, params_name()).attributes, value, end);
  return true;
}

// A comment in parentheses becomes a parameter named by the comment.
bool retry_after(parser& p, xml::tree& headers, const header_names& names, string_const_ref value) {
  static const stable_string seconds = stable_string::immortal("seconds");
  xml::tree& node = header_child(p, headers, names.node, names.node_slot);
  const i32 end = find_any(value, 0, "; \t(");
  attribute(node.attributes, seconds).value = sip_text(skip_leading_zeros(value.sub(0, end)));
  read_params(child(node, params_name()).attributes, value, skip_set(value, end, "; \t)"), ';', "; \t");
  return true;
}

bool reason_list(parser& p, xml::tree& headers, const header_names& names, string_const_ref value) {
  const interned_names& n = interned_names::get();
  xml::tree& list = header_child(p, headers, names.list, names.list_slot);
  i32 at = 0;
  while (at < value.size()) {
    const i32 end = find_outside_quotes(value, at, ',');
    const string_const_ref item = value.sub(at, end - at);
    xml::tree& element = list.children.emplace_back(names.node);
    const i32 protocol_end = find_any(item, 0, "; \t");
    attribute(element.attributes, n.protocol).value = sip_word(item.sub(0, protocol_end));
    read_semicolon_params(element.children.emplace_back(params_name()).attributes, item, protocol_end);
    at = skip_set(value, end, ", \t");
  }
  return true;
}

// "<uri>;params" elements; a missing '<' or '>' ends the list, keeping the
// elements read before it.
bool call_info_list(parser& p, xml::tree& headers, const header_names& names, string_const_ref value) {
  const interned_names& n = interned_names::get();
  xml::tree& list = header_child(p, headers, names.list, names.list_slot);
  i32 at = 0;
  for (;;) {
    const i32 open = find_any(value, at, "<");
    if (open == value.size()) break;
    const i32 close = find_outside_quotes(value, open, '>');
    if (close == value.size()) break;
    xml::tree& element = list.children.emplace_back(names.node);
    attribute(element.attributes, n.request_uri).value = sip_text(trim(value.sub(open + 1, close - open - 1)));
    const i32 comma = find_outside_quotes(value, close + 1, ',');
    read_semicolon_params(element.children.emplace_back(params_name()).attributes,
                          value.sub(close + 1, comma - close - 1), 0);
    at = comma;
  }
  return true;
}

bool name_addr_single(parser& p, xml::tree& headers, const header_names& names, string_const_ref value);
bool name_addr_list(parser& p, xml::tree& headers, const header_names& names, string_const_ref value);

// Via values: every via-parm an element with its sent-protocol words, host,
// first port and parameters as written.
bool via_list(parser& p, xml::tree& headers, const header_names& names, string_const_ref value) {
  via_list_spans& spans = p.via_spans();
  if (!read_via_value(spans, value)) return false;
  const interned_names& n = interned_names::get();
  xml::tree& list = header_child(p, headers, names.list, names.list_slot);
  for (const via_span& via : spans.entries) {
    xml::tree& element = list.children.emplace_back(names.node);
    small_string_map& attributes = element.attributes;
    attributes.reserve_more(via.has_port ? 5 : 4);
    append_attribute(attributes, n.protocol, sip_word(via.protocol));
    append_attribute(attributes, n.version, sip_word(via.version));
    append_attribute(attributes, n.transport, sip_word(via.transport));
    append_attribute(attributes, n.host, sip_text(via.host));
    if (via.has_port) append_attribute(attributes, n.port, sip_text(via.port));
    if (via.param_count == 0) continue;
    small_string_map& params = element.children.emplace_back(params_name()).attributes;
    params.reserve_more(via.param_count);
    for (const param_span& param : spans.params_of(via)) {
      small_string_map::entry& entry = param_entry(params, param.name);
      if (param.has_value) entry.value = sip_text(param.value);
    }
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// The table.

// clang-format off
constexpr header_row header_parsers[header_row_count] = {
    {"Accept", "Accept", default_rule},
    {"Accept-Encoding", "Accept-Encoding", default_rule},
    {"Accept-Language", "Accept-Language", default_rule},
    {"Alert-Info", "Alert-Info", default_rule},
    {"Allow", "Allow", token_list_upper},
    {"Allow-Events", "Allow-Events", token_list_lower},
    {"u", "Allow-Events", token_list_lower},
    {"Authentication-Info", "Authentication-Info", authentication_info},
    {"Authorization", "Authorization", credentials_list},
    {"Call-ID", "Call-ID", default_rule},
    {"i", "Call-ID", default_rule},
    {"Call-Info", "Call-Info", call_info_list},
    {"Contact", "Contact", name_addr_list},
    {"m", "Contact", name_addr_list},
    {"Content-Disposition", "Content-Disposition", default_rule},
    {"Content-Encoding", "Content-Encoding", default_rule},
    {"e", "Content-Encoding", default_rule},
    {"Content-Language", "Content-Language", default_rule},
    {"Content-Length", "Content-Length", content_length_rule},
    {"l", "Content-Length", content_length_rule},
    {"Content-Type", "Content-Type", content_type},
    {"c", "Content-Type", content_type},
    {"CSeq", "CSeq", cseq},
    {"Date", "Date", default_rule},
    {"EndPoints", "EndPoint", name_addr_list},
    {"Error-Info", "Error-Info", default_rule},
    {"Event", "Event", event},
    {"o", "Event", event},
    {"Expires", "Expires", number_rule},
    {"From", "From", name_addr_single},
    {"f", "From", name_addr_single},
    {"In-Reply-To", "In-Reply-To", default_rule},
    {"Max-Forwards", "Max-Forwards", number_rule},
    {"Min-Expires", "Min-Expires", number_rule},
    {"MIME-Version", "MIME-Version", default_rule},
    {"Ms-Text-Format", "Ms-Text-Format", ms_text_format},
    {"Organization", "Organization", default_rule},
    {"P-Asserted-Identity", "P-Asserted-Identity", name_addr_single},
    {"P-Preferred-Identity", "P-Preferred-Identity", name_addr_single},
    {"Priority", "Priority", default_rule},
    {"Proxy-Authenticate", "Proxy-Authenticate", credentials_list},
    {"Proxy-Authorization", "Proxy-Authorization", credentials_list},
    {"Proxy-Require", "Proxy-Require", default_rule},
    {"RAck", "RAck", rack},
    {"Reason", "Reason", reason_list},
    {"Record-Route", "Record-Route", name_addr_list},
    {"Refer-To", "Refer-To", name_addr_single},
    {"r", "Refer-To", name_addr_single},
    {"Referred-By", "Referred-By", name_addr_single},
    {"b", "Referred-By", name_addr_single},
    {"Remote-Party-ID", "Remote-Party-ID", name_addr_single},
    {"Replaces", "Replaces", replaces},
    {"Reply-To", "Reply-To", name_addr_single},
    {"Require", "Require", token_list_kept},
    {"Retry-After", "Retry-After", retry_after},
    {"Roster-Manager", "Roster-Manager", name_addr_single},
    {"Route", "Route", name_addr_list},
    {"RSeq", "RSeq", number_rule},
    {"Server", "Server", default_rule},
    {"SIP-ETag", "SIP-ETag", default_rule},
    {"Subject", "Subject", default_rule},
    {"s", "Subject", default_rule},
    {"Subscription-State", "Subscription-State", subscription_state},
    {"Supported", "Supported", token_list_kept},
    {"k", "Supported", token_list_kept},
    {"Timestamp", "Timestamp", default_rule},
    {"To", "To", name_addr_single},
    {"t", "To", name_addr_single},
    {"Unsupported", "Unsupported", token_list_kept},
    {"User-Agent", "User-Agent", default_rule},
    {"Via", "Via", via_list},
    {"v", "Via", via_list},
    {"Warning", "Warning", default_rule},
    {"WWW-Authenticate", "WWW-Authenticate", credentials_list},
};
// clang-format on

namespace {

// The rows by their names, through the slot hash (orv_sip_slot_hash.h) with
// folded keys, so that both cases of a letter give one key: a lookup
// compares the name with one row at most, ignoring case only where the
// row's name has a letter.
constexpr i32 kLongestName = 24;  // the rows' names are shorter; 3 loads of 8 bytes cover one
constexpr i32 kRowSlotBits = 9;

// A row's name in lower case and, at each letter, 0x20: a byte ORed with
// the fold equals the lower-case byte exactly when it is that letter in
// either case (any other byte must be equal). Zero past the name.
struct row_name {
  char lower[kLongestName] = {};
  char fold[kLongestName] = {};
  i32 size = 0;
};

struct row_index {
  u64 multiplier = 0;                // 0: none found (the static_assert below says so)
  i8 slots[1 << kRowSlotBits] = {};  // row number, -1 for none
  row_name rows[header_row_count] = {};
};

constexpr row_index make_row_index() {
  row_index index;
  slot_hash::key keys[header_row_count] = {};
  i32 sizes[header_row_count] = {};
  for (i32 row = 0; row < header_row_count; ++row) {
    const char* name = header_parsers[row].name;
    i32 size = 0;
    while (name[size] != 0) ++size;
    if (size == 0 || size > kLongestName) return index;
    for (i32 i = 0; i < size; ++i) {
      const char c = name[i];
      const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      // Letters and '-' only: their 0x20 bit is set in lower case, so the
      // key of the row's name is the key of any case of it.
      if (!letter && c != '-') return index;
      index.rows[row].lower[i] = letter ? static_cast<char>(c | 0x20) : c;
      index.rows[row].fold[i] = letter ? '\x20' : '\0';
    }
    index.rows[row].size = size;
    sizes[row] = size;
    keys[row] = slot_hash::constant_key(name, size, slot_hash::folding::folded);
  }
  // Some hundred tries for 74 rows in 512 slots.
  index.multiplier = slot_hash::distinct_multiplier<kRowSlotBits>(keys, sizes, index.slots);
  return index;
}

constexpr row_index kRowIndex = make_row_index();
static_assert(kRowIndex.multiplier != 0,
              "the header names must be 1 to 24 letters or '-', distinct ignoring case, and fit one slot each");

// The number of the row named `name` ignoring ASCII case, or -1.
[[gnu::always_inline]] inline i32 row_number(string_const_ref name) noexcept {
  const char* const text = name.data();
  const i32 n = name.size();
  if (n <= 0 || n > kLongestName) return -1;
  const i8 at = kRowIndex.slots[slot_hash::slot_of(slot_hash::text_key(text, n, slot_hash::folding::folded), n,
                                                   kRowIndex.multiplier, kRowSlotBits)];
  if (at < 0) return -1;
  const row_name& row = kRowIndex.rows[at];
  if (row.size != n) return -1;
  const auto differs = [&](i32 from, auto word) noexcept {
    decltype(word) t = 0;
    decltype(word) f = 0;
    decltype(word) l = 0;
    __builtin_memcpy(&t, text + from, sizeof word);
    __builtin_memcpy(&f, row.fold + from, sizeof word);
    __builtin_memcpy(&l, row.lower + from, sizeof word);
    return (t | f) != l;
  };
  if (n >= 8) {
    if (differs(0, u64{}) || differs(n - 8, u64{}) || (n > 16 && differs(8, u64{}))) return -1;
    return at;
  }
  if (n >= 4) return differs(0, u32{}) || differs(n - 4, u32{}) ? -1 : at;
  for (i32 i = 0; i < n; ++i) {
    if (static_cast<char>(text[i] | row.fold[i]) != row.lower[i]) return -1;
  }
  return at;
}

// The rows' interned names. Rows of one header (long and compact form)
// share their blocks, and so do the names the SIP layer interns itself
// (interned_names): a tree's header nodes then match those names by
// pointer.
struct row_names {
  header_names names[header_row_count];
  // Node names no row's name equals exactly ("EndPoint"); the list names
  // all end in "-List".
  stable_string other_nodes[4];
  i32 other_node_count = 0;

  row_names() {
    const interned_names& n = interned_names::get();
    const stable_string* const shared[] = {&n.via_list,   &n.via,       &n.from,          &n.to,
                                           &n.call_id,    &n.cseq,      &n.date,          &n.max_forwards,
                                           &n.route_list, &n.timestamp, &n.content_length};
    // Each distinct name gets the next slot of the parser's remembered nodes.
    i32 slots = 0;
    const auto intern = [&](string_const_ref text, i32 rows_before, i32& slot) {
      for (i32 row = 0; row < rows_before; ++row) {
        if (names[row].node.ref() == text) {
          slot = names[row].node_slot;
          return names[row].node;
        }
        if (names[row].list.ref() == text) {
          slot = names[row].list_slot;
          return names[row].list;
        }
      }
      ORV_THROW_IF(slots == layer::message::parser::table_slots);
      slot = slots++;
      for (const stable_string* name : shared) {
        if (name->ref() == text) return *name;
      }
      return stable_string::immortal(text);
    };
    for (i32 row = 0; row < header_row_count; ++row) {
      const header_parser parse = header_parsers[row].parse;
      names[row].node = intern(header_parsers[row].canonical, row, names[row].node_slot);
      bool named_by_a_row = false;
      for (const header_row& other : header_parsers) {
        named_by_a_row = named_by_a_row || names[row].node.ref() == other.name;
      }
      bool known = false;
      for (i32 i = 0; i < other_node_count; ++i) known = known || other_nodes[i] == names[row].node;
      if (!named_by_a_row && !known) {
        ORV_THROW_IF(other_node_count == 4);
        other_nodes[other_node_count++] = names[row].node;
      }
      if (parse == token_list_upper || parse == token_list_lower || parse == token_list_kept ||
          parse == credentials_list || parse == call_info_list || parse == name_addr_list || parse == reason_list ||
          parse == via_list) {
        names[row].list =
            intern(string(header_parsers[row].canonical).append("-List").ref(), row, names[row].list_slot);
      }
    }
  }
};

[[gnu::cold, gnu::noinline]] const row_names* make_row_names() {
  return new row_names;  // kept until exit, as the tree names
}

[[gnu::always_inline]] inline const row_names* row_names_instance() {
  static const row_names* instance = make_row_names();
  return instance;
}

[[gnu::always_inline]] inline const header_names& row_names_of(i32 row) {
  return row_names_instance()->names[row];
}

// Whether a header name that is no row's may still equal the name of a node
// the table's rows make.
bool may_equal_table_name(string_const_ref name) noexcept {
  static constexpr string_const_ref kList("-List");
  if (name.size() >= kList.size() && name.sub(name.size() - kList.size()) == kList) return true;
  const row_names& table = *row_names_instance();
  for (i32 i = 0; i < table.other_node_count; ++i) {
    if (table.other_nodes[i].ref() == name) return true;
  }
  return false;
}

}  // namespace

const header_row* find_header_row(string_const_ref name) noexcept {
  const i32 row = row_number(name);
  return row < 0 ? nullptr : &header_parsers[row];
}

const header_names& names_of(const header_row& row) noexcept {
  return row_names_of(static_cast<i32>(&row - header_parsers));
}

bool parse_default_header(parser&, xml::tree& headers, string_const_ref name, string_const_ref value) {
  if (!is_token(name)) return false;
  headers[name].data = sip_text(value);
  return true;
}

bool fill_name_addr(parser& p, xml::tree& element, const address_span& entry, const address_list_spans& spans) {
  const interned_names& n = interned_names::get();
  const bool building = element.attributes.empty();
  if (entry.has_display_name) {
    string_const_ref display = trim_right(entry.display_name);
    if (display.size() >= 2 && display[0] == '"' && display[display.size() - 1] == '"') {
      // A quoted string: the quotes go, and each backslash yields the byte
      // after it.
      string& unquoted = p.scratch();
      unquoted.resize(0);
      const string_const_ref inner = display.sub(1, display.size() - 2);
      for (i32 i = 0; i < inner.size(); ++i) {
        if (inner[i] == '\\' && i + 1 < inner.size()) ++i;
        unquoted.append(inner[i], 1);
      }
      display = unquoted;
    }
    set_attribute(element.attributes, building, n.display_name, sip_text(display));
  }
  // Without brackets the grammar lets the white space before ";" or "," into
  // the URI's span; it is no part of the URI.
  const string_const_ref uri = entry.bracketed ? entry.uri : trim(entry.uri);
  // RFC 3261 section 20: an address whose URI holds "?" (or "," or ";")
  // must stand in angle brackets.
  if (!entry.bracketed && uri.find_ignore_case("?") < uri.size()) p.add_flaw(flaw::unbracketed_uri_headers);
  if (!uri.empty()) set_attribute(element.attributes, building, n.request_uri, sip_text(uri));
  if (!parse_address_uri(child(element, n.uri), uri, entry, spans)) return false;
  if (entry.param_count > 0) {
    small_string_map& params = child(element, n.params).attributes;
    params.reserve_more(entry.param_count);
    for (const param_span& param : spans.params_of(entry)) {
      small_string_map::entry& stored = param_entry(params, param.name);
      if (param.has_value && !param.value.empty()) stored.value = sip_text(param.value);
    }
  }
  return true;
}

namespace {

bool read_single_address(parser& p, xml::tree& headers, const stable_string& name, i32 slot, string_const_ref value) {
  address_list_spans& spans = p.address_spans();
  if (!read_address_value(spans, value)) {
    // An unreadable display name: read the address from its "<" on.
    const i32 open = find_any(value, 0, "<");
    if (open == value.size() || !read_address_value(spans, value.sub(open))) return false;
    p.add_flaw(flaw::display_name_dropped);
  }
  if (spans.star) return false;
  return build_replacing(p, headers, name, slot,
                         [&](xml::tree& node) { return fill_name_addr(p, node, spans.entries[0], spans); });
}

bool read_address_list(parser& p, xml::tree& headers, const stable_string& list_name, i32 list_slot,
                       const stable_string& element_name, string_const_ref value) {
  address_list_spans& spans = p.address_spans();
  if (!read_address_value(spans, value) || spans.star) return false;
  xml::tree& list = header_child(p, headers, list_name, list_slot);
  if (list.children.empty()) list.children.reserve(spans.entries.size());
  // Each element is built in its place and dropped again when refused.
  for (const address_span& entry : spans.entries) {
    xml::tree& element = list.children.emplace_back(element_name);
    bool accepted = false;
    try {
      accepted = fill_name_addr(p, element, entry, spans);
    } catch (...) {
      (void)list.children.release_last();
      throw;
    }
    if (!accepted) {
      (void)list.children.release_last();
      return false;
    }
  }
  return true;
}

bool name_addr_single(parser& p, xml::tree& headers, const header_names& names, string_const_ref value) {
  return read_single_address(p, headers, names.node, names.node_slot, value);
}

bool name_addr_list(parser& p, xml::tree& headers, const header_names& names, string_const_ref value) {
  return read_address_list(p, headers, names.list, names.list_slot, names.node, value);
}

}  // namespace

bool parse_name_addr_header(parser& p, xml::tree& headers, string_const_ref name, string_const_ref value) {
  return read_single_address(p, headers, stable_string(name), -1, value);
}

bool parse_name_addr_list_header(parser& p, xml::tree& headers, string_const_ref list_name,
                                 string_const_ref element_name, string_const_ref value) {
  return read_address_list(p, headers, stable_string(list_name), -1, stable_string(element_name), value);
}

namespace layer::message {

void parser::note_content_length(string_const_ref digits) {
  if (content_length_seen_) {
    if (!(content_length_.ref() == digits)) content_length_conflict_ = true;
    return;
  }
  content_length_seen_ = true;
  content_length_.assign(digits);
}

auto_ptr<xml::tree>& parser::parse_header(auto_ptr<xml::tree>& out, array_const_ref<string_const_ref> lines) {
  clear();
  out.reset();
  if (lines.empty()) return out;
  const interned_names& n = interned_names::get();
  const string_const_ref start_line = lines[0];
  const bool is_response = start_line.size() >= 3 && start_line.sub(0, 3) == string_const_ref("SIP");
  auto_ptr<xml::tree> tree = make_auto<xml::tree>(is_response ? n.response : n.request);
  tree->children.reserve(2);
  if (!(is_response ? parse_status_line(*tree, start_line) : parse_request_line(*tree, start_line))) {
    if (auto log = incident::debug(ORV_HERE)) {
      log.append_message(is_response
                             ? "orv::network::sip::layer::message::parser::parse_header\nFailed to parse status line."
                             : "orv::network::sip::layer::message::parser::parse_header\nFailed to parse request line.")
          .set_attribute(is_response ? "Status Line" : "Request Line", start_line);
    }
    return out;
  }

  xml::tree& headers = tree->children.emplace_back(n.headers);
  headers.children.reserve(lines.size());
  // The header nodes carry the table's names until an unknown header brings
  // a name that may equal one of them (find_header_child).
  struct table_names_scope {
    parser& p;
    ~table_names_scope() {
      p.table_names_only_ = false;
      for (i32 i = 0; i < p.used_table_slot_count_; ++i) p.table_nodes_[p.used_table_slots_[i]] = nullptr;
      p.used_table_slot_count_ = 0;
    }
  } scope{*this};
  table_names_only_ = true;
  for (i32 i = 1; i < lines.size(); ++i) {
    const string_const_ref line = lines[i];
    const auto* colon = static_cast<const char*>(std::memchr(line.data(), ':', static_cast<std::size_t>(line.size())));
    if (colon == nullptr) continue;
    const string_const_ref name = trim_line_part(line.data(), colon);
    const string_const_ref value = trim_line_part(colon + 1, line.end());
    const i32 row = row_number(name);
    bool stored = false;
    if (row >= 0) {
      stored = header_parsers[row].parse(*this, headers, row_names_of(row), value);
    } else {
      if (table_names_only_ && may_equal_table_name(name)) table_names_only_ = false;
      stored = parse_default_header(*this, headers, name, value);
    }
    if (!stored) {
      flaws_.add(flaw::header_rejected);
      if (auto log = incident::debug(ORV_HERE)) {
        log.append_message("orv::network::sip::layer::message::parser::parse_header\nFailed to parse header.")
            .set_attribute("Header", line);
      }
    }
  }
  find_message_flaws(flaws_, *tree);
  out = std::move(tree);
  return out;
}

}  // namespace layer::message

}  // namespace orv::network::sip
