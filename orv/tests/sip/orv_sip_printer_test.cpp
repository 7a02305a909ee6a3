#include "orv_sip_printer.h"

#include <gtest/gtest.h>

#include <string>

#include "orv_sip_test_messages.h"
#include "orv_sip_tree.h"
#include "orv_sip_uri.h"
#include "orv_test_support.h"

namespace orv::network::sip {
namespace {

using testing::crlf;
using testing::tree_of;
using testing_support::bytes;
using testing_support::failure_message;
using testing_support::std_text;
using testing_support::view_of;

std::string print(const xml::tree& message, const print_options& options = {}) {
  string out("left over");
  print_message(out, message, options);
  return std_text(out);
}

// The header lines a message prints, without start line and Content-Length.
std::string header_lines(const std::string& headers) {
  const std::string text = print(*tree_of("OPTIONS sip:a@b SIP/2.0\n" + headers + "Content-Length: 0\n\n"));
  const std::size_t start = text.find("\r\n") + 2;
  return text.substr(start, text.find("Content-Length: ") - start);
}

TEST(SipPrinter, StartLinesAndContentLength) {
  xml::tree trying("Response");
  trying.attributes["code"].value = "100";
  trying.attributes["phrase"].value = "Trying";
  EXPECT_EQ(print(trying), "SIP/2.0 100 Trying\r\nContent-Length: 0\r\n\r\n");

  // The request line always says SIP/2.0; one Content-Length, from the body,
  // also when the tree has a Content-Length node.
  xml::tree request("Request");
  request.attributes["method"].value = "MESSAGE";
  request.attributes["uri"].value = "sip:b@example.com";
  request.attributes["version"].value = "SIP/7.0";
  request["Headers"]["Content-Length"].data = "99";
  request["Headers"]["Call-ID"].data = "x";
  request["Body"].data = "hello";
  EXPECT_EQ(print(request), "MESSAGE sip:b@example.com SIP/2.0\r\nCall-ID: x\r\nContent-Length: 5\r\n\r\nhello");
  string head;
  print_head(head, request, print_options{});
  EXPECT_EQ(std_text(head), "MESSAGE sip:b@example.com SIP/2.0\r\nCall-ID: x\r\n");
}

TEST(SipPrinter, HeaderWriters) {
  struct writer_case {
    const char* headers;  // as read
    const char* printed;
  };
  const writer_case cases[] = {
      {"Via: SIP/2.0/UDP a:5060;branch=1;rport, SIP/2.0/TCP [::1];received=x\n",
       "Via: SIP/2.0/UDP a:5060;branch=1;rport\r\nVia: SIP/2.0/TCP [::1];received=x\r\n"},
      {"Contact: sip:a@b;expires=60, \"A \\\"B\\\"\" <sip:c@d>\n",
       "Contact: <sip:a@b>;expires=60\r\nContact: \"A \\\"B\\\"\" <sip:c@d>\r\n"},
      {"Allow:\n", "Allow: \r\n"},
      {"Allow: invite,ack\nk: path\n", "Allow: INVITE, ACK\r\nSupported: path\r\n"},
      {"Content-Type: text/plain;charset=\"utf-8\";x\n", "Content-Type: text/plain;charset=utf-8;x=\r\n"},
      {"Event: presence;id;x=1\n", "Event: presence;id;x=1\r\n"},
      {"CSeq: 007 INVITE\nRSeq: 05\nRAck: 5 7 INVITE\n", "CSeq: 7 INVITE\r\nRSeq: 5\r\nRAck: 5 7 INVITE\r\n"},
      {"Authorization: Digest username=\"bob\", qop=auth\n", "Authorization: Digest username=bob,qop=auth\r\n"},
      {"Reason: Q.850;cause=16;text=\"x\"\nRetry-After: 60 (x)\n",
       "Reason: Q.850;cause=16;text=x\r\nRetry-After: 60;(x)\r\n"},
      {"Subscription-State: active;expires=60\n", "Subscription-State: active;expires=60\r\n"},
      {"Call-Info: <http://x/a.png>;purpose=icon\n", "Call-Info: <http://x/a.png>;purpose=icon\r\n"},
      {"EndPoints: <sip:a@b>, <sip:c@d>\n", "EndPoints: <sip:a@b>, <sip:c@d>\r\n"},
      {"Roster-Manager: \"R\" <sip:r@h:5060;transport=tcp>\n", "Roster-Manager: sip:r@h\r\n"},
      {"X-Custom: a, \"b\"\nSubject:\n", "X-Custom: a, \"b\"\r\nSubject: \r\n"},
  };
  for (const writer_case& c : cases) {
    SCOPED_TRACE(c.headers);
    EXPECT_EQ(header_lines(c.headers), c.printed);
  }
}

TEST(SipPrinter, BuiltElements) {
  xml::tree message("Response");
  message.attributes["code"].value = "399";
  message.attributes["phrase"].value = "Warned";
  xml::tree& warning = message["Headers"]["Warning-List"].children.emplace_back("Warning");
  warning.attributes["code"].value = "399";
  warning.attributes["phrase"].value = "Say \"hi\"";
  EXPECT_EQ(print(message), "SIP/2.0 399 Warned\r\nWarning: 399 oops \"Say \\\"hi\\\"\"\r\nContent-Length: 0\r\n\r\n");
}

TEST(SipPrinter, Uris) {
  struct uri_case {
    const char* text;  // read by the URI reader
    bool keep_hash;
    const char* printed;
  };
  const uri_case cases[] = {
      {"sip:a%23b@h", false, "sip:a%23b@h"},
      {"sip:a%23b@h", true, "sip:a#b@h"},
      {"sips:%61lice:p%40ss@h:5061;transport=tcp;lr?subject=a%20b&x=", false,
       "sips:alice:p%40ss@h:5061;transport=tcp;lr?subject=a%20b&x="},
      {"sip:+1-212-555-0101;phone-context=home@proxy;user=phone", false,
       "sip:+1-212-555-0101;phone-context=home@proxy;user=phone"},
      {"tel:+1-212-555-0101;ext=101", false, "tel:+1-212-555-0101;ext=101"},
      {"sip:null-%00-null@example.com", false, "sip:null-%00-null@example.com"},
      {"sip:[2001:db8::1]:5060;maddr=x", false, "sip:[2001:db8::1]:5060;maddr=x"},
  };
  for (const uri_case& c : cases) {
    SCOPED_TRACE(c.text);
    xml::tree uri(names::uri);
    ASSERT_TRUE(parse_uri(uri, c.text));
    string out("<");
    print_options options;
    options.keep_hash_in_user = c.keep_hash;
    EXPECT_EQ(std_text(print_uri(out, uri, options)), std::string("<") + c.printed);
  }
  // Built by hand: a tel URI has no at sign, host or port; a quoted
  // parameter value is written as it is.
  xml::tree tel(names::uri);
  tel.attributes["scheme"].value = "tel";
  tel.attributes["user"].value = "+1";
  tel.attributes["host"].value = "h";
  tel.attributes["port"].value = "1";
  tel["Params"].attributes["x"].value = "\"a b\"";
  string out;
  EXPECT_EQ(std_text(print_uri(out, tel, print_options{})), "tel:+1;x=\"a b\"");
}

TEST(SipPrinter, NameAddrs) {
  xml::tree node("To");
  node.attributes["display-name"].value = view_of(bytes("BEL:\x07 NUL:\0 \"q\""));
  node["Uri"].attributes["scheme"].value = "sip";
  node["Uri"].attributes["host"].value = "h";
  node["Params"].attributes["tag"].value = "1";
  node["Params"].attributes["lr"].value = "";
  string out;
  EXPECT_EQ(std_text(print_name_addr(out, node, print_options{})),
            bytes("\"BEL:\\\x07 NUL:\\\0 \\\"q\\\"\" <sip:h>;tag=1;lr"));
}

// Text from a peer or a caller must not become a line break on the wire
// ("\r\nX-Evil: 1" would add a header of the sender's choosing): the printer
// refuses it wherever it would be written as it is.
TEST(SipPrinter, RefusesLineBreaksAndNulInVerbatimFields) {
  const char* injected[] = {"Alice\r\nX-Evil: 1", "a\nb", "a\rb"};
  for (const char* text : injected) {
    SCOPED_TRACE(text);
    auto refused = [&](auto change) {
      auto_ptr<xml::tree> message = tree_of(
          "INVITE sip:b@h SIP/2.0\nTo: \"B\" <sip:b@h>\nVia: SIP/2.0/UDP h;branch=1\nSubject: s\nX-Note: n\n"
          "Content-Length: 0\n\n");
      change(*message);
      return !failure_message([&] { print(*message); }).empty();
    };
    EXPECT_TRUE(refused([&](xml::tree& m) { m["Headers"]["To"].attributes["display-name"].value = text; }));
    EXPECT_TRUE(refused([&](xml::tree& m) { m["Headers"]["Subject"].data = text; }));
    EXPECT_TRUE(refused([&](xml::tree& m) { m["Headers"]["X-Note"].data = text; }));
    EXPECT_TRUE(refused([&](xml::tree& m) { m["Headers"][text].data = "1"; }));
    EXPECT_TRUE(refused([&](xml::tree& m) { m.attributes["uri"].value = text; }));
    EXPECT_TRUE(refused([&](xml::tree& m) { m.attributes["method"].value = text; }));
    EXPECT_TRUE(refused([&](xml::tree& m) { m["Headers"]["To"]["Uri"].attributes["host"].value = text; }));
    EXPECT_TRUE(refused(
        [&](xml::tree& m) { (*m["Headers"]["Via-List"].children[0])["Params"].attributes["branch"].value = text; }));
    // A user part is escaped, not refused.
    EXPECT_FALSE(refused([&](xml::tree& m) { m["Headers"]["To"]["Uri"].attributes["user"].value = text; }));
  }
  // NUL cannot stand bare either; a header name must be a token.
  auto_ptr<xml::tree> message = tree_of("OPTIONS sip:a@b SIP/2.0\nContent-Length: 0\n\n");
  (*message)["Headers"]["X-Nul"].data = view_of(bytes("a\0b"));
  EXPECT_FALSE(failure_message([&] { print(*message); }).empty());
  message->children[0]->children.erase_named("X-Nul");
  (*message)["Headers"]["Bad Name"].data = "1";
  EXPECT_FALSE(failure_message([&] { print(*message); }).empty());

  // A reason phrase read from the wire has lost its control bytes already;
  // one set by a caller is checked.
  xml::tree response("Response");
  response.attributes["code"].value = "200";
  response.attributes["phrase"].value = "OK\r\nX-Evil: 1";
  EXPECT_FALSE(failure_message([&] { print(response); }).empty());
}

}  // namespace
}  // namespace orv::network::sip
