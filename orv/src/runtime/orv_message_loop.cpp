// The process message loop: queues, ids, timers, cancellation, the take-in
// of cross-thread posts and the slow-message report. The pump
// (orv_message_loop_pump.h) only wakes, arms and waits.
//
// Loop events stand in for the private window messages of a message-only
// window. The loop thread keeps them in one FIFO, `events_`, of three kinds:
// - run_next: posted when the immediate queue becomes non-empty, and after
//   an immediate message ran while others wait;
// - timer_fired(id): queued by each due timer, in deadline order, when the
//   loop looks at its clock (the start of every dispatch, clock_moved());
// - take_in: the wake-up of a cross-thread post that made the post queue
//   non-empty. Posting threads only raise a flag; the loop places the event
//   in its FIFO before it appends any event of its own and before each
//   dispatch, so it lands behind every event that was queued before the
//   post, as a window message would, without a lock on the loop's side.
// A take-in appends the whole post queue to the immediate queue as one
// batch: one entry with id 0 stands for it, and its messages run from it one
// by one, in order, as if each had its own entry (none can be cancelled).
// dispatch_one() handles one event, as a window procedure handles one
// window message.
//
// The descriptor contract: `signalled_` is set from the first event of a
// burst until a dispatch finds nothing to do; while it is set the pump's
// wake-up is pending, so a busy loop makes no system call per message.
#include "orv_message_loop.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

#include "orv_check.h"
#include "orv_exception.h"
#include "orv_fifo.h"
#include "orv_message_loop_pump.h"
#include "orv_thread.h"
#include "orv_thread_pool.h"
#include "orv_time.h"
#include "orv_time_platform.h"
#include "orv_timer_heap.h"

namespace orv {
namespace {

constexpr i64 kMicrosecondsPerSecond = 1000000;
constexpr i64 kNanosecondsPerMicrosecond = 1000;
constexpr i64 kNanosecondsPerMillisecond = 1000000;
// Handlers running this long are reported.
constexpr i64 kSlowMessageNanoseconds = 150 * kNanosecondsPerMillisecond;
// A delay read as a negative 32-bit number would fire at once: delays are
// clamped to this.
constexpr u32 kLongestDelayMs = 0x7fffffffu;

enum class event_kind : u32 { run_next, timer_fired, take_in };

struct loop_event {
  event_kind kind;
  u32 id;  // timer_fired: the timer's message id
};

// An immediate message, or (id 0) the place of the front batch of messages
// taken in from other threads.
struct immediate_entry {
  auto_ptr<message> posted;
  u32 id = 0;
  const void* owner = nullptr;
  const void* tag = nullptr;
};

using message_batch = hidden::fifo<auto_ptr<message>>;

struct timed_entry {
  auto_ptr<message> posted;
  u32 id = 0;
  u32 kind = 0;
  u32 delay_ms = 0;  // the delay or period
  const void* owner = nullptr;
  const void* tag = nullptr;
};

// The pending timed messages in the order they were posted, found by id and
// by owner without a walk over all of them: a transaction layer keeps
// thousands of timers pending (RFC 3261 Timer K lingers 5 s after each
// transaction) and cancels a few of its own on every step.
class timed_table {
 public:
  bool empty() const noexcept { return entries_.empty(); }

  // On an allocation failure the table is unchanged and `entry` keeps its
  // message.
  void add(timed_entry& entry) {
    const u64 sequence = next_sequence_++;
    auto placed = entries_.emplace(sequence, timed_entry());
    try {
      by_id_.emplace(entry.id, sequence);
      try {
        if (entry.owner != nullptr) by_owner_.emplace(owner_key(entry.owner), sequence);
      } catch (...) {
        by_id_.erase(entry.id);
        throw;
      }
    } catch (...) {
      entries_.erase(placed.first);
      throw;
    }
    placed.first->second = std::move(entry);
  }

  timed_entry* find(u32 id) noexcept {
    const auto found = by_id_.find(id);
    return found == by_id_.end() ? nullptr : &entries_.find(found->second)->second;
  }

  // Moves the entry of `id` out into `taken`; false when there is none.
  bool take(u32 id, timed_entry& taken) noexcept {
    const auto found = by_id_.find(id);
    if (found == by_id_.end()) return false;
    take_at(entries_.find(found->second), taken);
    return true;
  }

