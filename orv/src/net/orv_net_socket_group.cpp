/*
 * Runs one network thread that watches sockets through epoll, turns readiness reports into changes
 * of a record's flag word, and calls the owner's callback when that word changes. Other threads
 * change flags under the record's lock and queue work on locked lists, waking the thread through
 * an event held in the same watch. A record's ownership passes from the created list to the
 * waiting list, when a callback is installed, and then to the registered list. From there only the
 * network thread closes its descriptor, at the end of a turn, after that turn's reports have been
 * handled.
 */
#include "orv_net_socket_group.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "orv_exception.h"
#include "orv_incident.h"
#include "orv_net_poller.h"
#include "orv_thread.h"
#include "orv_win_error.h"
#include "orv_win_event.h"

namespace orv::network::low_latency::platform {
namespace {

constexpr const char* kSharedFunction = "orv::network::low_latency::platform::socket_group_manager::shared::shared";
constexpr const char* kRunFunction = "orv::network::low_latency::platform::socket_group_manager::shared::run";
constexpr const char* kStopFunction = "orv::network::low_latency::platform::socket_group_manager::shared::~shared";

// The texts that name the event a failure came with.
constexpr const char* kConnectEventText = "events.iErrorCode[FD_CONNECT_BIT]";
constexpr const char* kCloseEventText = "events.iErrorCode[FD_CLOSE_BIT]";

void report(const char* function, const char* text) {
  if (auto log = incident::debug(ORV_HERE)) log.append_message(function).append_message(text);
}

// A null `failure` stands for something thrown that is not an orv exception, so there is no text
// to log.
void report_swallowed(const char* function, const exception* failure) {
  if (auto log = incident::debug(ORV_HERE)) {
    log.append_message(function);
    if (failure == nullptr) {
      log.append_message("\nIgnoring unknown unhandled exception.");
      return;
    }
    string what;
    failure->what(what);
    log.append_message("\nIgnoring unhandled exception.").set_string_attribute("What", what);
  }
}

// Runs an owner's or a component's code on the network thread: nothing it
// throws gets past.
template <class Body>
void run_guarded(const char* function, Body body) noexcept {
  try {
    body();
  } catch (const exception& failure) {
    report_swallowed(function, &failure);
  } catch (...) {
    report_swallowed(function, nullptr);
  }
}


// What one readiness report means for a socket, in the order failures are
// picked: connect, then close.
struct network_events {
  bool read = false;
  bool write = false;
  bool connect = false;
  bool close = false;
  // Zero means no failure; otherwise handle_network_events() records this number and ignores the
  // four booleans.
  i32 error_number = 0;
  const char* error_text = nullptr;
};

}  // namespace

// ---------------------------------------------------------------------------
// Records

socket_record::socket_record(win::network::socket_handle socket, socket_kind socket_kind,
                             win::network::socket_family socket_family)
    : handle(socket), kind(socket_kind), family(socket_family) {}

// A registered record normally arrives here with its handle already invalid, because
// close_descriptor() closed it; the test keeps the same descriptor number, perhaps reused by then,
// from being closed twice.
socket_record::~socket_record() {
  if (handle != win::network::invalid_socket) win::network::close_socket(handle);
}

// The caller holds the record's lock. The first failure wins: a later one returns false and adds
// nothing, so the stack keeps describing what broke the socket.
bool socket_record::record_failure_locked(i32 error_number, string_const_ref orv_note, string_const_ref system_note,
                                          const location& at) {
  if ((flags & socket_flag::error) != 0) return false;
  flags |= socket_flag::error;
  i32 code;
  // The socket-level error goes in first, and only if the system number has such a meaning; the
  // POSIX error follows in either case, so the stack is not left empty.
  if (win::network::to_socket_error(error_number, code)) errors.add(socket_error::domain(), code, at, orv_note);
  errors.add(posix::error::domain(), error_number, at, system_note);
  return true;
}

// Remembers the interface scope of link-local peers, since `address` alone does not yield it when
// a reply is sent. A known peer is updated in place; a new one takes the next slot of a ring of
// eight, so the ninth distinct peer replaces the first.
void socket_record::learn_scope(const address& peer, u32 scope_id) {
  if (scope_id == 0 || !is_link_local_ipv6(peer.ipv6)) return;
  hidden::critical_section::scope held(scope_lock_);
  for (i32 i = 0; i < scope_count_; ++i) {
    if (!equal_ipv6(scopes_[i].ipv6, peer.ipv6)) continue;
    scopes_[i].scope_id = scope_id;
    return;
  }
  scope_entry& slot = scopes_[next_scope_];
  for (i32 g = 0; g < 8; ++g) slot.ipv6[g] = peer.ipv6[g];
  slot.scope_id = scope_id;
  next_scope_ = (next_scope_ + 1) % 8;
  if (scope_count_ < 8) ++scope_count_;
}

// Gives 0 for an address that is not link-local, and also for a link-local peer not learned or
// already pushed out of the ring.
u32 socket_record::scope_of(const address& peer) {
  if (!is_link_local_ipv6(peer.ipv6)) return 0;
  hidden::critical_section::scope held(scope_lock_);
  for (i32 i = 0; i < scope_count_; ++i) {
    if (equal_ipv6(scopes_[i].ipv6, peer.ipv6)) return scopes_[i].scope_id;
  }
  return 0;
}

sockaddr_storage socket_record::destination_record(const address& destination) {
  if (family == win::network::socket_family::ipv4) return win::network::sockaddr_from_ipv4(destination);
  return win::network::sockaddr_from_ipv6(destination, scope_of(destination));
}

// ---------------------------------------------------------------------------
// The thread

class socket_group_manager::shared::thread_state : noncopyable {
 public:
  explicit thread_state(clock* time_source)
      : wake_up_(make_shared<win::event>(0u, 1u)), dispatcher_(make_shared<message_dispatcher>(time_source, wake_up_)) {
    // The event sits in the same watch as the sockets, so setting it ends a wait in progress. The
    // token is the address of a member, which cannot equal a record's address.
    watch_.add_wake_up(wake_up_->descriptor(), &wake_up_token_);
  }

