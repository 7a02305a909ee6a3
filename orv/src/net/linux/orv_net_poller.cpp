// The network thread's readiness watch on Linux: one epoll descriptor, in
// place of WSAEventSelect with 63 shared slot events and
// WaitForMultipleObjects. Sockets are edge-triggered (EPOLLET): each arrival
// reports once, and the network thread keeps the owners' one-shot wishes
// itself. One-shot watches (EPOLLONESHOT) would need an EPOLL_CTL_MOD after
// every datagram, which on the media path costs about as much as the read
// itself; EPOLL_CTL_MOD is used where a fresh look is needed. EPOLLHUP and
// EPOLLERR are always reported by the system.
#include "orv_net_poller.h"

#include <errno.h>
#include <sys/epoll.h>
#include <unistd.h>

#include "orv_location.h"
#include "orv_win_error.h"

namespace orv::network::low_latency::platform {
namespace {

u32 to_epoll(u32 interest) noexcept {
  u32 events = EPOLLET;
  if ((interest & poll_bits::readable) != 0) events |= EPOLLIN;
  if ((interest & poll_bits::writable) != 0) events |= EPOLLOUT;
  if ((interest & poll_bits::read_hangup) != 0) events |= EPOLLRDHUP;
  return events;
}

u32 from_epoll(u32 events) noexcept {
  u32 bits = 0;
  if ((events & EPOLLIN) != 0) bits |= poll_bits::readable;
  if ((events & EPOLLOUT) != 0) bits |= poll_bits::writable;
  if ((events & EPOLLRDHUP) != 0) bits |= poll_bits::read_hangup;
  if ((events & EPOLLHUP) != 0) bits |= poll_bits::hangup;
  if ((events & EPOLLERR) != 0) bits |= poll_bits::failure;
  return bits;
}

}  // namespace

poller::poller() {
  descriptor_ = epoll_create1(EPOLL_CLOEXEC);
  if (descriptor_ < 0) win::throw_platform_exception(static_cast<u32>(errno), ORV_HERE, "epoll_create1()", true);
}

poller::~poller() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

void poller::add_wake_up(int descriptor, void* token) {
  epoll_event watch{};
  watch.events = EPOLLIN;
  watch.data.ptr = token;
  if (epoll_ctl(descriptor_, EPOLL_CTL_ADD, descriptor, &watch) != 0) {
    win::throw_platform_exception(static_cast<u32>(errno), ORV_HERE, "epoll_ctl(EPOLL_CTL_ADD)", true);
  }
}

i32 poller::arm(int socket, void* token, u32 interest, bool first) noexcept {
  epoll_event watch{};
  watch.events = to_epoll(interest);
  watch.data.ptr = token;
  return epoll_ctl(descriptor_, first ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, socket, &watch) == 0 ? 0 : errno;
}

void poller::remove(int socket) noexcept {
  epoll_event unused{};
  (void)epoll_ctl(descriptor_, EPOLL_CTL_DEL, socket, &unused);
}

i32 poller::wait(array_ref<poll_event> events, i32 timeout_ms, i32& failure) noexcept {
  constexpr i32 kBatch = 64;
  epoll_event ready[kBatch];
  const i32 capacity = events.size() < kBatch ? events.size() : kBatch;
  const int n = epoll_wait(descriptor_, ready, capacity, timeout_ms);
  if (n < 0) {
    if (errno == EINTR) return 0;
    failure = errno;
    return -1;
  }
  for (int i = 0; i < n; ++i) {
    events[i].token = ready[i].data.ptr;
    events[i].bits = from_epoll(ready[i].events);
  }
  return n;
}

}  // namespace orv::network::low_latency::platform
