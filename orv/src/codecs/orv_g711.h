// orv_g711.h: G.711 mu-law conversion between 16-bit linear samples and
// 8-bit code words (PCMU, RFC 3551 section 4.5.14).
// The code words follow ITU-T G.711 mu-law in their bit assignment: bit 7 is
// set for non-negative values, bits 6..0 are the complement of the 3-bit
// segment and 4-bit step. The level tables are this system's own and differ
// slightly from G.711's above 228 (decoded magnitudes about 0.4 % larger, the
// largest 32256), so that the encoder's decision levels and the decoder's
// output levels are our peers' long-standing values.
// Both conversions are table lookups: constant data, no state.
// Thread: thread-safe (pure functions).
// Errors: none. A count below 1 writes nothing; input and output must not
//   overlap.
#pragma once

#include "orv_array_ref.h"
#include "orv_types.h"

namespace orv::g711 {

// Writes one sample per code byte, `count` of them, and returns `count`; a
// count below 1 writes nothing and is returned unchanged.
i32 ulaw_to_linear(const u8* codes, i16* samples, i32 count) noexcept;
// Writes one code byte per sample, `count` of them, and returns `count`; a
// count below 1 writes nothing and is returned unchanged.
i32 linear_to_ulaw(const i16* samples, u8* codes, i32 count) noexcept;

// The same over views: converts min(in.size, out.size) elements and returns
// how many it converted.
i32 ulaw_to_linear(array_const_ref<u8> codes, array_ref<i16> samples) noexcept;
i32 linear_to_ulaw(array_const_ref<i16> samples, array_ref<u8> codes) noexcept;

}  // namespace orv::g711
