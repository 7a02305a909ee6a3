/*
 * Checks the messages that are built out of another one: a response, a 100 Trying and the ACK for
 * an error response, along with two small lookups used for transport names and parameters. The
 * requests come from one INVITE text whose first Via is swapped and whose connection attributes
 * are set by hand. Addresses in the Via and on the connection differ, so each expected value tells
 * which source was used.
 */
#include "orv_sip_derived_messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orv_sip_test_messages.h"
#include "orv_sip_tree.h"
#include "orv_test_support.h"

namespace orv::network::sip {
namespace {

using testing::tree_of;
using testing_support::std_text;

// The two Via lines let the tests tell a copy of the whole list from a copy of the top entry.
// Route, Timestamp and Contact are there to show which headers a derived message takes over and
// which it leaves out.
const char kInvite[] =
    "INVITE sip:bob@biloxi.example.com SIP/2.0\n"
    "Via: SIP/2.0/UDP pc33.atlanta.example.com;branch=z9hG4bK776;maddr=239.1.1.1;received=192.0.2.1;rport=5070\n"
    "Via: SIP/2.0/UDP proxy.example.com:5061;branch=z9hG4bK1\n"
    "Max-Forwards: 70\n"
    "Route: <sip:p1.example.com;lr>\n"
    "To: Bob <sip:bob@biloxi.example.com>\n"
    "From: Alice <sip:alice@atlanta.example.com>;tag=1928301774\n"
    "Call-ID: a84b4c76e66710\n"
    "CSeq: 314159 INVITE\n"
    "Timestamp: 54\n"
    "Contact: <sip:alice@pc33.atlanta.example.com>\n"
    "Content-Length: 0\n\n";

auto_ptr<xml::tree> invite_over(const char* transport, const std::string& first_via) {
  std::string text = kInvite;
  const std::size_t via = text.find("Via: ");
  // Replaces the first Via line up to but not including its "\n", so first_via must bring its own
  // "Via: " and no line end.
  text.replace(via, text.find('\n', via) - via, first_via);
  auto_ptr<xml::tree> request = tree_of(text);
  request->attributes["transport"].value = transport;
  request->attributes["host"].value = "192.0.2.77";
  request->attributes["port"].value = "40000";
  request->attributes["host-name"].value = "peer.example.com";
  return request;
}

// Lists the names in tree order, so comparing with a vector pins the order of the headers as well
// as their presence.
std::vector<std::string> header_names(const xml::tree& message) {
  std::vector<std::string> out;
  for (const xml::tree* header : message.child("Headers").children) out.push_back(std_text(header->name));
  return out;
}

std::string get(const xml::tree& node, const char* key) {
  return std_text(node.attributes.get(key));
}

TEST(SipDerivedMessages, ResponseAddressFollowsViaOverUdp) {
  struct address_case {
    const char* transport;
    const char* via;
    const char* host;
    const char* port;
  };
  // The row with neither an rport nor a Via port ends at 5060, the default SIP port. The "UDP" row
  // shows that the transport is compared with case: in capitals it is treated like tcp and gets
  // the connection's address.
  const address_case cases[] = {
      // RFC 3261 section 18.2.2: maddr, else received, else the sent-by
      // host; RFC 3581: rport (filled by the transport) over the Via port.
      {"udp", "Via: SIP/2.0/UDP a.example.com;maddr=239.1.1.1;received=192.0.2.1;rport=5070", "239.1.1.1", "5070"},
      {"udp", "Via: SIP/2.0/UDP a.example.com:5080;received=192.0.2.1", "192.0.2.1", "5080"},
      {"udp", "Via: SIP/2.0/UDP a.example.com", "a.example.com", "5060"},
      {"udp", "Via: SIP/2.0/UDP a.example.com:5080;rport=6000", "a.example.com", "6000"},
      // Any other transport answers on the connection the request came in.
      {"tcp", "Via: SIP/2.0/TCP a.example.com;received=192.0.2.1;rport=5070", "192.0.2.77", "40000"},
      {"UDP", "Via: SIP/2.0/UDP a.example.com", "192.0.2.77", "40000"},
  };
  for (const address_case& c : cases) {
    SCOPED_TRACE(c.via);
    auto_ptr<xml::tree> response;
    // The request is a temporary that is destroyed after this statement, so the checks below need
    // a response that does not lean on it.
    make_response(response, "486", "Busy Here", *invite_over(c.transport, c.via));
    EXPECT_EQ(std_text(response->name), "Response");
    EXPECT_EQ(get(*response, "code"), "486");
    EXPECT_EQ(get(*response, "phrase"), "Busy Here");
    EXPECT_EQ(get(*response, "host"), c.host);
    EXPECT_EQ(get(*response, "port"), c.port);
    EXPECT_EQ(get(*response, "transport"), c.transport);
    const bool over_udp = std::string(c.transport) == "udp";
    // An index below size() means the key was found. The host-name belongs to the connection, so
    // it is kept only when the answer goes back over that connection and not when the host was
    // taken from the Via.
    EXPECT_EQ(response->attributes.find_index("host-name") < response->attributes.size(), !over_udp);
    EXPECT_EQ(header_names(*response), (std::vector<std::string>{"From", "Call-ID", "CSeq", "Via-List", "To"}));
    // Both entries have to stay, since a response finds its way back through each hop by the Via
    // list.
    EXPECT_EQ(response->child("Headers").child("Via-List").children.size(), 2);
  }
}

TEST(SipDerivedMessages, TryingCopiesTimestamp) {
  auto_ptr<xml::tree> trying;
  make_trying_response(trying, *invite_over("udp", "Via: SIP/2.0/UDP a.example.com"));
  EXPECT_EQ(get(*trying, "code"), "100");
  EXPECT_EQ(get(*trying, "phrase"), "Trying");
  EXPECT_EQ(header_names(*trying),
            (std::vector<std::string>{"From", "Call-ID", "CSeq", "Via-List", "To", "Timestamp"}));
  EXPECT_EQ(std_text(trying->child("Headers").child("Timestamp").data), "54");

  auto_ptr<xml::tree> request = invite_over("udp", "Via: SIP/2.0/UDP a.example.com");
  // The first child has to be the Headers node for this to remove the Timestamp.
  request->children[0]->children.erase_named("Timestamp");
  // The pointer still holds the first message, so this also checks that the call replaces it: a
  // leftover Timestamp would show in the names.
  make_trying_response(trying, *request);
  EXPECT_EQ(header_names(*trying), (std::vector<std::string>{"From", "Call-ID", "CSeq", "Via-List", "To"}));
}

TEST(SipDerivedMessages, AckForErrorResponse) {
  // The transport is left empty on purpose, to make the ACK fall back on the one of the response.
  auto_ptr<xml::tree> invite = invite_over("", "Via: SIP/2.0/UDP a.example.com;branch=z9hG4bKtop");
  auto_ptr<xml::tree> response = tree_of(
      "SIP/2.0 486 Busy Here\n"
      "Via: SIP/2.0/UDP a.example.com;branch=z9hG4bKtop\n"
      "To: Bob <sip:bob@biloxi.example.com>;tag=a6c85cf\n"
      "From: Alice <sip:alice@atlanta.example.com>;tag=1928301774\n"
      "Call-ID: a84b4c76e66710\n"
      "CSeq: 314159 INVITE\n"
      "Content-Length: 0\n\n");
  response->attributes["transport"].value = "tcp";

  auto_ptr<xml::tree> ack;
  make_ack_for_error_response(ack, *invite, *response);
  EXPECT_EQ(std_text(ack->name), "Request");
  EXPECT_EQ(get(*ack, "method"), "ACK");
  EXPECT_EQ(get(*ack, "uri"), "sip:bob@biloxi.example.com");
  EXPECT_EQ(get(*ack, "host"), "192.0.2.77");
  EXPECT_EQ(get(*ack, "port"), "40000");
  // The INVITE's transport is empty: the response's.
  EXPECT_EQ(get(*ack, "transport"), "tcp");
  // Route-List can only come from the INVITE, as the response has no Route. Contact and Timestamp
  // are not taken over.
  EXPECT_EQ(header_names(*ack),
            (std::vector<std::string>{"Max-Forwards", "Call-ID", "From", "To", "Via-List", "CSeq", "Route-List"}));
  const xml::tree& headers = ack->child("Headers");
  EXPECT_EQ(std_text(headers.child("Max-Forwards").data), "70");
  // Only the response has a tag in its To, so this shows that the ACK takes To from there and not
  // from the INVITE.
  EXPECT_EQ(std_text(headers.child("To").child("Params").attributes.get("tag")), "a6c85cf");
  // Of the INVITE's two Via entries just the top one is used, with its branch unchanged, because
  // that branch ties the ACK to the INVITE's transaction.
  ASSERT_EQ(headers.child("Via-List").children.size(), 1);
  EXPECT_EQ(std_text(headers.child("Via-List").children[0]->child("Params").attributes.get("branch")), "z9hG4bKtop");
  // The number stays that of the INVITE while the method beside it changes to ACK.
  EXPECT_EQ(std_text(headers.child("CSeq").data), "314159");
  EXPECT_EQ(get(headers.child("CSeq"), "method"), "ACK");
  // The INVITE is unchanged.
  EXPECT_EQ(get(invite->child("Headers").child("CSeq"), "method"), "INVITE");
}

TEST(SipDerivedMessages, ViaTokenAndParameterAt) {
  // The match is on lower case, so "TCP" falls through to UDP, as does the empty text. "tls+sip:"
  // still gives TLS.
  const std::pair<const char*, const char*> tokens[] = {{"tcp", "TCP"}, {"tls", "TLS"}, {"tls+sip:", "TLS"},
                                                        {"udp", "UDP"}, {"TCP", "UDP"}, {"", "UDP"}};
  for (const auto& [transport, token] : tokens) EXPECT_EQ(std_text(via_transport_token(transport)), token) << transport;

  small_string_map params;
  params["rport"].value = "5070";
  const stable_string fallback("5060");
  // The map has one entry, so 0 is the only valid index; 1 and -1 lie outside on either side and
  // must give the fallback.
  EXPECT_EQ(std_text(param_value_at(params, 0, fallback)), "5070");
  EXPECT_EQ(std_text(param_value_at(params, 1, fallback)), "5060");
  EXPECT_EQ(std_text(param_value_at(params, -1, fallback)), "5060");
}

}  // namespace
}  // namespace orv::network::sip
