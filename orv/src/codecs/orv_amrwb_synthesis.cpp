// orv_amrwb_synthesis.cpp: the synthesis stage of the AMR-WB decoder (see
// orv_amrwb_decoder_core.h): LP synthesis in double precision, de-emphasis,
// the 50 Hz high-pass, 12.8 to 16 kHz resampling, and the 6.4-7 kHz band
// made of shaped noise.
#include <algorithm>

#include "orv_amrwb_decoder_core.h"
#include "orv_amrwb_fixed.h"

namespace orv::amrwb_core {
namespace {

using namespace amrwb_fixed;
namespace t = amrwb_tables;

constexpr i16 kDeemphasis = 22282;  // 0.68 in Q15
constexpr i32 kFilterTaps = 30;
constexpr i32 kUpsamplingHalf = 12;

// 1/A(z) on the excitation, keeping the output in two parts (bits 31-16 and
// 15-4) so that the 16th-order recursion keeps its precision.
void synthesis_filter_32(const i16* a, const i16* excitation, i16 scale, i16* high_part, i16* low_part) noexcept {
  const i32 input_shift = 9 - scale;
  for (i32 n = 0; n < kSubframe; ++n) {
    i64 low_sum = 0;
    i64 high_sum = 0;
    for (i32 k = 1; k <= kOrder; ++k) {
      low_sum += i32{low_part[n - k]} * a[k];
      high_sum += i32{high_part[n - k]} * a[k];
    }
    i32 sum = wrap(-i64{wrap(low_sum)}) >> 11;
    sum = wrap(i64{sum} + wrap_shl(excitation[n], input_shift));
    sum = wrap(i64{sum} - wrap_shl(wrap(high_sum), 1));
    sum = shl32(sum, 3);
    high_part[n] = high(sum);
    low_part[n] = static_cast<i16>(wrap(i64{sum >> 4} - (i64{high_part[n]} << 12)));
  }
}

// 1/A(z) in 16 bits; `memory` holds the last `order` outputs.
void synthesis_filter(const i16* a, i32 order, i16* signal, i16* memory) noexcept {
  i16 buffer[kOrder16k + kSubframe16k];
  std::copy(memory, memory + order, buffer);
  i16* y = buffer + order;
  for (i32 n = 0; n < kSubframe16k; ++n) {
    i64 sum = -(i64{signal[n]} << 11);
    for (i32 k = 1; k <= order; ++k) sum += i32{y[n - k]} * a[k];
    const i32 scaled = shl32(wrap(sum), 4);
    y[n] = round(wrap(-i64{scaled}));
    signal[n] = y[n];
  }
  std::copy(y + kSubframe16k - order, y + kSubframe16k, memory);
}

void deemphasize(const i16* high_part, const i16* low_part, i16* out, i16& memory) noexcept {
  i16 previous = memory;
  for (i32 n = 0; n < kSubframe; ++n) {
    i32 x = wrap(i64{deposit_high(high_part[n])} + wrap_shl(low_part[n], 4));
    x = shl32(x, 3);
    x = wrap(i64{x} + i32{previous} * kDeemphasis);
    out[n] = round(shl32(x, 1));
    previous = out[n];
  }
  memory = previous;
}

// Second-order IIR filter in double precision: y[i] = b0 x[i] + b1 x[i-1] +
// b0 x[i-2] + a1 y[i-1] + a2 y[i-2], the outputs kept as high and low parts.
// Memory: y[-2] and y[-1] (high, low), x[-1], x[-2].
struct iir_coefficients {
  i16 a1_low;  // the feedback on the low parts
  i16 a2_low;
  i16 a1;
  i16 a2;
  i16 b0;
  i16 b1;
  i32 low_shift;  // Q of the feedback coefficients
};

template <typename Output>
void second_order(i16* signal, i16* memory, const iir_coefficients& c, Output output) noexcept {
  i16 y2_hi = memory[0], y2_lo = memory[1], y1_hi = memory[2], y1_lo = memory[3];
  i16 x0 = memory[4], x1 = memory[5];
  for (i32 n = 0; n < kSubframe; ++n) {
    const i32 lo = wrap(8192 + i64{y1_lo} * c.a1_low + i64{y2_lo} * c.a2_low);
    const i16 x2 = x1;
    x1 = x0;
    x0 = signal[n];
    const i32 hi = wrap(i64{y1_hi} * c.a1 + i64{y2_hi} * c.a2 + i64{x2} * c.b0 + i64{x1} * c.b1 + i64{x0} * c.b0);
    const i32 y = output(lo >> c.low_shift, hi, signal[n]);
    y2_hi = y1_hi;
    y2_lo = y1_lo;
    y1_hi = high(y);
    y1_lo = static_cast<i16>(wrap(i64{y} - (i64{y1_hi} << 16)) >> 1);
  }
  memory[0] = y2_hi;
  memory[1] = y2_lo;
  memory[2] = y1_hi;
  memory[3] = y1_lo;
  memory[4] = x0;
  memory[5] = x1;
}

// 50 Hz high-pass of the synthesis (coefficients Q14, output Q15 saturated).
void high_pass_50(i16* signal, i16* memory) noexcept {
  constexpr iir_coefficients kCoefficients{16211, -8021, 32422, -16042, 8106, -16212, 14};
  second_order(signal, memory, kCoefficients, [](i32 lo, i32 hi, i16& out) {
    const i32 y = wrap_shl(wrap(i64{lo} + hi), 2);
    out = shl1_round(y);
    return y;
  });
}

// 400 Hz high-pass for the tilt estimate (Q12); the output is divided by 16.
void high_pass_400(i16* signal, i16* memory) noexcept {
  constexpr iir_coefficients kCoefficients{29280, -14160, 29280, -14160, 915, -1830, 13};
  second_order(signal, memory, kCoefficients, [](i32 lo, i32 hi, i16& out) {
    const i32 y = wrap(i64{lo} + wrap_shl(hi, 2));
    out = high(wrap(i64{y} + 0x8000));
    return y;
  });
}

// 64 samples at 12.8 kHz to 80 at 16 kHz: every fifth output is an input
// sample, the others interpolate at quarter phases. `memory` holds the last
// 24 inputs.
void upsample(const i16* in, i16* out, i16* memory) noexcept {
  i16 signal[2 * kUpsamplingHalf + kSubframe];
  std::copy(memory, memory + 2 * kUpsamplingHalf, signal);
  std::copy(in, in + kSubframe, signal + 2 * kUpsamplingHalf);
  const i16* x = signal + kUpsamplingHalf;
  for (i32 j = 0; j < kSubframe16k; ++j) {
    const i32 i = (j * 6554) >> 13;  // j * 4/5
    const i32 phase = j % 5;
    if (phase == 0) {
      out[j] = x[i];
      continue;
    }
    const i16* fir = t::upsampling + (phase - 1) * 24;
    const i16* p = x + i - 11;
    i32 sum = 0x2000;
    for (i32 k = 0; k < 24; ++k) sum = wrap(i64{sum} + i32{p[k]} * fir[k]);
    out[j] = high(shl32(sum, 2));
  }
  std::copy(signal + kSubframe, signal + kSubframe + 2 * kUpsamplingHalf, memory);
}

// 31-tap FIR band-pass 6-7 kHz (its outer taps both -32), gain removed by
// the input shift.
void band_pass_6k_7k(i16* signal, i16* memory) noexcept {
  i16 x[kFilterTaps + kSubframe16k];
  std::copy(memory, memory + kFilterTaps, x);
  for (i32 n = 0; n < kSubframe16k; ++n) x[kFilterTaps + n] = static_cast<i16>(signal[n] >> 2);
  for (i32 n = 0; n < kSubframe16k; ++n) {
    i64 sum = 0x4000 - (i64{x[n + kFilterTaps]} << 5);
    for (i32 k = 0; k < kFilterTaps; ++k) sum += i32{x[n + k]} * t::band_pass_6k_7k[k];
    signal[n] = static_cast<i16>(wrap(sum) >> 15);
  }
  std::copy(x + kSubframe16k, x + kSubframe16k + kFilterTaps, memory);
}

// 31-tap FIR low-pass at 7 kHz, for 23.85 kbit/s.
void low_pass_7k(i16* signal, i16* memory) noexcept {
  i16 x[kFilterTaps + kSubframe16k];
  std::copy(memory, memory + kFilterTaps, x);
  std::copy(signal, signal + kSubframe16k, x + kFilterTaps);
  for (i32 n = 0; n < kSubframe16k; ++n) {
    // The peer adds the symmetric outer taps' samples in 16 bits.
    const i16 outer = static_cast<i16>(x[n] + x[n + kFilterTaps]);
    i64 sum = 0x4000 + i64{outer} * t::low_pass_7k[0];
    for (i32 k = 1; k < kFilterTaps; ++k) sum += i32{x[n + k]} * t::low_pass_7k[k];
    signal[n] = static_cast<i16>(wrap(sum) >> 15);
  }
  std::copy(x + kSubframe16k, x + kSubframe16k + kFilterTaps, memory);
}

}  // namespace

void synthesize(const i16* a, i16* excitation, i16 scale, i16* out, i16 high_band_gain_index, i16* high_band_isf,
                i32 bits, bool speech, state& s, bool bad) noexcept {
  i16 high_part[kOrder + kSubframe];
  i16 low_part[kOrder + kSubframe];
  i16 synth[kSubframe];
  std::copy(s.synthesis_high, s.synthesis_high + kOrder, high_part);
  std::copy(s.synthesis_low, s.synthesis_low + kOrder, low_part);
  synthesis_filter_32(a, excitation, scale, high_part + kOrder, low_part + kOrder);
  std::copy(high_part + kSubframe, high_part + kSubframe + kOrder, s.synthesis_high);
  std::copy(low_part + kSubframe, low_part + kSubframe + kOrder, s.synthesis_low);
  deemphasize(high_part + kOrder, low_part + kOrder, synth, s.deemphasis_memory);
  high_pass_50(synth, s.high_pass_50_memory);
  upsample(synth, out, s.upsampling_memory);

  // The high band: white noise at the excitation's energy, shaped by the
  // spectral tilt of the synthesis (or, at 23.85 kbit/s, by the sent gain).
  i16 noise[kSubframe16k];
  for (i32 i = 0; i < kSubframe16k; ++i) noise[i] = static_cast<i16>(random(s.high_band_seed) >> 3);
  for (i32 i = 0; i < kSubframe; ++i) excitation[i] = static_cast<i16>(add(excitation[i], 4) >> 3);
  scale = static_cast<i16>(scale - 3);
  i16 exc_exp = 0;
  const i16 energy = high(dot_product(excitation, excitation, kSubframe, exc_exp));
  exc_exp = static_cast<i16>(exc_exp - (scale << 1));
  i16 exp = 0;
  i16 noise_energy = high(dot_product(noise, noise, kSubframe16k, exp));
  if (noise_energy > energy) {
    noise_energy = static_cast<i16>(noise_energy >> 1);
    ++exp;
  }
  i32 ratio = deposit_high(divide(noise_energy, energy));
  exp = static_cast<i16>(exp - exc_exp);
  inverse_sqrt(ratio, exp);
  ratio = shl32(ratio, static_cast<i16>(exp + 1));
  i16 gain = high(ratio);
  for (i32 i = 0; i < kSubframe16k; ++i) noise[i] = static_cast<i16>((i32{noise[i]} * gain) >> 15);

  high_pass_400(synth, s.high_pass_400_memory);
  i32 r0 = 1;
  i32 r1 = 1;
  r0 = mac32(r0, synth[0], synth[0]);
  for (i32 i = 1; i < kSubframe; ++i) {
    r0 = mac32(r0, synth[i], synth[i]);
    r1 = mac32(r1, synth[i], synth[i - 1]);
  }
  exp = normalize(r0);
  const i16 r0_high = high(wrap_shl(r0, exp));
  const i16 r1_high = high(wrap_shl(r1, exp));
  const i16 tilt = r1_high > 0 ? divide(r1_high, r0_high) : i16{0};
  const i16 gain1 = static_cast<i16>(32767 - tilt);
  const i16 gain2 = shl(mult(gain1, 20480), 1);
  gain = static_cast<i16>((s.vad_history > 0 ? gain2 : gain1) - 1);
  if (gain != 0) ++gain;
  if (gain < 3277) gain = 3277;  // 0.1
  if (bits >= kBits[8] && !bad) {
    const i16 corrected = t::high_band_gain[high_band_gain_index & 15];
    for (i32 i = 0; i < kSubframe16k; ++i) noise[i] = static_cast<i16>(wrap_shl(mult(noise[i], corrected), 1));
  } else {
    for (i32 i = 0; i < kSubframe16k; ++i) noise[i] = mult(noise[i], gain);
  }
  i16 weighted[kOrder16k + 1];
  if (bits <= kBits[0] && speech) {
    i16 a16k[kOrder16k + 1];
    extrapolate_isf(high_band_isf);
    isp_to_lp(high_band_isf, a16k, kOrder16k, false);
    weight_lp(a16k, weighted, 29491, kOrder16k);  // 0.9
    synthesis_filter(weighted, kOrder16k, noise, s.high_band_synthesis_memory);
  } else {
    weight_lp(a, weighted, 19661, kOrder);  // 0.6: 4.8-5.6 kHz shaped to 6-7 kHz
    synthesis_filter(weighted, kOrder, noise, s.high_band_synthesis_memory + (kOrder16k - kOrder));
  }
  band_pass_6k_7k(noise, s.band_pass_memory);
  if (bits >= kBits[8]) low_pass_7k(noise, s.low_pass_7k_memory);
  for (i32 i = 0; i < kSubframe16k; ++i) out[i] = add(out[i], noise[i]);
}

}  // namespace orv::amrwb_core
