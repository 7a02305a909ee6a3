/*
 * Folds whole message blocks into an eight-word SHA-2 state and defines the four format records
 * that pair a starting state with a compression function. A record gives the digest engine its
 * sizes, initial words and function pointer; the engine then calls sha256_compress or
 * sha512_compress with a state, a block pointer and a block count. The SHA-256 entry picks between
 * a portable loop and one built on processor instructions, while SHA-512 has the portable loop
 * alone. Nothing is kept between calls except the caller's state, so blocks must arrive in message
 * order, and splitting a run of blocks over several calls gives the same result.
 */
#include "orv_hash_sha2.h"

#include <bit>

#include "orv_cpu.h"
#include "orv_word_access.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace orv::hash::hidden {
namespace {

// FIPS 180-4 section 4.2.2: the first 32 bits of the fractional parts of the
// cube roots of the first 64 primes.
alignas(64) constexpr u32 k256[64] = {
    0x428a2f98u, 0x71374491u, 0xb5c0fbcfu, 0xe9b5dba5u, 0x3956c25bu, 0x59f111f1u, 0x923f82a4u, 0xab1c5ed5u,
    0xd807aa98u, 0x12835b01u, 0x243185beu, 0x550c7dc3u, 0x72be5d74u, 0x80deb1feu, 0x9bdc06a7u, 0xc19bf174u,
    0xe49b69c1u, 0xefbe4786u, 0x0fc19dc6u, 0x240ca1ccu, 0x2de92c6fu, 0x4a7484aau, 0x5cb0a9dcu, 0x76f988dau,
    0x983e5152u, 0xa831c66du, 0xb00327c8u, 0xbf597fc7u, 0xc6e00bf3u, 0xd5a79147u, 0x06ca6351u, 0x14292967u,
    0x27b70a85u, 0x2e1b2138u, 0x4d2c6dfcu, 0x53380d13u, 0x650a7354u, 0x766a0abbu, 0x81c2c92eu, 0x92722c85u,
    0xa2bfe8a1u, 0xa81a664bu, 0xc24b8b70u, 0xc76c51a3u, 0xd192e819u, 0xd6990624u, 0xf40e3585u, 0x106aa070u,
    0x19a4c116u, 0x1e376c08u, 0x2748774cu, 0x34b0bcb5u, 0x391c0cb3u, 0x4ed8aa4au, 0x5b9cca4fu, 0x682e6ff3u,
    0x748f82eeu, 0x78a5636fu, 0x84c87814u, 0x8cc70208u, 0x90befffau, 0xa4506cebu, 0xbef9a3f7u, 0xc67178f2u,
};

// FIPS 180-4 section 4.2.3: the same for the first 80 primes, 64 bits.
constexpr u64 k512[80] = {
    0x428a2f98d728ae22ull, 0x7137449123ef65cdull, 0xb5c0fbcfec4d3b2full, 0xe9b5dba58189dbbcull, 0x3956c25bf348b538ull,
    0x59f111f1b605d019ull, 0x923f82a4af194f9bull, 0xab1c5ed5da6d8118ull, 0xd807aa98a3030242ull, 0x12835b0145706fbeull,
    0x243185be4ee4b28cull, 0x550c7dc3d5ffb4e2ull, 0x72be5d74f27b896full, 0x80deb1fe3b1696b1ull, 0x9bdc06a725c71235ull,
    0xc19bf174cf692694ull, 0xe49b69c19ef14ad2ull, 0xefbe4786384f25e3ull, 0x0fc19dc68b8cd5b5ull, 0x240ca1cc77ac9c65ull,
    0x2de92c6f592b0275ull, 0x4a7484aa6ea6e483ull, 0x5cb0a9dcbd41fbd4ull, 0x76f988da831153b5ull, 0x983e5152ee66dfabull,
    0xa831c66d2db43210ull, 0xb00327c898fb213full, 0xbf597fc7beef0ee4ull, 0xc6e00bf33da88fc2ull, 0xd5a79147930aa725ull,
    0x06ca6351e003826full, 0x142929670a0e6e70ull, 0x27b70a8546d22ffcull, 0x2e1b21385c26c926ull, 0x4d2c6dfc5ac42aedull,
    0x53380d139d95b3dfull, 0x650a73548baf63deull, 0x766a0abb3c77b2a8ull, 0x81c2c92e47edaee6ull, 0x92722c851482353bull,
    0xa2bfe8a14cf10364ull, 0xa81a664bbc423001ull, 0xc24b8b70d0f89791ull, 0xc76c51a30654be30ull, 0xd192e819d6ef5218ull,
    0xd69906245565a910ull, 0xf40e35855771202aull, 0x106aa07032bbd1b8ull, 0x19a4c116b8d2d0c8ull, 0x1e376c085141ab53ull,
    0x2748774cdf8eeb99ull, 0x34b0bcb5e19b48a8ull, 0x391c0cb3c5c95a63ull, 0x4ed8aa4ae3418acbull, 0x5b9cca4f7763e373ull,
    0x682e6ff3d6b2b8a3ull, 0x748f82ee5defb2fcull, 0x78a5636f43172f60ull, 0x84c87814a1f0ab72ull, 0x8cc702081a6439ecull,
    0x90befffa23631e28ull, 0xa4506cebde82bde9ull, 0xbef9a3f7b2c67915ull, 0xc67178f2e372532bull, 0xca273eceea26619cull,
    0xd186b8c721c0c207ull, 0xeada7dd6cde0eb1eull, 0xf57d4f7fee6ed178ull, 0x06f067aa72176fbaull, 0x0a637dc5a2c898a6ull,
    0x113f9804bef90daeull, 0x1b710b35131c471bull, 0x28db77f523047d84ull, 0x32caab7b40c72493ull, 0x3c9ebe0a15c9bebcull,
    0x431d67c49c100d4cull, 0x4cc5d4becb3e42b6ull, 0x597f299cfc657e2aull, 0x5fcb6fab3ad6faecull, 0x6c44198c4a475817ull,
};

// FIPS 180-4 sections 5.3.2 to 5.3.5.
constexpr u32 initial224[8] = {0xc1059ed8u, 0x367cd507u, 0x3070dd17u, 0xf70e5939u,
                               0xffc00b31u, 0x68581511u, 0x64f98fa7u, 0xbefa4fa4u};
// These words equal the upper 32 bits of the initial512 entries, for example 0x6a09e667 from
// 0x6a09e667f3bcc908.
constexpr u32 initial256[8] = {0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au,
                               0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u};
// The low 32 bits of these entries are the initial224 words: 0xcbbb9d5dc1059ed8 ends in
// 0xc1059ed8.
constexpr u64 initial384[8] = {0xcbbb9d5dc1059ed8ull, 0x629a292a367cd507ull, 0x9159015a3070dd17ull,
                               0x152fecd8f70e5939ull, 0x67332667ffc00b31ull, 0x8eb44a8768581511ull,
                               0xdb0c2e0d64f98fa7ull, 0x47b5481dbefa4fa4ull};
constexpr u64 initial512[8] = {0x6a09e667f3bcc908ull, 0xbb67ae8584caa73bull, 0x3c6ef372fe94f82bull,
                               0xa54ff53a5f1d36f1ull, 0x510e527fade682d1ull, 0x9b05688c2b3e6c1full,
                               0x1f83d9abfb41bd6bull, 0x5be0cd19137e2179ull};

using orv::hidden::load_be32;
using orv::hidden::load_be64;
using std::rotr;

// One round of SHA-256 (FIPS 180-4 section 6.2.2 step 3) over the schedule
// word w[i] of the current group of 16 rounds starting at round j. The eight
// working variables rotate by renaming instead of by moves.
#define ORV_SHA256_ROUND(a, b, c, d, e, f, g, h, i)                                                                   \
  do {                                                                                                                \
    if (j != 0) {                                                                                                     \
      const u32 w1 = w[(i + 1) & 15];                                                                                 \
      const u32 w14 = w[(i + 14) & 15];                                                                               \
      w[i] +=                                                                                                         \
          (rotr(w14, 17) ^ rotr(w14, 19) ^ (w14 >> 10)) + w[(i + 9) & 15] + (rotr(w1, 7) ^ rotr(w1, 18) ^ (w1 >> 3)); \
    }                                                                                                                 \
    const u32 t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + (g ^ (e & (f ^ g))) + k256[j + i] + w[i];           \
    const u32 t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) | (c & (a | b)));                              \
    d += t1;                                                                                                          \
    h = t1 + t2;                                                                                                      \
  } while (false)

