#include "orv_sip_feature_value.h"

#include <utility>

#include "orv_convert.h"
#include "orv_sip_grammar.h"

namespace orv::network::sip {
namespace {

using grammar::node;
using rule = grammar::feature_value::rule;

class feature_value_reader final : public grammar::reader {
 public:
  feature_value_reader() : reader(grammar::feature_value::tables, grammar::feature_value::value_start) {}
};

double number_of(const node& number, string_const_ref text) {
  double_read result;
  (void)parse_double(result, number.span(text));
  return result.value;
}

// A number too large for a double reads as infinity, which no condition
// can be printed with again: such a value is refused.
bool is_finite(double number) noexcept {
  return number - number == 0;
}

// The characters between the angle brackets, each quoted pair reduced to
// the byte it escapes (the grammar puts no other backslash there).
string unescaped_string(string_const_ref content) {
  string out;
  out.reserve(content.size());
  for (i32 i = 0; i < content.size(); ++i) {
    if (content[i] == '\\' && i + 1 < content.size()) ++i;
    out.append(content[i], 1);
  }
  return out;
}

// One tag-value: an optional negation, then a token or a numeric.
bool read_tag_value(const node& tag_value, string_const_ref text, media_feature_value& out) {
  out.positive = tag_value.child(rule::negation) == nullptr;
  if (const node* token = tag_value.child(rule::token)) {
    const string_const_ref word = token->span(text);
    if (string::equals_nocase(word, "true") || string::equals_nocase(word, "false")) {
      out.kind = feature_kind::boolean;
      out.boolean = word.size() == 4;
    } else {
      out.kind = feature_kind::token;
      out.text = word;
    }
    return true;
  }
  const node* numeric = tag_value.child(rule::numeric);
  const node* relation = numeric->child(rule::relation);
  out.kind = feature_kind::numeric;
  out.number = number_of(*numeric->child(rule::number), text);
  if (!is_finite(out.number)) return false;
  if (const node* range = relation->child(rule::range_start)) {
    out.relation = feature_relation::range;
    out.upper = out.number;
    out.number = number_of(*range->child(rule::number), text);
    // An inverted range matches nothing: the whole value is refused.
    return is_finite(out.number) && out.number <= out.upper;
  }
  const string_const_ref op = relation->span(text);
  out.relation = op == string_const_ref("<=")   ? feature_relation::less_or_equal
                 : op == string_const_ref(">=") ? feature_relation::greater_or_equal
                                                : feature_relation::equal;
  return true;
}

}  // namespace

optional<array<media_feature_value>> read_feature_value(string_const_ref text) {
  feature_value_reader reader;
  array<node> nodes;
  if (!grammar::read(reader, text, nodes)) return {};
  const node& root = nodes.back();
  array<media_feature_value> values;
  if (const node* string_value = root.child(rule::string_value)) {
    media_feature_value& value = values.emplace_back();
    value.kind = feature_kind::string;
    value.text = unescaped_string(string_value->child(rule::string_content)->span(text));
    return values;
  }
  for (const node* list = root.child(rule::tag_value_list); list != nullptr; list = list->child(rule::tag_value_list)) {
    if (!read_tag_value(*list->child(rule::tag_value), text, values.emplace_back())) return {};
  }
  return values;
}

}  // namespace orv::network::sip
