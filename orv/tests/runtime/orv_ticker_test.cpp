#include "orv_ticker.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "orv_message_loop.h"
#include "orv_test_clock.h"
#include "orv_time.h"

namespace orv {
namespace {

// The monotonic counter, in nanoseconds, under the test's control.
i64 g_fake_counter = 0;
i64 fake_counter() {
  return g_fake_counter;
}

class Ticker : public testing::Test {
 protected:
  Ticker() {
    g_fake_counter = 1000000000;
    time::hidden::set_performance_counter_source(fake_counter);
  }
  ~Ticker() override {
    time::hidden::set_performance_counter_source(nullptr);
    EXPECT_EQ(service_provider().find(ticker::service_name()), nullptr) << "the last reference left the ticker";
  }

  // Advances the clock and runs one tick.
  static void tick_after(ticker& ticks, i64 milliseconds) {
    g_fake_counter += milliseconds * 1000000;
    ticks.on_tick();
  }

  message_loop loop_;
  std::vector<std::string> calls_;
};

TEST_F(Ticker, PeriodsRoundUpToWholeSteps) {
  struct period_case {
    i32 milliseconds;
    u32 ticks;
  };
  constexpr period_case kCases[] = {{-5, 1}, {0, 1}, {1, 1}, {100, 1}, {101, 2}, {3000, 30}};
  ticker::user ticks;
  for (const period_case& c : kCases) {
    SCOPED_TRACE(c.milliseconds);
    EXPECT_EQ(ticks
                  ->add(
                      ORV_HERE, [](int) {}, c.milliseconds)
                  ->period(),
              c.ticks);
  }
  EXPECT_EQ(ticker::resolution(), 100);
}

// The loop was busy: the first tick comes 350 ms after the ticker's birth.
TEST_F(Ticker, LateTickCountsThePeriodsThatPassed) {
  ticker::user ticks;
  std::vector<int> counts;
  std::vector<int> phased_counts;
  auto_ptr<ticker::entry> every_step = ticks->add(
      ORV_HERE, [&](int n) { counts.push_back(n); }, 100);
  // Phase 1, period 3: fires at the indices 2, 5, 8, ...
  auto_ptr<ticker::entry> phased = ticks->add(
      ORV_HERE, [&](int n) { phased_counts.push_back(n); }, 300);
  tick_after(ticks.get(), 350);  // index 3
  tick_after(ticks.get(), 40);   // still index 3: nothing
  tick_after(ticks.get(), 10);   // index 4
  tick_after(ticks.get(), 600);  // index 10
  EXPECT_EQ(counts, (std::vector<int>{3, 1, 6}));
  EXPECT_EQ(phased_counts, (std::vector<int>{1, 2}));
}

TEST_F(Ticker, EqualPeriodsFireOnDifferentTicks) {
  ticker::user ticks;
  std::vector<std::string> fired;
  auto_ptr<ticker::entry> a = ticks->add(
      ORV_HERE, [&](int) { fired.push_back("a"); }, 300);
  auto_ptr<ticker::entry> b = ticks->add(
      ORV_HERE, [&](int) { fired.push_back("b"); }, 300);
  auto_ptr<ticker::entry> c = ticks->add(
      ORV_HERE, [&](int) { fired.push_back("c"); }, 300);
  std::vector<std::string> per_tick;
  for (int i = 0; i < 6; ++i) {
    fired.clear();
    tick_after(ticks.get(), 100);
    std::string joined;
    for (const std::string& name : fired) joined += name;
    per_tick.push_back(joined);
  }
  // Phase 0 fires at multiples of 3, phase 1 one tick earlier, phase 2 two.
  EXPECT_EQ(per_tick, (std::vector<std::string>{"c", "b", "a", "c", "b", "a"}));
}

TEST_F(Ticker, CallbackDestroyingItsOwnEntryLetsTheNextRun) {
  ticker::user ticks;
  std::vector<std::string> fired;
  auto_ptr<ticker::entry> first;
  auto survivor = std::make_shared<std::string>("first's capture");
  first = ticks->add(
      ORV_HERE,
      [&fired, &first, survivor](int) {
        first.reset();               // destroys this callback's entry
        fired.push_back(*survivor);  // the capture is still alive
      },
      100);
  survivor.reset();
  auto_ptr<ticker::entry> second = ticks->add(
      ORV_HERE, [&](int) { fired.push_back("second"); }, 100);
  tick_after(ticks.get(), 100);
  EXPECT_EQ(fired, (std::vector<std::string>{"first's capture", "second"}));
}

TEST_F(Ticker, EntryAddedDuringATickIsVisitedInThatTick) {
  ticker::user ticks;
  std::vector<std::string> fired;
  auto_ptr<ticker::entry> added;
  auto_ptr<ticker::entry> adder = ticks->add(
      ORV_HERE,
      [&](int) {
        fired.push_back("adder");
        if (!added)
          added = ticks->add(
              ORV_HERE, [&](int n) { fired.push_back("added " + std::to_string(n)); }, 100);
      },
      100);
  tick_after(ticks.get(), 200);
  EXPECT_EQ(fired, (std::vector<std::string>{"adder", "added 2"}));
}

// With no other reference, a callback that destroys every entry destroys
// the ticker at the end of the tick; the next user starts a fresh one.
TEST_F(Ticker, LastEntryGoneDuringATickDestroysTheTicker) {
  std::vector<std::string> fired;
  auto_ptr<ticker::entry> a;
  auto_ptr<ticker::entry> b;
  ticker* first_ticker = nullptr;
  {
    ticker::user ticks;
    first_ticker = &ticks.get();
    a = ticks->add(
        ORV_HERE,
        [&](int) {
          fired.push_back("a");
          a.reset();
          b.reset();
        },
        100);
    b = ticks->add(
        ORV_HERE, [&](int) { fired.push_back("b"); }, 100);
  }
  g_fake_counter += 100 * 1000000;
  first_ticker->on_tick();
  EXPECT_EQ(fired, (std::vector<std::string>{"a"}));
  EXPECT_EQ(service_provider().find(ticker::service_name()), nullptr);

  // A fresh ticker: registrations count from 0 again (phase 0 with period 2).
  ticker::user again;
  EXPECT_EQ(again
                ->add(
                    ORV_HERE, [](int) {}, 200)
                ->phase(),
            0u);
  EXPECT_EQ(again
                ->add(
                    ORV_HERE, [](int) {}, 200)
                ->phase(),
            1u);
}

// The repeating message of the process loop drives the ticks.
TEST(TickerOnTheLoop, TheLoopDrivesTheTicks) {
  testing_support::virtual_clock clock;
  message_loop loop;
  ticker::user ticks;
  int calls = 0;
  auto_ptr<ticker::entry> entry = ticks->add(
      ORV_HERE, [&](int) { ++calls; }, 100);
  clock.run_for(99);
  EXPECT_EQ(calls, 0);
  clock.run_for(201);
  EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace orv
