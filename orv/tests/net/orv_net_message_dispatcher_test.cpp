/*
 * Turns a message dispatcher by hand on one thread, with a manual clock in place of real time, and
 * checks which messages run, in which order, and how long the dispatcher then asks to wait. A test
 * posts messages, moves the clock and calls run_due(), and most compare the names collected in
 * ran_. Messages from other threads go into the multi-thread context, which signals the wake-up
 * event; they become runnable here only after take_in().
 */
#include "orv_net_message_dispatcher.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <string>
#include <vector>

#include "orv_exception.h"
#include "orv_message_loop.h"
#include "orv_net_test_support.h"
#include "orv_test_incidents.h"
#include "orv_test_support.h"
#include "orv_win_event.h"

namespace orv::network::low_latency::platform {
namespace {

using testing::manual_clock;

// A dispatcher driven by the test thread on a manual clock, as its network
// thread would drive it.
class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() : wake_up_(make_shared<win::event>(0u, 1u)), dispatcher_(&clock_, wake_up_) {}

  // Posts a message that appends `name` to the log when it runs.
  // `name` must be a literal: the message keeps the pointer.
  u32 post(const char* name, u32 delay_ms = 0, u32 kind = message::kind_immediate, const void* owner = nullptr,
           const void* tag = nullptr) {
    return dispatcher_.post(make_fun_message(ORV_HERE, [this, name] { ran_.push_back(name); }), delay_ms, kind, owner,
                            tag);
  }

  // Lets the thread run everything that is due now.
  void run_due() {
    // The bound turns a dispatcher that always has something due into a test failure instead of a
    // hang.
    for (int turn = 0; turn < 1000; ++turn) {
      const i64 wait = dispatcher_.dispatch();
      // A wait other than 0 does not yet prove that everything due has run, because ready messages
      // and timers alternate. One probing turn decides, and the loop goes on if it ran something.
      if (wait != 0 && !due_timer_left()) return;
    }
    ADD_FAILURE() << "the dispatcher never settles";
  }

  bool due_timer_left() {
    // One more turn picks a due timer when the ready queue had the turn.
    const std::size_t before = ran_.size();
    // The probe notices a message only if it appends to ran_; the returned wait is not looked at.
    dispatcher_.dispatch();
    return ran_.size() != before;
  }

  bool wake_up_signalled() {
    pollfd watched{wake_up_->descriptor(), POLLIN, 0};
    // A timeout of 0 makes poll() look without blocking, and the event stays signalled until
    // reset() is called.
    return ::poll(&watched, 1, 0) == 1;
  }

