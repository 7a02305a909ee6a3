// orv_net_poller.h: the readiness watch of one network thread: a set of
// sockets, each watched for some conditions and reporting each new
// readiness once (edge-triggered: a datagram that arrives reports, one that
// waits unread does not report again), and any number of wake-up
// descriptors that stay watched for as long as they are readable. Setting a
// socket's watch again looks at the socket afresh and reports what holds.
// On Linux one epoll descriptor; sockets use EPOLLET.
// Owns: its descriptor, not the watched ones.
// Thread: wait() belongs to the network thread; arm() and remove() may be
//   called from it only. Wake-ups are signalled by their own objects.
// Errors: construction throws orv::win::platform_exception; arm() and
//   remove() return the errno value of a failure; wait() returns -1 with the
//   errno value in `failure` when the system refuses to wait.
#pragma once

#include "orv_array_ref.h"
#include "orv_types.h"

namespace orv::network::low_latency::platform {

// What a socket is armed for and what it reports.
struct poll_bits {
  static constexpr u32 readable = 0x01;
  static constexpr u32 writable = 0x02;
  static constexpr u32 read_hangup = 0x04;  // the peer finished sending (armable)
  static constexpr u32 hangup = 0x08;       // both directions closed (always reported)
  static constexpr u32 failure = 0x10;      // an error is pending on the socket (always reported)
};

struct poll_event {
  void* token = nullptr;
  u32 bits = 0;
};

class poller : noncopyable {
 public:
  poller();
  ~poller();

  // Watches a wake-up descriptor for readability, level-triggered, for good.
  void add_wake_up(int descriptor, void* token);
  // Watches a socket for the `interest` bits (readable, writable,
  // read_hangup), reporting at once what already holds. The first call adds
  // the socket to the set.
  [[nodiscard]] i32 arm(int socket, void* token, u32 interest, bool first) noexcept;
  // Takes a socket out of the set (before it is closed).
  void remove(int socket) noexcept;
  // Waits up to `timeout_ms` (0: does not wait) and fills `events`; returns
  // the number filled, 0 on time-out or signal, -1 on failure.
  i32 wait(array_ref<poll_event> events, i32 timeout_ms, i32& failure) noexcept;

 private:
  int descriptor_ = -1;
};

}  // namespace orv::network::low_latency::platform
