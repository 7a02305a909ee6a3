// orv_amrwb_encoder_lpc.cpp: LP analysis, ISP/ISF conversions, ISF
// quantisation and the fixed filters of the AMR-WB encoder (see
// orv_amrwb_encoder_lpc.h).
//
// Tables: the analysis window, lag window and root-search grid follow the
// formulas of 3GPP TS 26.190 (5.2.1, 5.2.2, 5.2.3); the down-sampling
// filter, the 6-7 kHz band-pass and the float ISF mean are the published
// figures of TS 26.204. The ISF codebooks are the decoder's 16-bit ones
// (TS 26.173), searched in 16-bit units: the encoder thereby rebuilds its
// quantised ISFs from exactly the codevectors the decoder adds, so both
// sides hold the same quantised ISFs and the same prediction memory.
#include "orv_amrwb_encoder_lpc.h"

#include <bit>
#include <cmath>
#include <numbers>

#include "orv_amrwb_decoder_core.h"
#include "orv_amrwb_decoder_tables.h"

namespace orv::amrwb_enc {

const f32 kInitialIsp[kOrder] = {0.9807853f,  0.9238795f,  0.8314696f,  0.7071068f,  0.5555702f,  0.3826834f,
                                 0.1950903f,  0.0f,        -0.1950903f, -0.3826834f, -0.5555702f, -0.7071068f,
                                 -0.8314696f, -0.9238795f, -0.9807853f, 0.045f};
const f32 kInitialIsf[kOrder] = {400.0f,  800.0f,  1200.0f, 1600.0f, 2000.0f, 2400.0f, 2800.0f, 3200.0f,
                                 3600.0f, 4000.0f, 4400.0f, 4800.0f, 5200.0f, 5600.0f, 6000.0f, 1500.0f};
const i16 kInitialIspQ[kOrder] = {32138, 30274,  27246,  23170,  18205,  12540,  6393,   0,
                                  -6393, -12540, -18205, -23170, -27246, -30274, -32138, 1475};

namespace {

namespace t = amrwb_tables;

constexpr f32 kUnitsPerHz = 2.56f;  // quantised ISF units per Hz (16384 = 6400 Hz)
constexpr i16 kIsfGap = 128;        // 50 Hz, the smallest spacing of quantised ISFs
constexpr i32 kPredictionFactor = 10923;  // 1/3 in Q15
constexpr i32 kGridPoints = 100;

// Mean ISF vector in Hz (TS 26.204).
constexpr f32 kMeanIsf[kOrder] = {288.411774f,  518.149414f,  912.352051f,  1397.743652f,
                                  1795.418823f, 2211.536133f, 2621.461182f, 3019.680176f,
                                  3417.989746f, 3809.700928f, 4181.547363f, 4581.064941f,
                                  5012.819824f, 5457.521484f, 5876.145020f, 1576.906494f};

// 16 to 12.8 kHz interpolation filter at quarter-sample spacing from its
// centre (TS 26.204).
constexpr f32 kDecimationFilter[61] = {
    0.999980f,  0.934870f,  0.754870f,  0.501632f,  0.231474f,  -0.000000f, -0.152337f, -0.209502f,
    -0.181536f, -0.098630f, 0.000000f,  0.078607f,  0.114831f,  0.104252f,  0.058760f,  -0.000000f,
    -0.049374f, -0.073516f, -0.067781f, -0.038681f, 0.000000f,  0.033082f,  0.049550f,  0.045881f,
    0.026258f,  -0.000000f, -0.022499f, -0.033672f, -0.031122f, -0.017761f, 0.000000f,  0.015088f,
    0.022452f,  0.020614f,  0.011674f,  -0.000000f, -0.009736f, -0.014331f, -0.012999f, -0.007264f,
    0.000000f,  0.005872f,  0.008488f,  0.007546f,  0.004123f,  -0.000000f, -0.003163f, -0.004431f,
    -0.003804f, -0.001997f, 0.000000f,  0.001388f,  0.001829f,  0.001459f,  0.000702f,  -0.000000f,
    -0.000383f, -0.000424f, -0.000267f, -0.000091f, 0.000000f};

// 6-7 kHz band-pass, gain 4 (TS 26.204).
constexpr f32 kBandPass6k7k[31] = {
    -0.001005f, 0.001428f,  0.000965f, -0.000863f, -0.011296f, 0.034231f,  -0.043397f, -0.000000f,
    0.115906f,  -0.271028f, 0.376868f, -0.335243f, 0.108276f,  0.237003f,  -0.549363f, 0.675000f,
    -0.549363f, 0.237003f,  0.108276f, -0.335243f, 0.376868f,  -0.271028f, 0.115906f,  -0.000000f,
    -0.043397f, 0.034231f,  -0.011296f, -0.000863f, 0.000965f, 0.001428f,  -0.001005f};

// Lag window: a 60 Hz Gaussian at 12.8 kHz with a noise floor of 1.0001
// on r[0], applied as 0.9999 on r[1..16] (TS 26.204).
constexpr f32 kLagWindow[kOrder] = {0.99946642f, 0.99816680f, 0.99600452f, 0.99298513f,
                                    0.98911655f, 0.98440880f, 0.97887397f, 0.97252619f,
                                    0.96538186f, 0.95745903f, 0.94877797f, 0.93936038f,
                                    0.92922986f, 0.91841155f, 0.90693212f, 0.89481968f};

// Constant tables built once from their formulas; immutable afterwards.
struct analysis_tables {
  f32 window[kWindow];
  f32 grid[kGridPoints + 1];