  // Moves every entry of `owner` to `removed`, in post order.
  u32 take_owned(const void* owner, hidden::fifo<timed_entry>& removed) {
    const std::uintptr_t key = owner_key(owner);
    auto first = by_owner_.lower_bound(std::make_pair(key, u64{0}));
    u32 count = 0;
    for (auto at = first; at != by_owner_.end() && at->first == key; ++at) ++count;
    if (count == 0) return 0;
    removed.reserve(removed.size() + count);
    while (first != by_owner_.end() && first->first == key) {
      const u64 sequence = first->second;
      ++first;
      timed_entry taken;
      take_at(entries_.find(sequence), taken);
      removed.push(std::move(taken));
    }
    return count;
  }

  // Destroys every entry, the oldest first; each has left the table before
  // its message is destroyed.
  void clear() noexcept {
    while (!entries_.empty()) {
      timed_entry gone;
      take_at(entries_.begin(), gone);
    }
  }

 private:
  using entry_map = std::map<u64, timed_entry>;

  static std::uintptr_t owner_key(const void* owner) noexcept { return reinterpret_cast<std::uintptr_t>(owner); }

  void take_at(entry_map::iterator at, timed_entry& taken) noexcept {
    taken = std::move(at->second);
    by_id_.erase(taken.id);
    if (taken.owner != nullptr) by_owner_.erase(std::make_pair(owner_key(taken.owner), at->first));
    entries_.erase(at);
  }

  u64 next_sequence_ = 0;
  entry_map entries_;                           // by post order
  std::unordered_map<u32, u64> by_id_;          // id -> post order
  std::set<std::pair<std::uintptr_t, u64>> by_owner_;  // (owner, post order), owned entries only
};

// ---------------------------------------------------------------------------
// The multi-thread context: the entry for other threads, the work queue of
// background jobs and the pump. It lives on after the loop while other
// threads hold references; posts then still append and wake nothing.

class loop_context final : public message::dispatcher::multi_thread_context {
 public:
  hidden::loop_pump& pump() noexcept { return pump_; }

  void post(auto_ptr<message>&& posted) override {
    bool wake = false;
    {
      std::lock_guard<std::mutex> held(posts_lock_);
      posts_.push(std::move(posted));
      // One wake-up per transition from empty; the loop empties the queue
      // and clears the flag under the same lock, so none is lost.
      if (posts_.size() == 1 && open_) {
        take_in_pending_.store(true);
        wake = true;
      }
    }
    if (wake && !signalled_.exchange(true)) pump_.wake();
  }

  // Loop thread: whether a take-in waits to be placed among the events.
  bool take_in_pending() const noexcept { return take_in_pending_.load(std::memory_order_acquire); }

  // Loop thread: exchanges the post queue with the loop's (empty) drain
  // queue and clears the take-in flag.
  void swap_posts(message_batch& drain) {
    std::lock_guard<std::mutex> held(posts_lock_);
    posts_.swap(drain);
    take_in_pending_.store(false, std::memory_order_relaxed);
  }

  // Loop thread: makes the descriptor readable unless it already is.
  void signal() noexcept {
    if (!signalled_.load(std::memory_order_relaxed) && !signalled_.exchange(true)) pump_.wake();
  }

  // Loop thread, with nothing to do: clears the descriptor of wake-ups;
  // true when a take-in arrived meanwhile (the descriptor is then readable
  // again).
  bool clear_signal() noexcept {
    signalled_.store(false);
    pump_.clear_wake();
    if (!take_in_pending_.load()) return false;
    // A poster's wake-up may just have been consumed by the clear.
    signalled_.store(true);
    pump_.wake();
    return true;
  }

  // The loop is going: later posts wake nothing. What was posted and not
  // taken in will never run and is destroyed now (outside the lock, as a
  // message's destructor may post): a message that holds a reference to
  // this context would otherwise keep it, and itself, alive for good.
  void close() {
    message_batch dropped;
    std::lock_guard<std::mutex> held(posts_lock_);
    open_ = false;
    take_in_pending_.store(false);
    posts_.swap(dropped);
  }

  void push_work(auto_ptr<message>&& work, auto_ptr<message>&& completion) {
    work_pair pair{std::move(work), std::move(completion)};
    std::lock_guard<std::mutex> held(posts_lock_);
    work_.push(std::move(pair));
  }

