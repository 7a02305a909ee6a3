#include "orv_json_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "orv_test_documents.h"
#include "orv_test_support.h"

namespace orv {
namespace {

using testing_support::std_text;

using testing_support::compact;

string_const_ref view(const std::string& text) {
  return string_const_ref(text.data(), static_cast<i32>(text.size()));
}

// Parses a value; "FAIL" when the parser refuses the text.
std::string reparsed(const std::string& text) {
  json::object value;
  if (!json::parse(value, view(text))) return "FAIL";
  return compact(value);
}

struct text_case {
  std::string input;
  std::string compact;  // "FAIL" when the text is refused
};

void check_table(const text_case* cases, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    SCOPED_TRACE(cases[i].input);
    EXPECT_EQ(reparsed(cases[i].input), cases[i].compact);
  }
}

TEST(JsonText, Scalars) {
  const text_case cases[] = {
      {"123", "123"},
      {"12.5", "12.500000"},
      {"-0", "0"},
      {"007", "7"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"9223372036854775808", "FAIL"},
      {"-9223372036854775809", "FAIL"},
      // RFC 8259 numbers with exponents, which web services send.
      {"1e5", "100000.000000"},
      {"1.0e5", "100000.000000"},
      {"1.0e+5", "100000.000000"},
      {"1.0E2", "100.000000"},
      {"2E-3", "0.002000"},
      {"-1.5e-7", "-1.5e-7"},
      // Kept from stored texts: a bare point, a point without digits, an
      // exponent letter after a fraction with nothing after it.
      {".5", "0.500000"},
      {"1.", "1.000000"},
      {"1.5e", "1.500000"},
      {"1e", "FAIL"},
      {"1.5e+", "FAIL"},
      {"-", "FAIL"},
      {".", "FAIL"},
      {"+1", "FAIL"},
      {"0x1", "FAIL"},
      {"1.2.3", "FAIL"},
      {"TRUE", "true"},
      {"False", "false"},
      {"nULL", "null"},
      {"tru", "FAIL"},
      {"nan", "FAIL"},
      {"Infinity", "FAIL"},
      {"\"a\\tb\"", "\"a\\tb\""},
      {"\"\\u00e9\"", "\"\xC3\xA9\""},
      {"\"\\uD83D\\uDE00\"", "\"\\uD83D\\uDE00\""},
      {"\"\\u0000\"", "\"\\u0000\""},
      {"\"a\\xb\"", "\"ab\""},  // an unknown escape is dropped with its backslash
      {"\"\\/\"", "\"/\""},
      {"\"raw\ttab\"", "\"raw\\ttab\""},
      {"\"\\uD83D\"", "FAIL"},
      {"\"\\uDE00\\uD83D\"", "FAIL"},
      {"\"\\uD83D\\u0041\"", "FAIL"},
      {"\"\\u12\"", "FAIL"},
      {"\"\\u12G4\"", "FAIL"},
      {"\"open", "FAIL"},
      {"\"ends in backslash\\", "FAIL"},
      {"\"bad \xFF byte\"", "\"bad \xEF\xBF\xBD byte\""},
      {"\"surrogate \xED\xA0\x80 bytes\"", "\"surrogate \xEF\xBF\xBD bytes\""},
      {std::string("\"nul\0inside\"", 12), "FAIL"},
      {std::string("1\0", 2), "FAIL"},
      {"", "FAIL"},
      {" \t\r\n", "FAIL"},
      {"\f1", "FAIL"},  // form feed is no white space
      {" 1 ", "1"},
  };
  check_table(cases, std::size(cases));
}

TEST(JsonText, ArraysAndObjects) {
  const text_case cases[] = {
      {"[]", "[]"},
      {"[1 2]", "[1,2]"},  // kept: elements separated by white space alone
      {"[1,2,]", "FAIL"},
      {"[,1]", "FAIL"},
      {"[1,,2]", "FAIL"},
      {"[1", "FAIL"},
      {"[[[]]]", "[[[]]]"},
      {"{}", "{}"},
      {"{\"a\":1,}", "{\"a\":1}"},  // kept: a comma before the closing brace
      {"{\"a\" 1}", "FAIL"},
      {"{a:1}", "FAIL"},
      {"{'a':1}", "FAIL"},
      {"{\"a\":1 \"b\":2}", "FAIL"},
      {"{\"a\":1,\"a\":[2]}", "{\"a\":[2]}"},
      {"{\"b\":1,\"a\":{\"d\":1,\"c\":{\"f\":0,\"e\":0}},\"b\":3}",
       "{\"a\":{\"c\":{\"e\":0,\"f\":0},\"d\":1},\"b\":3}"},
      {"{\"b\":1,\"a\":2,\"aa\":3}", "{\"a\":2,\"aa\":3,\"b\":1}"},
      {"{\"\":0}", "{\"\":0}"},
      {"{\"a\":{\"b\":{}}}", "{\"a\":{\"b\":{}}}"},
      {"[][]", "FAIL"},
      {"{\"a\":\"b\"}#{}", "FAIL"},
  };
  check_table(cases, std::size(cases));
}

// Every y_ case of JSONTestSuite (github.com/nst/JSONTestSuite,
// test_parsing/): valid RFC 8259 texts, each with its compact text here.
TEST(JsonText, AcceptsEveryValidText) {
  const text_case cases[] = {
      {"[[]   ]", "[[]]"},
      {"[\"\"]", "[\"\"]"},
      {"[\"a\"]\n", "[\"a\"]"},
      {"[false]", "[false]"},
      {"[null, 1, \"1\", {}]", "[null,1,\"1\",{}]"},
      {"[1\n]", "[1]"},
      {" [1]", "[1]"},
      {"[1,null,null,null,2]", "[1,null,null,null,2]"},
      {"[2] ", "[2]"},
      {"[123e65]", "[12300000000000000580848510754425917697708765348745667130317600718848.000000]"},
      {"[0e+1]", "[0.000000]"},
      {"[0e1]", "[0.000000]"},
      {"[ 4]", "[4]"},
      {"[-0.000000000000000000000000000000000000000000000000000000000000000000000000000000000001]", "[-1e-84]"},
      {"[20e1]", "[200.000000]"},
      {"[-123]", "[-123]"},
      {"[-1]", "[-1]"},
      {"[1E22]", "[10000000000000000000000.000000]"},
      {"[1E-2]", "[0.010000]"},
      {"[1E+2]", "[100.000000]"},
      {"[123e45]", "[122999999999999994846185700645503654167417192448.000000]"},
      {"[123.456e78]", "[123456000000000003773544074641513176432063851726237026847343602712484748520849408.000000]"},
      {"[1e-2]", "[0.010000]"},
      {"[1e+2]", "[100.000000]"},
      {"[123.456789]", "[123.456789]"},
      {"{\"asd\":\"sdf\", \"dfg\":\"fgh\"}", "{\"asd\":\"sdf\",\"dfg\":\"fgh\"}"},
      {"{\"a\":\"b\",\"a\":\"c\"}", "{\"a\":\"c\"}"},
      {"{\"a\":\"b\",\"a\":\"b\"}", "{\"a\":\"b\"}"},
      {"{\"foo\\u0000bar\": 42}", "{\"foo\\u0000bar\":42}"},
      {"{ \"min\": -1.0e+28, \"max\": 1.0e+28 }",
       "{\"max\":9999999999999999583119736832.000000,\"min\":-9999999999999999583119736832.000000}"},
      {"{\"x\":[{\"id\": \"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\"}], \"id\": "
       "\"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\"}",
       "{\"id\":\"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\",\"x\":[{\"id\":"
       "\"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\"}]}"},
      {"{\"a\":[]}", "{\"a\":[]}"},
      {"{\"title\":\"\\u041f\\u043e\\u043b\\u0442\\u043e\\u0440\\u0430 \\u0417\\u0435\\u043c\\u043b\\u0435\\u043a"
       "\\u043e\\u043f\\u0430\" }",
       "{\"title\":\"\xD0\x9F\xD0\xBE\xD0\xBB\xD1\x82\xD0\xBE\xD1\x80\xD0\xB0 "
       "\xD0\x97\xD0\xB5\xD0\xBC\xD0\xBB\xD0\xB5\xD0\xBA\xD0\xBE\xD0\xBF\xD0\xB0\"}"},
      {"{\n\"a\": \"b\"\n}", "{\"a\":\"b\"}"},
      {"[\"\\u0060\\u012a\\u12AB\"]", "[\"`\xC4\xAA\xE1\x8A\xAB\"]"},
      {"[\"\\uD801\\udc37\"]", "[\"\\uD801\\uDC37\"]"},
      {"[\"\\ud83d\\ude39\\ud83d\\udc8d\"]", "[\"\\uD83D\\uDE39\\uD83D\\uDC8D\"]"},
      {"[\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"]", "[\"\\\"\\\\/\\b\\f\\n\\r\\t\"]"},
      {"[\"\\\\u0000\"]", "[\"\\\\u0000\"]"},
      {"[\"\\\"\"]", "[\"\\\"\"]"},
      {"[\"a/*b*/c/*d//e\"]", "[\"a/*b*/c/*d//e\"]"},
      {"[\"\\\\a\"]", "[\"\\\\a\"]"},
      {"[\"\\\\n\"]", "[\"\\\\n\"]"},
      {"[\"\\u0012\"]", "[\"\\u0012\"]"},
      {"[\"\\uFFFF\"]", "[\"\xEF\xBF\xBF\"]"},
      {"[\"asd\"]", "[\"asd\"]"},
      {"[ \"asd\"]", "[\"asd\"]"},
      {"[\"\\uDBFF\\uDFFF\"]", "[\"\\uDBFF\\uDFFF\"]"},
      {"[\"new\\u00A0line\"]", "[\"new\xC2\xA0line\"]"},
      {"[\"\xF4\x8F\xBF\xBF\"]", "[\"\\uDBFF\\uDFFF\"]"},
      {"[\"\xEF\xBF\xBF\"]", "[\"\xEF\xBF\xBF\"]"},
      {"[\"\\u0000\"]", "[\"\\u0000\"]"},
      {"[\"\\u002c\"]", "[\",\"]"},
      {"[\"\xCF\x80\"]", "[\"\xCF\x80\"]"},
      {"[\"\xF0\x9B\xBF\xBF\"]", "[\"\\uD82F\\uDFFF\"]"},
      {"[\"asd \"]", "[\"asd \"]"},
      {"\" \"", "\" \""},
      {"[\"\\uD834\\uDd1e\"]", "[\"\\uD834\\uDD1E\"]"},
      {"[\"\\u0821\"]", "[\"\xE0\xA0\xA1\"]"},
      {"[\"\\u0123\"]", "[\"\xC4\xA3\"]"},
      {"[\"\xE2\x80\xA8\"]", "[\"\xE2\x80\xA8\"]"},
      {"[\"\xE2\x80\xA9\"]", "[\"\xE2\x80\xA9\"]"},
      {"[\"\\u0061\\u30af\\u30EA\\u30b9\"]", "[\"a\xE3\x82\xAF\xE3\x83\xAA\xE3\x82\xB9\"]"},
      {"[\"new\\u000Aline\"]", "[\"new\\nline\"]"},
      {"[\"\x7F\"]", "[\"\x7F\"]"},
      {"[\"\\uA66D\"]", "[\"\xEA\x99\xAD\"]"},
      {"[\"\\u005C\"]", "[\"\\\\\"]"},
      {"[\"\xE2\x8D\x82\xE3\x88\xB4\xE2\x8D\x82\"]", "[\"\xE2\x8D\x82\xE3\x88\xB4\xE2\x8D\x82\"]"},
      {"[\"\\uDBFF\\uDFFE\"]", "[\"\\uDBFF\\uDFFE\"]"},
      {"[\"\\uD83F\\uDFFE\"]", "[\"\\uD83F\\uDFFE\"]"},
      {"[\"\\u200B\"]", "[\"\xE2\x80\x8B\"]"},
      {"[\"\\u2064\"]", "[\"\xE2\x81\xA4\"]"},
      {"[\"\\uFDD0\"]", "[\"\xEF\xB7\x90\"]"},
      {"[\"\\uFFFE\"]", "[\"\xEF\xBF\xBE\"]"},
      {"[\"\\u0022\"]", "[\"\\\"\"]"},
      {"[\"\xE2\x82\xAC\xF0\x9D\x84\x9E\"]", "[\"\xE2\x82\xAC\\uD834\\uDD1E\"]"},
      {"[\"a\x7F"
       "a\"]",
       "[\"a\x7F"
       "a\"]"},
      {"false", "false"},
      {"42", "42"},
      {"-0.1", "-0.100000"},
      {"null", "null"},
      {"\"asd\"", "\"asd\""},
      {"true", "true"},
      {"\"\"", "\"\""},
      {"[\"a\"]\n", "[\"a\"]"},
      {"[true]", "[true]"},
      {" [] ", "[]"},
  };
  check_table(cases, std::size(cases));
}

// JSONTestSuite n_ cases that this reader refuses; the ones it accepts on
// purpose (missing and trailing commas, leading zeros, any-case literals,
// "1.", ".5", raw control characters) are under Scalars and
// ArraysAndObjects above.
TEST(JsonText, RefusesInvalidTexts) {
  const char* const cases[] = {
      "[\"\",]",
      "[1,,2]",
      "[\"\"",
      "[-]",
      "{\"a\" b}",
      "{a: \"b\"}",
      "{'a':0}",
      "['single quote']",
      "[\"\\uD800\\\"]",
      "[\"\\uD834\\uDd\"]",
      "[\"\\uqqqq\"]",
      "[\"\\\"]",
      "[Infinity]",
      "[NaN]",
      "[+1]",
      "[-Infinity]",
      "[0x1]",
      "[fals]",
      "[nul]",
      "[tru]",
      "[][]",
      "{\"a\":\"b\"}#{}",
      " ",
      "[\\n]",
      "[\xE5]",
      "[1e]",
      "[0E+]",
      "[-1x]",
      "{\"a\":1]",
      "[1}",
      "{",
      "[",
      "\"",
      "[\"a\" : 1]",
      "{\"a\"}",
      "{1:1}",
      "[*]",
      "[\"\\x00\"\x01]",
      "\xEF\xBB\xBF{}",
      "[1]x",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(reparsed(text), "FAIL");
  }
}

TEST(JsonText, PositionCountsCodePoints) {
  struct Case {
    std::string text;
    bool ok;
    u32 position;
  };
  const Case cases[] = {
      {"[1, 2] ", true, 7}, {"\"\xC3\xA9t\xC3\xA9\"", true, 5},
      {"1 x", false, 2},    {"\"\xC3\xA9\" x", false, 4},
      {"[1,]", false, 3},   {"{\"a\" 1}", false, 5},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    json::object value;
    u32 position = 12345;
    EXPECT_EQ(json::parse(value, view(c.text), &position), c.ok);
    EXPECT_EQ(position, c.position);
  }
}

TEST(JsonText, ArrayAndObjectEntryPoints) {
  json::array items;
  EXPECT_FALSE(json::parse(items, " [1]"));  // the array must start at once
  json::array more;
  EXPECT_TRUE(json::parse(more, "[1, \"a\"] "));
  EXPECT_EQ(std_text(json::format(more).ref()), "[1,\"a\"]");
  json::array not_array;
  EXPECT_FALSE(json::parse(not_array, "{}"));

  json::dict members;
  EXPECT_TRUE(json::parse(members, " {\"k\":[true]} "));
  EXPECT_EQ(std_text(json::format(members).ref()), "{\"k\":[true]}");
  json::dict not_object;
  EXPECT_FALSE(json::parse(not_object, "[]"));

  json::object value;
  EXPECT_TRUE(json::parse(value, " [1]"));
}

TEST(JsonText, FailedParseKeepsWhatWasRead) {
  json::object value;
  EXPECT_FALSE(json::parse(value, "{\"a\":1,\"b\":[2,3,"));
  EXPECT_EQ(compact(value), "{\"a\":1,\"b\":[2,3]}");
  // Unsorted and nested members read before a failure deep inside.
  json::object nested;
  EXPECT_FALSE(json::parse(nested, "{\"z\":1,\"a\":{\"y\":2,\"b\":[3,"));
  EXPECT_EQ(compact(nested), "{\"a\":{\"b\":[3],\"y\":2},\"z\":1}");
  // A key without its colon is not read.
  json::object cut;
  EXPECT_FALSE(json::parse(cut, "{\"b\":1,\"a\""));
  EXPECT_EQ(compact(cut), "{\"b\":1}");
  // Parsing into an object that holds members adds to them, the text's
  // value of a key winning.
  json::dict held;
  ASSERT_TRUE(json::parse(held, "{\"m\":1,\"a\":2}"));
  ASSERT_TRUE(json::parse(held, "{\"a\":3,\"b\":4}"));
  EXPECT_EQ(std_text(json::format(held).ref()), "{\"a\":3,\"b\":4,\"m\":1}");
}

TEST(JsonText, NestingDeeperThanLimitFailsCleanly) {
  for (const char* open : {"[", "{\"k\":"}) {
    SCOPED_TRACE(open);
    const char* close = open[0] == '[' ? "]" : "}";
    std::string deepest;
    std::string too_deep;
    for (i32 i = 0; i < json::max_depth; ++i) deepest += open;
    deepest += "1";
    for (i32 i = 0; i < json::max_depth; ++i) deepest += close;
    too_deep = open + deepest + close;

    json::object value;
    EXPECT_TRUE(json::parse(value, view(deepest)));
    json::object refused;
    u32 position = 0;
    EXPECT_FALSE(json::parse(refused, view(too_deep), &position));
    EXPECT_EQ(position, static_cast<u32>(json::max_depth * std::strlen(open)));  // at the bracket
  }
  // A hundred thousand brackets end with false, not a crashed stack.
  json::object hostile;
  EXPECT_FALSE(json::parse(hostile, view(std::string(100000, '['))));
  json::object mixed;
  std::string objects;
  for (i32 i = 0; i < 50000; ++i) objects += "[{\"\":";
  EXPECT_FALSE(json::parse(mixed, view(objects)));
}

TEST(JsonText, IndentedOutput) {
  json::object v;
  v["b"].as_array().emplace_back().as_bool() = true;
  v["a"].as_int64() = 1;
  EXPECT_EQ(std_text(json::format(v, "  ").ref()),
            "{\n"
            "  \"a\" : 1,\n"
            "  \"b\" : [\n"
            "    true\n"
            "  ]\n"
            "}\n");
  json::object empty_array;
  empty_array.as_array();
  EXPECT_EQ(std_text(json::format(empty_array, "\t").ref()), "[\n]\n");
  json::object empty_object;
  empty_object.as_dict();
  EXPECT_EQ(std_text(json::format(empty_object, "  ").ref()), "{\n}\n");
  EXPECT_EQ(std_text(json::format(v).ref()), "{\"a\":1,\"b\":[true]}");
}

// Doubles are written so that they read back exactly: six decimals when
// those suffice, the shortest exact digits otherwise; non-finite values,
// which JSON cannot hold, as null.
TEST(JsonText, DoublesReadBackExactly) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {0.1, "0.100000"},
      {1.5, "1.500000"},
      {-0.0, "-0.000000"},
      {1e-7, "1e-7"},
      {1.23456789, "1.23456789"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e30, "1000000000000000019884624838656.000000"},
      {-1e23, "-99999999999999991611392.000000"},
      {123456.0000001, "123456.0000001"},
      {0.0000012345, "0.0000012345"},
      {5e-324, nullptr},  // "4e-324" or "5e-324": both read back,
      {std::numeric_limits<double>::max(), nullptr},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const Case& c : cases) {
    json::object v;
    v.as_double() = c.value;
    const std::string text = compact(v);
    SCOPED_TRACE(text);
    if (c.text != nullptr) {
      EXPECT_EQ(text, c.text);
    }
    if (!std::isfinite(c.value)) continue;
    json::object back;
    ASSERT_TRUE(json::parse(back, view(text)));
    ASSERT_EQ(back.type(), json::kind::floating);
    EXPECT_EQ(std::memcmp(&back.as_double(), &c.value, sizeof c.value), 0);
  }
  // Random bit patterns, all finite ones must come back bit for bit.
  std::mt19937_64 bits(20240611);
  for (i32 i = 0; i < 2000; ++i) {
    const u64 pattern = bits();
    double value = 0;
    std::memcpy(&value, &pattern, sizeof value);
    if (!std::isfinite(value)) continue;
    json::object v;
    v.as_double() = value;
    const std::string text = compact(v);
    json::object back;
    ASSERT_TRUE(json::parse(back, view(text))) << text;
    EXPECT_EQ(std::memcmp(&back.as_double(), &value, sizeof value), 0) << text;
  }
}