// Reads count * 64 bytes and updates the state in place. The state is reloaded at the top of each
// block, so a block starts from the sums left by the one before it. A count of 0 reads nothing and
// leaves the state as it was.
void sha256_compress_portable(u32* state, const u8* block, std::size_t count) noexcept {
  for (; count != 0; --count, block += 64) {
    // Sixteen words are enough for all 64 rounds, because a schedule word depends on nothing older
    // than 16 positions; each group of rounds overwrites the ring in place.
    u32 w[16];
    for (int i = 0; i < 16; ++i) w[i] = load_be32(block + 4 * i);
    u32 a = state[0], b = state[1], c = state[2], d = state[3];
    u32 e = state[4], f = state[5], g = state[6], h = state[7];
#pragma GCC unroll 4
    // The first pass uses the message words as loaded; the later ones first extend the schedule.
    // For word t, slot i = t & 15 still holds word t-16, and slots i+1, i+9 and i+14 (mod 16) hold
    // words t-15, t-7 and t-2. With t = 18, i is 2 and slot (2 + 14) & 15 = 0 already holds word
    // 16 from this same pass, so the rounds must run in ascending i.
    for (int j = 0; j < 64; j += 16) {
      ORV_SHA256_ROUND(a, b, c, d, e, f, g, h, 0);
      // The argument list turns right by one place per round. Round 0 left the new a in the
      // variable h and the new e in d, so here h is passed as a and d as e.
      ORV_SHA256_ROUND(h, a, b, c, d, e, f, g, 1);
      ORV_SHA256_ROUND(g, h, a, b, c, d, e, f, 2);
      ORV_SHA256_ROUND(f, g, h, a, b, c, d, e, 3);
      ORV_SHA256_ROUND(e, f, g, h, a, b, c, d, 4);
      ORV_SHA256_ROUND(d, e, f, g, h, a, b, c, 5);
      ORV_SHA256_ROUND(c, d, e, f, g, h, a, b, 6);
      ORV_SHA256_ROUND(b, c, d, e, f, g, h, a, 7);
      // After eight rounds the names are back where they began, so the second eight lines repeat
      // the argument order of the first.
      ORV_SHA256_ROUND(a, b, c, d, e, f, g, h, 8);
      ORV_SHA256_ROUND(h, a, b, c, d, e, f, g, 9);
      ORV_SHA256_ROUND(g, h, a, b, c, d, e, f, 10);
      ORV_SHA256_ROUND(f, g, h, a, b, c, d, e, 11);
      ORV_SHA256_ROUND(e, f, g, h, a, b, c, d, 12);
      ORV_SHA256_ROUND(d, e, f, g, h, a, b, c, 13);
      ORV_SHA256_ROUND(c, d, e, f, g, h, a, b, 14);
      ORV_SHA256_ROUND(b, c, d, e, f, g, h, a, 15);
    }
    // 64 rounds are a multiple of eight, so a to h again match state[0] to state[7]. Adding to the
    // old state, modulo 2^32, is what chains the blocks; plain assignment would give a different
    // hash.
    state[0] += a, state[1] += b, state[2] += c, state[3] += d;
    state[4] += e, state[5] += f, state[6] += g, state[7] += h;
  }
}
#undef ORV_SHA256_ROUND

