#include "orv_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <utility>

#include "orv_exception.h"
#include "orv_message_loop.h"
#include "orv_test_incidents.h"
#include "orv_test_support.h"

namespace orv {
namespace {

using testing_support::failure_message;

// Records its run and its deletion, and can throw from run().
class probe final : public thread::procedure {
 public:
  enum class ending { normal, orv_failure, foreign_failure };

  probe(std::atomic<int>* ran, std::atomic<int>* deleted, ending how = ending::normal)
      : ran_(ran), deleted_(deleted), how_(how) {}
  ~probe() override { ++*deleted_; }
  void run() override {
    ++*ran_;
    if (how_ == ending::orv_failure) throw_general_exception("run failed", ORV_HERE);
    if (how_ == ending::foreign_failure) throw 42;
  }

 private:
  std::atomic<int>* ran_;
  std::atomic<int>* deleted_;
  ending how_;
};

TEST(Thread, RunsTheProcedureOnceAndDeletesItOnTheNewThread) {
  std::atomic<int> ran{0};
  std::atomic<int> deleted{0};
  thread worker(thread::try_begin(auto_ptr<thread::procedure>(new probe(&ran, &deleted))), ORV_HERE);
  EXPECT_TRUE(worker.is_started());
  worker.join();
  EXPECT_FALSE(worker.is_started());
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(deleted.load(), 1);
  worker.join();  // nothing held: no effect
}

TEST(Thread, FunctionFormCallsWithCopiesOfTheArguments) {
  std::string seen;
  u32 id = 0;
  std::string text = "copied";
  thread worker(thread::try_begin(
                    [&seen, &id](std::string value, int n) {
                      seen = value + std::to_string(n);
                      id = thread::current_id();
                    },
                    text, 7),
                ORV_HERE);
  text = "changed";  // after try_begin: the thread has its own copy
  worker.join();
  EXPECT_EQ(seen, "copied7");
  EXPECT_NE(id, 0u);
  EXPECT_NE(id, thread::current_id());
}

TEST(Thread, EmptyProcedureStartsNothingAndTheThreadRefusesIt) {
  thread::begin_result result = thread::try_begin(auto_ptr<thread::procedure>());
  EXPECT_FALSE(result);
  EXPECT_EQ(failure_message([&] { thread refused(std::move(result), ORV_HERE); }), "orv::thread::try_begin failed");
}

// An escaping exception ends only its own thread, the procedure is deleted,
// and the failure is recorded as a "Bug" incident with its description.
TEST(Thread, EscapingExceptionIsRecordedAndEndsOnlyThatThread) {
  message_loop loop;
  testing_support::incident_log incidents;
  for (const probe::ending how : {probe::ending::orv_failure, probe::ending::foreign_failure}) {
    std::atomic<int> ran{0};
    std::atomic<int> deleted{0};
    thread worker(thread::try_begin(auto_ptr<thread::procedure>(new probe(&ran, &deleted, how))), ORV_HERE);
    worker.join();
    EXPECT_EQ(ran.load(), 1);
    EXPECT_EQ(deleted.load(), 1);
  }
  incidents.deliver();
  const auto bugs = incidents.with_message("Unhandled exception in a thread's run function");
  ASSERT_EQ(bugs.size(), 2u);
  for (const auto& bug : bugs) EXPECT_EQ(bug->severity, incident::bug_severity);
  EXPECT_NE(std::string(bugs[0]->details.c_str()).find("run failed"), std::string::npos);
  EXPECT_EQ(std::string(bugs[1]->details.c_str()), "exception outside the orv family");
}

TEST(Thread, ClosingWithoutJoinLeavesTheThreadRunning) {
  thread::semaphore go(0);
  thread::semaphore done(0);
  std::atomic<bool> finished{false};
  {
    thread worker(thread::try_begin([&] {
                    go.wait();
                    finished = true;
                    done.release();
                  }),
                  ORV_HERE);
    thread moved(std::move(worker));
    EXPECT_FALSE(worker.is_started());
    EXPECT_TRUE(moved.is_started());
  }  // closed (detached) while the thread still waits
  go.release();
  done.wait();
  EXPECT_TRUE(finished.load());
}

TEST(Semaphore, CountsEveryReleaseAcrossThreads) {
  constexpr int kReleases = 1000;
  thread::semaphore counted(2);
  counted.wait();
  counted.wait();  // the initial count
  thread producer(thread::try_begin([&] {
                    for (int i = 0; i < kReleases; ++i) counted.release();
                  }),
                  ORV_HERE);
  for (int i = 0; i < kReleases; ++i) counted.wait();
  producer.join();
}

}  // namespace
}  // namespace orv
