// Consumers of incidents: admission of reports under the incident lock, the
// rate limit, the two queues between reporting threads and the loop thread,
// and the delivery to consumers in time slices.
#include <atomic>
#include <utility>

#include "orv_array.h"
#include "orv_critical_section.h"
#include "orv_fifo.h"
#include "orv_format.h"
#include "orv_incident.h"
#include "orv_incident_state.h"
#include "orv_message_loop.h"
#include "orv_stable_string.h"
#include "orv_time.h"

namespace orv::incident {
namespace hidden {

namespace {

// A FIFO of owned entries.
using entry_queue = orv::hidden::fifo<auto_ptr<entry>>;

// The incident lock: guards the process-wide state pointer and everything in
// the state. It exists before main() and is never destroyed.
constinit orv::hidden::immortal<orv::hidden::critical_section> g_lock;

thread_local i32 t_depth = 0;

// Reports are dropped from this many waiting entries on, until fewer than
// kResumeBelow wait.
constexpr i32 kDropFrom = 1000;
constexpr i32 kResumeBelow = 500;
// A delivery run yields to other messages after this long.
constexpr i64 kSliceMilliseconds = 50;
// The longest pause a delayed post takes.
constexpr i64 kLongestPauseMilliseconds = 0x7fffffff;

}  // namespace

// The state shared by reporting threads and the loop thread.
class incident_state : noncopyable {
 public:
  explicit incident_state(shared_ptr<message::dispatcher::multi_thread_context> context)
      : wake_(std::move(context)) {}

  shared_ptr<message::dispatcher::multi_thread_context> wake_;
  entry_queue consumer_queue;  // read by the delivery on the loop thread
  entry_queue producer_queue;  // appended to by reports
  i32 references = 1;          // the dispatcher's
  array<shared_ptr<filter>> filters;
  auto_ptr<entry> skip_notice;
};

namespace {

incident_state* g_state = nullptr;  // guarded by g_lock

// Owns the consumers; made with the first consumer and destroyed with the
// last; lives on the loop thread.
class incident_dispatcher : noncopyable {
 public:
  incident_dispatcher() { message_loop::acquire(); }
  ~incident_dispatcher() {
    notifier_.cancel();
    message_loop::release();
  }

  array<consumer*> consumers;
  array<shared_ptr<filter>> filters;
  // A consumer may go away from inside its own consume(); the dispatcher
  // then outlives the delivery that is running.
  bool delivering = false;
  bool doomed = false;

  void rebuild_filters();
  void remove(consumer* gone);
  void wake_up();
  void deliver();
  // Prepares the next delivery message and posts it when entries wait.
  void schedule_delivery();

