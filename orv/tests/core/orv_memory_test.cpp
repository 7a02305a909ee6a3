#include "orv_memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

namespace orv::hidden {
namespace {

bool all_zero(const void* block, std::size_t bytes) {
  const auto* p = static_cast<const unsigned char*>(block);
  for (std::size_t i = 0; i < bytes; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

// A released small block is the next one its thread gets for that size
// class, and it comes back wiped; the word that linked it in the cache is
// cleared too. A fresh thread, whose cache is empty: one that earlier tests
// filled to its limit frees the block to the heap instead.
TEST(Memory, ReleasedSmallBlocksReturnWipedToTheirThread) {
  std::thread([] {
    for (const std::size_t bytes : {std::size_t{1}, std::size_t{24}, std::size_t{48}, small_block_limit}) {
      SCOPED_TRACE(bytes);
      void* first = allocate(bytes);
      std::memset(first, 0xA5, bytes);
      wipe_and_free(first, bytes);
      void* again = allocate(bytes);
      EXPECT_EQ(again, first);
      EXPECT_TRUE(all_zero(again, bytes));
      wipe_and_free(again, bytes);
    }
  }).join();
  // Large blocks are not cached; they still come back usable.
  void* large = allocate(small_block_limit + 1);
  std::memset(large, 1, small_block_limit + 1);
  wipe_and_free(large, small_block_limit + 1);
}

// A thread's cache takes released blocks up to its byte limit, in all
// classes; the blocks beyond it go back to the system allocator. Taking a
// block out makes room again. A fresh thread, whose cache starts empty.
TEST(Memory, CacheTakesBlocksUpToItsLimit) {
  std::thread([] {
    constexpr std::size_t bytes = small_block_limit;
    constexpr std::size_t fit = small_block_cache_bytes / bytes;
    std::vector<void*> blocks;
    for (std::size_t i = 0; i < fit + 3; ++i) blocks.push_back(allocate(bytes));
    for (void* block : blocks) wipe_and_free(block, bytes);
    // The last one the cache took comes back first; take one, release it
    // again, and it is cached again.
    void* first = allocate(bytes);
    EXPECT_EQ(first, blocks[fit - 1]);
    wipe_and_free(first, bytes);
    std::vector<void*> again;
    for (std::size_t i = fit; i-- > 0;) {
      again.push_back(allocate(bytes));
      ASSERT_EQ(again.back(), blocks[i]) << i;
    }
    for (void* block : again) wipe_and_free(block, bytes);
  }).join();
}

// Blocks released and allocated while a thread exits, after its cache was
// emptied and freed (by a thread-local object destroyed after the cache's
// handle), go straight to the system allocator: a touch of the freed cache
// is reported in sanitizer builds.
struct memory_test_late_release {
  void* block = nullptr;
  ~memory_test_late_release() {
    wipe_and_free(block, 32);
    wipe_and_free(allocate(48), 48);
  }
};

TEST(Memory, BlocksReleasedAfterTheThreadsCacheIsGone) {
  std::thread([] {
    static thread_local memory_test_late_release late;  // made before the cache: destroyed after it
    late.block = allocate(32);
    wipe_and_free(allocate(16), 16);  // the thread's first release makes its cache
  }).join();
}

// wipe() clears exactly the bytes it is given, whatever the length: the
// short lengths take overlapping stores, whose seams are where a fault
// would leave a byte or overrun the block.
TEST(Memory, WipeClearsExactlyTheGivenBytes) {
  unsigned char block[160];
  for (std::size_t bytes = 1; bytes <= 130; ++bytes) {
    SCOPED_TRACE(bytes);
    std::memset(block, 0xA5, sizeof block);
    wipe(block + 8, bytes);
    EXPECT_TRUE(all_zero(block + 8, bytes));
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(block[i], 0xA5);
    for (std::size_t i = 8 + bytes; i < sizeof block; ++i) ASSERT_EQ(block[i], 0xA5) << i;
  }
}

// Blocks move between threads: one released on a worker joins the worker's
// cache (emptied when the worker exits, which the leak checker of sanitizer
// builds verifies), while this thread keeps getting its own.
TEST(Memory, BlocksReleasedOnAnotherThreadStayThere) {
  void* block = allocate(32);
  void* own = allocate(32);
  wipe_and_free(own, 32);
  std::thread([block] { wipe_and_free(block, 32); }).join();
  void* next = allocate(32);
  EXPECT_EQ(next, own);
  wipe_and_free(next, 32);
}

}  // namespace
}  // namespace orv::hidden
