/*
 * Checks the text helpers under the SIP code: character classes, parameter splitting, quoting,
 * zero and white space stripping, and unescaping. Most tests are tables of input and expected
 * output. Where a helper exists in two forms, both run on the same row and must agree. Appending
 * helpers start from a string that already holds text, which shows that they add to it and do not
 * overwrite it.
 */
#include "orv_sip_text.h"

#include <gtest/gtest.h>

#include <string>

#include "orv_ascii.h"
#include "orv_test_support.h"

namespace orv::network::sip {
namespace {

using testing_support::bytes;
using testing_support::std_text;
using testing_support::view_of;

TEST(SipText, CharacterClasses) {
  // The counter is an int because a char could not reach 256 and the loop would not end. Bytes
  // from 0x80 up are in none of the three classes.
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    const bool alphanumeric = ascii::is_alnum(c);
    const std::string mark = "-_.!~*'()";
    const bool unreserved = alphanumeric || (c != 0 && mark.find(ch) != std::string::npos);
    SCOPED_TRACE(c);
    EXPECT_EQ(is_unreserved(ch), unreserved);
    EXPECT_EQ(is_header_char(ch), unreserved || (c != 0 && std::string("[]/?:+$").find(ch) != std::string::npos));
    EXPECT_EQ(is_param_char(ch), unreserved || (c != 0 && std::string("[]/:&+$").find(ch) != std::string::npos));
  }
  // The two classes differ only in these characters, spelled out here apart from the lists above:
  // a raw "?" in a URI parameter would start the headers, and a raw "&" in a header would start
  // the next one.
  EXPECT_TRUE(is_param_char('&'));
  EXPECT_FALSE(is_param_char('?'));
  EXPECT_TRUE(is_header_char('?'));
  EXPECT_FALSE(is_header_char('&'));
}

TEST(SipText, SetParam) {
  struct param_case {
    const char* text;
    char delimiter;
    const char* name;
    const char* value;
  };
  // The text splits at the first delimiter, so "k=v=w" gives the value "v=w"; without a delimiter
  // the whole text is the name. White space goes from both sides of each part before quotes are
  // looked at, and a value of one lone quote is too short to lose a pair.
  const param_case cases[] = {
      {"q = 0.5", '=', "q", "0.5"},
      {"realm=\"x\"", '=', "realm", "x"},
      {"lr", '=', "lr", ""},
      {"x='y'", '=', "x", "y"},
      // The first and last characters go whatever the last one is.
      {"a=\"b", '=', "a", ""},
      {"a=\"", '=', "a", "\""},
      {"k=v=w", '=', "k", "v=w"},
      {" \tname\r\n:\tvalue ", ':', "name", "value"},
      {"=v", '=', "", "v"},
  };
  for (const param_case& c : cases) {
    SCOPED_TRACE(c.text);
    small_string_map params;
    set_param(params, c.text, c.delimiter);
    ASSERT_EQ(params.size(), 1);
    EXPECT_EQ(std_text(params.pair(0).key), c.name);
    EXPECT_EQ(std_text(params.pair(0).value), c.value);
  }

  // An existing name takes the new value in its place; names compare exactly.
  small_string_map params;
  // "a=3" overwrites slot 0 and leaves "b" in slot 1, so "A=4" lands in slot 2 and the size is 3,
  // not 4.
  for (const char* text : {"a=1", "b=2", "a=3", "A=4"}) set_param(params, text, '=');
  ASSERT_EQ(params.size(), 3);
  EXPECT_EQ(std_text(params.pair(0).value), "3");
  EXPECT_EQ(std_text(params.pair(2).key), "A");
}

TEST(SipText, AppendQuoted) {
  struct quoted_case {
    std::string text;
    std::string quoted;
  };
  // Quote, backslash, control bytes other than tab, 0x7F, and the bytes 0xFE and 0xFF, which
  // cannot occur in UTF-8, get a backslash. Other high bytes such as 0xFD and 0x80 pass unchanged.
  const quoted_case cases[] = {
      {"a\"b", "\"a\\\"b\""},
      {"tab\there", "\"tab\there\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"\xff\xfe\xfd\x80", "\"\\\xff\\\xfe\xfd\x80\""},
      {bytes("\x01\x7f~ !#[]"), "\"\\\x01\\\x7f~ !#[]\""},
      {bytes("NUL:\0."), bytes("\"NUL:\\\0.\"")},
      {"", "\"\""},
  };
  for (const quoted_case& c : cases) {
    SCOPED_TRACE(c.text);
    string out("x=");
    EXPECT_EQ(std_text(append_quoted(out, view_of(c.text))), "x=" + c.quoted);
  }
}

// A line break inside a quoted display name would end the header and inject
// another one ("\r\nX-Evil: 1"): refused, nothing appended.
TEST(SipText, AppendQuotedRefusesLineBreaks) {
  for (const std::string& text : {std::string("Alice\r\nX-Evil: 1"), std::string("a\nb"), std::string("a\rb")}) {
    SCOPED_TRACE(text);
    string out("Display: ");
    EXPECT_NE(testing_support::failure_message([&] { append_quoted(out, view_of(text)); }), "");
    // The refusal must come before anything is written: neither an opening quote nor the "Alice"
    // ahead of the break may stay behind in the output.
    EXPECT_EQ(std_text(out), "Display: ");
  }
}

TEST(SipText, LeadingZerosAndWhiteSpace) {
  // The last zero of an all-zero text is kept, so "000" stays a number, while "" stays empty.
  // "0x1" gives "x1" because only zeros are looked at, not what follows them.
  const std::pair<const char*, const char*> zeros[] = {{"007", "7"}, {"000", "0"},   {"0", "0"},
                                                       {"", ""},     {"100", "100"}, {"0x1", "x1"}};
  for (const auto& [text, expected] : zeros) {
    SCOPED_TRACE(text);
    EXPECT_EQ(std_text(skip_leading_zeros(text)), expected);
    string s(text);
    EXPECT_EQ(std_text(strip_leading_zeros(s)), expected);
  }
  string s(" \t\r\n\v\fvalue \t");
  trim_left(s);
  EXPECT_EQ(std_text(s), "value \t");
  string blank(" \t");
  trim_left(blank);
  EXPECT_EQ(std_text(blank), "");
}

TEST(SipText, Unescape) {
  // In "a%2541" the "%25" becomes "%" and reading goes on after it, so the "41" is plain text and
  // no second escape arises.
  const std::pair<std::string, std::string> cases[] = {
      {"%41lice", "Alice"},
      {"a%2541", "a%41"},
      // A decoded hex digit never joins an earlier "%": one pass from the left.
      {"%4%31", "%41"},
      {"%%41", "%A"},
      {"%zz%4", "%zz%4"},
      {"%4a%4A", "JJ"},
      {"%00%0d%0A", bytes("\0\r\n")},
      {"%", "%"},
      {"ab", "ab"},
      {"", ""},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    string s(view_of(text));
    EXPECT_EQ(std_text(unescape(s)), expected);
    string out("<");
    EXPECT_EQ(std_text(append_unescaped(out, view_of(text))), "<" + expected);
  }
}

}  // namespace
}  // namespace orv::network::sip
