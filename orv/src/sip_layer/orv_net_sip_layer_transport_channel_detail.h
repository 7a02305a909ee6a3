// orv_net_sip_layer_transport_channel_detail.h: address comparisons and
// texts shared by the channel's files (orv_net_sip_layer_transport_channel
// .cpp, _socket.cpp and _stun.cpp); not part of the interface.
#pragma once

#include "orv_format.h"
#include "orv_net_address.h"
#include "orv_string.h"

namespace orv::network::sip::layer::detail {

inline bool has_host(const address& where) noexcept {
  return !where.host_name.empty() || where.ipv4 != 0 || where.has_ipv6();
}

// The same host: equal non-zero IPv4, or equal specified IPv6.
inline bool same_host(const address& a, const address& b) noexcept {
  if (a.has_ipv6() || b.has_ipv6()) return a.has_ipv6() && b.has_ipv6() && equal_ipv6(a.ipv6, b.ipv6);
  return a.ipv4 != 0 && a.ipv4 == b.ipv4;
}

inline bool same_endpoint(const address& a, const address& b) noexcept {
  return a.port == b.port && same_host(a, b);
}

inline string decimal(u32 value) {
  string out;
  out.append_format("%{}", value);
  return out;
}

}  // namespace orv::network::sip::layer::detail