  ~thread_state() {
    // Whatever the thread did not close is closed with its record.
    dispatcher_.reset();
  }

  void start(const shared_ptr<thread_state>& self) {
    // The thread's body holds a reference to this object, so the object outlives its owner when
    // stop() runs on the network thread and cannot join.
    thread_ = orv::thread(orv::thread::try_begin([self] { self->run(); }), ORV_HERE);
  }

  void stop() {
    {
      hidden::critical_section::scope held(stop_lock_);
      stop_request_ |= 1;
    }
    // The request bit is stored before the event is set, so the thread that wakes finds it.
    wake_up_->set();
    // Joining from the network thread would make it wait for itself. This case arises when the
    // last reference to the shared state is dropped by code running on that thread.
    if (is_network_thread()) {
      thread_.reset();  // the thread ends after its current turn
    } else {
      thread_.join();
    }
  }

  // `current_` is per thread and set by run(), so the network thread of another group compares
  // unequal too.
  bool is_network_thread() const noexcept { return current_ == this; }

  // The raw pointer stays good while ownership moves from list to list, because only the owning
  // pointer moves and not the record.
  socket_record* add_created(auto_ptr<socket_record>&& record) {
    socket_record* added = record.get();
    hidden::critical_section::scope held(created_lock_);
    created_.push_back(std::move(record));
    return added;
  }

  // Does nothing for a record that has already left created_, which is how a second callback
  // installation passes through harmlessly.
  void register_socket(socket_record* record) {
    hidden::critical_section::scope held(created_lock_);
    for (i32 i = 0; i < created_.size(); ++i) {
      if (created_[i].get() != record) continue;
      auto_ptr<socket_record> moved = std::move(created_[i]);
      created_.erase(i, 1);
      // Taken inside created_lock_, so the order is created, then waiting. The move is complete
      // before close_socket() can search created_ again.
      hidden::critical_section::scope nested(to_register_lock_);
      to_register_.push_back(std::move(moved));
      // One signal per filling is enough: the thread takes the whole list at once, so later items
      // are picked up with the first.
      if (to_register_.size() == 1) signal();
      return;
    }
  }

  // The same record may be queued several times; pending_pass() removes the duplicates.
  void schedule_update(socket_record* record) {
    hidden::critical_section::scope held(pending_lock_);
    pending_.push_back(record);
    // The thread checks the list before it waits, so its own requests need
    // no wake-up.
    if (pending_.size() == 1 && !is_network_thread()) signal();
  }

