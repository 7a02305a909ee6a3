// linux/orv_net_system_resolver_platform.cpp: gethostname(2) and
// getaddrinfo(3) for the system resolver; see orv_net_system_resolver.h.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include "orv_net_system_resolver.h"

namespace orv::network::system {

bool host_name(string& out) {
  char buffer[512] = {};
  if (::gethostname(buffer, sizeof(buffer) - 1) != 0) return false;
  buffer[sizeof(buffer) - 1] = 0;
  out.assign(string_const_ref(buffer));
  return true;
}

bool getaddrinfo_addresses(const string& name, query_family family, array<dns::a::record>& ipv4,
                           array<dns::aaaa::record>& ipv6) {
  addrinfo hints = {};
  hints.ai_family = family == query_family::ipv4 ? AF_INET : AF_INET6;
  addrinfo* result = nullptr;
  if (::getaddrinfo(name.data(), "0", &hints, &result) != 0) return false;
  for (const addrinfo* each = result; each != nullptr; each = each->ai_next) {
    if (each->ai_family == AF_INET && each->ai_addr != nullptr) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(each->ai_addr);
      ipv4.emplace_back().address = ntohl(v4->sin_addr.s_addr);
    } else if (each->ai_family == AF_INET6 && each->ai_addr != nullptr) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(each->ai_addr);
      dns::aaaa::record& record = ipv6.emplace_back();
      for (i32 g = 0; g < 8; ++g) {
        record.address[g] = static_cast<u16>((v6->sin6_addr.s6_addr[2 * g] << 8) | v6->sin6_addr.s6_addr[2 * g + 1]);
      }
    }
  }
  ::freeaddrinfo(result);
  return true;
}

}  // namespace orv::network::system