  manual_clock clock_;
  shared_ptr<win::event> wake_up_;
  // Declared after the clock and the event it uses, so it is built after them and destroyed before
  // them.
  message_dispatcher dispatcher_;
  std::vector<std::string> ran_;
};

TEST_F(DispatcherTest, TimersOfEqualDueTimeRunInPostingOrder) {
  post("c", 30, message::kind_delayed);
  post("a", 10, message::kind_delayed);
  post("b1", 20, message::kind_delayed);
  post("b2", 20, message::kind_delayed);
  post("now");
  EXPECT_EQ(dispatcher_.dispatch(), 10);  // the ready message ran; the first timer is 10 ms away
  EXPECT_EQ(ran_, std::vector<std::string>{"now"});
  // 25 ms is past the due times 10 and 20 but short of 30, so "c" has to stay queued. "b1" and
  // "b2" are both due at 20 and only their posting order separates them.
  clock_.advance(25);
  run_due();
  EXPECT_EQ(ran_, (std::vector<std::string>{"now", "a", "b1", "b2"}));
  // The timer due at 30 is 30 - 25 = 5 ms away.
  EXPECT_EQ(dispatcher_.dispatch(), 5);
}

TEST_F(DispatcherTest, RepeatingTimerRunsEveryIntervalUntilCancelled) {
  const u32 id = post("tick", 20, message::kind_repeating);
  for (int period = 0; period < 3; ++period) {
    // Nothing is due before the clock moves, so this turn runs nothing and reports the full
    // interval to the next tick.
    EXPECT_EQ(dispatcher_.dispatch(), 20);
    clock_.advance(20);
    run_due();
  }
  EXPECT_EQ(ran_.size(), 3u);
  // cancel() returns how many messages it removed: 1 here, and 0 further down when the same id is
  // used again.
  EXPECT_EQ(dispatcher_.cancel(id), 1u);
  // 100 ms would be enough for five more ticks if the cancelled timer were still alive.
  clock_.advance(100);
  run_due();
  EXPECT_EQ(ran_.size(), 3u);
  // The cancelled entry left the heap: nothing is waited for any more.
  EXPECT_EQ(dispatcher_.dispatch(), message_dispatcher::idle_wait_ms);
  EXPECT_EQ(dispatcher_.cancel(id), 0u);
}

TEST_F(DispatcherTest, RepeatingMessageMayCancelItselfWhileRunning) {
  u32 id = 0;
  int runs = 0;
  // The message captures id by reference, since post() returns the id only after the message is
  // built. It first runs in run_due(), when id is already set.
  id = dispatcher_.post(make_fun_message(ORV_HERE,
                                         [&] {
                                           ++runs;
                                           EXPECT_EQ(dispatcher_.cancel(id), 1u);
                                         }),
                        5, message::kind_repeating, nullptr, nullptr);
  clock_.advance(5);
  run_due();
  clock_.advance(50);
  run_due();
  EXPECT_EQ(runs, 1);
}

TEST_F(DispatcherTest, CancelsByIdOwnerTagAndBoth) {
  int owner_a = 0;
  int owner_b = 0;
  int tag_x = 0;
  int tag_y = 0;
  post("a-x-now", 0, message::kind_immediate, &owner_a, &tag_x);
  post("a-y-timer", 5, message::kind_delayed, &owner_a, &tag_y);
  post("b-x-timer", 5, message::kind_delayed, &owner_b, &tag_x);
  post("b-y-now", 0, message::kind_immediate, &owner_b, &tag_y);
  const u32 plain = post("plain", 5, message::kind_delayed);

  // A null owner or tag matches nothing, not even messages posted without one: "plain" has neither
  // and is still there to be cancelled by id below.
  dispatcher_.cancel_all(nullptr);
  dispatcher_.cancel_all_by_tag(nullptr);
  dispatcher_.cancel_owner_tag(&owner_a, nullptr);
  // Both have to match, so this removes "b-y-now" only. "a-y-timer" has the same tag with another
  // owner, "b-x-timer" the same owner with another tag.
  dispatcher_.cancel_owner_tag(&owner_b, &tag_y);
  // Reaches the ready queue and the timers alike: "a-x-now" and "b-x-timer" both go, which leaves
  // "a-y-timer" as the only message to run.
  dispatcher_.cancel_all_by_tag(&tag_x);
  EXPECT_EQ(dispatcher_.cancel(plain), 1u);
  EXPECT_EQ(dispatcher_.cancel(9999), 0u);
  clock_.advance(10);
  run_due();
  EXPECT_EQ(ran_, std::vector<std::string>{"a-y-timer"});
  post("a-again", 5, message::kind_delayed, &owner_a);
  dispatcher_.cancel_all(&owner_a);
  clock_.advance(10);
  run_due();
  EXPECT_EQ(ran_, std::vector<std::string>{"a-y-timer"});
}

TEST_F(DispatcherTest, ReadyMessagesAndTimersTakeTurns) {
  // With a delay of 0 these are timers that are already due, so they compete with the ready
  // messages from the first turn.
  post("t1", 0, message::kind_delayed);
  post("t2", 0, message::kind_delayed);
  for (const char* name : {"r0", "r1", "r2"}) post(name);
  // Five turns for five messages: a turn runs one message, and the kinds alternate, starting with
  // the ready queue.
  for (int turn = 0; turn < 5; ++turn) dispatcher_.dispatch();
  EXPECT_EQ(ran_, (std::vector<std::string>{"r0", "t1", "r1", "t2", "r2"}));
}

TEST_F(DispatcherTest, WaitsAtMostTheIdleTimeWithNothingQueued) {
  EXPECT_EQ(dispatcher_.dispatch(), message_dispatcher::idle_wait_ms);
  // A timer 60 s away does not lengthen the wait beyond the idle time.
  post("far", 60000, message::kind_delayed);
  EXPECT_EQ(dispatcher_.dispatch(), message_dispatcher::idle_wait_ms);
}

TEST_F(DispatcherTest, ThrowingMessageIsReportedAndTheNextOneRuns) {
  message_loop loop;
  testing_support::incident_log log;
  dispatcher_.post(make_fun_message(ORV_HERE, [] { throw_general_exception("broken handler", ORV_HERE); }), 0,
                   message::kind_immediate, nullptr, nullptr);
  post("next");
  run_due();
  // The exception did not leave dispatch(), or run_due() would have ended before "next" ran.
  EXPECT_EQ(ran_, std::vector<std::string>{"next"});
  log.deliver();
  const auto reports = log.with_message("\nIgnoring unhandled exception.");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(testing_support::incident_log::attribute(*reports[0], "What").find("broken handler"), std::string::npos);
}

TEST_F(DispatcherTest, ClockGoingBackwardsIsAPreconditionFailure) {
  clock_.set(100);
  // This turn makes 100 the last time seen, so a step back of a single millisecond is enough to
  // fail the next one.
  dispatcher_.dispatch();
  clock_.set(99);
  EXPECT_EQ(testing_support::failure_message([&] { dispatcher_.dispatch(); }),
            "current_monotonic_time < _last_monotonic_time");
}

TEST_F(DispatcherTest, OtherThreadsPostThroughTheContextAndWakeTheThread) {
  const shared_ptr<message::dispatcher::multi_thread_context> context = dispatcher_.get_multi_thread_context();
  std::thread poster([&] {
    context->post(make_fun_message(ORV_HERE, [this] { ran_.push_back("first"); }));
    context->post(make_fun_message(ORV_HERE, [this] { ran_.push_back("second"); }));
  });
  // After the join both posts are complete, so the checks below do not race with the poster. The
  // messages touch ran_ only when this thread runs them.
  poster.join();
  EXPECT_TRUE(wake_up_signalled());
  // The wake-up is signalled, yet nothing is ready: posted messages stay in the context until
  // take_in() moves them over.
  EXPECT_FALSE(dispatcher_.has_ready());
  wake_up_->reset();
  dispatcher_.take_in();
  run_due();
  EXPECT_EQ(ran_, (std::vector<std::string>{"first", "second"}));
  // Taken in as messages of the context: its owner cancels them.
  context->post(make_fun_message(ORV_HERE, [this] { ran_.push_back("third"); }));
  dispatcher_.take_in();
  // The address of the context serves as the owner key of the messages that came through it.
  dispatcher_.cancel_all(context.get());
  run_due();
  EXPECT_EQ(ran_.size(), 2u);
}

TEST_F(DispatcherTest, BackgroundWorkRunsElsewhereAndCompletesHere) {
  std::atomic<pid_t> worker{0};
  dispatcher_.post_background_work(make_fun_message(ORV_HERE, [&] { worker = ::gettid(); }),
                                   make_fun_message(ORV_HERE, [this] { ran_.push_back("done"); }));
  // The completion comes back through the context and wakes the thread.
  pollfd watched{wake_up_->descriptor(), POLLIN, 0};
  // This waits in real time, up to 10 s, because the worker thread does not depend on the manual
  // clock.
  ASSERT_EQ(::poll(&watched, 1, 10000), 1);
  dispatcher_.take_in();
  run_due();
  EXPECT_EQ(ran_, std::vector<std::string>{"done"});
  EXPECT_NE(worker.load(), ::gettid());
}

}  // namespace
}  // namespace orv::network::low_latency::platform
