// orv_thread_server.h: thread servers, worker threads that take requests
// from the logic thread and hand the answers back to it.
//
// `orv::thread::server_base` is the machinery: a worker thread woken once
// per queued request (and once to stop) through a semaphore, a lock, a stop
// flag, and the owner's link, over which the worker asks the owner's thread
// to take results: every notify_owner() posts one delivery through the
// process message loop's multi-thread context, and each delivery runs
// deliver() on the loop thread. A stopped server's link is cut, so
// deliveries still queued then run nothing.
//
// `orv::thread::server<Request, Response>` is the request/response server on
// top of it:
//   orv::thread::server<query, answer> resolver([] { return make_worker(); });
//   auto_ptr<orv::handle> pending = resolver.post(q, [](query& q, answer& a) { ... });
// The factory makes the worker object on the worker thread; the worker's
// process() fills the response of one request at a time, in posting order,
// and may poll job::is_cancelled(). The completion runs on the loop thread
// with the request and the response. Destroying the request's handle cancels
// it: a request not yet taken is dropped unprocessed, a finished response is
// destroyed undelivered, and the completion never runs.
// The server object, every request handle and every delivery in progress
// hold the server; the last of them stops it (the worker is woken, sees the
// stop flag, ends and is joined) and destroys it with what is still queued.
// Owns: the worker thread, the worker object (on the worker thread), the
//   queued requests and responses and the completions.
// Thread: loop-bound: servers are made, used, and released on the thread of
//   the process message loop (orv_message_loop.h); only the worker's
//   operations run on the worker thread.
// Errors: making a server throws "orv::thread::try_begin failed" when no
//   thread starts, and the platform exception when the system refuses its
//   semaphore. An exception escaping the worker's process() ends the worker
//   loop quietly (later requests are never answered); an exception escaping
//   a completion is caught and reported by the message loop.
#pragma once

#include <utility>

#include "orv_array_map.h"
#include "orv_auto_ptr.h"
#include "orv_callback.h"
#include "orv_critical_section.h"
#include "orv_fifo.h"
#include "orv_message.h"
#include "orv_message_loop.h"
#include "orv_thread.h"

namespace orv {

namespace hidden {
struct server_link;
}  // namespace hidden

class thread::server_base : noncopyable {
 public:
  virtual ~server_base();

 protected:
  // On the loop thread: takes a reference on the process message loop and
  // links the server to it. No thread runs yet.
  server_base();

  // Called on the worker thread before its loop.
  virtual void on_thread_start() {}
  // Called on the worker thread once per wake-up that is not the stop.
  virtual void process() {}
  // Called on the worker thread when its loop ends.
  virtual void on_thread_end() {}
  // Called on the loop thread once per notify_owner().
  virtual void deliver() {}

  // Starts the worker loop; throws "orv::thread::try_begin failed".
  void start();
  // Wakes the worker once (after a request was queued).
  void wake() { wakeups_.release(); }
  // From the worker: asks the owner's thread for one deliver().
  void notify_owner();
  // The stop flag, read under the lock.
  bool is_stopping();
  // The same for a caller that holds the lock.
  bool is_stopping_locked() const { return stopping_; }
  // Sets the stop flag, wakes the worker, waits for its end and cuts the
  // link. The destructor of the most derived class calls it, so the worker
  // never runs a destroyed object's operations.
  void stop();
  hidden::critical_section& lock() { return lock_; }

 private:
  friend struct hidden::server_link;
  class worker_procedure;

  void worker_loop();

  message_loop loop_;  // keeps the loop alive while deliveries may come
  shared_ptr<hidden::server_link> link_;
  shared_ptr<message::dispatcher::multi_thread_context> owner_;
  hidden::critical_section lock_;
  bool stopping_ = false;  // guarded by lock_
  semaphore wakeups_{0};
  thread worker_;
};

template <class Request, class Response>
class thread::server : noncopyable {
  // Declared before job, which names it.
  class implementation;
  class request_handle;

 public:
  class job;

  // The object that processes requests on the worker thread.
  class worker_base {
   public:
    virtual ~worker_base() = default;
    // Fills work.response() for work.request().
    virtual void process(job& work) = 0;
  };

  using worker_factory = callback<auto_ptr<worker_base>()>;
  using completion = callback<void(Request& request, Response& response)>;

  // One request with its response, handed to the worker.
  class job : noncopyable {
   public:
    Request& request() noexcept { return request_; }
    Response& response() noexcept { return response_; }
    // Whether the answer is still wanted: false once the server stops or the
    // request's handle is destroyed.
    bool is_cancelled() const { return server_->is_cancelled(id_); }

