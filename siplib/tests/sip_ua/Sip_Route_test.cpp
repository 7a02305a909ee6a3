// Route entries: writing and reading them, the copy of the last hop that
// append skips, scheme completion and the transport of a hop.
#include <gtest/gtest.h>

#include <string>

#include "Sip_Route.h"
#include "Sip_TestText.h"
#include "orv_xml_writer.h"

namespace Sip::Testing {
namespace {

TEST(SipRoute, SchemesAreCompletedFromTheTransport) {
  struct Case {
    const char* route;
    const char* scheme;
  };
  const Case cases[] = {
      {R"(<Route><Uri host="h" transport="TLS"/></Route>)", "sips"},
      {R"(<Route><Uri host="h" transport="tls"/></Route>)", "sips"},
      {R"(<Route><Uri host="h" transport="tcp"/></Route>)", "sip"},
      {R"(<Route><Uri host="h" transport="tls+sip:"/></Route>)", "sip"},
      {R"(<Route><Uri host="h"/></Route>)", "sip"},
      {R"(<Route/>)", "sip"},
      {R"(<Route><Uri scheme="" transport="tls"/></Route>)", "sips"},
      {R"(<Route><Uri scheme="sip" transport="tls"/></Route>)", "sip"},
      {R"(<Route><Uri scheme="sips" transport="udp"/></Route>)", "sips"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route);
    RouteSet routes = routeSet(c.route);
    normalizeRouteSchemes(routes);
    EXPECT_EQ(text(routes[0]->child("Uri").attributes.get("scheme").ref()), c.scheme);
  }
  // Every route of the list, in place.
  RouteSet two = routeSet(R"(<Route><Uri transport="tls"/></Route><Route><Uri/></Route>)");
  normalizeRouteSchemes(two);
  EXPECT_EQ(text(two[0]->child("Uri").attributes.get("scheme").ref()), "sips");
  EXPECT_EQ(text(two[1]->child("Uri").attributes.get("scheme").ref()), "sip");
}

TEST(SipRoute, TransportOfAHopIsEmptyWhereThereIsNone) {
  const RouteSet routes = routeSet(R"(<Route><Uri transport="udp"/></Route><Route/><Route><Uri/></Route>)");
  EXPECT_EQ(text(routeTransport(routes, 0)), "udp");
  EXPECT_EQ(text(routeTransport(routes, 1)), "");
  EXPECT_EQ(text(routeTransport(routes, 2)), "");
  EXPECT_EQ(text(routeTransport(routes, 3)), "");
  EXPECT_EQ(text(routeTransport(routes, -1)), "");
  EXPECT_EQ(text(routeTransport(RouteSet(), 0)), "");
}

orv::network::address addressOf(const char* text, const char* hostName = "") {
  orv::network::address made = orv::network::address::parse(text, 0);
  if (*hostName != 0) made.host_name = hostName;
  return made;
}

TEST(SipRoute, EntriesAreWrittenInTheOneRouteForm) {
  struct Case {
    const char* address;
    const char* hostName;
    const char* transport;
    RouteFlags flags;
    const char* written;
  };
  const Case cases[] = {
      {"192.0.2.7:5060", "", "udp", {true, true},
       R"(<Route role="outbound-proxy"><Uri host="192.0.2.7" port="5060" transport="udp"><Params lr="" transport="udp"/></Uri></Route>)"},
      // An IP and a name: the IP in "host", the name beside it.
      {"192.0.2.7", "proxy.example.org", "TCP", {false, false},
       R"(<Route role=""><Uri host="192.0.2.7" host-name="proxy.example.org" port="" transport="tcp"><Params transport="tcp"/></Uri></Route>)"},
      // TLS in capitals: the transport lower-cased, the URI parameter "tcp".
      {"[2001:db8::1]:5061", "", "TLS", {true, false},
       R"(<Route role="outbound-proxy"><Uri host="[2001:DB8:0:0:0:0:0:1]" port="5061" transport="tls"><Params transport="tcp"/></Uri></Route>)"},
      {"sbc.example.org:5061", "", "tls+sip:", {false, true},
       R"(<Route role=""><Uri host="sbc.example.org" port="5061" transport="tls+sip:"><Params lr="" transport="tls"/></Uri></Route>)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    RouteSet routes;
    appendRoute(routes, addressOf(c.address, c.hostName), c.transport, c.flags);
    ASSERT_EQ(routes.size(), 1);
    EXPECT_EQ(text(orv::xml::to_string(*routes[0])), c.written);

    orv::network::address read;
    orv::string transport;
    RouteFlags flags;
    readRoute(routes, 0, read, transport, flags);
    orv::network::address expected = addressOf(c.address, c.hostName);
    EXPECT_EQ(text(read.format()), text(expected.format()));
    EXPECT_EQ(text(transport), text(routes[0]->child("Uri").attributes.get("transport").ref()));
    EXPECT_TRUE(flags == c.flags);
    EXPECT_EQ(isOutboundProxyRoute(routes, 0), c.flags.outboundProxy);
    EXPECT_EQ(text(routeHost(routes, 0)), text(routes[0]->child("Uri").attributes.get("host").ref()));
  }
}

TEST(SipRoute, WritingAgainReplacesWhatTheEntryHeld) {
  RouteSet routes;
  appendRoute(routes, addressOf("192.0.2.7:5060", "proxy.example.org"), "udp", {true, true});
  writeRoute(routes, 0, addressOf("proxy.example.org"), "tcp", {false, false});
  EXPECT_EQ(text(orv::xml::to_string(*routes[0])),
            R"(<Route role=""><Uri host="proxy.example.org" port="" transport="tcp"><Params transport="tcp"/></Uri></Route>)");
  // Outside the list: nothing is written.
  writeRoute(routes, 1, addressOf("192.0.2.9"), "udp", {});
  EXPECT_EQ(routes.size(), 1);
}

TEST(SipRoute, AppendSkipsACopyOfTheLastHopAndInsertDoesNot) {
  RouteSet routes;
  const orv::network::address proxy = addressOf("192.0.2.7:5060");
  appendRoute(routes, proxy, "udp", {true, true});
  appendRoute(routes, proxy, "UDP", {true, true});
  EXPECT_EQ(routes.size(), 1);
  appendRoute(routes, proxy, "udp", {true, false});  // another hop: not loose
  EXPECT_EQ(routes.size(), 2);
  insertRoute(routes, 0, proxy, "udp", {true, true});
  insertRoute(routes, 0, proxy, "udp", {true, true});
  EXPECT_EQ(routes.size(), 4);
  insertRoute(routes, 99, addressOf("192.0.2.8"), "udp", {});
  EXPECT_EQ(text(routeHost(routes, 4)), "192.0.2.8");
  insertRoute(routes, -3, addressOf("192.0.2.9"), "udp", {});
  EXPECT_EQ(text(routeHost(routes, 0)), "192.0.2.9");
}

TEST(SipRoute, ReadingToleratesMissingNodesAndBadPorts) {
  struct Case {
    const char* route;
    const char* address;
    const char* transport;
    RouteFlags flags;
  };
  const Case cases[] = {
      {R"(<Route/>)", "(unspecified)", "", {}},
      {R"(<Route role="outbound-proxy"/>)", "(unspecified)", "", {true, false}},
      {R"(<Route role="Outbound-Proxy"><Uri host="192.0.2.7" port="5060"/></Route>)", "192.0.2.7:5060", "", {}},
      {R"(<Route><Uri host="192.0.2.7" port="65536" transport="udp"><Params lr=""/></Uri></Route>)", "192.0.2.7", "udp",
       {false, true}},
      {R"(<Route><Uri host="192.0.2.7" port="50x"/></Route>)", "192.0.2.7", "", {}},
      {R"(<Route><Uri host="192.0.2.7" port="+5060"/></Route>)", "192.0.2.7", "", {}},
      {R"(<Route><Uri host="192.0.2.7" port="-1"/></Route>)", "192.0.2.7", "", {}},
      {R"(<Route><Uri host="192.0.2.7" port="65535"/></Route>)", "192.0.2.7:65535", "", {}},
      {R"(<Route><Uri host="pbx.example.org" host-name="other.example.org" port="5060"/></Route>)",
       "pbx.example.org:5060", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route);
    const RouteSet routes = routeSet(c.route);
    orv::network::address address = orv::network::address::parse("192.0.2.99:1", 0);
    orv::string transport("stale");
    RouteFlags flags{true, true};
    readRoute(routes, 0, address, transport, flags);
    EXPECT_EQ(text(address.format()), c.address);
    EXPECT_EQ(text(transport), c.transport);
    EXPECT_TRUE(flags == c.flags);
  }
  // A position outside the list reads as an empty route.
  orv::network::address address;
  orv::string transport;
  RouteFlags flags{true, true};
  readRoute(RouteSet(), 3, address, transport, flags);
  EXPECT_TRUE(flags == RouteFlags());
  EXPECT_EQ(text(routeHost(RouteSet(), 0)), "");
  EXPECT_FALSE(isOutboundProxyRoute(RouteSet(), 0));
}

}  // namespace
}  // namespace Sip::Testing
