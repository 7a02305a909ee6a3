// orv_amrwb_decoder_tables.h: the constant tables of the AMR-WB decoder: the
// ISF codebooks of speech and comfort noise, the gain codebooks, the
// function tables of the fixed-point arithmetic and the filter responses.
// Their numbers are those of the 3GPP TS 26.173 fixed-point reference code;
// see the .cpp for where they were transcribed from.
// Thread: thread-safe (constant data).
// Errors: none.
#pragma once

#include "orv_types.h"

namespace orv::amrwb_tables {

// mean of the ISFs (Q15 scale of 6400 Hz = 16384)
extern const i16 isf_mean[16];
// first stage, ISF 0-8
extern const i16 isf_stage1_low[256 * 9];
// first stage, ISF 9-15
extern const i16 isf_stage1_high[256 * 7];
// 46-bit second stage, ISF 0-2
extern const i16 isf_stage2_46_1[64 * 3];
// 46-bit second stage, ISF 3-5
extern const i16 isf_stage2_46_2[128 * 3];
// 46-bit second stage, ISF 6-8
extern const i16 isf_stage2_46_3[128 * 3];
// 46-bit second stage, ISF 9-11
extern const i16 isf_stage2_46_4[32 * 3];
// 46-bit second stage, ISF 12-15
extern const i16 isf_stage2_46_5[32 * 4];
// 36-bit second stage, ISF 0-4
extern const i16 isf_stage2_36_1[128 * 5];
// 36-bit second stage, ISF 5-8
extern const i16 isf_stage2_36_2[128 * 4];
// 36-bit second stage, ISF 9-15
extern const i16 isf_stage2_36_3[64 * 7];
// comfort noise: mean of the ISFs
extern const i16 isf_noise_mean[16];
// comfort noise: ISF 0-1
extern const i16 isf_noise_1[64 * 2];
// comfort noise: ISF 2-4
extern const i16 isf_noise_2[64 * 3];
// comfort noise: ISF 5-7
extern const i16 isf_noise_3[64 * 3];
// comfort noise: ISF 8-11
extern const i16 isf_noise_4[32 * 4];
// comfort noise: ISF 12-15
extern const i16 isf_noise_5[32 * 4];
// gain pairs (pitch Q14, code Q11), 6-bit index
extern const i16 gain_6bit[64 * 2];
// gain pairs (pitch Q14, code Q11), 7-bit index
extern const i16 gain_7bit[128 * 2];
// cos(x) in Q15 over 0..pi in 128 steps
extern const i16 cosine[129];
// 1/sqrt(x) for x in 0.25..1
extern const i16 inverse_sqrt[49];
// 2^x for x in 0..1
extern const i16 power2[33];
// log2(x) for x in 1..2
extern const i16 log2[33];
// 1/4-sample pitch interpolation filter (Q14), one row per fraction 3..0
extern const i16 pitch_interpolation[4 * 32];
// 12.8 to 16 kHz interpolation filter (Q14), one row per phase
extern const i16 upsampling[4 * 24];
// 6-7 kHz band-pass filter (gain 4)
extern const i16 band_pass_6k_7k[30];
// 7 kHz low-pass filter
extern const i16 low_pass_7k[31];
// impulse response of the strong phase dispersion
extern const i16 dispersion_high[64];
// impulse response of the weak phase dispersion
extern const i16 dispersion_low[64];
// 23.85 kbit/s high-band gains
extern const i16 high_band_gain[16];

}  // namespace orv::amrwb_tables