   private:
    friend class server;
    job(typename server::implementation* owner, u32 id, Request&& request)
        : server_(owner), id_(id), request_(std::move(request)) {}

    typename server::implementation* server_;
    u32 id_;
    Request request_;
    Response response_{};
  };

  // Makes the server and starts its worker thread.
  explicit server(worker_factory factory) {
    auto_ptr<implementation> created(make_auto<implementation>(std::move(factory)));
    created->start_worker();
    impl_ = created.release();
  }
  // Drops the owner's hold; the last hold stops and destroys the server.
  ~server() { impl_->release(); }

  // Queues a request; the completion runs on the loop thread with its
  // response unless the returned handle was destroyed before.
  [[nodiscard]] auto_ptr<handle> post(Request request, completion done) {
    return impl_->post(std::move(request), std::move(done));
  }

 private:
  implementation* impl_ = nullptr;
};

template <class Request, class Response>
class thread::server<Request, Response>::implementation final : private thread::server_base {
 public:
  explicit implementation(worker_factory factory) : factory_(std::move(factory)) {}
  ~implementation() override { stop(); }

  void start_worker() { start(); }

  void hold() noexcept { ++holds_; }
  void release() noexcept {
    if (--holds_ == 0) delete this;
  }

  auto_ptr<handle> post(Request&& request, completion&& done) {
    const u32 id = next_id_;
    next_id_ = next_id_ == 0xFFFFFFFFu ? 1 : next_id_ + 1;
    auto_ptr<job> record(new job(this, id, std::move(request)));
    auto_ptr<handle> result(make_auto<request_handle>(this, id));
    {
      hidden::critical_section::scope held(lock());
      callbacks_.set(id, std::move(done));
      try {
        requests_.push(std::move(record));
      } catch (...) {
        callbacks_.erase_key(id);
        throw;
      }
    }
    wake();
    return result;
  }

  bool is_cancelled(u32 id) {
    hidden::critical_section::scope held(lock());
    return is_stopping_locked() || callbacks_.find(id) == nullptr;
  }

  // From a destroyed request handle: the completion goes (outside the lock).
  void forget(u32 id) {
    completion dropped;
    hidden::critical_section::scope held(lock());
    const i32 at = callbacks_.index_of(id);
    if (at == callbacks_.size()) return;
    dropped = std::move(callbacks_.at_index(at).value);
    callbacks_.erase(at);
  }

 private:
  // Keeps the server alive while a completion runs (it may destroy its own
  // handle or the server object).
  class hold_scope : ::orv::noncopyable {
   public:
    explicit hold_scope(implementation* held) : held_(held) { held_->hold(); }
    ~hold_scope() { held_->release(); }

   private:
    implementation* held_;
  };

  void on_thread_start() override { worker_ = factory_(); }
  void on_thread_end() override { worker_.reset(); }

  void process() override {
    auto_ptr<job> taken;
    {
      hidden::critical_section::scope held(lock());
      if (requests_.empty()) return;
      taken = requests_.pop();
      // Requests of a stopping server, and those whose handle is gone, are
      // dropped unprocessed.
      if (is_stopping_locked() || callbacks_.find(taken->id_) == nullptr) return;
    }
    worker_->process(*taken);
    {
      hidden::critical_section::scope held(lock());
      responses_.push(std::move(taken));
    }
    notify_owner();
  }

  void deliver() override {
    hold_scope holding(this);
    auto_ptr<job> taken;
    completion done;
    {
      hidden::critical_section::scope held(lock());
      if (responses_.empty()) return;
      taken = responses_.pop();
      const i32 at = callbacks_.index_of(taken->id_);
      if (at == callbacks_.size()) return;  // cancelled: destroyed undelivered
      done = std::move(callbacks_.at_index(at).value);
      callbacks_.erase(at);
    }
    done(taken->request_, taken->response_);
  }

  worker_factory factory_;
  u32 holds_ = 1;  // the server object's; loop thread only
  u32 next_id_ = 1;
  auto_ptr<worker_base> worker_;  // worker thread only
  // Guarded by lock().
  hidden::fifo<auto_ptr<job>> requests_;
  hidden::fifo<auto_ptr<job>> responses_;
  array_map<u32, completion> callbacks_;
};

template <class Request, class Response>
class thread::server<Request, Response>::request_handle final : public handle {
 public:
  request_handle(implementation* owner, u32 id) : server_(owner), id_(id) { server_->hold(); }
  ~request_handle() override {
    server_->forget(id_);
    server_->release();
  }

 private:
  implementation* server_;
  u32 id_;
};

}  // namespace orv