  // Closes in one of two ways. A record still on the first two lists is destroyed here, and its
  // destructor closes the descriptor. Otherwise the close bit is set and the network thread does
  // the rest; a caller on another thread waits for a callback already running, so after the return
  // none runs or starts for this record.
  void close_socket(socket_record* record) {
    auto_ptr<socket_record> unregistered = take_from(to_register_lock_, to_register_, record);
    if (!unregistered) unregistered = take_from(created_lock_, created_, record);
    if (unregistered) return;  // never watched: closed here and now
    bool busy;
    u64 calls_before = 0;
    {
      // The pending lock is taken before the record's and held over both steps. Closing needs two
      // passes, and each takes this lock, so the thread cannot finish closing and free the record
      // between the flag being set and the pointer being queued.
      hidden::critical_section::scope held(pending_lock_);
      hidden::critical_section::scope record_held(record->lock);
      record->flags |= thread_flag::close_requested;
      // On the network thread the running callback may be the caller itself, and waiting for it
      // would not end.
      busy = record->calling && !is_network_thread();
      record->close_waiting = busy;
      // The thread calls one callback at a time: the next call to end is
      // this record's. (The record may be gone by then; only the count is read.)
      calls_before = calls_ended_count_.load();
      // Without this bit the record is still on its way through register_new(), which puts it on
      // rearm_; the pending pass finds the close bit there, so nothing needs queueing.
      if ((record->flags & thread_flag::registered) != 0) {
        pending_.push_back(record);
        if (pending_.size() == 1 && !is_network_thread()) signal();
      }
    }
    if (!busy) return;
    std::unique_lock<std::mutex> held(calls_lock_);
    calls_ended_.wait(held, [&] { return calls_ended_count_.load() != calls_before; });
  }

  void construct_object(background_object::holder& object) {
    if (is_network_thread()) {
      run_guarded(kRunFunction, [&] { object.construct(dispatcher_); });
      return;
    }
    // Only the holder's address is queued, so the holder must stay in place until the network
    // thread has dealt with it.
    append_and_signal(construct_lock_, construct_, &object);
  }

  void destroy_object(background_object::holder& object) {
    if (is_network_thread()) {
      run_guarded(kRunFunction, [&] { object.destroy(); });
      return;
    }
    append_and_signal(destroy_lock_, destroy_, &object);
  }

 private:
  static thread_local thread_state* current_;

  void signal() { wake_up_->set(); }

  template <class T>
  void append_and_signal(hidden::critical_section& lock, array<T>& list, T item) {
    hidden::critical_section::scope held(lock);
    list.push_back(item);
    if (list.size() == 1) signal();
  }

  // Ownership goes to the caller, so the record is destroyed after the list's lock is released. An
  // empty pointer means the record was not on the list.
  static auto_ptr<socket_record> take_from(hidden::critical_section& lock, array<auto_ptr<socket_record>>& list,
                                           socket_record* record) {
    hidden::critical_section::scope held(lock);
    for (i32 i = 0; i < list.size(); ++i) {
      if (list[i].get() != record) continue;
      auto_ptr<socket_record> taken = std::move(list[i]);
      list.erase(i, 1);
      return taken;
    }
    return auto_ptr<socket_record>();
  }

  bool has_pending() {
    hidden::critical_section::scope held(pending_lock_);
    return !pending_.empty();
  }

  void run() {
    current_ = this;
    report(kRunFunction, "\nThread started.");
    bool failed = true;
    string reason;
    try {
      loop();
      failed = false;
    } catch (const exception& failure) {
      failure.what(reason);
    } catch (...) {
      reason = "Unknown exception.";
    }
    // Done after a requested stop as well as after a failure, so owners of sockets that are still
    // open hear of it either way.
    exit_registered();
    if (failed) {
      if (auto log = incident::debug(ORV_HERE)) {
        log.append_message(kRunFunction).append_message("\nExiting thread because of unrecoverable error condition.");
        log.set_string_attribute("Reason", reason);
      }
    }
    // Cleared last: callbacks made by exit_registered() must still count as running on the network
    // thread, or a close_socket() from inside one would wait for itself.
    current_ = nullptr;
  }

