// The G.729 Annex A encoder: pre-processing, LP analysis and LSF
// quantisation (G.729 3.1-3.2), the Annex A open-loop and closed-loop pitch
// search, the depth-first algebraic codebook search, the conjugate-structure
// gain quantiser and the taming of unstable pitch gains (G.729 3.8-3.9).
#include <cmath>
#include <cstring>

#include "orv_g729a.h"
#include "orv_g729a_common.h"
#include "orv_g729a_tables.h"

namespace orv::g729a {

using namespace detail;

namespace {

constexpr int track_positions = 8;

// Autocorrelations of the windowed 240-sample buffer, lag-windowed.
void autocorrelate(const float* x, float* r) {
  float y[240];
  for (int i = 0; i < 240; ++i) y[i] = x[i] * analysis_window[i];
  for (int k = 0; k <= order; ++k) {
    float s = 0.0f;
    for (int j = 0; j < 240 - k; ++j) s += y[j] * y[j + k];
    r[k] = s;
  }
  if (r[0] < 1.0f) r[0] = 1.0f;
  r[0] *= 1.0001f;  // white-noise correction
  for (int k = 1; k <= order; ++k) r[k] *= lag_window[k - 1];
}

void levinson(const float* r, float* a) {
  a[0] = 1.0f;
  a[1] = -r[1] / r[0];
  float error = r[0] + r[1] * a[1];
  for (int i = 2; i <= order; ++i) {
    float s = 0.0f;
    for (int j = 0; j < i; ++j) s += r[i - j] * a[j];
    const float k = -s / error;
    for (int j = 1; j <= i / 2; ++j) {
      const int l = i - j;
      const float at = a[j] + k * a[l];
      a[l] += k * a[j];
      a[j] = at;
    }
    a[i] = k;
    error += k * s;
    if (error <= 0.0f) error = 0.001f;
  }
}

// Chebyshev series of the sum or difference polynomial at x.
float chebyshev(float x, const float* f) {
  const float x2 = 2.0f * x;
  float b2 = 1.0f;
  float b1 = x2 + f[1];
  for (int i = 2; i < 5; ++i) {
    const float b0 = x2 * b1 - b2 + f[i];
    b2 = b1;
    b1 = b0;
  }
  return x * b1 - b2 + 0.5f * f[5];
}

// LP coefficients to LSPs by the root search over the grid; keeps the old
// LSPs when fewer than 10 roots are found.
void lp_to_lsp(const float* a, float* lsp, const float* lsp_old) {
  float f1[6], f2[6];
  f1[0] = 1.0f;
  f2[0] = 1.0f;
  for (int i = 1, j = order; i <= 5; ++i, --j) {
    f1[i] = a[i] + a[j] - f1[i - 1];
    f2[i] = a[i] - a[j] + f2[i - 1];
  }
  int found = 0;
  const float* f = f1;
  float x_low = chebyshev_grid[0];
  float y_low = chebyshev(x_low, f);
  for (int j = 1; j <= 50 && found < order; ++j) {
    float x_high = x_low, y_high = y_low;
    x_low = chebyshev_grid[j];
    y_low = chebyshev(x_low, f);
    if (y_low * y_high > 0.0f) continue;
    for (int i = 0; i < 2; ++i) {
      const float x_mid = 0.5f * (x_low + x_high);
      const float y_mid = chebyshev(x_mid, f);
      if (y_low * y_mid <= 0.0f) {
        y_high = y_mid;
        x_high = x_mid;
      } else {
        y_low = y_mid;
        x_low = x_mid;
      }
    }
    // Linear interpolation; two equal ends (both zero) give the low end.
    const float x = y_high != y_low ? x_low - y_low * (x_high - x_low) / (y_high - y_low) : x_low;
    lsp[found++] = x;
    f = (found & 1) != 0 ? f2 : f1;
    x_low = x;
    y_low = chebyshev(x_low, f);
  }
  if (found < order) {
    for (int i = 0; i < order; ++i) lsp[i] = lsp_old[i];
  }
}

// LSF quantiser (G.729 3.2.4): both MA predictors tried, each with a
// pre-selected first stage and the two halves of the second stage.
void quantize_lsf(const float* lsf, float (*history)[order], float* lsf_quantized, i32& code0, i32& code1) {
  float weight[order];
  auto weight_of = [](float d) { return d > 0.0f ? 1.0f : d * d * 10.0f + 1.0f; };
  weight[0] = weight_of(lsf[1] - 0.04f * pi - 1.0f);
  for (int i = 1; i < order - 1; ++i) weight[i] = weight_of(lsf[i + 1] - lsf[i - 1] - 1.0f);
  weight[order - 1] = weight_of(0.92f * pi - lsf[order - 2] - 1.0f);
  weight[4] *= 1.2f;
  weight[5] *= 1.2f;

  int stage1[2], low[2], high[2];
  float distance[2];
  for (int m = 0; m < 2; ++m) {
    float target[order];
    for (int j = 0; j < order; ++j) {
      float s = lsf[j];
      float sum = 1.0f;
      for (int k = 0; k < 4; ++k) {
        s -= ma_predictor[m][k][j] * history[k][j];
        sum -= ma_predictor[m][k][j];
      }
      target[j] = s / sum;
    }
    float best = 3.4e38f;
    stage1[m] = 0;
    for (int c = 0; c < 128; ++c) {
      float d = 0.0f;
      for (int j = 0; j < order; ++j) {
        const float t = target[j] - lsf_stage1[c][j];
        d += t * t;
      }
      if (d < best) {
        best = d;
        stage1[m] = c;
      }
    }
    const float* first = lsf_stage1[stage1[m]];
    auto search_half = [&](int from, int to) {
      float least = 3.4e38f;
      int index = 0;
      for (int c = 0; c < 32; ++c) {
        float d = 0.0f;
        for (int j = from; j < to; ++j) {
          const float t = target[j] - first[j] - lsf_stage2[c][j];
          d += t * t * weight[j];
        }
        if (d < least) {
          least = d;
          index = c;
        }
      }
      return index;
    };
    low[m] = search_half(0, 5);
    high[m] = search_half(5, order);
    float buffer[order];
    for (int j = 0; j < 5; ++j) buffer[j] = first[j] + lsf_stage2[low[m]][j];
    for (int j = 5; j < order; ++j) buffer[j] = first[j] + lsf_stage2[high[m]][j];
    expand(buffer, 0.0012f);
    expand(buffer, 0.0006f);
    float d = 0.0f;
    for (int j = 0; j < order; ++j) {
      float sum = 1.0f;
      for (int k = 0; k < 4; ++k) sum -= ma_predictor[m][k][j];
      const float t = (buffer[j] - target[j]) * sum;
      d += t * t * weight[j];
    }
    distance[m] = d;
  }
  const int m = distance[1] < distance[0] ? 1 : 0;
  code0 = (m << 7) | stage1[m];
  code1 = (low[m] << 5) | high[m];
  decode_lsf(m, stage1[m], low[m], high[m], history, lsf_quantized);
}

// Open-loop pitch delay of the frame on the weighted speech (Annex A 3.4).
int open_loop_pitch(const float* w) {
  auto correlate = [w](int delay) {
    float s = 0.0f;
    for (int j = 0; j < frame; j += 2) s += w[j] * w[j - delay];
    return s;
  };
  auto normalised = [w](float c, int delay) {
    float e = 0.01f;
    for (int j = 0; j < frame; j += 2) e += w[j - delay] * w[j - delay];
    return c / std::sqrt(e);
  };
  auto best_in = [&](int from, int to, int step, int& delay) {
    float best = -3.4e38f;
    delay = from;
    for (int t = from; t < to; t += step) {
      const float c = correlate(t);
      if (c > best) {
        best = c;
        delay = t;
      }
    }
    return best;
  };
  int t1 = 0, t2 = 0, t3 = 0;
  const float c1 = best_in(20, 40, 1, t1);
  const float c2 = best_in(40, 80, 1, t2);
  float c3 = best_in(80, 143, 2, t3);
  float max1 = normalised(c1, t1);
  float max2 = normalised(c2, t2);
  const int center = t3;
  const float above = correlate(center + 1);
  if (above > c3) {
    c3 = above;
    t3 = center + 1;
  }
  const float below = correlate(center - 1);
  if (below > c3) {
    c3 = below;
    t3 = center - 1;
  }
  const float max3 = normalised(c3, t3);
  // Favour the lower delays that are submultiples of a higher one.
  if (std::abs(2 * t2 - t3) < 5) max2 += max3 * 0.25f;
  if (std::abs(3 * t2 - t3) < 7) max2 += max3 * 0.25f;
  if (std::abs(2 * t1 - t2) < 5) max1 += max2 * 0.2f;
  if (std::abs(3 * t1 - t2) < 7) max1 += max2 * 0.2f;
  int delay = t1;
  float best = max1;
  if (max2 > best) {
    best = max2;
    delay = t2;
  }
  if (max3 > best) delay = t3;
  return delay;
}

// d[n] = sum x[i] h[i - n]: the target filtered backwards.
void backward_filter(const float* h, const float* x, float* d) {
  for (int n = 0; n < subframe; ++n) {
    float s = 0.0f;
    for (int i = n; i < subframe; ++i) s += x[i] * h[i - n];
    d[n] = s;
  }
}

void convolve(const float* x, const float* h, float* y) {
  for (int n = 0; n < subframe; ++n) {
    float s = 0.0f;
    for (int i = 0; i <= n; ++i) s += x[i] * h[n - i];
    y[n] = s;
  }
}

float dot(const float* x, const float* y) {
  float s = 0.0f;
  for (int i = 0; i < subframe; ++i) s += x[i] * y[i];
  return s;
}

// Closed-loop pitch (Annex A 3.7): the integer delay of the largest
// correlation with the backward-filtered target in [low, high], then the
// fractions -1/3 and +1/3 around it (not in subframe 1 above 84). Leaves the
// chosen adaptive-codebook vector in exc[0..39].
int closed_loop_pitch(float* exc, const float* target, const float* h, int low, int high, bool first, int& fraction) {
  float d[subframe];
  backward_filter(h, target, d);
  float best = -3.4e38f;
  int t0 = low;
  for (int t = low; t <= high; ++t) {
    const float c = dot(d, exc - t);
    if (c > best) {
      best = c;
      t0 = t;
    }
  }
  fraction = 0;
  interpolate_excitation(exc, t0, 0, subframe);
  if (first && t0 > 84) return t0;
  best = dot(d, exc);
  float kept[subframe];
  std::memcpy(kept, exc, sizeof kept);
  interpolate_excitation(exc, t0, -1, subframe);
  float c = dot(d, exc);
  if (c > best) {
    best = c;
    fraction = -1;
    std::memcpy(kept, exc, sizeof kept);
  }
  interpolate_excitation(exc, t0, 1, subframe);
  c = dot(d, exc);
  if (c > best) {
    fraction = 1;
  } else {
    std::memcpy(exc, kept, sizeof kept);
  }
  return t0;
}

// Algebraic codebook search (Annex A 3.8): depth-first over the tracks,
// 4 signed pulses, returns the 13-bit positions and sets the 4-bit signs.
// code gets the pulses, y their filtered form through h.
int search_pulses(const float* target, const float* h, float* code, float* y, int& sign_bits) {
  float d[subframe];
  backward_filter(h, target, d);
  float sign[subframe];
  for (int i = 0; i < subframe; ++i) {
    sign[i] = d[i] >= 0.0f ? 1.0f : -1.0f;
    if (d[i] < 0.0f) d[i] = -d[i];
  }
  // rr[i][j] = sign_i sign_j sum h[n] h[n + |i - j|], n up to 39 - max(i, j);
  // the diagonal carries half the energy (the search adds each once).
  float rr[subframe][subframe];
  for (int lag = 0; lag < subframe; ++lag) {
    float c = 0.0f;
    for (int k = 0; k < subframe - lag; ++k) {
      c += h[k] * h[k + lag];
      const int i = subframe - 1 - lag - k;
      const int j = subframe - 1 - k;
      if (lag == 0) {
        rr[i][i] = 0.5f * c;
      } else {
        rr[i][j] = rr[j][i] = c * sign[i] * sign[j];
      }
    }
  }

  // Whether (sq2, alp2) beats (sq, alp), sq / alp being the criterion.
  auto beats = [](float sq2, float alp2, float sq, float alp) { return alp * sq2 - sq * alp2 > 0.0f; };
  float best_sq = -1.0f, best_alp = 1.0f;
  int pulse[4] = {0, 1, 2, 3};
  // Two searches for each choice of the fourth track (3 or 4). In each, a
  // pair of pulses is placed first (the two largest d of its leading track
  // against every position of the other), then the other pair exhaustively.
  struct order_of_tracks {
    int lead, partner, third, fourth;  // tracks; lead/partner searched first
  };
  for (int track = 3; track < 5; ++track) {
    const order_of_tracks orders[2] = {{2, track, 0, 1}, {track, 0, 1, 2}};
    for (const order_of_tracks& o : orders) {
      float sq = -1.0f, alp = 1.0f, ps = 0.0f;
      int p0 = o.lead, p1 = o.partner;
      int previous = -1;
      for (int round = 0; round < 2; ++round) {
        float largest = -1.0f;
        int i0 = o.lead;
        for (int j = o.lead; j < subframe; j += 5) {
          if (d[j] - largest > 0.0f && j != previous) {
            largest = d[j];
            i0 = j;
          }
        }
        previous = i0;
        const float ps1 = d[i0];
        const float alp1 = rr[i0][i0];
        for (int i1 = o.partner; i1 < subframe; i1 += 5) {
          const float ps2 = ps1 + d[i1];
          const float alp2 = alp1 + rr[i0][i1] + rr[i1][i1];
          if (beats(ps2 * ps2, alp2, sq, alp)) {
            sq = ps2 * ps2;
            ps = ps2;
            alp = alp2;
            p0 = i0;
            p1 = i1;
          }
        }
      }
      const float ps0 = ps, alp0 = alp;
      sq = -1.0f;
      alp = 1.0f;
      int p2 = o.third, p3 = o.fourth;
      float partial[track_positions];
      for (int i3 = o.fourth, k = 0; i3 < subframe; i3 += 5, ++k) partial[k] = rr[i3][p0] + rr[i3][p1] + rr[i3][i3];
      for (int i2 = o.third; i2 < subframe; i2 += 5) {
        const float ps1 = ps0 + d[i2];
        const float alp1 = alp0 + rr[i2][p0] + rr[i2][p1] + rr[i2][i2];
        for (int i3 = o.fourth, k = 0; i3 < subframe; i3 += 5, ++k) {
          const float ps2 = ps1 + d[i3];
          const float alp2 = alp1 + rr[i2][i3] + partial[k];
          if (beats(ps2 * ps2, alp2, sq, alp)) {
            sq = ps2 * ps2;
            alp = alp2;
            p2 = i2;
            p3 = i3;
          }
        }
      }
      if (beats(sq, alp, best_sq, best_alp)) {
        best_sq = sq;
        best_alp = alp;
        // Pulse k lives on track k (track 3 and 4 share pulse 3).
        const int chosen[4] = {p0, p1, p2, p3};
        for (const int position : chosen) pulse[position % 5 == 4 ? 3 : position % 5] = position;
      }
    }
  }

  for (int i = 0; i < subframe; ++i) {
    code[i] = 0.0f;
    y[i] = 0.0f;
  }
  sign_bits = 0;
  for (int k = 0; k < 4; ++k) {
    const int at = pulse[k];
    const float s = sign[at];
    code[at] = s;
    for (int i = at; i < subframe; ++i) y[i] += s * h[i - at];
    if (s > 0.0f) sign_bits |= 1 << k;
  }
  const int fourth = (pulse[3] / 5) * 2 + (pulse[3] % 5 - 3);
  return pulse[0] / 5 + ((pulse[1] / 5) << 3) + ((pulse[2] / 5) << 6) + (fourth << 9);
}

// Taming (G.729 3.8): true when the accumulated pitch-gain error over the
// delays the new subframe reaches could make the decoder's filter unstable.
bool taming_needed(const float* error, int t0, int fraction) {
  const int t1 = fraction > 0 ? t0 + 1 : t0;
  int i = t1 - (subframe + interpolation_taps);
  if (i < 0) i = 0;
  const int zone1 = i / subframe;
  const int zone2 = (t1 + interpolation_taps - 2) / subframe;
  float largest = -1.0f;
  for (int z = zone2; z >= zone1; --z) {
    if (error[z] > largest) largest = error[z];
  }
  return largest > 60000.0f;
}

void update_taming(float* error, float gain_pitch, int t0) {
  float worst = -1.0f;
  const int n = t0 - subframe;
  if (n < 0) {
    float t = 1.0f + gain_pitch * error[0];
    if (t > worst) worst = t;
    t = 1.0f + gain_pitch * t;
    if (t > worst) worst = t;
  } else {
    for (int z = n / subframe; z <= (t0 - 1) / subframe; ++z) {
      const float t = 1.0f + gain_pitch * error[z];
      if (t > worst) worst = t;
    }
  }
  for (int i = 3; i > 0; --i) error[i] = error[i - 1];
  error[0] = worst;
}

// Gain quantiser (G.729 3.9 with the Annex A pre-selection). g holds
// <y1,y1>, -2<x,y1>, <y2,y2>, -2<x,y2>, 2<y1,y2>.
int quantize_gains(float* energy_history, const float* code, const float* g, bool taming, float& gain_pitch,
                   float& gain_code) {
  const float predicted = predicted_code_gain(energy_history, code);
  const float determinant = 4.0f * g[0] * g[2] - g[4] * g[4];
  const float inverse = determinant != 0.0f ? -1.0f / determinant : 0.0f;
  float best_pitch = (2.0f * g[2] * g[1] - g[3] * g[4]) * inverse;
  const float best_code = (2.0f * g[0] * g[3] - g[1] * g[4]) * inverse;
  if (taming && best_pitch > 0.94f) best_pitch = 0.94f;

  // Pre-selection: 4 of 8 first-stage and 8 of 16 second-stage entries.
  constexpr float inverse_slope = -0.032623f;
  const float x = (best_code - (gain_line[0][0] * best_pitch + gain_line[1][1]) * predicted) * inverse_slope;
  const float y =
      (gain_line[1][0] * (-gain_line[0][1] + best_pitch * gain_line[0][0]) * predicted - gain_line[0][0] * best_code) *
      inverse_slope;
  int first = 0, second = 0;
  if (predicted > 0.0f) {
    while (first < 4 && y > gain_stage1_threshold[first] * predicted) ++first;
    while (second < 8 && x > gain_stage2_threshold[second] * predicted) ++second;
  } else {
    while (first < 4 && y < gain_stage1_threshold[first] * predicted) ++first;
    while (second < 8 && x < gain_stage2_threshold[second] * predicted) ++second;
  }

  float least = 3.4e38f;
  int index1 = first, index2 = second;
  for (int i = first; i < first + 4; ++i) {
    for (int j = second; j < second + 8; ++j) {
      const float gp = gain_stage1[i][0] + gain_stage2[j][0];
      if (taming && !(gp < 0.9999f)) continue;
      const float gc = predicted * (gain_stage1[i][1] + gain_stage2[j][1]);
      const float distance = gp * gp * g[0] + gp * g[1] + gc * gc * g[2] + gc * g[3] + gp * gc * g[4];
      if (distance < least) {
        least = distance;
        index1 = i;
        index2 = j;
      }
    }
  }
  gain_pitch = gain_stage1[index1][0] + gain_stage2[index2][0];
  const float correction = gain_stage1[index1][1] + gain_stage2[index2][1];
  gain_code = correction * predicted;
  push_energy(energy_history, correction);
  return gain_stage1_code[index1] * 16 + gain_stage2_code[index2];
}

}  // namespace

void encode(std::span<const i16, frame_samples> samples, std::span<u8, frame_bytes> frame_out, state& s) noexcept {
  state::encoder_part& e = s.encoder;
  parameters p{};

  // Pre-processing: 140 Hz high-pass, which also halves the signal.
  float* fresh = e.speech + 160;
  for (int n = 0; n < frame; ++n) {
    fresh[n] = filter_sample(input_filter, static_cast<float>(samples[static_cast<std::size_t>(n)]), e.input_x, e.input_y);
  }

  // LP analysis and quantisation.
  float r[order + 1], a_unquantized[order + 1];
  autocorrelate(e.speech, r);
  levinson(r, a_unquantized);
  float lsp[order], lsf[order], lsf_quantized[order], lsp_quantized[order];
  lp_to_lsp(a_unquantized, lsp, e.lsp_old);
  for (int i = 0; i < order; ++i) lsf[i] = std::acos(lsp[i]);
  quantize_lsf(lsf, e.lsf_history, lsf_quantized, p[0], p[1]);
  for (int i = 0; i < order; ++i) lsp_quantized[i] = std::cos(lsf_quantized[i]);
  float aq[2 * (order + 1)], ap[2 * (order + 1)];
  interpolate_lp(e.lsp_old_quantized, lsp_quantized, aq);
  weight_lp(aq, 0.75f, ap);
  weight_lp(aq + order + 1, 0.75f, ap + order + 1);
  for (int i = 0; i < order; ++i) {
    e.lsp_old[i] = lsp[i];
    e.lsp_old_quantized[i] = lsp_quantized[i];
  }

  // Weighted speech (residual through 1/A'(z), A' = A(z/0.75) with the
  // tilt 0.7) and the open-loop delay.
  const float* speech = e.speech + 120;
  float* exc = e.excitation + excitation_history;
  float* wsp = e.weighted + pitch_max;
  for (int sub = 0; sub < 2; ++sub) {
    const int at = sub * subframe;
    const float* a = aq + sub * (order + 1);
    const float* w = ap + sub * (order + 1);
    residual(a, speech + at, exc + at, subframe);
    float tilted[order + 1];
    tilted[0] = 1.0f;
    for (int i = 1; i <= order; ++i) tilted[i] = w[i] - 0.7f * w[i - 1];
    synthesis(tilted, exc + at, wsp + at, subframe, e.weighting_memory, true);
  }
  const int open_loop = open_loop_pitch(wsp);
  int low = open_loop - 3;
  if (low < pitch_min) low = pitch_min;
  int high = low + 6;
  if (high > pitch_max) {
    high = pitch_max;
    low = high - 6;
  }

  for (int sub = 0; sub < 2; ++sub) {
    const int at = sub * subframe;
    const float* a = ap + sub * (order + 1);
    // Impulse response of the weighted synthesis filter 1/A(z/0.75) and the
    // target: the residual through it from the error memory.
    float h[subframe] = {1.0f};
    float zero[order] = {};
    synthesis(a, h, h, subframe, zero, false);
    float target[subframe];
    synthesis(a, exc + at, target, subframe, e.error_memory, false);

    int fraction = 0;
    const int t0 = closed_loop_pitch(exc + at, target, h, low, high, sub == 0, fraction);
    if (sub == 0) {
      p[2] = t0 <= 85 ? 3 * t0 - 58 + fraction : t0 + 112;
      p[3] = delay_parity(p[2]);
      low = second_range_start(t0);
      high = low + 9;
    } else {
      p[7] = 3 * (t0 - low) + 2 + fraction;
    }

    float y1[subframe];
    convolve(exc + at, h, y1);
    float g[5];
    g[0] = 0.01f + dot(y1, y1);
    const float xy = dot(target, y1);
    g[1] = -2.0f * xy + 0.01f;
    float gain_pitch = xy / g[0];
    if (gain_pitch < 0.0f) gain_pitch = 0.0f;
    if (gain_pitch > 1.2f) gain_pitch = 1.2f;
    const bool taming = taming_needed(e.taming_error, t0, fraction);
    if (taming && gain_pitch > 0.95f) gain_pitch = 0.95f;

    float target2[subframe];
    for (int i = 0; i < subframe; ++i) target2[i] = target[i] - gain_pitch * y1[i];
    // Pitch sharpening of the codebook through the impulse response.
    if (t0 < subframe) {
      for (int i = t0; i < subframe; ++i) h[i] += e.sharpening * h[i - t0];
    }
    float code[subframe], y2[subframe];
    int signs = 0;
    const int positions = search_pulses(target2, h, code, y2, signs);
    if (t0 < subframe) {
      for (int i = t0; i < subframe; ++i) code[i] += e.sharpening * code[i - t0];
    }
    p[sub == 0 ? 4 : 8] = positions;
    p[sub == 0 ? 5 : 9] = signs;

    g[2] = 0.01f + dot(y2, y2);
    g[3] = -2.0f * (0.01f + dot(target, y2));
    g[4] = 2.0f * (0.01f + dot(y1, y2));
    float gain_code = 0.0f;
    p[sub == 0 ? 6 : 10] = quantize_gains(e.energy_history, code, g, taming, gain_pitch, gain_code);

    e.sharpening = sharpening_of(gain_pitch);
    for (int i = 0; i < subframe; ++i) exc[at + i] = gain_pitch * exc[at + i] + gain_code * code[i];
    update_taming(e.taming_error, gain_pitch, t0);
    for (int i = subframe - order, j = 0; i < subframe; ++i, ++j) {
      e.error_memory[j] = target[i] - gain_pitch * y1[i] - gain_code * y2[i];
    }
  }

  std::memmove(e.speech, e.speech + frame, sizeof(float) * (240 - frame));
  std::memmove(e.weighted, e.weighted + frame, sizeof(float) * pitch_max);
  std::memmove(e.excitation, e.excitation + frame, sizeof(float) * excitation_history);
  pack(p, frame_out);
}

}  // namespace orv::g729a
