#include "orv_ring_buffer.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <vector>

namespace orv {
namespace {

std::vector<u8> drain(ring_buffer& ring) {
  std::vector<u8> out;
  while (ring.size() > 0) {
    const array_const_ref<u8> run = ring.readable();
    out.insert(out.end(), run.begin(), run.end());
    ring.consume(run.size());
  }
  return out;
}

TEST(RingBuffer, GrowsToWhatAWriteNeedsAndWraps) {
  ring_buffer ring;
  EXPECT_EQ(ring.size(), 0);
  EXPECT_TRUE(ring.readable().empty());
  const u8 five[] = {1, 2, 3, 4, 5};
  ring.write(five);
  EXPECT_EQ(ring.size(), 5);
  ring.consume(3);
  const u8 two[] = {6, 7};
  ring.write(two);  // 6 into the last storage byte, 7 wraps to the start
  EXPECT_EQ(ring.size(), 4);
  const array_const_ref<u8> first = ring.readable();
  ASSERT_EQ(first.size(), 3);
  EXPECT_EQ(first[0], 4);
  EXPECT_EQ(first[2], 6);
  ring.consume(3);
  ASSERT_EQ(ring.readable().size(), 1);
  EXPECT_EQ(ring.readable()[0], 7);
  ring.consume(100);  // more than the size: empty, no error
  EXPECT_EQ(ring.size(), 0);
  ring.consume(-1);
  EXPECT_EQ(ring.size(), 0);
}

TEST(RingBuffer, GrowingCompactsAWrappedContent) {
  ring_buffer ring;
  const u8 five[] = {1, 2, 3, 4, 5};
  ring.write(five);
  ring.consume(3);
  const u8 wrap[] = {6, 7};
  ring.write(wrap);
  const u8 more[] = {8, 9, 10};
  ring.write(more);                      // must grow: 4 in use + 3
  EXPECT_EQ(ring.readable().size(), 7);  // compacted into one run
  EXPECT_EQ(drain(ring), (std::vector<u8>{4, 5, 6, 7, 8, 9, 10}));
}

// Reserving what the buffer already holds room for (0 or less in a new
// buffer) allocates nothing.
TEST(RingBuffer, ReservingNoMoreThanTheRoomDoesNothing) {
  ring_buffer ring;
  for (const i32 n : {0, -1, -2, -0x7fffffff}) EXPECT_TRUE(ring.reserve(n));
  EXPECT_EQ(ring.size(), 0);
  EXPECT_TRUE(ring.readable().empty());
  const u8 three[] = {1, 2, 3};
  ring.write(three);
  ring.reserve(-1);
  EXPECT_EQ(drain(ring), (std::vector<u8>{1, 2, 3}));
}

// Random writes and partial reads agree with a std::deque.
TEST(RingBuffer, AgreesWithADequeOnRandomTraffic) {
  std::mt19937 random(1);
  ring_buffer ring;
  std::deque<u8> model;
  u8 next = 0;
  for (int step = 0; step < 5000; ++step) {
    if (random() % 2 == 0) {
      std::vector<u8> bytes(random() % 40);
      for (u8& b : bytes) b = next++;
      ring.write(array_const_ref<u8>(bytes.data(), static_cast<i32>(bytes.size())));
      model.insert(model.end(), bytes.begin(), bytes.end());
    } else {
      const array_const_ref<u8> run = ring.readable();
      const i32 n = run.size() == 0 ? 0 : static_cast<i32>(random() % static_cast<unsigned>(run.size() + 1));
      for (i32 i = 0; i < n; ++i) {
        ASSERT_EQ(run[i], model.front());
        model.pop_front();
      }
      ring.consume(n);
    }
    ASSERT_EQ(ring.size(), static_cast<i32>(model.size()));
  }
}

}  // namespace
}  // namespace orv
