/*
 * Computes RIPEMD-160 by running two separate lines of five rounds over the same message block and
 * adding both into the chaining value. put_byte() packs bytes into words_ and calls compress()
 * when a block is full; put() and finish() both go through it. Since bytes are OR-ed in, words_
 * must be zero at the start of each block, which reset() and put_byte() ensure.
 */
#include "orv_hash_ripemd160.h"

#include "orv_word_access.h"

#include <bit>

namespace orv::hash::ripemd160 {
namespace {

constexpr u32 initial[5] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u, 0xc3d2e1f0u};

// The word selection and rotation tables of the standard: the left line's
// rounds 1 to 5, then the right line's rounds 1 to 5.
constexpr u32 selection[10][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {7, 4, 13, 1, 10, 6, 15, 3, 12, 0, 9, 5, 2, 14, 11, 8},
    {3, 10, 14, 4, 9, 15, 8, 1, 2, 7, 0, 6, 13, 11, 5, 12}, {1, 9, 11, 10, 0, 8, 12, 4, 13, 3, 7, 15, 14, 5, 6, 2},
    {4, 0, 5, 9, 7, 12, 2, 10, 14, 1, 3, 8, 11, 6, 15, 13}, {5, 14, 7, 0, 9, 2, 11, 4, 13, 6, 15, 8, 1, 10, 3, 12},
    {6, 11, 3, 7, 0, 13, 5, 10, 14, 15, 8, 12, 4, 9, 1, 2}, {15, 5, 1, 3, 7, 14, 6, 9, 11, 8, 12, 2, 10, 0, 4, 13},
    {8, 6, 4, 1, 3, 11, 15, 0, 5, 12, 2, 13, 9, 7, 10, 14}, {12, 15, 10, 4, 1, 5, 8, 7, 6, 2, 13, 14, 0, 3, 9, 11},
};
// Rows and columns match those of selection: row 5, column 0 means that the right line starts with
// word 5 and rotates by 8.
constexpr u32 rotation[10][16] = {
    {11, 14, 15, 12, 5, 8, 7, 9, 11, 13, 14, 15, 6, 7, 9, 8}, {7, 6, 8, 13, 11, 9, 7, 15, 7, 12, 15, 9, 11, 7, 13, 12},
    {11, 13, 6, 7, 14, 9, 13, 15, 14, 8, 13, 6, 5, 12, 7, 5}, {11, 12, 14, 15, 14, 15, 9, 8, 9, 14, 5, 6, 8, 6, 5, 12},
    {9, 15, 5, 11, 6, 8, 13, 12, 5, 12, 13, 14, 11, 8, 5, 6}, {8, 9, 9, 11, 13, 15, 15, 5, 7, 7, 8, 11, 14, 14, 12, 6},
    {9, 13, 15, 7, 12, 8, 9, 11, 7, 7, 12, 7, 6, 15, 13, 11}, {9, 7, 15, 11, 8, 6, 6, 14, 12, 13, 5, 14, 13, 13, 7, 5},
    {15, 5, 8, 11, 14, 14, 6, 14, 6, 9, 12, 9, 12, 5, 15, 8}, {8, 5, 12, 9, 12, 5, 14, 6, 8, 13, 6, 5, 15, 13, 11, 11},
};

using std::rotl;

// The five boolean functions f1 to f5 of the standard.
struct f1 {
  static u32 apply(u32 x, u32 y, u32 z) noexcept { return x ^ y ^ z; }
};
struct f2 {
  // Bitwise choice by x: y's bit where x is 1, otherwise z's.
  static u32 apply(u32 x, u32 y, u32 z) noexcept { return z ^ (x & (y ^ z)); }
};
struct f3 {
  static u32 apply(u32 x, u32 y, u32 z) noexcept { return (x | ~y) ^ z; }
};
struct f4 {
  // Bitwise choice by z: x's bit where z is 1, otherwise y's.
  static u32 apply(u32 x, u32 y, u32 z) noexcept { return y ^ (z & (x ^ y)); }
};
struct f5 {
  static u32 apply(u32 x, u32 y, u32 z) noexcept { return x ^ (y | ~z); }
};

// The 16 steps of one round of one line on the working state {A, B, C, D, E}.
template <class F>
void round(u32* s, const u32* x, const u32* select, const u32* rotate, u32 constant) noexcept {
  for (int j = 0; j < 16; ++j) {
    // Computed from the old state before anything moves; E is added after the rotation, not
    // before.
    const u32 t = rotl(s[0] + F::apply(s[1], s[2], s[3]) + x[select[j]] + constant, rotate[j]) + s[4];
    // The moves run in this order so that each slot is read before it is overwritten. C is rotated
    // by 10 on its way to D.
    s[0] = s[4];
    s[4] = s[3];
    s[3] = rotl(s[2], 10);
    s[2] = s[1];
    s[1] = t;
  }
}

void compress(u32* h, const u32* x) noexcept {
  u32 left[5] = {h[0], h[1], h[2], h[3], h[4]};
  u32 right[5] = {h[0], h[1], h[2], h[3], h[4]};
  round<f1>(left, x, selection[0], rotation[0], 0x00000000u);
  round<f2>(left, x, selection[1], rotation[1], 0x5a827999u);
  round<f3>(left, x, selection[2], rotation[2], 0x6ed9eba1u);
  round<f4>(left, x, selection[3], rotation[3], 0x8f1bbcdcu);
  round<f5>(left, x, selection[4], rotation[4], 0xa953fd4eu);
  // The right line applies the five functions in reverse order, with its own constants and table
  // rows 5 to 9.
  round<f5>(right, x, selection[5], rotation[5], 0x50a28be6u);
  round<f4>(right, x, selection[6], rotation[6], 0x5c4dd124u);
  round<f3>(right, x, selection[7], rotation[7], 0x6d703ef3u);
  round<f2>(right, x, selection[8], rotation[8], 0x7a6d76e9u);
  round<f1>(right, x, selection[9], rotation[9], 0x00000000u);
  // The sums cross the lines with shifted indices. The new h[0] waits in t because the old h[0] is
  // still needed for h[4].
  const u32 t = h[1] + left[2] + right[3];
  h[1] = h[2] + left[3] + right[4];
  h[2] = h[3] + left[4] + right[0];
  h[3] = h[4] + left[0] + right[1];
  h[4] = h[0] + left[1] + right[2];
  h[0] = t;
}

}  // namespace

