// Sip_Route.cpp: reading, writing and completing route entries.
#include "Sip_Route.h"

#include <utility>

#include "orv_ascii.h"
#include "orv_format.h"
#include "orv_net_sip_layer_transport.h"
#include "orv_sip_tree.h"

namespace Sip {

namespace names = orv::network::sip::names;

namespace {

constexpr const char* kRole = "role";
constexpr const char* kOutboundProxy = "outbound-proxy";

const orv::xml::tree& routeAt(const RouteSet& routes, i32 index) noexcept {
  return index >= 0 && index < routes.size() ? *routes[index] : orv::xml::tree::empty();
}

bool hasIp(const orv::network::address& address) noexcept { return address.ipv4 != 0 || address.has_ipv6(); }

void setOrRemove(orv::small_string_map& map, const char* key, bool present, orv::string_const_ref value) {
  if (present) {
    map[key].value = orv::stable_string(value);
  } else if (const i32 at = map.find_index(key); at < map.size()) {
    map.erase(at);
  }
}

// A whole decimal number up to 65535, else 0.
orv::u16 portOf(orv::string_const_ref text) noexcept {
  if (text.empty() || text.size() > 5) return 0;
  u32 value = 0;
  for (const char c : text) {
    if (!orv::ascii::is_digit(c)) return 0;
    value = value * 10 + static_cast<u32>(c - '0');
  }
  return value <= 65535 ? static_cast<orv::u16>(value) : 0;
}

}  // namespace

void writeRoute(RouteSet& routes, i32 index, const orv::network::address& address, orv::string transport,
                RouteFlags flags) {
  if (index < 0 || index >= routes.size()) return;
  for (i32 i = 0; i < transport.size(); ++i) transport[i] = orv::ascii::to_lower(transport[i]);
  orv::xml::tree& route = *routes[index];
  orv::xml::tree& uri = route[names::uri];
  const bool ip = hasIp(address);
  uri.attributes[names::host].value =
      orv::stable_string(ip ? address.bracketed_ip_text().ref() : address.host_name.ref());
  setOrRemove(uri.attributes, names::host_name, ip && !address.host_name.empty(), address.host_name);
  orv::string port;
  if (address.port != 0) port.append_format("%{}", address.port);
  uri.attributes[names::port].value = orv::stable_string(port.ref());
  uri.attributes[names::transport].value = orv::stable_string(transport.ref());
  orv::small_string_map& params = uri[names::params].attributes;
  setOrRemove(params, "lr", flags.looseRouting, {});
  params[names::transport].value =
      orv::stable_string(orv::network::sip::layer::uri_transport_name(transport.ref()));
  route.attributes[kRole].value = orv::stable_string(flags.outboundProxy ? kOutboundProxy : "");
}

void insertRoute(RouteSet& routes, i32 index, const orv::network::address& address, orv::string transport,
                 RouteFlags flags) {
  const i32 at = index < 0 ? 0 : (index > routes.size() ? routes.size() : index);
  routes.insert_at(at, orv::stable_string("Route"));
  writeRoute(routes, at, address, std::move(transport), flags);
}

void appendRoute(RouteSet& routes, const orv::network::address& address, orv::string transport, RouteFlags flags) {
  routes.emplace_back(orv::stable_string("Route"));
  const i32 last = routes.size() - 1;
  writeRoute(routes, last, address, std::move(transport), flags);
  if (last > 0 && *routes[last] == *routes[last - 1]) routes.release_last().reset();
}

void readRoute(const RouteSet& routes, i32 index, orv::network::address& address, orv::string& transport,
               RouteFlags& flags) {
  const orv::xml::tree& route = routeAt(routes, index);
  const orv::xml::tree& uri = route.child(names::uri);
  address = orv::network::address::parse(uri.attributes.get(names::host).ref(),
                                          portOf(uri.attributes.get(names::port).ref()));
  if (address.host_name.empty()) address.host_name = uri.attributes.get(names::host_name).ref();
  transport = uri.attributes.get(names::transport).ref();
  flags.looseRouting = uri.child(names::params).attributes.find_index("lr") < uri.child(names::params).attributes.size();
  flags.outboundProxy = route.attributes.get(kRole) == orv::string_const_ref(kOutboundProxy);
}

orv::string_const_ref routeHost(const RouteSet& routes, i32 index) noexcept {
  return routeAt(routes, index).child(names::uri).attributes.get(names::host).ref();
}

bool isOutboundProxyRoute(const RouteSet& routes, i32 index) noexcept {
  return routeAt(routes, index).attributes.get(kRole) == orv::string_const_ref(kOutboundProxy);
}

orv::string_const_ref routeTransport(const RouteSet& routes, i32 index) noexcept {
  return routeAt(routes, index).child(names::uri).attributes.get(names::transport).ref();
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
