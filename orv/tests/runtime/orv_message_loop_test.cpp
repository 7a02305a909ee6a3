#include "orv_message_loop.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "orv_exception.h"
#include "orv_test_clock.h"
#include "orv_time.h"

namespace orv {
namespace {

// A message that records its runs and its destruction in a shared log.
class logged : public message {
 public:
  logged(std::vector<std::string>* log, std::string name, callback<void()> also = nullptr)
      : log_(log), name_(std::move(name)), also_(std::move(also)) {}
  ~logged() override { log_->push_back("~" + name_); }
  void handle() override {
    log_->push_back(name_);
    ++runs;
    if (!also_.empty()) also_();
  }
  int runs = 0;

 private:
  std::vector<std::string>* log_;
  std::string name_;
  callback<void()> also_;
};

auto_ptr<message> note(std::vector<std::string>* log, std::string name, callback<void()> also = nullptr) {
  return auto_ptr<message>(new logged(log, std::move(name), std::move(also)));
}

// Only the runs, without the destruction entries.
std::vector<std::string> runs(const std::vector<std::string>& log) {
  std::vector<std::string> out;
  for (const std::string& entry : log) {
    if (entry[0] != '~') out.push_back(entry);
  }
  return out;
}

// Whether the loop's descriptor polls readable now.
bool descriptor_readable() {
  pollfd watched{message_loop::wait_descriptor(), POLLIN, 0};
  return poll(&watched, 1, 0) == 1;
}

// Timers run on virtual time; only cross-thread tests wait, for threads.
class MessageLoop : public testing::Test {
 protected:
  void TearDown() override {
    loop_.reset();
    EXPECT_FALSE(message_loop::exists());
  }
  bool run_until(const callback<bool()>& done) { return message_loop::run_until(done, 5000); }
  static void dispatch_all() {
    while (message_loop::dispatch_one()) {
    }
  }

  testing_support::virtual_clock clock_;
  auto_ptr<message_loop> loop_{new message_loop()};
  std::vector<std::string> log_;
};

TEST_F(MessageLoop, ImmediateMessagesRunInOrderOnePerEvent) {
  message_loop::post(note(&log_, "A", [this] { message_loop::post(note(&log_, "D")); }));
  message_loop::post(note(&log_, "B"));
  message_loop::post(note(&log_, "C"));
  EXPECT_TRUE(message_loop::dispatch_one());
  EXPECT_EQ(runs(log_), (std::vector<std::string>{"A"}));
  while (message_loop::dispatch_one()) {
  }
  EXPECT_EQ(runs(log_), (std::vector<std::string>{"A", "B", "C", "D"}));
  EXPECT_FALSE(message_loop::dispatch_one());
}

TEST_F(MessageLoop, QueueGrowthKeepsOrder) {
  for (int i = 0; i < 40; ++i) message_loop::post(note(&log_, std::to_string(i)));
  while (message_loop::dispatch_one()) {
  }
  std::vector<std::string> expected;
  for (int i = 0; i < 40; ++i) expected.push_back(std::to_string(i));
  EXPECT_EQ(runs(log_), expected);
}

TEST_F(MessageLoop, CancelByIdAndOwner) {
  int owner = 0;
  u32 running_id = 0;
  const u32 first = message_loop::post(note(&log_, "first", [&] { EXPECT_EQ(message_loop::cancel(running_id), 0u); }));
  running_id = first;
  const u32 second = message_loop::post(note(&log_, "second"), 0, message::kind_immediate, &owner);
  message_loop::post(note(&log_, "third"), 0, message::kind_immediate, &owner);
  message_loop::post(note(&log_, "unowned"));
  message_loop::post(note(&log_, "late"), 60000, message::kind_delayed, &owner);
  EXPECT_EQ(message_loop::cancel(second), 1u);
  EXPECT_EQ(log_.back(), "~second");  // destroyed before cancel returns
  message_loop::cancel_all(nullptr);  // removes nothing
  message_loop::cancel_all(&owner);
  while (message_loop::dispatch_one()) {
  }
  EXPECT_EQ(runs(log_), (std::vector<std::string>{"first", "unowned"}));
  EXPECT_EQ(message_loop::cancel(first), 0u);  // already ran
}

// Timers of several owners interleaved: cancel_all() takes exactly one
// owner's, destroying them in the order they were posted, and cancel() finds
// one among many; the rest fire in deadline order.
TEST_F(MessageLoop, CancelAmongTimersOfSeveralOwners) {
  int a = 0;
  int b = 0;
  std::vector<u32> ids;
  for (int i = 0; i < 6; ++i) {
    const void* owner = i % 3 == 0 ? static_cast<const void*>(&a) : (i % 3 == 1 ? &b : nullptr);
    ids.push_back(message_loop::post(note(&log_, "t" + std::to_string(i)), static_cast<u32>(60 - i * 10),
                                     message::kind_delayed, owner));
  }
  message_loop::cancel_all(&a);  // t0 and t3
  EXPECT_EQ(log_, (std::vector<std::string>{"~t0", "~t3"}));
  EXPECT_EQ(message_loop::cancel(ids[4]), 1u);
  EXPECT_EQ(message_loop::cancel(ids[3]), 0u);
  message_loop::cancel_all(&a);  // none left
  clock_.run_for(60);
  EXPECT_EQ(runs(log_), (std::vector<std::string>{"t5", "t2", "t1"}));
}

// A cancelled message whose destructor posts and cancels (it owned an
// object with a notifier) finds both queues whole.
class cancelling_on_destruction final : public message {
 public:
  cancelling_on_destruction(std::vector<std::string>* log, const void* other) : log_(log), other_(other) {}
  ~cancelling_on_destruction() override {
    message_loop::cancel_all(other_);
    message_loop::post(note(log_, "posted while cancelled"));
  }
  void handle() override { log_->push_back("never"); }

