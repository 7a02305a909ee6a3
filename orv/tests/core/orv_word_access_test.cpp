/*
 * Checks that the load and store helpers use the byte order in their names at an unaligned
 * address, for fixed widths and for a byte count given at run time.
 */
#include "orv_word_access.h"

#include <gtest/gtest.h>

#include <cstring>

namespace orv::hidden {
namespace {

// Bytes 01 02 ... 08 at an odd address: every width and order must read the
// value that order names, whatever the host's order and alignment.
TEST(WordAccess, LoadsAndStoresInTheStatedOrderAtAnyAddress) {
  // Aligning the array to 8 makes storage + 1 certain to be misaligned for each multi-byte width.
  alignas(8) u8 storage[9] = {0, 1, 2, 3, 4, 5, 6, 7, 8};
  const u8* p = storage + 1;
  EXPECT_EQ(load_le16(p), 0x0201u);
  EXPECT_EQ(load_be16(p), 0x0102u);
  EXPECT_EQ(load_le32(p), 0x04030201u);
  EXPECT_EQ(load_be32(p), 0x01020304u);
  EXPECT_EQ(load_le64(p), 0x0807060504030201u);
  EXPECT_EQ(load_be64(p), 0x0102030405060708u);
  EXPECT_EQ(load_le(p, 3), 0x030201u);
  EXPECT_EQ(load_be(p, 3), 0x010203u);
  EXPECT_EQ(load_be(p, 0), 0u);

  u8 out[10] = {};
  u8* q = out + 1;
  // Besides the n bytes written, this checks that the next one is still zero, then clears the
  // buffer for the next store. With n = 8 that is out[9], hence ten bytes.
  const auto expect_bytes = [&](i32 n) {
    EXPECT_EQ(std::memcmp(q, p, static_cast<std::size_t>(n)), 0) << n << " bytes";
    EXPECT_EQ(q[n], 0) << "wrote past " << n << " bytes";
    std::memset(out, 0, sizeof out);
  };
  store_le16(q, 0x0201);
  expect_bytes(2);
  store_be16(q, 0x0102);
  expect_bytes(2);
  store_le32(q, 0x04030201u);
  expect_bytes(4);
  store_be32(q, 0x01020304u);
  expect_bytes(4);
  store_le64(q, 0x0807060504030201u);
  expect_bytes(8);
  store_be64(q, 0x0102030405060708u);
  expect_bytes(8);
  // The FF lies above the three bytes asked for and must be ignored.
  store_le(q, 0xFF030201u, 3);
  expect_bytes(3);
  store_be(q, 0xFF010203u, 3);
  expect_bytes(3);
}

}  // namespace
}  // namespace orv::hidden
