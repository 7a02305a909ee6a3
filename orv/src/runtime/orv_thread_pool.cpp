// The worker pool on standard threads: a FIFO of submissions under one
// mutex, workers waiting on a condition variable.
#include "orv_thread_pool.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "orv_exception.h"
#include "orv_fifo.h"
#include "orv_message_loop.h"

namespace orv::hidden {
namespace {

class pool {
 public:
  std::mutex lock;  // guards the rest, and the counts of every pool_work
  std::condition_variable work_ready;
  std::condition_variable work_done;
  fifo<pool_work*> queue;
  fifo<pool_work*> cancelled;  // where cancels put what they remove
  i32 threads = 0;

  void start_threads_locked() {
    if (threads != 0) return;
    threads = pool_thread_count();
    for (i32 i = 0; i < threads; ++i) std::thread([this] { serve(); }).detach();
  }

  void serve() {
    std::unique_lock<std::mutex> held(lock);
    while (true) {
      work_ready.wait(held, [this] { return !queue.empty(); });
      pool_work* work = queue.pop();
      // Counted as running before the lock is left, so that a cancel either
      // removes the submission or waits for it, never misses it.
      work->start_locked();
      held.unlock();
      work->run();
      held.lock();
      work->finish_locked();
      work_done.notify_all();
    }
  }
};

// The pool outlives static destruction: its threads may still be waiting.
pool& the_pool() {
  static immortal<pool> instance;
  return instance.value;
}

}  // namespace

i32 pool_thread_count() {
  const unsigned n = std::thread::hardware_concurrency();
  return n < 2 ? 2 : static_cast<i32>(n);
}

pool_work::pool_work(callback<void()> function) : function_(std::move(function)) {}

pool_work::~pool_work() {
  cancel_pending_and_wait();
}

void pool_work::submit() {
  pool& p = the_pool();
  {
    std::lock_guard<std::mutex> held(p.lock);
    p.start_threads_locked();
    p.queue.push(this);
    ++queued_;
  }
  p.work_ready.notify_one();
}

void pool_work::run() {
  try {
    function_();
  } catch (const exception& failure) {
    report_handler_failure(location(), &failure);
  } catch (...) {
    report_handler_failure(location(), nullptr);
  }
}

void pool_work::cancel_pending_and_wait() {
  pool& p = the_pool();
  std::unique_lock<std::mutex> held(p.lock);
  if (queued_ > 0) {
    p.queue.remove_if([this](pool_work* queued) { return queued == this; }, p.cancelled);
    p.cancelled.clear();
    queued_ = 0;
  }
  p.work_done.wait(held, [this] { return running_ == 0; });
}

}  // namespace orv::hidden
