// Sip_Route.h: the one form of every SIP route set of the system (the
// `RouteSet` setting, a user agent's current route set, a request's Route
// header, a dialog's route set): an ordered list of "Route" trees, each with
// the attribute "role" ("outbound-proxy" for an outbound proxy of
// out-of-dialog requests, else empty) and a child "Uri" whose attributes
// hold the URI's parts ("scheme", "host", "host-name", "port", "transport")
// and whose child "Params" holds its parameters ("lr", "transport").
// Missing nodes read as empty and are made where a write needs them; a
// position outside the list reads as an empty route and is not written.
// Nothing here throws but for allocation.
//
// An entry's "Uri": "host" holds the IP literal of the address when it has
// one (IPv6 in brackets), else its host name; "host-name" the host name
// beside an IP literal; "port" the decimal port ("" for 0); "transport" the
// transport layer's name in lower case ("udp", "tcp", "tls", "tls+sip:");
// "Params" holds "lr" (empty) for a loose router and "transport", the URI
// parameter of that name ("tcp" for tcp and tls, "tls" for "tls+sip:",
// "udp" otherwise).
// Thread: pure functions over the caller's lists.
#pragma once

#include "Sip_Settings.h"
#include "orv_net_address.h"
#include "orv_string.h"
#include "orv_xml_tree.h"

namespace Sip {

// What an entry says besides its address: an outbound proxy of requests
// outside dialogs ("role"), a loose router ("lr", RFC 3261 section 16.12).
struct RouteFlags {
  bool outboundProxy = false;
  bool looseRouting = false;

  bool operator==(const RouteFlags&) const noexcept = default;
};

// Fills the entry at `index` with the address, the transport (lower-cased)
// and the flags.
void writeRoute(RouteSet& routes, i32 index, const orv::network::address& address, orv::string transport,
                RouteFlags flags);
// Inserts a new "Route" before `index` (kept within 0..size) and fills it.
void insertRoute(RouteSet& routes, i32 index, const orv::network::address& address, orv::string transport,
                 RouteFlags flags);
// Appends a filled "Route", unless it would equal the last entry: a copy of
// the last hop is not appended twice.
void appendRoute(RouteSet& routes, const orv::network::address& address, orv::string transport, RouteFlags flags);
// Reads the entry at `index`: the address from "host" with the port (a
// whole decimal number up to 65535, else 0) and, for a host that is an IP
// literal, the host name from "host-name"; the transport; the flags.
void readRoute(const RouteSet& routes, i32 index, orv::network::address& address, orv::string& transport,
               RouteFlags& flags);
// The "host" of the entry's "Uri".
[[nodiscard]] orv::string_const_ref routeHost(const RouteSet& routes, i32 index) noexcept;
// Whether the entry's "role" is "outbound-proxy" (bytes compared).
[[nodiscard]] bool isOutboundProxyRoute(const RouteSet& routes, i32 index) noexcept;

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
