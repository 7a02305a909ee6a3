// The process message loop on Linux.
//
// In place of a message-only window and the thread pool's timers:
// - a FIFO of loop events {number, parameter} (the "window messages" 0x7FFF
//   run-next, 0x7FFE timer-fired, 0x7FFD take-in) under a mutex, with an
//   eventfd that is readable exactly while the FIFO is not empty;
// - timers as a min-heap of deadlines on the loop thread, driven by one
//   timerfd on CLOCK_BOOTTIME; a due timer queues one 0x7FFE event, in
//   deadline order;
// - one epoll descriptor over both, which the host watches.
// dispatch_one() handles one FIFO event, as the window procedure handles one
// window message. Cross-thread posts and the work queue live in the
// multi-thread context, which outlives the loop while other threads hold it.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "orv_array.h"
#include "orv_check.h"
#include "orv_exception.h"
#include "orv_message_loop.h"
#include "orv_message_loop_queue.h"
#include "orv_thread_pool.h"
#include "orv_time.h"
#include "orv_time_platform.h"

namespace orv {
namespace {

constexpr u32 kRunNext = 0x7FFF;
constexpr u32 kTimerFired = 0x7FFE;
constexpr u32 kTakeIn = 0x7FFD;

// Handlers running this long are reported.
constexpr i64 kSlowMessageMicroseconds = 150000;

struct loop_event {
  u32 number;
  u32 parameter;
};

[[noreturn]] void system_call_failed(const char* call, const location& at) {
  string text(call);
  text.append(" failed");
  throw_general_exception(text, at);
}

// The loop's multi-thread context: the entry for other threads, the work
// queue of background jobs, and the event FIFO with its eventfd. It lives on
// after the loop while other threads hold references; posts then still
// append and wake nothing.
class loop_context final : public message::dispatcher::multi_thread_context {
 public:
  loop_context() {
    event_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (event_fd_ < 0) system_call_failed("eventfd()", ORV_HERE);
  }
  ~loop_context() override { ::close(event_fd_); }

  int event_fd() const { return event_fd_; }

  void post(auto_ptr<message>&& posted) override {
    hidden::loop_entry entry;
    entry.posted = static_cast<auto_ptr<message>&&>(posted);
    std::lock_guard<std::mutex> held(posts_lock_);
    posts_.push(static_cast<hidden::loop_entry&&>(entry));
    // The wake-up goes out inside the lock on the empty-to-one transition;
    // the loop empties the queue under the same lock, so none is lost.
    if (posts_.size() == 1) post_event(kTakeIn, 0);
  }

  void post_event(u32 number, u32 parameter) {
    std::lock_guard<std::mutex> held(events_lock_);
    post_event_locked(number, parameter);
  }

  // The eventfd stays signalled from the first event of a burst until the
  // loop finds the FIFO empty, so a busy loop makes no system call per
  // message; a host watching the descriptor then sees one spurious wake-up.
  bool take_event(loop_event& out) {
    std::lock_guard<std::mutex> held(events_lock_);
    if (events_head_ == events_.size()) {
      if (signalled_) {
        u64 count = 0;
        (void)::read(event_fd_, &count, sizeof(count));
        signalled_ = false;
      }
      return false;
    }
    out = events_[events_head_++];
    if (events_head_ == events_.size()) {
      events_.clear();
      events_head_ = 0;
    }
    return true;
  }

  // The loop is going: later posts wake nothing.
  void close() {
    std::lock_guard<std::mutex> held(events_lock_);
    open_ = false;
    events_.clear();
    events_head_ = 0;
  }

  // Exchanges the post queue with the loop's (empty) drain queue.
  void swap_posts(hidden::loop_entry_queue& drain) {
    std::lock_guard<std::mutex> held(posts_lock_);
    posts_.swap(drain);
  }

  void push_work(auto_ptr<message>&& work, auto_ptr<message>&& completion) {
    hidden::loop_entry first;
    first.posted = static_cast<auto_ptr<message>&&>(work);
    hidden::loop_entry second;
    second.posted = static_cast<auto_ptr<message>&&>(completion);
    std::lock_guard<std::mutex> held(posts_lock_);
    work_.push(static_cast<hidden::loop_entry&&>(first));
    work_.push(static_cast<hidden::loop_entry&&>(second));
  }

  // One pool submission: pops one pair, runs the work outside the lock, then
  // posts the completion back to the loop.
  void run_one_work() {
    auto_ptr<message> work;
    auto_ptr<message> completion;
    {
      std::lock_guard<std::mutex> held(posts_lock_);
      if (work_.size() < 2) return;
      work = static_cast<auto_ptr<message>&&>(work_.pop().posted);
      completion = static_cast<auto_ptr<message>&&>(work_.pop().posted);
    }
    try {
      work->handle();
    } catch (const exception& failure) {
      hidden::report_handler_failure(work->where, &failure);
    } catch (...) {
      hidden::report_handler_failure(work->where, nullptr);
    }
    post(static_cast<auto_ptr<message>&&>(completion));
    work.reset();
  }

