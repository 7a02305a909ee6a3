// orv_aes_ni.h: AES-NI building blocks shared by the AES and XTS modules.
// Included by their .cpp files only (it pulls in <immintrin.h>); every
// function carries the target attribute, so callers must have checked
// orv::cpu::use_aes() first.
// The round keys come from an `orv::aes_optimized2` schedule's words, whose
// layout stays the one the portable code uses: each big-endian word is
// byte-swapped into the byte order of the state.
// Thread: no state.
#pragma once

#if defined(__x86_64__)

#include <immintrin.h>

#include "orv_aes.h"

#define ORV_AES_TARGET __attribute__((target("aes,sse4.1,ssse3")))

namespace orv::hidden::aes_ni {

ORV_AES_TARGET inline __m128i load_round_key(const u32* words) noexcept {
  const __m128i swap = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(words)), swap);
}

ORV_AES_TARGET inline __m128i load_block(const u8* p) noexcept {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
ORV_AES_TARGET inline void store_block(u8* p, __m128i x) noexcept {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), x);
}

// k[r] := the key of round r in the order the instructions use it: for an
// encryption schedule (reversed) k[0] is the whitening key and k[Nr] the last
// round's; for a decryption schedule k[r] is position r, so decryption runs
// from k[Nr] down to k[0]. Returns Nr. The caller wipes k.
ORV_AES_TARGET inline int load_encryption_keys(const aes_optimized2& schedule, __m128i* k) noexcept {
  const int rounds = static_cast<int>(schedule.rounds);
  for (int r = 0; r <= rounds; ++r) k[r] = load_round_key(schedule.round_keys + 4 * (rounds - r));
  return rounds;
}
ORV_AES_TARGET inline int load_decryption_keys(const aes_optimized2& schedule, __m128i* k) noexcept {
  const int rounds = static_cast<int>(schedule.rounds);
  for (int r = 0; r <= rounds; ++r) k[r] = load_round_key(schedule.round_keys + 4 * r);
  return rounds;
}

}  // namespace orv::hidden::aes_ni

// Eight blocks b0..b7 through one operation with the same round key.
#define ORV_AES_EIGHT(operation, key) \
  do {                                \
    const __m128i round_key = (key);  \
    b0 = operation(b0, round_key);    \
    b1 = operation(b1, round_key);    \
    b2 = operation(b2, round_key);    \
    b3 = operation(b3, round_key);    \
    b4 = operation(b4, round_key);    \
    b5 = operation(b5, round_key);    \
    b6 = operation(b6, round_key);    \
    b7 = operation(b7, round_key);    \
  } while (false)

#endif