  void loop() {
    poll_event events[64];
    while (true) {
      i64 wait_ms = dispatcher_->dispatch();
      // Requests made on this thread do not set the event, so any record still queued turns the
      // wait into a mere look at the watch.
      if (!recheck_.empty() || !rearm_.empty() || has_pending()) wait_ms = 0;
      i32 failure = 0;
      const i32 count = watch_.wait(events, static_cast<i32>(wait_ms), failure);
      if (count < 0) win::throw_platform_exception(static_cast<u32>(failure), ORV_HERE, "epoll_wait()", true);
      // The wait ran out with nothing to do for sockets; the next turn starts with the dispatcher,
      // whose result set the length of the wait.
      if (count == 0 && recheck_.empty() && rearm_.empty() && !has_pending()) continue;
      bool woken = false;
      for (i32 i = 0; i < count; ++i) {
        if (events[i].token == &wake_up_token_) {
          woken = true;
          continue;
        }
        // Apart from the wake-up's, a token is the record pointer that arm() gave to the watch.
        socket_record* record = static_cast<socket_record*>(events[i].token);
        call_back(*record, handle_network_events(*record, read_events(*record, events[i].bits)));
        // Anything but a plain read report may change what to watch.
        if ((events[i].bits & ~poll_bits::readable) != 0) rearm_.push_back(record);
      }
      if (woken) take_wake_up_lists();
      look_again();
      if (stop_requested()) {
        report(kRunFunction, "\nExiting thread as requested.");
        return;
      }
      register_new();
      // Runs after the reports of this turn are used up, since it and compact() can free records
      // that the `events` array still points to.
      const bool closed = pending_pass();
      if (closed) compact();
    }
  }

  // What a readiness report means; a pending error is read (and cleared)
  // only when the report or a connect in progress asks for it.
  network_events read_events(socket_record& record, u32 bits) {
    network_events events;
    // Only a write, hang-up or error report can end a connect.
    bool connecting = false;
    if ((bits & (poll_bits::writable | poll_bits::failure | poll_bits::hangup)) != 0) {
      hidden::critical_section::scope held(record.lock);
      connecting = (record.flags & thread_flag::connect_in_progress) != 0;
    }
    events.read = (bits & poll_bits::readable) != 0;
    events.write = (bits & poll_bits::writable) != 0;
    // Writability without a pending error means the connect succeeded; with one, the same report
    // means it failed, which the code below tells apart.
    events.connect = connecting && (bits & (poll_bits::writable | poll_bits::failure | poll_bits::hangup)) != 0;
    if (record.kind == socket_kind::stream && (bits & (poll_bits::read_hangup | poll_bits::hangup)) != 0) {
      events.close = true;
      // From now on arm() leaves the peer's hang-up out of the interest.
      record.hangup_seen = true;
    }
    if ((bits & poll_bits::failure) == 0 && !events.connect) return events;
    i32 pending = 0;
    if (win::network::pending_error(record.handle, pending) != 0 || pending == 0) return events;
    if (connecting) {
      events.error_number = pending;
      events.error_text = kConnectEventText;
    } else if (record.kind == socket_kind::stream) {
      events.close = true;
      events.error_number = pending;
      events.error_text = kCloseEventText;
    }
    // A datagram socket's pending error is an ICMP report about some earlier
    // destination (port or host unreachable): reading it cleared it, and the
    // socket goes on.
    return events;
  }

  // Turns a report into flag changes; yields the callback to call, if any.
  shared_ptr<const flags_callback> handle_network_events(socket_record& record, const network_events& events) {
    hidden::critical_section::scope held(record.lock);
    u32& flags = record.flags;
    // Once closing is requested no further callback is taken, which is what lets close_socket()
    // wait for at most the one in progress.
    if ((flags & thread_flag::close_requested) != 0) return {};
    if ((flags & socket_flag::error) != 0) {
      // A failed socket gets one more call if its owner has not been told yet; whichever of this
      // function, pending_pass() and exit_registered() clears the bit first makes that call.
      const bool owed = (flags & thread_flag::failure_to_notify) != 0;
      flags &= ~thread_flag::failure_to_notify;
      return owed ? take_callback_locked(record) : shared_ptr<const flags_callback>();
    }
    if (events.error_number != 0) {
      record.record_failure_locked(events.error_number, {}, events.error_text, ORV_HERE);
      return take_callback_locked(record);
    }
    const u32 before = flags;
    // A would-block bit with its want bit waits for a real report, while one without it is cleared
    // at any look. For example, after request_flags() sets read_would_block alone, an empty report
    // clears it and the owner is called; with want_read set too, both bits stay. The write side
    // works the same way.
    if (events.read || events.close) {
      flags &= ~(socket_flag::read_would_block | thread_flag::want_read);
    } else if ((flags & thread_flag::want_read) == 0) {
      flags &= ~socket_flag::read_would_block;
    }
    if (events.write || events.connect) {
      flags &= ~(socket_flag::write_would_block | thread_flag::want_write | thread_flag::connect_in_progress);
    } else if ((flags & thread_flag::want_write) == 0) {
      flags &= ~socket_flag::write_would_block;
    }
    // An unchanged word means no call, so a read report that nobody waits for costs the owner
    // nothing.
    return flags != before ? take_callback_locked(record) : shared_ptr<const flags_callback>();
  }

