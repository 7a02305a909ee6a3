// Route entries: scheme completion and the transport of a hop.
#include <gtest/gtest.h>

#include <string>

#include "Sip_Route.h"
#include "Sip_TestText.h"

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

}  // namespace
}  // namespace Sip::Testing
