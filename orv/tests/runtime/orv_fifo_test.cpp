#include "orv_fifo.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "orv_auto_ptr.h"
#include "orv_exception.h"

namespace orv::hidden {
namespace {

// An entry that notes its destruction.
struct noted {
  noted() = default;
  noted(int v, std::vector<int>* log) : value(v), destroyed(log) {}
  noted(noted&& other) noexcept : value(other.value), destroyed(std::exchange(other.destroyed, nullptr)) {}
  noted& operator=(noted&& other) noexcept {
    value = other.value;
    destroyed = std::exchange(other.destroyed, nullptr);
    return *this;
  }
  ~noted() {
    if (destroyed != nullptr) destroyed->push_back(value);
  }
  int value = 0;
  std::vector<int>* destroyed = nullptr;
};

std::vector<int> drain(fifo<noted>& queue) {
  std::vector<int> out;
  while (!queue.empty()) out.push_back(queue.pop().value);
  return out;
}

// Growth happens with the head in the middle of the ring, so live entries
// wrap around the end of the slots when the ring doubles.
TEST(Fifo, GrowsByDoublingFrom16AndKeepsOrderAcrossTheWrap) {
  fifo<noted> queue;
  EXPECT_EQ(queue.capacity(), 0u);
  std::vector<int> destroyed;
  for (int i = 0; i < 10; ++i) queue.push(noted(i, &destroyed));
  for (int i = 0; i < 10; ++i) EXPECT_EQ(queue.pop().value, i);
  std::vector<int> expected;
  for (int i = 10; i < 50; ++i) {
    queue.push(noted(i, &destroyed));
    expected.push_back(i);
    if (i == 25) {
      EXPECT_EQ(queue.capacity(), 16u);
    } else if (i == 26) {
      EXPECT_EQ(queue.capacity(), 32u);  // the 17th entry
    }
  }
  EXPECT_EQ(queue.capacity(), 64u);
  EXPECT_EQ(queue.size(), 40u);
  EXPECT_EQ(queue.at(0).value, 10);
  EXPECT_EQ(queue.at(39).value, 49);
  EXPECT_EQ(drain(queue), expected);
}

TEST(Fifo, CapacityStopsAt2To31Entries) {
  struct capacity_case {
    u32 from;
    u32 to;
  };
  constexpr capacity_case kCases[] = {{0, 16}, {16, 32}, {0x40000000u, 0x80000000u}};
  for (const capacity_case& c : kCases) EXPECT_EQ(fifo_storage::grown_capacity(c.from), c.to);
  try {
    fifo_storage::grown_capacity(fifo_storage::kMaxCapacity);
    ADD_FAILURE() << "grew past 2^31 entries";
  } catch (const general_exception& failure) {
    string text;
    EXPECT_EQ(std::string(failure.what(text).data()), "Message queue too large");
  }
}

// Removal keeps the others in order; the removed entries leave whole, in
// the order the loop destroys them (last first), and are destroyed only by
// the caller.
TEST(Fifo, RemovalKeepsOrderAndHandsTheRemovedOver) {
  std::vector<int> destroyed;
  fifo<noted> queue;
  for (int i = 0; i < 8; ++i) queue.push(noted(i, &destroyed));
  (void)queue.pop();  // the head is off slot 0
  fifo<noted> removed;
  EXPECT_EQ(queue.remove_if([](const noted& e) { return e.value % 3 == 0; }, removed), 2u);
  EXPECT_EQ(destroyed, (std::vector<int>{0}));
  EXPECT_EQ(drain(removed), (std::vector<int>{3, 6}));  // the packing swaps 3 behind 6
  EXPECT_EQ(queue.remove_if([](const noted&) { return false; }, removed), 0u);

  noted taken;
  EXPECT_TRUE(queue.take_first_if([](const noted& e) { return e.value >= 4; }, taken));
  EXPECT_EQ(taken.value, 4);
  EXPECT_FALSE(queue.take_first_if([](const noted& e) { return e.value == 4; }, taken));
  EXPECT_EQ(drain(queue), (std::vector<int>{1, 2, 5, 7}));
}

TEST(Fifo, OwnsItsEntriesAndSwapsWhole) {
  std::vector<int> destroyed;
  {
    fifo<noted> first;
    fifo<noted> second;
    first.push(noted(1, &destroyed));
    first.push(noted(2, &destroyed));
    second.push(noted(3, &destroyed));
    first.swap(second);
    EXPECT_EQ(first.size(), 1u);
    EXPECT_EQ(second.front().value, 1);
    second.clear();
    EXPECT_EQ(destroyed, (std::vector<int>{1, 2}));
    EXPECT_EQ(second.capacity(), 16u);
  }
  EXPECT_EQ(destroyed, (std::vector<int>{1, 2, 3}));

  fifo<auto_ptr<int>> owners;
  owners.push(auto_ptr<int>(new int(5)));
  EXPECT_EQ(*owners.pop(), 5);
}

}  // namespace
}  // namespace orv::hidden
