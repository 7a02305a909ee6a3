#include "orv_g729a_common.h"

#include <cmath>

#include "orv_g729a_tables.h"

namespace orv::g729a::detail {
namespace {

// 1 - (sum of a predictor's four coefficients), per LSF: the weight of the
// current frame's codebook vector in the MA composition (G.729 3.2.4).
struct predictor_sums {
  float sum[2][order];
  float inverse[2][order];
};
constexpr predictor_sums make_predictor_sums() {
  predictor_sums p{};
  for (int m = 0; m < 2; ++m) {
    for (int i = 0; i < order; ++i) {
      float s = 1.0f;
      for (int k = 0; k < 4; ++k) s -= ma_predictor[m][k][i];
      p.sum[m][i] = s;
      p.inverse[m][i] = 1.0f / s;
    }
  }
  return p;
}
constexpr predictor_sums sums = make_predictor_sums();

// Coefficients of the sum or difference polynomial from every second LSP
// (lsp[0], lsp[2], ... lsp[8]).
void lsp_polynomial(const float* lsp, float* f) {
  f[0] = 1.0f;
  f[1] = -2.0f * lsp[0];
  for (int i = 2; i <= 5; ++i) {
    const float b = -2.0f * lsp[2 * i - 2];
    f[i] = b * f[i - 1] + 2.0f * f[i - 2];
    for (int j = i - 1; j > 1; --j) f[j] += b * f[j - 1] + f[j - 2];
    f[1] += b;
  }
}

// LSF stability (G.729 3.2.4): one ordering pass, then the lower limit,
// the minimum distance and the upper limit.
void stabilise(float* lsf) {
  for (int j = 0; j < order - 1; ++j) {
    if (lsf[j + 1] - lsf[j] < 0.0f) {
      const float t = lsf[j + 1];
      lsf[j + 1] = lsf[j];
      lsf[j] = t;
    }
  }
  if (lsf[0] < 0.005f) lsf[0] = 0.005f;
  for (int j = 0; j < order - 1; ++j) {
    if (lsf[j + 1] - lsf[j] < 0.0392f) lsf[j + 1] = lsf[j] + 0.0392f;
  }
  if (lsf[order - 1] > 3.135f) lsf[order - 1] = 3.135f;
}

void shift_history(float (*history)[order], const float* newest) {
  for (int k = 3; k > 0; --k) {
    for (int i = 0; i < order; ++i) history[k][i] = history[k - 1][i];
  }
  for (int i = 0; i < order; ++i) history[0][i] = newest[i];
}

}  // namespace

float filter_sample(const high_pass& f, float x, float* x_memory, float* y_memory) {
  const float y = f.a1 * y_memory[0] + f.a2 * y_memory[1] + f.b0 * x + f.b1 * x_memory[0] + f.b0 * x_memory[1];
  x_memory[1] = x_memory[0];
  x_memory[0] = x;
  y_memory[1] = y_memory[0];
  y_memory[0] = y;
  return y;
}

void lsp_to_lp(const float* lsp, float* a) {
  float f1[6], f2[6];
  lsp_polynomial(lsp, f1);
  lsp_polynomial(lsp + 1, f2);
  for (int i = 5; i > 0; --i) {
    f1[i] += f1[i - 1];
    f2[i] -= f2[i - 1];
  }
  a[0] = 1.0f;
  for (int i = 1; i <= 5; ++i) {
    a[i] = 0.5f * (f1[i] + f2[i]);
    a[order + 1 - i] = 0.5f * (f1[i] - f2[i]);
  }
}

void interpolate_lp(const float* lsp_old, const float* lsp_new, float* a) {
  float middle[order];
  for (int i = 0; i < order; ++i) middle[i] = 0.5f * lsp_old[i] + 0.5f * lsp_new[i];
  lsp_to_lp(middle, a);
  lsp_to_lp(lsp_new, a + order + 1);
}

void weight_lp(const float* a, float gamma, float* a_weighted) {
  float factor = gamma;
  a_weighted[0] = a[0];
  for (int i = 1; i <= order; ++i) {
    a_weighted[i] = a[i] * factor;
    factor *= gamma;
  }
}

void residual(const float* a, const float* x, float* y, int length) {
  for (int n = 0; n < length; ++n) {
    float s = x[n];
    for (int i = 1; i <= order; ++i) s += a[i] * x[n - i];
    y[n] = s;
  }
}

void synthesis(const float* a, const float* x, float* y, int length, float* memory, bool update) {
  float buffer[order + frame];
  for (int i = 0; i < order; ++i) buffer[i] = memory[i];
  float* out = buffer + order;
  static_assert(order == 10, "the sum below is written out for order 10");
  // The recursion's critical path runs through out[n - 1] only: the terms on
  // older outputs are summed as a tree beside it, so each sample waits for one
  // multiply and one subtraction instead of ten dependent subtractions.
  for (int n = 0; n < length; ++n) {
    const float* o = out + n;
    const float older = ((a[2] * o[-2] + a[3] * o[-3]) + (a[4] * o[-4] + a[5] * o[-5])) +
                        ((a[6] * o[-6] + a[7] * o[-7]) + (a[8] * o[-8] + a[9] * o[-9])) +
                        a[10] * o[-10];
    out[n] = (x[n] - older) - a[1] * o[-1];
  }
  for (int n = 0; n < length; ++n) y[n] = out[n];
  if (update) {
    for (int i = 0; i < order; ++i) memory[i] = out[length - order + i];
  }
}

void interpolate_excitation(float* excitation, int t0, int fraction, int length) {
  const float* x0 = excitation - t0;
  int phase = -fraction;
  if (phase < 0) {
    phase += 3;
    --x0;
  }
  for (int j = 0; j < length; ++j) {
    const float* x1 = x0 + j;
    const float* x2 = x1 + 1;
    float s = 0.0f;
    for (int i = 0, k = 0; i < interpolation_taps; ++i, k += 3) {
      s += x1[-i] * pitch_interpolation[phase + k] + x2[i] * pitch_interpolation[3 - phase + k];
    }
    excitation[j] = s;
  }
}

void expand(float* buffer, float gap) {
  for (int j = 1; j < order; ++j) {
    const float shift = (buffer[j - 1] - buffer[j] + gap) * 0.5f;
    if (shift > 0.0f) {
      buffer[j - 1] -= shift;
      buffer[j] += shift;
    }
  }
}

void decode_lsf(int switch_bit, int stage1, int stage2_low, int stage2_high, float (*history)[order], float* lsf) {
  float buffer[order];
  for (int j = 0; j < 5; ++j) buffer[j] = lsf_stage1[stage1][j] + lsf_stage2[stage2_low][j];
  for (int j = 5; j < order; ++j) buffer[j] = lsf_stage1[stage1][j] + lsf_stage2[stage2_high][j];
  expand(buffer, 0.0012f);
  expand(buffer, 0.0006f);
  for (int j = 0; j < order; ++j) {
    float s = buffer[j] * sums.sum[switch_bit][j];
    for (int k = 0; k < 4; ++k) s += ma_predictor[switch_bit][k][j] * history[k][j];
    lsf[j] = s;
  }
  shift_history(history, buffer);
  stabilise(lsf);
}

void repeat_lsf(int switch_bit, const float* lsf, float (*history)[order]) {
  float buffer[order];
  for (int j = 0; j < order; ++j) {
    float s = lsf[j];
    for (int k = 0; k < 4; ++k) s -= ma_predictor[switch_bit][k][j] * history[k][j];
    buffer[j] = s * sums.inverse[switch_bit][j];
  }
  shift_history(history, buffer);
}

void decode_pulses(int positions, int signs, float* code) {
  for (int i = 0; i < subframe; ++i) code[i] = 0.0f;
  int position[4];
  position[0] = (positions & 7) * 5;
  position[1] = ((positions >> 3) & 7) * 5 + 1;
  position[2] = ((positions >> 6) & 7) * 5 + 2;
  position[3] = ((positions >> 10) & 7) * 5 + 3 + ((positions >> 9) & 1);
  for (int k = 0; k < 4; ++k) code[position[k]] = ((signs >> k) & 1) != 0 ? 1.0f : -1.0f;
}

float sharpening_of(float gain_pitch) {
  if (gain_pitch > sharpening_max) return sharpening_max;
  if (gain_pitch < sharpening_min) return sharpening_min;
  return gain_pitch;
}

int second_range_start(int t1) {
  int low = t1 - 5;
  if (low < pitch_min) low = pitch_min;
  if (low + 9 > pitch_max) low = pitch_max - 9;
  return low;
}

float predicted_code_gain(const float* energy_history, const float* code) {
  static constexpr float prediction[4] = {0.68f, 0.58f, 0.34f, 0.19f};
  float energy = 0.01f;
  for (int i = 0; i < subframe; ++i) energy += code[i] * code[i];
  // Mean innovation energy 36 dB removed (G.729 3.9.1).
  float predicted = 36.0f - 10.0f * std::log10(energy / static_cast<float>(subframe));
  for (int i = 0; i < 4; ++i) predicted += prediction[i] * energy_history[i];
  return std::pow(10.0f, predicted / 20.0f);
}

void push_energy(float* energy_history, float correction) {
  for (int i = 3; i > 0; --i) energy_history[i] = energy_history[i - 1];
  energy_history[0] = 20.0f * std::log10(correction);
}

}  // namespace orv::g729a::detail