  // Under the record's lock: the callback to call now, the record marked as
  // being called back.
  static shared_ptr<const flags_callback> take_callback_locked(socket_record& record) {
    // Returning before `calling` is set matters: that mark is cleared only by call_back(), which
    // does nothing when given no callback.
    if (!record.callback || record.callback->empty()) return {};
    record.calling = true;
    return record.callback;
  }

  // Calls a callback taken with take_callback_locked(), then wakes an owner
  // that waits to close the socket.
  void call_back(socket_record& record, const shared_ptr<const flags_callback>& changed) noexcept {
    if (!changed) return;
    // Runs without the record's lock, so the callback may use this same socket. The shared
    // reference keeps the callable alive even if install_callback() replaces it meanwhile.
    run_guarded(kRunFunction, [&] { (*changed)(flags_changed_parameters{}); });
    bool waiting;
    {
      hidden::critical_section::scope held(record.lock);
      // The mark is cleared and the count raised under one lock. A closer that saw `calling` set
      // under that lock has therefore read the count before this call's increment.
      record.calling = false;
      waiting = record.close_waiting;
      calls_ended_count_.fetch_add(1);
    }
    if (!waiting) return;
    // With this lock held, a closer is either still to test the count, and will see it moved, or
    // already waiting, and gets the notification.
    std::lock_guard<std::mutex> held(calls_lock_);
    calls_ended_.notify_all();
  }

  void take_wake_up_lists() {
    // Reset before the lists are taken: a signal that comes in between leaves the event set and
    // costs one extra turn, where the opposite order could lose it.
    wake_up_->reset();
    array<background_object::holder*> going;
    {
      hidden::critical_section::scope held(destroy_lock_);
      // Swapping the list out keeps the lock free while the objects' own code runs, so that code
      // may queue further objects.
      std::swap(going, destroy_);
    }
    for (i32 i = going.size(); i-- > 0;) {
      background_object::holder* object = going[i];
      run_guarded(kRunFunction, [&] { object->destroy(); });
    }
    array<background_object::holder*> coming;
    {
      hidden::critical_section::scope held(construct_lock_);
      std::swap(coming, construct_);
    }
    for (i32 i = coming.size(); i-- > 0;) {
      background_object::holder* object = coming[i];
      run_guarded(kRunFunction, [&] { object->construct(dispatcher_); });
    }
    dispatcher_->take_in();
  }

  // Records whose owner asked for a condition that may already hold: looked
  // at without an event, as if their watch had fired with nothing.
  void look_again() {
    if (recheck_.empty()) return;
    array<socket_record*> records;
    std::swap(records, recheck_);
    // An empty report clears only would-block bits that have no want bit, and calls the owner if
    // that changed the word.
    for (socket_record* record : records) call_back(*record, handle_network_events(*record, network_events{}));
  }

  bool stop_requested() {
    hidden::critical_section::scope held(stop_lock_);
    const bool stop = (stop_request_ & 1) != 0;
    // Reading takes the request, so a stop is reported once.
    stop_request_ = 0;
    return stop;
  }

  void register_new() {
    {
      hidden::critical_section::scope held(to_register_lock_);
      if (to_register_.empty()) return;
      std::swap(scratch_, to_register_);
    }
    for (i32 i = 0; i < scratch_.size(); ++i) {
      socket_record* record = scratch_[i].get();
      registered_.push_back(std::move(scratch_[i]));
      {
        hidden::critical_section::scope held(record->lock);
        // Until this bit is set, other threads only change the flag word and do not queue the
        // record; nothing is lost, since the pass below reads the whole word.
        record->flags |= thread_flag::registered;
      }
      // Sends the record through pending_pass() in this same turn, which puts it into the watch
      // for the first time.
      rearm_.push_back(record);
    }
    scratch_.clear();
  }

