/*
 * Supplies the MD5 compression function and the block_format that plugs it into the shared block
 * engine. The engine hands md5_compress() runs of whole blocks, either from its own buffer or
 * straight from the caller's memory, and the four state words carry the result from block to
 * block. Buffering, padding and output happen in the shared core, steered by the values in
 * md5_traits::format.
 */
#include "orv_hash_md5.h"

#include <bit>

#include "orv_word_access.h"

namespace orv::hash::hidden {
namespace {

constexpr u32 initial[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};

using orv::hidden::load_le32;
using std::rotl;

// RFC 1321 section 3.4: the four auxiliary functions.
inline u32 f_(u32 x, u32 y, u32 z) noexcept {
  // Bitwise choice by x: y's bit where x is 1, z's where it is 0.
  return z ^ (x & (y ^ z));
}
inline u32 g_(u32 x, u32 y, u32 z) noexcept {
  // The same kind of choice, but steered by z: x's bit where z is 1, y's where it is 0.
  return y ^ (z & (x ^ y));
}
inline u32 h_(u32 x, u32 y, u32 z) noexcept {
  return x ^ y ^ z;
}
inline u32 i_(u32 x, u32 y, u32 z) noexcept {
  return y ^ (x | ~z);
}

// a = b + ((a + f(b, c, d) + X[k] + T[i]) <<< s)
#define ORV_MD5_STEP(f, a, b, c, d, k, s, t) a = b + rotl(a + f(b, c, d) + x[k] + (t), s)

// The chaining pointer is untyped to fit compress_function; it must point to four u32 words. A
// count of 0 leaves them unchanged.
void md5_compress(void* chaining, const u8* block, std::size_t count) noexcept {
  u32* state = static_cast<u32*>(chaining);
  for (; count != 0; --count, block += 64) {
    u32 x[16];
    // The words are assembled from bytes in little-endian order, whatever the byte order of the
    // host.
    for (int i = 0; i < 16; ++i) x[i] = load_le32(block + 4 * i);
    u32 a = state[0], b = state[1], c = state[2], d = state[3];
    // Round 1.
    ORV_MD5_STEP(f_, a, b, c, d, 0, 7, 0xd76aa478u);
    // As the names shift one place each step, the value just computed becomes the b that the next
    // step adds after its rotation. Each step also has its own additive constant, so lines cannot
    // be swapped or merged.
    ORV_MD5_STEP(f_, d, a, b, c, 1, 12, 0xe8c7b756u);
    ORV_MD5_STEP(f_, c, d, a, b, 2, 17, 0x242070dbu);
    ORV_MD5_STEP(f_, b, c, d, a, 3, 22, 0xc1bdceeeu);
    ORV_MD5_STEP(f_, a, b, c, d, 4, 7, 0xf57c0fafu);
    ORV_MD5_STEP(f_, d, a, b, c, 5, 12, 0x4787c62au);
    ORV_MD5_STEP(f_, c, d, a, b, 6, 17, 0xa8304613u);
    ORV_MD5_STEP(f_, b, c, d, a, 7, 22, 0xfd469501u);
    ORV_MD5_STEP(f_, a, b, c, d, 8, 7, 0x698098d8u);
    ORV_MD5_STEP(f_, d, a, b, c, 9, 12, 0x8b44f7afu);
    ORV_MD5_STEP(f_, c, d, a, b, 10, 17, 0xffff5bb1u);
    ORV_MD5_STEP(f_, b, c, d, a, 11, 22, 0x895cd7beu);
    ORV_MD5_STEP(f_, a, b, c, d, 12, 7, 0x6b901122u);
    ORV_MD5_STEP(f_, d, a, b, c, 13, 12, 0xfd987193u);
    ORV_MD5_STEP(f_, c, d, a, b, 14, 17, 0xa679438eu);
    ORV_MD5_STEP(f_, b, c, d, a, 15, 22, 0x49b40821u);
    // Round 2.
    ORV_MD5_STEP(g_, a, b, c, d, 1, 5, 0xf61e2562u);
    // The word index advances by 5 modulo 16 from 1: 1, 6, 11, 0, 5 and so on, which visits each
    // word once.
    ORV_MD5_STEP(g_, d, a, b, c, 6, 9, 0xc040b340u);
    ORV_MD5_STEP(g_, c, d, a, b, 11, 14, 0x265e5a51u);
    ORV_MD5_STEP(g_, b, c, d, a, 0, 20, 0xe9b6c7aau);
    ORV_MD5_STEP(g_, a, b, c, d, 5, 5, 0xd62f105du);
    ORV_MD5_STEP(g_, d, a, b, c, 10, 9, 0x02441453u);
    ORV_MD5_STEP(g_, c, d, a, b, 15, 14, 0xd8a1e681u);
    ORV_MD5_STEP(g_, b, c, d, a, 4, 20, 0xe7d3fbc8u);
    ORV_MD5_STEP(g_, a, b, c, d, 9, 5, 0x21e1cde6u);
    ORV_MD5_STEP(g_, d, a, b, c, 14, 9, 0xc33707d6u);
    ORV_MD5_STEP(g_, c, d, a, b, 3, 14, 0xf4d50d87u);
    ORV_MD5_STEP(g_, b, c, d, a, 8, 20, 0x455a14edu);
    ORV_MD5_STEP(g_, a, b, c, d, 13, 5, 0xa9e3e905u);
    ORV_MD5_STEP(g_, d, a, b, c, 2, 9, 0xfcefa3f8u);
    ORV_MD5_STEP(g_, c, d, a, b, 7, 14, 0x676f02d9u);
    ORV_MD5_STEP(g_, b, c, d, a, 12, 20, 0x8d2a4c8au);
    // Round 3.
    ORV_MD5_STEP(h_, a, b, c, d, 5, 4, 0xfffa3942u);
    // Here the index advances by 3 modulo 16 from 5: 5, 8, 11, 14, 1.
    ORV_MD5_STEP(h_, d, a, b, c, 8, 11, 0x8771f681u);
    ORV_MD5_STEP(h_, c, d, a, b, 11, 16, 0x6d9d6122u);
    ORV_MD5_STEP(h_, b, c, d, a, 14, 23, 0xfde5380cu);
    ORV_MD5_STEP(h_, a, b, c, d, 1, 4, 0xa4beea44u);
    ORV_MD5_STEP(h_, d, a, b, c, 4, 11, 0x4bdecfa9u);
    ORV_MD5_STEP(h_, c, d, a, b, 7, 16, 0xf6bb4b60u);
    ORV_MD5_STEP(h_, b, c, d, a, 10, 23, 0xbebfbc70u);
    ORV_MD5_STEP(h_, a, b, c, d, 13, 4, 0x289b7ec6u);
    ORV_MD5_STEP(h_, d, a, b, c, 0, 11, 0xeaa127fau);
    ORV_MD5_STEP(h_, c, d, a, b, 3, 16, 0xd4ef3085u);
    ORV_MD5_STEP(h_, b, c, d, a, 6, 23, 0x04881d05u);
    ORV_MD5_STEP(h_, a, b, c, d, 9, 4, 0xd9d4d039u);
    ORV_MD5_STEP(h_, d, a, b, c, 12, 11, 0xe6db99e5u);
    ORV_MD5_STEP(h_, c, d, a, b, 15, 16, 0x1fa27cf8u);
    ORV_MD5_STEP(h_, b, c, d, a, 2, 23, 0xc4ac5665u);
    // Round 4.
    ORV_MD5_STEP(i_, a, b, c, d, 0, 6, 0xf4292244u);
    // Here it advances by 7 modulo 16 from 0: 0, 7, 14, 5, 12.
    ORV_MD5_STEP(i_, d, a, b, c, 7, 10, 0x432aff97u);
    ORV_MD5_STEP(i_, c, d, a, b, 14, 15, 0xab9423a7u);
    ORV_MD5_STEP(i_, b, c, d, a, 5, 21, 0xfc93a039u);
    ORV_MD5_STEP(i_, a, b, c, d, 12, 6, 0x655b59c3u);
    ORV_MD5_STEP(i_, d, a, b, c, 3, 10, 0x8f0ccc92u);
    ORV_MD5_STEP(i_, c, d, a, b, 10, 15, 0xffeff47du);
    ORV_MD5_STEP(i_, b, c, d, a, 1, 21, 0x85845dd1u);
    ORV_MD5_STEP(i_, a, b, c, d, 8, 6, 0x6fa87e4fu);
    ORV_MD5_STEP(i_, d, a, b, c, 15, 10, 0xfe2ce6e0u);
    ORV_MD5_STEP(i_, c, d, a, b, 6, 15, 0xa3014314u);
    ORV_MD5_STEP(i_, b, c, d, a, 13, 21, 0x4e0811a1u);
    ORV_MD5_STEP(i_, a, b, c, d, 4, 6, 0xf7537e82u);
    ORV_MD5_STEP(i_, d, a, b, c, 11, 10, 0xbd3af235u);
    ORV_MD5_STEP(i_, c, d, a, b, 2, 15, 0x2ad7d2bbu);
    ORV_MD5_STEP(i_, b, c, d, a, 9, 21, 0xeb86d391u);
    // The rounds worked on copies, so state still holds the input of this block and can be added
    // to their result.
    state[0] += a, state[1] += b, state[2] += c, state[3] += d;
  }
}

#undef ORV_MD5_STEP

}  // namespace

// The initialisers are positional. The sizes must agree with the constants in md5_traits, because
// the engine sizes its arrays from those while the core copies and pads by these. Here 4 words of
// 4 bytes give the full 16-byte digest, and false selects little-endian output.
const block_format md5_traits::format = {64, 4, 4, 16, false, initial, &md5_compress};

}  // namespace orv::hash::hidden
