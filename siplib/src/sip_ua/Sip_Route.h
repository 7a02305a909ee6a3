// Sip_Route.h: the one form of every SIP route set of the system (the
// `RouteSet` setting, a user agent's current route set, a request's Route
// header, a dialog's route set): an ordered list of "Route" trees, each with
// the attribute "role" ("outbound-proxy" for an outbound proxy of
// out-of-dialog requests, else empty) and a child "Uri" whose attributes
// hold the URI's parts ("scheme", "host", "host-name", "port", "transport")
// and whose child "Params" holds its parameters ("lr", "transport").
// Missing nodes read as empty; nothing here throws but for allocation.
// Thread: pure functions over the caller's lists.
#pragma once

#include "Sip_Settings.h"
#include "orv_string.h"
#include "orv_xml_tree.h"

namespace Sip {

// The "transport" attribute of the "Uri" of the route at `index`; empty
// when the route has no "Uri" or no such attribute, and for a position
// outside the list.
[[nodiscard]] orv::string_const_ref routeTransport(const RouteSet& routes, i32 index) noexcept;

// Completes the "scheme" of every route whose "Uri" has none (or an empty
// one): "sips" when its "transport" is "tls" in any letter case, else
// "sip". A missing "Uri", "scheme" or "transport" is added (empty) on the
// way; a route that names its scheme keeps it.
void normalizeRouteSchemes(RouteSet& routes);

}  // namespace Sip
