// orv_net_communicator2.h: `orv::network::communicator2`, the owner of the
// foundation's connection-oriented sockets. The registry by id, name
// lookups and connecting by name belong here; this header holds what its
// parts already share: the message that carries a notification to an
// owner, and the adapters that give low-latency sockets the byte-stream
// socket interface (orv_net_communicator2_legacy_socket.h).
// Thread: loop-bound.
#pragma once

#include "orv_net_socket.h"

namespace orv::network {

class communicator2 {
 public:
  // Calls its callback with its value (a socket id or a registry slot) when
  // handled; the same shape as the sockets' own notifications.
  using notify_message = socket::notify_msg;

  // The adapters over low-latency stream and datagram sockets.
  class tcp_socket;
  class udp_socket;
};

}  // namespace orv::network
