/*
 * Tests the hash computer that picks its algorithm at run time from a number. Input goes in
 * through put, finish returns a view of the digest, and its hex is compared with a table of
 * digests of "abc" or with the result of another computer. Numbers without an algorithm act as
 * unspecified: input is accepted and the digest is empty. The view points into the computer, so a
 * digest that has to outlast the next finish must be copied first.
 */
#include "orv_hash_computer.h"

#include <gtest/gtest.h>

#include <string>

#include "orv_test_support.h"

namespace orv {
namespace {

using testing_support::bytes_of;
using testing_support::to_hex;

// Bits and bytes describe the same digest, as in 224 bits and 28 bytes. Zero digest_bits marks a
// number that must end up as unspecified.
struct algorithm_case {
  u32 value;
  i32 digest_bits;
  i32 digest_bytes;
  i32 block_bytes;
  const char* digest_of_abc;  // empty for unspecified
};

// The rows for 0 to 9 stand at the index equal to their value, and tests below rely on it:
// kAlgorithms[4] is read as SHA-1 and kAlgorithms[6] as SHA-256. New rows must not shift them.
constexpr algorithm_case kAlgorithms[] = {
    {0, 0, 0, 0, ""},
    {1, 128, 16, 64, "a448017aaf21d8525fc10ae87aa6729d"},
    {2, 128, 16, 64, "900150983cd24fb0d6963f7d28e17f72"},
    {3, 160, 20, 64, "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"},
    {4, 160, 20, 64, "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {5, 224, 28, 64, "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
    {6, 256, 32, 64, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {7, 384, 48, 128,
     "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
    {8, 512, 64, 128,
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2"
     "a9ac94fa54ca49f"},
    {9, 0, 0, 0, ""},
    {0xffffffffu, 0, 0, 0, ""},
};

TEST(HashComputer, SelectsTheAlgorithmByNumber) {
  for (const algorithm_case& c : kAlgorithms) {
    SCOPED_TRACE(c.value);
    hash::computer computer(static_cast<hash::algorithm>(c.value));
    // 9 and 0xffffffff are not kept as given but read back as unspecified.
    EXPECT_EQ(computer.id(), c.digest_bits == 0 ? hash::algorithm::unspecified : static_cast<hash::algorithm>(c.value));
    EXPECT_EQ(computer.digest_bits(), c.digest_bits);
    EXPECT_EQ(computer.digest_size(), c.digest_bytes);
    EXPECT_EQ(computer.block_size(), c.block_bytes);
    computer.put(bytes_of("abc"));
    const array_const_ref<u8> digest = computer.finish();
    EXPECT_EQ(digest.size(), c.digest_bytes);
    EXPECT_EQ(to_hex(digest), c.digest_of_abc);
    if (c.digest_bits == 0) {
      EXPECT_EQ(digest.data(), nullptr);
    }
  }
}

TEST(HashComputer, SetAlgorithmDiscardsPendingInput) {
  hash::computer computer(hash::algorithm::sha1);
  computer.put(bytes_of("pending"));
  computer.set_algorithm(hash::algorithm::sha256);
  computer.put(bytes_of("abc"));
  EXPECT_EQ(to_hex(computer.finish()), kAlgorithms[6].digest_of_abc);
}

TEST(HashComputer, DigestViewIsOverwrittenByTheNextFinish) {
  hash::computer computer(hash::algorithm::md5);
  computer.put(bytes_of("abc"));
  const array_const_ref<u8> first = computer.finish();
  // The hex text is taken before the second finish, because that call overwrites the bytes that
  // first refers to.
  const std::string abc = to_hex(first);
  const array_const_ref<u8> second = computer.finish();
  EXPECT_EQ(second.data(), first.data());
  EXPECT_EQ(to_hex(first), "d41d8cd98f00b204e9800998ecf8427e");  // the empty message
  EXPECT_NE(to_hex(second), abc);
}

TEST(HashComputer, CopiesGoOnIndependently) {
  for (u32 value = 0; value <= 8; ++value) {
    SCOPED_TRACE(value);
    hash::computer source(static_cast<hash::algorithm>(value));
    source.put(bytes_of("first part, "));
    hash::computer copy(source);
    hash::computer assigned(hash::algorithm::sha512);
    // The target has another algorithm and pending input, so the assignment has to replace both.
    assigned.put(bytes_of("replaced"));
    assigned = source;
    // All three objects take the second part before any of them finishes. If a copy shared state
    // with the source, that state would see the text more than once and the digests would differ.
    source.put(bytes_of("second part"));
    copy.put(bytes_of("second part"));
    assigned.put(bytes_of("second part"));
    const std::string expected = to_hex(source.finish());
    EXPECT_EQ(to_hex(copy.finish()), expected);
    EXPECT_EQ(to_hex(assigned.finish()), expected);
    EXPECT_EQ(assigned.id(), source.id());
  }
}

TEST(HashComputer, PutsAListOfViewsInOrder) {
  // The empty view in the middle must add nothing, so the pieces hash as "abc".
  const array_const_ref<u8> pieces[] = {bytes_of("a"), array_const_ref<u8>(), bytes_of("bc")};
  hash::computer computer(hash::algorithm::sha1);
  computer.put(array_const_ref<array_const_ref<u8>>(pieces));
  EXPECT_EQ(to_hex(computer.finish()), kAlgorithms[4].digest_of_abc);
}

}  // namespace
}  // namespace orv