  // Returns whether a descriptor was closed.
  bool pending_pass() {
    array<socket_record*> records;
    std::swap(records, rearm_);
    {
      hidden::critical_section::scope held(pending_lock_);
      records.append(pending_.ref());
      pending_.clear();
    }
    if (records.empty()) return false;
    // Needed for more than speed: a record listed twice would get its closing bit from the first
    // entry and be closed by the second, within a single pass.
    sort_unique(records);
    bool closed = false;
    for (i32 i = records.size(); i-- > 0;) {
      socket_record& record = *records[i];
      u32 word;
      bool repoll;
      shared_ptr<const flags_callback> changed;
      {
        hidden::critical_section::scope held(record.lock);
        u32& flags = record.flags;
        if ((flags & thread_flag::closing) != 0) {
          close_descriptor(record);
          closed = true;
          continue;
        }
        if ((flags & thread_flag::close_requested) != 0) {
          // Closing takes a second pass: a report already taken from the
          // watch may still name this record in this turn.
          flags |= thread_flag::closing;
          rearm_.push_back(&record);
          continue;
        }
        if ((flags & socket_flag::error) != 0) {
          // A failed record needs no watch, so it is skipped unless its owner is owed the failure
          // or someone posted a change.
          if ((flags & (thread_flag::failure_to_notify | socket_flag::posted_flags_changed)) == 0) continue;
          flags &= ~thread_flag::failure_to_notify;
        }
        // Copied before the posted bit is cleared, because the copy decides below whether to call.
        // A post that arrives during the callback sets the bit anew and leads to another call.
        word = flags;
        flags &= ~socket_flag::posted_flags_changed;
        repoll = record.repoll;
        record.repoll = false;
        if ((word & (socket_flag::posted_flags_changed | socket_flag::error)) != 0) {
          changed = take_callback_locked(record);
        }
      }
      // Called without the record's lock, which arm() takes itself when the watch refuses the
      // descriptor.
      if ((word & socket_flag::error) == 0) arm(record, word, repoll);
      call_back(record, changed);
    }
    return closed;
  }

  // Sets the watch from the record's wishes: always readable (reports are
  // edges, one per new datagram or segment, so an unwanted one costs a
  // turn and nothing more), writable while a write or connect waits, the
  // peer's end of sending until it came. A read or write that blocked on
  // another thread asks for a fresh look (`repoll`): what arrived while it
  // was blocking may have been reported before anyone waited for it. A wish
  // that needs no waiting (a would-block bit without its want bit) is looked
  // at on the next turn.
  void arm(socket_record& record, u32 word, bool repoll) {
    u32 interest = poll_bits::readable;
    if (record.kind == socket_kind::stream && !record.hangup_seen) interest |= poll_bits::read_hangup;
    if ((word & thread_flag::want_write) != 0) {
      interest |= poll_bits::writable;
    } else if ((word & (socket_flag::read_would_block | socket_flag::write_would_block)) != 0) {
      // This also catches a read that has its want bit. Its extra look changes nothing and does
      // not queue the record again, so the thread does not spin.
      recheck_.push_back(&record);
    }
    // An unchanged interest saves the system call, unless a fresh look was asked for.
    if (record.in_poller && interest == record.armed && !repoll) return;
    const i32 failed = watch_.arm(record.handle, &record, interest, !record.in_poller);
    if (failed != 0) {
      hidden::critical_section::scope held(record.lock);
      if (record.record_failure_locked(failed, {}, "epoll_ctl()", ORV_HERE)) {
        // The owner is told on the next turn: rearm_ is no longer empty, so the wait is zero and
        // the pass finds the failure still owed.
        record.flags |= thread_flag::failure_to_notify;
        rearm_.push_back(&record);
      }
      return;
    }
    record.in_poller = true;
    record.armed = interest;
  }

  void close_descriptor(socket_record& record) {
    // The watch lets go before the descriptor is closed, since afterwards the number may belong to
    // something else.
    if (record.in_poller) watch_.remove(record.handle);
    record.in_poller = false;
    win::network::close_socket(record.handle);
    // The invalid handle is what compact() looks for, and it keeps the destructor from closing
    // again.
    record.handle = win::network::invalid_socket;
  }

