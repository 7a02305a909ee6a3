#include "orv_mime.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "orv_test_support.h"

namespace orv::mime {
namespace {

using testing_support::std_text;
using testing_support::view_of;

std::vector<std::pair<std::string, std::string>> pairs_of(const small_string_map& map) {
  std::vector<std::pair<std::string, std::string>> out;
  for (i32 i = 0; i < map.size(); ++i) out.emplace_back(std_text(map.pair(i).key), std_text(map.pair(i).value));
  return out;
}

using pairs = std::vector<std::pair<std::string, std::string>>;

TEST(MimeTypes, TopLevelNamesIgnoreCaseButNotLength) {
  EXPECT_TRUE(is_text("TEXT"));
  EXPECT_FALSE(is_text("text "));
  EXPECT_FALSE(is_text("tex"));
  EXPECT_TRUE(is_application("Application"));
  EXPECT_TRUE(is_audio("audio"));
  EXPECT_TRUE(is_image("iMage"));
  EXPECT_TRUE(is_message("MESSAGE"));
  EXPECT_TRUE(is_multipart("multipart"));
  EXPECT_TRUE(is_video("Video"));
  EXPECT_FALSE(is_video("audio"));
}

TEST(MimeContentType, Parsing) {
  struct parse_case {
    std::string text;
    bool ok;
    std::string type, subtype;
    pairs parameters;
  };
  const parse_case cases[] = {
      {"text/plain; charset=\"utf-8\"", true, "text", "plain", {{"charset", "utf-8"}}},
      {"Multipart/Related;boundary=abc ;type=\"application/rlmi+xml\"",
       true,
       "Multipart",
       "Related",
       {{"boundary", "abc"}, {"type", "application/rlmi+xml"}}},
      {"a/b; X=1; x=2", true, "a", "b", {{"X", "2"}}},
      {"a/b; p=\"x;y\"; q=1", true, "a", "b", {{"p", "x;y"}, {"q", "1"}}},
      {"a/b \t", true, "a", "b", {}},
      {"a/b; e=; f", true, "a", "b", {{"e", ""}, {"f", ""}}},
      {" text/plain", false, "", "", {}},
      {"text /plain", false, "", "", {}},
      {"text/ plain", false, "", "", {}},
      {"text/", false, "", "", {}},
      {"/plain", false, "", "", {}},
      {"textplain", false, "", "", {}},
      {"te(x)t/plain", false, "", "", {}},
  };
  for (const parse_case& c : cases) {
    SCOPED_TRACE(c.text);
    content_type t;
    t.type = "old";
    t.subtype = "value";
    ASSERT_EQ(t.parse(view_of(c.text)), c.ok);
    EXPECT_EQ(std_text(t.type), c.ok ? c.type : "old");
    EXPECT_EQ(std_text(t.subtype), c.ok ? c.subtype : "value");
    EXPECT_EQ(pairs_of(t.parameters), c.parameters);
  }
}

TEST(MimeContentType, Formatting) {
  content_type t;
  ASSERT_TRUE(t.parse("multipart/form-data"));
  t.parameters.get_or_add_nocase("boundary").value = "abc";
  string out("Content-Type: ");
  EXPECT_EQ(std_text(t.format(out)), "Content-Type: multipart/form-data;boundary=abc");

  ASSERT_TRUE(t.parse("a/b; s=\"a b\"; q=\"a/b\"; e=\"\"; k=\"x\\\"y\""));
  string formatted;
  EXPECT_EQ(std_text(t.format(formatted)), "a/b;s=\"a b\";q=\"a/b\";e;k=\"x\\\"y\"");
  string media;
  EXPECT_EQ(std_text(t.format_media_type(media)), "a/b");

  content_type invalid;
  invalid.type = "a b";
  invalid.subtype = "c";
  invalid.parameters.get_or_add_nocase("p").value = "1";
  string nothing;
  EXPECT_EQ(std_text(invalid.format(nothing)), "");
  EXPECT_EQ(std_text(invalid.format_media_type(nothing)), "");
  EXPECT_FALSE(invalid.is_valid());
}

TEST(MimeContentDisposition, ParseAndFormat) {
  content_disposition d;
  ASSERT_TRUE(d.parse("attachment; filename=\"a b.txt\"; size=12"));
  EXPECT_EQ(std_text(d.value), "attachment");
  EXPECT_EQ(pairs_of(d.parameters), (pairs{{"filename", "a b.txt"}, {"size", "12"}}));
  string out;
  EXPECT_EQ(std_text(d.format(out)), "attachment;filename=\"a b.txt\";size=12");
  EXPECT_FALSE(d.parse("form data; name=x"));
  EXPECT_EQ(std_text(d.value), "attachment");

  content_disposition spaced;
  spaced.value = "form data";
  string nothing;
  EXPECT_EQ(std_text(spaced.format(nothing)), "");
}

// Names and values from outside (file names, display names) must not add
// header lines to an upload.
TEST(MimeContentDisposition, ParametersThatWouldBreakTheHeaderLineAreLeftOut) {
  const std::string injected[] = {"x\r\nContent-Type: text/html", "x\nX-Evil: 1", "x\rY", std::string("x\0y", 3)};
  for (const std::string& value : injected) {
    SCOPED_TRACE(testing::PrintToString(value));
    content_disposition d;
    d.value = "form-data";
    d.parameters.get_or_add_nocase("name").value = "file";
    d.parameters.get_or_add_nocase("filename").value = view_of(value);
    d.parameters.get_or_add_nocase(view_of("bad\r\nname")).value = "v";
    d.parameters.get_or_add_nocase("size").value = "3";
    string out;
    EXPECT_EQ(std_text(d.format(out)), "form-data;name=file;;;size=3");

    content_type t;
    t.type = "image";
    t.subtype = "png";
    t.parameters.get_or_add_nocase("name").value = view_of(value);
    string typed;
    EXPECT_EQ(std_text(t.format(typed)), "image/png;");
  }
}

TEST(MimeHeaders, Blocks) {
  struct block_case {
    std::string text;
    bool ok;
    pairs headers;
  };
  const block_case cases[] = {
      {"A: 1\r\nB:", false, {}},
      {"A: 1\n\nB: 2", true, {{"A", "1"}, {"B", "2"}}},
      {"\r\n\r\nContent-Type :  text/plain \r\nX-Note: a\r\nX-Note: b:c\r\n",
       true,
       {{"Content-Type", "text/plain"}, {"X-Note", "a"}, {"X-Note", "b:c"}}},
      {"A: 1\r\n folded", false, {}},
      {": value", false, {}},
      {"", true, {}},
  };
  for (const block_case& c : cases) {
    SCOPED_TRACE(c.text);
    small_string_map out;
    out.get_or_add_nocase("Old").value = "kept";
    ASSERT_EQ(parse_headers(out, view_of(c.text)), c.ok);
    EXPECT_EQ(pairs_of(out), (c.ok ? c.headers : pairs{{"Old", "kept"}}));
  }
}

}  // namespace
}  // namespace orv::mime