TEST(JsonText, Escaping) {
  const text_case cases[] = {
      {"\x01", "\\u0001"},
      {"\x1F", "\\u001F"},
      {"a/b", "a/b"},
      {"\x7F", "\x7F"},
      {"\"\\", "\\\"\\\\"},
      {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\\uD83D\\uDE00"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD"},
      {"", ""},
  };
  for (const text_case& c : cases) {
    SCOPED_TRACE(c.input);
    const std::string escaped = std_text(json::escape(view(c.input)).ref());
    EXPECT_EQ(escaped, c.compact);
  }
}

// Random mutations of a document: whatever the parser accepts prints to a
// text that parses back to the same value.
TEST(JsonText, PrintedValuesParseBackEqual) {
  const std::string seed =
      "{\"name\":\"caf\\u00e9 \\ud83d\\ude00\",\"list\":[1,-2,3.25,1e300,true,null,\"\\n\\t\"],"
      "\"nested\":{\"a\":{\"b\":[[],{}]},\"\":0.1},\"big\":-9223372036854775808}";
  std::mt19937 random(7);
  const char alphabet[] = "[]{}\",:\\0123456789.eE+-tfnul \x01\x7F\xC3\xA9\xF0";
  for (i32 round = 0; round < 3000; ++round) {
    std::string text = seed;
    const i32 edits = 1 + static_cast<i32>(random() % 4);
    for (i32 e = 0; e < edits; ++e) {
      const std::size_t at = random() % (text.size() + 1);
      switch (random() % 3) {
        case 0:
          text.insert(at, 1, alphabet[random() % (sizeof alphabet - 1)]);
          break;
        case 1:
          if (at < text.size()) text.erase(at, 1);
          break;
        default:
          if (at < text.size()) text[at] = alphabet[random() % (sizeof alphabet - 1)];
          break;
      }
    }
    json::object first;
    if (!json::parse(first, view(text))) continue;
    for (const char* unit : {"", "  "}) {
      const string printed = json::format(first, unit);
      json::object second;
      ASSERT_TRUE(json::parse(second, printed.ref())) << text << "\n" << std_text(printed.ref());
      EXPECT_EQ(compact(second), compact(first)) << text;
    }
  }
}

}  // namespace
}  // namespace orv
