// orv_message_loop_pump.h: the system side of the process message loop
// (orv_message_loop.h), implemented by the platform layer
// (linux/orv_message_loop_pump.cpp). Internal to the loop.
//
// The pump keeps no queue and no timer list: the portable loop decides what
// is due and in which order; the pump only wakes, arms and waits. It offers
// one descriptor a host can poll, readable while a wake-up is pending or
// while the armed deadline has passed, until the loop thread clears them.
// Owns: its descriptors.
// Thread: wake() from any thread; everything else on the loop thread.
// Errors: construction throws `orv::win::platform_exception`
//   "create_worker_window()" when the system refuses a descriptor; arm(),
//   disarm() and wait() throw the platform exception of the failed call;
//   wake() and clear() never throw: a failure they meet is reported as a
//   Debug incident (the loop cannot undo a post that is already queued).
#pragma once

#include "orv_types.h"

namespace orv::hidden {

class loop_pump : noncopyable {
 public:
  loop_pump();
  ~loop_pump();

  // The descriptor hosts poll for readability.
  int descriptor() const noexcept { return wait_descriptor_; }

  // Makes the descriptor readable until the next clear_wake(). Any thread.
  void wake() noexcept;
  // Consumes pending wake-ups.
  void clear_wake() noexcept;
  // Consumes the expiry of the armed deadline; false when it has not
  // expired yet (it then stays armed).
  bool clear_timer() noexcept;

  // Arms the deadline, an absolute time on the system monotonic clock
  // (time::platform::monotonic_counter, nanoseconds), replacing the one
  // armed before. A deadline already passed fires at once.
  void arm(i64 due_ns);
  // Forgets the armed deadline.
  void disarm();

  // Waits until the descriptor is readable or `timeout_ms` passed (-1: no
  // limit); false on time-out.
  bool wait(i32 timeout_ms);

  // A counter that is cheap to read and runs at a constant rate (the CPU's
  // invariant time-stamp counter where there is one, else the monotonic
  // clock in nanoseconds). Its rate is unknown here; the loop calibrates it
  // against the monotonic clock. Any thread.
  static u64 cycles() noexcept;

 private:
  int wait_descriptor_ = -1;  // epoll over the two below
  int wake_descriptor_ = -1;  // eventfd
  int timer_descriptor_ = -1;  // timerfd on CLOCK_BOOTTIME
};

}  // namespace orv::hidden
