#include "orv_net_message_dispatcher.h"

#include <utility>

#include "orv_check.h"
#include "orv_critical_section.h"
#include "orv_exception.h"
#include "orv_incident.h"
#include "orv_message_loop.h"
#include "orv_thread_pool.h"
#include "orv_time_platform.h"
#include "orv_win_event.h"

namespace orv::network::low_latency::platform {
namespace {

constexpr i64 kNanosecondsPerMillisecond = 1000000;

constexpr const char* kDispatchFunction =
    "orv::network::low_latency::platform::socket_group_manager::shared::message_dispatcher::dispatch";

}  // namespace

// The entry for other threads: posted messages and background work wait here
// until the network thread takes them in. Shared with the threads that post
// and with the pool's work function, so it outlives the dispatcher while
// they hold it; posts then still queue, wake nothing that matters, and are
// deleted with the context.
class message_dispatcher::context final : public message::dispatcher::multi_thread_context {
 public:
  explicit context(shared_ptr<win::event> wake_up) : wake_up_(std::move(wake_up)) {}

  void post(auto_ptr<message>&& posted) override {
    hidden::critical_section::scope held(posts_lock_);
    posts_.push(std::move(posted));
    // Signalled inside the lock on the empty-to-one transition; the thread
    // empties the queue under the same lock, so no wake-up is lost.
    if (posts_.size() == 1) wake_up_->set();
  }

  void swap_posts(hidden::fifo<auto_ptr<message>>& drain) {
    hidden::critical_section::scope held(posts_lock_);
    posts_.swap(drain);
  }

  void push_work(auto_ptr<message>&& work, auto_ptr<message>&& completion) {
    work_pair pair{std::move(work), std::move(completion)};
    hidden::critical_section::scope held(work_lock_);
    work_.push(std::move(pair));
  }

  // One pool submission: the oldest pair's work runs here, its completion is
  // posted to the network thread.
  void run_one_work() {
    work_pair taken;
    {
      hidden::critical_section::scope held(work_lock_);
      if (work_.empty()) return;
      taken = work_.pop();
    }
    try {
      taken.work->handle();
    } catch (const exception& failure) {
      orv::hidden::report_handler_failure(taken.work->where, &failure);
    } catch (...) {
      orv::hidden::report_handler_failure(taken.work->where, nullptr);
    }
    taken.work.reset();
    post(std::move(taken.completion));
  }

 private:
  struct work_pair {
    auto_ptr<message> work;
    auto_ptr<message> completion;
  };

