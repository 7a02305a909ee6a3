/*
 * Checks a 32-bit hash of bytes against published values and against a slow reference written out
 * here. The reference takes its input in blocks of 12 bytes into three words, mixes after each
 * block, then adds the tail and runs a final mix. The tests vary length, start address and seed,
 * and confirm that 16-bit text is hashed by its bytes.
 */
#include "orv_hash_lookup3.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace orv {
namespace {

// The byte-at-a-time path of the published hashlittle, kept apart from the
// implementation's word reads as an oracle.
u32 rot(u32 x, int k) {
  // k must be from 1 to 31, since 0 would shift by 32, which is undefined for a 32-bit value.
  return (x << k) | (x >> (32 - k));
}

u32 reference_hashlittle(const u8* k, std::size_t length, u32 initval) {
  u32 a, b, c;
  // The length is part of the start value, so inputs that differ only in trailing zero bytes start
  // from different states.
  a = b = c = 0xdeadbeef + static_cast<u32>(length) + initval;
  // The test is > and not >=, so a last full block is left for the switch: 24 bytes run the loop
  // once and leave 12.
  while (length > 12) {
    a += k[0] + (static_cast<u32>(k[1]) << 8) + (static_cast<u32>(k[2]) << 16) + (static_cast<u32>(k[3]) << 24);
    b += k[4] + (static_cast<u32>(k[5]) << 8) + (static_cast<u32>(k[6]) << 16) + (static_cast<u32>(k[7]) << 24);
    c += k[8] + (static_cast<u32>(k[9]) << 8) + (static_cast<u32>(k[10]) << 16) + (static_cast<u32>(k[11]) << 24);
    a -= c;
    a ^= rot(c, 4);
    c += b;
    b -= a;
    b ^= rot(a, 6);
    a += c;
    c -= b;
    c ^= rot(b, 8);
    b += a;
    a -= c;
    a ^= rot(c, 16);
    c += b;
    b -= a;
    b ^= rot(a, 19);
    a += c;
    c -= b;
    c ^= rot(b, 4);
    b += a;
    length -= 12;
    k += 12;
  }
  // Each case falls through to add the bytes below it. With 9 left, k[8] goes into c, k[4] to k[7]
  // into b and k[0] to k[3] into a.
  switch (length) {
    case 12:
      c += static_cast<u32>(k[11]) << 24;
      [[fallthrough]];
    case 11:
      c += static_cast<u32>(k[10]) << 16;
      [[fallthrough]];
    case 10:
      c += static_cast<u32>(k[9]) << 8;
      [[fallthrough]];
    case 9:
      c += k[8];
      [[fallthrough]];
    case 8:
      b += static_cast<u32>(k[7]) << 24;
      [[fallthrough]];
    case 7:
      b += static_cast<u32>(k[6]) << 16;
      [[fallthrough]];
    case 6:
      b += static_cast<u32>(k[5]) << 8;
      [[fallthrough]];
    case 5:
      b += k[4];
      [[fallthrough]];
    case 4:
      a += static_cast<u32>(k[3]) << 24;
      [[fallthrough]];
    case 3:
      a += static_cast<u32>(k[2]) << 16;
      [[fallthrough]];
    case 2:
      a += static_cast<u32>(k[1]) << 8;
      [[fallthrough]];
    case 1:
      a += k[0];
      break;
    // Reached only for empty input, because the loop leaves at least one byte; the start value is
    // returned unmixed.
    case 0:
      return c;
  }
  c ^= b;
  c -= rot(b, 14);
  a ^= c;
  a -= rot(c, 11);
  b ^= a;
  b -= rot(a, 25);
  c ^= b;
  c -= rot(b, 16);
  a ^= c;
  a -= rot(c, 4);
  b ^= a;
  b -= rot(a, 14);
  c ^= b;
  c -= rot(b, 24);
  return c;
}

// Values printed by the self-test driver of the published lookup3.c.
TEST(Lookup3, PublishedValues) {
  EXPECT_EQ(hash::lookup3("", 0, 0), 0xdeadbeefu);
  // Start constant and seed add up to 0x1bd5b7dde, which wraps to 32 bits.
  EXPECT_EQ(hash::lookup3("", 0, 0xdeadbeef), 0xbd5b7ddeu);
  const char* text = "Four score and seven years ago";
  EXPECT_EQ(hash::lookup3(text, 30, 0), 0x17770551u);
  EXPECT_EQ(hash::lookup3(text, 30, 1), 0xcd628161u);
}

// Every tail length and every address remainder modulo 4 give the reference
// value; the input sits at the very end of its heap block, so a read past
// the end would stop the sanitizer build.
TEST(Lookup3, TailsAndAlignmentsAgreeWithReference) {
  std::mt19937 random(4);
  for (std::size_t length : {0u, 1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 11u, 12u, 13u, 24u, 25u, 36u, 37u, 100u}) {
    std::vector<u8> data(length);
    for (u8& byte : data) byte = static_cast<u8>(random());
    const u32 expected = reference_hashlittle(data.data(), length, 0x9e3779b9);
    for (std::size_t shift = 0; shift < 4; ++shift) {
      SCOPED_TRACE(testing::Message() << "length " << length << " shift " << shift);
      u8* block = new u8[length + shift];
      // An empty vector may return a null pointer, which memcpy must not get even for zero bytes.
      if (length > 0) std::memcpy(block + shift, data.data(), length);
      EXPECT_EQ(hash::lookup3(block + shift, static_cast<i32>(length), 0x9e3779b9), expected);
      delete[] block;
    }
  }
}

TEST(Lookup3, WideTextHashesItsBytes) {
  const char16_t text[] = u"abc";
  // The low byte comes first, as a little-endian machine stores u"abc". The length of 6 counts
  // bytes, not characters, and leaves out the terminator.
  const u8 bytes[] = {'a', 0, 'b', 0, 'c', 0};
  EXPECT_EQ(hash::lookup3(text, 6, 0), hash::lookup3(array_const_ref<u8>(bytes), 0));
  EXPECT_NE(hash::lookup3(text, 6, 0), hash::lookup3("abc", 3, 0));
}

}  // namespace
}  // namespace orv