  // One pool submission: pops one pair, runs the work outside the lock, then
  // posts the completion back to the loop.
  void run_one_work() {
    work_pair taken;
    {
      std::lock_guard<std::mutex> held(posts_lock_);
      if (work_.empty()) return;
      taken = work_.pop();
    }
    try {
      taken.work->handle();
    } catch (const exception& failure) {
      hidden::report_handler_failure(taken.work->where, &failure);
    } catch (...) {
      hidden::report_handler_failure(taken.work->where, nullptr);
    }
    post(std::move(taken.completion));
    taken.work.reset();
  }

 private:
  struct work_pair {
    auto_ptr<message> work;
    auto_ptr<message> completion;
  };

  // Posting threads write the lock's line on every post, the loop reads the
  // flags on every dispatch: they live on separate cache lines.
  static constexpr std::size_t kCacheLine = 64;

  hidden::loop_pump pump_;
  alignas(kCacheLine) std::mutex posts_lock_;  // guards posts_, work_ and open_
  message_batch posts_;
  hidden::fifo<work_pair> work_;
  bool open_ = true;
  alignas(kCacheLine) std::atomic<bool> take_in_pending_{false};  // written under posts_lock_
  std::atomic<bool> signalled_{false};                            // the pump's wake-up is pending
};

// ---------------------------------------------------------------------------
// Time

// The installed clock; null: the system's monotonic clock. Loop thread.
message_loop::clock* g_clock = nullptr;

i64 clock_now() {
  return g_clock != nullptr ? g_clock->now_ns() : time::platform::monotonic_counter();
}

// Reading the monotonic clock twice per message costs as much as the rest of
// a dispatch, so on the system clock handlers are timed on the pump's cycle
// counter, once its rate is known. The rate is measured once per process
// over the first kCalibrationNanoseconds after the first loop was made;
// until then handlers are timed on the clock itself. Only handlers that
// reach 90% of the limit in cycles are converted to time and compared
// exactly. Loop thread.
struct cycle_rate {
  static constexpr i64 kCalibrationNanoseconds = 50 * kNanosecondsPerMillisecond;

  bool anchored = false;
  u64 anchor_cycles = 0;
  i64 anchor_ns = 0;
  double ns_per_cycle = 0;  // 0 until calibrated
  i64 slow_cycles = 0;      // fewer cycles are surely not slow

  void anchor() {
    if (anchored) return;
    anchor_cycles = hidden::loop_pump::cycles();
    anchor_ns = time::platform::monotonic_counter();
    anchored = true;
  }

  // With a fresh reading of the monotonic clock.
  void calibrate(i64 now_ns) {
    if (ns_per_cycle > 0 || now_ns - anchor_ns < kCalibrationNanoseconds) return;
    const u64 cycles = hidden::loop_pump::cycles() - anchor_cycles;
    if (cycles == 0) return;
    ns_per_cycle = static_cast<double>(now_ns - anchor_ns) / static_cast<double>(cycles);
    slow_cycles = static_cast<i64>(static_cast<double>(kSlowMessageNanoseconds) * 0.9 / ns_per_cycle);
  }
};
cycle_rate g_cycle_rate;

// The start of a handler, on the source it was timed with.
struct handler_start {
  i64 value;
  bool on_cycles;
  message_loop::clock* clock;
};

handler_start start_handler() {
  if (g_clock == nullptr && g_cycle_rate.ns_per_cycle > 0) {
    return handler_start{static_cast<i64>(hidden::loop_pump::cycles()), true, nullptr};
  }
  return handler_start{clock_now(), false, g_clock};
}

// Microseconds from `start` to now on the monotonic counter of orv_time.h.
i64 counter_us_since(i64 start) {
  const i64 delta = time::hidden::performance_counter() - start;
  const i64 frequency = time::hidden::performance_frequency();
  return (delta / frequency) * kMicrosecondsPerSecond + ((delta % frequency) * kMicrosecondsPerSecond) / frequency;
}

// The report carries the handler's start as wall-clock time and as process
// uptime, both in microseconds, and its duration.
void report_slow(const location& where, i64 duration_ns, i64 since_start_ns) {
  const i64 since_start_us = since_start_ns / kNanosecondsPerMicrosecond;
  const i64 unix_start = time::unix_micro_timestamp::now().value - since_start_us;
  const i64 uptime_start = counter_us_since(time::hidden::startup_counter()) - since_start_us;
  hidden::report_slow_message(where, unix_start, uptime_start, duration_ns / kNanosecondsPerMicrosecond);
}

void finish_handler(const handler_start& start, const location& where) {
  if (start.on_cycles) {
    const i64 cycles = static_cast<i64>(hidden::loop_pump::cycles() - static_cast<u64>(start.value));
    if (cycles < g_cycle_rate.slow_cycles) return;  // also a counter that went back
    const i64 duration = static_cast<i64>(static_cast<double>(cycles) * g_cycle_rate.ns_per_cycle);
    if (duration >= kSlowMessageNanoseconds) report_slow(where, duration, duration);
    return;
  }
  if (start.clock != g_clock) return;  // the clock was exchanged meanwhile
  const i64 now = clock_now();
  const i64 duration = now - start.value;
  if (duration >= kSlowMessageNanoseconds) report_slow(where, duration, clock_now() - start.value);
  if (g_clock == nullptr) g_cycle_rate.calibrate(now);
}

// ---------------------------------------------------------------------------
// The loop

class loop_impl {
 public:
  loop_impl() : context_(orv::make_shared<loop_context>()), thread_(thread::current_id()) { g_cycle_rate.anchor(); }

