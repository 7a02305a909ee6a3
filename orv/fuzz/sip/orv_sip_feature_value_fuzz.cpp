// Fuzz target of the feature parameter value reader (read_feature_value)
// and the feature tag set's parameter reading and writing.
// Properties: the grammar reader's tree is consistent; values that read
// print to a text that reads back to values of the same kinds, signs,
// relations and texts, and prints again to the same text (numbers settle
// after one "%f" printing); a set read from parameters, written and read
// again is the same set (a lone true boolean comes back as TRUE).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "orv_fuzz_check.h"
#include "orv_sip_feature_set.h"
#include "orv_sip_grammar.h"
#include "orv_sip_tree.h"

namespace {

using namespace orv;
using namespace orv::network::sip;

// The values printed and joined by ","; false when one prints nothing.
bool print_all(const array<media_feature_value>& values, string& out) {
  for (i32 i = 0; i < values.size(); ++i) {
    if (i > 0) out.append(',', 1);
    if (!print_value(values[i], out)) return false;
  }
  return true;
}

void check_same_shape(const array<media_feature_value>& a, const array<media_feature_value>& b) {
  ORV_FUZZ_CHECK(a.size() == b.size());
  for (i32 i = 0; i < a.size(); ++i) {
    ORV_FUZZ_CHECK(a[i].positive == b[i].positive && a[i].kind == b[i].kind && a[i].relation == b[i].relation);
    ORV_FUZZ_CHECK(a[i].text.ref() == b[i].text.ref() && a[i].boolean == b[i].boolean);
  }
}

void fuzz_value(string_const_ref text) {
  const optional<array<media_feature_value>> values = read_feature_value(text);
  if (values.is_null()) return;
  ORV_FUZZ_CHECK(!values->empty());
  string printed;
  if (!print_all(*values, printed)) {
    // Only a string holding CR or LF cannot be printed; the reader never
    // makes one (they cannot be quoted).
    std::abort();
  }
  const optional<array<media_feature_value>> again = read_feature_value(printed);
  ORV_FUZZ_CHECK(again.has_value());
  check_same_shape(*values, *again);
  string reprinted;
  ORV_FUZZ_CHECK(print_all(*again, reprinted));
  ORV_FUZZ_CHECK(reprinted.ref() == printed.ref());
}

void fuzz_set(string_const_ref text) {
  xml::tree value("Contact");
  xml::tree& params = value.children.emplace_back(names::params);
  params.attributes["+a.tag"].value = text;
  params.attributes["methods"].value = text;
  params.attributes["audio"].value = text;
  media_feature_set set;
  set.read_params(value);
  for (i32 i = 0; i < set.size(); ++i) ORV_FUZZ_CHECK(!set[i].values.empty());
  xml::tree written("Contact");
  set.write_params(written);
  media_feature_set back;
  back.read_params(written);
  ORV_FUZZ_CHECK(back.size() == set.size());
  for (i32 i = 0; i < set.size(); ++i) {
    ORV_FUZZ_CHECK(back[i].name == set[i].name);
    const array<media_feature_value>& values = set[i].values;
    if (values.size() == 1 && values[0].kind == feature_kind::boolean && values[0].boolean == values[0].positive) {
      // A lone true (TRUE or !FALSE) is written as the bare name: TRUE.
      ORV_FUZZ_CHECK(back[i].values.size() == 1 && back[i].values[0].kind == feature_kind::boolean);
      ORV_FUZZ_CHECK(back[i].values[0].positive && back[i].values[0].boolean);
      continue;
    }
    check_same_shape(back[i].values, values);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const string_const_ref text(reinterpret_cast<const char*>(data), static_cast<i32>(size));
  fuzz_value(text);
  fuzz_set(text);
  return 0;
}
