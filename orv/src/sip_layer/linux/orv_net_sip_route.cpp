// orv_net_sip_route.cpp: the local address the system routes to a peer
// from: a UDP socket connected to the peer (no packet leaves) and
// getsockname().
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "orv_net_sip_layer_transport.h"

namespace orv::network {

bool route_source_address(const address& remote, address& local) {
  sockaddr_storage peer{};
  socklen_t length = 0;
  const bool v6 = remote.has_ipv6();
  if (v6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&peer);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(remote.port == 0 ? 5060 : remote.port);
    for (i32 i = 0; i < 8; ++i) {
      in6->sin6_addr.s6_addr[2 * i] = static_cast<u8>(remote.ipv6[i] >> 8);
      in6->sin6_addr.s6_addr[2 * i + 1] = static_cast<u8>(remote.ipv6[i]);
    }
    length = sizeof(sockaddr_in6);
  } else if (remote.ipv4 != 0) {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&peer);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(remote.port == 0 ? 5060 : remote.port);
    in4->sin_addr.s_addr = htonl(remote.ipv4);
    length = sizeof(sockaddr_in);
  } else {
    return false;
  }
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_storage mine{};
  socklen_t mine_length = sizeof mine;
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&peer), length) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &mine_length) == 0;
  ::close(fd);
  if (!ok) return false;
  local = address();
  if (v6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&mine);
    for (i32 i = 0; i < 8; ++i) {
      local.ipv6[i] = static_cast<u16>(in6->sin6_addr.s6_addr[2 * i] << 8 | in6->sin6_addr.s6_addr[2 * i + 1]);
    }
  } else {
    local.ipv4 = ntohl(reinterpret_cast<const sockaddr_in*>(&mine)->sin_addr.s_addr);
  }
  return true;
}

}  // namespace orv::network
