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

}  // namespace
}  // namespace orv::hidden
