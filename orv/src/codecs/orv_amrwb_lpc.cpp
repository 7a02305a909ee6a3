// orv_amrwb_lpc.cpp: the LP stage of the AMR-WB decoder (see
// orv_amrwb_decoder_core.h): ISF dequantisation and its concealment, ISF to
// ISP to LP conversion, interpolation, the high band's ISF extrapolation.
#include "orv_amrwb_decoder_core.h"
#include "orv_amrwb_fixed.h"

namespace orv::amrwb_core {
namespace {

using namespace amrwb_fixed;
namespace t = amrwb_tables;

constexpr i16 kPredictionFactor = 10923;   // 1/3 in Q15
constexpr i16 kConcealmentWeight = 29491;  // 0.9 in Q15
constexpr i16 kIsfGap = 128;               // 50 Hz

// A parameter index masked to its codebook, so that no parameter value can
// read outside the table.
i32 entry(i16 index, i32 size) noexcept { return index & (size - 1); }

void reorder_isf(i16* isf, i16 min_distance, i32 n) noexcept {
  i16 isf_min = min_distance;
  for (i32 i = 0; i < n - 1; ++i) {
    if (isf[i] < isf_min) isf[i] = isf_min;
    isf_min = add(isf[i], min_distance);
  }
}

// A bad frame: the past ISFs moved towards the mean of the last three good
// frames, and the predictor's residual re-estimated for the next frame.
void conceal_isf(i16* isf, state& s) noexcept {
  i16 reference[kOrder];
  for (i32 i = 0; i < kOrder; ++i) {
    i32 sum = mul32(t::isf_mean[i], 8192);
    for (i32 j = 0; j < kIsfHistory; ++j) sum = mac32(sum, s.isf_buffer[j * kOrder + i], 8192);
    reference[i] = round(sum);
  }
  for (i32 i = 0; i < kOrder; ++i) {
    isf[i] = add(mult(kConcealmentWeight, s.isf_old[i]), mult(static_cast<i16>(32768 - kConcealmentWeight), reference[i]));
  }
  for (i32 i = 0; i < kOrder; ++i) {
    const i16 predicted = add(reference[i], mult(s.past_isf_residual[i], kPredictionFactor));
    s.past_isf_residual[i] = static_cast<i16>(sub(isf[i], predicted) >> 1);
  }
}

// The first stage, shared by both quantisers: ISF 0-8 and 9-15.
void first_stage(const i16* indices, i16* isf) noexcept {
  const i32 low = entry(indices[0], 256);
  const i32 high_part = entry(indices[1], 256);
  for (i32 i = 0; i < 9; ++i) isf[i] = t::isf_stage1_low[low * 9 + i];
  for (i32 i = 0; i < 7; ++i) isf[i + 9] = t::isf_stage1_high[high_part * 7 + i];
}

void push_isf_history(const i16* isf, state& s) noexcept {
  for (i32 i = 0; i < kOrder; ++i) {
    for (i32 j = kIsfHistory - 1; j > 0; --j) s.isf_buffer[j * kOrder + i] = s.isf_buffer[(j - 1) * kOrder + i];
    s.isf_buffer[i] = isf[i];
  }
}

// Polynomial F1 or F2 of the ISPs (every second one from `isp`), Q23; for
// the 20th-order high band in Q21 to keep its range.
void isp_polynomial(const i16* isp, i32* f, i32 n, bool high_band) noexcept {
  const i32 shift = high_band ? 7 : 9;
  f[0] = high_band ? 0x00200000 : 0x00800000;
  f[1] = wrap_shl(-i32{isp[0]}, shift);
  for (i32 i = 2; i <= n; ++i) {
    const i16 coefficient = isp[2 * (i - 1)];
    f[i] = f[i - 2];
    for (i32 j = i; j > 1; --j) {
      const i32 t0 = shl32(mul_32_16(f[j - 1], coefficient), 2);
      f[j] = wrap(i64{f[j]} - t0 + f[j - 2]);
    }
    f[1] = wrap(i64{f[1]} - wrap_shl(coefficient, shift));
  }
}

i16 q12(i32 x, i32 shift) noexcept { return static_cast<i16>((x >> shift) + ((x >> (shift - 1)) & 1)); }

}  // namespace

void decode_isf_46(const i16* indices, i16* isf, state& s, bool bad) noexcept {
  if (bad) {
    conceal_isf(isf, s);
  } else {
    first_stage(indices, isf);
    for (i32 i = 0; i < 3; ++i) {
      isf[i] = static_cast<i16>(isf[i] + t::isf_stage2_46_1[entry(indices[2], 64) * 3 + i]);
      isf[i + 3] = static_cast<i16>(isf[i + 3] + t::isf_stage2_46_2[entry(indices[3], 128) * 3 + i]);
      isf[i + 6] = static_cast<i16>(isf[i + 6] + t::isf_stage2_46_3[entry(indices[4], 128) * 3 + i]);
      isf[i + 9] = static_cast<i16>(isf[i + 9] + t::isf_stage2_46_4[entry(indices[5], 32) * 3 + i]);
    }
    for (i32 i = 0; i < 4; ++i) {
      isf[i + 12] = static_cast<i16>(isf[i + 12] + t::isf_stage2_46_5[entry(indices[6], 32) * 4 + i]);
    }
    // The 46-bit quantiser adds mean and prediction without saturation.
    for (i32 i = 0; i < kOrder; ++i) {
      const i16 residual = isf[i];
      isf[i] = static_cast<i16>(isf[i] + t::isf_mean[i]);
      isf[i] = static_cast<i16>(isf[i] + ((i32{kPredictionFactor} * s.past_isf_residual[i]) >> 15));
      s.past_isf_residual[i] = residual;
    }
    push_isf_history(isf, s);
  }
  reorder_isf(isf, kIsfGap, kOrder);
}

void decode_isf_36(const i16* indices, i16* isf, state& s, bool bad) noexcept {
  if (bad) {
    conceal_isf(isf, s);
  } else {
    first_stage(indices, isf);
    for (i32 i = 0; i < 7; ++i) isf[i + 9] = add(isf[i + 9], t::isf_stage2_36_3[entry(indices[4], 64) * 7 + i]);
    for (i32 i = 0; i < 5; ++i) isf[i] = add(isf[i], t::isf_stage2_36_1[entry(indices[2], 128) * 5 + i]);
    for (i32 i = 0; i < 4; ++i) isf[i + 5] = add(isf[i + 5], t::isf_stage2_36_2[entry(indices[3], 128) * 4 + i]);
    for (i32 i = 0; i < kOrder; ++i) {
      const i16 residual = isf[i];
      isf[i] = add(residual, t::isf_mean[i]);
      isf[i] = add(isf[i], mult(kPredictionFactor, s.past_isf_residual[i]));
      s.past_isf_residual[i] = residual;
    }
    push_isf_history(isf, s);
  }
  reorder_isf(isf, kIsfGap, kOrder);
}

void decode_isf_noise(const i16* indices, i16* isf) noexcept {
  const i32 first = entry(indices[0], 64);
  isf[0] = t::isf_noise_1[first * 2];
  isf[1] = t::isf_noise_1[first * 2 + 1];
  for (i32 i = 0; i < 3; ++i) {
    isf[i + 2] = t::isf_noise_2[entry(indices[1], 64) * 3 + i];
    isf[i + 5] = t::isf_noise_3[entry(indices[2], 64) * 3 + i];
  }
  for (i32 i = 0; i < 4; ++i) {
    isf[i + 8] = t::isf_noise_4[entry(indices[3], 32) * 4 + i];
    isf[i + 12] = t::isf_noise_5[entry(indices[4], 32) * 4 + i];
  }
  for (i32 i = 0; i < kOrder; ++i) isf[i] = add(isf[i], t::isf_noise_mean[i]);
  reorder_isf(isf, kIsfGap, kOrder);
}

void isf_to_isp(const i16* isf, i16* isp, i32 order) noexcept {
  for (i32 i = 0; i < order - 1; ++i) isp[i] = isf[i];
  isp[order - 1] = shl(isf[order - 1], 1);
  for (i32 i = 0; i < order; ++i) {
    // ISFs are non-negative after reordering; the mask keeps any other value
    // (a hostile high-band extrapolation) inside the 129-entry table.
    const i32 index = (isp[i] >> 7) & 0x7f;
    const i32 offset = isp[i] & 0x7f;
    const i32 step = mul32(static_cast<i16>(t::cosine[index + 1] - t::cosine[index]), static_cast<i16>(offset));
    isp[i] = add(t::cosine[index], static_cast<i16>(step >> 8));
  }
}

void isp_to_lp(const i16* isp, i16* a, i32 order, bool adaptive_scaling) noexcept {
  const i32 nc = order >> 1;
  const bool high_band = nc > 8;
  i32 f1[kOrder16k / 2 + 1];
  i32 f2[kOrder16k / 2];
  isp_polynomial(isp, f1, nc, high_band);
  isp_polynomial(isp + 1, f2, nc - 1, high_band);
  if (high_band) {
    for (i32 i = 0; i <= nc; ++i) f1[i] = shl32(f1[i], 2);
    for (i32 i = 0; i <= nc - 1; ++i) f2[i] = shl32(f2[i], 2);
  }
  for (i32 i = nc - 1; i > 1; --i) f2[i] = wrap(i64{f2[i]} - f2[i - 2]);
  const i16 last = isp[order - 1];
  for (i32 i = 0; i < nc; ++i) {
    const i32 t0 = wrap_shl(mul_32_16(f1[i], last), 1);
    const i32 t1 = wrap_shl(mul_32_16(f2[i], last), 1);
    f1[i] = wrap(i64{f1[i]} + t0);
    f2[i] = wrap(i64{f2[i]} - t1);
  }
  a[0] = 4096;
  i32 largest = 1;
  for (i32 i = 1, j = order - 1; i < nc; ++i, --j) {
    i32 t0 = add32(f1[i], f2[i]);
    largest |= (t0 - (t0 < 0)) ^ ((t0 - (t0 < 0)) >> 31);
    a[i] = q12(t0, 12);
    t0 = sub32(f1[i], f2[i]);
    largest |= (t0 - (t0 < 0)) ^ ((t0 - (t0 < 0)) >> 31);
    a[j] = q12(t0, 12);
  }
  i32 q = adaptive_scaling ? 4 - normalize(largest) : 0;
  i32 q_shift = 12;
  if (q > 0) {
    q_shift = 12 + q;
    for (i32 i = 1, j = order - 1; i < nc; ++i, --j) {
      a[i] = q12(add32(f1[i], f2[i]), q_shift);
      a[j] = q12(sub32(f1[i], f2[i]), q_shift);
    }
    a[0] = static_cast<i16>(a[0] >> q);
  } else {
    q = 0;
  }
  const i32 t0 = add32(f1[nc], wrap_shl(mul_32_16(f1[nc], last), 1));
  a[nc] = q12(t0, q_shift);
  a[order] = shr_round(last, static_cast<i16>(3 + q));
}

void interpolate_isp(const i16* isp_old, const i16* isp_new, i16* a) noexcept {
  static constexpr i16 kFractions[3] = {14746, 26214, 31457};  // 0.45, 0.8, 0.96
  for (i32 k = 0; k < 3; ++k) {
    const i16 fac_new = kFractions[k];
    const i16 fac_old = add(sub(32767, fac_new), 1);
    i16 isp[kOrder];
    for (i32 i = 0; i < kOrder; ++i) isp[i] = round(mac32(mul32(isp_old[i], fac_old), isp_new[i], fac_new));
    isp_to_lp(isp, a, kOrder, false);
    a += kOrder + 1;
  }
  isp_to_lp(isp_new, a, kOrder, false);
}

void extrapolate_isf(i16* isf) noexcept {
  constexpr i16 kInverseLength = 2731;  // 1/12
  i16 diff[kOrder - 2];
  i32 correlation[3];
  isf[kOrder16k - 1] = isf[kOrder - 1];
  for (i32 i = 1; i < kOrder - 1; ++i) diff[i - 1] = sub(isf[i], isf[i - 1]);
  i32 sum = 0;
  for (i32 i = 3; i < kOrder - 1; ++i) sum = mac32(sum, diff[i - 1], kInverseLength);
  i16 mean = round(sum);
  i16 largest = 0;
  for (i32 i = 0; i < kOrder - 2; ++i) {
    if (diff[i] > largest) largest = diff[i];
  }
  i16 exp = normalize16(largest);
  for (i32 i = 0; i < kOrder - 2; ++i) diff[i] = shl(diff[i], exp);
  mean = shl(mean, exp);
  for (i32 k = 0; k < 3; ++k) {
    correlation[k] = 0;
    for (i32 i = 7; i < kOrder - 2; ++i) {
      const i32 product = mul32(sub(diff[i], mean), sub(diff[i - 2 - k], mean));
      const dpf d = to_dpf(product);
      correlation[k] = add32(correlation[k], mul_dpf(d, d));
    }
  }
  i32 best = correlation[0] > correlation[1] ? 0 : 1;
  if (correlation[2] > correlation[best]) best = 2;
  ++best;
  for (i32 i = kOrder - 1; i < kOrder16k - 1; ++i) {
    isf[i] = add(isf[i - 1], sub(isf[i - 1 - best], isf[i - 2 - best]));
  }
  // Stretch the extension so that the highest ISF lands at most at 7600 Hz.
  i16 target = static_cast<i16>(mult(sub(isf[2], add(isf[4], isf[3])), 5461) + 20390);
  if (target > 19456) target = 19456;
  target = sub(target, isf[kOrder - 2]);
  i16 span = sub(isf[kOrder16k - 2], isf[kOrder - 2]);
  const i16 exp_span = normalize16(span);
  exp = static_cast<i16>(normalize16(target) - 1);
  // Plain shifts in the peer; a count of -1 (target at or above 0.5) shifts
  // by 31 there, as the processor takes the count modulo 32.
  target = static_cast<i16>(wrap_shl(target, exp & 31));
  span = static_cast<i16>(wrap_shl(span, exp_span & 31));
  const i16 stretch = divide(target, span);
  exp = static_cast<i16>(exp_span - exp);
  i16 steps[kOrder16k - kOrder];
  for (i32 i = kOrder - 1; i < kOrder16k - 1; ++i) {
    steps[i - (kOrder - 1)] = shl(mult(sub(isf[i], isf[i - 1]), stretch), exp);
  }
  // Neighbouring extended ISFs two apart stay at least 500 Hz apart.
  for (i32 i = kOrder; i < kOrder16k - 1; ++i) {
    i16& current = steps[i - (kOrder - 1)];
    i16& previous = steps[i - kOrder];
    if (static_cast<i16>(current + previous - 1280) < 0) {
      if (current > previous) {
        previous = static_cast<i16>(1280 - current);
      } else {
        current = static_cast<i16>(1280 - previous);
      }
    }
  }
  for (i32 i = kOrder - 1; i < kOrder16k - 1; ++i) isf[i] = add(isf[i - 1], steps[i - (kOrder - 1)]);
  for (i32 i = 0; i < kOrder16k - 1; ++i) isf[i] = mult(isf[i], 26214);
  isf_to_isp(isf, isf, kOrder16k);
}

void weight_lp(const i16* a, i16* weighted, i16 gamma, i32 order) noexcept {
  weighted[0] = a[0];
  i16 factor = gamma;
  for (i32 i = 1; i < order; ++i) {
    weighted[i] = static_cast<i16>((i32{a[i]} * factor + 0x4000) >> 15);
    factor = static_cast<i16>((i32{factor} * gamma + 0x4000) >> 15);
  }
  weighted[order] = static_cast<i16>((i32{a[order]} * factor + 0x4000) >> 15);
}

}  // namespace orv::amrwb_core
