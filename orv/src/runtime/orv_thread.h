// orv_thread.h: operating-system threads, semaphores, the calling thread's
// id and the per-thread registry slot.
//
// A thread runs one procedure object: try_begin() starts it and the new
// thread owns the procedure, calling run() once and deleting it afterwards.
//   orv::thread worker(orv::thread::try_begin(&work_loop, state), ORV_HERE);
//   ...
//   worker.join();
// The result of try_begin() and `orv::thread` own the thread's handle:
// destroying or resetting one closes the handle without waiting (the thread
// runs on, detached); join() waits for the thread's end and then closes it.
// Joining is the owner's business (a thread server joins its worker when it
// stops).
// An exception escaping run() is recorded as a "Bug" incident; it ends only
// that thread (the procedure is still deleted).
// Owns: the handle of the started thread (not the thread itself).
// Thread: the handle objects are thread-compatible; current_id() and the
//   registry slot are per calling thread.
// Errors: try_begin() never throws for a thread that cannot be started (the
//   result is empty and the procedure deleted); making an `orv::thread` from
//   an empty result throws `orv::general_exception` "orv::thread::try_begin
//   failed". A failing semaphore call throws `orv::win::platform_exception`
//   (after a Debug incident) with the text of the call it stands for.
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <type_traits>
#include <utility>

#include "orv_auto_ptr.h"
#include "orv_location.h"
#include "orv_types.h"

namespace orv {

class thread : noncopyable {
 public:
  class procedure;
  class begin_result;
  class semaphore;
  class server_base;
  template <class Request, class Response>
  class server;

  // Starts a thread that runs the procedure; an empty procedure starts
  // nothing. Without a thread the procedure is deleted here.
  [[nodiscard]] static begin_result try_begin(auto_ptr<procedure>&& body);
  // Starts a thread that calls function(args...) with copies of the
  // arguments made here.
  template <class F, class... Args>
  [[nodiscard]] static begin_result try_begin(F&& function, Args&&... args);

  // Holds no thread.
  thread() noexcept = default;
  // Takes over the started thread; throws "orv::thread::try_begin failed"
  // at `at` when the result holds none.
  thread(begin_result&& started, const location& at);
  thread(thread&& other) noexcept;
  thread& operator=(thread&& other) noexcept;
  // Closes the handle without waiting.
  ~thread() { reset(); }

  bool is_started() const noexcept { return started_; }
  // Waits without limit for the thread to end, then closes the handle. Never
  // call it on the thread itself. Does nothing when no thread is held.
  void join() noexcept;
  // Closes the handle without waiting; the thread runs on.
  void reset() noexcept;

  // The calling thread's system id.
  static u32 current_id() noexcept;

 private:
  pthread_t id_{};
  bool started_ = false;
};

// The thread body: run() is called once on the new thread, which then
// deletes the procedure.
class thread::procedure {
 public:
  virtual ~procedure() = default;
  virtual void run() = 0;
};

// The owning result of try_begin(): a started thread's handle or nothing.
class thread::begin_result : noncopyable {
 public:
  begin_result() noexcept = default;
  begin_result(begin_result&& other) noexcept : id_(other.id_), started_(other.started_) { other.started_ = false; }
  begin_result& operator=(begin_result&& other) noexcept;
  // Closes a held handle without waiting.
  ~begin_result() { reset(); }

  explicit operator bool() const noexcept { return started_; }
  void reset() noexcept;

 private:
  friend class thread;

  pthread_t id_{};
  bool started_ = false;
};

// A counting semaphore with the maximum count 0x7fffffff.
class thread::semaphore : noncopyable {
 public:
  explicit semaphore(u32 initial_count);
  ~semaphore();

  // Adds one to the count, waking one waiter.
  void release();
  // Waits without limit until the count is above 0, then takes one.
  void wait();

 private:
  sem_t semaphore_;
};

namespace hidden {

template <class F>
class function_procedure final : public thread::procedure {
 public:
  explicit function_procedure(F&& body) : body_(std::move(body)) {}
  void run() override { body_(); }

 private:
  F body_;
};

}  // namespace hidden

template <class F, class... Args>
thread::begin_result thread::try_begin(F&& function, Args&&... args) {
  auto call = [function = std::forward<F>(function), ... args = std::forward<Args>(args)]() mutable {
    function(std::move(args)...);
  };
  using body = hidden::function_procedure<decltype(call)>;
  return try_begin(auto_ptr<procedure>(make_auto<body>(std::move(call))));
}

}  // namespace orv
