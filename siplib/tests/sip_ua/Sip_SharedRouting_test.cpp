// Routing in the core: the Request-URI, Route header and next hop of
// requests out of dialogs (outbound proxies, loose and strict) and inside
// dialogs (route set and remote target, with the examples of RFC 3261
// sections 12.2.1.1 and 16.12), the next hop from a URI and the sips
// repair of a remote target.
#include <gtest/gtest.h>

#include <string>

#include "Sip_Shared.h"
#include "Sip_TestFabric.h"
#include "orv_incident.h"
#include "orv_test_incidents.h"

namespace Sip::Testing {
namespace {

using orv::auto_ptr;
using orv::xml::tree;

// The Route lines of a message's wire text, joined by " | ".
std::string routeLines(const tree& message) {
  const std::string wire = wireText(message);
  std::string out;
  std::size_t at = 0;
  while ((at = wire.find("\nRoute: ", at)) != std::string::npos) {
    const std::size_t end = wire.find('\n', at + 1);
    out += (out.empty() ? "" : " | ") + wire.substr(at + 8, end - at - 8);
    at = end;
  }
  return out;
}

std::string rootAttribute(const tree& message, const char* key) { return text(message.attributes.get(key).ref()); }

class SipSharedRouting : public Fabric {};

TEST_F(SipSharedRouting, OutOfDialogRequestsFollowTheOutboundProxies) {
  struct Case {
    const char* what;
    const char* routes;
    const char* requestUri;
    const char* route;
  };
  const Case cases[] = {
      {"no route set", "", "sip:bob@biloxi.example.com", "<sip:caller.example.com>"},
      {"no outbound proxy", R"(<Route role=""><Uri scheme="sip" host="a.example.com"><Params lr=""/></Uri></Route>)",
       "sip:bob@biloxi.example.com", "<sip:caller.example.com>"},
      {"loose proxies A, B",
       R"(<Route role="outbound-proxy"><Uri scheme="sip" host="a.example.com"><Params lr=""/></Uri></Route>)"
       R"(<Route role="outbound-proxy"><Uri scheme="sip" host="b.example.com"/></Route>)",
       "sip:bob@biloxi.example.com", "<sip:a.example.com;lr> | <sip:b.example.com>"},
      {"strict proxy A first",
       R"(<Route role="outbound-proxy"><Uri scheme="sip" host="a.example.com" port="5070"/></Route>)"
       R"(<Route role="outbound-proxy"><Uri scheme="sip" host="b.example.com"><Params lr=""/></Uri></Route>)",
       "sip:a.example.com:5070", "<sip:b.example.com;lr> | <sip:bob@biloxi.example.com>"},
      {"strict proxy alone", R"(<Route role="outbound-proxy"><Uri scheme="sip" host="a.example.com"/></Route>)",
       "sip:a.example.com", "<sip:bob@biloxi.example.com>"},
      {"others skipped",
       R"(<Route role=""><Uri scheme="sip" host="x.example.com"/></Route>)"
       R"(<Route role="outbound-proxy"><Uri scheme="sip" host="a.example.com"><Params lr=""/></Uri></Route>)"
       R"(<Route role="outbound"><Uri scheme="sip" host="y.example.com"/></Route>)",
       "sip:bob@biloxi.example.com", "<sip:a.example.com;lr>"},
  };
  SharedReference agent = makeAgent();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto_ptr<tree> request = messageTree(
        "OPTIONS sip:bob@biloxi.example.com SIP/2.0\nVia: SIP/2.0/UDP 192.0.2.1\nFrom: <sip:alice@example.org>;tag=old\n"
        "To: <sip:bob@biloxi.example.com>\nCall-ID: c1\nRoute: <sip:caller.example.com>\nContent-Length: 0\n\n");
    agent->fillClientRequestHeaders(routeSet(c.routes), *request, fixedCSeq(3));
    EXPECT_EQ(rootAttribute(*request, "uri"), c.requestUri);
    EXPECT_EQ(routeLines(*request), c.route);
    EXPECT_NE(wireText(*request).find("\nCSeq: 3 OPTIONS\n"), std::string::npos);
    EXPECT_EQ(wireText(*request).find("tag=old"), std::string::npos);
  }
}

TEST_F(SipSharedRouting, InDialogRequestsFollowTheRouteSetAndRemoteTarget) {
  struct Case {
    const char* what;
    const char* routes;
    const char* target;
    const char* requestUri;
    const char* route;
    const char* nextHop;  // host port transport
  };
  const Case cases[] = {
      // RFC 3261 section 12.2.1.1: a strict router first.
      {"12.2.1.1",
       R"(<Route><Uri scheme="sip" host="proxy1"/></Route><Route><Uri scheme="sip" host="proxy2"/></Route>)"
       R"(<Route><Uri scheme="sip" host="proxy3"><Params lr=""/></Uri></Route><Route><Uri scheme="sip" host="proxy4"/></Route>)",
       R"(<Uri scheme="sip" user="user" host="remoteua"/>)", "sip:proxy1",
       "<sip:proxy2> | <sip:proxy3;lr> | <sip:proxy4> | <sip:user@remoteua>", "proxy1  udp"},
      // RFC 3261 section 16.12.1.2: the caller's BYE, a loose first hop.
      {"16.12.1.2 caller",
       R"(<Route><Uri scheme="sip" host="p1.example.com"><Params lr=""/></Uri></Route>)"
       R"(<Route><Uri scheme="sip" host="p2.example.com"><Params lr=""/></Uri></Route>)"
       R"(<Route><Uri scheme="sip" host="p3.middle.com"/></Route>)"
       R"(<Route><Uri scheme="sip" host="p4.domain.com"><Params lr=""/></Uri></Route>)",
       R"(<Uri scheme="sip" user="callee" host="u2.domain.com"/>)", "sip:callee@u2.domain.com",
       "<sip:p1.example.com;lr> | <sip:p2.example.com;lr> | <sip:p3.middle.com> | <sip:p4.domain.com;lr>",
       "p1.example.com  udp"},
      // The callee's BYE along the same proxies.
      {"16.12.1.2 callee",
       R"(<Route><Uri scheme="sip" host="p4.domain.com"><Params lr=""/></Uri></Route>)"
       R"(<Route><Uri scheme="sip" host="p3.middle.com"/></Route>)"
       R"(<Route><Uri scheme="sip" host="p2.example.com"><Params lr=""/></Uri></Route>)"
       R"(<Route><Uri scheme="sip" host="p1.example.com"><Params lr=""/></Uri></Route>)",
       R"(<Uri scheme="sip" user="caller" host="u1.example.com"/>)", "sip:caller@u1.example.com",
       "<sip:p4.domain.com;lr> | <sip:p3.middle.com> | <sip:p2.example.com;lr> | <sip:p1.example.com;lr>",
       "p4.domain.com  udp"},
      // A route entry of ours: its address and transport are the next hop.
      {"our proxy",
       R"(<Route role="outbound-proxy"><Uri scheme="sip" host="192.0.2.7" host-name="pbx.example.org" port="5060" transport="tcp"><Params lr="" transport="tcp"/></Uri></Route>)",
       R"(<Uri scheme="sip" user="bob" host="192.0.2.4"/>)", "sip:bob@192.0.2.4",
       "<sip:192.0.2.7:5060;lr;transport=tcp>", "192.0.2.7 5060 tcp"},
      {"no route set", "", R"(<Uri scheme="sip" user="bob" host="192.0.2.4" port="5070"><Params transport="TCP"/></Uri>)",
       "sip:bob@192.0.2.4:5070;transport=TCP", "", "192.0.2.4 5070 tcp"},
  };
  SharedReference agent = makeAgent();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Shared::DialogState dialog;
    dialog.routeSet.children = routeSet(c.routes);
    dialog.remoteTarget.children.push_back(xmlTree(c.target));
    auto_ptr<tree> request = messageTree(
        "BYE sip:placeholder@example.org SIP/2.0\nVia: SIP/2.0/UDP 192.0.2.1\nFrom: <sip:a@example.org>;tag=1\n"
        "To: <sip:b@example.org>;tag=2\nCall-ID: c1\nCSeq: 2 BYE\nContent-Length: 0\n\n");
    request->attributes["transport"].value = orv::stable_string("udp");
    agent->fillDialogRequestTarget(dialog, *request);
    EXPECT_EQ(rootAttribute(*request, "uri"), c.requestUri);
    EXPECT_EQ(routeLines(*request), c.route);
    EXPECT_EQ(rootAttribute(*request, "host") + " " + rootAttribute(*request, "port") + " " +
                  rootAttribute(*request, "transport"),
              c.nextHop);
  }
}

