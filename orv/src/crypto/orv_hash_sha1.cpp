/*
 * Supplies the SHA-1 compression for the shared block engine in two forms: portable C++ and, on
 * x86-64, the SHA instructions. sha1_compress() picks one at run time on each call. Both read and
 * leave the five state words in the same layout, so the choice does not affect the digest.
 */
#include "orv_hash_sha1.h"

#include <bit>

#include "orv_cpu.h"
#include "orv_word_access.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace orv::hash::hidden {
namespace {

constexpr u32 initial[5] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u, 0xc3d2e1f0u};

using orv::hidden::load_be32;
using std::rotl;

// FIPS 180-4 section 4.1.1: the four round functions.
inline u32 choose(u32 b, u32 c, u32 d) noexcept {
  // Bitwise choice: c's bit where b is 1, d's where it is 0.
  return d ^ (b & (c ^ d));
}
inline u32 parity(u32 b, u32 c, u32 d) noexcept {
  return b ^ c ^ d;
}
inline u32 majority(u32 b, u32 c, u32 d) noexcept {
  return (b & c) | (d & (b | c));
}

// One step: the schedule word of step t is built in the 16-word window as the
// steps proceed (section 6.1.2, computed in place), and the five working
// variables rotate by renaming.
#define ORV_SHA1_STEP(a, b, c, d, e, f, k, t)                                                      \
  do {                                                                                             \
    if ((t) >= 16) {                                                                               \
      w[(t)&15] = rotl(w[((t) + 13) & 15] ^ w[((t) + 8) & 15] ^ w[((t) + 2) & 15] ^ w[(t)&15], 1); \
    }                                                                                              \
    e += rotl(a, 5) + f(b, c, d) + (k) + w[(t)&15];                                                \
    b = rotl(b, 30);                                                                               \
  } while (false)

// Each step leaves its new value in the variable passed as e, which the next step passes as a.
// Five steps bring the names back to their first places, so the blocks of five can follow one
// another.
#define ORV_SHA1_FIVE(f, k, t)                   \
  do {                                           \
    ORV_SHA1_STEP(a, b, c, d, e, f, k, (t));     \
    ORV_SHA1_STEP(e, a, b, c, d, f, k, (t) + 1); \
    ORV_SHA1_STEP(d, e, a, b, c, f, k, (t) + 2); \
    ORV_SHA1_STEP(c, d, e, a, b, f, k, (t) + 3); \
    ORV_SHA1_STEP(b, c, d, e, a, f, k, (t) + 4); \
  } while (false)

#define ORV_SHA1_TWENTY(f, k, t)   \
  do {                             \
    ORV_SHA1_FIVE(f, k, (t));      \
    ORV_SHA1_FIVE(f, k, (t) + 5);  \
    ORV_SHA1_FIVE(f, k, (t) + 10); \
    ORV_SHA1_FIVE(f, k, (t) + 15); \
  } while (false)

void sha1_compress_portable(u32* state, const u8* block, std::size_t count) noexcept {
  for (; count != 0; --count, block += 64) {
    // Sixteen words serve all 80 steps, as each new word replaces the one 16 steps older. Step 16
    // combines w[13], w[8], w[2] and w[0] and stores the result in w[0].
    u32 w[16];
    for (int i = 0; i < 16; ++i) w[i] = load_be32(block + 4 * i);
    u32 a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    ORV_SHA1_TWENTY(choose, 0x5a827999u, 0);
    ORV_SHA1_TWENTY(parity, 0x6ed9eba1u, 20);
    ORV_SHA1_TWENTY(majority, 0x8f1bbcdcu, 40);
    ORV_SHA1_TWENTY(parity, 0xca62c1d6u, 60);
    state[0] += a, state[1] += b, state[2] += c, state[3] += d, state[4] += e;
  }
}

#undef ORV_SHA1_TWENTY
#undef ORV_SHA1_FIVE
#undef ORV_SHA1_STEP

#if defined(__x86_64__)
// SHA-1 on the SHA extensions: SHA1RNDS4 runs four steps on ABCD with the
// schedule words plus E already added; SHA1NEXTE derives that E term from the
// ABCD of four steps earlier; SHA1MSG1/SHA1MSG2 extend the schedule.
__attribute__((target("sha,sse4.1,ssse3"))) void sha1_compress_sha_ni(u32* state, const u8* block,
                                                                      std::size_t count) noexcept {
  // Reverses all 16 bytes, which both decodes the big-endian words and puts the earliest word in
  // the top lane, where the SHA instructions expect it.
  const __m128i reverse = _mm_set_epi64x(0x0001020304050607ll, 0x08090a0b0c0d0e0fll);
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1b);
  // E sits in the top lane and the others are zero, so adding it to m[0] changes only the first
  // schedule word.
  __m128i e0 = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
  for (; count != 0; --count, block += 64) {
    const __m128i abcd_saved = abcd;
    const __m128i e_saved = e0;
    __m128i m[4];
    // Holds ABCD from before the latest group of four steps. Its A, rotated by 30, is the E of the
    // next group.
    __m128i previous = abcd;
#pragma GCC unroll 20
    for (int g = 0; g < 20; ++g) {
      if (g < 4) {
        m[g] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * g)), reverse);
      } else {
        // m is a ring of the last 16 schedule words, four per vector. At g = 4 the oldest vector,
        // m[0], is combined with m[1], m[2] and m[3] and overwritten with words 16 to 19.
        m[g & 3] = _mm_sha1msg2_epu32(_mm_xor_si128(_mm_sha1msg1_epu32(m[g & 3], m[(g + 1) & 3]), m[(g + 2) & 3]),
                                      m[(g + 3) & 3]);
      }
      // The first group has no earlier ABCD to derive E from, so it adds the stored E directly.
      const __m128i e = g == 0 ? _mm_add_epi32(e0, m[0]) : _mm_sha1nexte_epu32(previous, m[g & 3]);
      previous = abcd;
      // The round selector must be a compile-time constant, hence a case for each value. Five
      // groups of four steps make the 20 steps of each function.
      switch (g / 5) {
        case 0:
          abcd = _mm_sha1rnds4_epu32(abcd, e, 0);
          break;
        case 1:
          abcd = _mm_sha1rnds4_epu32(abcd, e, 1);
          break;
        case 2:
          abcd = _mm_sha1rnds4_epu32(abcd, e, 2);
          break;
        default:
          abcd = _mm_sha1rnds4_epu32(abcd, e, 3);
          break;
      }
    }
    // Derives the final E from the A of four steps earlier and adds the block's starting E in one
    // instruction.
    e0 = _mm_sha1nexte_epu32(previous, e_saved);
    abcd = _mm_add_epi32(abcd, abcd_saved);
  }
  // Undoes the lane reversal made on loading, so that state[0] is A again.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1b));
  state[4] = static_cast<u32>(_mm_extract_epi32(e0, 3));
}
#endif

}  // namespace

void sha1_compress(void* state, const u8* blocks, std::size_t count) noexcept {
#if defined(__x86_64__)
  if (cpu::use_sha()) {
    sha1_compress_sha_ni(static_cast<u32*>(state), blocks, count);
    return;
  }
#endif
  sha1_compress_portable(static_cast<u32*>(state), blocks, count);
}

// Five 4-byte words give the full 20-byte digest; true selects big-endian for the length field and
// the output.
const block_format sha1_traits::format = {64, 4, 5, 20, true, initial, &sha1_compress};

}  // namespace orv::hash::hidden
