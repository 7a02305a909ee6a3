/*
 * Checks that a job runs on a pool thread while its completion message arrives on the thread whose
 * message loop started it. A test starts a job, keeps the handle and pumps the loop until the
 * expected state is reached. Destroying the handle abandons the job, whether it is still queued or
 * already running, and must silence the notification. Locals that a job writes are atomic or
 * guarded by a mutex, because another thread reads them.
 */
#include "orv_background_work.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "orv_thread_pool.h"

namespace orv {
namespace {

class BackgroundWork : public testing::Test {
 protected:
  // The limit turns a lost notification into a false result instead of a hanging test.
  bool run_until(const callback<bool()>& done) { return message_loop::run_until(done, 5000); }
  message_loop loop_;
};

TEST_F(BackgroundWork, DeliversTheResultOnTheLoopThread) {
  const pid_t loop_thread = gettid();
  std::atomic<pid_t> job_thread{0};
  auto_ptr<background_work_handle<int>> job = background_work_handle<int>::start(
      [&job_thread] {
        job_thread = gettid();
        return 42;
      },
      ORV_HERE);
  // Plain variables are enough here: the completion runs on the loop thread, unlike the job, which
  // needs the atomic above.
  bool notified = false;
  pid_t notified_on = 0;
  job->set_completion(make_fun_message(ORV_HERE, [&] {
    notified = true;
    notified_on = gettid();
  }));
  EXPECT_TRUE(run_until([&] { return notified; }));
  EXPECT_TRUE(job->completed());
  EXPECT_EQ(job->result().value(), 42);
  EXPECT_NE(job_thread.load(), loop_thread);
  EXPECT_EQ(notified_on, loop_thread);

  // A notification set after completion is posted at once.
  bool late = false;
  job->set_completion(make_fun_message(ORV_HERE, [&] { late = true; }));
  EXPECT_TRUE(run_until([&] { return late; }));
}

TEST_F(BackgroundWork, VoidJobsReportSuccessThroughTheirContext) {
  auto_ptr<background_work_handle<void>> good =
      background_work_handle<void>::start([](background_work_context<void>& c) { c.set_succeeded(); }, ORV_HERE);
  // A job without a return value counts as failed unless it calls set_succeeded(), so an empty
  // body is enough.
  auto_ptr<background_work_handle<void>> bad =
      background_work_handle<void>::start([](background_work_context<void>&) {}, ORV_HERE);
  EXPECT_TRUE(run_until([&] { return good->completed() && bad->completed(); }));
  EXPECT_FALSE(good->context().failed);
  EXPECT_TRUE(bad->context().failed);
}

// An exception escaping a job is contained: the result stays empty and the
// completion still arrives.
TEST_F(BackgroundWork, ThrowingJobStillCompletes) {
  // The handler below captures nothing, so its counter needs static lifetime. It is reset because
  // a static keeps its value when the test is repeated in one process.
  static std::atomic<int> reported{0};
  reported = 0;
  const hidden::message_loop_reports saved = hidden::current_message_loop_reports();
  hidden::message_loop_reports reports = saved;
  reports.handler_failed = [](const location&, const exception*) { ++reported; };
  hidden::set_message_loop_reports(reports);
  auto_ptr<background_work_handle<int>> job =
      background_work_handle<int>::start([]() -> int { throw_general_exception("job failed", ORV_HERE); }, ORV_HERE);
  EXPECT_TRUE(run_until([&] { return job->completed(); }));
  // The previous handlers go back in place so that later tests do not count into `reported`.
  hidden::set_message_loop_reports(saved);
  EXPECT_TRUE(job->result().is_null());
  EXPECT_EQ(reported.load(), 1);
}

// Destroying the launcher before the pool starts the job: the job never runs
// and the owner's notification never runs.
TEST_F(BackgroundWork, AbandonedBeforeItStarts) {
  std::mutex gate;
  std::condition_variable opened;
  bool open = false;
  std::atomic<int> blocked{0};
  // One blocking job per pool thread leaves no thread for the job under test. The yield loop waits
  // until every blocker runs, and only then is the next job sure to stay queued.
  const i32 threads = hidden::pool_thread_count();
  array<auto_ptr<background_work_handle<void>>> blockers;
  for (i32 i = 0; i < threads; ++i) {
    blockers.push_back(background_work_handle<void>::start(
        [&](background_work_context<void>&) {
          ++blocked;
          std::unique_lock<std::mutex> held(gate);
          opened.wait(held, [&] { return open; });
        },
        ORV_HERE));
  }
  while (blocked.load() < threads) std::this_thread::yield();

  std::atomic<bool> ran{false};
  bool notified = false;
  auto_ptr<background_work_handle<int>> job = background_work_handle<int>::start(
      [&ran] {
        ran = true;
        return 1;
      },
      ORV_HERE);
  job->set_completion(make_fun_message(ORV_HERE, [&] { notified = true; }));
  job.reset();
  {
    std::lock_guard<std::mutex> held(gate);
    open = true;
  }
  opened.notify_all();
  // The blockers refer to the gate and the flag on this stack, so they must finish before the test
  // returns.
  EXPECT_TRUE(run_until([&] {
    for (const auto& b : blockers) {
      if (!b->completed()) return false;
    }
    return true;
  }));
  // That something does not happen cannot be waited for; this gives a stray message time to show
  // up.
  message_loop::pump_for(20);
  EXPECT_FALSE(ran.load());
  EXPECT_FALSE(notified);
}

// Destroying the launcher while the job runs: the result is ignored and the
// notification never runs; the context goes with the last message.
TEST_F(BackgroundWork, AbandonedWhileRunning) {
  std::atomic<bool> started{false};
  std::atomic<bool> release{false};
  bool notified = false;
  auto_ptr<background_work_handle<void>> job = background_work_handle<void>::start(
      [&](background_work_context<void>& c) {
        started = true;
        while (!release.load()) std::this_thread::yield();
        if (!c.is_cancelled()) c.set_succeeded();
      },
      ORV_HERE);
  job->set_completion(make_fun_message(ORV_HERE, [&] { notified = true; }));
  while (!started.load()) std::this_thread::yield();
  // `started` and `release` pin the job in its loop at this moment, so the handle goes away in the
  // middle of the run.
  job.reset();
  release = true;
  message_loop::pump_for(50);
  EXPECT_FALSE(notified);
}

}  // namespace
}  // namespace orv
