/*
 * Runs the SIP address, Via and URI readers on two paths, a fast one tried first and the grammar
 * alone, and requires both to accept the same texts with the same result. The table tests turn the
 * spans they get into one line of text with render, compare it with the expected line, and then
 * pass the same input to an expect_same helper. The last test feeds those helpers with texts put
 * together at random from a fixed seed.
 */
#include "orv_sip_address.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "orv_sip_chars.h"
#include "orv_sip_tree.h"
#include "orv_sip_uri.h"
#include "orv_test_support.h"

namespace orv::network::sip {
namespace {

using grammar::read_path;
using testing_support::std_text;
using testing_support::view_of;

// The spans as text: entries separated by " | ", each
// "display / uri (brackets) ;name=value ...".
std::string render(const address_list_spans& spans) {
  // A star list shows as a bare "*" and its entries are not looked at, so "* " and "*" have the
  // same expected text.
  if (spans.star) return "*";
  std::string out;
  for (const address_span& entry : spans.entries) {
    if (!out.empty()) out += " | ";
    // White space stays inside the square brackets: "Bob Smith <sip:bob@x>" gives "[Bob Smith ]
    // <sip:bob@x>", which pins that the blank before "<" belongs to the name's span.
    if (entry.has_display_name) out += "[" + std_text(entry.display_name) + "] ";
    out += entry.bracketed ? "<" + std_text(entry.uri) + ">" : std_text(entry.uri);
    for (const param_span& param : spans.params_of(entry)) {
      // A parameter without a value gets no "=", which keeps ";rport" and ";rport=5" apart in the
      // expected texts.
      out += ";" + std_text(param.name) + (param.has_value ? "=" + std_text(param.value) : "");
    }
  }
  return out;
}

std::string render(const via_list_spans& spans) {
  std::string out;
  for (const via_span& via : spans.entries) {
    if (!out.empty()) out += " | ";
    // The separators are written anew, so white space around "/" in the input does not show: "SIP
    // / 2.0 / TCP host" becomes "SIP/2.0/TCP host".
    out += std_text(via.protocol) + "/" + std_text(via.version) + "/" + std_text(via.transport) + " " +
           std_text(via.host) + (via.has_port ? ":" + std_text(via.port) : "");
    for (const param_span& param : spans.params_of(via)) {
      out += ";" + std_text(param.name) + (param.has_value ? "=" + std_text(param.value) : "");
    }
  }
  return out;
}

// Both paths must agree on every text: accepted or not, and the same spans.
void expect_same_address(const std::string& text) {
  address_list_spans fast;
  address_list_spans grammar_only;
  const bool fast_read = read_address_value(fast, view_of(text), read_path::fast_first);
  const bool grammar_read = read_address_value(grammar_only, view_of(text), read_path::grammar_only);
  // A failed ASSERT leaves just this helper, and the calling test goes on. Callers that loop have
  // to look at HasFailure themselves.
  ASSERT_EQ(fast_read, grammar_read) << text;
  // This also runs when both paths refuse the text, so whatever a refused read leaves in the list
  // has to match too.
  EXPECT_TRUE(fast == grammar_only) << text << "\n fast:    " << render(fast) << "\n grammar: " << render(grammar_only);
  // A URI the scanner split is filled from its parts as the URI grammar
  // reads the text.
  for (const address_span& entry : fast.entries) {
    // An entry whose URI was not split has no parts to build a tree from.
    if (!entry.has_uri_parts) continue;
    xml::tree from_parts;
    xml::tree by_grammar;
    const bool parts_read = parse_address_uri(from_parts, entry.uri, entry, fast);
    // The two results are compared with each other instead of being required true, because an
    // address can be read while the URI inside it is refused. The trees must then still match.
    EXPECT_EQ(parts_read, parse_uri(by_grammar, entry.uri, read_path::grammar_only)) << text;
    EXPECT_TRUE(from_parts == by_grammar) << text;
  }
}

void expect_same_via(const std::string& text) {
  via_list_spans fast;
  via_list_spans grammar_only;
  const bool fast_read = read_via_value(fast, view_of(text), read_path::fast_first);
  const bool grammar_read = read_via_value(grammar_only, view_of(text), read_path::grammar_only);
  ASSERT_EQ(fast_read, grammar_read) << text;
  EXPECT_TRUE(fast == grammar_only) << text << "\n fast:    " << render(fast) << "\n grammar: " << render(grammar_only);
}

void expect_same_uri(const std::string& text) {
  xml::tree fast(names::uri);
  xml::tree grammar_only(names::uri);
  const bool fast_read = parse_uri(fast, view_of(text), read_path::fast_first);
  const bool grammar_read = parse_uri(grammar_only, view_of(text), read_path::grammar_only);
  ASSERT_EQ(fast_read, grammar_read) << text;
  EXPECT_TRUE(fast == grammar_only) << text;
}

// One row: the input and the line render must make of it. An empty line can stand for a refusal
// because the accepted rows all render to some text.
struct span_case {
  const char* text;
  const char* spans;  // "" when refused
};

TEST(SipAddress, NameAddrValues) {
  // Some refusals to know: "*" must stand alone, so "<sip:a@b>, *" fails; "%4" lacks its second
  // hex digit while "%41" reads; the unquoted comma in "Bell, Alexander" ends an entry too early.
  // A ">" between quotes does not close the bracket, as the row with "q;>" shows.
  const span_case cases[] = {
      {"\"Alice\" <sip:alice@proxy>;tag=123", "[\"Alice\" ] <sip:alice@proxy>;tag=123"},
      {"Bob Smith <sip:bob@x>", "[Bob Smith ] <sip:bob@x>"},
      {"Bob<sip:b@x>", "[Bob] <sip:b@x>"},
      {"sip:carol@x;tag=1", "sip:carol@x;tag=1"},
      // Without brackets the white space before ";" is in the URI's span.
      {"sip:vivekg@chair-dnrc.example.com ;   tag    = 1918181833n",
       "sip:vivekg@chair-dnrc.example.com ;tag=1918181833n"},
      {"*", "*"},
      {"* ", "*"},
      {"<sip:a@b>, *", ""},
      {"a <sip:a@b>, <sip:c@d>;q=0.5", "[a ] <sip:a@b> | <sip:c@d>;q=0.5"},
      {"<sip:a@b", ""},
      {"<sip:a@b >", "<sip:a@b >"},
      {"<sip:a@b>;x=", ""},
      {"<sip:a@b>;+sip.instance=\"<urn:uuid:1>\";expires=60", "<sip:a@b>;+sip.instance=\"<urn:uuid:1>\";expires=60"},
      {"<sip:a@b>;received=[2001:db8::1]:5060", "<sip:a@b>;received=[2001:db8::1]:5060"},
      {"<sip:a@b>;maddr=2001:db8::1", "<sip:a@b>;maddr=2001:db8::1"},
      {"\"J Rosenberg \\\\\\\"\"       <sip:jdrosen@example.com>",
       "[\"J Rosenberg \\\\\\\"\"       ] <sip:jdrosen@example.com>"},
      {"\"Mr. J. User <sip:j.user@example.com>", ""},
      {"Bell, Alexander <sip:a.g.bell@example.com>;tag=43", ""},
      {"\"Watson, Thomas\" < sip:t.watson@example.org >", ""},
      {"<sip:a@b%4>", ""},
      {"<sip:a@b%41>", "<sip:a@b%41>"},
      {"<sip:a@b\"q;>\">", "<sip:a@b\"q;>\">"},
      {"", ""},
  };
  for (const span_case& c : cases) {
    SCOPED_TRACE(c.text);
    address_list_spans spans;
    // No path is given, so this checks what a caller gets by default; expect_same_address below
    // names both paths.
    const bool read = read_address_value(spans, c.text);
    EXPECT_EQ(read, *c.spans != '\0');
    if (read) {
      EXPECT_EQ(render(spans), c.spans);
    }
    expect_same_address(c.text);
  }
}

TEST(SipAddress, ViaValues) {
  // In "a:1:2" reading stops after the port and the call still succeeds, so ":2" is missing from
  // the result. A repeated rport is kept twice, in order. A comma at the end promises another
  // entry and is refused.
  const span_case cases[] = {
      {"SIP/2.0/UDP 1.2.3.4:5060;branch=z9hG4bK1", "SIP/2.0/UDP 1.2.3.4:5060;branch=z9hG4bK1"},
      {"SIP / 2.0 / TCP host", "SIP/2.0/TCP host"},
      {"SIP/2.0/UDPhost", ""},
      {"SIP/2.0/UDP [2001:db8::1]:5060;received=2001:db8::2", "SIP/2.0/UDP [2001:db8::1]:5060;received=2001:db8::2"},
      {"SIP/2.0/UDP a:1:2", "SIP/2.0/UDP a:1"},
      {"SIP/2.0/UDP h;x=\"a\\\"b\"", "SIP/2.0/UDP h;x=\"a\\\"b\""},
      {"SIP/2.0/UDP h;rport;branch=1;rport=5", "SIP/2.0/UDP h;rport;branch=1;rport=5"},
      {"SIP  /   2.0 /UDP    192.0.2.2;branch=390skdjuw", "SIP/2.0/UDP 192.0.2.2;branch=390skdjuw"},
      {"SIP  / 2.0  / TCP     spindle.example.com   ;  branch  =   z9hG4bK9ikj8  , SIP  /    2.0   / UDP  "
       "192.168.255.111   ; branch= z9hG4bK30239",
       "SIP/2.0/TCP spindle.example.com;branch=z9hG4bK9ikj8 | SIP/2.0/UDP 192.168.255.111;branch=z9hG4bK30239"},
      {"SIP/2.0/UDP 192.0.2.15;;,;,,", ""},
      {"SIP/2.0/UDP h,", ""},
      {"", ""},
  };
  for (const span_case& c : cases) {
    SCOPED_TRACE(c.text);
    via_list_spans spans;
    const bool read = read_via_value(spans, c.text);
    EXPECT_EQ(read, *c.spans != '\0');
    if (read) {
      EXPECT_EQ(render(spans), c.spans);
    }
    expect_same_via(c.text);
  }
}

// The byte classes of the scanners against the grammar readers: a lone
// parameter value of one byte reads exactly when the byte is a token
// character, and a one-byte URI body inside brackets exactly when it is a
// URI character.
TEST(SipAddress, ScannerClassesMatchTheGrammar) {
  // The counter is an int because an unsigned char would wrap to 0 before reaching 256 and the
  // loop would not end.
  for (int byte = 0; byte < 256; ++byte) {
    const char c = static_cast<char>(byte);
    SCOPED_TRACE(byte);
    address_list_spans spans;
    // The ":" passes beside the token characters because a bare IPv6 address is accepted as a
    // value, as in the maddr row above. Adding c to a std::string keeps a zero byte as a
    // character. The temporary text is gone after this statement, so only the result is checked,
    // not the spans.
    EXPECT_EQ(read_address_value(spans, view_of(std::string("<s:a>;p=") + c), read_path::grammar_only),
              chars::is(c, chars::token) || c == ':');
    // White space passes here as well, in line with "<sip:a@b >" being accepted above.
    EXPECT_EQ(read_address_value(spans, view_of(std::string("<s:") + c + ">"), read_path::grammar_only),
              chars::is(c, chars::uri) || chars::is(c, chars::wsp));
  }
}

// The scanners give up on whatever they are unsure of, and must agree with
// the grammar on every text they accept: texts made of the pieces real
// values are made of, and of pieces that break them.
TEST(SipAddress, FastPathsAgreeWithTheGrammarOnGeneratedTexts) {
  const std::vector<std::string> address_pieces = {
      "<",     ">", "sip:", "sips:", "tel:", "alice", "@", "example.com", ":5060", ";",
      "tag",   "=", "1a",   "\"",    "Bob",  " ",     ",", "%41",         "%4",    "\\",
      "[::1]", "?", "h=v",  "*",     "\t",   "x-y",   "+", "<sip:a@b>"};
  const std::vector<std::string> via_pieces = {
      "SIP",   "/",        "2.0",     "UDP",     " ", "host.example.com", ":",  "5060",
      ";",     "branch",   "=",       "z9hG4bK", ",", "[2001:db8::1]",    "\"", "\t",
      "rport", "received", "1.2.3.4", "x"};
  const std::vector<std::string> uri_pieces = {
      "sip:",  "SIPS:", "tel:", "+1-212",           "alice", ":", "pw", "@",   "host",
      "[::1]", ":5060", ";",    "transport=tcp",    "lr",    "=", "?",  "h=v", "&",
      "%41",   "%",     "#",    ";phone-context=x", " ",     "/", "a;b", "`", ">"};
  // The fixed seed repeats the same texts on each run of a build, so a failure can be reproduced.
  std::mt19937 random(4475);
  auto text_from = [&](const std::vector<std::string>& pieces) {
    std::string text;
    // Gives 0 to 8 pieces, so the empty text comes up too.
    const int count = static_cast<int>(random() % 9);
    for (int i = 0; i < count; ++i) text += pieces[random() % pieces.size()];
    return text;
  };
  for (int round = 0; round < 3000; ++round) {
    expect_same_address(text_from(address_pieces));
    // A valid beginning carries the reader past its first checks, so the random pieces reach the
    // URI and parameter code. The calls with bare pieces test the beginning itself.
    expect_same_address("\"A\" <sip:" + text_from(uri_pieces) + ">;" + text_from(address_pieces));
    expect_same_via("SIP/2.0/UDP " + text_from(via_pieces));
    expect_same_via(text_from(via_pieces));
    expect_same_uri("sip:" + text_from(uri_pieces));
    expect_same_uri(text_from(uri_pieces));
    // Stops after the first round with a failure; otherwise one fault could be reported over
    // thousands of rounds.
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace orv::network::sip