  ~loop_impl() {
    // Queued jobs that have not started are dropped; running ones finish
    // first. Nothing pending runs from here on; the timed entries go before
    // the immediate ones.
    work_.reset();
    context_->close();
    context_.reset();
    timed_.clear();
    immediate_.clear();
    batches_.clear();
  }

  u32 handles = 1;

  bool on_loop_thread() const { return thread::current_id() == thread_; }
  hidden::loop_pump& pump() { return context_->pump(); }
  shared_ptr<message::dispatcher::multi_thread_context> context() const { return context_; }

  u32 post(auto_ptr<message>&& posted, u32 delay_ms, u32 kind, const void* owner, const void* tag) {
    const u32 id = next_id_++;
    if (next_id_ == 0) next_id_ = 1;
    if (kind == message::kind_immediate) {
      immediate_entry entry;
      entry.posted = std::move(posted);
      entry.id = id;
      entry.owner = owner;
      entry.tag = tag;
      immediate_.push(std::move(entry));
      if (immediate_.size() == 1) {
        try {
          push_event(event_kind::run_next, 0);
        } catch (...) {
          immediate_entry dropped;
          (void)immediate_.take_first_if([id](const immediate_entry& e) { return e.id == id; }, dropped);
          throw;
        }
      }
      return id;
    }
    timed_entry entry;
    entry.posted = std::move(posted);
    entry.id = id;
    entry.kind = kind;
    entry.delay_ms = delay_ms > kLongestDelayMs ? kLongestDelayMs : delay_ms;
    entry.owner = owner;
    entry.tag = tag;
    const u32 delay = entry.delay_ms;
    timed_.add(entry);
    try {
      start_timer(id, delay);
    } catch (...) {
      timed_entry dropped;
      (void)timed_.take(id, dropped);
      (void)timers_.remove(id);
      throw;
    }
    return id;
  }

  u32 cancel(u32 id) {
    // Every message from another thread has id 0: none can be cancelled.
    if (id == 0) return 0;
    const auto matches = [id](const auto& e) { return e.id == id; };
    immediate_entry immediate;
    if (immediate_.take_first_if(matches, immediate)) return 1;
    timed_entry timed;
    if (!timed_.take(id, timed)) return 0;
    retire_timed(timed);
    return 1;
  }

  void cancel_all(const void* owner) {
    if (owner == nullptr) return;
    const auto matches = [owner](const auto& e) { return e.owner == owner; };
    // Removed entries are destroyed only once both queues are whole again.
    if (immediate_.remove_if(matches, removed_immediate_) != 0) {
      while (!removed_immediate_.empty()) {
        immediate_entry gone = removed_immediate_.pop();
      }
    }
    if (timed_.take_owned(owner, removed_timed_) != 0) {
      while (!removed_timed_.empty()) {
        timed_entry gone = removed_timed_.pop();
        retire_timed(gone);
      }
    }
  }

  void post_work(auto_ptr<message>&& work, auto_ptr<message>&& completion) {
    if (!work_) {
      shared_ptr<loop_context> context = context_;
      work_.reset(new hidden::pool_work([context] { context->run_one_work(); }));
    }
    context_->push_work(std::move(work), std::move(completion));
    work_->submit();
  }

