/*
 * Tests a pool that cuts chunks into blocks of one size, by looking at the addresses it hands out
 * and the memory it gives back. Released blocks are reused last in, first out, before new ones are
 * taken. Chunks are returned when the pool is destroyed.
 */
#include "orv_block_pool.h"

#include <gtest/gtest.h>
#include <sanitizer/asan_interface.h>

#include <cstdint>
#include <set>
#include <vector>

#include "orv_test_support.h"

namespace orv {
namespace {

std::intptr_t address(void* p) {
  return reinterpret_cast<std::intptr_t>(p);
}

TEST(BlockPool, BlockSizesRoundUpToEightBytes) {
  struct size_case {
    u32 requested, block;
  };
  // Sizes round up to a multiple of 8: 20 becomes 24, while 8 and 88 stay. A chunk takes eight
  // bytes more than its blocks, 24 * 256 + 8 = 6152.
  for (const size_case c : {size_case{1, 8}, size_case{8, 8}, size_case{20, 24}, size_case{88, 88}}) {
    SCOPED_TRACE(c.requested);
    block_pool pool(c.requested, 256);
    EXPECT_EQ(pool.block_size(), c.block);
    EXPECT_EQ(pool.chunk_size(), c.block * 256 + 8);
    // Handed out from the end of the chunk backwards, one block apart.
    void* first = pool.allocate();
    void* second = pool.allocate();
    EXPECT_EQ(address(first) - address(second), static_cast<std::intptr_t>(c.block));
  }
}

TEST(BlockPool, ChunksAreAddedOnDemandAndBlocksReused) {
  block_pool pool(24, 2);
  void* a = pool.allocate();
  void* b = pool.allocate();
  EXPECT_EQ(address(a) - address(b), 24);
  void* c = pool.allocate();  // the first chunk is used up
  // The first chunk spans 2 * 24 + 8 = 56 bytes, from at most eight below b to the end of a, so c
  // has to lie outside it.
  EXPECT_TRUE(address(c) < address(b) - 8 || address(c) > address(a) + 24);

  pool.release(b);
  EXPECT_EQ(pool.allocate(), b);
  pool.release(a);
  pool.release(c);
  // c was released last and so comes back first.
  EXPECT_EQ(pool.allocate(), c);
  EXPECT_EQ(pool.allocate(), a);

  std::set<void*> distinct;
  for (int i = 0; i < 100; ++i) distinct.insert(pool.allocate());
  EXPECT_EQ(distinct.size(), 100u);
}

TEST(BlockPool, ChunksAreWipedWhenThePoolGoes) {
  testing_support::release_recorder released;
  {
    block_pool pool(32, 16);
    // 40 blocks at 16 per chunk need three chunks, the last one half used. The nonzero fill makes
    // a missing wipe show.
    for (int i = 0; i < 40; ++i) __builtin_memset(pool.allocate(), 0xAB, 32);
  }
  EXPECT_EQ(released.blocks().size(), 3u);
  EXPECT_TRUE(released.all_wiped());
}

TEST(BlockPool, RejectsEmptyShapes) {
  EXPECT_EQ(testing_support::failure_message([] { block_pool pool(8, 0); }),
            "block_size == 0 || blocks_per_chunk == 0");
  // 0x10000000 * 16 is 2^32, which wraps to 0 in 32 bits, so the shape has to be refused and not
  // allocated too small.
  EXPECT_NE(testing_support::failure_message([] { block_pool pool(0x10000000, 16); }), "");
}

#if defined(__SANITIZE_ADDRESS__)
TEST(BlockPool, ReleasedBlocksArePoisoned) {
  block_pool pool(40, 4);
  void* block = pool.allocate();
  // Offset 39 is the last byte of the block. These calls only query the state, so asking about a
  // poisoned byte reports no error.
  EXPECT_FALSE(__asan_address_is_poisoned(static_cast<char*>(block) + 39));
  pool.release(block);
  EXPECT_TRUE(__asan_address_is_poisoned(block));
  EXPECT_TRUE(__asan_address_is_poisoned(static_cast<char*>(block) + 39));
  void* spare = pool.allocate();
  EXPECT_EQ(spare, block);
  EXPECT_FALSE(__asan_address_is_poisoned(block));
}
#endif

}  // namespace
}  // namespace orv
