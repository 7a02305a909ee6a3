// orv_g729a_common.h: the parts of G.729 Annex A that the encoder and the
// decoder share: LSP/LP conversions, the LSF dequantiser, filters and the
// adaptive-codebook interpolation. Internal to orv_g729a; every function is
// pure or works on the arrays it is given.
// Thread: thread-safe (no shared state).
// Errors: none.
#pragma once

#include "orv_types.h"

namespace orv::g729a::detail {

inline constexpr int order = 10;          // LP order M
inline constexpr int subframe = 40;       // L_SUBFR
inline constexpr int frame = 80;          // L_FRAME
inline constexpr int pitch_min = 20;
inline constexpr int pitch_max = 143;
inline constexpr int interpolation_taps = 10;                          // L_INTER10
inline constexpr int excitation_history = pitch_max + interpolation_taps + 1;  // 154
inline constexpr float sharpening_min = 0.2f;
inline constexpr float sharpening_max = 0.7945f;
inline constexpr float pi = 3.14159265358979f;

// Initial LSPs (cosine domain) and the LSF vector that fills the MA memory.
inline constexpr float initial_lsp[order] = {0.9595f,  0.8413f,  0.6549f,  0.4154f,  0.1423f,
                                             -0.1423f, -0.4154f, -0.6549f, -0.8413f, -0.9595f};
inline constexpr float initial_lsf[order] = {0.285599f, 0.571199f, 0.856798f, 1.142397f, 1.427997f,
                                             1.713596f, 1.999195f, 2.284795f, 2.570394f, 2.855993f};

// The second-order high-pass filters around the coder (G.729 3.1 and
// 4.2.5): y = a1 y[-1] + a2 y[-2] + b0 x + b1 x[-1] + b0 x[-2].
struct high_pass {
  float b0, b1, a1, a2;
};
inline constexpr high_pass input_filter = {0.92727435f, -1.8544941f, 1.9059465f, -0.9114024f};     // 140 Hz, halves
inline constexpr high_pass output_filter = {0.93980581f, -1.8795834f, 1.9330735f, -0.93589199f};  // 100 Hz, doubles
// One output sample; x_memory and y_memory hold the last two inputs and
// outputs, newest first.
float filter_sample(const high_pass& f, float x, float* x_memory, float* y_memory);

// a(z) = 1 + a[1] z^-1 + ... from 10 LSPs.
void lsp_to_lp(const float* lsp, float* a);
// Quantized LPs of both subframes (a[0..10], a[11..21]): the first from
// LSPs halfway between the old and the new, the second from the new.
void interpolate_lp(const float* lsp_old, const float* lsp_new, float* a);
// a_weighted[i] = a[i] * gamma^i.
void weight_lp(const float* a, float gamma, float* a_weighted);

// y[n] = x[n] + sum a[i] x[n - i]; x[-10..-1] must be readable.
void residual(const float* a, const float* x, float* y, int length);
// y[n] = x[n] - sum a[i] y[n - i] with `memory` holding y[-10..-1] (oldest
// first); when `update`, memory takes the last 10 outputs. x and y may be
// the same array.
void synthesis(const float* a, const float* x, float* y, int length, float* memory, bool update);

// Adaptive-codebook vector at delay t0 + fraction/3 (fraction -1, 0, 1),
// written over excitation[0..length-1]; excitation[-(t0 + 11)..] readable.
void interpolate_excitation(float* excitation, int t0, int fraction, int length);

// LSF decoding of one frame from its codebook indices: the summed
// codebook vector spaced apart twice, the MA prediction composed, the
// memory (newest first) shifted, and the result made stable.
void decode_lsf(int switch_bit, int stage1, int stage2_low, int stage2_high, float (*history)[order], float* lsf);
// The MA memory update of a frame whose LSFs are `lsf` under predictor
// `switch_bit` (the residual they imply), for an erased frame.
void repeat_lsf(int switch_bit, const float* lsf, float (*history)[order]);
// Spaces neighbouring LSFs at least `gap` apart (one pass).
void expand(float* buffer, float gap);

// Algebraic codebook vector of 4 signed unit pulses from the 13-bit
// positions and 4-bit signs.
void decode_pulses(int positions, int signs, float* code);

// Pitch sharpening factor from the quantized pitch gain: the gain limited
// to 0.2..0.7945.
float sharpening_of(float gain_pitch);
// First delay of subframe 2's search range, T1 - 5 .. T1 + 4 around
// subframe 1's integer delay T1, moved to stay inside 20..143.
int second_range_start(int t1);

// Predicted code gain from the innovation energy and the past quantized
// energies (newest first).
float predicted_code_gain(const float* energy_history, const float* code);
// Shifts the energy history and stores 20 log10(correction) as the newest.
void push_energy(float* energy_history, float correction);

}  // namespace orv::g729a::detail