  bool dispatch_one() {
    place_take_in();
    queue_due_timers();
    if (events_.empty()) {
      if (!go_idle()) return false;
    }
    const loop_event event = events_.pop();
    switch (event.kind) {
      case event_kind::run_next:
        run_next();
        break;
      case event_kind::timer_fired:
        fire_timer(event.id);
        run_next();
        break;
      case event_kind::take_in:
        take_in();
        run_next();
        break;
    }
    return true;
  }

  // The installed clock moved by `delta` (or was exchanged): pending
  // deadlines keep the time they still had to wait.
  void rebase_timers(i64 delta) {
    timers_.shift(delta);
    if (armed_due_ >= 0 || expiry_pending_) {
      pump().disarm();
      armed_due_ = -1;
      expiry_pending_ = false;
    }
    queue_due_timers();
  }

  // Each due timer queues one timer event, in deadline order; on the system
  // clock the pump is then armed for the next deadline unless it already is
  // armed for an earlier one.
  void queue_due_timers() {
    if (timers_.empty()) return;
    const i64 now = clock_now();
    if (armed_due_ >= 0 && armed_due_ <= now) armed_due_ = -1;  // it has fired
    while (!timers_.empty() && timers_.earliest_due() <= now) {
      push_event(event_kind::timer_fired, timers_.earliest_id());
      (void)timers_.take_earliest();
    }
    if (!timers_.empty()) arm_for(timers_.earliest_due(), now);
  }

  bool next_deadline(i64& due) const {
    if (timers_.empty()) return false;
    due = timers_.earliest_due();
    return true;
  }

 private:
  void push_event(event_kind kind, u32 id) {
    place_take_in();
    events_.push(loop_event{kind, id});
    context_->signal();
  }

  // A take-in raised by another thread goes behind every event queued so
  // far, before the events this thread queues from now on.
  void place_take_in() {
    if (take_in_placed_ || !context_->take_in_pending()) return;
    events_.push(loop_event{event_kind::take_in, 0});
    take_in_placed_ = true;
  }

  // Nothing to do: clears the descriptor, then looks once more, since a
  // cross-thread post or a deadline may have come meanwhile. True when
  // there is an event after all.
  bool go_idle() {
    const bool posted = context_->clear_signal();
    if (posted) place_take_in();
    // The pump's timer stays readable from its deadline until it is read;
    // it may fire a little after the clock passed the deadline, so it is
    // read until it reports the expiry.
    if (expiry_pending_ && clock_now() >= pump_due_ && pump().clear_timer()) expiry_pending_ = false;
    queue_due_timers();
    return !events_.empty();
  }

  void run_next() {
    if (immediate_.empty()) return;
    if (immediate_.front().id != 0) {
      immediate_entry taken = immediate_.pop();
      run_message(*taken.posted);
    } else {
      auto_ptr<message> taken = next_taken_in();
      run_message(*taken);
    }
    if (!immediate_.empty()) push_event(event_kind::run_next, 0);
  }

  // Takes the next message of the front batch; an emptied batch leaves both
  // queues and keeps its ring for a later post queue.
  auto_ptr<message> next_taken_in() {
    message_batch& batch = batches_.front();
    auto_ptr<message> taken = batch.pop();
    if (batch.empty()) {
      message_batch emptied = batches_.pop();
      (void)immediate_.pop();
      if (empty_batches_.size() < kKeptEmptyBatches) empty_batches_.push(std::move(emptied));
    }
    return taken;
  }

  void fire_timer(u32 id) {
    timed_entry* found = timed_.find(id);
    if (found == nullptr) return;  // cancelled after its deadline passed: nothing runs
    if (found->kind == message::kind_repeating) {
      // The next period counts from this firing, not from the end of the
      // handler. The entry stays queued; if its own handler cancels it, the
      // message is destroyed only after the handler returns.
      start_timer(id, found->delay_ms);
      message* kept = found->posted.get();
      running_repeating_ = id;
      run_message(*kept);
      running_repeating_ = 0;
      deferred_.reset();
      return;
    }
    timed_entry taken;
    (void)timed_.take(id, taken);
    run_message(*taken.posted);
  }

