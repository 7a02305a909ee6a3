// orv_message.h: messages, dispatchers and notifiers.
//
// Everything that must happen later, or on the logic thread, is a message: a
// heap object with one operation, handle(), handed over whole (through
// `orv::auto_ptr`) to a dispatcher, which runs it on its own thread when it
// is due and destroys it afterwards, when it is cancelled, or when the
// dispatcher goes. Post kinds:
//   0  run once, as soon as possible, after every kind-0 message posted before;
//   1  run once, no earlier than the delay (ms) after the post;
//   2  run every period (ms) until cancelled, the same object each time.
// Each post returns an id (a u32 counter starting at 1, wrapping); owner and
// tag are opaque pointers compared by identity, by which pending messages are
// cancelled in groups (a null owner or tag cancels nothing). A message is
// removed from the pending set before it runs, so its handler may post and
// cancel freely; cancelling destroys at once; a cancelled message never runs.
//
// A notifier is the member through which an object posts on its own behalf
// (its address is the owner of every message it posts) and which takes all of
// them back when it is destroyed, so no message of a destroyed owner runs.
// A notifier without a dispatcher posts to the process message loop
// (orv_message_loop.h).
// Thread: everything belongs to the dispatcher's thread except
//   `multi_thread_context::post`, the one entry from other threads.
// Errors: posting fails only as the dispatcher fails (the message is then
//   destroyed, never leaked); cancels and the notifier's destructor never fail.
#pragma once

#include <utility>

#include "orv_auto_ptr.h"
#include "orv_callback.h"
#include "orv_location.h"
#include "orv_types.h"

namespace orv {

class message {
 public:
  class dispatcher;

  // Post kinds.
  static constexpr u32 kind_immediate = 0;
  static constexpr u32 kind_delayed = 1;
  static constexpr u32 kind_repeating = 2;

  message() = default;
  explicit message(const orv::location& at) : where(at) {}
  message(const message&) = delete;
  message& operator=(const message&) = delete;
  virtual ~message() = default;

  // Runs the message on the dispatcher's thread.
  virtual void handle() = 0;

  // Where the message was made; reported when it runs too long.
  orv::location where;
};

class message::dispatcher {
 public:
  // The dispatcher's entry for other threads: a posted message runs later on
  // the dispatcher's thread as a kind-0 message with id 0 and no owner or tag
  // (so nothing can cancel it). Held through a shared pointer so that a
  // worker may keep it after the object that handed it out is gone.
  class multi_thread_context {
   public:
    virtual ~multi_thread_context() = default;
    virtual void post(auto_ptr<message>&& posted) = 0;
  };

  virtual ~dispatcher() = default;

  virtual u32 post(auto_ptr<message>&& posted, u32 delay_ms, u32 kind, const void* owner, const void* tag) = 0;
  // Returns the number of messages removed (0 or 1).
  virtual u32 cancel(u32 id) = 0;
  virtual void cancel_all(const void* owner) = 0;
  virtual void cancel_all_by_tag(const void* tag) = 0;
  virtual void cancel_owner_tag(const void* owner, const void* tag) = 0;
  virtual shared_ptr<multi_thread_context> get_multi_thread_context() = 0;
  // Runs `work` somewhere, then `completion` on this dispatcher's thread. This
  // base form posts both to the dispatcher itself, in that order.
  virtual void post_background_work(auto_ptr<message>&& work, auto_ptr<message>&& completion);

  // post() with kind 0 and no delay.
  static u32 post_now(dispatcher& target, auto_ptr<message>&& posted, const void* owner, const void* tag);
};

// A message that runs the callback (taken from the caller, left empty) once.
// Running a message made from an empty callback does nothing.
auto_ptr<message> make_fun_message(const orv::location& at, callback<void()>&& function);

// Posts messages on behalf of its owner and takes them back when it goes.
class notifier : noncopyable {
 public:
  notifier() = default;
  explicit notifier(shared_ptr<message::dispatcher> target)
      : dispatcher_(std::move(target)) {}
  // Deletes the pending message, then cancels everything posted; never throws.
  ~notifier();

  // Prepares the message that post() and post_pending_after() send, replacing
  // any prepared before.
  void set_pending(auto_ptr<message>&& prepared) { pending_ = std::move(prepared); }
  bool has_pending() const { return static_cast<bool>(pending_); }

  // Posts the prepared message (kind 0) and empties the slot; does nothing
  // when none is prepared, which folds a burst of events into one message.
  void post();
  // Posts the prepared message once after the delay.
  void post_pending_after(u32 delay_ms);
  void post(auto_ptr<message>&& posted);
  u32 post_with_tag(auto_ptr<message>&& posted, const void* tag);
  void post_after(auto_ptr<message>&& posted, u32 delay_ms);
  void post_repeating(auto_ptr<message>&& posted, u32 period_ms);
  // Removes every pending message posted through this notifier.
  void cancel_all();
  // cancel_all(), then deletes the prepared message.
  void cancel();
  shared_ptr<message::dispatcher::multi_thread_context> get_multi_thread_context();

 private:
  u32 send(auto_ptr<message>&& posted, u32 delay_ms, u32 kind, const void* tag);

  shared_ptr<message::dispatcher> dispatcher_;
  auto_ptr<message> pending_;
};

}  // namespace orv
