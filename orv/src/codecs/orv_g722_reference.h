// orv_g722_reference.h: ITU-T G.722 at 64 kbit/s in the Recommendation's
// bit-exact 16-bit fixed point, written as its named blocks with one
// saturating operator per arithmetic step (QUANTL, INVQAL, LOGSCL, SCALEL,
// UPPOL1/2, UPZERO, FILTEP, FILTEZ and the QMF). Gives the same codes and
// samples as orv_g722_reference_modernized.h, which is the faster default.
// Audio is 16-bit at 16000 samples/s; code byte k (higher 2-bit code in bits
// 7..6, lower 6-bit code in bits 5..0) comes from samples 2k and 2k+1.
// Codes travel one per 16-bit word (value 0..255), as the Recommendation's
// software interface has them.
// Owns: nothing; the caller owns the state, one per encoder or decoder.
// Thread: thread-compatible (a state is used by one thread at a time).
// Errors: an output view too short for the input throws
//   `orv::general_exception` before anything is written; nothing else fails.
#pragma once

#include "orv_array_ref.h"
#include "orv_types.h"

namespace orv::g722::reference {

// The Recommendation's variables in 16-bit words; coefficient arrays are
// indexed from 1 (a1, a2; b1..b6) and element 0 stays zero.
struct state {
  i16 al[3], bl[7], detl, dlt[7], nbl, plt[3], rlt[3];
  i16 ah[3], bh[7], deth, dh[7], ph[3], rh[3];
  i16 sl, spl, szl, nbh, sh, sph, szh;
  i16 transmit_ready, transmit_delay[24];
  i16 receive_ready, receive_delay[24];
};
static_assert(sizeof(state) == 212);

// Both clear the whole state and set detl = 32, deth = 8.
void reset_encoder(state& s) noexcept;
void reset_decoder(state& s) noexcept;

// Encodes samples.size() / 2 pairs (an odd last sample is ignored) into one
// code word each; returns their number, 0 for fewer than two samples.
// Precondition: codes.size() >= samples.size() / 2.
i32 encode(array_const_ref<i16> samples, array_ref<i16> codes, state& s);
// Decodes each code word (its low 8 bits) into two samples; returns twice
// the number of codes. Mode 0 or 1 decodes the lower band at 64 kbit/s (6
// bits), 2 at 56 kbit/s (5 bits), any other value at 48 kbit/s (4 bits).
// Precondition: samples.size() >= 2 * codes.size().
i32 decode(array_const_ref<i16> codes, array_ref<i16> samples, i32 mode, state& s);

}  // namespace orv::g722::reference
