// orv_amrwb_encoder_lpc.h: the signal processing that the AMR-WB encoder
// applies in every frame: LP analysis (windowed autocorrelation, lag window,
// Levinson-Durbin), conversions between LP coefficients, ISPs and ISFs, ISP
// interpolation, the 46- and 36-bit ISF quantisers with their decoding, and
// the fixed filters (16 to 12.8 kHz down-sampler, high-passes, pre- and
// de-emphasis, weighting, residual, synthesis, convolution, 6-7 kHz
// band-pass, 16-bit scaling). The algorithm is that of 3GPP TS 26.190 in
// its floating-point form (TS 26.204): the analysis in 32-bit floats, the
// quantised side in 16-bit integers, so that the quantised ISFs and LP
// filters are exactly those the decoder rebuilds from the indices.
// Owns: nothing; every memory is passed in (a field of the encoder state).
// Thread: thread-safe (pure functions over caller-owned memories).
// Errors: none; the autocorrelation's zero lag is kept at least 1.0, the
//   recursion's error at least 0.01, and the root search falls back to the
//   previous ISPs, so every input gives a finite result.
#pragma once

#include "orv_types.h"

namespace orv::amrwb_enc {

using f32 = float;
using f64 = double;

inline constexpr i32 kOrder = 16;        // LP order at 12.8 kHz
inline constexpr i32 kWindow = 384;      // LP analysis window
inline constexpr i32 kFrame = 256;       // samples per frame at 12.8 kHz
inline constexpr i32 kSubframe = 64;     // samples per subframe at 12.8 kHz
inline constexpr i32 kSubframe16k = 80;  // samples per subframe at 16 kHz
inline constexpr i32 kSubframes = 4;
inline constexpr i32 kDecimatorMemory = 30;  // 16 to 12.8 kHz down-sampler
inline constexpr i32 kBandPassMemory = 30;   // 6-7 kHz band-pass
inline constexpr i32 kSurvivors = 4;         // stage-1 survivors the encoder keeps

// Initial vectors of a full encoder reset: the unquantised ISPs
// (cos((i+1)pi/16), the last 0.045), the ISFs in Hz (400 ... 6000, 1500)
// and the quantised ISPs (Q15).
extern const f32 kInitialIsp[kOrder];
extern const f32 kInitialIsf[kOrder];
extern const i16 kInitialIspQ[kOrder];

// --- LP analysis ---
// r[0..16] of the 384 samples `x` after the analysis window; r[0] >= 1.
void autocorrelation(const f32* x, f32* r) noexcept;
// Multiplies r[1..16] by the lag window (60 Hz Gaussian); r[0] unchanged.
void lag_window(f32* r) noexcept;
// A(z) of order 16 (a[0] = 1) from r[0..16].
void levinson(const f32* r, f32* a) noexcept;

// --- conversions ---
// ISPs of A(z); when fewer than 15 roots are found, `isp` becomes `isp_old`.
void lp_to_isp(const f32* a, f32* isp, const f32* isp_old) noexcept;
// The Chebyshev polynomial f (order n, coefficients f[0..n]) at x.
f32 chebyshev(f32 x, const f32* f, i32 n) noexcept;
// A(z) (17 values) of 16 ISPs.
void isp_to_lp(const f32* isp, f32* a) noexcept;
// ISFs in Hz of 16 ISPs: acos(isp) * 6400 / pi, the last halved.
void isp_to_isf(const f32* isp, f32* isf) noexcept;
// A(z) of the four subframes (4 x 17), the ISPs weighted 0.45, 0.8, 0.96
// and 1.0 towards `isp_new`.
void interpolate_isp(const f32* isp_old, const f32* isp_new, f32* a) noexcept;

// --- the quantised side (16-bit) ---
// Quantised ISFs (2.56 units per Hz) to Q15 ISPs (the last ISF doubled).
void isf_to_isp_q(const i16* isf, i16* isp) noexcept;
// Aq(z) in Q12 (17 values) of 16 Q15 ISPs.
void isp_to_lp_q(const i16* isp, i16* a) noexcept;
// Aq(z) in Q12 of the four subframes (4 x 17), interpolated with the Q15
// weights 14746, 26214, 31457; the fourth subframe takes `isp_new`.
void interpolate_isp_q(const i16* isp_old, const i16* isp_new, i16* a) noexcept;
// Quantises `isf` (Hz) with `survivors` (1-4) stage-1 candidates per split:
// 7 indices (8, 8, 6, 7, 7, 5, 5 bits) and the quantised ISFs; `past` is the
// 16-value prediction memory, updated.
void quantise_isf_46(const f32* isf, i16* past, i16* isf_q, i16* indices, i32 survivors) noexcept;
// The same for mode 0: 5 indices (8, 8, 7, 7, 6 bits).
void quantise_isf_36(const f32* isf, i16* past, i16* isf_q, i16* indices, i32 survivors) noexcept;
// Decoding of the quantisers' own indices (in range), updating `past`.
void decode_isf_46(const i16* indices, i16* past, i16* isf_q) noexcept;
void decode_isf_36(const i16* indices, i16* past, i16* isf_q) noexcept;
// Indices of the `n` codevectors of `codebook` (size x dimension, in the
// quantised 16-bit units) nearest to `target` (same units), best first;
// equal distances keep codebook order.
void search_survivors(const f32* target, const i16* codebook, i32 dimension, i32 size, i32* index,
                      i32 n) noexcept;
// The index of the codevector nearest to `target` (the first of equal
// ones); `distance` gets its squared error.
i32 search_nearest(const f32* target, const i16* codebook, i32 dimension, i32 size, f32& distance) noexcept;

// --- filters ---
// a[i] * gamma^i for i = 0..16.
void weight_lp(const f32* a, f32* weighted, f32 gamma) noexcept;
// y[n] = x[n] + sum a[j] x[n-j], j = 1..16, n = 0..length-1; reads x[-16..-1].
void residual(const f32* a, const f32* x, f32* y, i32 length) noexcept;
// y = x through 1/A(z) with `memory` (16 past outputs, oldest first); the
// memory takes the last 16 outputs only when `update` is set. x and y may
// be the same array.
void synthesis(const f32* a, const f32* x, f32* y, i32 length, f32* memory, bool update) noexcept;
// y[n] = sum_{i<=n} x[i] 2^-exponent h[n-i] for 64 outputs.
void convolve(const i16* x, i32 exponent, const f32* h, f32* y) noexcept;
// 16 kHz `in` (length a multiple of 5) to 12.8 kHz `out` (4/5 as many),
// with the 30-sample memory, updated.
void decimate_12k8(const f32* in, i32 length, f32* out, f32* memory) noexcept;
// Second-order high-passes in place; memory (4): y[n-1], y[n-2], x[n-1], x[n-2].
void high_pass_50(f32* x, i32 length, f32* memory) noexcept;
void high_pass_400(f32* x, i32 length, f32* memory) noexcept;
// x[n] - mu x[n-1] in place; the memory holds the last input sample.
void preemphasis(f32* x, f32 mu, i32 length, f32& memory) noexcept;
// y[n] = x[n] + mu y[n-1] in place; the memory holds the last output.
void deemphasis(f32* x, f32 mu, i32 length, f32& memory) noexcept;
// 6-7 kHz band-pass (31 taps, gain 0.25) of 80 samples in place, 30-sample memory.
void band_pass_6k_7k(f32* x, f32* memory) noexcept;
// Normalised dot product of two 16-bit vectors: returns the 32-bit value,
// `exponent` gets 30 minus the normalising shift.
i32 dot_product_q(const i16* x, const i16* y, i32 length, i32& exponent) noexcept;
// x = ((x << 16) >> exponent + 0x8000) >> 16 in place (rounded down-scaling).
void scale_down_q(i16* x, i32 length, i32 exponent) noexcept;

}  // namespace orv::amrwb_enc