  void take_in() {
    message_batch taken = empty_batches_.empty() ? message_batch() : empty_batches_.pop();
    context_->swap_posts(taken);
    take_in_placed_ = false;
    if (taken.empty()) return;
    batches_.push(std::move(taken));
    try {
      immediate_.push(immediate_entry());
    } catch (...) {
      (void)batches_.pop();  // the messages go with it
      throw;
    }
  }

  void run_message(message& running) {
    const handler_start start = start_handler();
    try {
      running.handle();
    } catch (const exception& failure) {
      hidden::report_handler_failure(running.where, &failure);
    } catch (...) {
      hidden::report_handler_failure(running.where, nullptr);
    }
    finish_handler(start, running.where);
  }

  // A timed entry left the queue: stop its timer; a repeating message whose
  // own handler is running is destroyed after the handler returns.
  void retire_timed(timed_entry& entry) {
    (void)timers_.remove(entry.id);
    if (entry.id == running_repeating_ && running_repeating_ != 0) deferred_ = std::move(entry.posted);
  }

  void start_timer(u32 id, u32 delay_ms) {
    const i64 now = clock_now();
    const i64 due = now + static_cast<i64>(delay_ms) * kNanosecondsPerMillisecond;
    timers_.add(due, id);
    arm_for(due, now);
    // Without the system timer nothing else would make a timer that is due
    // already visible to a host polling the descriptor.
    if (g_clock != nullptr && due <= now) context_->signal();
  }

  // On the system clock, arms the pump for `due` unless it is armed for an
  // earlier deadline still to come. Cancels leave the pump armed: at worst it
  // wakes the loop once for nothing, which costs less than re-arming it on
  // every cancel.
  void arm_for(i64 due, i64 now) {
    if (g_clock != nullptr) return;
    if (armed_due_ >= 0 && armed_due_ > now && armed_due_ <= due) return;
    pump().arm(due);  // also forgets an expiry not yet read
    armed_due_ = due;
    pump_due_ = due;
    expiry_pending_ = true;
  }

