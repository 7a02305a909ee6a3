/*
 * Folds the input into three 32-bit accumulators, 12 bytes at a time as little-endian words, and
 * scrambles them after each block. The last 1 to 12 bytes get a separate closing mix, whose third
 * accumulator is the hash.
 */
#include "orv_hash_lookup3.h"

#include "orv_word_access.h"

namespace orv::hash {
namespace {

// k must lie in 1 to 31; 0 would shift right by 32, which is undefined.
constexpr u32 rotate(u32 x, int k) noexcept {
  return (x << k) | (x >> (32 - k));
}

inline void mix(u32& a, u32& b, u32& c) noexcept {
  a -= c;
  a ^= rotate(c, 4);
  c += b;
  b -= a;
  b ^= rotate(a, 6);
  a += c;
  c -= b;
  c ^= rotate(b, 8);
  b += a;
  a -= c;
  a ^= rotate(c, 16);
  c += b;
  b -= a;
  b ^= rotate(a, 19);
  a += c;
  c -= b;
  c ^= rotate(b, 4);
  b += a;
}

inline void final_mix(u32& a, u32& b, u32& c) noexcept {
  c ^= b;
  c -= rotate(b, 14);
  a ^= c;
  a -= rotate(c, 11);
  b ^= a;
  b -= rotate(a, 25);
  c ^= b;
  c -= rotate(b, 16);
  a ^= c;
  a -= rotate(c, 4);
  b ^= a;
  b -= rotate(a, 14);
  c ^= b;
  c -= rotate(b, 24);
}

}  // namespace

u32 lookup3(const void* bytes, i32 length, u32 initial) noexcept {
  if (length < 0) length = 0;
  const auto* k = static_cast<const u8*>(bytes);
  // The length enters the seed, so inputs differing only in trailing zero bytes start from
  // different states.
  u32 a = 0xdeadbeefu + static_cast<u32>(length) + initial;
  u32 b = a;
  u32 c = a;
  i32 n = length;
  // Strictly greater, so a full last block goes to final_mix(): 24 bytes take one turn here.
  while (n > 12) {
    a += orv::hidden::load_le32(k);
    b += orv::hidden::load_le32(k + 4);
    c += orv::hidden::load_le32(k + 8);
    mix(a, b, c);
    n -= 12;
    k += 12;
  }
  if (n == 0) return c;  // only for the empty input: no final mixing
  // The last 1..12 bytes: whole words as words, the rest byte by byte.
  if (n >= 8) {
    a += orv::hidden::load_le32(k);
    b += orv::hidden::load_le32(k + 4);
    c += static_cast<u32>(orv::hidden::load_le(k + 8, n - 8));
  } else if (n >= 4) {
    a += orv::hidden::load_le32(k);
    b += static_cast<u32>(orv::hidden::load_le(k + 4, n - 4));
  } else {
    a += static_cast<u32>(orv::hidden::load_le(k, n));
  }
  final_mix(a, b, c);
  return c;
}

}  // namespace orv::hash