// The SHA-512 counterpart on 64-bit words, with the same w ring and renaming but its own rotation
// counts. The last term of each schedule mix (>> 6 and >> 7) is a plain shift, not a rotation. g ^
// (e & (f ^ g)) takes the bit of f where e is 1 and that of g where e is 0; (a & b) | (c & (a |
// b)) is the majority bit of a, b and c.
#define ORV_SHA512_ROUND(a, b, c, d, e, f, g, h, i)                                                                 \
  do {                                                                                                              \
    if (j != 0) {                                                                                                   \
      const u64 w1 = w[(i + 1) & 15];                                                                               \
      const u64 w14 = w[(i + 14) & 15];                                                                             \
      w[i] +=                                                                                                       \
          (rotr(w14, 19) ^ rotr(w14, 61) ^ (w14 >> 6)) + w[(i + 9) & 15] + (rotr(w1, 1) ^ rotr(w1, 8) ^ (w1 >> 7)); \
    }                                                                                                               \
    const u64 t1 = h + (rotr(e, 14) ^ rotr(e, 18) ^ rotr(e, 41)) + (g ^ (e & (f ^ g))) + k512[j + i] + w[i];        \
    const u64 t2 = (rotr(a, 28) ^ rotr(a, 34) ^ rotr(a, 39)) + ((a & b) | (c & (a | b)));                           \
    d += t1;                                                                                                        \
    h = t1 + t2;                                                                                                    \
  } while (false)

