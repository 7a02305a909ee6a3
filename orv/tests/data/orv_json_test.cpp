#include "orv_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "orv_json_text.h"
#include "orv_test_documents.h"
#include "orv_test_support.h"

namespace orv {
namespace {

using testing_support::std_text;

using testing_support::compact;

json::object string_value(const char* text) {
  return json::object(string_const_ref(text));
}

TEST(JsonValue, AccessorsChangeKindAndDropOldContent) {
  json::object v;
  EXPECT_TRUE(v.is_null());
  v.as_string().append("text");
  EXPECT_EQ(v.type(), json::kind::string);
  v.as_string().append("!");  // same kind: kept
  EXPECT_EQ(compact(v), "\"text!\"");
  v.as_array().emplace_back().as_int64() = 1;
  EXPECT_EQ(compact(v), "[1]");
  v.set_type(json::kind::array);
  EXPECT_EQ(compact(v), "[1]");
  v.set_type(json::kind::object);
  EXPECT_EQ(compact(v), "{}");
  v["k"].as_bool() = true;
  EXPECT_EQ(compact(v), "{\"k\":true}");
  v.as_double() = 2.5;
  EXPECT_EQ(compact(v), "2.500000");
  v.as_int64() = -5;
  EXPECT_EQ(compact(v), "-5");
  v.set_string("s");
  EXPECT_EQ(compact(v), "\"s\"");
  v.reset();
  EXPECT_EQ(compact(v), "null");
  EXPECT_EQ(v.string_or_null(), nullptr);
}

TEST(JsonValue, CopiesAreDeepAndMovesExchange) {
  json::object original;
  original["list"].as_array().emplace_back().set_string("a");
  original["name"].set_string("a long enough text to live on the heap");
  json::object copy(original);
  copy["list"].as_array()[0].set_string("changed");
  EXPECT_EQ(compact(original), "{\"list\":[\"a\"],\"name\":\"a long enough text to live on the heap\"}");
  EXPECT_EQ(compact(copy), "{\"list\":[\"changed\"],\"name\":\"a long enough text to live on the heap\"}");

  json::object target(string_value("target"));
  target = std::move(copy);
  EXPECT_EQ(compact(copy), "\"target\"");  // the source received the target's value
  EXPECT_EQ(compact(target), "{\"list\":[\"changed\"],\"name\":\"a long enough text to live on the heap\"}");

  json::object moved(std::move(target));
  EXPECT_TRUE(target.is_null());
  json::object null_target;
  null_target = std::move(moved);
  EXPECT_TRUE(moved.is_null());

  json::object self(string_value("x"));
  self = *&self;
  EXPECT_EQ(compact(self), "\"x\"");
  json::object short_text(string_value("ab"));  // in-place text survives the move
  json::object took(std::move(short_text));
  EXPECT_EQ(compact(took), "\"ab\"");
}

TEST(JsonValue, MembersStaySortedByKeyBytes) {
  json::object v;
  for (const char* key : {"b", "a", "aa", "", "B", "\xC3\xA9", "a"}) v[key].as_int64() += 1;
  EXPECT_EQ(compact(v), "{\"\":1,\"B\":1,\"a\":2,\"aa\":1,\"b\":1,\"\xC3\xA9\":1}");
  const json::dict& members = *v.dict_or_null();
  EXPECT_EQ(members.lower_bound("ab"), 4);
  ASSERT_NE(members.find("aa"), nullptr);
  EXPECT_EQ(members.find("aa")->to_int64(), 1);
  EXPECT_EQ(members.find("c"), nullptr);

  json::dict& editable = v.as_dict();
  json::object value(string_value("new"));
  editable.set("a", std::move(value));
  EXPECT_EQ(value.to_int64(), 2);  // the previous value comes back
  json::object fresh(string_value("z"));
  editable.set("z", std::move(fresh));
  EXPECT_TRUE(fresh.is_null());
  EXPECT_TRUE(editable.erase("B"));
  EXPECT_FALSE(editable.erase("B"));
  EXPECT_EQ(compact(v), "{\"\":1,\"a\":\"new\",\"aa\":1,\"b\":1,\"z\":\"z\",\"\xC3\xA9\":1}");

  json::dict copy;
  copy.append(editable);
  json::dict more;
  more["0"].as_int64() = 0;
  copy.append(more);  // appended as is, not merged or sorted
  EXPECT_EQ(copy.size(), editable.size() + 1);
  EXPECT_EQ(std_text(copy.at_index(copy.size() - 1).key.ref()), "0");
}

TEST(JsonValue, ConversionsNeverChangeTheValue) {
  struct Case {
    json::object value;
    bool as_bool;
    i64 as_int;
    double as_double;
    const char* as_text;
  };
  auto number = [](auto n) {
    json::object v;
    if constexpr (std::is_same_v<decltype(n), double>) {
      v.as_double() = n;
    } else if constexpr (std::is_same_v<decltype(n), bool>) {
      v.as_bool() = n;
    } else {
      v.as_int64() = n;
    }
    return v;
  };
  json::object empty_array;
  empty_array.as_array();
  const Case cases[] = {
      {json::object(), false, 0, 0.0, ""},
      {empty_array, false, 0, 0.0, ""},
      {string_value("1"), true, 1, 1.0, "1"},
      {string_value("true"), false, 0, 0.0, "true"},
      {string_value("-12x"), false, 0, -12.0, "-12x"},
      {string_value("0.1"), false, 0, static_cast<double>(0.1f), "0.1"},
      {string_value("2.5e3"), false, 0, 2.5, "2.5e3"},
      {number(true), true, 1, 1.0, "1"},
      {number(false), false, 0, 0.0, "0"},
      {number(i64{-7}), false, -7, -7.0, "-7"},
      {number(-2.7), false, -2, -2.7, "-2.700000"},
      {number(0.5), true, 0, 0.5, "0.500000"},
      {number(1e-7), true, 0, 1e-7, "1e-7"},
      {number(1e30), true, 0x7fffffffffffffff, 1e30, "1000000000000000019884624838656.000000"},
      {number(-1e30), false, -0x7fffffffffffffff - 1, -1e30, "-1000000000000000019884624838656.000000"},
      {number(std::numeric_limits<double>::quiet_NaN()), false, 0, std::nan(""), "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(compact(c.value));
    const json::kind before = c.value.type();
    EXPECT_EQ(c.value.to_bool(), c.as_bool);
    EXPECT_EQ(c.value.to_int64(), c.as_int);
    if (std::isnan(c.as_double)) {
      EXPECT_TRUE(std::isnan(c.value.to_double()));
    } else {
      EXPECT_EQ(c.value.to_double(), c.as_double);
    }
    EXPECT_EQ(std_text(c.value.to_string().ref()), c.as_text);
    EXPECT_EQ(c.value.type(), before);
  }
}

TEST(JsonValue, ArraysOfObjects) {
  array<json::dict> tables;
  tables.emplace_back()["k"].set_string("v");
  array<json::dict> copy(tables);
  copy[0]["k"].set_string("w");
  EXPECT_EQ(std_text(json::format(tables[0]).ref()), "{\"k\":\"v\"}");
  EXPECT_EQ(std_text(json::format(copy[0]).ref()), "{\"k\":\"w\"}");
}

}  // namespace
}  // namespace orv
