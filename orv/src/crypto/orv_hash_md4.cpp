/*
 * Computes MD4 one byte at a time, using the bit count both as message length and as write
 * position in the block. put() and finish() pass their bytes through put_byte(), which runs
 * compress() whenever position 63 is filled. finish() therefore needs no separate compression
 * call: its last length byte completes the final block.
 */
#include "orv_hash_md4.h"

#include <bit>

#include "orv_word_access.h"

namespace orv::hash::md4 {
namespace {

constexpr u32 initial[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};

using orv::hidden::load_le32;
using std::rotl;

// RFC 1320 section 3.4: the three auxiliary functions.
inline u32 f_(u32 x, u32 y, u32 z) noexcept {
  // Bitwise choice: where x has a 1 the result takes y's bit, elsewhere z's.
  return z ^ (x & (y ^ z));
}
inline u32 g_(u32 x, u32 y, u32 z) noexcept {
  // Bitwise majority: a result bit is 1 when at least two inputs have it set.
  return (x & y) | (z & (x | y));
}
inline u32 h_(u32 x, u32 y, u32 z) noexcept {
  return x ^ y ^ z;
}

// a = (a + f(b, c, d) + X[k] + constant) <<< s
#define ORV_MD4_STEP(f, a, b, c, d, k, s, constant) a = rotl(a + f(b, c, d) + x[k] + (constant), s)

void compress(u32* state, const u8* block) noexcept {
  u32 x[16];
  for (int i = 0; i < 16; ++i) x[i] = load_le32(block + 4 * i);
  u32 a = state[0], b = state[1], c = state[2], d = state[3];
  // Round 1.
  ORV_MD4_STEP(f_, a, b, c, d, 0, 3, 0x00000000u);
  // The names shift one place per step, so the value just written takes the b role next. After
  // four steps they are back in their first order, with no moves between variables.
  ORV_MD4_STEP(f_, d, a, b, c, 1, 7, 0x00000000u);
  ORV_MD4_STEP(f_, c, d, a, b, 2, 11, 0x00000000u);
  ORV_MD4_STEP(f_, b, c, d, a, 3, 19, 0x00000000u);
  ORV_MD4_STEP(f_, a, b, c, d, 4, 3, 0x00000000u);
  ORV_MD4_STEP(f_, d, a, b, c, 5, 7, 0x00000000u);
  ORV_MD4_STEP(f_, c, d, a, b, 6, 11, 0x00000000u);
  ORV_MD4_STEP(f_, b, c, d, a, 7, 19, 0x00000000u);
  ORV_MD4_STEP(f_, a, b, c, d, 8, 3, 0x00000000u);
  ORV_MD4_STEP(f_, d, a, b, c, 9, 7, 0x00000000u);
  ORV_MD4_STEP(f_, c, d, a, b, 10, 11, 0x00000000u);
  ORV_MD4_STEP(f_, b, c, d, a, 11, 19, 0x00000000u);
  ORV_MD4_STEP(f_, a, b, c, d, 12, 3, 0x00000000u);
  ORV_MD4_STEP(f_, d, a, b, c, 13, 7, 0x00000000u);
  ORV_MD4_STEP(f_, c, d, a, b, 14, 11, 0x00000000u);
  ORV_MD4_STEP(f_, b, c, d, a, 15, 19, 0x00000000u);
  // Round 2.
  ORV_MD4_STEP(g_, a, b, c, d, 0, 3, 0x5a827999u);
  // Round 2 takes the words in steps of four: 0, 4, 8, 12, then 1, 5, 9, 13 and so on.
  ORV_MD4_STEP(g_, d, a, b, c, 4, 5, 0x5a827999u);
  ORV_MD4_STEP(g_, c, d, a, b, 8, 9, 0x5a827999u);
  ORV_MD4_STEP(g_, b, c, d, a, 12, 13, 0x5a827999u);
  ORV_MD4_STEP(g_, a, b, c, d, 1, 3, 0x5a827999u);
  ORV_MD4_STEP(g_, d, a, b, c, 5, 5, 0x5a827999u);
  ORV_MD4_STEP(g_, c, d, a, b, 9, 9, 0x5a827999u);
  ORV_MD4_STEP(g_, b, c, d, a, 13, 13, 0x5a827999u);
  ORV_MD4_STEP(g_, a, b, c, d, 2, 3, 0x5a827999u);
  ORV_MD4_STEP(g_, d, a, b, c, 6, 5, 0x5a827999u);
  ORV_MD4_STEP(g_, c, d, a, b, 10, 9, 0x5a827999u);
  ORV_MD4_STEP(g_, b, c, d, a, 14, 13, 0x5a827999u);
  ORV_MD4_STEP(g_, a, b, c, d, 3, 3, 0x5a827999u);
  ORV_MD4_STEP(g_, d, a, b, c, 7, 5, 0x5a827999u);
  ORV_MD4_STEP(g_, c, d, a, b, 11, 9, 0x5a827999u);
  ORV_MD4_STEP(g_, b, c, d, a, 15, 13, 0x5a827999u);
  // Round 3.
  ORV_MD4_STEP(h_, a, b, c, d, 0, 3, 0x6ed9eba1u);
  // Round 3 takes the words in bit-reversed order of the 4-bit step number: step 1 (0001) uses
  // word 8 (1000), step 2 uses word 4.
  ORV_MD4_STEP(h_, d, a, b, c, 8, 9, 0x6ed9eba1u);
  ORV_MD4_STEP(h_, c, d, a, b, 4, 11, 0x6ed9eba1u);
  ORV_MD4_STEP(h_, b, c, d, a, 12, 15, 0x6ed9eba1u);
  ORV_MD4_STEP(h_, a, b, c, d, 2, 3, 0x6ed9eba1u);
  ORV_MD4_STEP(h_, d, a, b, c, 10, 9, 0x6ed9eba1u);
  ORV_MD4_STEP(h_, c, d, a, b, 6, 11, 0x6ed9eba1u);
  ORV_MD4_STEP(h_, b, c, d, a, 14, 15, 0x6ed9eba1u);
  ORV_MD4_STEP(h_, a, b, c, d, 1, 3, 0x6ed9eba1u);
  ORV_MD4_STEP(h_, d, a, b, c, 9, 9, 0x6ed9eba1u);
  ORV_MD4_STEP(h_, c, d, a, b, 5, 11, 0x6ed9eba1u);
  ORV_MD4_STEP(h_, b, c, d, a, 13, 15, 0x6ed9eba1u);
  ORV_MD4_STEP(h_, a, b, c, d, 3, 3, 0x6ed9eba1u);
  ORV_MD4_STEP(h_, d, a, b, c, 11, 9, 0x6ed9eba1u);
  ORV_MD4_STEP(h_, c, d, a, b, 7, 11, 0x6ed9eba1u);
  ORV_MD4_STEP(h_, b, c, d, a, 15, 15, 0x6ed9eba1u);
  // Adding the incoming state makes the compression hard to run backwards.
  state[0] += a, state[1] += b, state[2] += c, state[3] += d;
}

#undef ORV_MD4_STEP

}  // namespace

computer::~computer() {
  orv::hidden::wipe(this, sizeof(*this));
  orv::hidden::keep_stores(this);
}

void computer::reset() noexcept {
  __builtin_memcpy(chaining_, initial, sizeof(chaining_));
  bits_low_ = 0;
  bits_high_ = 0;
  __builtin_memset(block_, 0, sizeof(block_));
}

void computer::put_byte(u8 byte) noexcept {
  // Position comes from the count before this byte is added: 800 bits are 100 bytes, so the next
  // byte goes to index 36.
  const u32 position = (bits_low_ >> 3) & 63;
  bits_low_ += 8;
  // A low half under 8 after the addition means it wrapped, so the carry goes into the high half.
  if (bits_low_ < 8) ++bits_high_;
  block_[position] = byte;
  if (position == 63) compress(chaining_, block_);
}

computer& computer::put(array_const_ref<u8> bytes) noexcept {
  for (const u8 byte : bytes) put_byte(byte);
  return *this;
}

computer::result computer::finish() noexcept {
  // The length is saved first because put_byte() also counts the padding bytes.
  u8 length[8];
  orv::hidden::store_le32(length, bits_low_);
  orv::hidden::store_le32(length + 4, bits_high_);
  const u32 position = (bits_low_ >> 3) & 63;
  // The padding includes the 0x80 byte and ends at position 56. A 3-byte message gets 53 bytes,
  // and 3 + 53 + 8 = 64; at position 56 it takes 64 bytes and runs into another block.
  const u32 padding = position < 56 ? 56 - position : 120 - position;
  put_byte(0x80);
  for (u32 i = 1; i < padding; ++i) put_byte(0);
  for (const u8 byte : length) put_byte(byte);
  result out;
  for (int i = 0; i < 4; ++i) orv::hidden::store_le32(out.bytes + 4 * i, chaining_[i]);
  reset();
  return out;
}

}  // namespace orv::hash::md4