// Works like the 32-bit loop, but takes 128 bytes per block as sixteen big-endian 64-bit words.
// The state must hold eight u64 values.
void sha512_compress_portable(u64* state, const u8* block, std::size_t count) noexcept {
  for (; count != 0; --count, block += 128) {
    u64 w[16];
    for (int i = 0; i < 16; ++i) w[i] = load_be64(block + 8 * i);
    u64 a = state[0], b = state[1], c = state[2], d = state[3];
    u64 e = state[4], f = state[5], g = state[6], h = state[7];
#pragma GCC unroll 5
    // Five passes of 16 make the 80 rounds, and j + i runs from 0 to 79, exactly the range of
    // k512.
    for (int j = 0; j < 80; j += 16) {
      ORV_SHA512_ROUND(a, b, c, d, e, f, g, h, 0);
      ORV_SHA512_ROUND(h, a, b, c, d, e, f, g, 1);
      ORV_SHA512_ROUND(g, h, a, b, c, d, e, f, 2);
      ORV_SHA512_ROUND(f, g, h, a, b, c, d, e, 3);
      ORV_SHA512_ROUND(e, f, g, h, a, b, c, d, 4);
      ORV_SHA512_ROUND(d, e, f, g, h, a, b, c, 5);
      ORV_SHA512_ROUND(c, d, e, f, g, h, a, b, 6);
      ORV_SHA512_ROUND(b, c, d, e, f, g, h, a, 7);
      ORV_SHA512_ROUND(a, b, c, d, e, f, g, h, 8);
      ORV_SHA512_ROUND(h, a, b, c, d, e, f, g, 9);
      ORV_SHA512_ROUND(g, h, a, b, c, d, e, f, 10);
      ORV_SHA512_ROUND(f, g, h, a, b, c, d, e, 11);
      ORV_SHA512_ROUND(e, f, g, h, a, b, c, d, 12);
      ORV_SHA512_ROUND(d, e, f, g, h, a, b, c, 13);
      ORV_SHA512_ROUND(c, d, e, f, g, h, a, b, 14);
      ORV_SHA512_ROUND(b, c, d, e, f, g, h, a, 15);
    }
    // 80 is also a multiple of eight, so the names line up with the state words here too. The sums
    // wrap modulo 2^64.
    state[0] += a, state[1] += b, state[2] += c, state[3] += d;
    state[4] += e, state[5] += f, state[6] += g, state[7] += h;
  }
}
#undef ORV_SHA512_ROUND

