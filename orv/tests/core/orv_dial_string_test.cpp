/*
 * Checks how dialled text is classed as empty, a phone number or a uri, and how an address is
 * split into parts, compared and turned back into a uri. Classification is driven by tables: each
 * row builds a dial_string and compares both its kind and the text it keeps. The later tests take
 * the parts of such objects and pass to_uri a default scheme and host, which must fill gaps
 * without replacing what the text already has.
 */
#include "orv_dial_string.h"

#include <gtest/gtest.h>

#include "orv_test_support.h"

namespace orv {
namespace {

TEST(DialString, Classification) {
  struct Case {
    const char* input;
    dial_string::kind_type kind;
    const char* text;
  };
  // Phone numbers lose their separators, while a uri keeps its inner text: "555 0100 ext" keeps
  // both spaces because the letters make it a uri. Signs without a digit, such as "+" or "-()",
  // are no number either.
  const Case cases[] = {
      {"  +1 (555) 010-9999  ", dial_string::phone_number, "+15550109999"},
      {"555 0100 ext", dial_string::uri, "555 0100 ext"},
      {"555\xc2\xa0" "0100", dial_string::phone_number, "5550100"},         // no-break space
      {"555\xe3\x80\x80" "0100", dial_string::phone_number, "5550100"},     // ideographic space
      {"\xe2\x80\x8e+1555", dial_string::phone_number, "+1555"},             // left-to-right mark
      {"tel:+15550100", dial_string::uri, "tel:+15550100"},
      {"sip:alice", dial_string::uri, "sip:alice"},
      {"TEL:+1555", dial_string::uri, "TEL:+1555"},
      {"+", dial_string::uri, "+"},
      {"#", dial_string::uri, "#"},
      {"-()", dial_string::uri, "-()"},
      {"", dial_string::empty, ""},
      {" \t ", dial_string::empty, ""},
      {"\xef\xbc\x91\xef\xbc\x92", dial_string::uri, "\xef\xbc\x91\xef\xbc\x92"},  // full-width digits
      {"1,2;3", dial_string::phone_number, "1,2;3"},
      {"12\xff" "34", dial_string::phone_number, "1234"},  // an invalid byte is dropped
      {"alice@example.com", dial_string::uri, "alice@example.com"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const dial_string d{string(c.input)};
    EXPECT_EQ(d.kind(), c.kind);
    EXPECT_EQ(d.text(), c.text);
  }
  EXPECT_TRUE(dial_string::is_phone_number("555-0100"));
  EXPECT_FALSE(dial_string::is_phone_number(" x"));
  EXPECT_FALSE(dial_string::is_phone_number(""));
  // The filter drops a letter instead of turning the whole text into a uri, and keeps a plus sign
  // even in the middle.
  EXPECT_EQ(dial_string::filter_dial_characters(string("(0)+1-2#a")), "0+12#");
  struct FilterCase {
    const char* input;
    const char* kept;
  };
  const FilterCase filters[] = {
      {"+1 (555) 010-99", "+155501099"}, {"*72#", "*72#"}, {"", ""}, {"a/b.c ", ""}, {"1,2;3", "1,2;3"},
  };
  for (const FilterCase& c : filters) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(filter_dial_characters(c.input), c.kept);
  }
}

TEST(DialString, PartsAndEquality) {
  // A missing host or scheme matches one that is present; two different hosts do not match.
  const dial_string number{string("5550100")};
  const dial_string with_host{string("sip:5550100@example.com")};
  const dial_string other_host{string("sip:5550100@other.example")};
  const dial_string no_host{string("sip:5550100")};
  EXPECT_TRUE(number == with_host);
  EXPECT_FALSE(with_host == other_host);
  EXPECT_TRUE(no_host == with_host);
  EXPECT_EQ(dial_string(string("Sip:bob")).user_part(), "bob");
  // With nothing before the colon there is no scheme, so the colon stays in the user part.
  EXPECT_EQ(dial_string(string(":bob")).user_part(), ":bob");
  EXPECT_EQ(number.user_part(), "5550100");
  EXPECT_EQ(with_host.host_part(), "example.com");
  EXPECT_EQ(with_host.scheme(), "sip");
  EXPECT_EQ(dial_string(string("bob")).scheme(), "");
}

TEST(DialString, UriToDial) {
  EXPECT_EQ(dial_string(string("5550100")).to_uri("sip", "d"), "sip:5550100@d");
  EXPECT_EQ(dial_string(string("sips:bob@h")).to_uri("sip", "d"), "sips:bob@h");
  EXPECT_EQ(dial_string(string("bob")).to_uri("sip", "d"), "sip:bob@d");
  EXPECT_EQ(dial_string(string("bob@h")).to_uri("sip", "d"), "sip:bob@h");
  // An empty scheme adds no colon, though the default host is still appended.
  EXPECT_EQ(dial_string(string("bob")).to_uri("", "d"), "bob@d");
}

}  // namespace
}  // namespace orv
