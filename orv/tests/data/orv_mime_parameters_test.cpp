#include "orv_mime_parameters.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "orv_format.h"
#include "orv_test_support.h"

namespace orv::mime {
namespace {

using testing_support::std_text;

using testing_support::view_of;

using pairs = std::vector<std::pair<std::string, std::string>>;

pairs pairs_of(const small_string_map& map) {
  pairs result;
  for (i32 i = 0; i < map.size(); ++i) result.emplace_back(std_text(map.pair(i).key), std_text(map.pair(i).value));
  return result;
}

pairs read_list(const std::string& list) {
  small_string_map map;
  parse_parameters(map, view_of(list));
  return pairs_of(map);
}

TEST(MimeParameters, WritesTokensBareAndQuotesTheRest) {
  struct Case {
    std::string name;
    std::string value;
    std::string written;
  };
  const Case cases[] = {
      {"charset", "utf-8", "charset=utf-8"},
      {"boundary", "text/plain", "boundary=\"text/plain\""},
      {"q", "a\"b", "q=\"a\\\"b\""},
      {"q", "ends\\", "q=\"ends\\\\\""},
      {"flag", "", "flag"},
      // Blanks and controls are quoted, so that reading keeps them.
      {"filename", "a b.txt", "filename=\"a b.txt\""},
      {"q", " padded ", "q=\" padded \""},
      {"q", "tab\there", "q=\"tab\there\""},
      {"q", "del\x7f", "q=\"del\x7f\""},
      // Bytes above 0x7E alone stay bare (UTF-8 file names).
      {"filename", "caf\xc3\xa9", "filename=caf\xc3\xa9"},
      // Names that are not tokens drop the parameter.
      {"", "x", ""},
      {"bad name", "x", ""},
      {"a/b", "x", ""},
      {"a=b", "x", ""},
      {"caf\xc3\xa9", "x", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + "=" + c.value);
    string out = "prefix;";
    append_parameter(out, view_of(c.name), view_of(c.value));
    EXPECT_EQ(std_text(out), "prefix;" + c.written);
  }
}

// A value with CR, LF or NUL would end the header line it is written into
// and start another one of the sender's choosing: it is not written at all.
TEST(MimeParameters, AppendParameterRefusesValuesThatBreakTheLine) {
  for (const std::string& value : {std::string("x\r\nX-Evil: 1"), std::string("x\ny"), std::string("x\ry"),
                                   std::string("x\0y", 3)}) {
    SCOPED_TRACE(testing::PrintToString(value));
    string out = "a=1;";
    append_parameter(out, "filename", view_of(value));
    EXPECT_EQ(std_text(out), "a=1;");
  }
}

TEST(MimeParameters, ReadsListsLeniently) {
  struct Case {
    const char* list;
    pairs expected;
  };
  const Case cases[] = {
      {"", {}},
      {"name = value", {{"name", "value"}}},
      {"q=\"a;b\"; next=1", {{"q", "a;b"}, {"next", "1"}}},
      {"q=\"ends\\\\\"; next=1", {{"q", "ends\\"}, {"next", "1"}}},
      {"q=\"a \\\"b\\\\c\"", {{"q", "a \"b\\c"}}},
      {"Name=first; NAME=second", {{"Name", "second"}}},
      {"flag; empty=", {{"flag", ""}, {"empty", ""}}},
      {"=value", {{"", "value"}}},
      {"q=\"", {{"q", "\""}}},
      {"q=\"\"", {{"q", ""}}},
      // An unclosed quote takes in the rest of the list, unescaped.
      {"q=\"open; next=1 \\\"x", {{"q", "\"open; next=1 \\\"x"}}},
      // A lone backslash before the closing quote is dropped.
      {"q=\"x\\\"", {{"q", "x"}}},
      {"a=1;; \t;b=2;", {{"a", "1"}, {"b", "2"}}},
      // Leading white space of a name stays; a piece of white space only is
      // read as an empty name.
      {" a=1;\n;b=2", {{" a", "1"}, {"", ""}, {"b", "2"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    EXPECT_EQ(read_list(c.list), c.expected);
  }
}

// The format parameters of real SDP bodies ("a=fmtp:<pt> <list>") read as a
// plain split at semicolons and the first "=" reads them.
TEST(MimeParameters, ReadsTheFormatParametersOfRealSdpBodies) {
  const std::string folder = std::string(ORV_TESTDATA_DIR) + "/sdp-samples";
  int lists = 0;
  for (const auto& file : std::filesystem::directory_iterator(folder)) {
    std::ifstream in(file.path());
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.rfind("a=fmtp:", 0) != 0 || line.find('=', 7) == std::string::npos) continue;
      const std::string list = line.substr(line.find(' ') + 1);
      SCOPED_TRACE(file.path().filename().string() + ": " + list);
      pairs expected;
      std::stringstream pieces(list);
      std::string piece;
      while (std::getline(pieces, piece, ';')) {
        piece.erase(0, piece.find_first_not_of(' '));
        if (piece.empty()) continue;
        const std::size_t equals = piece.find('=');
        expected.emplace_back(piece.substr(0, equals), equals == std::string::npos ? "" : piece.substr(equals + 1));
      }
      EXPECT_EQ(read_list(list), expected);
      ++lists;
    }
  }
  EXPECT_GE(lists, 10);
}

TEST(MimeParameters, ReadsOnePieceWithAnySeparator) {
  small_string_map map;
  parse_parameter(map, "rate:8000", ':');
  parse_parameter(map, "x=y", ':');
  EXPECT_EQ(pairs_of(map), (pairs{{"rate", "8000"}, {"x=y", ""}}));
}

TEST(MimeParameters, WhatIsWrittenReadsBackEqual) {
  const std::string values[] = {"plain", "a b", " padded ", "semi;colon", "quote\"d", "back\\slash\\",
                                "\"", "\\", "tab\tend", "=", "caf\xc3\xa9", "x\x01y"};
  string list;
  for (i32 i = 0; i < static_cast<i32>(std::size(values)); ++i) {
    if (i != 0) list.append("; ");
    append_parameter(list, format("p%{}", i), view_of(values[i]));
  }
  small_string_map map;
  parse_parameters(map, list);
  ASSERT_EQ(map.size(), static_cast<i32>(std::size(values))) << std_text(list);
  for (i32 i = 0; i < map.size(); ++i) EXPECT_EQ(std_text(map.pair(i).value), values[i]) << std_text(list);
}

TEST(MimeParameters, TokenBytes) {
  EXPECT_TRUE(is_token("form-data"));
  EXPECT_FALSE(is_token("a/b"));
  EXPECT_FALSE(is_token(""));
  EXPECT_FALSE(is_token_byte(' '));
  EXPECT_FALSE(is_token_byte('\x7f'));
  EXPECT_TRUE(is_token_byte('~'));
}

}  // namespace
}  // namespace orv::mime
