/*
 * Keeps feature tags in an array sorted by case-folded name and converts them to and from header
 * parameters. Reading maps each parameter name to a tag, strips the quotes and passes the text to
 * the value reader; writing prints the typed values back and maps the tag to its parameter name.
 * Lookups and insertions share one binary search, so the sort order and the uniqueness of names
 * depend on every insertion using the position that search returns.
 */
#include "orv_sip_feature_set.h"

#include <utility>

#include "orv_ascii.h"
#include "orv_convert.h"
#include "orv_sip_tree.h"

namespace orv::network::sip {
namespace {

// RFC 3840 section 10: the base tags, registered in the "sip." tree and
// carried as parameters without a prefix.
constexpr const char* kBaseTags[] = {
    "audio",  "automata", "class",  "duplex",      "data",  "control", "mobility",
    "description", "events", "priority", "methods", "schemes", "application", "video",
    "language", "type",   "isfocus", "actor",      "text",  "extensions",
};

constexpr string_const_ref kSipPrefix = string_const_ref("sip.", 4);

bool is_base_word(string_const_ref word) noexcept {
  for (const char* base : kBaseTags) {
    if (string::equals_nocase(word, base)) return true;
  }
  return false;
}

// Lower-cased bytes first (unsigned), then the shorter name.
i32 compare_folded(string_const_ref a, string_const_ref b) noexcept {
  const i32 common = a.size() < b.size() ? a.size() : b.size();
  for (i32 i = 0; i < common; ++i) {
    // Bytes are compared as unsigned so that those from 0x80 up sort after ASCII even where `char`
    // is signed. "sip.Data" comes before "SIP.text" because 'd' is below 't'.
    const u8 x = static_cast<u8>(ascii::to_lower(a[i]));
    const u8 y = static_cast<u8>(ascii::to_lower(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

void append_number(string& out, double number) {
  hidden::number_buffer buffer;
  hidden::format_double(buffer, number);
  out.append(buffer.ref());
}

// RFC 3840 qdtext inside "<" ">": what the reader takes without a
// backslash.
bool is_plain_string_byte(u8 c) noexcept {
  if (c >= 0x80) return true;
  // Tab must be accepted before the next test, which turns away the other control bytes.
  if (c == '\t' || c == ' ') return true;
  if (c < 0x20 || c == 0x7F) return false;
  return c != '"' && c != '<' && c != '>' && c != '\\';
}

bool append_string_value(string& out, string_const_ref text) {
  // Line breaks are looked for before anything is appended, so a refusal leaves `out` untouched.
  // The text `a<b` is written as `<a\<b>`.
  for (const char c : text) {
    if (c == '\r' || c == '\n') return false;
  }
  out.append('<', 1);
  for (const char c : text) {
    if (!is_plain_string_byte(static_cast<u8>(c))) out.append('\\', 1);
    out.append(c, 1);
  }
  out.append('>', 1);
  return true;
}

// May return false after it has already appended "#"; `print_value` removes such leftovers, so
// call it through there.
bool print_unsigned(const media_feature_value& value, string& out) {
  switch (value.kind) {
    case feature_kind::token:
      out.append(value.text);
      return true;
    case feature_kind::boolean:
      out.append(value.boolean ? "TRUE" : "FALSE");
      return true;
    case feature_kind::string:
      return append_string_value(out, value.text);
    case feature_kind::numeric:
      out.append('#', 1);
      switch (value.relation) {
        case feature_relation::less_or_equal:
          out.append("<=");
          break;
        case feature_relation::greater_or_equal:
          out.append(">=");
          break;
        case feature_relation::equal:
          out.append('=', 1);
          break;
        case feature_relation::range:
          append_number(out, value.number);
          out.append(':', 1);
          append_number(out, value.upper);
          // A range has written both bounds by now and must not reach the shared code below, which
          // appends the single number of a comparison.
          return true;
        case feature_relation::none:
          return false;
      }
      append_number(out, value.number);
      return true;
    case feature_kind::none:
      break;
  }
  return false;
}

// One pair of enclosing double or single quotes removed.
string_const_ref unquoted(string_const_ref value) noexcept {
  // The size test keeps a lone quote character from counting as both its opening and closing
  // quote.
  if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value[value.size() - 1] == value[0]) {
    return value.sub(1, value.size() - 2);
  }
  return value;
}

// The only value is a boolean that reads as true: written as the bare
// parameter name.
bool is_plain_true(const array<media_feature_value>& values) noexcept {
  return values.size() == 1 && values[0].kind == feature_kind::boolean && values[0].boolean == values[0].positive;
}

}  // namespace

string to_param_name(string_const_ref tag) {
  // The strict size test sends a bare "sip." to the "+" form, since no word follows the prefix.
  if (tag.size() > kSipPrefix.size() && string::equals_nocase(tag.sub(0, kSipPrefix.size()), kSipPrefix) &&
      is_base_word(tag.sub(kSipPrefix.size()))) {
    return string(tag.sub(kSipPrefix.size()));
  }
  string name("+");
  name.append(tag);
  return name;
}

bool from_param_name(string_const_ref param, string& tag) {
  // "+sip.audio" and "audio" both give the tag "sip.audio", so the two spellings end up in one
  // entry.
  if (!param.empty() && param[0] == '+') {
    if (param.size() == 1) return false;
    tag = param.sub(1);
    return true;
  }
  if (!is_base_word(param)) return false;
  string name(kSipPrefix);
  name.append(param);
  tag = std::move(name);
  return true;
}

bool print_value(const media_feature_value& value, string& out) {
  const i32 before = out.size();
  if (!value.positive) out.append('!', 1);
  if (print_unsigned(value, out)) return true;
  // Takes back the "!" as well as anything the failed print left behind.
  out.resize(before);
  return false;
}

// Searches the half-open range from `low` to `high`. With "sip.audio", "sip.text" and "sip.video"
// stored, "sip.data" first meets "sip.text" (`high` becomes 1), then "sip.audio" (`low` becomes
// 1), and 1 is returned as the place to insert.
i32 media_feature_set::locate(string_const_ref tag, bool& found) const noexcept {
  i32 low = 0;
  i32 high = entries_.size();
  while (low < high) {
    const i32 middle = low + (high - low) / 2;
    const i32 order = compare_folded(entries_[middle].name, tag);
    if (order == 0) {
      found = true;
      return middle;
    }
    if (order < 0) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  found = false;
  return low;
}

bool media_feature_set::add(string_const_ref tag, string_const_ref value) {
  // The value is read before the set is touched, so text that does not read leaves an existing
  // entry intact.
  optional<array<media_feature_value>> values = read_feature_value(value);
  if (values.is_null()) return false;
  bool found = false;
  const i32 at = locate(tag, found);
  if (found) {
    entries_[at].values = std::move(*values);
  } else {
    entries_.insert(at, entry{stable_string(tag), std::move(*values)});
  }
  return true;
}

const array<media_feature_value>* media_feature_set::find(string_const_ref tag) const noexcept {
  bool found = false;
  const i32 at = locate(tag, found);
  // The pointer leads into the entry array, so do not keep it across a change to the set.
  return found ? &entries_[at].values : nullptr;
}

bool media_feature_set::has_token(string_const_ref tag, string_const_ref text) const noexcept {
  const array<media_feature_value>* values = find(tag);
  if (values == nullptr) return false;
  for (const media_feature_value& v : *values) {
    if (v.kind != feature_kind::token && v.kind != feature_kind::string) continue;
    // One matching value is enough. For a tag holding only `!a`, asking for "b" is true and asking
    // for "a" is false.
    if ((v.text.ref() == text) == v.positive) return true;
  }
  return false;
}

bool media_feature_set::has_boolean(string_const_ref tag, bool wanted) const noexcept {
  const array<media_feature_value>* values = find(tag);
  if (values == nullptr) return false;
  for (const media_feature_value& v : *values) {
    // A negated FALSE answers true when `wanted` is true: the comparison gives false, which equals
    // `positive`.
    if (v.kind == feature_kind::boolean && (v.boolean == wanted) == v.positive) return true;
  }
  return false;
}

void media_feature_set::read_params(const xml::tree& header_value) {
  read_params_node(header_value.child(names::params));
}

void media_feature_set::read_params_node(const xml::tree& params) {
  // Filling a separate set drops the old tags and keeps them in place if an allocation throws
  // midway.
  media_feature_set fresh;
  string tag;
  for (i32 i = 0; i < params.attributes.size(); ++i) {
    const small_string_map::entry& param = params.attributes.pair(i);
    if (!from_param_name(param.key, tag)) continue;
    const string_const_ref value = unquoted(param.value);
    (void)fresh.add(tag, value.empty() ? string_const_ref("true") : value);
  }
  entries_ = std::move(fresh.entries_);
}

void media_feature_set::write_params(xml::tree& header_value) const {
  // Unlike the attribute map's `find_index`, `find_next` reports a missing child with a negative
  // index.
  const i32 at = header_value.children.find_next(names::params);
  xml::tree& params = at >= 0 ? *header_value.children[at] : header_value.children.emplace_back(names::params);
  write_params_node(params, quoting::quoted);
}

void media_feature_set::write_params_node(xml::tree& params, quoting quote) const {
  string text;
  for (const entry& e : entries_) {
    // Emptied for each entry, so a plain true value reaches the end with empty text and is written
    // without a value.
    text.resize(0);
    if (!is_plain_true(e.values)) {
      string joined;
      for (const media_feature_value& v : e.values) {
        // The size is taken before the comma, so a value that does not print takes its separator
        // away with it.
        const i32 before = joined.size();
        if (!joined.empty()) joined.append(',', 1);
        if (!print_value(v, joined)) joined.resize(before);
      }
      if (joined.empty()) continue;
      if (quote == quoting::quoted) text.append('"', 1);
      text.append(joined);
      if (quote == quoting::quoted) text.append('"', 1);
    }
    stable_string value(text.ref());
    // Only parameters of tags in the set are written; others already in the node stay, including
    // those of tags the set no longer holds.
    params.attributes.set(to_param_name(e.name), value);
  }
}

}  // namespace orv::network::sip