TEST_F(SipSharedRouting, TheNextHopComesFromAUri) {
  struct Case {
    const char* uri;
    const char* before;  // host port transport host-name of the request
    const char* after;
  };
  const Case cases[] = {
      {R"(<Uri scheme="sips" host="h"><Params transport="tcp"/></Uri>)", "x 1 udp -", "h  tls -"},
      {R"(<Uri scheme="SIPS" host="h"/>)", "x 1 udp -", "h  udp -"},
      {R"(<Uri scheme="sip" host="h"><Params transport="TLS"/></Uri>)", "x 1 udp -", "h  tls+sip: -"},
      {R"(<Uri scheme="sip" host="h" port="5070"><Params transport="UDP"/></Uri>)", "x 1 tcp -", "h 5070 udp -"},
      {R"(<Uri scheme="sip" host="192.0.2.7" host-name="pbx" port="5060"/>)", "x 1 udp old", "192.0.2.7 5060 udp pbx"},
      {R"(<Uri scheme="sip" host="y"/>)", "x 1 udp old", "y  udp -"},
      // The same host: only a port it names.
      {R"(<Uri scheme="sip" host="x" port="5099"/>)", "x 1 udp old", "x 5099 udp old"},
      {R"(<Uri scheme="sip" host="x"/>)", "x 1 udp old", "x 1 udp old"},
      {R"(<Uri scheme="sip"/>)", "x 1 udp old", "x 1 udp old"},
  };
  SharedReference agent = makeAgent();
  auto describe = [](const tree& request) {
    const orv::i32 name = request.attributes.find_index("host-name");
    return rootAttribute(request, "host") + " " + rootAttribute(request, "port") + " " +
           rootAttribute(request, "transport") + " " +
           (name < request.attributes.size() ? rootAttribute(request, "host-name") : std::string("-"));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    tree request(orv::stable_string("Request"));
    const std::string before = c.before;
    std::size_t a = before.find(' ');
    std::size_t b = before.find(' ', a + 1);
    std::size_t d = before.find(' ', b + 1);
    request.attributes["host"].value = orv::stable_string(orv::testing_support::view_of(before.substr(0, a)));
    request.attributes["port"].value = orv::stable_string(orv::testing_support::view_of(before.substr(a + 1, b - a - 1)));
    request.attributes["transport"].value = orv::stable_string(orv::testing_support::view_of(before.substr(b + 1, d - b - 1)));
    if (before.substr(d + 1) != "-") {
      request.attributes["host-name"].value = orv::stable_string(orv::testing_support::view_of(before.substr(d + 1)));
    }
    agent->updateHostPortTransport(request, xmlTree(c.uri));
    EXPECT_EQ(describe(request), c.after);
  }
}