 private:
  void post_event_locked(u32 number, u32 parameter) {
    if (!open_) return;
    events_.push_back(loop_event{number, parameter});
    if (!signalled_) {
      const u64 one = 1;
      (void)::write(event_fd_, &one, sizeof(one));
      signalled_ = true;
    }
  }

  // Two locks, so that posting threads contend with the loop only for the
  // swap of the post queue. Order: posts_lock_, then events_lock_.
  std::mutex posts_lock_;  // guards posts_ and work_
  hidden::loop_entry_queue posts_;
  hidden::loop_entry_queue work_;
  std::mutex events_lock_;  // guards the rest
  array<loop_event> events_;
  i32 events_head_ = 0;
  bool open_ = true;
  bool signalled_ = false;  // the eventfd is readable
  int event_fd_ = -1;
};

class loop_impl {
 public:
  loop_impl() : context_(orv::make_shared<loop_context>()), thread_(gettid()) {
    timer_fd_ = timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC | TFD_NONBLOCK);
    if (timer_fd_ < 0) system_call_failed("timerfd_create()", ORV_HERE);
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd_ < 0) {
      ::close(timer_fd_);
      system_call_failed("epoll_create1()", ORV_HERE);
    }
    epoll_event watch{};
    watch.events = EPOLLIN;
    watch.data.fd = context_->event_fd();
    epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, context_->event_fd(), &watch);
    watch.data.fd = timer_fd_;
    epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, timer_fd_, &watch);
  }

  ~loop_impl() {
    // Queued jobs that have not started are dropped; running ones finish
    // first. Nothing pending runs from here on.
    work_.reset();
    context_->close();
    context_.reset();
    ::close(epoll_fd_);
    ::close(timer_fd_);
  }

  u32 handles = 1;

  bool on_loop_thread() const { return gettid() == thread_; }
  int wait_descriptor() const { return epoll_fd_; }
  shared_ptr<message::dispatcher::multi_thread_context> context() const { return context_; }

  u32 post(auto_ptr<message>&& posted, u32 delay_ms, u32 kind, const void* owner, const void* tag) {
    hidden::loop_entry entry;
    entry.posted = static_cast<auto_ptr<message>&&>(posted);
    entry.id = next_id_++;
    if (next_id_ == 0) next_id_ = 1;
    entry.kind = kind;
    entry.owner = owner;
    entry.tag = tag;
    const u32 id = entry.id;
    if (kind == message::kind_immediate) {
      immediate_.push(static_cast<hidden::loop_entry&&>(entry));
      if (immediate_.size() == 1) context_->post_event(kRunNext, 0);
      return id;
    }
    // A delay read as a negative 32-bit number would fire at once: clamp.
    entry.delay_ms = delay_ms > 0x7fffffffu ? 0x7fffffffu : delay_ms;
    const u32 delay = entry.delay_ms;
    timed_.push(static_cast<hidden::loop_entry&&>(entry));
    arm(id, delay);
    return id;
  }

  u32 cancel(u32 id) {
    auto matches = [id](const hidden::loop_entry& e) { return e.id == id; };
    const u32 removed = immediate_.remove_if(matches, [](hidden::loop_entry&) {});
    if (removed != 0) return removed;
    return timed_.remove_if(matches, [this](hidden::loop_entry& e) { retire_timed(e); });
  }

  void cancel_all(const void* owner) {
    if (owner == nullptr) return;
    auto matches = [owner](const hidden::loop_entry& e) { return e.owner == owner; };
    immediate_.remove_if(matches, [](hidden::loop_entry&) {});
    timed_.remove_if(matches, [this](hidden::loop_entry& e) { retire_timed(e); });
  }

  void post_work(auto_ptr<message>&& work, auto_ptr<message>&& completion) {
    if (!work_) {
      shared_ptr<loop_context> context = context_;
      work_.reset(new hidden::pool_work([context] { context->run_one_work(); }));
    }
    context_->push_work(static_cast<auto_ptr<message>&&>(work), static_cast<auto_ptr<message>&&>(completion));
    work_->submit();
  }

  bool dispatch_one() {
    queue_due_timers();
    loop_event event{};
    if (!context_->take_event(event)) return false;
    switch (event.number) {
      case kRunNext:
        run_next();
        break;
      case kTimerFired:
        fire_timer(event.parameter);
        run_next();
        break;
      case kTakeIn:
        take_in();
        run_next();
        break;
      default:
        break;
    }
    return true;
  }

 private:
  struct timer_node {
    i64 due;
    u64 sequence;
    u32 id;
  };

  static bool earlier(const timer_node& a, const timer_node& b) {
    return a.due != b.due ? a.due < b.due : a.sequence < b.sequence;
  }

  void run_next() {
    if (immediate_.empty()) return;
    hidden::loop_entry taken = immediate_.pop();
    run_message(*taken.posted);
    if (!immediate_.empty()) context_->post_event(kRunNext, 0);
  }

  void fire_timer(u32 id) {
    const u32 count = timed_.size();
    for (u32 i = 0; i < count; ++i) {
      hidden::loop_entry& entry = timed_.at(i);
      if (entry.id != id) continue;
      if (entry.kind == message::kind_repeating) {
        // The next period counts from this firing, not from the end of the
        // handler. The entry stays queued; if its own handler cancels it, the
        // message is destroyed only after the handler returns.
        arm(id, entry.delay_ms);
        message* kept = entry.posted.get();
        running_repeating_ = id;
        run_message(*kept);
        running_repeating_ = 0;
        deferred_.reset();
        return;
      }
      auto_ptr<message> owned = static_cast<auto_ptr<message>&&>(entry.posted);
      timed_.remove_if([id](const hidden::loop_entry& e) { return e.id == id; }, [](hidden::loop_entry&) {});
      run_message(*owned);
      return;
    }
    // Cancelled after its deadline passed: nothing runs.
  }

  void take_in() {
    context_->swap_posts(drain_);
    while (!drain_.empty()) immediate_.push(drain_.pop());
  }

  void run_message(message& running) {
    const i64 start = time::hidden::performance_counter();
    try {
      running.handle();
    } catch (const exception& failure) {
      hidden::report_handler_failure(running.where, &failure);
    } catch (...) {
      hidden::report_handler_failure(running.where, nullptr);
    }
    const i64 elapsed = elapsed_us(start);
    if (elapsed >= kSlowMessageMicroseconds) report_slow(running.where, start, elapsed);
  }

  static i64 elapsed_us(i64 start) {
    const i64 delta = time::hidden::performance_counter() - start;
    const i64 frequency = time::hidden::performance_frequency();
    return (delta / frequency) * 1000000 + ((delta % frequency) * 1000000) / frequency;
  }

  void report_slow(const location& where, i64 start, i64 duration) {
    const i64 since_start = elapsed_us(start);
    const i64 unix_start = time::unix_micro_timestamp::now().value - since_start;
    const i64 uptime_start = elapsed_us(time::hidden::startup_counter()) - since_start;
    hidden::report_slow_message(where, unix_start, uptime_start, duration);
  }

  // A timed entry leaves the queue: stop its timer; a repeating message whose
  // own handler is running is destroyed after the handler returns.
  void retire_timed(hidden::loop_entry& entry) {
    disarm(entry.id);
    if (entry.id == running_repeating_ && running_repeating_ != 0) {
      deferred_ = static_cast<auto_ptr<message>&&>(entry.posted);
    }
  }

  // Deadlines use the real monotonic clock (the timerfd's), never the test
  // hook of the performance counter.
  void arm(u32 id, u32 delay_ms) {
    const i64 due = time::platform::monotonic_counter() + static_cast<i64>(delay_ms) * 1000000;
    timers_.push_back(timer_node{due, timer_sequence_++, id});
    sift_up(timers_.size() - 1);
    if (armed_due_ < 0 || due < armed_due_) set_timer_fd(due);
  }

  // Cancelling leaves the timerfd as it is: at worst it wakes the loop once
  // for nothing, which costs less than re-arming it on every cancel.
  void disarm(u32 id) {
    for (i32 i = 0; i < timers_.size(); ++i) {
      if (timers_[i].id != id) continue;
      remove_timer_at(i);
      return;
    }
  }

  // Each due timer queues one timer event, in deadline order; then the
  // timerfd is armed for the next deadline when it is not already earlier.
  void queue_due_timers() {
    if (armed_due_ < 0 && timers_.empty()) return;
    const i64 now = time::platform::monotonic_counter();
    if (armed_due_ >= 0 && armed_due_ <= now) {
      u64 expirations = 0;
      (void)::read(timer_fd_, &expirations, sizeof(expirations));
      armed_due_ = -1;
    }
    while (!timers_.empty() && timers_[0].due <= now) {
      context_->post_event(kTimerFired, timers_[0].id);
      remove_timer_at(0);
    }
    if (!timers_.empty() && (armed_due_ < 0 || timers_[0].due < armed_due_)) set_timer_fd(timers_[0].due);
  }

  void set_timer_fd(i64 due) {
    armed_due_ = due;
    itimerspec spec{};
    // CLOCK_BOOTTIME is the clock of the counter; a deadline in the past
    // fires at once (0 would disarm, hence at least 1 ns).
    const i64 at = due > 0 ? due : 1;
    spec.it_value.tv_sec = at / 1000000000;
    spec.it_value.tv_nsec = at % 1000000000;
    timerfd_settime(timer_fd_, TFD_TIMER_ABSTIME, &spec, nullptr);
  }

  void remove_timer_at(i32 index) {
    const i32 last = timers_.size() - 1;
    if (index != last) {
      timers_[index] = timers_[last];
      timers_.pop_back_n(1);
      sift_down(index);
      sift_up(index);
    } else {
      timers_.pop_back_n(1);
    }
  }

  void sift_up(i32 index) {
    while (index > 0) {
      const i32 parent = (index - 1) / 2;
      if (!earlier(timers_[index], timers_[parent])) break;
      const timer_node held = timers_[index];
      timers_[index] = timers_[parent];
      timers_[parent] = held;
      index = parent;
    }
  }

  void sift_down(i32 index) {
    const i32 size = timers_.size();
    while (true) {
      const i32 left = 2 * index + 1;
      if (left >= size) return;
      i32 child = left;
      if (left + 1 < size && earlier(timers_[left + 1], timers_[left])) child = left + 1;
      if (!earlier(timers_[child], timers_[index])) return;
      const timer_node held = timers_[index];
      timers_[index] = timers_[child];
      timers_[child] = held;
      index = child;
    }
  }

  shared_ptr<loop_context> context_;
  pid_t thread_;
  int timer_fd_ = -1;
  int epoll_fd_ = -1;
  u32 next_id_ = 1;
  hidden::loop_entry_queue immediate_;
  hidden::loop_entry_queue timed_;
  hidden::loop_entry_queue drain_;
  array<timer_node> timers_;  // min-heap by (due, sequence)
  u64 timer_sequence_ = 0;
  i64 armed_due_ = -1;  // the timerfd's deadline; -1 when it is not armed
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
  auto_ptr<message> taken = static_cast<auto_ptr<message>&&>(posted);
  return the_loop(ORV_HERE).post(static_cast<auto_ptr<message>&&>(taken), delay_ms, kind, owner, tag);
}

