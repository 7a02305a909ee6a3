// orv_amrwb_encoder_core.cpp: one frame of the AMR-WB encoder (see the
// header): pre-processing, VAD and DTX, LP analysis and ISF quantisation,
// open-loop pitch, then per subframe the closed-loop pitch, the algebraic
// codebook, the gains, and in mode 8 the high-band gain.
#include "orv_amrwb_encoder_core.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "orv_amrwb_decoder_tables.h"
#include "orv_amrwb_fixed.h"

namespace orv::amrwb_enc {
namespace {

using namespace amrwb_fixed;

constexpr f32 kWeighting = 0.92f;  // perceptual weighting A(z/0.92)
constexpr f32 kTilt = 0.68f;       // pre- and de-emphasis
constexpr i32 kLookAhead = 12;     // 12.8 kHz samples past the frame
constexpr i32 kNewSpeech = kSpeechBuffer - kFrame - kLookAhead;  // 116
constexpr i32 kKeptSpeech = kSpeechBuffer - kFrame;              // 128
constexpr i32 kDecimated = kFrame / 2;                           // 128 at 6.4 kHz
constexpr i16 kSharpening = 27853;                               // 0.85 in Q15
constexpr i16 kMaxScale = 8;
// Codebook bits per subframe of modes 0 to 8.
constexpr i32 kCodebookBits[9] = {12, 20, 36, 44, 52, 64, 72, 88, 88};

f32 energy(const f32* x, i32 n) noexcept {
  f32 sum = 0.0f;
  for (i32 i = 0; i < n; ++i) sum += x[i] * x[i];
  return sum;
}

// The 16 closed-loop lags searched around lag `t` (at 12.8 kHz).
void pitch_range(i32 t, i32& lag_min, i32& lag_max) noexcept {
  lag_min = t - 8;
  if (lag_min < kPitchMin) lag_min = kPitchMin;
  lag_max = lag_min + 15;
  if (lag_max > kPitchMax) {
    lag_max = kPitchMax;
    lag_min = lag_max - 15;
  }
}

// The weighted speech decimated by 2 after the 5-tap low-pass.
void decimate2(f32* x, i32 length, f32* memory) noexcept {
  constexpr f32 kTaps[5] = {0.13f, 0.23f, 0.28f, 0.23f, 0.13f};
  f32 buffer[3 + kFrame];
  std::copy(memory, memory + 3, buffer);
  std::copy(x, x + length, buffer + 3);
  for (i32 i = 0; i < 3; ++i) {
    const f32 v = x[length - 3 + i];
    memory[i] = std::fabs(v) <= 1e-10f ? 0.0f : v;
  }
  for (i32 i = 0, j = 0; i < length; i += 2, ++j) {
    x[j] = kTaps[0] * buffer[i] + kTaps[1] * buffer[i + 1] + kTaps[2] * buffer[i + 2] + kTaps[3] * buffer[i + 3] +
           kTaps[4] * buffer[i + 4];
  }
}

// The adaptive vector through the 3-tap low-pass (0.18, 0.64, 0.18).
void low_pass_adaptive(const i16* u, i16* v) noexcept {
  for (i32 n = 0; n < kSubframe; ++n) {
    const i32 sum = 5898 * i32{u[n - 1]} + 20972 * i32{u[n]} + 5898 * i32{u[n + 1]} + 16384;
    v[n] = saturate(sum >> 15);
  }
}

void scale_excitation(i16* x, i32 length, i32 shift) noexcept {
  if (shift > 0) {
    for (i32 i = 0; i < length; ++i) x[i] = shl(x[i], static_cast<i16>(shift));
  } else if (shift < 0) {
    for (i32 i = 0; i < length; ++i) x[i] = shr_round(x[i], static_cast<i16>(-shift));
  }
}

i16 high_band_gain_index(amrwb_enc_state& s, const i16* adaptive, i16 pitch_gain_q, const i16* code, f32 code_gain,
                         i16 voicing, f32 stability, const f32* aq, const i16* speech16) noexcept {
  // The decoder's noise and pitch enhancers, reproduced on the float side.
  const f32 v = static_cast<f32>(voicing) / 32768.0f;
  const f32 fac = 0.5f * (1.0f - v) * stability;
  f32 t = 0.0f;
  if (s.code_gain_threshold > code_gain) {
    t = std::min(1.19f * code_gain, s.code_gain_threshold);
  } else {
    t = std::max(code_gain / 1.19f, s.code_gain_threshold);
  }
  s.code_gain_threshold = t;
  const f32 smoothed = (1.0f - fac) * code_gain + fac * t;
  f32 c[kSubframe];
  for (i32 n = 0; n < kSubframe; ++n) c[n] = static_cast<f32>(code[n]) / 512.0f * smoothed;
  const f32 cpe = 0.125f * (1.0f + v);
  const f32 scale = std::ldexp(1.0f, -s.excitation_scale);
  const f32 gp = static_cast<f32>(pitch_gain_q) / 16384.0f;
  f32 excitation[kSubframe];
  for (i32 n = 0; n < kSubframe; ++n) {
    f32 neighbours = 0.0f;
    if (n > 0) neighbours += c[n - 1];
    if (n < kSubframe - 1) neighbours += c[n + 1];
    excitation[n] = gp * static_cast<f32>(adaptive[n]) * scale + c[n] - cpe * neighbours;
  }

  f32 synth[kSubframe];
  synthesis(aq, excitation, synth, kSubframe, s.high_band_synthesis_memory, true);
  deemphasis(synth, kTilt, kSubframe, s.high_band_deemphasis_memory);
  high_pass_50(synth, kSubframe, s.synthesis_high_pass_memory);

  // White noise at the excitation's energy.
  f32 noise[kSubframe16k];
  for (i32 n = 0; n < kSubframe16k; ++n) {
    s.noise_seed = static_cast<i16>(static_cast<u16>(s.noise_seed * 31821 + 13849));
    noise[n] = static_cast<f32>(s.noise_seed);
  }
  const f32 noise_gain = std::sqrt((0.01f + energy(excitation, kSubframe)) / (0.01f + energy(noise, kSubframe16k)));
  for (f32& x : noise) x *= noise_gain;

  // The tilt of the synthesis estimates the high band's level.
  high_pass_400(synth, kSubframe, s.tilt_high_pass_memory);
  f32 r0 = 0.001f;
  f32 r1 = 0.001f;
  for (i32 n = 0; n < kSubframe; ++n) r0 += synth[n] * synth[n];
  for (i32 n = 1; n < kSubframe; ++n) r1 += synth[n] * synth[n - 1];
  f32 estimate = 1.0f - r1 / r0;
  if (s.vad_history != 0) estimate *= 1.25f;
  estimate = std::clamp(estimate, 0.1f, 1.0f);

  // The measured gain: the input's 6-7 kHz band over the shaped noise's.
  f32 weighted[kOrder + 1];
  weight_lp(aq, weighted, 0.6f);
  synthesis(weighted, noise, noise, kSubframe16k, s.noise_filter_memory, true);
  band_pass_6k_7k(noise, s.noise_band_pass_memory);
  f32 band[kSubframe16k];
  for (i32 n = 0; n < kSubframe16k; ++n) band[n] = static_cast<f32>(speech16[n]);
  band_pass_6k_7k(band, s.speech_band_pass_memory);
  const f32 measured = std::sqrt((0.001f + energy(band, kSubframe16k)) / (0.001f + energy(noise, kSubframe16k)));

  // In DTX hangover the measured gain is not trusted until speech returns.
  s.high_band_weight *= static_cast<f32>(s.dtx->hangover_count / kDtxHangover);
  if (s.dtx->hangover_count > kDtxHangover - 1) s.high_band_weight = 1.0f;
  const f32 target = (1.0f - s.high_band_weight) * estimate + s.high_band_weight * measured;
  i16 best = 0;
  f32 best_distance = 100000.0f;
  for (i16 i = 0; i < 16; ++i) {
    const f32 d = target - static_cast<f32>(amrwb_tables::high_band_gain[i]) / 32768.0f;
    if (d * d < best_distance) {
      best_distance = d * d;
      best = i;
    }
  }
  return best;
}

}  // namespace

void amrwb_core_reset(amrwb_enc_state& s, i16 reset_all) noexcept {
  std::fill(s.excitation, s.excitation + kPastExcitation, i16{0});
  std::fill(s.synthesis_memory, s.synthesis_memory + kOrder, 0.0f);
  std::fill(s.isf_prediction, s.isf_prediction + kOrder, i16{0});
  s.target_memory = 0.0f;
  s.code_tilt = 0;
  s.gain_clipping[0] = 120.0f;
  s.gain_clipping[1] = 0.6f;
  s.code_gain_threshold = 0.0f;
  s.first_frame = 1;
  if (reset_all == 0) return;

  std::fill(s.speech, s.speech + kKeptSpeech, 0.0f);
  std::fill(s.weighted_speech, s.weighted_speech + kOpenLoopMax, 0.0f);
  std::fill(s.open_loop_buffer, s.open_loop_buffer + kOpenLoopHistory, 0.0f);
  std::fill(s.decimator_memory, s.decimator_memory + kDecimatorMemory, 0.0f);
  std::fill(s.noise_band_pass_memory, s.noise_band_pass_memory + kBandPassMemory, 0.0f);
  std::fill(s.speech_band_pass_memory, s.speech_band_pass_memory + kBandPassMemory, 0.0f);
  std::copy(kInitialIsp, kInitialIsp + kOrder, s.isp_old);
  std::fill(s.high_band_synthesis_memory, s.high_band_synthesis_memory + kOrder, 0.0f);
  std::fill(s.noise_filter_memory, s.noise_filter_memory + kOrder, 0.0f);
  std::copy(kInitialIsf, kInitialIsf + kOrder, s.isf_old);
  std::fill(s.open_loop_memory, s.open_loop_memory + 8, 0.0f);
  std::fill(s.input_high_pass_memory, s.input_high_pass_memory + 4, 0.0f);
  std::fill(s.synthesis_high_pass_memory, s.synthesis_high_pass_memory + 4, 0.0f);
  std::fill(s.tilt_high_pass_memory, s.tilt_high_pass_memory + 4, 0.0f);
  std::fill(s.decimation2_memory, s.decimation2_memory + 3, 0.0f);
  s.preemphasis_memory = 0.0f;
  s.high_band_deemphasis_memory = 0.0f;
  s.weighted_deemphasis_memory = 0.0f;
  s.open_loop_gain = 0.0f;
  s.adaptive_weight = 0.0f;
  s.high_band_weight = 1.0f;
  std::fill(s.lag_history, s.lag_history + 5, 40);
  s.median_lag = 40;
  std::copy(kInitialIspQ, kInitialIspQ + kOrder, s.isp_old_q);
  std::fill(s.past_energy, s.past_energy + 4, i16{-14336});
  std::fill(s.scaling_history, s.scaling_history + 4, kMaxScale);
  s.excitation_scale = kMaxScale;
  s.noise_seed = 21845;
  s.open_loop_weighting = 0;
  s.vad_history = 0;
  if (s.vad != nullptr) amrwb_vad_reset(*s.vad);
  if (s.dtx != nullptr) amrwb_dtx_reset(*s.dtx);
}

i32 amrwb_core_encode(i16& mode, const i16* speech16, i16* parameters, amrwb_enc_state& s, i16 allow_dtx) noexcept {
  if (mode < 0 || mode > kModeSid) return -1;
  const i16 requested_mode = mode;
  i16* out = parameters;

  // --- pre-processing: 12.8 kHz, 50 Hz high-pass, pre-emphasis ---
  f32 input[kFrame * 5 / 4];
  for (i32 i = 0; i < kFrame * 5 / 4; ++i) input[i] = static_cast<f32>(speech16[i]);
  f32* speech = s.speech;
  f32* fresh = speech + kNewSpeech;
  decimate_12k8(input, kFrame * 5 / 4, fresh, s.decimator_memory);
  // The look-ahead comes from zero input through copies of the memories.
  {
    f32 memory[kDecimatorMemory];
    std::copy(s.decimator_memory, s.decimator_memory + kDecimatorMemory, memory);
    const f32 zeros[15] = {};
    decimate_12k8(zeros, 15, fresh + kFrame, memory);
  }
  high_pass_50(fresh, kFrame, s.input_high_pass_memory);
  preemphasis(fresh, kTilt, kFrame, s.preemphasis_memory);
  {
    f32 high_pass[4];
    std::copy(s.input_high_pass_memory, s.input_high_pass_memory + 4, high_pass);
    f32 preemphasis_memory = s.preemphasis_memory;
    high_pass_50(fresh + kFrame, kLookAhead, high_pass);
    preemphasis(fresh + kFrame, kTilt, kLookAhead, preemphasis_memory);
  }

  // --- voice activity and DTX ---
  const i16 vad_flag = amrwb_vad(*s.vad, fresh);
  s.vad_history = vad_flag == 0 ? 1 : 0;
  if (allow_dtx != 0) {
    amrwb_dtx_hangover(*s.dtx, vad_flag, mode);
  } else {
    amrwb_dtx_reset(*s.dtx);
  }
  if (mode != kModeSid) *out++ = vad_flag;

  // --- LP analysis ---
  f32 r[kOrder + 1];
  f32 a[kOrder + 1];
  autocorrelation(speech, r);
  lag_window(r);
  levinson(r, a);
  f32 isp[kOrder];
  lp_to_isp(a, isp, s.isp_old);
  f32 a_sub[kSubframes * (kOrder + 1)];
  interpolate_isp(s.isp_old, isp, a_sub);
  std::copy(isp, isp + kOrder, s.isp_old);
  f32 isf[kOrder];
  isp_to_isf(isp, isf);
  f32 smallest_distance = isf[1] - isf[0];
  for (i32 i = 1; i < kOrder - 2; ++i) smallest_distance = std::min(smallest_distance, isf[i + 1] - isf[i]);
  s.gain_clipping[0] = std::min(0.8f * s.gain_clipping[0] + 0.2f * smallest_distance, 120.0f);

  // --- weighted speech and open-loop pitch ---
  f32* wsp = s.weighted_speech + kOpenLoopMax;
  for (i32 k = 0; k < kSubframes; ++k) {
    f32 weighted[kOrder + 1];
    weight_lp(a_sub + k * (kOrder + 1), weighted, kWeighting);
    residual(weighted, speech + kSubframe + k * kSubframe, wsp + k * kSubframe, kSubframe);
  }
  deemphasis(wsp, kTilt, kFrame, s.weighted_deemphasis_memory);
  decimate2(wsp, kFrame, s.decimation2_memory);
  i32 open_loop_lags[2] = {};
  const i32 searches = mode == 0 ? 1 : 2;
  const i32 length = kDecimated / searches;
  for (i32 k = 0; k < searches; ++k) {
    f32 gain = 0.0f;
    const i32 lag = amrwb_pitch_open_loop(wsp + k * length, length, s.median_lag, s.open_loop_weighting != 0, gain,
                                          s.open_loop_memory, s.open_loop_buffer);
    if (gain > 0.6f) {
      s.median_lag = amrwb_pitch_median(lag, s.lag_history);
      s.adaptive_weight = 1.0f;
    } else {
      s.adaptive_weight *= 0.9f;
    }
    s.open_loop_weighting = s.adaptive_weight >= 0.8f ? 1 : 0;
    s.vad->tone_flags = static_cast<i16>(s.vad->tone_flags >> 1);
    if (gain > 0.65f) s.vad->tone_flags = static_cast<i16>(s.vad->tone_flags | kVadToneFlag);
    s.open_loop_gain = gain;
    open_loop_lags[k] = 2 * lag;
  }
  if (searches == 1) open_loop_lags[1] = open_loop_lags[0];

  auto end_frame = [&s]() {
    std::memmove(s.speech, s.speech + kFrame, sizeof(f32) * kKeptSpeech);
    std::memmove(s.weighted_speech, s.weighted_speech + kDecimated, sizeof(f32) * kOpenLoopMax);
  };

  if (mode == kModeSid) {
    f32 res[kFrame];
    residual(a_sub + 3 * (kOrder + 1), speech + kSubframe, res, kFrame);
    amrwb_dtx_buffer(*s.dtx, isf, energy(res, kFrame), requested_mode);
    amrwb_dtx_sid(*s.dtx, out);
    amrwb_core_reset(s, 0);
    end_frame();
    return 0;
  }

  // --- ISF quantisation and the quantised filters ---
  i16 isf_q[kOrder];
  if (mode == 0) {
    quantise_isf_36(isf, s.isf_prediction, isf_q, out, kSurvivors);
    out += 5;
  } else {
    quantise_isf_46(isf, s.isf_prediction, isf_q, out, kSurvivors);
    out += 7;
  }
  i16 isp_q[kOrder];
  isf_to_isp_q(isf_q, isp_q);
  f32 stability = 0.0f;
  if (mode == 8) {
    f32 sum = 0.0f;
    for (i32 i = 0; i < kOrder - 1; ++i) sum += (isf[i] - s.isf_old[i]) * (isf[i] - s.isf_old[i]);
    stability = std::clamp(1.25f - sum / 400000.0f, 0.0f, 1.0f);
    std::copy(isf, isf + kOrder, s.isf_old);
  }
  if (s.first_frame != 0) {
    s.first_frame = 0;
    std::copy(isp_q, isp_q + kOrder, s.isp_old_q);
  }
  i16 aq_q[kSubframes * (kOrder + 1)];
  interpolate_isp_q(s.isp_old_q, isp_q, aq_q);
  std::copy(isp_q, isp_q + kOrder, s.isp_old_q);
  f32 aq_sub[kSubframes * (kOrder + 1)];
  for (i32 i = 0; i < kSubframes * (kOrder + 1); ++i) aq_sub[i] = static_cast<f32>(aq_q[i]) / 4096.0f;

  // The float view of the excitation: the past scaled back to real values,
  // then the LP residual of the frame, replaced subframe by subframe.
  f32 exc_f[kExcitationBuffer];
  const f32 past_scale = std::ldexp(1.0f, -s.excitation_scale);
  for (i32 i = 0; i < kPastExcitation; ++i) exc_f[i] = static_cast<f32>(s.excitation[i]) * past_scale;
  for (i32 k = 0; k < kSubframes; ++k) {
    residual(aq_sub + k * (kOrder + 1), speech + kSubframe + k * kSubframe, exc_f + kPastExcitation + k * kSubframe,
             kSubframe);
  }
  if (vad_flag == 0) amrwb_dtx_buffer(*s.dtx, isf, energy(exc_f + kPastExcitation, kFrame), mode);

  // --- subframes ---
  const bool low_rate = mode <= 1;
  const i32 half_limit = low_rate ? kPitchMin : 128;
  const i32 integer_limit = low_rate ? 92 : 160;
  i32 lag_min = 0;
  i32 lag_max = 0;
  for (i32 k = 0; k < kSubframes; ++k) {
    const i32 at = k * kSubframe;
    const f32* a_k = a_sub + k * (kOrder + 1);
    const f32* aq_k = aq_sub + k * (kOrder + 1);
    i16* exc = s.excitation + kPastExcitation + at;
    f32* excf = exc_f + kPastExcitation + at;
    const bool absolute = k == 0 || (k == 2 && mode != 0);
    if (absolute) pitch_range(open_loop_lags[k / 2], lag_min, lag_max);

    // Target in the weighted domain, from the error of the past synthesis.
    f32 weighted[kOrder + 1];
    weight_lp(a_k, weighted, kWeighting);
    f32 error_buffer[kOrder + kSubframe];
    for (i32 i = 0; i < kOrder; ++i) error_buffer[i] = speech[kSubframe + at - kOrder + i] - s.synthesis_memory[i];
    f32* error = error_buffer + kOrder;
    {
      f32 memory[kOrder];
      std::copy(error_buffer, error_buffer + kOrder, memory);
      synthesis(aq_k, excf, error, kSubframe, memory, false);
    }
    f32 target[kSubframe];
    residual(weighted, error, target, kSubframe);
    deemphasis(target, kTilt, kSubframe, s.target_memory);

    // Target in the residual domain for the codebook: the first half
    // filtered exactly, the second half taken from the LP residual.
    f32 cn[kSubframe];
    {
      f32 buffer[kOrder + kSubframe / 2] = {};
      f32* half = buffer + kOrder;
      std::copy(target, target + kSubframe / 2, half);
      f32 memory = 0.0f;
      preemphasis(half, kTilt, kSubframe / 2, memory);
      f32 zero[kOrder] = {};
      synthesis(weighted, half, half, kSubframe / 2, zero, false);
      residual(aq_k, half, cn, kSubframe / 2);
      std::copy(excf + kSubframe / 2, excf + kSubframe, cn + kSubframe / 2);
    }

    // Impulse response of the weighted synthesis filter.
    f32 h[kSubframe] = {};
    std::copy(weighted, weighted + kOrder + 1, h);
    {
      f32 zero[kOrder] = {};
      synthesis(aq_k, h, h, kSubframe, zero, false);
      f32 memory = 0.0f;
      deemphasis(h, kTilt, kSubframe, memory);
    }

    // Closed-loop pitch and its index.
    i32 fraction = 0;
    i32 lag = amrwb_pitch_closed_loop(excf, target, h, lag_min, lag_max, absolute, half_limit, integer_limit, fraction);
    if (absolute) {
      if (low_rate) {
        *out++ = static_cast<i16>(lag < 92 ? (lag - kPitchMin) * 2 + fraction / 2 : lag + 24);
      } else if (lag < 128) {
        *out++ = static_cast<i16>((lag - kPitchMin) * 4 + fraction);
      } else if (lag < 160) {
        *out++ = static_cast<i16>((lag + 60) * 2 + fraction / 2);
      } else {
        *out++ = static_cast<i16>(lag + 280);
      }
    } else if (low_rate) {
      *out++ = static_cast<i16>((lag - lag_min) * 2 + fraction / 2);
    } else {
      *out++ = static_cast<i16>((lag - lag_min) * 4 + fraction);
    }
    if (absolute) pitch_range(lag, lag_min, lag_max);
    const bool clip = s.gain_clipping[0] < 60.0f && s.gain_clipping[1] > 0.9f;

    // Adaptive codebook, unfiltered and low-passed; the better one stays.
    amrwb_adaptive_excitation(exc, lag, fraction, kSubframe + 1);
    f32 coefficients[5] = {};
    f32 y1[kSubframe];
    f32 target2[kSubframe];
    f32 pitch_gain = 0.0f;
    if (!low_rate) {
      convolve(exc, s.excitation_scale, h, y1);
      pitch_gain = amrwb_pitch_gain(target, y1, coefficients);
      if (clip && pitch_gain > 0.95f) pitch_gain = 0.95f;
      amrwb_target_update(target, y1, pitch_gain, target2);
    }
    i16 filtered[kSubframe];
    low_pass_adaptive(exc, filtered);
    f32 coefficients_f[5] = {};
    f32 y1_f[kSubframe];
    f32 target2_f[kSubframe];
    convolve(filtered, s.excitation_scale, h, y1_f);
    f32 pitch_gain_f = amrwb_pitch_gain(target, y1_f, coefficients_f);
    if (clip && pitch_gain_f > 0.95f) pitch_gain_f = 0.95f;
    amrwb_target_update(target, y1_f, pitch_gain_f, target2_f);
    bool keep_unfiltered = false;
    if (!low_rate) {
      f32 difference = 0.0f;
      for (i32 i = 0; i < kSubframe; ++i) difference += target2[i] * target2[i] - target2_f[i] * target2_f[i];
      keep_unfiltered = difference < 0.1f;
      *out++ = keep_unfiltered ? 1 : 0;
    }
    if (!keep_unfiltered) {
      std::copy(filtered, filtered + kSubframe, exc);
      std::copy(y1_f, y1_f + kSubframe, y1);
      std::copy(target2_f, target2_f + kSubframe, target2);
      std::copy(coefficients_f, coefficients_f + 2, coefficients);
      pitch_gain = pitch_gain_f;
    }

    // The long-term residual, and the impulse response with the code
    // vector's tilt and pitch sharpening.
    const f32 exc_scale = std::ldexp(1.0f, -s.excitation_scale);
    for (i32 i = 0; i < kSubframe; ++i) cn[i] -= pitch_gain * static_cast<f32>(exc[i]) * exc_scale;
    const f32 tilt = static_cast<f32>(s.code_tilt) / 32768.0f;
    for (i32 i = kSubframe - 1; i > 0; --i) h[i] -= tilt * h[i - 1];
    const i32 sharpening_lag = fraction > 2 ? lag + 1 : lag;
    if (sharpening_lag < kSubframe) {
      for (i32 i = sharpening_lag; i < kSubframe; ++i) h[i] += 0.85f * h[i - sharpening_lag];
    }

    // Algebraic codebook.
    f32 dn[kSubframe];
    amrwb_target_correlation(target2, h, dn);
    i16 code[kSubframe];
    f32 y2[kSubframe];
    if (mode == 0) {
      amrwb_acelp_2t(s.codebook, dn, cn, h, code, y2, *out);
      ++out;
    } else {
      const i32 bits = kCodebookBits[mode];
      amrwb_acelp_4t(s.codebook, dn, cn, h, code, y2, bits, mode, out);
      out += bits <= 52 ? 4 : 8;
    }
    for (i32 i = kSubframe - 1; i > 0; --i) code[i] = round(msu32(deposit_high(code[i]), code[i - 1], s.code_tilt));
    if (sharpening_lag < kSubframe) {
      for (i32 i = sharpening_lag; i < kSubframe; ++i) {
        code[i] = round(mac32(deposit_high(code[i]), code[i - sharpening_lag], kSharpening));
      }
    }

    // Gains.
    amrwb_gain_correlations(target, y1, y2, coefficients);
    i16 pitch_gain_q = 0;
    i32 code_gain_q = 0;
    *out++ = amrwb_gains_quantise(code, low_rate ? 6 : 7, pitch_gain, coefficients, clip, s.past_energy, pitch_gain_q,
                                  code_gain_q);

    // Rescale the excitation so that the code gain keeps its precision.
    i16 limit = *std::min_element(s.scaling_history, s.scaling_history + 4);
    if (limit > kMaxScale) limit = kMaxScale;
    i16 scale = 0;
    i32 scaled_gain = code_gain_q;
    while (scaled_gain < 0x08000000 && scale < limit) {
      scaled_gain = wrap_shl(scaled_gain, 1);
      ++scale;
    }
    const i16 code_gain16 = round(scaled_gain);
    scale_excitation(exc - kPastExcitation, kPastExcitation + kSubframe, scale - s.excitation_scale);
    s.excitation_scale = scale;
    const f32 gp = static_cast<f32>(pitch_gain_q) / 16384.0f;
    s.gain_clipping[1] = std::max(0.9f * s.gain_clipping[1] + 0.1f * gp, 0.6f);

    i16 exc2[kSubframe];
    for (i32 i = 0; i < kSubframe; ++i) exc2[i] = static_cast<i16>((exc[i] + (exc[i] != 32767 ? 4 : 0)) >> 3);
    const i16 voicing = amrwb_voice_factor(exc2, -3, pitch_gain_q, code, code_gain16);
    s.code_tilt = static_cast<i16>((voicing >> 2) + 8192);

    const f32 code_gain = static_cast<f32>(code_gain_q) / 65536.0f;
    s.target_memory = target[kSubframe - 1] - gp * y1[kSubframe - 1] - code_gain * y2[kSubframe - 1];

    // The total excitation, its scaling history and the synthesis.
    i16 adaptive[kSubframe];
    std::copy(exc, exc + kSubframe, adaptive);
    i32 largest = 1;
    for (i32 i = 0; i < kSubframe; ++i) {
      i32 sum = shl32(mul32(code[i], code_gain16), 5);
      sum = shl32(mac32(sum, exc[i], pitch_gain_q), 1);
      exc[i] = round(sum);
      const i16 m = static_cast<i16>(exc[i] - (exc[i] < 0));
      largest |= m ^ (m >> 15);
    }
    s.scaling_history[3] = s.scaling_history[2];
    s.scaling_history[2] = s.scaling_history[1];
    s.scaling_history[1] = s.scaling_history[0];
    s.scaling_history[0] = static_cast<i16>(add(normalize16(static_cast<i16>(largest)), scale) - 1);
    const f32 new_scale = std::ldexp(1.0f, -scale);
    for (i32 i = 0; i < kSubframe; ++i) excf[i] = static_cast<f32>(exc[i]) * new_scale;
    f32 synth[kSubframe];
    synthesis(aq_k, excf, synth, kSubframe, s.synthesis_memory, true);

    if (mode == 8) {
      *out++ = high_band_gain_index(s, adaptive, pitch_gain_q, code, code_gain, voicing, stability, aq_k,
                                    speech16 + k * kSubframe16k);
    }
  }

  end_frame();
  std::memmove(s.excitation, s.excitation + kFrame, sizeof(i16) * kPastExcitation);
  return 0;
}

}  // namespace orv::amrwb_enc
