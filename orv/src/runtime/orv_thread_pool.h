// orv_thread_pool.h: the process's pool of worker threads for background
// work, in place of the system thread pool.
// A `pool_work` is one kind of job: every submit() runs its function once on
// some pool thread; several submissions may run at once. Submissions start in
// the order they were made.
// Owns: the pool's threads (process-wide, started on first use, never
//   stopped: they wait for work until the process ends).
// Thread: thread-safe.
// Errors: an exception escaping a job is caught and reported as a failed
//   handler (orv_message_loop.h); the pool goes on.
#pragma once

#include "orv_callback.h"
#include "orv_types.h"

namespace orv::hidden {

class pool_work : noncopyable {
 public:
  explicit pool_work(callback<void()> function);
  // Drops the submissions not yet started and waits for the running ones.
  ~pool_work();

  void submit();
  // The same as the destructor, keeping the object usable.
  void cancel_pending_and_wait();

  // Called by the pool: start_locked() and finish_locked() under the pool's
  // lock, run() outside it.
  void start_locked() {
    --queued_;
    ++running_;
  }
  void run();
  void finish_locked() { --running_; }

 private:
  callback<void()> function_;
  i32 queued_ = 0;   // guarded by the pool's lock
  i32 running_ = 0;  // guarded by the pool's lock
};

// The number of pool threads: at least 2, else the number of processors.
i32 pool_thread_count();

}  // namespace orv::hidden
