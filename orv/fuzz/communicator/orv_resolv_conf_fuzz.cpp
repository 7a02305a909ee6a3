// Fuzz target: the resolv.conf reader (system::parse_resolv_conf).
// Properties:
// - every server has exactly one address family and port 0;
// - IPv4 servers come first, the site-local resolvers fec0:0:0:ffff::1-3
//   last;
// - writing the servers back as "nameserver" lines reads back the same
//   list.
#include <cstdint>

#include "orv_fuzz_check.h"
#include "orv_net_system_resolver.h"

namespace {

using namespace orv;
using namespace orv::network;

bool is_site_local_resolver(const address& server) {
  return server.ipv6[0] == 0xfec0 && server.ipv6[3] == 0xffff && server.ipv6[7] >= 1 && server.ipv6[7] <= 3 &&
         server.ipv6[1] == 0 && server.ipv6[2] == 0 && server.ipv6[4] == 0 && server.ipv6[5] == 0 &&
         server.ipv6[6] == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const string_const_ref text(reinterpret_cast<const char*>(data), static_cast<i32>(size));
  array<address> servers;
  system::parse_resolv_conf(text, servers);
  i32 rank = 0;  // 0 IPv4, 1 IPv6, 2 site-local
  string written;
  for (const address& server : servers) {
    const bool v6 = !is_unspecified_ipv6(server.ipv6);
    ORV_FUZZ_CHECK((server.ipv4 != 0) != v6);
    ORV_FUZZ_CHECK(server.port == 0);
    const i32 here = !v6 ? 0 : (is_site_local_resolver(server) ? 2 : 1);
    ORV_FUZZ_CHECK(here >= rank);
    rank = here;
    written.append("nameserver ");
    if (v6) {
      written.append(ipv6_to_text(server.ipv6).ref());
    } else {
      written.append(ipv4_to_text(server.ipv4).ref());
    }
    written.append("\n");
  }
  array<address> again;
  system::parse_resolv_conf(written.ref(), again);
  ORV_FUZZ_CHECK(again.size() == servers.size());
  for (i32 i = 0; i < again.size() && i < servers.size(); ++i) {
    ORV_FUZZ_CHECK(again[i].ipv4 == servers[i].ipv4 && equal_ipv6(again[i].ipv6, servers[i].ipv6));
  }
  return 0;
}
