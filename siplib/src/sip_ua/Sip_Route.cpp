// Sip_Route.cpp: reading and completing route entries.
#include "Sip_Route.h"

#include "orv_sip_tree.h"

namespace Sip {

namespace names = orv::network::sip::names;

orv::string_const_ref routeTransport(const RouteSet& routes, i32 index) noexcept {
  if (index < 0 || index >= routes.size()) return {};
  return routes[index]->child(names::uri).attributes.get(names::transport).ref();
}

void normalizeRouteSchemes(RouteSet& routes) {
  for (orv::xml::tree* route : routes) {
    orv::xml::tree& uri = (*route)[names::uri];
    orv::small_string_map::entry& scheme = uri.attributes[names::scheme];
    if (!scheme.value.empty()) continue;
    const orv::stable_string& transport = uri.attributes[names::transport].value;
    scheme.value = orv::stable_string(orv::string::equals_nocase(transport.ref(), "tls") ? "sips" : "sip");
  }
}

}  // namespace Sip