 private:
  std::vector<std::string>* log_;
  const void* other_;
};

TEST_F(MessageLoop, CancelledMessagesMayUseTheLoopWhileTheyGo) {
  int owner = 0;
  int other = 0;
  for (const u32 kind : {message::kind_immediate, message::kind_delayed}) {
    message_loop::post(auto_ptr<message>(new cancelling_on_destruction(&log_, &other)), 10, kind, &owner);
  }
  message_loop::post(note(&log_, "other's"), 0, message::kind_immediate, &other);
  message_loop::post(note(&log_, "other's timer"), 10, message::kind_delayed, &other);
  message_loop::post(note(&log_, "kept"));
  message_loop::cancel_all(&owner);
  clock_.run_for(10);
  EXPECT_EQ(runs(log_), (std::vector<std::string>{"kept", "posted while cancelled", "posted while cancelled"}));
}

TEST_F(MessageLoop, DelayedMessagesRunOnTheirOwnEvent) {
  message_loop::post(note(&log_, "X"));
  message_loop::post(note(&log_, "Y"), 0, message::kind_delayed);
  message_loop::post(note(&log_, "Z"));
  dispatch_all();
  EXPECT_EQ(runs(log_), (std::vector<std::string>{"X", "Y", "Z"}));

  log_.clear();
  message_loop::post(note(&log_, "later"), 30, message::kind_delayed);
  message_loop::post(note(&log_, "sooner"), 5, message::kind_delayed);
  clock_.run_for(30);
  EXPECT_EQ(runs(log_), (std::vector<std::string>{"sooner", "later"}));
}

// A delayed message runs exactly when its delay has passed, never before,
// and timers of equal deadlines run in the order they were posted.
TEST_F(MessageLoop, TimersFireAtTheirDeadlinesInOrder) {
  struct timer_case {
    const char* name;
    u32 delay_ms;
  };
  constexpr u32 kLongest = 0x7fffffff;  // the longest delay, 2^31 - 1 ms
  constexpr timer_case kCases[] = {{"20", 20}, {"0", 0}, {"3a", 3}, {"3b", 3}, {"longest", kLongest}};
  std::vector<std::pair<std::string, i64>> fired;
  for (const timer_case& c : kCases) {
    message_loop::post(make_fun_message(ORV_HERE, [&fired, &c, this] { fired.emplace_back(c.name, clock_.elapsed_ms()); }),
                       c.delay_ms, message::kind_delayed);
  }
  clock_.run_for(2);
  EXPECT_EQ(fired, (std::vector<std::pair<std::string, i64>>{{"0", 0}}));
  clock_.run_for(kLongest - 2 - 1);
  EXPECT_EQ(fired.size(), 4u);
  clock_.run_for(1);
  EXPECT_EQ(fired, (std::vector<std::pair<std::string, i64>>{
                       {"0", 0}, {"3a", 3}, {"3b", 3}, {"20", 20}, {"longest", kLongest}}));
}

// A delayed message cancelled after its deadline passed (its timer event is
// already queued) never runs, and that event still runs the next immediate
// message.
TEST_F(MessageLoop, CancelAfterTheTimerFired) {
  u32 delayed = 0;
  message_loop::post(note(&log_, "canceller", [&] { EXPECT_EQ(message_loop::cancel(delayed), 1u); }));
  delayed = message_loop::post(note(&log_, "delayed"), 0, message::kind_delayed);
  EXPECT_TRUE(message_loop::dispatch_one());  // queues the timer event, runs the canceller
  message_loop::post(note(&log_, "next"));
  EXPECT_TRUE(message_loop::dispatch_one());  // the timer event: nothing fires, "next" runs
  EXPECT_EQ(runs(log_), (std::vector<std::string>{"canceller", "next"}));
}

TEST_F(MessageLoop, RepeatingMessageReusesItsObjectUntilCancelled) {
  logged* repeating = new logged(&log_, "tick");
  const u32 id = message_loop::post(auto_ptr<message>(repeating), 10, message::kind_repeating);
  clock_.run_for(9);
  EXPECT_EQ(repeating->runs, 0);
  clock_.run_for(21);
  EXPECT_EQ(repeating->runs, 3);
  EXPECT_EQ(message_loop::cancel(id), 1u);
  EXPECT_EQ(log_.back(), "~tick");
}

// A repeating message that cancels itself is destroyed only after its
// handler returns, so the handler may still use its own state.
class self_cancelling : public message {
 public:
  explicit self_cancelling(int* done) : done_(done) {}
  void handle() override {
    message_loop::cancel(id);
    ++runs_;  // still alive here
    *done_ = runs_;
  }
  u32 id = 0;

