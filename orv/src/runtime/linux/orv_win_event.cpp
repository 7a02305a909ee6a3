// Events on Linux: one non-blocking eventfd per event. Signalling writes 1 to
// the counter; resetting (or an automatic-reset waiter) reads it back to 0.
#include <errno.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "orv_win_error.h"
#include "orv_win_event.h"

namespace orv::win {
namespace {

// Yields -1 with errno set on failure: the constructor throws on it, create_unchecked() just
// stores it. Without EFD_NONBLOCK, reset() on an unsignalled event would block in its read.
int make_descriptor(u32 initial) noexcept {
  return eventfd(initial == 0 ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
}

}  // namespace

event::event(u32 reset_mode, u32 initial) : descriptor_(make_descriptor(initial)), manual_reset_(reset_mode == 1) {
  if (descriptor_ < 0) throw_platform_exception(static_cast<u32>(errno), ORV_HERE, "h.is_null()", true);
}

event::event(event&& other) noexcept : descriptor_(other.descriptor_), manual_reset_(other.manual_reset_) {
  // -1 marks the source as owning nothing, so its destructor does not close the descriptor that
  // moved here.
  other.descriptor_ = -1;
}

event& event::operator=(event&& other) noexcept {
  // Self-assignment would otherwise close the very descriptor it has to keep.
  if (this != &other) {
    close();
    descriptor_ = other.descriptor_;
    manual_reset_ = other.manual_reset_;
    other.descriptor_ = -1;
  }
  return *this;
}

event::~event() {
  close();
}

void event::close() noexcept {
  if (descriptor_ >= 0) ::close(descriptor_);
  descriptor_ = -1;
}

// A failure shows only as a negative descriptor_; the previous descriptor of `target` is closed
// even then.
void event::create_unchecked(event& target, u32 reset_mode, u32 initial) noexcept {
  target.close();
  target.descriptor_ = make_descriptor(initial);
  target.manual_reset_ = reset_mode == 1;
}

void event::set() {
  const eventfd_t one = 1;
  for (;;) {
    if (::write(descriptor_, &one, sizeof one) == static_cast<ssize_t>(sizeof one)) return;
    // A full counter (2^64 - 2 unread signals) still means signalled.
    if (errno == EAGAIN) return;
    if (errno != EINTR) break;
  }
  throw_platform_exception(static_cast<u32>(errno), ORV_HERE, "::SetEvent(_h)", true);
}

void event::reset() noexcept {
  eventfd_t count = 0;
  // One read takes the whole count: after three set() calls it gets 3 and leaves 0. At 0 it fails
  // with EAGAIN, which ends the loop.
  while (::read(descriptor_, &count, sizeof count) < 0 && errno == EINTR) {
  }
}

}  // namespace orv::win
