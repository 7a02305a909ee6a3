// orv_net_message_dispatcher.h: the message dispatcher of a network thread,
// and the clock its timers run on.
//
// Each socket group's network thread owns one dispatcher: messages posted
// to it run on that thread between socket events, with the contract of
// orv_message.h (kinds 0 now, 1 once after a delay, 2 repeating; ids;
// cancellation by id, owner or tag; a multi-thread context for posting from
// other threads; background work on the pool). The thread calls dispatch()
// once per turn of its loop: it runs at most one message, taking the ready
// queue and the due timers in turn so neither starves the other, and says
// how long the thread may wait. Timers with equal due times run in posting
// order; a repeating timer's next run counts from the start of this one.
//
// Time comes from a clock of the message loop's kind (message_loop::clock,
// nanoseconds): the system's monotonic clock in the product, a clock that
// moves only when told in tests. After moving such a clock on, wake the
// thread (post any message through its multi-thread context) so it looks
// at its timers again.
//
// Owns: queued messages (destroyed unrun when cancelled or when the
//   dispatcher goes) and the pool work object; the multi-thread context is
//   shared with the threads that post through it.
// Thread: everything on the network thread except
//   `multi_thread_context::post`, which any thread may call.
// Errors: an exception escaping a message is reported as a Debug incident
//   ("Ignoring unhandled exception." with "What") and the next message runs.
//   A clock that goes backwards makes dispatch() throw
//   "current_monotonic_time < _last_monotonic_time"; a ready queue of 2^31
//   entries makes post() throw "Message queue too large".
#pragma once

#include "orv_array.h"
#include "orv_auto_ptr.h"
#include "orv_fifo.h"
#include "orv_message.h"
#include "orv_message_loop.h"
#include "orv_timer_heap.h"
#include "orv_types.h"

namespace orv {
namespace win {
class event;
}  // namespace win
namespace hidden {
class pool_work;
}  // namespace hidden

namespace network::low_latency {

// The clock of the network threads' timers.
using clock = message_loop::clock;

namespace platform {

class message_dispatcher final : public message::dispatcher {
 public:
  class context;

  // Waits with nothing to do are at most this long.
  static constexpr i64 idle_wait_ms = 1000;

  // `time_source` (null: the system's monotonic clock) must outlive the
  // dispatcher. `wake_up` is signalled (on its empty-to-waiting transition)
  // when another thread posts, so that the owning thread calls take_in().
  message_dispatcher(clock* time_source, shared_ptr<win::event> wake_up);
  // Cancels background work not yet started and waits for running work;
  // deletes every queued message without running it.
  ~message_dispatcher() override;

  u32 post(auto_ptr<message>&& posted, u32 delay_ms, u32 kind, const void* owner, const void* tag) override;
  u32 cancel(u32 id) override;
  void cancel_all(const void* owner) override;
  void cancel_all_by_tag(const void* tag) override;
  void cancel_owner_tag(const void* owner, const void* tag) override;
  shared_ptr<multi_thread_context> get_multi_thread_context() override;
  // The work runs on a pool thread; its completion is posted back here.
  void post_background_work(auto_ptr<message>&& work, auto_ptr<message>&& completion) override;

  // Runs at most one due message; returns how long the thread may wait in
  // milliseconds (0 when more is ready, else the time to the next timer,
  // rounded up, else idle_wait_ms).
  i64 dispatch();
  // Moves what other threads posted into the ready queue (new ids, the
  // context as owner, no tag).
  void take_in();
  bool has_ready() const noexcept { return !ready_.empty(); }

 private:
  struct entry {
    auto_ptr<message> posted;
    u32 id = 0;
    u32 kind = 0;          // timers: once or repeating
    i64 interval_ns = 0;   // timers: the delay or period
    const void* owner = nullptr;
    const void* tag = nullptr;
  };

  i64 now_ns();
  u32 next_id();
  template <class Match>
  u32 cancel_where(Match matches);
  bool run_due_timer(i64 now);
  void run_ready();
  void run(message& running);

  clock* clock_;
  shared_ptr<context> context_;
  u32 next_id_ = 1;
  hidden::fifo<entry> ready_;
  array<entry> timers_;         // their deadlines are in `deadlines_`
  hidden::timer_heap deadlines_;
  i64 last_ns_ = 0;
  bool timers_first_ = false;
  u32 running_repeating_ = 0;   // the id of the repeating message being run
  auto_ptr<message> deferred_;  // that message when its own run cancelled it
  auto_ptr<hidden::pool_work> work_;
};

}  // namespace platform
}  // namespace network::low_latency
}  // namespace orv