  static void sort_unique(array<socket_record*>& records) {
    // Sorting by address brings equal pointers together. For example b, a, b becomes a, b, b; two
    // entries are kept and one is popped.
    std::sort(records.data(), records.data() + records.size());
    i32 kept = 0;
    for (i32 i = 0; i < records.size(); ++i) {
      if (kept == 0 || records[kept - 1] != records[i]) records[kept++] = records[i];
    }
    records.pop_back_n(records.size() - kept);
  }

  // Moves live records to the front in their old order and destroys the closed ones at the tail.
  // With A, closed, B the third entry is swapped into slot 1, `kept` ends at 2 and one record is
  // popped.
  void compact() {
    i32 kept = 0;
    const i32 before = registered_.size();
    for (i32 i = 0; i < before; ++i) {
      if (registered_[i]->handle == win::network::invalid_socket) continue;
      if (kept != i) std::swap(registered_[kept], registered_[i]);
      ++kept;
    }
    registered_.pop_back_n(before - kept);
    if (auto log = incident::debug(ORV_HERE)) {
      log.append_message(kRunFunction).append_message("\nClosed some sockets.");
      log.set_int_attribute("Closed Socket Count", before - kept);
      log.set_int_attribute("Active Socket Count", kept);
    }
  }

  // The thread is ending: owners learn that their sockets are dead.
  void exit_registered() {
    for (i32 i = registered_.size(); i-- > 0;) {
      socket_record& record = *registered_[i];
      if (record.in_poller) watch_.remove(record.handle);
      record.in_poller = false;
      shared_ptr<const flags_callback> changed;
      {
        hidden::critical_section::scope held(record.lock);
        u32& flags = record.flags;
        if ((flags & thread_flag::close_requested) != 0) continue;
        // A socket that was well gets a general error. One that had already failed keeps its own
        // errors and is called only if its owner has not heard yet.
        if ((flags & socket_flag::error) == 0) {
          flags |= socket_flag::error;
          record.errors.add(socket_error::domain(), socket_error::general, ORV_HERE);
        } else if ((flags & thread_flag::failure_to_notify) == 0) {
          continue;
        } else {
          flags &= ~thread_flag::failure_to_notify;
        }
        changed = take_callback_locked(record);
      }
      call_back(record, changed);
    }
  }

  shared_ptr<win::event> wake_up_;
  shared_ptr<message_dispatcher> dispatcher_;
  poller watch_;
  char wake_up_token_ = 0;  // its address marks the wake-up in the watch's reports
  orv::thread thread_;

  hidden::critical_section created_lock_;  // guards created_
  // Records that have no callback installed yet; the network thread does not touch them.
  array<auto_ptr<socket_record>> created_;
  hidden::critical_section to_register_lock_;  // guards to_register_
  array<auto_ptr<socket_record>> to_register_;
  hidden::critical_section pending_lock_;  // guards pending_
  array<socket_record*> pending_;
  hidden::critical_section construct_lock_;  // guards construct_
  array<background_object::holder*> construct_;
  hidden::critical_section destroy_lock_;  // guards destroy_
  array<background_object::holder*> destroy_;
  hidden::critical_section stop_lock_;  // guards stop_request_
  u32 stop_request_ = 0;
  // An owner closing a socket whose callback runs waits here for the count
  // of ended callbacks to move.
  std::mutex calls_lock_;
  std::condition_variable calls_ended_;
  // Counts ended callbacks of the whole thread, not of one record, so a closer can watch it
  // without touching a record that may be freed.
  std::atomic<u64> calls_ended_count_{0};

