// orv_amrwb_encoder_excitation.cpp: pitch searches, algebraic codebooks and
// gain quantisation of the AMR-WB encoder (see the header).
#include "orv_amrwb_encoder_excitation.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "orv_amrwb_decoder_core.h"
#include "orv_amrwb_decoder_tables.h"
#include "orv_amrwb_fixed.h"

namespace orv::amrwb_enc {
namespace {

namespace t = amrwb_tables;

// Open-loop correlation weighting of TS 26.204 (Q15): 0.5 around entry 98,
// falling towards both ends. Lag L weighs entry 198 - (115 - L), and its
// distance from the median of past lags entry 98 + L - median.
constexpr i16 kOpenLoopWeight[199] = {
    10772, 10794, 10816, 10839, 10862, 10885, 10908, 10932, 10955, 10980, 11004, 11029, 11054, 11079, 11105,
    11131, 11157, 11183, 11210, 11238, 11265, 11293, 11322, 11350, 11379, 11409, 11439, 11469, 11500, 11531,
    11563, 11595, 11628, 11661, 11694, 11728, 11763, 11798, 11834, 11870, 11907, 11945, 11983, 12022, 12061,
    12101, 12142, 12184, 12226, 12270, 12314, 12358, 12404, 12451, 12498, 12547, 12596, 12647, 12699, 12751,
    12805, 12861, 12917, 12975, 13034, 13095, 13157, 13221, 13286, 13353, 13422, 13493, 13566, 13641, 13719,
    13798, 13880, 13965, 14053, 14143, 14237, 14334, 14435, 14539, 14648, 14761, 14879, 15002, 15130, 15265,
    15406, 15554, 15710, 15874, 16056, 16384, 16384, 16384, 16384, 16384, 16384, 16384, 16056, 15874, 15710,
    15554, 15406, 15265, 15130, 15002, 14879, 14761, 14648, 14539, 14435, 14334, 14237, 14143, 14053, 13965,
    13880, 13798, 13719, 13641, 13566, 13493, 13422, 13353, 13286, 13221, 13157, 13095, 13034, 12975, 12917,
    12861, 12805, 12751, 12699, 12647, 12596, 12547, 12498, 12451, 12404, 12358, 12314, 12270, 12226, 12184,
    12142, 12101, 12061, 12022, 11983, 11945, 11907, 11870, 11834, 11798, 11763, 11728, 11694, 11661, 11628,
    11595, 11563, 11531, 11500, 11469, 11439, 11409, 11379, 11350, 11322, 11293, 11265, 11238, 11210, 11183,
    11157, 11131, 11105, 11079, 11054, 11029, 11004, 10980, 10955, 10932, 10908, 10885, 10862, 10839, 10816,
    10794, 10772, 10750, 10728};

// Quarter-sample interpolation of the normalised correlation (TS 26.190,
// -3 dB at 0.791 fs/2), Q14, 8 taps per phase interleaved by 4.
constexpr i16 kCorrelationInterpolation[32] = {-12,   -26,  32,    206,  420,   455,   73,    -766,
                                               -1732, -2142, -1242, 1376, 5429,  9910,  13418, 14746,
                                               13418, 9910, 5429,  1376, -1242, -2142, -1732, -766,
                                               73,    455,  420,   206,  32,    -26,   -12,   0};

// Third-order high-pass of the open-loop gain (TS 26.204), the feedback
// and feed-forward taps.
constexpr f32 kHighPassA[3] = {2.64440918f, -2.35083008f, 0.69995117f};
constexpr f32 kHighPassB[4] = {-0.83789062f, 2.50976562f, -2.50976562f, 0.83789062f};

f32 dot(const f32* x, const f32* y, i32 n) noexcept {
  f32 sum = 0.0f;
  for (i32 i = 0; i < n; ++i) sum += x[i] * y[i];
  return sum;
}

f32 interpolate_correlation(const f32* x, i32 fraction) noexcept {
  if (fraction < 0) {
    fraction += 4;
    --x;
  }
  x -= 3;
  f32 sum = 0.0f;
  for (i32 i = 0, k = 3 - fraction; i < 8; ++i, k += 4) sum += x[i] * (static_cast<f32>(kCorrelationInterpolation[k]) / 16384.0f);
  return sum;
}

// The correlation matrix phi(x, y) = sum of h[n - x] h[n - y] over n from
// max(x, y) to 63, filled along its diagonals from the end, and the signs.
void correlation_matrix(amrwb_codebook_workspace& work, const f32* h) noexcept {
  for (i32 d = 0; d < kSubframe; ++d) {
    f32 sum = 0.0f;
    for (i32 y = kSubframe - 1; y >= d; --y) {
      sum += h[kSubframe - 1 - y] * h[kSubframe - 1 - y + d];
      work.correlation[y - d][y] = sum;
      work.correlation[y][y - d] = sum;
    }
  }
}

// Signs of the pulses from the mix of the normalised long-term residual and
// the normalised target correlation (weight `alpha`); dn and dn2 come back
// made positive.
void estimate_signs(amrwb_codebook_workspace& work, const f32* dn_in, const f32* cn, f32 alpha, f32* dn,
                    f32* dn2) noexcept {
  const f32 energy_cn = dot(cn, cn, kSubframe);
  const f32 energy_dn = dot(dn_in, dn_in, kSubframe);
  const f32 k_cn = energy_cn > 0.0f ? 1.0f / std::sqrt(energy_cn) : 0.0f;
  const f32 k_dn = energy_dn > 0.0f ? alpha / std::sqrt(energy_dn) : 0.0f;
  for (i32 i = 0; i < kSubframe; ++i) {
    const f32 mix = k_cn * cn[i] + k_dn * dn_in[i];
    if (mix >= 0.0f) {
      work.sign[i] = 1.0f;
      dn[i] = dn_in[i];
      dn2[i] = mix;
    } else {
      work.sign[i] = -1.0f;
      dn[i] = -dn_in[i];
      dn2[i] = -mix;
    }
  }
}

// Signed correlation of the pulses at x and y.
f32 signed_correlation(const amrwb_codebook_workspace& work, i32 x, i32 y) noexcept {
  return work.sign[x] * work.sign[y] * work.correlation[x][y];
}

void build_code(const amrwb_codebook_workspace& work, const i32* positions, i32 pulses, const f32* h, i16* code,
                f32* y) noexcept {
  std::fill(code, code + kSubframe, i16{0});
  std::fill(y, y + kSubframe, 0.0f);
  for (i32 k = 0; k < pulses; ++k) {
    const i32 p = positions[k];
    const f32 s = work.sign[p];
    code[p] = static_cast<i16>(code[p] + (s > 0.0f ? 512 : -512));
    for (i32 n = p; n < kSubframe; ++n) y[n] += s * h[n - p];
  }
}

// --- pulse-index coding of one track (TS 26.190 section 5.8) ---
constexpr i32 kTrackPositions = 16;  // the sign bit of a position

i32 index_1p(i32 p, i32 n) noexcept {
  i32 index = p & ((1 << n) - 1);
  if ((p & kTrackPositions) != 0) index += 1 << n;
  return index;
}

i32 index_2p(i32 p1, i32 p2, i32 n) noexcept {
  const i32 mask = (1 << n) - 1;
  i32 index = 0;
  if (((p1 ^ p2) & kTrackPositions) == 0) {
    index = (p1 & mask) <= (p2 & mask) ? ((p1 & mask) << n) + (p2 & mask) : ((p2 & mask) << n) + (p1 & mask);
    if ((p1 & kTrackPositions) != 0) index += 1 << (2 * n);
  } else if ((p1 & mask) <= (p2 & mask)) {
    index = ((p2 & mask) << n) + (p1 & mask);
    if ((p2 & kTrackPositions) != 0) index += 1 << (2 * n);
  } else {
    index = ((p1 & mask) << n) + (p2 & mask);
    if ((p1 & kTrackPositions) != 0) index += 1 << (2 * n);
  }
  return index;
}

// Of three pulses, two lie in the same half of the track (bit `half` of
// the position): `a` and `b` get those two, `rest` the third.
void pair_in_one_half(i32 p1, i32 p2, i32 p3, i32 half, i32& a, i32& b, i32& rest) noexcept {
  a = p1;
  b = p2;
  rest = p3;
  if (((p1 ^ p2) & half) != 0) {
    if (((p1 ^ p3) & half) == 0) {
      b = p3;
      rest = p2;
    } else {
      a = p2;
      b = p3;
      rest = p1;
    }
  }
}

// Three pulses (or four, the fourth coded with the odd one out): the pair
// in one half is coded with one bit less per position and the half bit.
i32 index_3p(i32 p1, i32 p2, i32 p3, i32 n) noexcept {
  const i32 half = 1 << (n - 1);
  i32 a = 0;
  i32 b = 0;
  i32 rest = 0;
  pair_in_one_half(p1, p2, p3, half, a, b, rest);
  return index_2p(a, b, n - 1) + ((a & half) << n) + (index_1p(rest, n) << (2 * n));
}

i32 index_4p_odd(i32 p1, i32 p2, i32 p3, i32 p4, i32 n) noexcept {
  const i32 half = 1 << (n - 1);
  i32 a = 0;
  i32 b = 0;
  i32 rest = 0;
  pair_in_one_half(p1, p2, p3, half, a, b, rest);
  return index_2p(a, b, n - 1) + ((a & half) << n) + (index_2p(rest, p4, n) << (2 * n));
}

// Splits a track's pulses by the half of the track they lie in (the bit
// `half` of the position): those of the lower half into `low`, the others
// into `high`, each in their order; returns the count of the lower half.
i32 split_halves(const i32* pos, i32 count, i32 half, i32* low, i32* high) noexcept {
  i32 low_count = 0;
  i32 high_count = 0;
  for (i32 k = 0; k < count; ++k) {
    if ((pos[k] & half) == 0) {
      low[low_count++] = pos[k];
    } else {
      high[high_count++] = pos[k];
    }
  }
  return low_count;
}

i32 index_5p(const i32* pos, i32 n) noexcept;

i32 index_4p(const i32* pos, i32 n) noexcept {
  const i32 n1 = n - 1;
  i32 a[4];
  i32 b[4];
  const i32 na = split_halves(pos, 4, 1 << n1, a, b);
  i32 index = 0;
  switch (na) {
    case 0:
      index = (1 << (4 * n - 3)) + index_4p_odd(b[0], b[1], b[2], b[3], n1);
      break;
    case 1:
      index = (index_1p(a[0], n1) << (3 * n1 + 1)) + index_3p(b[0], b[1], b[2], n1);
      break;
    case 2:
      index = (index_2p(a[0], a[1], n1) << (2 * n1 + 1)) + index_2p(b[0], b[1], n1);
      break;
    case 3:
      index = (index_3p(a[0], a[1], a[2], n1) << n) + index_1p(b[0], n1);
      break;
    default:
      index = index_4p_odd(a[0], a[1], a[2], a[3], n1);
      break;
  }
  return index + ((na & 3) << (4 * n - 2));
}

i32 index_5p(const i32* pos, i32 n) noexcept {
  const i32 n1 = n - 1;
  i32 a[5];
  i32 b[5];
  const i32 na = split_halves(pos, 5, 1 << n1, a, b);
  switch (na) {
    case 0:
      return (1 << (5 * n - 1)) + (index_3p(b[0], b[1], b[2], n1) << (2 * n + 1)) + index_2p(b[3], b[4], n);
    case 1:
      return (1 << (5 * n - 1)) + (index_3p(b[0], b[1], b[2], n1) << (2 * n + 1)) + index_2p(b[3], a[0], n);
    case 2:
      return (1 << (5 * n - 1)) + (index_3p(b[0], b[1], b[2], n1) << (2 * n + 1)) + index_2p(a[0], a[1], n);
    case 3:
      return (index_3p(a[0], a[1], a[2], n1) << (2 * n + 1)) + index_2p(b[0], b[1], n);
    case 4:
      return (index_3p(a[0], a[1], a[2], n1) << (2 * n + 1)) + index_2p(a[3], b[0], n);
    default:
      return (index_3p(a[0], a[1], a[2], n1) << (2 * n + 1)) + index_2p(a[3], a[4], n);
  }
}

i32 index_6p(const i32* pos, i32 n) noexcept {
  const i32 n1 = n - 1;
  i32 a[6];
  i32 b[6];
  const i32 na = split_halves(pos, 6, 1 << n1, a, b);
  i32 index = 0;
  i32 selector = na;
  switch (na) {
    case 0:
      index = (1 << (6 * n - 5)) + (index_5p(b, n1) << n) + index_1p(b[5], n1);
      break;
    case 1:
      index = (1 << (6 * n - 5)) + (index_5p(b, n1) << n) + index_1p(a[0], n1);
      break;
    case 2:
      index = (1 << (6 * n - 5)) + (index_4p(b, n1) << (2 * n1 + 1)) + index_2p(a[0], a[1], n1);
      break;
    case 3:
      index = (index_3p(a[0], a[1], a[2], n1) << (3 * n1 + 1)) + index_3p(b[0], b[1], b[2], n1);
      break;
    case 4:
      selector = 2;
      index = (index_4p(a, n1) << (2 * n1 + 1)) + index_2p(b[0], b[1], n1);
      break;
    case 5:
      selector = 1;
      index = (index_5p(a, n1) << n) + index_1p(b[0], n1);
      break;
    default:
      selector = 0;
      index = (index_5p(a, n1) << n) + index_1p(a[5], n1);
      break;
  }
  return index + ((selector & 3) << (6 * n - 4));
}

struct codebook_shape {
  i32 pulses;
  i32 iterations;
  f32 alpha;  // weight of the target correlation in the sign estimate
  i32 positions[10];  // positions tried for the first pulse of each pair
};

codebook_shape shape_of(i32 bits, i32 mode) noexcept {
  switch (bits) {
    case 20:
      return {4, 4, 2.0f, {4, 8}};
    case 36:
      return {8, 4, 1.0f, {4, 8, 8}};
    case 44:
      return {10, 4, 1.0f, {4, 6, 8, 8}};
    case 52:
      return {12, 4, 1.0f, {4, 6, 8, 8}};
    case 64:
      return {16, 3, 0.8f, {4, 4, 6, 6, 8, 8}};
    case 72:
      return {18, 3, 0.75f, {2, 3, 4, 5, 6, 7, 8}};
    default:
      return {24, mode >= 8 ? 1 : 2, 0.5f, {2, 2, 3, 4, 5, 6, 7, 8, 8, 8}};
  }
}

// Track order of the pulses in each iteration: iteration k starts at entry
// 4k, so each iteration begins on the next track.
constexpr i32 kTrackOrder[36] = {0, 1, 2, 3, 1, 2, 3, 0, 2, 3, 0, 1, 3, 0, 1, 2, 0, 1,
                                 2, 3, 1, 2, 3, 0, 2, 3, 0, 1, 3, 0, 1, 2, 0, 1, 2, 3};
constexpr i32 kBestPositions = 8;  // positions per track ranked by dn2

}  // namespace

i32 amrwb_pulse_index(const i16* positions, i32 pulses, i32 n) noexcept {
  i32 pos[6] = {};
  for (i32 k = 0; k < pulses && k < 6; ++k) pos[k] = positions[k];
  switch (pulses) {
    case 1:
      return index_1p(pos[0], n);
    case 2:
      return index_2p(pos[0], pos[1], n);
    case 3:
      return index_3p(pos[0], pos[1], pos[2], n);
    case 4:
      return index_4p(pos, n);
    case 5:
      return index_5p(pos, n);
    case 6:
      return index_6p(pos, n);
    default:
      return 0;
  }
}

i32 amrwb_pitch_open_loop(const f32* wsp, i32 length, i32 median_lag, bool weighted, f32& gain, f32* hp_memory,
                          f32* hp_buffer) noexcept {
  f32 best = -3.4e38f;
  i32 lag = kOpenLoopMax;
  i32 lag_weight = 198;
  i32 median_weight = 98 + kOpenLoopMax - median_lag;
  const bool near_median = weighted && median_lag > 0;
  for (i32 i = kOpenLoopMax; i > kOpenLoopMin; --i) {
    f32 r = dot(wsp, wsp - i, length) * (static_cast<f32>(kOpenLoopWeight[lag_weight--]) / 32768.0f);
    if (near_median) {
      r *= static_cast<f32>(kOpenLoopWeight[std::clamp(median_weight, 0, 198)]) / 32768.0f;
      --median_weight;
    }
    // Counting down, >= lets the smaller of equal lags win.
    if (r >= best) {
      best = r;
      lag = i;
    }
  }

  // The normalised correlation is measured on the high-passed signal, so
  // that a strong low-frequency component does not pass for voicing.
  f32* hp = hp_buffer + kOpenLoopMax;
  for (i32 n = 0; n < length; ++n) {
    const f32 x = wsp[n];
    const f32 y = kHighPassB[0] * x + kHighPassB[1] * hp_memory[3] + kHighPassB[2] * hp_memory[4] +
                  kHighPassB[3] * hp_memory[5] + kHighPassA[0] * hp_memory[0] + kHighPassA[1] * hp_memory[1] +
                  kHighPassA[2] * hp_memory[2];
    hp_memory[2] = hp_memory[1];
    hp_memory[1] = hp_memory[0];
    hp_memory[0] = y;
    hp_memory[5] = hp_memory[4];
    hp_memory[4] = hp_memory[3];
    hp_memory[3] = x;
    hp[n] = y;
  }
  const f32 r0 = dot(hp, hp - lag, length);
  const f32 r1 = dot(hp - lag, hp - lag, length);
  const f32 r2 = dot(hp, hp, length);
  gain = r0 / (std::sqrt(r1 * r2) + 1e-5f);
  std::memmove(hp_buffer, hp_buffer + length, sizeof(f32) * kOpenLoopMax);
  return lag;
}

i32 amrwb_pitch_median(i32 lag, i32* history) noexcept {
  for (i32 i = 4; i > 0; --i) history[i] = history[i - 1];
  history[0] = lag;
  i32 sorted[5];
  std::copy(history, history + 5, sorted);
  std::sort(sorted, sorted + 5);
  return sorted[2];
}

i32 amrwb_pitch_closed_loop(const f32* excitation, const f32* target, const f32* h, i32 lag_min, i32 lag_max,
                            bool absolute, i32 half_limit, i32 integer_limit, i32& fraction) noexcept {
  constexpr i32 kMargin = 4;  // half length of the correlation interpolation
  const i32 first = lag_min - kMargin;
  const i32 last = lag_max + kMargin;
  // correlation[t - first] for the lags t in first..last.
  f32 correlation[kPitchMax + 2 * kMargin + 1];

  // Filtered past excitation at lag `first`, then updated lag by lag.
  f32 filtered[kSubframe];
  for (i32 n = 0; n < kSubframe; ++n) {
    f32 sum = 0.0f;
    for (i32 i = 0; i <= n; ++i) sum += excitation[i - first] * h[n - i];
    filtered[n] = sum;
  }
  for (i32 lag = first; lag <= last; ++lag) {
    const f32 energy = dot(filtered, filtered, kSubframe);
    correlation[lag - first] = dot(target, filtered, kSubframe) / std::sqrt(energy + 0.01f);
    if (lag != last) {
      const f32 e = excitation[-(lag + 1)];
      for (i32 i = kSubframe - 1; i > 0; --i) filtered[i] = filtered[i - 1] + e * h[i];
      filtered[0] = e * h[0];
    }
  }

  i32 lag = lag_min;
  f32 best = correlation[lag_min - first];
  for (i32 i = lag_min + 1; i <= lag_max; ++i) {
    if (correlation[i - first] > best) {
      best = correlation[i - first];
      lag = i;
    }
  }
  fraction = 0;
  if (absolute && lag >= integer_limit) return lag;

  i32 step = 1;
  i32 frac = -3;
  if ((absolute && lag >= half_limit) || half_limit == kPitchMin) {
    step = 2;
    frac = -2;
  }
  if (lag == lag_min) frac = 0;
  best = interpolate_correlation(&correlation[lag - first], frac);
  for (i32 i = frac + step; i <= 3; i += step) {
    const f32 value = interpolate_correlation(&correlation[lag - first], i);
    if (value > best) {
      best = value;
      frac = i;
    }
  }
  if (frac < 0) {
    frac += 4;
    --lag;
  }
  fraction = frac;
  return lag;
}

void amrwb_adaptive_excitation(i16* excitation, i32 lag, i32 fraction, i32 length) noexcept {
  amrwb_core::predict_pitch(excitation, static_cast<i16>(lag), static_cast<i16>(fraction), length, true);
}

f32 amrwb_pitch_gain(const f32* target, const f32* y1, f32* coefficients) noexcept {
  const f32 xy = dot(target, y1, kSubframe);
  const f32 yy = dot(y1, y1, kSubframe);
  coefficients[0] = yy;
  coefficients[1] = -2.0f * xy + 0.01f;
  if (yy <= 0.0f) return 1.0f;
  return std::clamp(xy / yy, 0.0f, 1.2f);
}

void amrwb_target_update(const f32* target, const f32* y1, f32 gain, f32* target2) noexcept {
  for (i32 i = 0; i < kSubframe; ++i) target2[i] = target[i] - gain * y1[i];
}

void amrwb_gain_correlations(const f32* target, const f32* y1, const f32* y2, f32* coefficients) noexcept {
  coefficients[2] = dot(y2, y2, kSubframe) + 0.01f;
  coefficients[3] = -2.0f * dot(target, y2, kSubframe) + 0.01f;
  coefficients[4] = 2.0f * dot(y1, y2, kSubframe) + 0.01f;
}

void amrwb_target_correlation(const f32* target, const f32* h, f32* dn) noexcept {
  for (i32 n = 0; n < kSubframe; ++n) {
    f32 sum = 0.0f;
    for (i32 i = n; i < kSubframe; ++i) sum += target[i] * h[i - n];
    dn[n] = sum;
  }
}

void amrwb_acelp_2t(amrwb_codebook_workspace& work, const f32* dn_in, const f32* cn, const f32* h, i16* code, f32* y,
                    i16& index) noexcept {
  f32 dn[kSubframe];
  f32 dn2[kSubframe];
  estimate_signs(work, dn_in, cn, 2.0f, dn, dn2);
  correlation_matrix(work, h);

  // The criterion (correlation^2 / energy) over all 32 x 32 pairs; energies
  // are halved, as the 4-track search keeps them.
  f32 best_square = -1.0f;
  f32 best_energy = 1.0f;
  i32 ix = 0;
  i32 iy = 1;
  for (i32 i0 = 0; i0 < kSubframe; i0 += 2) {
    const f32 energy0 = 0.5f * work.correlation[i0][i0];
    for (i32 i1 = 1; i1 < kSubframe; i1 += 2) {
      const f32 ps = dn[i0] + dn[i1];
      const f32 energy = energy0 + 0.5f * work.correlation[i1][i1] + signed_correlation(work, i0, i1);
      const f32 square = ps * ps;
      if (best_energy * square - best_square * energy > 0.0f) {
        best_square = square;
        best_energy = energy;
        ix = i0;
        iy = i1;
      }
    }
  }
  const i32 positions[2] = {ix, iy};
  build_code(work, positions, 2, h, code, y);
  const i32 first = (ix >> 1) + (work.sign[ix] > 0.0f ? 0 : 32);
  const i32 second = (iy >> 1) + (work.sign[iy] > 0.0f ? 0 : 32);
  index = static_cast<i16>(first * 64 + second);
}

void amrwb_acelp_4t(amrwb_codebook_workspace& work, const f32* dn_in, const f32* cn, const f32* h, i16* code, f32* y,
                    i32 bits, i32 mode, i16* indices) noexcept {
  const codebook_shape shape = shape_of(bits, mode);
  f32 dn[kSubframe];
  f32 dn2[kSubframe];
  estimate_signs(work, dn_in, cn, shape.alpha, dn, dn2);

  // Rank the 8 best positions of each track by dn2: a ranked position gets
  // dn2 = rank - 8 (negative), so "dn2 < count - 8" keeps the best `count`.
  i32 best_of_track[4] = {};
  for (i32 track = 0; track < 4; ++track) {
    for (i32 k = 0; k < kBestPositions; ++k) {
      f32 best = -1.0f;
      i32 pos = track;
      for (i32 j = track; j < kSubframe; j += 4) {
        if (dn2[j] > best) {
          best = dn2[j];
          pos = j;
        }
      }
      dn2[pos] = static_cast<f32>(k - kBestPositions);
      if (k == 0) best_of_track[track] = pos;
    }
  }
  correlation_matrix(work, h);

  i32 chosen[24] = {};
  for (i32 i = 0; i < shape.pulses; ++i) chosen[i] = i;
  f32 best_square = -1.0f;
  f32 best_energy = 1.0f;
  for (i32 iteration = 0; iteration < shape.iterations; ++iteration) {
    i32 tracks[24];
    for (i32 i = 0; i < shape.pulses; ++i) tracks[i] = kTrackOrder[4 * iteration + i];
    i32 pulses[24] = {};
    i32 fixed = 0;
    f32 ps = 0.0f;
    f32 energy = 0.0f;  // half the energy of the filtered pulses so far
    if (bits != 20) {
      // The first pulses sit at the best position of their tracks.
      fixed = bits == 36 || bits == 44 ? 2 : 4;
      for (i32 i = 0; i < fixed; ++i) {
        pulses[i] = best_of_track[tracks[i]];
        ps += dn[pulses[i]];
      }
      for (i32 i = 0; i < fixed; ++i) {
        energy += 0.5f * work.correlation[pulses[i]][pulses[i]];
        for (i32 j = i + 1; j < fixed; ++j) energy += signed_correlation(work, pulses[i], pulses[j]);
      }
      // Tracks 0 and 1 carry the extra pulses of the unequal books.
      if (bits == 44) {
        tracks[8] = 0;
        tracks[9] = 1;
      } else if (bits == 72) {
        tracks[16] = 0;
        tracks[17] = 1;
      }
    }
    for (i32 j = fixed, stage = 0; j < shape.pulses; j += 2, ++stage) {
      const i32 track_x = tracks[j];
      const i32 track_y = tracks[j + 1];
      // Energy terms of each candidate with the pulses already placed.
      f32 cor_x[16];
      f32 cor_y[16];
      for (i32 k = 0; k < 16; ++k) {
        const i32 x = 4 * k + track_x;
        const i32 yy = 4 * k + track_y;
        f32 sx = 0.5f * work.correlation[x][x];
        f32 sy = 0.5f * work.correlation[yy][yy];
        for (i32 p = 0; p < j; ++p) {
          sx += signed_correlation(work, pulses[p], x);
          sy += signed_correlation(work, pulses[p], yy);
        }
        cor_x[k] = sx;
        cor_y[k] = sy;
      }
      const f32 threshold = static_cast<f32>(shape.positions[stage] - kBestPositions);
      f32 stage_square = -1.0f;
      f32 stage_energy = 1.0f;
      i32 best_x = track_x;
      i32 best_y = track_y;
      for (i32 x = track_x; x < kSubframe; x += 4) {
        if (!(dn2[x] < threshold)) continue;
        const f32 ps1 = ps + dn[x];
        const f32 energy1 = energy + cor_x[x >> 2];
        for (i32 yy = track_y; yy < kSubframe; yy += 4) {
          const f32 ps2 = ps1 + dn[yy];
          const f32 energy2 = energy1 + cor_y[yy >> 2] + signed_correlation(work, x, yy);
          const f32 square = ps2 * ps2;
          if (stage_energy * square - stage_square * energy2 > 0.0f) {
            stage_square = square;
            stage_energy = energy2;
            best_x = x;
            best_y = yy;
          }
        }
      }
      ps += dn[best_x] + dn[best_y];
      energy = stage_energy;
      pulses[j] = best_x;
      pulses[j + 1] = best_y;
    }
    const f32 square = ps * ps;
    if (best_energy * square - best_square * energy > 0.0f) {
      best_square = square;
      best_energy = energy;
      std::copy(pulses, pulses + shape.pulses, chosen);
    }
  }
  build_code(work, chosen, shape.pulses, h, code, y);

  // Each track's pulses as positions 0..15 with the sign in bit 4.
  i16 track_pulses[4][6] = {};
  i32 counts[4] = {};
  for (i32 k = 0; k < shape.pulses; ++k) {
    const i32 p = chosen[k];
    const i32 track = p & 3;
    if (counts[track] < 6) {
      track_pulses[track][counts[track]++] =
          static_cast<i16>((p >> 2) + (work.sign[p] > 0.0f ? 0 : kTrackPositions));
    }
  }
  for (i32 track = 0; track < 4; ++track) {
    const i32 index = amrwb_pulse_index(track_pulses[track], counts[track], 4);
    switch (counts[track]) {
      case 4:  // 16 bits: 2 + 14
        indices[track] = static_cast<i16>((index >> 14) & 3);
        indices[track + 4] = static_cast<i16>(index & 0x3fff);
        break;
      case 5:  // 20 bits: 10 + 10
        indices[track] = static_cast<i16>((index >> 10) & 0x3ff);
        indices[track + 4] = static_cast<i16>(index & 0x3ff);
        break;
      case 6:  // 22 bits: 11 + 11
        indices[track] = static_cast<i16>((index >> 11) & 0x7ff);
        indices[track + 4] = static_cast<i16>(index & 0x7ff);
        break;
      default:
        indices[track] = static_cast<i16>(index);
        break;
    }
  }
}

i16 amrwb_gains_quantise(const i16* code, i32 bits, f32 pitch_gain, const f32* coefficients, bool clip,
                         i16* past_energy, i16& pitch_gain_q, i32& code_gain_q) noexcept {
  using namespace amrwb_fixed;
  const i16* table = bits == 6 ? t::gain_6bit : t::gain_7bit;
  i32 first = 0;
  i32 count = 64;
  if (bits == 6) {
    if (clip) count = 48;
  } else {
    // The 64 entries searched start after those of the middle region whose
    // pitch gain lies below the unquantised one.
    const i32 candidates = clip ? 37 : 64;
    for (i32 i = 0; i < candidates; ++i) {
      if (static_cast<f32>(table[2 * (32 + i)]) / 16384.0f < pitch_gain) ++first;
    }
  }

  // Innovation energy in dB (a pulse of 512 counts as 1.0, mean over 64).
  i16 exp = 0;
  const i32 energy = dot_product(code, code, kSubframe, exp);
  const f32 code_db = 10.0f * std::log10(static_cast<f32>(static_cast<f64>(energy) * std::ldexp(1.0, exp - 55)));
  // Predicted energy: 30 dB plus the weighted past quantised energies.
  constexpr i16 kEnergyPrediction[4] = {4096, 3277, 2458, 1638};  // 0.5, 0.4, 0.3, 0.2 in Q13
  i32 sum = shl32(deposit_high(30), 8);
  for (i32 i = 0; i < 4; ++i) sum = mac32(sum, kEnergyPrediction[i], past_energy[i]);
  const i16 predicted_q8 = high(sum);
  const f32 predicted_gain =
      static_cast<f32>(std::pow(10.0, (static_cast<f64>(predicted_q8) / 256.0 - static_cast<f64>(code_db)) / 20.0));

  i32 best = first;
  f32 best_error = 3.4e38f;
  for (i32 i = first; i < first + count; ++i) {
    const f32 gp = static_cast<f32>(table[2 * i]) / 16384.0f;
    const f32 gc = predicted_gain * static_cast<f32>(table[2 * i + 1]) / 2048.0f;
    const f32 error = gp * gp * coefficients[0] + gp * coefficients[1] + gc * gc * coefficients[2] +
                      gc * coefficients[3] + gp * gc * coefficients[4];
    if (error < best_error) {
      best_error = error;
      best = i;
    }
  }
  pitch_gain_q = table[2 * best];
  const i16 factor = table[2 * best + 1];  // Q11

  // The code gain as the decoder rebuilds it: the factor times the
  // predicted gain, over the square root of the innovation energy.
  i16 inverse_exp = static_cast<i16>(exp - 24);
  i32 inverse = energy;
  inverse_sqrt(inverse, inverse_exp);
  const i16 innovation_gain = high(shl32(inverse, static_cast<i16>(inverse_exp - 3)));  // Q12
  const dpf exponent = to_dpf((i32{predicted_q8} * 5443) >> 7);                       // * log2(10)/20
  const i16 predicted = static_cast<i16>(power2(14, exponent.lo));
  const i16 predicted_exp = static_cast<i16>(exponent.hi - 14);
  i32 gain = shl32(mul32(factor, predicted), static_cast<i16>(predicted_exp + 4));
  code_gain_q = shl32(mul_dpf_16(to_dpf(gain), innovation_gain), 3);

  past_energy[3] = past_energy[2];
  past_energy[2] = past_energy[1];
  past_energy[1] = past_energy[0];
  i16 log_exp = 0;
  i16 log_fraction = 0;
  log2(factor, log_exp, log_fraction);
  const i32 energy_db = mul_dpf_16({static_cast<i16>(log_exp - 11), log_fraction}, 24660);  // * 20 log10(2), Q12
  past_energy[0] = static_cast<i16>(energy_db >> 3);
  return static_cast<i16>(best);
}

i16 amrwb_voice_factor(const i16* excitation, i16 exc_scale, i16 pitch_gain_q, const i16* code,
                       i16 code_gain) noexcept {
  return amrwb_core::voice_factor(excitation, exc_scale, pitch_gain_q, code, code_gain);
}

}  // namespace orv::amrwb_enc
