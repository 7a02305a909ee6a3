// orv_amrwb_encoder_excitation.h: the excitation coding of the AMR-WB
// encoder (3GPP TS 26.190 in the floating-point form of TS 26.204): the
// open-loop pitch search and the median of past lags, the closed-loop
// fractional pitch search, the adaptive codebook, the pitch gain and the
// correlations of the gain quantiser, the algebraic codebook searches of all
// modes with their pulse-index coding, the joint gain quantiser and the
// voicing factor. The frame is 256 samples at 12.8 kHz in four subframes of
// 64; signals are floats except the excitation, the code vector (a pulse is
// +-512) and the gain predictor memory, which stay 16-bit as the decoder
// computes them.
// Owns: nothing; the codebook searches work in an amrwb_codebook_workspace
//   that the caller owns (one per encoder), so encoders may run at once.
// Thread: thread-safe (pure functions over caller-owned memory).
// Errors: none; every energy ratio is guarded, so any input gives indices
//   in range.
#pragma once

#include "orv_amrwb_encoder_lpc.h"
#include "orv_types.h"

namespace orv::amrwb_enc {

inline constexpr i32 kPitchMin = 34;         // smallest closed-loop lag
inline constexpr i32 kPitchMax = 231;        // largest closed-loop lag
inline constexpr i32 kPastExcitation = 248;  // kPitchMax + interpolation 17
inline constexpr i32 kOpenLoopMin = 17;      // open-loop lags at 6.4 kHz
inline constexpr i32 kOpenLoopMax = 115;
inline constexpr i32 kOpenLoopHistory = 243;  // kOpenLoopMax + 128

// --- pitch ---
// The open-loop lag (kOpenLoopMin+1 .. kOpenLoopMax) of `length` (64 or 128)
// samples of decimated weighted speech at `wsp` (wsp[-kOpenLoopMax..-1] are
// the past ones). The correlation of each lag is weighted towards short
// lags and, when `weighted` and `median_lag` > 0, towards the median of past
// lags. `gain` gets the normalised correlation of the high-passed signal at
// the chosen lag; `hp_memory` (6 values) and `hp_buffer`
// (kOpenLoopHistory values) carry the high-pass between calls.
i32 amrwb_pitch_open_loop(const f32* wsp, i32 length, i32 median_lag, bool weighted, f32& gain, f32* hp_memory,
                          f32* hp_buffer) noexcept;
// Shifts `lag` into the five-lag `history` (newest first) and returns the
// median of the five.
i32 amrwb_pitch_median(i32 lag, i32* history) noexcept;
// The closed-loop lag in lag_min..lag_max (the integer part; `fraction`
// gets 0..3 quarter samples). `excitation` points at the subframe in a float
// excitation whose past reaches lag_max + 20 samples back; `target` and `h`
// (impulse response) hold 64 values. In an absolutely coded subframe
// (`absolute`) a lag from `integer_limit` on is returned whole and one from
// `half_limit` on in half samples; relative subframes use quarter samples,
// or half samples when `half_limit` is kPitchMin.
i32 amrwb_pitch_closed_loop(const f32* excitation, const f32* target, const f32* h, i32 lag_min, i32 lag_max,
                            bool absolute, i32 half_limit, i32 integer_limit, i32& fraction) noexcept;
// Writes `length` samples at `excitation` (16-bit): the past excitation
// interpolated at lag + fraction/4 with the 32-tap filter of TS 26.190,
// rounded and saturated. Reads excitation[-lag-17 .. length-lag+16].
void amrwb_adaptive_excitation(i16* excitation, i32 lag, i32 fraction, i32 length) noexcept;
// The pitch gain of filtered adaptive vector `y1` for `target` in [0, 1.2]
// (1.0 when y1 is silent); coefficients[0] gets y1.y1, coefficients[1]
// -2 target.y1 + 0.01.
f32 amrwb_pitch_gain(const f32* target, const f32* y1, f32* coefficients) noexcept;
// target2 = target - gain y1 (64 samples).
void amrwb_target_update(const f32* target, const f32* y1, f32 gain, f32* target2) noexcept;
// coefficients[2..4] = y2.y2 + 0.01, -2 target.y2 + 0.01, 2 y1.y2 + 0.01.
void amrwb_gain_correlations(const f32* target, const f32* y1, const f32* y2, f32* coefficients) noexcept;

// --- algebraic codebooks ---
// dn[n] = sum over i >= n of target[i] h[i - n] (64 values).
void amrwb_target_correlation(const f32* target, const f32* h, f32* dn) noexcept;

// Working memory of a codebook search: the pulse signs and the correlation
// matrix of the impulse response. Nothing passes between calls.
struct amrwb_codebook_workspace {
  f32 sign[kSubframe];
  f32 correlation[kSubframe][kSubframe];
};

// The 12-bit codebook of mode 0: one pulse on the even and one on the odd
// positions, every pair tried. `index` = (even position / 2, +32 when
// negative) * 64 + (odd position / 2, +32 when negative).
void amrwb_acelp_2t(amrwb_codebook_workspace& work, const f32* dn, const f32* cn, const f32* h, i16* code, f32* y,
                    i16& index) noexcept;
// The 4-track codebooks of `bits` 20, 36, 44, 52, 64, 72 or 88 per subframe
// (modes 1-8; `mode` 8 searches the 88-bit book once, mode 7 twice).
// Writes the code vector, its filtered version `y` and the index words: 4
// for up to 52 bits, else 8 (the four high parts, then the four low parts).
void amrwb_acelp_4t(amrwb_codebook_workspace& work, const f32* dn, const f32* cn, const f32* h, i16* code, f32* y,
                    i32 bits, i32 mode, i16* indices) noexcept;
// The pulse-index coding of TS 26.190 for one track, positions 0..15 with
// the sign in bit 4: the index of 1 to 6 pulses in `n` bits per position
// (n = 4 for the 4-track books). Also used by the tests against the
// decoder's unpacking.
i32 amrwb_pulse_index(const i16* positions, i32 pulses, i32 n) noexcept;

// --- gains ---
// The joint gain index (6 or 7 `bits`) of the 64-sample code vector for the
// unquantised `pitch_gain` and the five `coefficients`; with `clip` the
// pitch gains stay low. Writes the quantised pitch gain (Q14) and code gain
// (Q16) and shifts the new quantised energy into `past_energy` (4, Q10).
i16 amrwb_gains_quantise(const i16* code, i32 bits, f32 pitch_gain, const f32* coefficients, bool clip,
                         i16* past_energy, i16& pitch_gain_q, i32& code_gain_q) noexcept;
// The voicing factor of a subframe in Q15, -1 (unvoiced) to 1 (voiced):
// the balance of the pitch contribution (16-bit excitation scaled by
// 2^exc_scale) and the code contribution (code gain as a 16-bit value).
i16 amrwb_voice_factor(const i16* excitation, i16 exc_scale, i16 pitch_gain_q, const i16* code,
                       i16 code_gain) noexcept;

}  // namespace orv::amrwb_enc