  // The network thread's own.
  array<auto_ptr<socket_record>> registered_;
  // Empty between turns. Records pass through it so that to_register_lock_ is not held while each
  // record's lock is taken.
  array<auto_ptr<socket_record>> scratch_;
  array<socket_record*> rearm_;    // records to pass through the next pending pass
  array<socket_record*> recheck_;  // records to look at again on the next turn
};

thread_local socket_group_manager::shared::thread_state* socket_group_manager::shared::thread_state::current_ =
    nullptr;

// ---------------------------------------------------------------------------
// The shared state

socket_group_manager::shared::shared(clock* time_source) : thread_(make_shared<thread_state>(time_source)) {
  report(kSharedFunction, "\nStarting thread.");
  // The thread object receives its own shared pointer, which the thread keeps until it ends.
  thread_->start(thread_);
}

socket_group_manager::shared::~shared() {
  report(kStopFunction, "\nStopping thread.");
  thread_->stop();
  report(kStopFunction, "\nThread stopped.");
}

socket_record* socket_group_manager::shared::add_created(auto_ptr<socket_record>&& record) {
  return thread_->add_created(std::move(record));
}

void socket_group_manager::shared::register_socket(socket_record* record) {
  thread_->register_socket(record);
}

void socket_group_manager::shared::schedule_update(socket_record* record) {
  thread_->schedule_update(record);
}

void socket_group_manager::shared::close_socket(socket_record* record) {
  thread_->close_socket(record);
}

void socket_group_manager::shared::construct_object(const shared_ptr<shared>& self,
                                                    background_object::holder& object) {
  // The closure holds a reference to the shared state, so the thread is still there when the
  // object asks for its destruction. It is set before the object is queued, because construction
  // may begin at once.
  object.request_destruction = [self](background_object::holder& going) { self->thread_->destroy_object(going); };
  thread_->construct_object(object);
}

bool socket_group_manager::shared::is_network_thread() const noexcept {
  return thread_->is_network_thread();
}

u32 socket_group_manager::shared::flags(socket_record& record) {
  hidden::critical_section::scope held(record.lock);
  return record.flags;
}

// Returns the flags as they were when the callback went in, so the caller can tell whether the
// socket was already ready.
u32 socket_group_manager::shared::install_callback(socket_record& record, flags_callback&& changed) {
  shared_ptr<const flags_callback> installed = make_shared<flags_callback>(std::move(changed));
  shared_ptr<const flags_callback> previous;
  u32 word;
  {
    hidden::critical_section::scope held(record.lock);
    // Moved into a local declared outside the lock's scope, so an old callback that dies here does
    // so without the record's lock held.
    previous = std::move(record.callback);
    record.callback = std::move(installed);
    word = record.flags;
  }
  thread_->register_socket(&record);
  return word;
}

// Callers can set only the two would-block bits; others are masked off. Asking for a bit that is
// already set changes nothing and schedules nothing.
void socket_group_manager::shared::request_flags(socket_record& record, u32 bits) {
  bits &= socket_flag::read_would_block | socket_flag::write_would_block;
  bool schedule;
  {
    hidden::critical_section::scope held(record.lock);
    const u32 before = record.flags;
    record.flags |= bits;
    schedule = record.flags != before && (record.flags & thread_flag::registered) != 0;
  }
  if (schedule) thread_->schedule_update(&record);
}

void socket_group_manager::shared::errors(socket_record& record, error_stack& out) {
  hidden::critical_section::scope held(record.lock);
  out.append(record.errors.entries());
}

// Marks a socket as failed from outside the network thread's own checks. If it has failed before,
// the new errors are dropped and the first ones stay.
void socket_group_manager::shared::fail(socket_record& record, error_stack&& failures) {
  error_stack taken = std::move(failures);
  bool schedule;
  {
    hidden::critical_section::scope held(record.lock);
    if ((record.flags & socket_flag::error) != 0) return;
    record.flags |= socket_flag::error | thread_flag::failure_to_notify;
    // The record's previous list ends up in `taken` and is freed after the lock is released.
    std::swap(record.errors, taken);
    schedule = (record.flags & thread_flag::registered) != 0;
  }
  if (schedule) thread_->schedule_update(&record);
}

void socket_group_manager::shared::post_flags_changed(socket_record& record) {
  bool schedule;
  {
    hidden::critical_section::scope held(record.lock);
    // Posts made before the thread's next pass merge into one: two in a row give a single
    // callback.
    if ((record.flags & socket_flag::posted_flags_changed) != 0) return;
    record.flags |= socket_flag::posted_flags_changed;
    schedule = (record.flags & thread_flag::registered) != 0;
  }
  if (schedule) thread_->schedule_update(&record);
}

// ---------------------------------------------------------------------------
// The manager

socket_group_manager::socket_group_manager(string_const_ref name, clock* time_source)
    : name_(name), state_(make_shared<shared>(time_source)) {}

// Dropping `state_` stops the thread only if this was the last reference; a background object's
// destruction closure may hold another.
socket_group_manager::~socket_group_manager() = default;

}  // namespace orv::network::low_latency::platform
