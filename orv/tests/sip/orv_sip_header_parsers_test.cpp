#include "orv_sip_header_parsers.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "orv_ascii.h"
#include "orv_message_loop.h"
#include "orv_sip_tree.h"
#include "orv_test_incidents.h"
#include "orv_test_support.h"

namespace orv::network::sip {
namespace {

using layer::message::parser;
using testing_support::std_text;

// A node in one line: Name="data"{key=value,...}(children).
std::string render(const xml::tree& node) {
  std::string out = std_text(node.name);
  if (!node.data.empty()) out += "=\"" + std_text(node.data) + "\"";
  if (!node.attributes.empty()) {
    out += "{";
    for (i32 i = 0; i < node.attributes.size(); ++i) {
      if (i > 0) out += ",";
      out += std_text(node.attributes.pair(i).key) + "=" + std_text(node.attributes.pair(i).value);
    }
    out += "}";
  }
  if (!node.children.empty()) {
    out += "(";
    for (i32 i = 0; i < node.children.size(); ++i) out += (i > 0 ? " " : "") + render(*node.children[i]);
    out += ")";
  }
  return out;
}

// The "Headers" node of a request with these header lines.
struct parsed {
  auto_ptr<xml::tree> tree;
  flaw_set flaws;
  bool conflicting_lengths = false;

