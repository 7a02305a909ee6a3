#include "orv_secret_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "orv_aes_ctr.h"
#include "orv_test_support.h"
#include "orv_word_access.h"

namespace orv::hidden {
namespace {

using testing_support::to_hex;

std::vector<u8> secret_bytes(std::size_t n, u8 seed) {
  std::vector<u8> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<u8>(seed + 11 * i);
  return bytes;
}

array_ref<u8> view(std::vector<u8>& bytes) {
  return array_ref<u8>(bytes.data(), static_cast<i32>(bytes.size()));
}

// The counter block's last 8 bytes as a number: the blocks used so far.
u64 blocks_used(const secret_buffer::inspection& state) {
  return orv::hidden::load_be64(state.counter + 8);
}

TEST(SecretBuffer, LockEncryptsAndEveryLockUsesFreshKeystream) {
  const std::vector<u8> plain = secret_bytes(40, 1);
  std::vector<u8> bytes = plain;
  secret_buffer buffer;
  EXPECT_EQ(buffer.inspect().unlock_count, 1u);
  EXPECT_EQ(blocks_used(buffer.inspect()), 0u);

  buffer.lock(view(bytes));
  const std::vector<u8> first = bytes;
  EXPECT_NE(first, plain);
  EXPECT_EQ(buffer.inspect().unlock_count, 0u);

  buffer.unlock(view(bytes));
  EXPECT_EQ(bytes, plain);
  // 40 bytes took three blocks; the next lock starts after them.
  EXPECT_EQ(blocks_used(buffer.inspect()), 3u);
  buffer.lock(view(bytes));
  EXPECT_NE(bytes, plain);
  EXPECT_NE(bytes, first);
  buffer.unlock(view(bytes));
  EXPECT_EQ(bytes, plain);
  EXPECT_EQ(blocks_used(buffer.inspect()), 6u);
}

TEST(SecretBuffer, NestedUnlocksOnlyCount) {
  const std::vector<u8> plain = secret_bytes(20, 2);
  std::vector<u8> bytes = plain;
  secret_buffer buffer;
  buffer.lock(view(bytes));
  {
    secret_buffer::unlock_scope outer(buffer, view(bytes));
    EXPECT_EQ(bytes, plain);
    {
      secret_buffer::unlock_scope inner(buffer, view(bytes));
      EXPECT_EQ(buffer.inspect().unlock_count, 2u);
    }
    EXPECT_EQ(bytes, plain);
  }
  EXPECT_NE(bytes, plain);
  EXPECT_EQ(buffer.inspect().unlock_count, 0u);

  // An empty range is accepted and only counted.
  buffer.unlock(array_ref<u8>());
  EXPECT_EQ(buffer.inspect().unlock_count, 1u);
  buffer.lock(array_ref<u8>());
  EXPECT_EQ(buffer.inspect().unlock_count, 0u);
}

TEST(SecretBuffer, KeyIsStoredMaskedAndBuffersAreIndependent) {
  const std::vector<u8> plain = secret_bytes(33, 3);
  std::vector<u8> a_bytes = plain;
  std::vector<u8> b_bytes = plain;
  secret_buffer a;
  secret_buffer b;
  a.lock(view(a_bytes));
  b.lock(view(b_bytes));
  EXPECT_NE(a_bytes, b_bytes);

  // The stored key alone does not decrypt; XORed with the process mask it
  // does, from the stored counter.
  const secret_buffer::inspection state = a.inspect();
  u8 mask[16];
  secret_buffer::mask_for_testing(mask);
  for (const bool unmask : {false, true}) {
    u8 key[16];
    for (int i = 0; i < 16; ++i) key[i] = static_cast<u8>(state.stored_key[i] ^ (unmask ? mask[i] : 0));
    aes_ctr ctr;
    ctr.cipher.set_encryption_key(array_const_ref<u8>(key, 16));
    std::copy(state.counter, state.counter + 16, ctr.counter);
    std::vector<u8> copy = a_bytes;
    ctr.process(view(copy));
    EXPECT_EQ(copy == plain, unmask);
  }
}

TEST(SecretBuffer, RegistryReusesFreedEntriesAndReleasesWipedBlocks) {
  secret_buffer a;
  secret_buffer b;
  secret_buffer c;
  const i32 index_b = b.inspect().registry_index;
  ASSERT_GE(index_b, 0);
  {
    testing_support::release_recorder released;
    b.unregister();
    EXPECT_TRUE(released.all_wiped());
  }
  EXPECT_EQ(b.inspect().registry_index, -1);
  secret_buffer d;
  EXPECT_EQ(d.inspect().registry_index, index_b);

  // Moves and swaps carry the control block with them.
  const i32 index_c = c.inspect().registry_index;
  secret_buffer moved(std::move(c));
  EXPECT_EQ(moved.inspect().registry_index, index_c);
  EXPECT_EQ(c.inspect().registry_index, -1);
  moved.swap(d);
  EXPECT_EQ(d.inspect().registry_index, index_c);
  EXPECT_EQ(moved.inspect().registry_index, index_b);
}

TEST(SecretBuffer, ThreadsShareOneBuffer) {
  const std::vector<u8> plain = secret_bytes(64, 4);
  std::vector<u8> bytes = plain;
  secret_buffer buffer;
  buffer.lock(view(bytes));
  std::vector<std::thread> threads;
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        secret_buffer::unlock_scope open(buffer, view(bytes));
        if (std::vector<u8>(bytes) != plain) ++mismatches[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
  EXPECT_NE(bytes, plain);
  buffer.unlock(view(bytes));
  EXPECT_EQ(bytes, plain);
}

}  // namespace
}  // namespace orv::hidden