  analysis_tables() noexcept {
    // Asymmetric window (TS 26.190 5.2.1): half a Hamming window over 256
    // samples, a quarter cosine over the last 128.
    constexpr i32 kRise = 256;
    constexpr i32 kFall = 128;
    const f64 pi = std::numbers::pi;
    for (i32 n = 0; n < kRise; ++n) window[n] = static_cast<f32>(0.54 - 0.46 * std::cos(2.0 * pi * n / (2 * kRise - 1)));
    for (i32 n = 0; n < kFall; ++n) window[kRise + n] = static_cast<f32>(std::cos(2.0 * pi * n / (4 * kFall - 1)));
    for (i32 i = 0; i <= kGridPoints; ++i) grid[i] = static_cast<f32>(std::cos(pi * i / kGridPoints));
    grid[0] = 1.0f;
    grid[kGridPoints] = -1.0f;
  }
};

const analysis_tables& tables() noexcept {
  static const analysis_tables instance;
  return instance;
}

// Polynomial of every second ISP (n of them, from isp[0] stepping by 2).
void isp_polynomial(const f32* isp, f32* f, i32 n) noexcept {
  f[0] = 1.0f;
  f[1] = -2.0f * isp[0];
  for (i32 i = 2; i <= n; ++i) {
    const f32 b = -2.0f * isp[2 * (i - 1)];
    f[i] = b * f[i - 1] + 2.0f * f[i - 2];
    for (i32 j = i - 1; j > 1; --j) f[j] += b * f[j - 1] + f[j - 2];
    f[1] += b;
  }
}

void reorder_isf(i16* isf) noexcept {
  i32 isf_min = kIsfGap;
  for (i32 i = 0; i < kOrder - 1; ++i) {
    if (isf[i] < isf_min) isf[i] = static_cast<i16>(isf_min);
    isf_min = isf[i] + kIsfGap;
  }
}

// The common tail of both decoders: mean and prediction added to the
// residual q, prediction memory updated, spacing enforced. The sums stay
// far inside 16 bits for any codevector combination.
void finish_isf(const i16* q, i16* past, i16* isf_q) noexcept {
  for (i32 i = 0; i < kOrder; ++i) {
    isf_q[i] = static_cast<i16>(q[i] + t::isf_mean[i] + ((past[i] * kPredictionFactor) >> 15));
    past[i] = q[i];
  }
  reorder_isf(isf_q);
}

f32 squared_error(const f32* target, const i16* vector, i32 dimension) noexcept {
  f32 sum = 0.0f;
  for (i32 i = 0; i < dimension; ++i) {
    const f32 difference = target[i] - static_cast<f32>(vector[i]);
    sum += difference * difference;
  }
  return sum;
}

struct stage2_split {
  const i16* codebook;
  i32 first;  // first ISF of the sub-vector
  i32 dimension;
  i32 size;
};

// Second-stage sub-vectors in ISF order: the first three (46 bits) or two
// (36 bits) refine ISFs 0-8, the rest ISFs 9-15.
constexpr stage2_split kSplits46[5] = {{t::isf_stage2_46_1, 0, 3, 64},
                                       {t::isf_stage2_46_2, 3, 3, 128},
                                       {t::isf_stage2_46_3, 6, 3, 128},
                                       {t::isf_stage2_46_4, 9, 3, 32},
                                       {t::isf_stage2_46_5, 12, 4, 32}};
constexpr stage2_split kSplits36[3] = {
    {t::isf_stage2_36_1, 0, 5, 128}, {t::isf_stage2_36_2, 5, 4, 128}, {t::isf_stage2_36_3, 9, 7, 64}};

// Stage 2 for the survivors of one stage-1 split (ISFs `base` to `base` +
// `dimension` - 1): the survivor whose stage-2 sub-vectors leave the least
// total error wins (strict less-than, so the earlier survivor keeps a
// tie). Writes the stage-1 index and the stage-2 indices.
void search_split(const f32* target, i32 base, const i16* stage1, i32 dimension, const stage2_split* splits,
                  i32 parts, i32 survivors, i16* stage1_index, i16* stage2_index) noexcept {
  i32 candidates[kSurvivors];
  if (survivors < 1) survivors = 1;
  if (survivors > kSurvivors) survivors = kSurvivors;
  search_survivors(target + base, stage1, dimension, 256, candidates, survivors);
  f32 best = 1.0e30f;
  for (i32 k = 0; k < survivors; ++k) {
    f32 residual[kOrder];
    for (i32 i = 0; i < dimension; ++i) {
      residual[base + i] = target[base + i] - static_cast<f32>(stage1[candidates[k] * dimension + i]);
    }
    f32 total = 0.0f;
    i16 indices[3];
    for (i32 p = 0; p < parts; ++p) {
      const stage2_split& split = splits[p];
      f32 distance = 0.0f;
      indices[p] = static_cast<i16>(
          search_nearest(residual + split.first, split.codebook, split.dimension, split.size, distance));
      total += distance;
    }
    if (total < best) {
      best = total;
      *stage1_index = static_cast<i16>(candidates[k]);
      for (i32 p = 0; p < parts; ++p) stage2_index[p] = indices[p];
    }
  }
}

// Decodes the quantisers' indices: stage 1, then each stage-2 sub-vector.
void decode_isf(const i16* indices, const stage2_split* splits, i32 parts, i16* past, i16* isf_q) noexcept {
  i16 q[kOrder];
  const i32 low = indices[0] & 255;
  const i32 high = indices[1] & 255;
  for (i32 i = 0; i < 9; ++i) q[i] = t::isf_stage1_low[low * 9 + i];
  for (i32 i = 0; i < 7; ++i) q[i + 9] = t::isf_stage1_high[high * 7 + i];
  for (i32 p = 0; p < parts; ++p) {
    const stage2_split& split = splits[p];
    const i16* vector = split.codebook + (indices[2 + p] & (split.size - 1)) * split.dimension;
    for (i32 i = 0; i < split.dimension; ++i) q[split.first + i] = static_cast<i16>(q[split.first + i] + vector[i]);
  }
  finish_isf(q, past, isf_q);
}

// Quantiser target in 16-bit units: isf - mean - prediction.
void quantiser_target(const f32* isf, const i16* past, f32* target) noexcept {
  for (i32 i = 0; i < kOrder; ++i) {
    const f32 hz = isf[i] - kMeanIsf[i] - static_cast<f32>(past[i]) / 3.0f / kUnitsPerHz;
    target[i] = hz * kUnitsPerHz;
  }
}

// Both quantisers: the stage-1 split of ISFs 0-8 with the first
// `low_parts` sub-vectors, the split of ISFs 9-15 with the rest; indices
// in parameter order (stage 1 low, stage 1 high, stage 2 in ISF order).
void quantise_isf(const f32* isf, i16* past, i16* isf_q, i16* indices, i32 survivors, const stage2_split* splits,
                  i32 low_parts, i32 parts) noexcept {
  f32 target[kOrder];
  quantiser_target(isf, past, target);
  search_split(target, 0, t::isf_stage1_low, 9, splits, low_parts, survivors, &indices[0], &indices[2]);
  search_split(target, 9, t::isf_stage1_high, 7, splits + low_parts, parts - low_parts, survivors, &indices[1],
               &indices[2 + low_parts]);
  decode_isf(indices, splits, parts, past, isf_q);
}

}  // namespace

// --- LP analysis ---

void autocorrelation(const f32* x, f32* r) noexcept {
  const f32* window = tables().window;
  f32 y[kWindow];
  for (i32 n = 0; n < kWindow; ++n) y[n] = x[n] * window[n];
  for (i32 k = 0; k <= kOrder; ++k) {
    f32 sum = 0.0f;
    for (i32 n = 0; n < kWindow - k; ++n) sum += y[n] * y[n + k];
    r[k] = sum;
  }
  if (!(r[0] >= 1.0f)) r[0] = 1.0f;  // also catches a NaN from non-finite input
}

void lag_window(f32* r) noexcept {
  for (i32 k = 1; k <= kOrder; ++k) r[k] *= kLagWindow[k - 1];
}

void levinson(const f32* r, f32* a) noexcept {
  a[0] = 1.0f;
  a[1] = -r[1] / r[0];
  f32 error = r[0] + r[1] * a[1];
  if (!(error > 0.0f)) error = 0.01f;
  for (i32 i = 2; i <= kOrder; ++i) {
    f32 s = 0.0f;
    for (i32 j = 0; j < i; ++j) s += r[i - j] * a[j];
    const f32 k = -s / error;
    for (i32 j = 1; j <= i / 2; ++j) {
      const f32 low = a[j];
      const f32 high = a[i - j];
      a[j] = low + k * high;
      a[i - j] = high + k * low;
    }
    a[i] = k;
    error += k * s;
    if (!(error > 0.0f)) error = 0.01f;
  }
}

// --- conversions ---

f32 chebyshev(f32 x, const f32* f, i32 n) noexcept {
  const f32 x2 = 2.0f * x;
  f32 b2 = f[0];
  f32 b1 = x2 * f[0] + f[1];
  for (i32 i = 2; i < n; ++i) {
    const f32 b0 = x2 * b1 - b2 + f[i];
    b2 = b1;
    b1 = b0;
  }
  return x * b1 - b2 + 0.5f * f[n];
}

void lp_to_isp(const f32* a, f32* isp, const f32* isp_old) noexcept {
  constexpr i32 nc = kOrder / 2;
  f32 f1[nc + 1];
  f32 f2[nc];
  for (i32 i = 0; i < nc; ++i) f1[i] = a[i] + a[kOrder - i];
  f1[nc] = 2.0f * a[nc];
  // F2 of order 7 has the 8 coefficients f2[0..7], all of them needed by
  // the Chebyshev evaluation; dividing by (1 - z^-2) runs up to f2[7].
  for (i32 i = 0; i < nc; ++i) f2[i] = a[i] - a[kOrder - i];
  for (i32 i = 2; i < nc; ++i) f2[i] += f2[i - 2];

  const f32* grid = tables().grid;
  const f32* coefficients = f1;
  i32 order = nc;
  i32 found = 0;
  i32 j = 0;
  f32 xlow = grid[0];
  f32 ylow = chebyshev(xlow, coefficients, order);
  // Roots alternate between F1 and F2 (their zeros interlace), so after
  // each root the search continues from it on the other polynomial.
  while (found < kOrder - 1 && j < kGridPoints) {
    ++j;
    f32 xhigh = xlow;
    f32 yhigh = ylow;
    xlow = grid[j];
    ylow = chebyshev(xlow, coefficients, order);
    if (ylow * yhigh <= 0.0f) {
      --j;
      for (i32 bisection = 0; bisection < 4; ++bisection) {
        const f32 xmid = 0.5f * (xlow + xhigh);
        const f32 ymid = chebyshev(xmid, coefficients, order);
        if (ylow * ymid <= 0.0f) {
          yhigh = ymid;
          xhigh = xmid;
        } else {
          ylow = ymid;
          xlow = xmid;
        }
      }
      const f32 x = xlow - ylow * (xhigh - xlow) / (yhigh - ylow);
      isp[found++] = x;
      const bool odd = coefficients == f1;
      coefficients = odd ? f2 : f1;
      order = odd ? nc - 1 : nc;
      xlow = x;
      ylow = chebyshev(xlow, coefficients, order);
    }
  }
  isp[kOrder - 1] = a[kOrder];
  if (found < kOrder - 1) {
    for (i32 i = 0; i < kOrder; ++i) isp[i] = isp_old[i];
  }
}

void isp_to_lp(const f32* isp, f32* a) noexcept {
  constexpr i32 nc = kOrder / 2;
  f32 f1[nc + 1];
  f32 f2[nc];
  isp_polynomial(isp, f1, nc);
  isp_polynomial(isp + 1, f2, nc - 1);
  // F2 times (1 - z^-2).
  for (i32 i = nc - 1; i > 1; --i) f2[i] -= f2[i - 2];
  const f32 last = isp[kOrder - 1];
  for (i32 i = 0; i < nc; ++i) {
    f1[i] *= 1.0f + last;
    f2[i] *= 1.0f - last;
  }
  a[0] = 1.0f;
  for (i32 i = 1, j = kOrder - 1; i < nc; ++i, --j) {
    a[i] = 0.5f * (f1[i] + f2[i]);
    a[j] = 0.5f * (f1[i] - f2[i]);
  }
  a[nc] = static_cast<f32>(0.5 * f1[nc] * (1.0 + f64{last}));
  a[kOrder] = last;
}

void isp_to_isf(const f32* isp, f32* isf) noexcept {
  // In double precision, rounded once to float.
  constexpr f64 kScale = 6400.0 / std::numbers::pi;
  for (i32 i = 0; i < kOrder - 1; ++i) isf[i] = static_cast<f32>(std::acos(f64{isp[i]}) * kScale);
  isf[kOrder - 1] = static_cast<f32>(std::acos(f64{isp[kOrder - 1]}) * kScale * 0.5);
}

void interpolate_isp(const f32* isp_old, const f32* isp_new, f32* a) noexcept {
  static constexpr f32 kWeights[kSubframes] = {0.45f, 0.8f, 0.96f, 1.0f};
  for (i32 k = 0; k < kSubframes; ++k) {
    const f32 w = kWeights[k];
    f32 isp[kOrder];
    for (i32 i = 0; i < kOrder; ++i) isp[i] = (1.0f - w) * isp_old[i] + w * isp_new[i];
    isp_to_lp(isp, a + k * (kOrder + 1));
  }
}

// --- the quantised side ---

void isf_to_isp_q(const i16* isf, i16* isp) noexcept { amrwb_core::isf_to_isp(isf, isp, kOrder); }

void isp_to_lp_q(const i16* isp, i16* a) noexcept { amrwb_core::isp_to_lp(isp, a, kOrder, false); }

void interpolate_isp_q(const i16* isp_old, const i16* isp_new, i16* a) noexcept {
  amrwb_core::interpolate_isp(isp_old, isp_new, a);
}

void search_survivors(const f32* target, const i16* codebook, i32 dimension, i32 size, i32* index,
                      i32 n) noexcept {
  f32 kept[kSurvivors];
  if (n > kSurvivors) n = kSurvivors;
  for (i32 k = 0; k < n; ++k) {
    kept[k] = 1.0e30f;
    index[k] = k;
  }
  for (i32 entry = 0; entry < size; ++entry) {
    const f32 distance = squared_error(target, codebook + entry * dimension, dimension);
    for (i32 k = 0; k < n; ++k) {
      if (distance < kept[k]) {
        for (i32 l = n - 1; l > k; --l) {
          kept[l] = kept[l - 1];
          index[l] = index[l - 1];
        }
        kept[k] = distance;
        index[k] = entry;
        break;
      }
    }
  }
}

i32 search_nearest(const f32* target, const i16* codebook, i32 dimension, i32 size, f32& distance) noexcept {
  f32 best = 1.0e30f;
  i32 index = 0;
  for (i32 entry = 0; entry < size; ++entry) {
    const f32 sum = squared_error(target, codebook + entry * dimension, dimension);
    if (sum < best) {
      best = sum;
      index = entry;
    }
  }
  distance = best;
  return index;
}

void quantise_isf_46(const f32* isf, i16* past, i16* isf_q, i16* indices, i32 survivors) noexcept {
  quantise_isf(isf, past, isf_q, indices, survivors, kSplits46, 3, 5);
}

void quantise_isf_36(const f32* isf, i16* past, i16* isf_q, i16* indices, i32 survivors) noexcept {
  quantise_isf(isf, past, isf_q, indices, survivors, kSplits36, 2, 3);
}

void decode_isf_46(const i16* indices, i16* past, i16* isf_q) noexcept { decode_isf(indices, kSplits46, 5, past, isf_q); }

void decode_isf_36(const i16* indices, i16* past, i16* isf_q) noexcept { decode_isf(indices, kSplits36, 3, past, isf_q); }

// --- filters ---

void weight_lp(const f32* a, f32* weighted, f32 gamma) noexcept {
  weighted[0] = a[0];
  f32 factor = gamma;
  for (i32 i = 1; i <= kOrder; ++i) {
    weighted[i] = a[i] * factor;
    factor *= gamma;
  }
}

void residual(const f32* a, const f32* x, f32* y, i32 length) noexcept {
  for (i32 n = 0; n < length; ++n) {
    f32 sum = x[n];
    for (i32 j = 1; j <= kOrder; ++j) sum += a[j] * x[n - j];
    y[n] = sum;
  }
}

void synthesis(const f32* a, const f32* x, f32* y, i32 length, f32* memory, bool update) noexcept {
  // The first 16 outputs reach back into the memory; later ones only into y.
  f32 last[kOrder];
  for (i32 n = 0; n < length; ++n) {
    f32 sum = x[n];
    for (i32 j = 1; j <= kOrder; ++j) sum -= a[j] * (n - j >= 0 ? y[n - j] : memory[kOrder + n - j]);
    y[n] = sum;
  }
  if (!update) return;
  // Fewer than 16 outputs keep the memory's newest values in front of them.
  for (i32 i = 0; i < kOrder; ++i) {
    const i32 n = length - kOrder + i;
    last[i] = n >= 0 ? y[n] : memory[kOrder + n];
  }
  for (i32 i = 0; i < kOrder; ++i) memory[i] = last[i];
}

void convolve(const i16* x, i32 exponent, const f32* h, f32* y) noexcept {
  f32 scaled[kSubframe];
  const f32 factor = std::ldexp(1.0f, -exponent);
  for (i32 i = 0; i < kSubframe; ++i) scaled[i] = static_cast<f32>(x[i]) * factor;
  for (i32 n = 0; n < kSubframe; ++n) {
    f32 sum = 0.0f;
    for (i32 i = 0; i <= n; ++i) sum += scaled[i] * h[n - i];
    y[n] = sum;
  }
}

void decimate_12k8(const f32* in, i32 length, f32* out, f32* memory) noexcept {
  constexpr i32 kMaxInput = 320;
  constexpr i32 kHalf = 15;  // filter reach in input samples either side
  f32 signal[kDecimatorMemory + kMaxInput];
  if (length > kMaxInput) length = kMaxInput;
  for (i32 i = 0; i < kDecimatorMemory; ++i) signal[i] = memory[i];
  for (i32 i = 0; i < length; ++i) signal[kDecimatorMemory + i] = in[i];
  const i32 outputs = length * 4 / 5;
  for (i32 j = 0; j < outputs; ++j) {
    // Output j lies at input position 15 + 1.25 j of the joined signal.
    const i32 quarters = 5 * j;
    const i32 i = kHalf + (quarters >> 2);
    const i32 fraction = quarters & 3;
    f32 sum = 0.0f;
    for (i32 k = 0; k < kHalf; ++k) {
      sum += signal[i - k] * kDecimationFilter[4 * k + fraction] + signal[i + 1 + k] * kDecimationFilter[4 * k + 4 - fraction];
    }
    out[j] = sum * 0.8f;
  }
  for (i32 i = 0; i < kDecimatorMemory; ++i) memory[i] = signal[length + i];
}

namespace {

struct biquad {
  f32 a1, a2, b0, b1, b2;
};

template <bool FlushDenormals>
void high_pass(const biquad& c, f32* x, i32 length, f32* memory) noexcept {
  f32 y1 = memory[0];
  f32 y2 = memory[1];
  f32 x1 = memory[2];
  f32 x2 = memory[3];
  for (i32 n = 0; n < length; ++n) {
    const f32 x0 = x[n];
    const f32 y0 = c.a1 * y1 + c.a2 * y2 + c.b0 * x0 + c.b1 * x1 + c.b2 * x2;
    x[n] = y0;
    y2 = y1;
    y1 = y0;
    x2 = x1;
    x1 = x0;
  }
  const f32 values[4] = {y1, y2, x1, x2};
  for (i32 i = 0; i < 4; ++i) {
    memory[i] = values[i];
    if constexpr (FlushDenormals) {
      if (!(values[i] > 1e-10 || values[i] < -1e-10)) memory[i] = 0.0f;
    }
  }
}

}  // namespace

void high_pass_50(f32* x, i32 length, f32* memory) noexcept {
  static constexpr biquad kFilter = {1.978881836f, -0.979125977f, 0.989501953f, -1.979003906f, 0.989501953f};
  high_pass<true>(kFilter, x, length, memory);
}

void high_pass_400(f32* x, i32 length, f32* memory) noexcept {
  static constexpr biquad kFilter = {1.787109375f, -0.864257812f, 0.893554687f, -1.787109375f, 0.893554687f};
  high_pass<false>(kFilter, x, length, memory);
}

void preemphasis(f32* x, f32 mu, i32 length, f32& memory) noexcept {
  if (length <= 0) return;
  const f32 last = x[length - 1];
  for (i32 i = length - 1; i > 0; --i) x[i] -= mu * x[i - 1];
  x[0] -= mu * memory;
  memory = last;
}

void deemphasis(f32* x, f32 mu, i32 length, f32& memory) noexcept {
  if (length <= 0) return;
  x[0] += mu * memory;
  for (i32 i = 1; i < length; ++i) x[i] += mu * x[i - 1];
  memory = x[length - 1];
  if (memory < 1e-10 && memory > -1e-10) memory = 0.0f;
}

void band_pass_6k_7k(f32* x, f32* memory) noexcept {
  constexpr i32 kTaps = 31;
  f32 signal[kBandPassMemory + kSubframe16k];
  for (i32 i = 0; i < kBandPassMemory; ++i) signal[i] = memory[i];
  for (i32 i = 0; i < kSubframe16k; ++i) signal[kBandPassMemory + i] = x[i];
  for (i32 n = 0; n < kSubframe16k; ++n) {
    // Four interleaved partial sums, as the reference accumulates them.
    const f32* p = signal + n;
    f32 s0 = 0.0f;
    f32 s1 = p[0] * kBandPass6k7k[0];
    f32 s2 = p[1] * kBandPass6k7k[1];
    f32 s3 = p[2] * kBandPass6k7k[2];
    for (i32 k = 3; k < kTaps; k += 4) {
      s0 += p[k] * kBandPass6k7k[k];
      s1 += p[k + 1] * kBandPass6k7k[k + 1];
      s2 += p[k + 2] * kBandPass6k7k[k + 2];
      s3 += p[k + 3] * kBandPass6k7k[k + 3];
    }
    x[n] = (s0 + s1 + s2 + s3) * 0.25f;
  }
  for (i32 i = 0; i < kBandPassMemory; ++i) memory[i] = signal[kSubframe16k + i];
}

i32 dot_product_q(const i16* x, const i16* y, i32 length, i32& exponent) noexcept {
  constexpr i64 kLow = -(i64{1} << 30);
  constexpr i64 kHigh = (i64{1} << 30) - 1;
  const auto limit = [](i64 v) { return v < kLow ? kLow : v > kHigh ? kHigh : v; };
  i64 s[4] = {0, 0, 0, 0};
  for (i32 i = 0; i < length; ++i) s[i & 3] += i64{x[i]} * y[i];
  for (i64& v : s) v = limit(v);
  const i64 sum = limit(limit(s[0] + s[2]) + limit(s[1] + s[3]));
  const i32 value = static_cast<i32>(2 * sum + 1);  // odd, never 0
  // Normalise: shift left until the two top bits differ (-1 takes 31).
  const u32 bits = static_cast<u32>(value);
  const i32 shift = value == -1 ? 31 : std::countl_zero(value < 0 ? ~bits : bits) - 1;
  exponent = 30 - shift;
  return static_cast<i32>(bits << shift);
}

void scale_down_q(i16* x, i32 length, i32 exponent) noexcept {
  if (exponent < 0) exponent = 0;
  if (exponent > 31) exponent = 31;
  for (i32 i = 0; i < length; ++i) {
    const i32 wide = static_cast<i32>(static_cast<u32>(static_cast<i32>(x[i])) << 16);
    x[i] = static_cast<i16>(((wide >> exponent) + 0x8000) >> 16);
  }
}

}  // namespace orv::amrwb_enc