 private:
  notifier notifier_;  // the pending delivery message
};

incident_dispatcher* g_dispatcher = nullptr;  // the loop thread's
i32 g_dispatcher_links = 0;

bool contains_filter(const array<shared_ptr<filter>>& filters, const shared_ptr<filter>& wanted) {
  for (const shared_ptr<filter>& f : filters) {
    if (f.get() == wanted.get()) return true;
  }
  return false;
}

filter_input input_of(const entry& e) {
  return filter_input{e.origin.ref(), e.correlation_id.ref(), e.severity, e.code, e.owner};
}

// Drops one reference; the caller holds the lock. Returns the state when
// that was the last reference, for destruction outside the lock.
incident_state* drop_locked(incident_state* state) {
  return --state->references == 0 ? state : nullptr;
}

void incident_dispatcher::rebuild_filters() {
  filters.clear();
  for (i32 i = consumers.size(); i-- > 0;) {
    if (!contains_filter(filters, consumers[i]->current_filter())) filters.push_back(consumers[i]->current_filter());
  }
  bool created = false;
  {
    orv::hidden::critical_section::scope held(g_lock.value);
    if (g_state != nullptr) {
      g_state->filters = filters;
    } else {
      g_state = new incident_state(message_loop::multi_thread_context());
      g_state->filters = filters;
      created = true;
    }
  }
  if (created) schedule_delivery();
}

void incident_dispatcher::remove(consumer* gone) {
  for (i32 i = 0; i < consumers.size(); ++i) {
    if (consumers[i] == gone) {
      consumers.erase(i, 1);
      break;
    }
  }
  if (!consumers.empty()) {
    array<shared_ptr<filter>> remaining;
    for (i32 i = consumers.size(); i-- > 0;) {
      if (!contains_filter(remaining, consumers[i]->current_filter()))
        remaining.push_back(consumers[i]->current_filter());
    }
    filters = remaining;
    orv::hidden::critical_section::scope held(g_lock.value);
    if (g_state != nullptr) g_state->filters = std::move(remaining);
    return;
  }
  incident_state* destroyed = nullptr;
  {
    orv::hidden::critical_section::scope held(g_lock.value);
    if (g_state != nullptr) {
      destroyed = drop_locked(g_state);
      g_state = nullptr;
    }
  }
  delete destroyed;
  filters.clear();
}

// Posted by a report when the producer queue was empty.
void incident_dispatcher::wake_up() {
  incident_state* state = nullptr;
  {
    orv::hidden::critical_section::scope held(g_lock.value);
    if (g_state == nullptr) return;
    state = g_state;
    ++state->references;
    if (state->consumer_queue.empty()) state->consumer_queue.swap(state->producer_queue);
  }
  const bool waiting = !state->consumer_queue.empty();
  incident_state* destroyed = nullptr;
  {
    orv::hidden::critical_section::scope held(g_lock.value);
    destroyed = drop_locked(state);
  }
  delete destroyed;
  if (waiting) notifier_.post();
}

void incident_dispatcher::schedule_delivery() {
  notifier_.set_pending(make_fun_message(ORV_HERE, [this] { deliver(); }));
  bool waiting = false;
  {
    orv::hidden::critical_section::scope held(g_lock.value);
    if (g_state == nullptr) return;
    if (g_state->consumer_queue.empty()) g_state->consumer_queue.swap(g_state->producer_queue);
    waiting = !g_state->consumer_queue.empty();
  }
  if (waiting) notifier_.post();
}

// Hands queued entries to the consumers, the last registered first, for at
// most about 50 ms; then pauses as long as it ran, so that a flood of entries
// cannot starve the loop.
void incident_dispatcher::deliver() {
  incident_state* state = nullptr;
  {
    orv::hidden::critical_section::scope held(g_lock.value);
    state = g_state;
    if (state == nullptr) return;
    ++state->references;  // the state survives consumers that go away meanwhile
  }
  delivering = true;
  const i64 start = time::hidden::performance_counter();
  bool paused = false;
  while (!state->consumer_queue.empty() && g_state == state) {
    const shared_ptr<entry> delivered(state->consumer_queue.pop());
    const filter_input input = input_of(*delivered);
    for (i32 i = consumers.size(); i-- > 0;) {
      if (i >= consumers.size()) continue;  // consumers went away during the walk
      consumer* receiver = consumers[i];
      ++t_depth;
      try {
        if ((*receiver->current_filter())(input) != 0) receiver->consume(delivered);
      } catch (...) {
        // A consumer that fails loses this entry; the others still get it.
      }
      --t_depth;
    }
    const i64 d = time::hidden::performance_counter() - start;
    const i64 f = time::hidden::performance_frequency();
    const i64 elapsed = (d / f) * 1000 + ((d % f) * 1000) / f;
    if (elapsed >= kSliceMilliseconds && !doomed) {
      notifier_.post_after(make_fun_message(ORV_HERE, [this] { deliver(); }),
                           static_cast<u32>(elapsed > kLongestPauseMilliseconds ? kLongestPauseMilliseconds : elapsed));
      paused = true;
      break;
    }
  }
  delivering = false;
  incident_state* destroyed = nullptr;
  {
    orv::hidden::critical_section::scope held(g_lock.value);
    destroyed = drop_locked(state);
  }
  delete destroyed;
  if (doomed) {
    g_dispatcher = nullptr;
    delete this;
    return;
  }
  if (!paused) schedule_delivery();
}

}  // namespace

i32& incident_depth() noexcept {
  return t_depth;
}

incident_state* retain_if_exists(filter_result& result, const filter_input& input) {
  result = 0;
  if (t_depth > 0) return nullptr;
  orv::hidden::critical_section::scope held(g_lock.value);
  incident_state* state = g_state;
  if (state == nullptr) return nullptr;
  for (i32 i = state->filters.size(); i-- > 0;) result |= (*state->filters[i])(input);
  if (result == 0) return nullptr;
  const i32 waiting = static_cast<i32>(state->producer_queue.size());
  if (waiting >= kDropFrom && !state->skip_notice) {
    try {
      auto_ptr<entry> notice = make_auto<entry>();
      notice->origin = ORV_HERE.to_string();
      notice->time = time::unix_micro_timestamp::now().value;
      notice->severity = warning_severity;
      notice->message =
          "orv::incident::hidden::log::retain_if_exists\nSkipping incident entries due to excessive reporting "
          "activity";
      state->skip_notice = std::move(notice);
    } catch (...) {
      result = 0;
      return nullptr;
    }
  }
  if (waiting < kResumeBelow || !state->skip_notice) {
    ++state->references;
    return state;
  }
  // Dropped: counted per source position in the skip notice.
  result = 0;
  try {
    small_string_map::entry& counter = state->skip_notice->attributes[input.origin];
    i32 lost = 0;
    if (!counter.get_int(lost)) lost = 0;
    counter.set_value(lost + 1);
  } catch (...) {
  }
  return nullptr;
}

void queue_for_consumers(incident_state* state, auto_ptr<entry>&& recorded) {
  auto_ptr<entry> queued = std::move(recorded);
  bool wake = false;
  {
    orv::hidden::critical_section::scope held(g_lock.value);
    wake = state->producer_queue.empty();
    if (state->skip_notice) state->producer_queue.push(std::move(state->skip_notice));
    state->producer_queue.push(std::move(queued));
    if (wake) {
      // Posted inside the lock: the wake-up reads the published state.
      state->wake_->post(make_fun_message(ORV_HERE, [] {
        if (g_dispatcher != nullptr) g_dispatcher->wake_up();
      }));
    }
  }
}

void release(incident_state* state) noexcept {
  incident_state* destroyed = nullptr;
  {
    orv::hidden::critical_section::scope held(g_lock.value);
    destroyed = drop_locked(state);
  }
  delete destroyed;
}

i32 pending_entries_for_test() noexcept {
  orv::hidden::critical_section::scope held(g_lock.value);
  return g_state != nullptr ? static_cast<i32>(g_state->producer_queue.size()) : 0;
}

}  // namespace hidden

// ---------------------------------------------------------------------------
// Consumers

consumer::consumer(string_const_ref name, shared_ptr<filter> chooses) : name_(name) {
  if (hidden::g_dispatcher != nullptr && hidden::g_dispatcher->doomed) {
    hidden::g_dispatcher->doomed = false;  // a new consumer from inside the last one's consume()
  }
  if (hidden::g_dispatcher == nullptr) hidden::g_dispatcher = new hidden::incident_dispatcher();
  ++hidden::g_dispatcher_links;
  set_filter(std::move(chooses));
}

consumer::~consumer() {
  hidden::g_dispatcher->remove(this);
  if (--hidden::g_dispatcher_links == 0) {
    if (hidden::g_dispatcher->delivering) {
      hidden::g_dispatcher->doomed = true;  // deleted when the delivery returns
    } else {
      delete hidden::g_dispatcher;
      hidden::g_dispatcher = nullptr;
    }
  }
}

void consumer::flush() {
  notifier_.post();
}

void consumer::set_filter(shared_ptr<filter> chooses) {
  filter_ = std::move(chooses);
  bool registered = false;
  for (consumer* c : hidden::g_dispatcher->consumers) registered = registered || c == this;
  if (!registered) hidden::g_dispatcher->consumers.push_back(this);
  hidden::g_dispatcher->rebuild_filters();
}

}  // namespace orv::incident