 private:
  int* done_;
  int runs_ = 0;
};

TEST_F(MessageLoop, RepeatingMessageCancelledByItsOwnHandler) {
  int done = 0;
  auto* m = new self_cancelling(&done);
  m->id = message_loop::post(auto_ptr<message>(m), 1, message::kind_repeating);
  clock_.run_for(1);
  EXPECT_EQ(done, 1);
  clock_.run_for(20);
  EXPECT_EQ(done, 1);
}

// A delay of 2^31 ms or more must not wrap to a negative delay that fires at
// once: it waits 2^31 - 1 ms.
TEST_F(MessageLoop, HugeDelaysAreClamped) {
  const u32 id = message_loop::post(note(&log_, "clamped"), 0xffffffffu, message::kind_delayed);
  clock_.run_for(0x7ffffffeLL);
  EXPECT_TRUE(runs(log_).empty());
  clock_.run_for(1);
  EXPECT_EQ(runs(log_), (std::vector<std::string>{"clamped"}));
  EXPECT_EQ(message_loop::cancel(id), 0u);
}

// Exchanging the clock keeps what each pending timer still had to wait.
TEST(MessageLoopClock, PendingTimersKeepTheirRemainingDelay) {
  message_loop loop;
  int ran = 0;
  message_loop::post(make_fun_message(ORV_HERE, [&ran] { ++ran; }), 60000, message::kind_delayed);
  {
    testing_support::virtual_clock clock;
    clock.run_for(59000);  // at most a second passed in real time before
    EXPECT_EQ(ran, 0);
    clock.run_for(1000);
    EXPECT_EQ(ran, 1);
    message_loop::post(make_fun_message(ORV_HERE, [&ran] { ++ran; }), 60000, message::kind_delayed);
    clock.run_for(1);
  }
  // Back on the system clock: 59999 ms still to wait.
  i64 due = 0;
  ASSERT_TRUE(message_loop::next_deadline(due));
  const i64 left_ms = (due - message_loop::now_ns()) / testing_support::virtual_clock::kNanosecondsPerMillisecond;
  EXPECT_GE(left_ms, 59000);
  EXPECT_LE(left_ms, 59999);
}

// The one test on the system clock: the pump's timer makes the descriptor
// readable when the deadline passes, so a host that only polls it runs the
// message.
TEST(MessageLoopClock, SystemTimerWakesTheDescriptor) {
  message_loop loop;
  bool ran = false;
  message_loop::post(make_fun_message(ORV_HERE, [&ran] { ran = true; }), 1, message::kind_delayed);
  pollfd watched{message_loop::wait_descriptor(), POLLIN, 0};
  ASSERT_EQ(poll(&watched, 1, 5000), 1);
  while (!ran && message_loop::dispatch_one()) {
  }
  EXPECT_TRUE(ran);
  EXPECT_FALSE(message_loop::dispatch_one());  // clears the descriptor
  EXPECT_EQ(poll(&watched, 1, 0), 0);
}

// The descriptor polls readable exactly while the loop has work: after a
// post, a cross-thread post or a timer falling due, until a dispatch finds
// nothing to do.
TEST_F(MessageLoop, DescriptorIsReadableWhileThereIsWork) {
  EXPECT_FALSE(descriptor_readable());
  message_loop::post(note(&log_, "local"));
  EXPECT_TRUE(descriptor_readable());
  dispatch_all();
  EXPECT_FALSE(descriptor_readable());

  shared_ptr<message::dispatcher::multi_thread_context> context = message_loop::multi_thread_context();
  std::thread([&] { context->post(note(&log_, "remote")); }).join();
  EXPECT_TRUE(descriptor_readable());
  dispatch_all();
  EXPECT_FALSE(descriptor_readable());

  message_loop::post(note(&log_, "timed"), 10, message::kind_delayed);
  clock_.advance(9);
  EXPECT_FALSE(descriptor_readable());
  clock_.advance(1);
  EXPECT_TRUE(descriptor_readable());
  dispatch_all();
  EXPECT_FALSE(descriptor_readable());
  EXPECT_EQ(runs(log_), (std::vector<std::string>{"local", "remote", "timed"}));
}

TEST_F(MessageLoop, CrossThreadPostsRunAfterQueuedMessages) {
  shared_ptr<message::dispatcher::multi_thread_context> context = message_loop::multi_thread_context();
  message_loop::post(note(&log_, "queued"));
  std::thread([&] { context->post(note(&log_, "remote")); }).join();
  message_loop::post(note(&log_, "after"));
  message_loop::cancel_all(nullptr);
  EXPECT_TRUE(run_until([this] { return runs(log_).size() == 3; }));
  EXPECT_EQ(runs(log_), (std::vector<std::string>{"queued", "after", "remote"}));

  // Many threads at once: every message arrives exactly once, and the
  // messages of each thread in the order that thread posted them.
  std::vector<std::vector<int>> arrived(4);
  int total = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 250; ++i) {
        context->post(make_fun_message(ORV_HERE, [&arrived, &total, t, i] {
          arrived[static_cast<std::size_t>(t)].push_back(i);
          ++total;
        }));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_TRUE(run_until([&] { return total == 1000; }));
  for (const std::vector<int>& one : arrived) {
    ASSERT_EQ(one.size(), 250u);
    for (int i = 0; i < 250; ++i) ASSERT_EQ(one[static_cast<std::size_t>(i)], i);
  }
}

// Messages from other threads all carry id 0; cancelling id 0 must not take
// them (background-work completions and thread-server deliveries would be
// lost).
TEST_F(MessageLoop, CancelOfIdZeroLeavesCrossThreadMessages) {
  shared_ptr<message::dispatcher::multi_thread_context> context = message_loop::multi_thread_context();
  std::thread([&] {
    context->post(note(&log_, "remote 1"));
    context->post(note(&log_, "remote 2"));
  }).join();
  message_loop::post(note(&log_, "local"));
  EXPECT_TRUE(message_loop::dispatch_one());  // takes both in behind "local", runs "local"
  EXPECT_EQ(message_loop::cancel(0), 0u);
  message_loop::post(note(&log_, "after"));
  dispatch_all();
  EXPECT_EQ(runs(log_), (std::vector<std::string>{"local", "remote 1", "remote 2", "after"}));
}

// Each take-in joins the immediate order where it is handled, also while
// an earlier take-in still has messages to run; owner cancels pass over
// them.
TEST_F(MessageLoop, TakenInMessagesKeepTheirPlaceAmongLocalPosts) {
  shared_ptr<message::dispatcher::multi_thread_context> context = message_loop::multi_thread_context();
  const auto post_remote = [&](std::vector<std::string> names) {
    std::thread([&] {
      for (const std::string& name : names) context->post(note(&log_, name));
    }).join();
  };
  int owner = 0;
  post_remote({"R1", "R2"});
  message_loop::post(note(&log_, "L1"), 0, message::kind_immediate, &owner);
  EXPECT_TRUE(message_loop::dispatch_one());  // takes R1 and R2 in behind L1, runs L1
  post_remote({"R3"});
  message_loop::post(note(&log_, "L2"), 0, message::kind_immediate, &owner);
  message_loop::post(note(&log_, "L3"), 0, message::kind_immediate, &owner);
  EXPECT_TRUE(message_loop::dispatch_one());  // R1
  message_loop::cancel_all(&owner);           // L2 and L3
  dispatch_all();
  EXPECT_EQ(runs(log_), (std::vector<std::string>{"L1", "R1", "R2", "R3"}));
}

TEST_F(MessageLoop, ExceptionsInHandlersAreReportedAndTheLoopGoesOn) {
  static std::vector<std::string> reported;
  reported.clear();
  const hidden::message_loop_reports saved = hidden::current_message_loop_reports();
  hidden::message_loop_reports reports = saved;
  reports.handler_failed = [](const location&, const exception* failure) {
    string text;
    reported.push_back(failure != nullptr ? std::string(failure->what(text).data()) : "foreign");
  };
  hidden::set_message_loop_reports(reports);
  message_loop::post(make_fun_message(ORV_HERE, [] { throw_general_exception("broken", ORV_HERE); }));
  message_loop::post(make_fun_message(ORV_HERE, [] { throw 42; }));
  message_loop::post(note(&log_, "next"));
  while (message_loop::dispatch_one()) {
  }
  hidden::set_message_loop_reports(saved);
  EXPECT_EQ(reported, (std::vector<std::string>{"broken", "foreign"}));
  EXPECT_EQ(runs(log_), (std::vector<std::string>{"next"}));
}

std::vector<i64> g_slow;

// The limit is 150000 microseconds, measured on the loop's clock: a handler
// that pretends to run long moves virtual time forward.
TEST_F(MessageLoop, SlowMessagesAreReportedFrom150Milliseconds) {
  g_slow.clear();
  const hidden::message_loop_reports saved = hidden::current_message_loop_reports();
  hidden::message_loop_reports reports = saved;
  reports.slow_message = [](const location&, i64, i64, i64 duration) { g_slow.push_back(duration); };
  hidden::set_message_loop_reports(reports);
  constexpr i64 kLimit = 150000;  // microseconds
  for (const i64 microseconds : {kLimit - 1, kLimit, i64{2000000}}) {
    message_loop::post(make_fun_message(ORV_HERE, [this, microseconds] { clock_.advance_ns(microseconds * 1000); }));
  }
  dispatch_all();
  hidden::set_message_loop_reports(saved);
  EXPECT_EQ(g_slow, (std::vector<i64>{kLimit, 2000000}));
}

TEST_F(MessageLoop, LastHandleDestroysQueuedMessagesWithoutRunning) {
  message_loop::post(note(&log_, "queued"));
  message_loop::post(note(&log_, "timed"), 10, message::kind_delayed);
  loop_.reset();
  EXPECT_EQ(log_, (std::vector<std::string>{"~timed", "~queued"}));
}

// A message from another thread that was never taken in goes with the loop,
// even when it holds the context it came through (else the two would keep
// each other alive); later posts only wait in the orphaned context.
TEST_F(MessageLoop, CrossThreadPostsNotTakenInGoWithTheLoop) {
  shared_ptr<message::dispatcher::multi_thread_context> context = message_loop::multi_thread_context();
  context->post(note(&log_, "pending"));
  context->post(make_fun_message(ORV_HERE, [context, this] { log_.push_back("holds the context"); }));
  loop_.reset();
  EXPECT_EQ(log_, (std::vector<std::string>{"~pending"}));
  EXPECT_EQ(context.use_count(), 1);
}

TEST_F(MessageLoop, NotifierPostsForItsOwnerAndTakesEverythingBack) {
  {
    notifier n;
    n.post();  // idle: nothing
    EXPECT_FALSE(message_loop::dispatch_one());
    n.set_pending(note(&log_, "pending"));
    n.post();
    n.post();  // folded: the slot is empty again
    // Long delays: these must still be pending when the notifier goes.
    n.post_after(note(&log_, "delayed"), 60000);
    n.post_repeating(note(&log_, "repeating"), 60000);
    while (message_loop::dispatch_one()) {
    }
    EXPECT_EQ(runs(log_), (std::vector<std::string>{"pending"}));
    n.set_pending(note(&log_, "never posted"));
  }
  clock_.run_for(120000);
  EXPECT_EQ(runs(log_), (std::vector<std::string>{"pending"}));
  EXPECT_EQ(log_.size(), 5u);  // every message destroyed
}

// A dispatcher without a pool of its own runs background work on its thread.
class recording_dispatcher final : public message::dispatcher {
 public:
  u32 post(auto_ptr<message>&& posted, u32, u32, const void*, const void*) override {
    queue.push_back(posted.release());
    return static_cast<u32>(queue.size());
  }
  u32 cancel(u32) override { return 0; }
  void cancel_all(const void*) override {}
  void cancel_all_by_tag(const void*) override {}
  void cancel_owner_tag(const void*, const void*) override {}
  shared_ptr<multi_thread_context> get_multi_thread_context() override { return nullptr; }
  void run_all() {
    for (message* m : queue) {
      m->handle();
      delete m;
    }
    queue.clear();
  }
  std::vector<message*> queue;
};

TEST_F(MessageLoop, BaseDispatcherRunsWorkThenCompletion) {
  recording_dispatcher d;
  d.post_background_work(note(&log_, "work"), note(&log_, "completion"));
  d.run_all();
  EXPECT_EQ(runs(log_), (std::vector<std::string>{"work", "completion"}));
  d.post_now(d, note(&log_, "now"), nullptr, nullptr);
  d.run_all();
  EXPECT_EQ(runs(log_).back(), "now");
}

// Function messages reuse freed blocks per thread. Blocks freed on a thread
// other than the one that made them, more than a thread keeps, and freed while
// a thread ends must all still run once, carry their own callback and never
// leak (the leak checker of sanitizer builds sees any that do).
struct message_at_thread_end {
  auto_ptr<message> held;
};
thread_local message_at_thread_end t_message_at_thread_end;

TEST(FunctionMessages, ReusedBlocksRunTheirOwnCallbackAcrossThreadsAndThreadEnds) {
  constexpr int kMessages = 300;  // several times what one thread keeps
  std::vector<int> ran(kMessages, 0);
  std::vector<auto_ptr<message>> made;
  std::thread maker([&] {
    for (int i = 0; i < kMessages; ++i) made.push_back(make_fun_message(ORV_HERE, [&ran, i] { ++ran[i]; }));
  });
  maker.join();
  std::thread runner([&] {
    // Made before this thread keeps any block, so it goes after the kept
    // blocks are freed and its message must go back to the allocator.
    (void)&t_message_at_thread_end;
    for (auto_ptr<message>& m : made) {
      m->handle();
      m.reset();
    }
    // Reuse what was kept, with new callbacks.
    for (int round = 0; round < 2; ++round) {
      for (int i = 0; i < kMessages; ++i) made[i] = make_fun_message(ORV_HERE, [&ran, i] { ran[i] += 10; });
      for (auto_ptr<message>& m : made) {
        m->handle();
        m.reset();
      }
    }
    t_message_at_thread_end.held = make_fun_message(ORV_HERE, [] {});
  });
  runner.join();
  for (int i = 0; i < kMessages; ++i) EXPECT_EQ(ran[i], 21) << i;
}

}  // namespace
}  // namespace orv
