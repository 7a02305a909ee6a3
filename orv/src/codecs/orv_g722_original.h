// orv_g722_original.h: a plain 32-bit integer rendering of the G.722 blocks
// (64 kbit/s only), kept bit for bit as earlier releases shipped it. It is
// NOT bit-compatible with the Recommendation: its sub-band signals run at
// twice the standard scale, so against a standard peer it sends 6 dB hot and
// plays 6 dB quiet, while an `original` encoder paired with an `original`
// decoder has unity gain. As long as no limit acts, its codes for an input
// equal the reference codes for the input doubled, and its samples are the
// reference samples shifted right by one. Only the lower-band difference and
// the a1 term of the a2 update are limited; everything else is plain 32-bit
// arithmetic and each output sample keeps the low 16 bits of its value.
// Codes travel one per 16-bit word holding 0..255.
// Owns: nothing; the caller owns the state, one per encoder or decoder.
// Thread: thread-compatible (a state is used by one thread at a time).
// Errors: an output view too short for the input throws
//   `orv::general_exception` before anything is written; nothing else fails.
#pragma once

#include "orv_array_ref.h"
#include "orv_types.h"

namespace orv::g722::original {

// 480 bytes, the size callers allocate; the arrangement is internal.
struct state {
  struct band {
    i32 s, sp, sz;  // signal estimate, its pole and zero parts
    i32 r[3];       // reconstructed signal, r[0] the newest
    i32 p[3];       // partial reconstructed signal
    i32 d[7];       // quantized differences
    i32 a[3];       // pole coefficients a[1], a[2]
    i32 b[7];       // zero coefficients b[1]..b[6]
    i32 det, nb;    // scale factor and log scale factor
    i32 sign[7];    // scratch of the sign tests
  };
  // Encoder: the last 24 input samples, x[0] the newest. Decoder: 12 words
  // of rL - rH, then 12 of rL + rH.
  i32 delay[24];
  band lower, higher;
  i32 spare[26];
};
static_assert(sizeof(state) == 480);

// Zeroes the state and sets detl = 32, deth = 8 (encoder and decoder alike).
void reset(state& s) noexcept;

// Encodes samples.size() / 2 pairs (an odd last sample is ignored), one code
// word each. Precondition: codes.size() >= samples.size() / 2.
void encode(array_const_ref<i16> samples, array_ref<i16> codes, state& s);
// Decodes each code word into two samples. Precondition:
// samples.size() >= 2 * codes.size().
void decode(array_const_ref<i16> codes, array_ref<i16> samples, state& s);

}  // namespace orv::g722::original
