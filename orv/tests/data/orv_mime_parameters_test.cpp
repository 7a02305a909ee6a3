#include "orv_mime_parameters.h"

#include <gtest/gtest.h>

#include "orv_test_support.h"

namespace orv::mime {
namespace {

TEST(MimeParameters, Formatting) {
  struct Case {
    const char* name;
    const char* value;
    const char* text;
  };
  const Case cases[] = {
      {"boundary", "abc", "boundary=abc"},
      {"filename", "a b.txt", "filename=a b.txt"},  // spaces alone need no quotes
      {"filename", "a;b", "filename=\"a;b\""},
      {"filename", "say \"hi\\\"", "filename=\"say \\\"hi\\\\\\\"\""},
      {"name", "", "name"},
      {"bad name", "x", ""},
      {"", "x", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    string out;
    EXPECT_EQ(hidden::format_parameter(out, c.name, c.value), c.text);
  }
}

TEST(MimeParameters, Parsing) {
  small_string_map map;
  hidden::parse_parameters(map, "boundary=abc ; Name = \"a \\\"b\\\\c\" ;;\tempty=;flag; BOUNDARY=xyz; q=\"x;y\"");
  ASSERT_EQ(map.size(), 5);
  EXPECT_EQ(map.pair(0).key.ref(), "boundary");  // the first spelling stays
  EXPECT_EQ(map.pair(0).value.ref(), "xyz");     // the later value wins
  EXPECT_EQ(map.get("Name").ref(), "a \"b\\c");
  EXPECT_EQ(map.get("empty").ref(), "");
  EXPECT_EQ(map.get("flag").ref(), "");
  EXPECT_EQ(map.get("q").ref(), "x;y");
  EXPECT_TRUE(is_token("form-data"));
  EXPECT_FALSE(is_token("a/b"));
  EXPECT_FALSE(is_token(""));
}

}  // namespace
}  // namespace orv::mime