  hidden::critical_section posts_lock_;  // guards posts_
  hidden::fifo<auto_ptr<message>> posts_;
  hidden::critical_section work_lock_;  // guards work_
  hidden::fifo<work_pair> work_;
  shared_ptr<win::event> wake_up_;
};

message_dispatcher::message_dispatcher(clock* time_source, shared_ptr<win::event> wake_up)
    : clock_(time_source), context_(make_shared<context>(std::move(wake_up))) {
  last_ns_ = now_ns();
}

message_dispatcher::~message_dispatcher() {
  // Work not started is dropped; running work finishes and posts its
  // completion into the context, which deletes it unrun.
  work_.reset();
  deferred_.reset();
}

i64 message_dispatcher::now_ns() {
  return clock_ != nullptr ? clock_->now_ns() : time::platform::monotonic_counter();
}

u32 message_dispatcher::next_id() {
  const u32 id = next_id_++;
  if (next_id_ == 0) next_id_ = 1;
  return id;
}

u32 message_dispatcher::post(auto_ptr<message>&& posted, u32 delay_ms, u32 kind, const void* owner,
                             const void* tag) {
  entry added;
  added.posted = std::move(posted);
  added.id = next_id();
  added.kind = kind;
  added.owner = owner;
  added.tag = tag;
  const u32 id = added.id;
  if (kind == message::kind_immediate) {
    ready_.push(std::move(added));
    return id;
  }
  added.interval_ns = static_cast<i64>(delay_ms) * kNanosecondsPerMillisecond;
  const i64 due = now_ns() + added.interval_ns;
  timers_.push_back(std::move(added));
  deadlines_.add(due, id);
  return id;
}

// Ready entries leave keeping the others' order; a repeating message that
// is running is destroyed after its run.
template <class Match>
u32 message_dispatcher::cancel_where(Match matches) {
  hidden::fifo<entry> gone;
  u32 removed = ready_.remove_if([&](const entry& e) { return matches(e); }, gone);
  for (i32 i = timers_.size(); i-- > 0;) {
    entry& t = timers_[i];
    if (!matches(t)) continue;
    deadlines_.remove(t.id);
    if (t.id == running_repeating_ && running_repeating_ != 0) deferred_ = std::move(t.posted);
    timers_.erase(i, 1);
    ++removed;
  }
  return removed;
}

u32 message_dispatcher::cancel(u32 id) {
  if (id == 0) return 0;
  return cancel_where([id](const entry& e) { return e.id == id; });
}

void message_dispatcher::cancel_all(const void* owner) {
  if (owner == nullptr) return;
  cancel_where([owner](const entry& e) { return e.owner == owner; });
}

void message_dispatcher::cancel_all_by_tag(const void* tag) {
  if (tag == nullptr) return;
  cancel_where([tag](const entry& e) { return e.tag == tag; });
}

void message_dispatcher::cancel_owner_tag(const void* owner, const void* tag) {
  if (owner == nullptr || tag == nullptr) return;
  cancel_where([owner, tag](const entry& e) { return e.owner == owner && e.tag == tag; });
}

shared_ptr<message::dispatcher::multi_thread_context> message_dispatcher::get_multi_thread_context() {
  return context_;
}

void message_dispatcher::post_background_work(auto_ptr<message>&& work, auto_ptr<message>&& completion) {
  auto_ptr<message> taken_work = std::move(work);
  auto_ptr<message> taken_completion = std::move(completion);
  if (!work_) {
    try {
      shared_ptr<context> shared_context = context_;
      work_.reset(new hidden::pool_work([shared_context] { shared_context->run_one_work(); }));
    } catch (...) {
      // Without a pool the work runs on the network thread itself.
      post(std::move(taken_work), 0, message::kind_immediate, nullptr, nullptr);
      post(std::move(taken_completion), 0, message::kind_immediate, nullptr, nullptr);
      return;
    }
  }
  context_->push_work(std::move(taken_work), std::move(taken_completion));
  work_->submit();
}

void message_dispatcher::take_in() {
  hidden::fifo<auto_ptr<message>> drain;
  context_->swap_posts(drain);
  while (!drain.empty()) {
    entry taken;
    taken.posted = drain.pop();
    taken.id = next_id();
    taken.owner = context_.get();
    ready_.push(std::move(taken));
  }
}

i64 message_dispatcher::dispatch() {
  const i64 now = now_ns();
  throw_if(now < last_ns_, "current_monotonic_time < _last_monotonic_time", ORV_HERE);
  last_ns_ = now;
  const bool timers_first = timers_first_;
  timers_first_ = !timers_first_;
  if (timers_first) {
    if (!run_due_timer(now)) run_ready();
  } else if (!ready_.empty()) {
    run_ready();
  } else {
    run_due_timer(now);
  }
  if (!ready_.empty()) return 0;
  if (deadlines_.empty()) return idle_wait_ms;
  const i64 wait_ns = deadlines_.earliest_due() - now;
  if (wait_ns <= 0) return 0;
  // Rounded up: waking before the deadline would only spin.
  const i64 wait_ms = (wait_ns + kNanosecondsPerMillisecond - 1) / kNanosecondsPerMillisecond;
  return wait_ms > idle_wait_ms ? idle_wait_ms : wait_ms;
}

bool message_dispatcher::run_due_timer(i64 now) {
  if (deadlines_.empty() || deadlines_.earliest_due() > now) return false;
  const u32 id = deadlines_.take_earliest();
  i32 at = 0;
  while (at < timers_.size() && timers_[at].id != id) ++at;
  if (at == timers_.size()) return false;
  if (timers_[at].kind != message::kind_repeating) {
    entry taken = std::move(timers_[at]);
    timers_.erase(at, 1);
    run(*taken.posted);
    return true;
  }
  // The entry stays and keeps the message; the next run counts from now.
  deadlines_.add(now + timers_[at].interval_ns, id);
  running_repeating_ = id;
  run(*timers_[at].posted);
  running_repeating_ = 0;
  deferred_.reset();
  return true;
}

void message_dispatcher::run_ready() {
  if (ready_.empty()) return;
  entry taken = ready_.pop();
  run(*taken.posted);
}

void message_dispatcher::run(message& running) {
  try {
    running.handle();
  } catch (const exception& failure) {
    if (auto log = incident::debug(ORV_HERE)) {
      string what;
      failure.what(what);
      log.append_message(kDispatchFunction).append_message("\nIgnoring unhandled exception.");
      log.set_string_attribute("What", what);
    }
  } catch (...) {
    if (auto log = incident::debug(ORV_HERE)) {
      log.append_message(kDispatchFunction).append_message("\nIgnoring unknown unhandled exception.");
    }
  }
}

}  // namespace orv::network::low_latency::platform