  shared_ptr<loop_context> context_;
  u32 thread_;
  u32 next_id_ = 1;
  hidden::fifo<immediate_entry> immediate_;
  timed_table timed_;
  // The batches taken in, in order; each has its id-0 entry in immediate_.
  hidden::fifo<message_batch> batches_;
  // Emptied batches, kept for their rings: each take-in hands one to the
  // posting threads as their next post queue, so a steady stream of posts
  // does not grow a fresh ring every time.
  static constexpr u32 kKeptEmptyBatches = 4;
  hidden::fifo<message_batch> empty_batches_;
  hidden::fifo<loop_event> events_;
  bool take_in_placed_ = false;  // a take_in event waits in events_
  // Where cancel_all() puts what it removes; kept for their capacity.
  hidden::fifo<immediate_entry> removed_immediate_;
  hidden::fifo<timed_entry> removed_timed_;
  hidden::timer_heap timers_;
  i64 armed_due_ = -1;  // the pump's deadline still to come; -1: none
  i64 pump_due_ = 0;    // the deadline last armed
  bool expiry_pending_ = false;  // the pump's timer may still be readable
  auto_ptr<hidden::pool_work> work_;
  u32 running_repeating_ = 0;
  auto_ptr<message> deferred_;
};

loop_impl* g_loop = nullptr;

loop_impl& the_loop(const location& at) {
  throw_if(g_loop == nullptr, "no message loop", at);
  ORV_ASSERT(g_loop->on_loop_thread());
  return *g_loop;
}

hidden::message_loop_reports g_reports;

// Real time for the drivers below, whatever clock the loop runs on.
i64 real_now_ms() {
  return time::platform::monotonic_counter() / kNanosecondsPerMillisecond;
}

// What is left of a wait until `end`, as a wait time-out.
i32 left_until(i64 end) {
  constexpr i64 kLongestWaitMs = 0x7fffffff;
  const i64 left = end - real_now_ms();
  return static_cast<i32>(left > kLongestWaitMs ? kLongestWaitMs : left);
}

}  // namespace

namespace hidden {

void set_message_loop_reports(const message_loop_reports& reports) {
  g_reports = reports;
}

message_loop_reports current_message_loop_reports() {
  return g_reports;
}

void report_slow_message(const location& where, i64 unix_start_us, i64 uptime_start_us, i64 duration_us) {
  if (g_reports.slow_message != nullptr) g_reports.slow_message(where, unix_start_us, uptime_start_us, duration_us);
}

void report_handler_failure(const location& where, const exception* failure) noexcept {
  try {
    if (g_reports.handler_failed != nullptr) {
      g_reports.handler_failed(where, failure);
      return;
    }
    // Until the structured log takes over, failures go to standard error.
    string text("unhandled exception in a message handler: ");
    if (failure != nullptr) {
      failure->what(text);
    } else {
      text.append("(not an orv exception)");
    }
    text.append("\n");
    std::fwrite(text.data(), 1, static_cast<std::size_t>(text.size()), stderr);
  } catch (...) {
  }
}

}  // namespace hidden

// ---------------------------------------------------------------------------

message_loop::message_loop() {
  acquire();
}

message_loop::~message_loop() {
  release();
}

void message_loop::acquire() {
  if (g_loop != nullptr) {
    ++g_loop->handles;
    return;
  }
  g_loop = new loop_impl();
}

void message_loop::release() {
  if (g_loop == nullptr || --g_loop->handles != 0) return;
  loop_impl* going = g_loop;
  g_loop = nullptr;
  delete going;
}

bool message_loop::exists() {
  return g_loop != nullptr;
}

u32 message_loop::post(auto_ptr<message>&& posted, u32 delay_ms, u32 kind, const void* owner, const void* tag) {
  auto_ptr<message> taken = std::move(posted);
  return the_loop(ORV_HERE).post(std::move(taken), delay_ms, kind, owner, tag);
}

u32 message_loop::post_for(auto_ptr<message>&& posted, const void* owner, const void* tag) {
  return post(std::move(posted), 0, message::kind_immediate, owner, tag);
}

u32 message_loop::post_function(callback<void()>&& function, const void* owner, const void* tag) {
  return post(make_fun_message(location(), std::move(function)), 0, message::kind_immediate, owner, tag);
}

u32 message_loop::post_function_after(callback<void()>&& function, u32 delay_ms, u32 kind, const void* owner,
                                      const void* tag) {
  return post(make_fun_message(location(), std::move(function)), delay_ms, kind, owner, tag);
}

u32 message_loop::cancel(u32 id) {
  return g_loop != nullptr ? the_loop(ORV_HERE).cancel(id) : 0;
}

void message_loop::cancel_all(const void* owner) {
  if (g_loop != nullptr) the_loop(ORV_HERE).cancel_all(owner);
}

shared_ptr<message::dispatcher::multi_thread_context> message_loop::multi_thread_context() {
  return the_loop(ORV_HERE).context();
}

void message_loop::post_background_work(auto_ptr<message>&& work, auto_ptr<message>&& completion) {
  auto_ptr<message> taken_work = std::move(work);
  auto_ptr<message> taken_completion = std::move(completion);
  the_loop(ORV_HERE).post_work(std::move(taken_work), std::move(taken_completion));
}

int message_loop::wait_descriptor() {
  return the_loop(ORV_HERE).pump().descriptor();
}

bool message_loop::dispatch_one() {
  return the_loop(ORV_HERE).dispatch_one();
}

bool message_loop::wait_and_dispatch_one(i32 timeout_ms) {
  loop_impl& loop = the_loop(ORV_HERE);
  if (loop.dispatch_one()) return true;
  return loop.pump().wait(timeout_ms) && loop.dispatch_one();
}

void message_loop::pump_for(u32 duration_ms) {
  const i64 end = real_now_ms() + duration_ms;
  for (i32 left = left_until(end); left > 0; left = left_until(end)) wait_and_dispatch_one(left);
}

bool message_loop::run_until(const callback<bool()>& done, u32 timeout_ms) {
  const i64 end = real_now_ms() + timeout_ms;
  while (!done()) {
    const i32 left = left_until(end);
    if (left <= 0) return done();
    wait_and_dispatch_one(left);
  }
  return true;
}

void message_loop::set_clock(clock* source) {
  const i64 before = clock_now();
  g_clock = source;
  if (g_loop != nullptr) the_loop(ORV_HERE).rebase_timers(clock_now() - before);
}

i64 message_loop::now_ns() {
  return clock_now();
}

void message_loop::clock_moved() {
  if (g_loop != nullptr) the_loop(ORV_HERE).queue_due_timers();
}

bool message_loop::next_deadline(i64& due_ns) {
  return g_loop != nullptr && the_loop(ORV_HERE).next_deadline(due_ns);
}

}  // namespace orv
