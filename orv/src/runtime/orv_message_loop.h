// orv_message_loop.h: the process-wide message loop of the logic thread.
//
// The loop keeps the dispatcher contract of orv_message.h (kinds, ids,
// owners, cancellation) and is reached through static functions. It belongs
// to the thread that created it (the logic thread); other threads reach it
// only through multi_thread_context().
//
// The loop has no loop of its own: a host drives it. It exposes one file
// descriptor that is readable while the loop has something to do, and
// dispatch_one() handles exactly one loop event (one immediate message, one
// fired timer, or one take-in of cross-thread posts followed by an immediate
// message), so a host's own events interleave with the queue. The desktop
// application watches the descriptor from its event loop; tools and tests
// use pump_for() and run_until().
//
// The loop's life: the first `orv::message_loop` handle creates it, the last
// one destroys it; messages still queued then are destroyed without running.
// A message that runs 150 ms or longer is reported; an exception escaping a
// handler is caught and reported, and the loop goes on.
//
// Time (test seam): delays, periods and the 150 ms check are measured on the
// loop's clock, the system's monotonic clock unless set_clock() installs
// another. A test installs a clock that moves only when told (the test
// helpers' `testing_support::virtual_clock` does so and also drives the
// monotonic counter of orv_time.h), moves it forward and dispatches: timers
// then fire in deadline order at exactly their virtual deadlines, without
// waiting. Subsystems whose tests drive their timers this way post them to
// this loop and measure elapsed time with orv_time.h's counter.
//
// Thread: the loop thread, except multi_thread_context()'s post.
// Errors: posting throws "Message queue too large" when a queue would pass
//   2^31 entries (the message is destroyed); creating the loop throws
//   `orv::win::platform_exception` "create_worker_window()" when the system
//   refuses its descriptors; a system call of the pump that fails later
//   throws the same exception from the call that made it, or, where it
//   cannot be thrown (a wake-up after a post), is reported as an incident.
#pragma once

#include "orv_auto_ptr.h"
#include "orv_callback.h"
#include "orv_location.h"
#include "orv_message.h"
#include "orv_types.h"

namespace orv {

class exception;

class message_loop : noncopyable {
 public:
  // Takes a reference on the process loop, creating it on first use.
  message_loop();
  // Drops the reference; the last one destroys the loop.
  ~message_loop();
  static void acquire();
  static void release();
  static bool exists();

  // Delays of 2^31 ms or more are clamped to 2^31 - 1 ms.
  static u32 post(auto_ptr<message>&& posted, u32 delay_ms = 0, u32 kind = message::kind_immediate,
                  const void* owner = nullptr, const void* tag = nullptr);
  static u32 post_for(auto_ptr<message>&& posted, const void* owner, const void* tag);
  static u32 post_function(callback<void()>&& function, const void* owner = nullptr, const void* tag = nullptr);
  static u32 post_function_after(callback<void()>&& function, u32 delay_ms, u32 kind, const void* owner = nullptr,
                                 const void* tag = nullptr);
  // Returns the number removed (0 or 1). Id 0 (the id of every message
  // from another thread) removes nothing.
  static u32 cancel(u32 id);
  // Does nothing for a null owner.
  static void cancel_all(const void* owner);
  static shared_ptr<message::dispatcher::multi_thread_context> multi_thread_context();
  // Runs `work` on a pool thread, then posts `completion` back to the loop.
  static void post_background_work(auto_ptr<message>&& work, auto_ptr<message>&& completion);

  // Driving the loop (loop thread).
  // A descriptor that polls readable while the loop has work to do.
  static int wait_descriptor();
  // Handles one loop event; false when there was nothing to do.
  static bool dispatch_one();
  // Waits up to `timeout_ms` (-1: without limit) for the loop to have work,
  // then handles one event; false when nothing came.
  static bool wait_and_dispatch_one(i32 timeout_ms);
  // Runs events for about `duration_ms`.
  static void pump_for(u32 duration_ms);
  // Runs events until `done()` holds or the time-out passes; returns done().
  // pump_for() and run_until() measure real time, also while another clock
  // is installed.
  [[nodiscard]] static bool run_until(const callback<bool()>& done, u32 timeout_ms);

  // The loop's clock.
  class clock {
   public:
    virtual ~clock() = default;
    // Monotonic nanoseconds (any origin; only differences count).
    virtual i64 now_ns() = 0;
  };
  // Test seam (loop thread; also while no loop exists): installs `source`
  // as the loop's clock, null restores the system clock. Pending timers keep
  // the time they still had to wait. While a clock of its own is installed
  // the loop arms no system timer: time moves only when its owner moves it
  // and then calls clock_moved(). The clock must outlive its installation.
  static void set_clock(clock* source);
  // The loop's clock now, in nanoseconds.
  static i64 now_ns();
  // After the installed clock moved forward: every timer now due queues its
  // event (in deadline order) and the descriptor becomes readable. Does
  // nothing without a loop.
  static void clock_moved();
  // The deadline of the earliest pending timer on the loop's clock; false
  // when none is pending (or no loop exists).
  [[nodiscard]] static bool next_deadline(i64& due_ns);
};

namespace hidden {

// What the loop reports, supplied by the structured log once it is running.
struct message_loop_reports {
  // A message ran for 150 ms or more: where it was made, when its handler
  // started (Unix microseconds and process uptime in microseconds) and how
  // long it ran.
  void (*slow_message)(const location& where, i64 unix_start_us, i64 uptime_start_us, i64 duration_us) = nullptr;
  // An exception escaped a message handler or a background job; `failure` is
  // null for exceptions outside the orv family.
  void (*handler_failed)(const location& where, const exception* failure) = nullptr;
};
void set_message_loop_reports(const message_loop_reports& reports);
message_loop_reports current_message_loop_reports();
void report_slow_message(const location& where, i64 unix_start_us, i64 uptime_start_us, i64 duration_us);
// Reports an exception that escaped a handler or job (used by the workers).
void report_handler_failure(const location& where, const exception* failure) noexcept;

}  // namespace hidden
}  // namespace orv