  std::string headers() const { return render(tree->child("Headers")); }
};

parsed parse(const std::vector<std::string>& header_lines) {
  std::vector<std::string> lines = {"OPTIONS sip:a@example.com SIP/2.0"};
  lines.insert(lines.end(), header_lines.begin(), header_lines.end());
  std::vector<string_const_ref> views;
  for (const std::string& line : lines) views.push_back(testing_support::view_of(line));
  parser p;
  parsed result;
  p.parse_header(result.tree, array_const_ref<string_const_ref>(views.data(), static_cast<i32>(views.size())));
  EXPECT_TRUE(result.tree);
  result.flaws = p.flaws();
  result.conflicting_lengths = p.has_conflicting_content_lengths();
  return result;
}

struct header_case {
  std::vector<std::string> lines;
  const char* headers;  // the rendered "Headers" node
  bool refused;         // a line was refused by its parser
};

void check(const std::vector<header_case>& cases) {
  for (const header_case& c : cases) {
    SCOPED_TRACE(c.lines.front());
    const parsed result = parse(c.lines);
    EXPECT_EQ(result.headers(), c.headers);
    EXPECT_EQ(result.flaws.has(flaw::header_rejected), c.refused);
  }
}

TEST(SipHeaderParsers, TableFindsLongAndCompactFormsIgnoringCase) {
  std::set<std::string> lowered;
  for (const header_row& row : header_parsers) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(find_header_row(row.name), &row);
    std::string upper = row.name;
    for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    EXPECT_EQ(find_header_row(upper.c_str()), &row);
    std::string lower = row.name;
    for (char& c : lower) c = ascii::to_lower(c);
    EXPECT_TRUE(lowered.insert(lower).second) << "two rows for one name";
  }
  EXPECT_EQ(find_header_row("Contac"), nullptr);
  EXPECT_EQ(find_header_row("Contacts"), nullptr);
  EXPECT_EQ(find_header_row("X-Custom"), nullptr);
  EXPECT_EQ(find_header_row(""), nullptr);
  EXPECT_EQ(find_header_row("Proxy-Authorization-And-Much-More-Text"), nullptr);  // longer than any row
  EXPECT_EQ(find_header_row("-Via"), nullptr);
  EXPECT_EQ(find_header_row("Vi\xC1"), nullptr);  // a byte above ASCII folds to nothing
  // Bytes that hash like a row's name (their 0x20 bit set they equal it)
  // but differ from it in a place that holds no letter.
  EXPECT_EQ(find_header_row("Call\x0DID"), nullptr);
  EXPECT_EQ(find_header_row("Content\x0DLength"), nullptr);
  EXPECT_EQ(find_header_row("P\x0DAsserted-Identity"), nullptr);  // in the middle eight of 19 bytes
  EXPECT_EQ(find_header_row("Proxy-Authorization\x0D"), nullptr);
  EXPECT_NE(find_header_row("p-asserted-IDENTITY"), nullptr);
  EXPECT_EQ(std_text(names_of(*find_header_row("v")).list), "Via-List");
  EXPECT_EQ(std_text(names_of(*find_header_row("EndPoints")).list), "EndPoint-List");
}

TEST(SipHeaderParsers, PlainNumbersAndDefaults) {
  check({
      {{"call-id: abc@h", "i: def@h"}, "Headers(Call-ID=\"def@h\")", false},
      {{"Max-Forwards: 0070", "Expires: 000", "RSeq: 0"},
       "Headers(Max-Forwards=\"70\" Expires=\"0\" RSeq=\"0\")",
       false},
      // No number check here: the reader checks Content-Length when it uses it.
      {{"l: 0005", "Min-Expires: 5x"}, "Headers(Content-Length=\"5\" Min-Expires=\"5x\")", false},
      // Unknown names keep their case; lookups are exact.
      {{"X-A: 1", "x-a: 2", "X-A: 3"}, "Headers(X-A=\"3\" x-a=\"2\")", false},
      {{"User-Agent: a, \"b\", c", "s: hi", "subject: there"},
       "Headers(User-Agent=\"a, \"b\", c\" Subject=\"there\")",
       false},
      // A line without ':' is skipped.
      {{"Foo", "Date: Sat, 13 Nov 2010 23:29:00 GMT"}, "Headers(Date=\"Sat, 13 Nov 2010 23:29:00 GMT\")", false},
      // An unknown header may carry the name of a node the table makes: the
      // known header then finds that node by its text, before or after it.
      {{"Call-ID: a", "Via-List: x", "EndPoint: y", "Via: SIP/2.0/UDP h", "EndPoints: <sip:e@h>", "i: b"},
       "Headers(Call-ID=\"b\" Via-List=\"x\"(Via{protocol=SIP,version=2.0,transport=UDP,host=h}) EndPoint=\"y\" "
       "EndPoint-List(EndPoint{uri=sip:e@h}(Uri{scheme=sip,user=e,host=h})))",
       false},
      {{"Via: SIP/2.0/UDP h", "Via-List: x", "v: SIP/2.0/TCP k"},
       "Headers(Via-List=\"x\"(Via{protocol=SIP,version=2.0,transport=UDP,host=h} "
       "Via{protocol=SIP,version=2.0,transport=TCP,host=k}))",
       false},
  });
}

TEST(SipHeaderParsers, TokenLists) {
  check({
      {{"Allow: invite, ack", "allow: Bye"}, "Headers(Allow-List(INVITE ACK BYE))", false},
      {{"u: Presence,Dialog"}, "Headers(Allow-Events-List(presence dialog))", false},
      {{"Require: 100rel ,Timer"}, "Headers(Require-List(100rel  Timer))", false},
      {{"k: ,path,\t gruu"}, "Headers(Supported-List( path gruu))", false},
      {{"Unsupported:"}, "Headers(Unsupported-List)", false},
  });
}

TEST(SipHeaderParsers, CredentialsAndAuthenticationInfo) {
  check({
      {{"Authorization: Digest username=\"bob\", realm=\"a,b\",nonce=x", "Authorization: Basic Ym9i"},
       "Headers(Authorization-List(Authorization{method=Digest}(Params{username=bob,realm=a,b,nonce=x}) "
       "Authorization{method=Basic}(Params{Ym9i=})))",
       false},
      {{"WWW-Authenticate: Digest realm=\"x\", qop=\"auth,auth-int\""},
       "Headers(WWW-Authenticate-List(WWW-Authenticate{method=Digest}(Params{realm=x,qop=auth,auth-int})))",
       false},
      {{"Authentication-Info: nextnonce=\"a b\", qop=auth"},
       "Headers(Authentication-Info(Params{nextnonce=a b,qop=auth}))",
       false},
      {{"Authentication-Info: Digest rspauth=\"1\""},
       "Headers(Authentication-Info{method=Digest}(Params{rspauth=1}))",
       false},
  });
}

TEST(SipHeaderParsers, StructuredValues) {
  check({
      {{"Content-Type: Application/SDP ; Charset=UTF-8"},
       "Headers(Content-Type{type=application/sdp}(Params{Charset=UTF-8}))",
       false},
      {{"c: text/plain"}, "Headers(Content-Type{type=text/plain}(Params))", false},
      {{"Ms-Text-Format: Text/Plain;msgr=\"X;Y\""},
       "Headers(Ms-Text-Format{type=Text/Plain}(Params{msgr=X;Y}))",
       false},
      {{"CSeq: 0042  INVITE"}, "Headers(CSeq=\"42\"{method=INVITE})", false},
      {{"CSeq: 42"}, "Headers", true},
      {{"RAck: 01 007 INVITE"}, "Headers(RAck{rseq=1,cseq=7,method=INVITE})", false},
      {{"RAck: 1 2"}, "Headers", true},
      {{"Retry-After: 0120 (lunch);duration=3600"},
       "Headers(Retry-After{seconds=120}(Params{(lunch)=,duration=3600}))",
       false},
      {{"Event: presence;id=1", "o: dialog"}, "Headers(Event{package=dialog}(Params))", false},
      {{"Subscription-State: terminated;reason=timeout;retry-after"},
       "Headers(Subscription-State{state=terminated}(Params{reason=timeout,retry-after=}))",
       false},
      {{"Replaces: 98732@sip.example.com;to-tag=r33th4x0r;from-tag=ff87ff"},
       "Headers(Replaces{call-id=98732@sip.example.com}(Params{to-tag=r33th4x0r,from-tag=ff87ff}))",
       false},
      {{"Reason: SIP;cause=200;text=\"Call completed, elsewhere\", Q.850 ;cause=16"},
       "Headers(Reason-List(Reason{protocol=SIP}(Params{cause=200,text=Call completed, elsewhere}) "
       "Reason{protocol=Q.850}(Params{cause=16})))",
       false},
      {{"Call-Info: <http://w.example.com/a.png> ;purpose=icon, < http://x > ;purpose=info, <broken"},
       "Headers(Call-Info-List(Call-Info{uri=http://w.example.com/a.png}(Params{purpose=icon}) "
       "Call-Info{uri=http://x}(Params{purpose=info})))",
       false},
  });
}

TEST(SipHeaderParsers, NameAddrHeaders) {
  check({
      {{"From: Bob <sip:bob@x>;tag = 1"},
       "Headers(From{display-name=Bob,uri=sip:bob@x}(Uri{scheme=sip,user=bob,host=x} Params{tag=1}))",
       false},
      {{"t: \"A \\\"B\\\\\" <sip:a@b>"},
       "Headers(To{display-name=A \"B\\,uri=sip:a@b}(Uri{scheme=sip,user=a,host=b}))",
       false},
      // Two addresses in a single-valued header: the first counts.
      {{"Reply-To: <sip:a@b>, <sip:c@d>"}, "Headers(Reply-To{uri=sip:a@b}(Uri{scheme=sip,user=a,host=b}))", false},
      // A second line replaces the node in its place.
      {{"To: sip:a@b", "Call-ID: 1", "To: tel:+1-212"},
       "Headers(To{uri=tel:+1-212}(Uri{scheme=tel,user=+1-212}) Call-ID=\"1\")",
       false},
      // The grammar lets the blank before ';' into a bare URI; it is trimmed.
      {{"To: sip:vivekg@chair-dnrc.example.com ;   tag    = 1918181833n"},
       "Headers(To{uri=sip:vivekg@chair-dnrc.example.com}(Uri{scheme=sip,user=vivekg,host=chair-dnrc.example.com} "
       "Params{tag=1918181833n}))",
       false},
      {{"Contact: *"}, "Headers", true},
      {{"From: <mailto:a@b>"}, "Headers", true},
      // A refused later line leaves the node of the earlier one.
      {{"From: <sip:a@b>", "From: <mailto:c@d>"}, "Headers(From{uri=sip:a@b}(Uri{scheme=sip,user=a,host=b}))", true},
      {{"Route: <sip:p1;lr>, <sip:p2;lr>", "Record-Route: <sip:r;lr>"},
       "Headers(Route-List(Route{uri=sip:p1;lr}(Uri{scheme=sip,host=p1}(Params{lr=})) "
       "Route{uri=sip:p2;lr}(Uri{scheme=sip,host=p2}(Params{lr=}))) "
       "Record-Route-List(Record-Route{uri=sip:r;lr}(Uri{scheme=sip,host=r}(Params{lr=}))))",
       false},
      // A refused URI ends the list; the elements before it stay.
      {{"m: <sip:a@b>;q=0.5, <http://x>, <sip:c@d>"},
       "Headers(Contact-List(Contact{uri=sip:a@b}(Uri{scheme=sip,user=a,host=b} Params{q=0.5})))",
       true},
      {{"EndPoints: <sip:a@b>, \"C\" <sip:c@d>"},
       "Headers(EndPoint-List(EndPoint{uri=sip:a@b}(Uri{scheme=sip,user=a,host=b}) "
       "EndPoint{display-name=C,uri=sip:c@d}(Uri{scheme=sip,user=c,host=d})))",
       false},
  });
}

TEST(SipHeaderParsers, NameAddrRecoveryAndBracketsAreFlagged) {
  // RFC 4475 section 3.1.2.15: a display name with a comma; the address is
  // read from its '<' on, the name dropped, the message flagged.
  parsed dropped = parse({"From: Bell, Alexander <sip:a.g.bell@example.com>;tag=43"});
  EXPECT_EQ(dropped.headers(),
            "Headers(From{uri=sip:a.g.bell@example.com}(Uri{scheme=sip,user=a.g.bell,host=example.com} "
            "Params{tag=43}))");
  EXPECT_TRUE(dropped.flaws.has(flaw::display_name_dropped));
  EXPECT_FALSE(dropped.flaws.has(flaw::header_rejected));

  // Section 3.1.2.13: URI headers outside angle brackets.
  parsed bare = parse({"Contact: sip:user@example.com?Route=%3Csip:sip.example.com%3E"});
  EXPECT_TRUE(bare.flaws.has(flaw::unbracketed_uri_headers));
  EXPECT_TRUE(parse({"Contact: <sip:user@example.com?Route=%3Csip:sip.example.com%3E>"}).flaws.empty());
}

TEST(SipHeaderParsers, ViaLists) {
  check({
      {{"Via: SIP/2.0/UDP a:5060;branch=1;rport, SIP/2.0/TCP [2001:db8::1];received=x", "v: SIP/2.0/TLS c"},
       "Headers(Via-List(Via{protocol=SIP,version=2.0,transport=UDP,host=a,port=5060}(Params{branch=1,rport=}) "
       "Via{protocol=SIP,version=2.0,transport=TCP,host=[2001:db8::1]}(Params{received=x}) "
       "Via{protocol=SIP,version=2.0,transport=TLS,host=c}))",
       false},
      // A later value replaces an earlier one; a later bare name leaves it.
      {{"Via: SIP/2.0/UDP h;a=1;a;a=\"2\""},
       "Headers(Via-List(Via{protocol=SIP,version=2.0,transport=UDP,host=h}(Params{a=\"2\"})))",
       false},
      {{"Via: SIP/2.0/UDP 192.0.2.15;;,;,,"}, "Headers", true},
  });
}

TEST(SipHeaderParsers, ContentLengthConflicts) {
  EXPECT_FALSE(parse({"Content-Length: 5", "l: 005"}).conflicting_lengths);
  EXPECT_TRUE(parse({"Content-Length: 13", "Content-Length: 5"}).conflicting_lengths);
  EXPECT_FALSE(parse({"Content-Length: 13"}).conflicting_lengths);
}

TEST(SipHeaderParsers, RefusedLinesAreLoggedAndTheRestRead) {
  message_loop loop;
  testing_support::incident_log incidents;
  const parsed result = parse({"CSeq: 1", "Call-ID: x", "Via: nonsense"});
  EXPECT_EQ(result.headers(), "Headers(Call-ID=\"x\")");
  incidents.deliver();
  const auto failures = incidents.with_message("Failed to parse header.");
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(testing_support::incident_log::attribute(*failures[0], "Header"), "CSeq: 1");
  EXPECT_EQ(testing_support::incident_log::attribute(*failures[1], "Header"), "Via: nonsense");
  EXPECT_EQ(failures[0]->severity, incident::debug_severity);
  EXPECT_NE(std_text(failures[0]->message).find("orv::network::sip::layer::message::parser::parse_header"),
            std::string::npos);
}

TEST(SipHeaderParsers, StartLineFailureGivesNoTree) {
  message_loop loop;
  testing_support::incident_log incidents;
  for (const char* line : {"SIP/2.0 4294967301 x", "INVITE"}) {
    const string_const_ref lines[] = {line, "To: <sip:a@b>"};
    parser p;
    auto_ptr<xml::tree> out = make_auto<xml::tree>();
    EXPECT_FALSE(p.parse_header(out, lines));
  }
  incidents.deliver();
  ASSERT_EQ(incidents.with_message("Failed to parse status line.").size(), 1u);
  ASSERT_EQ(incidents.with_message("Failed to parse request line.").size(), 1u);
  EXPECT_EQ(testing_support::incident_log::attribute(*incidents.with_message("status line")[0], "Status Line"),
            "SIP/2.0 4294967301 x");
}

// The entry points the user agent uses on address texts of its own.
TEST(SipHeaderParsers, NameAddrEntryPoints) {
  parser p;
  xml::tree headers("Headers");
  EXPECT_TRUE(parse_name_addr_header(p, headers, "P-Asserted-Identity", "\"Alice\" <sip:alice@a.example.com>"));
  EXPECT_TRUE(parse_name_addr_list_header(p, headers, "Path-List", "Path", "<sip:p1@x;lr>,<sip:p2@y;lr>"));
  EXPECT_FALSE(parse_name_addr_header(p, headers, "To", "*"));
  EXPECT_EQ(render(headers),
            "Headers(P-Asserted-Identity{display-name=Alice,uri=sip:alice@a.example.com}(Uri{scheme=sip,user=alice,"
            "host=a.example.com}) Path-List(Path{uri=sip:p1@x;lr}(Uri{scheme=sip,user=p1,host=x}(Params{lr=})) "
            "Path{uri=sip:p2@y;lr}(Uri{scheme=sip,user=p2,host=y}(Params{lr=}))))");
}

}  // namespace
}  // namespace orv::network::sip
