// orv_test_ports.h: loopback ports for tests that start peers.
// Thread: any.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "orv_types.h"

namespace orv::testing_support {

// A port of 127.0.0.1 of the socket type (SOCK_STREAM, SOCK_DGRAM) that
// nothing uses: bound, then released (another process may still take it
// before the test does); 0 when no port could be bound.
inline u16 unused_loopback_port(int type) {
  const int holder = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof local;
  const bool bound = ::bind(holder, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
                     ::getsockname(holder, reinterpret_cast<sockaddr*>(&local), &length) == 0;
  ::close(holder);
  return bound ? ntohs(local.sin_port) : 0;
}

inline u16 unused_loopback_tcp_port() { return unused_loopback_port(SOCK_STREAM); }
inline u16 unused_loopback_udp_port() { return unused_loopback_port(SOCK_DGRAM); }

}  // namespace orv::testing_support