computer::~computer() {
  orv::hidden::wipe(this, sizeof(*this));
  orv::hidden::keep_stores(this);
}

void computer::reset() noexcept {
  bits_ = 0;
  __builtin_memset(words_, 0, sizeof(words_));
  __builtin_memcpy(chaining_, initial, sizeof(chaining_));
}

void computer::put_byte(u8 byte) noexcept {
  const u32 position = static_cast<u32>(bits_ >> 3) & 63;
  bits_ += 8;
  // Little-endian packing: the byte at position 6 goes into word 1, shifted left by 16.
  words_[position >> 2] |= static_cast<u32>(byte) << (8 * (position & 3));
  if (position == 63) {
    compress(chaining_, words_);
    // Without this the next block's bytes would be OR-ed onto the old ones.
    __builtin_memset(words_, 0, sizeof(words_));
  }
}

computer& computer::put(array_const_ref<u8> bytes) noexcept {
  for (const u8 byte : bytes) put_byte(byte);
  return *this;
}

computer::result computer::finish() noexcept {
  u8 length[8];
  // Saved before padding, because put_byte() advances bits_ for padding bytes too.
  orv::hidden::store_le64(length, bits_);
  const u32 position = static_cast<u32>(bits_ >> 3) & 63;
  // Counts the 0x80 byte and stops at position 56: 1 byte when position is 55, 64 bytes when it is
  // 56. The eight length bytes then end the block and trigger the last compression.
  const u32 padding = position < 56 ? 56 - position : 120 - position;
  put_byte(0x80);
  for (u32 i = 1; i < padding; ++i) put_byte(0);
  for (const u8 byte : length) put_byte(byte);
  result out;
  for (int i = 0; i < 5; ++i) orv::hidden::store_le32(out.bytes + 4 * i, chaining_[i]);
  reset();
  return out;
}

}  // namespace orv::hash::ripemd160