u32 message_loop::post_for(auto_ptr<message>&& posted, const void* owner, const void* tag) {
  return post(static_cast<auto_ptr<message>&&>(posted), 0, message::kind_immediate, owner, tag);
}

u32 message_loop::post_function(callback<void()>&& function, const void* owner, const void* tag) {
  return post(make_fun_message(location(), static_cast<callback<void()>&&>(function)), 0, message::kind_immediate,
              owner, tag);
}

u32 message_loop::post_function_after(callback<void()>&& function, u32 delay_ms, u32 kind, const void* owner,
                                      const void* tag) {
  return post(make_fun_message(location(), static_cast<callback<void()>&&>(function)), delay_ms, kind, owner, tag);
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
  auto_ptr<message> taken_work = static_cast<auto_ptr<message>&&>(work);
  auto_ptr<message> taken_completion = static_cast<auto_ptr<message>&&>(completion);
  the_loop(ORV_HERE).post_work(static_cast<auto_ptr<message>&&>(taken_work),
                               static_cast<auto_ptr<message>&&>(taken_completion));
}

int message_loop::wait_descriptor() {
  return the_loop(ORV_HERE).wait_descriptor();
}

bool message_loop::dispatch_one() {
  return the_loop(ORV_HERE).dispatch_one();
}

bool message_loop::wait_and_dispatch_one(i32 timeout_ms) {
  if (dispatch_one()) return true;
  epoll_event ready{};
  int n;
  do {
    n = epoll_wait(wait_descriptor(), &ready, 1, timeout_ms);
  } while (n < 0 && errno == EINTR);
  return n > 0 && dispatch_one();
}

void message_loop::pump_for(u32 duration_ms) {
  time::stopwatch watch;
  watch.start();
  while (true) {
    const i64 left = static_cast<i64>(duration_ms) - watch.elapsed_ms();
    if (left <= 0) return;
    wait_and_dispatch_one(static_cast<i32>(left));
  }
}

bool message_loop::run_until(const callback<bool()>& done, u32 timeout_ms) {
  time::stopwatch watch;
  watch.start();
  while (!done()) {
    const i64 left = static_cast<i64>(timeout_ms) - watch.elapsed_ms();
    if (left <= 0) return done();
    wait_and_dispatch_one(static_cast<i32>(left));
  }
  return true;
}

}  // namespace orv
