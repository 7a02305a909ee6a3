// Routing of the core's requests through real proxies on loopback: sipp
// stands as the outbound proxy, loose and then strict, and checks by
// regular expression the Request-URI and Route it receives; kamailio, a
// loose router, relays an OPTIONS to a sipp server, which must see no
// Route left (RFC 3261 section 16.12). The core builds its own transport2
// and runs on virtual time that follows real time.
#include <gtest/gtest.h>

#include <string>

#include "Sip_Route.h"
#include "Sip_Shared.h"
#include "Sip_TestFabric.h"
#include "Sip_TestPeers.h"

namespace Sip::Testing {
namespace {

// A text matched literally by a regular expression.
std::string literally(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '.') out += '\\';
    out += c;
  }
  return out;
}

// A regular expression as the value of an XML attribute.
std::string inAttribute(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else {
      out += c;
    }
  }
  return out;
}

class SipSharedRoutingPeers : public ::testing::Test {
 protected:
  // A core whose route set is one outbound proxy at `proxy`.
  SharedReference agentBehind(const std::string& address, orv::u16 port, bool looseRouting) {
    Settings settings;
    settings.UserName = "alice";
    settings.Domain = "example.org";
    appendRoute(settings.RouteSet, orv::network::address::parse(orv::testing_support::view_of(address), port), "udp",
                {true, looseRouting});
    return SharedReference(new Shared(network.services, globals, orv::make_auto<Settings>(settings), "routing:"));
  }

  // Sends an OPTIONS to `requestUri` through the core's route set (its
  // first hop the destination) and waits for the final answer.
  std::string optionsThrough(Shared& agent, const std::string& requestUri) {
    orv::auto_ptr<orv::xml::tree> request =
        messageTree("OPTIONS " + requestUri + " SIP/2.0\nVia: SIP/2.0/UDP 127.0.0.1\nFrom: <sip:alice@example.org>\n" +
                    "To: <" + requestUri + ">\nCall-ID: routing-" + std::to_string(++m_calls) +
                    "@127.0.0.1\nMax-Forwards: 70\nContent-Length: 0\n\n");
    const RouteSet& routes = agent.settings().RouteSet;
    agent.updateHostPortTransport(*request, routes[0]->child("Uri"));
    ResponseLog log;
    orv::auto_ptr<Shared::ClientRequestId> id =
        agent.writeClientRequest(routes, std::move(request), fixedCSeq(1), log.responses(), log.errors());
    network.pump(clock, [&] { return !log.seen.empty(); });
    return log.joined();
  }

  orv::message_loop loop;
  orv::testing_support::virtual_clock clock;
  RealNetwork network;
  Globals globals;

 private:
  int m_calls = 0;
};

TEST_F(SipSharedRoutingPeers, SippAsOutboundProxySeesLooseAndStrictRouting) {
  ORV_REQUIRE_TOOL("sipp");
  const std::string proxy = "127.0.0.3";
  for (const bool loose : {true, false}) {
    SCOPED_TRACE(loose ? "loose" : "strict");
    const orv::u16 port = freeUdpPort(proxy);
    ASSERT_NE(port, 0);
    const std::string hop = literally(proxy) + ":" + std::to_string(port);
    // Loose: the Request-URI stays, the proxy is the Route. Strict: the
    // proxy is the Request-URI, the old one the Route.
    const std::string requestUri = loose ? "sip:bob@example\\.org" : "sip:" + hop + ";transport=udp";
    const std::string route = loose ? "<sip:" + hop + ";lr;transport=udp>" : "<sip:bob@example\\.org>";
    const std::string checks =
        "      <ereg regexp=\"^OPTIONS " + requestUri + " SIP/2\\.0\" search_in=\"msg\" check_it=\"true\" "
        "assign_to=\"uri\"/>\n"
        "      <ereg regexp=\"" + inAttribute(route) + "\" search_in=\"hdr\" header=\"Route:\" check_it=\"true\" assign_to=\"route\"/>\n"
        "      <log message=\"[$uri] [$route]\"/>\n";
    SippPeer sipp(sippOptionsServer(checks), 1, proxy, port);
    ASSERT_TRUE(sipp.listening()) << sipp.output();
    SharedReference agent = agentBehind(proxy, port, loose);
    EXPECT_EQ(optionsThrough(*agent, "sip:bob@example.org"), "200 OPTIONS") << sipp.output();
    int status = -2;
    ASSERT_TRUE(network.pump(clock, [&] { return sipp.hasExited(status); })) << sipp.output();
    EXPECT_EQ(status, 0) << sipp.output();
  }
}

TEST_F(SipSharedRoutingPeers, KamailioRelaysWithTheRouteSetEmptied) {
  ORV_REQUIRE_TOOL("sipp");
  ORV_REQUIRE(!kamailioProgram().empty(), "kamailio");
  KamailioPeer proxy(std::string(SIPLIB_TEST_PEERS_DIR) + "/kamailio/loose_proxy.cfg", "127.0.0.2");
  ASSERT_TRUE(proxy.listening()) << proxy.output();
  // The server must see kamailio's Record-Route and not our Route, which
  // names the proxy with "transport=udp" (kamailio writes its Record-Route
  // entry with an ftag and no transport). The whole message is searched:
  // sipp's search for the header "Route:" stops at Record-Route.
  const std::string ourRoute =
      "127\\.0\\.0\\.2:" + std::to_string(proxy.port()) + ";lr;transport=udp";
  SippPeer server(sippOptionsServer("      <ereg regexp=\"" + ourRoute +
                                    "\" search_in=\"msg\" check_it_inverse=\"true\" "
                                    "assign_to=\"route\"/>\n"
                                    "      <ereg regexp=\"127\\.0\\.0\\.2:" + std::to_string(proxy.port()) +
                                    ";lr;ftag=\" search_in=\"hdr\" header=\"Record-Route:\" check_it=\"true\" "
                                    "assign_to=\"recorded\"/>\n"
                                    "      <log message=\"[$route] [$recorded]\"/>\n"),
                  1, "127.0.0.1");
  ASSERT_TRUE(server.listening()) << server.output();

  SharedReference agent = agentBehind(proxy.address(), proxy.port(), true);
  EXPECT_EQ(optionsThrough(*agent, "sip:service@127.0.0.1:" + std::to_string(server.port())), "200 OPTIONS")
      << proxy.output() << server.output();
  int status = -2;
  ASSERT_TRUE(network.pump(clock, [&] { return server.hasExited(status); })) << server.output();
  EXPECT_EQ(status, 0) << server.output() << proxy.output();
}

}  // namespace
}  // namespace Sip::Testing
