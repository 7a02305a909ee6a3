// orv_sip_feature_value.h: the value of a caller-preferences feature
// parameter (RFC 3840 section 9) as typed values: a list of tokens,
// booleans and numeric conditions, each possibly negated with "!" (the tag
// then matches anything but that value), or a single string value in angle
// brackets. The feature tag set (orv_sip_feature_set.h) stores these.
//
// Syntax: the "feature-value" grammar of orv_sip_grammar.txt. Beyond
// RFC 3840: optional white space is exactly one space or tab where the
// grammar allows it (two in a row never match, none at the start), and a
// quoted pair in a string may escape any byte up to 0x7F but CR and LF.
// Thread: thread-safe (each call uses a reader of its own).
// Errors: a text that does not read gives no result; allocation failures
//   throw.
#pragma once

#include "orv_array.h"
#include "orv_array_ref.h"
#include "orv_optional.h"
#include "orv_string.h"
#include "orv_types.h"

namespace orv::network::sip {

enum class feature_kind : u32 { none = 0, token = 1, boolean = 2, string = 3, numeric = 4 };

enum class feature_relation : u32 {
  none = 0,
  less_or_equal = 1,     // "#<=n"
  greater_or_equal = 2,  // "#>=n"
  equal = 3,             // "#=n"
  range = 4,             // "#a:b", a <= b
};

struct media_feature_value {
  bool positive = true;  // false for a value written with "!"
  feature_kind kind = feature_kind::none;
  string text;            // the token (case kept) or the string, unescaped
  bool boolean = false;   // "TRUE" or "FALSE" (any case)
  feature_relation relation = feature_relation::none;
  double number = 0;  // the number of a comparison, the lower bound of a range
  double upper = 0;   // the upper bound of a range

  bool operator==(const media_feature_value&) const = default;
};

// Reads a parameter value whose surrounding quotes were already removed:
// the values in the order of the text, or nothing when the text does not
// read (an empty text included), a range is inverted or a number is too
// large for a double. Numbers are read with strtod rules in the "C" locale.
[[nodiscard]] optional<array<media_feature_value>> read_feature_value(string_const_ref text);

}  // namespace orv::network::sip
