// orv_test_clock.h: virtual time for tests of anything driven by timers.
// While a virtual_clock lives it is the process message loop's clock
// (message_loop::set_clock) and the source of the monotonic counter of
// orv_time.h (stopwatches, the ticker, elapsed-time checks): both read a time
// that moves only when the test moves it.
//   testing_support::virtual_clock clock;
//   message_loop::post(make_fun_message(ORV_HERE, fire), 500, message::kind_delayed);
//   clock.run_for(499);  // nothing
//   clock.run_for(1);    // fire() runs, exactly 500 ms after the post
// run_for() stops at every timer deadline on its way, so repeating messages
// fire once per period and timers fire in deadline order at exactly their
// deadline. advance() only moves time, for a handler that pretends to run
// long (the slow-message report) or code that measures elapsed time.
// One virtual clock at a time; make it on the loop thread, before or after
// the loop. Timers pending when it is made keep what they still had to wait.
// Thread: the loop thread; now_ns() (and the counter) from any thread.
#pragma once

#include <atomic>

#include "orv_message_loop.h"

namespace orv::testing_support {

class virtual_clock final : public message_loop::clock {
 public:
  // Virtual time starts here (nanoseconds), far from 0 like a real counter.
  static constexpr i64 kStart = 1000000000000;
  static constexpr i64 kNanosecondsPerMillisecond = 1000000;

  virtual_clock();
  ~virtual_clock() override;
  virtual_clock(const virtual_clock&) = delete;
  virtual_clock& operator=(const virtual_clock&) = delete;

  i64 now_ns() override { return now_.load(std::memory_order_acquire); }
  // Whole milliseconds since the clock was made.
  i64 elapsed_ms() { return (now_ns() - kStart) / kNanosecondsPerMillisecond; }

  // Moves time forward; timers that fall due queue their events, nothing
  // runs yet.
  void advance(i64 milliseconds);
  void advance_ns(i64 nanoseconds);
  // Dispatches until the loop is idle; then, up to `milliseconds` ahead,
  // moves time to each timer deadline in turn and dispatches until idle
  // again; ends at the full distance. A repeating message of period 0 keeps
  // the loop from ever being idle.
  void run_for(i64 milliseconds);

 private:
  std::atomic<i64> now_{kStart};
};

}  // namespace orv::testing_support