#if defined(__x86_64__)
// SHA-256 on the SHA extensions. The state is held as the register pair
// ABEF / CDGH that SHA256RNDS2 works on; each group of four rounds adds the
// round constants to four schedule words, and the schedule is extended with
// SHA256MSG1/SHA256MSG2 four words at a time.
__attribute__((target("sha,sse4.1,ssse3"))) void sha256_compress_sha_ni(u32* state, const u8* block,
                                                                        std::size_t count) noexcept {
  // Reverses the bytes inside each 32-bit lane: result bytes 0 to 3 come from source bytes 3, 2,
  // 1, 0. Message words are big-endian, while the register lanes are little-endian.
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bll, 0x0405060700010203ll);
  __m128i abcd = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
  __m128i efgh = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
  // The letter notes on these shuffles list the lanes from lowest to highest, so A ends up in the
  // top lane of abef and C in the top lane of cdgh. The reordering is done once per call; the
  // registers keep this layout from block to block.
  abcd = _mm_shuffle_epi32(abcd, 0xb1);              // B A D C
  efgh = _mm_shuffle_epi32(efgh, 0x1b);              // H G F E
  __m128i abef = _mm_alignr_epi8(abcd, efgh, 8);     // F E B A
  __m128i cdgh = _mm_blend_epi16(efgh, abcd, 0xf0);  // H G D C
  for (; count != 0; --count, block += 64) {
    // The rounds overwrite both registers, so the block's starting values are kept for the
    // addition at its end.
    const __m128i abef_saved = abef;
    const __m128i cdgh_saved = cdgh;
    __m128i m[4];
#pragma GCC unroll 16
    for (int g = 0; g < 16; ++g) {
      if (g < 4) {
        // The unaligned load lets the block start at any address. Groups 0 to 3 cover bytes 0 to
        // 63.
        m[g] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * g)), byte_swap);
      } else {
        // Collects the four words t-7 across two registers. For g = 4, which makes words 16 to 19,
        // m[3] holds words 12 to 15 and m[2] words 8 to 11; dropping the lowest lane of the pair
        // leaves words 9 to 12.
        const __m128i w7 = _mm_alignr_epi8(m[(g + 3) & 3], m[(g + 2) & 3], 4);
        // MSG1 adds the sigma0 terms of words t-15 to words t-16, and MSG2 adds the sigma1 terms
        // of words t-2. The w7 sum must go in between, because MSG2 derives the upper two new
        // words from the lower two, which have to be complete by then. The result replaces the
        // oldest four words.
        m[g & 3] =
            _mm_sha256msg2_epu32(_mm_add_epi32(_mm_sha256msg1_epu32(m[g & 3], m[(g + 1) & 3]), w7), m[(g + 3) & 3]);
      }
      // The aligned load relies on k256 being aligned: 4 * g words is a step of 16 bytes. Group g
      // = 5 takes constants 20 to 23.
      const __m128i k = _mm_add_epi32(m[g & 3], _mm_load_si128(reinterpret_cast<const __m128i*>(k256 + 4 * g)));
      // Each instruction runs two rounds, using the two low lanes of k, and returns the new ABEF;
      // the old ABEF becomes the new CDGH. So after this line the two variables have swapped
      // roles, and the next line, fed with the upper two lanes of k, swaps them back after four
      // rounds.
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, k);
      abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(k, 0x0e));
    }
    // Saved and current registers share one lane order, so each working variable is added to its
    // own starting value.
    abef = _mm_add_epi32(abef, abef_saved);
    cdgh = _mm_add_epi32(cdgh, cdgh_saved);
  }
  // Undoes the entry shuffles: the blend joins A B with C D, and the byte alignment joins E F with
  // G H, which restores the plain order of state[0] to state[7].
  const __m128i ab_ef = _mm_shuffle_epi32(abef, 0x1b);  // A B E F
  const __m128i gh_cd = _mm_shuffle_epi32(cdgh, 0xb1);  // G H C D
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(ab_ef, gh_cd, 0xf0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(gh_cd, ab_ef, 8));
}
#endif

}  // namespace

// The state must point to eight u32 values. Both paths read and write it in the same plain word
// order, so a hash may be continued by either one.
void sha256_compress(void* state, const u8* blocks, std::size_t count) noexcept {
#if defined(__x86_64__)
  // This test guards the call below, whose instructions would fault on a processor without them.
  // It is made once per call, not per block.
  if (cpu::use_sha()) {
    sha256_compress_sha_ni(static_cast<u32*>(state), blocks, count);
    return;
  }
#endif
  sha256_compress_portable(static_cast<u32*>(state), blocks, count);
}

// The state must point to eight u64 values; passing a SHA-256 state would run past its end.
void sha512_compress(void* state, const u8* blocks, std::size_t count) noexcept {
  sha512_compress_portable(static_cast<u64*>(state), blocks, count);
}

// The sizes 64, 8 and 28 repeat block_bytes, chaining_words and digest_bytes of the traits in the
// header, and 4 is the size of its word, so the two places must be changed together. A 28-byte
// digest is seven of the eight state words.
const block_format sha224_traits::format = {64, 4, 8, 28, true, initial224, &sha256_compress};
const block_format sha256_traits::format = {64, 4, 8, 32, true, initial256, &sha256_compress};
// Differs from the SHA-512 record in the initial words and the digest size: 48 bytes are six of
// the eight 64-bit words.
const block_format sha384_traits::format = {128, 8, 8, 48, true, initial384, &sha512_compress};
const block_format sha512_traits::format = {128, 8, 8, 64, true, initial512, &sha512_compress};

}  // namespace orv::hash::hidden
