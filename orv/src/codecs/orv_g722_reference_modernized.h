// orv_g722_reference_modernized.h: ITU-T G.722 at 64 kbit/s, bit-exact with
// the Recommendation's fixed point, written out in 32-bit words without a
// call per arithmetic step; the default G.722 of the media path. It gives
// the same codes and samples as orv_g722_reference.h for any input.
// Audio is 16-bit at 16000 samples/s; code byte k (higher 2-bit code in bits
// 7..6, lower 6-bit code in bits 5..0) comes from samples 2k and 2k+1.
// Owns: nothing; the caller owns the state, one per encoder or decoder.
// Thread: thread-compatible (a state is used by one thread at a time).
// Errors: an output view too short for the input throws
//   `orv::general_exception` before anything is written; nothing else fails.
#pragma once

#include "orv_array_ref.h"
#include "orv_types.h"

namespace orv::g722::reference_modernized {

// The Recommendation's variables, each within the 16-bit range, in 32-bit
// words; coefficient arrays are indexed from 1 and element 0 stays zero.
struct state {
  i32 al[3], bl[7], detl, dlt[7], nbl, plt[3], rlt[3];
  i32 ah[3], bh[7], deth, dh[7], ph[3], rh[3];
  i32 sl, spl, szl, nbh, sh, sph, szh;
  i32 transmit_ready, transmit_delay[24];
  i32 receive_ready, receive_delay[24];
};
static_assert(sizeof(state) == 424);

// Both clear the whole state and set detl = 32, deth = 8.
void reset_encoder(state& s) noexcept;
void reset_decoder(state& s) noexcept;

// Encodes samples.size() / 2 pairs (an odd last sample is ignored) into one
// byte each; returns the number of bytes.
// Precondition: codes.size() >= samples.size() / 2.
i32 encode(state& s, array_const_ref<i16> samples, array_ref<u8> codes);
// Decodes each byte into two samples; returns twice the number of bytes.
// Mode 0 or 1 decodes the lower band at 64 kbit/s, 2 at 56 kbit/s, any other
// value at 48 kbit/s.
// Precondition: samples.size() >= 2 * codes.size().
i32 decode(state& s, array_const_ref<u8> codes, array_ref<i16> samples, i32 mode);

}  // namespace orv::g722::reference_modernized