TEST_F(SipSharedRouting, ASipsAgentRepairsTheRemoteTargetScheme) {
  orv::testing_support::incident_log log;
  Settings tls;
  tls.RouteSet = routeSet(R"(<Route><Uri host="192.0.2.7" transport="TLS"/></Route>)");
  SharedReference secure = makeAgent(tls);
  SharedReference plain = makeAgent();
  EXPECT_EQ(text(secure->sipScheme()), "sips");
  EXPECT_EQ(text(plain->sipScheme()), "sip");

  Shared::DialogState dialog;
  dialog.remoteTarget.children.push_back(xmlTree(R"(<Uri scheme="sip" user="bob" host="192.0.2.4"/>)"));
  plain->hackDialogRemoteTargetScheme(dialog);
  EXPECT_EQ(text(dialog.remoteTarget.child("Uri").attributes.get("scheme").ref()), "sip");

  secure->hackDialogRemoteTargetScheme(dialog);
  EXPECT_EQ(xmlText(dialog.remoteTarget.child("Uri")),
            "<Uri scheme=\"sips\" user=\"bob\" host=\"192.0.2.4\">\n  <Params transport=\"tcp\"/>\n</Uri>\n");
  secure->hackDialogRemoteTargetScheme(dialog);  // already sips: untouched, not logged
  Shared::DialogState SIPS;
  SIPS.remoteTarget.children.push_back(xmlTree(R"(<Uri scheme="SIPS" host="192.0.2.5"/>)"));
  secure->hackDialogRemoteTargetScheme(SIPS);
  EXPECT_EQ(SIPS.remoteTarget.child("Uri").child("Params").attributes.size(), 0);
  log.deliver();
  const auto repairs = log.with_message("Warning, non-standard hack used.");
  ASSERT_EQ(repairs.size(), 1u);
  EXPECT_EQ(orv::testing_support::incident_log::attribute(*repairs[0], "Using Contact"),
            "sips:bob@192.0.2.4;transport=tcp");
  EXPECT_EQ(orv::testing_support::incident_log::attribute(*repairs[0], "Reason"),
            "A dialog establishing request or response includes Contact header with unexpected URI scheme.");
}

}  // namespace
}  // namespace Sip::Testing
