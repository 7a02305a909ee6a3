#include "orv_timer_heap.h"

#include <gtest/gtest.h>

#include <vector>

namespace orv::hidden {
namespace {

std::vector<u32> take_all(timer_heap& timers) {
  std::vector<u32> ids;
  while (!timers.empty()) ids.push_back(timers.take_earliest());
  return ids;
}

// Deadlines come out earliest first, equal ones in the order they were
// added, also after removals from the middle of the heap.
TEST(TimerHeap, EarliestFirstEqualDeadlinesInOrderOfAdding) {
  struct timer_case {
    i64 due;
    u32 id;
  };
  constexpr timer_case kCases[] = {{50, 1}, {10, 2}, {30, 3}, {10, 4}, {70, 5}, {30, 6}, {10, 7}, {20, 8}, {-5, 9}};
  timer_heap timers;
  for (const timer_case& c : kCases) timers.add(c.due, c.id);
  EXPECT_EQ(timers.earliest_due(), -5);
  EXPECT_TRUE(timers.remove(4));
  EXPECT_TRUE(timers.remove(3));
  EXPECT_FALSE(timers.remove(3));
  EXPECT_EQ(take_all(timers), (std::vector<u32>{9, 2, 7, 8, 6, 1, 5}));
}

TEST(TimerHeap, ShiftMovesEveryDeadline) {
  timer_heap timers;
  timers.add(100, 1);
  timers.add(40, 2);
  timers.shift(-50);
  EXPECT_EQ(timers.earliest_due(), -10);
  EXPECT_EQ(timers.earliest_id(), 2u);
  (void)timers.take_earliest();
  EXPECT_EQ(timers.earliest_due(), 50);
}

// Random adds, removals and takes against a plain list: every removal finds
// its deadline wherever the heap has moved it.
TEST(TimerHeap, MatchesAPlainListUnderRandomRemovals) {
  struct pending {
    i64 due;
    u64 order;
    u32 id;
  };
  timer_heap timers;
  std::vector<pending> model;
  u32 state = 12345;
  const auto next = [&state](u32 below) {
    state = state * 1103515245u + 12345u;
    return (state >> 16) % below;
  };
  u32 next_id = 1;
  u64 order = 0;
  for (int step = 0; step < 4000; ++step) {
    const u32 action = next(4);
    if (action <= 1 || model.empty()) {
      const i64 due = static_cast<i64>(next(50));
      timers.add(due, next_id);
      model.push_back(pending{due, order++, next_id++});
    } else if (action == 2) {
      const u32 at = next(static_cast<u32>(model.size()));
      ASSERT_TRUE(timers.remove(model[at].id));
      ASSERT_FALSE(timers.remove(model[at].id));
      model.erase(model.begin() + at);
    } else {
      u32 earliest = 0;
      for (u32 i = 1; i < model.size(); ++i) {
        const pending& p = model[i];
        const pending& e = model[earliest];
        if (p.due < e.due || (p.due == e.due && p.order < e.order)) earliest = i;
      }
      ASSERT_EQ(timers.take_earliest(), model[earliest].id) << "step " << step;
      model.erase(model.begin() + earliest);
    }
  }
  EXPECT_FALSE(timers.remove(next_id));
}

}  // namespace
}  // namespace orv::hidden
