#include "orv_sip_feature_value.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "orv_test_support.h"

namespace orv::network::sip {
namespace {

using testing_support::std_text;

// "tok:X", "bool:true", "str:X", "num:<=N", "num:a:b", each with "!" in
// front when negated, joined by " | "; "none" when the text does not read.
std::string describe(string_const_ref text) {
  const optional<array<media_feature_value>> values = read_feature_value(text);
  if (values.is_null()) return "none";
  std::ostringstream out;
  for (i32 i = 0; i < values->size(); ++i) {
    const media_feature_value& v = (*values)[i];
    if (i > 0) out << " | ";
    if (!v.positive) out << "!";
    switch (v.kind) {
      case feature_kind::token:
        out << "tok:" << std_text(v.text);
        break;
      case feature_kind::boolean:
        out << "bool:" << (v.boolean ? "true" : "false");
        break;
      case feature_kind::string:
        out << "str:" << std_text(v.text);
        break;
      case feature_kind::numeric:
        out << "num:";
        if (v.relation == feature_relation::range) {
          out << v.number << ":" << v.upper;
        } else {
          out << (v.relation == feature_relation::less_or_equal      ? "<="
                  : v.relation == feature_relation::greater_or_equal ? ">="
                                                                     : "=")
              << v.number;
        }
        break;
      case feature_kind::none:
        out << "?";
        break;
    }
  }
  return out.str();
}

TEST(SipFeatureValue, Grammar) {
  struct Case {
    std::string text;
    std::string values;
  };
  const Case cases[] = {
      // Booleans are tokens, in any case.
      {"TRUE", "bool:true"},
      {"true", "bool:true"},
      {"True", "bool:true"},
      {"!FALSE", "!bool:false"},
      {"! FALSE", "!bool:false"},
      {"TRUEX", "tok:TRUEX"},
      // Token lists: one space or tab after a comma or a token, no more.
      {"INVITE,BYE,MESSAGE", "tok:INVITE | tok:BYE | tok:MESSAGE"},
      {"INVITE, BYE,\tMESSAGE", "tok:INVITE | tok:BYE | tok:MESSAGE"},
      {"INVITE ,BYE", "tok:INVITE | tok:BYE"},
      {"INVITE ", "tok:INVITE"},
      {"INVITE,  BYE", "none"},
      {" INVITE", "none"},
      {"INVITE  ", "none"},
      {"!  INVITE", "none"},
      {"INVITE,,BYE", "none"},
      {"INVITE,", "none"},
      {"a b", "none"},
      {"a!b", "none"},
      {"-.%*_+`'~Az09", "tok:-.%*_+`'~Az09"},
      {"!message,invite", "!tok:message | tok:invite"},
      // Numeric conditions.
      {"#>=5", "num:>=5"},
      {"# <= -1.5", "num:<=-1.5"},
      {"#=5.", "num:=5"},
      {"#=+2.50", "num:=2.5"},
      {"#3:7", "num:3:7"},
      {"# 3 : 7 ", "num:3:7"},
      {"#-7:-7", "num:-7:-7"},
      {"#7:3", "none"},
      {"#1:2,#7:3", "none"},
      {"#5", "none"},
      {"#>=", "none"},
      {"#>=.5", "none"},
      {"#>=5e3", "none"},
      {"#  >=5", "none"},
      {"#>=5,!#<=9,x", "num:>=5 | !num:<=9 | tok:x"},
      // Beyond the range of a double.
      {"#=1" + std::string(400, '0'), "none"},
      {"#1:1" + std::string(400, '0'), "none"},
      {"! #=3", "!num:=3"},
      // String values: one, never negated or listed.
      {"<urn:uuid:f81d4fae-7dec-11d0-a765-00a0c91e6bf6>", "str:urn:uuid:f81d4fae-7dec-11d0-a765-00a0c91e6bf6"},
      {"<a\\>b>", "str:a>b"},
      {"<a\\\\b>", "str:a\\b"},
      {"<a\\\"b>", "str:a\"b"},
      {"<a\tb c!#=?~>", "str:a\tb c!#=?~"},
      {"<\xC3\xA9t\xC3\xA9>", "str:\xC3\xA9t\xC3\xA9"},
      {"<>", "str:"},
      {"<a>b", "none"},
      {"!<a>", "none"},
      {"<a>,b", "none"},
      {"<a\"b>", "none"},
      {"<a<b>", "none"},
      {"<a\\\xC3\xA9>", "none"},
      {"<a\\\nb>", "none"},
      {"<a", "none"},
      {"", "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(describe(string_const_ref(c.text.data(), static_cast<i32>(c.text.size()))), c.values);
  }
}

}  // namespace
}  // namespace orv::network::sip
