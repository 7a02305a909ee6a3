/*
 * Checks how a SIP start line is taken apart into attributes of a tree's root node, and how the
 * received parameter of the topmost Via is rewritten. The two start line tests run tables in which
 * a null expectation means that the line must be refused. Each case parses into a fresh root, so a
 * result cannot be left over from the case before. The Via test builds its trees by hand and looks
 * at them again after normalize_received has edited them in place.
 */
#include "orv_sip_start_line.h"

#include <gtest/gtest.h>

#include <string>

#include "orv_sip_tree.h"
#include "orv_test_support.h"

namespace orv::network::sip {
namespace {

using testing_support::bytes;
using testing_support::std_text;
using testing_support::view_of;

// Returns "(none)" for an absent key, so that a missing attribute cannot pass for an empty one:
// "SIP/2.0 200 " must give a phrase that exists and is empty.
std::string attribute(const xml::tree& node, const char* key) {
  return node.attributes.find_index(key) < node.attributes.size() ? std_text(node.attributes.get(key)) : "(none)";
}

TEST(SipStartLine, RequestLineSplitsAtTheFirstTwoSpaces) {
  struct line_case {
    const char* line;
    const char* method;  // null: refused
    const char* uri;
    const char* version;
  };
  // In "INVITE  sip:a SIP/2.0" the first space ends the method, the second ends an empty URI, and
  // the rest, with its own space, is the version.
  const line_case cases[] = {
      {"INVITE sip:bob SIP/2.0", "INVITE", "sip:bob", "SIP/2.0"},
      // Nothing is checked here; the reader's flaw checks look at the parts.
      {"!x% <sip:a> SIP/7.0  ", "!x%", "<sip:a>", "SIP/7.0  "},
      {"INVITE  sip:a SIP/2.0", "INVITE", "", "sip:a SIP/2.0"},
      {"INVITE sip:bob", nullptr, nullptr, nullptr},
      {"INVITE", nullptr, nullptr, nullptr},
  };
  for (const line_case& c : cases) {
    SCOPED_TRACE(c.line);
    xml::tree root("Request");
    const bool read = parse_request_line(root, c.line);
    ASSERT_EQ(read, c.method != nullptr);
    if (!read) continue;
    EXPECT_EQ(attribute(root, "method"), c.method);
    EXPECT_EQ(attribute(root, "uri"), c.uri);
    EXPECT_EQ(attribute(root, "version"), c.version);
  }
}

TEST(SipStartLine, StatusLineNeedsVersionCodeAndBlank) {
  struct line_case {
    // A std::string, not a char pointer, because one line holds a NUL and must reach the parser in
    // full length.
    std::string line;
    const char* code;  // null: refused
    std::string phrase;
  };
  // 4294967301 is 2^32 + 5: a code read into 32 bits without an overflow check would wrap round to
  // 5.
  const line_case cases[] = {
      {"SIP/2.0 200 OK", "200", "OK"},
      {"SIP/2.0 200 ", "200", ""},
      {"SIP/x 180 Ringing now", "180", "Ringing now"},
      {"SIP/2.0 200", nullptr, ""},
      {"SIP/2.0 2x0 OK", nullptr, ""},
      {"SIP/2.0 2000 OK", nullptr, ""},
      {"SIP/2.0 4294967301 better not break the receiver", nullptr, ""},
      {"SIP 200 OK", nullptr, ""},
      // Escapes are decoded; a '%' without two hex digits stays.
      {"SIP/2.0 404 Not%20Found %4", "404", "Not Found %4"},
      {"SIP/2.0 404 100%", "404", "100%"},
      // Control bytes other than HTAB are dropped, escaped or not, so that a
      // reprinted status line cannot carry a line break.
      {"SIP/2.0 480 a%0D%0AX-Evil: 1\tb", "480", "aX-Evil: 1\tb"},
      {bytes("SIP/2.0 480 a\0b\x7f"
             "c%00"),
       "480", "abc"},
      {"SIP/2.0 200 \xc3\xa9t\xc3\xa9", "200", "\xc3\xa9t\xc3\xa9"},
  };
  for (const line_case& c : cases) {
    SCOPED_TRACE(c.line);
    xml::tree root("Response");
    const bool read = parse_status_line(root, view_of(c.line));
    // A wrongly accepted line has to end the test here, since the checks below would compare a
    // string with a null pointer.
    ASSERT_EQ(read, c.code != nullptr);
    if (!read) continue;
    EXPECT_EQ(attribute(root, "code"), c.code);
    EXPECT_EQ(attribute(root, "phrase"), c.phrase);
  }
}

TEST(SipStartLine, ReceivedLosesIpv6Brackets) {
  // Brackets go only as a pair: a lone "[" stays, and "[]" leaves an empty value.
  const std::pair<const char*, const char*> cases[] = {
      {"[2001:db8::1]", "2001:db8::1"}, {"[2001:db8::1", "[2001:db8::1"}, {"192.0.2.1", "192.0.2.1"}, {"[]", ""}};
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value);
    xml::tree message("Request");
    xml::tree& via_list = message["Headers"]["Via-List"];
    via_list.children.emplace_back("Via")["Params"].attributes["received"].value = value;
    via_list.children.emplace_back("Via")["Params"].attributes["received"].value = "[2001:db8::9]";
    normalize_received(message);
    EXPECT_EQ(std_text(via_list.children[0]->child("Params").attributes.get("received")), expected);
    // Only the topmost Via.
    EXPECT_EQ(std_text(via_list.children[1]->child("Params").attributes.get("received")), "[2001:db8::9]");
  }
  // No Via, or a Via without parameters: nothing changes, nothing is added.
  xml::tree bare("Request");
  bare["Headers"]["Via-List"].children.emplace_back("Via");
  // Comparing whole trees also catches a lookup through operator[], which would add an empty
  // "Params" to the Via.
  const xml::tree before(bare);
  normalize_received(bare);
  EXPECT_TRUE(bare == before);
}

}  // namespace
}  // namespace orv::network::sip
