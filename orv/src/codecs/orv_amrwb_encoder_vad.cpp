// orv_amrwb_encoder_vad.cpp: the AMR-WB voice activity detector (3GPP
// TS 26.194, floating-point form of TS 26.204; see orv_amrwb_encoder_vad.h).
//
// Per frame: the power of this and the previous frame; a 12-band filter
// bank of half-band all-pass pairs gives band levels; their SNR against the
// background estimate, compared with a threshold that follows the noise and
// speech levels, gives the intermediate decision (bit 14 of the decision
// register); hangover after speech bursts gives the final flag; the
// background estimate then adapts (fast while no speech was seen, slowly or
// not at all under stationary non-noise), and the speech level is tracked.
#include "orv_amrwb_encoder_vad.h"

#include <cmath>

namespace orv::amrwb_enc {
namespace {

constexpr f32 kScale = 128.0f;

// Speech level estimation.
constexpr i16 kSpeechEstimateCount = 80;
constexpr i16 kSpeechActivityCount = 25;
constexpr f32 kAlphaSpeech = 1.0f - 0.85f;
constexpr f32 kNominalLevel = 2050.0f;  // about -26 dBov
constexpr f32 kMinSpeechLevel1 = kNominalLevel * 0.063f;
constexpr f32 kMinSpeechLevel2 = kNominalLevel * 0.2f;
constexpr f32 kMinSpeechSnr = 0.125f;

// Background estimate update speeds.
constexpr f32 kAlphaUp1 = 1.0f - 0.95f;
constexpr f32 kAlphaDown1 = 1.0f - 0.936f;
constexpr f32 kAlphaUp2 = 1.0f - 0.985f;
constexpr f32 kAlphaDown2 = 1.0f - 0.943f;
constexpr f32 kAlpha3 = 1.0f - 0.95f;
constexpr f32 kAlpha4 = 1.0f - 0.9f;
constexpr f32 kAlpha5 = 1.0f - 0.5f;

// Decision threshold as a function of noise and speech level.
constexpr f32 kThresholdMin = 1.6f * kScale;
constexpr f32 kThresholdHigh = 6.0f * kScale;
constexpr f32 kThresholdLow = 1.7f * kScale;
constexpr f32 kNoiseP1 = 31744.0f;  // ilog2(1)
constexpr f32 kNoiseP2 = 19786.0f;  // ilog2(0.1)
constexpr f32 kNoiseSlope = (kThresholdLow - kThresholdHigh) / (kNoiseP2 - kNoiseP1);
constexpr f32 kSpeechChangeMin = -0.75f * kScale;
constexpr f32 kSpeechChangeMax = 0.75f * kScale;
constexpr f32 kSpeechP1 = 22527.0f;  // ilog2(nominal level / 4)
constexpr f32 kSpeechP2 = 17832.0f;  // ilog2(nominal level * 4)
constexpr f32 kSpeechSlope = (kSpeechChangeMax - kSpeechChangeMin) / (kSpeechP2 - kSpeechP1);

// Hangover and burst lengths as functions of the threshold.
constexpr f32 kHangHigh = 12;
constexpr f32 kHangLow = 2;
constexpr f32 kHangP1 = kThresholdLow;
constexpr f32 kHangP2 = 4 * kScale;
constexpr f32 kHangSlope = (kHangLow - kHangHigh) / (kHangP2 - kHangP1);
constexpr f32 kBurstHigh = 8;
constexpr f32 kBurstLow = 3;
constexpr f32 kBurstP1 = kThresholdHigh;
constexpr f32 kBurstP2 = kThresholdLow;
constexpr f32 kBurstSlope = (kBurstLow - kBurstHigh) / (kBurstP2 - kBurstP1);

// Stationarity detection.
constexpr i16 kStationarityCount = 20;
constexpr f32 kStationarityLevel = 184.0f;
constexpr f32 kStationarityThreshold = 1000.0f;

constexpr f32 kNoiseMin = 40.0f;
constexpr f32 kNoiseMax = 20000.0f;
constexpr f32 kNoiseInit = 150.0f;

constexpr f64 kPowerLow = 30000.0;         // below: no speech, counters cleared
constexpr f64 kPowerToneLow = 686080.0;    // below: tone flags ignored

constexpr f32 kCoefficient3 = 0.407806f;
constexpr f32 kCoefficient5First = 0.670013f;
constexpr f32 kCoefficient5Second = 0.195007f;

constexpr i16 kNewest = 0x4000;

f32 flushed(f32 v) noexcept { return (v > 1e-10 || v < -1e-10) ? v : 0.0f; }

// Fifth-order half-band pair: low part into *low, high part into *high.
void filter5(f32* low, f32* high, f32* memory) noexcept {
  const f32 t0 = *low - kCoefficient5First * memory[0];
  const f32 t1 = memory[0] + kCoefficient5First * t0;
  memory[0] = flushed(t0);
  const f32 u0 = *high - kCoefficient5Second * memory[1];
  const f32 t2 = memory[1] + kCoefficient5Second * u0;
  memory[1] = flushed(u0);
  *low = (t1 + t2) * 0.5f;
  *high = (t1 - t2) * 0.5f;
}

// Third-order half-band pair.
void filter3(f32* low, f32* high, f32* memory) noexcept {
  const f32 t1 = *high - kCoefficient3 * *memory;
  const f32 t2 = *memory + kCoefficient3 * t1;
  *memory = flushed(t1);
  *high = (*low - t2) * 0.5f;
  *low = (*low + t2) * 0.5f;
}

// Level of one band: the sum of magnitudes of its samples data[step*i +
// first]. The samples from `split` on fall into the coder's look-ahead and
// are carried into the next frame's level (`sub_level`).
f32 band_level(const f32* data, f32& sub_level, i32 split, i32 count, i32 step, i32 first, f32 scale) noexcept {
  f64 tail = 0.0;
  for (i32 i = split; i < count; ++i) tail += std::fabs(data[step * i + first]);
  tail *= 2.0;
  f64 sum = tail + sub_level / scale;
  sub_level = static_cast<f32>(tail * scale);
  for (i32 i = 0; i < split; ++i) sum += 2.0f * std::fabs(data[step * i + first]);
  return static_cast<f32>(sum * scale);
}

void filter_bank(amrwb_vad_state& s, const f32* in, f32* level) noexcept {
  f32 b[kFrame];
  for (i32 i = 0; i < kFrame; ++i) b[i] = in[i] * 0.5f;  // headroom
  for (i32 j = 0; j < kFrame; j += 2) filter5(&b[j], &b[j + 1], s.filter5_memory[0]);
  for (i32 j = 0; j < kFrame; j += 4) {
    filter5(&b[j], &b[j + 2], s.filter5_memory[1]);
    filter5(&b[j + 1], &b[j + 3], s.filter5_memory[2]);
  }
  for (i32 j = 0; j < kFrame; j += 8) {
    filter5(&b[j], &b[j + 4], s.filter5_memory[3]);
    filter5(&b[j + 2], &b[j + 6], s.filter5_memory[4]);
    filter3(&b[j + 3], &b[j + 7], &s.filter3_memory[0]);
  }
  for (i32 j = 0; j < kFrame; j += 16) {
    filter3(&b[j], &b[j + 8], &s.filter3_memory[1]);
    filter3(&b[j + 4], &b[j + 12], &s.filter3_memory[2]);
    filter3(&b[j + 6], &b[j + 14], &s.filter3_memory[3]);
  }
  for (i32 j = 0; j < kFrame; j += 32) {
    filter3(&b[j], &b[j + 16], &s.filter3_memory[4]);
    filter3(&b[j + 8], &b[j + 24], &s.filter3_memory[5]);
  }
  // Bands from the top (4800-6400 Hz) down to 0-200 Hz; each is decimated
  // by its depth in the tree, and its look-ahead part shrinks with it.
  struct band {
    i32 index, step, first;
    f32 scale;
  };
  static constexpr band kBands[kVadBands] = {
      {11, 4, 1, 0.25f}, {10, 8, 7, 0.5f},  {9, 8, 3, 0.5f},  {8, 8, 2, 0.5f},
      {7, 16, 14, 1.0f}, {6, 16, 6, 1.0f},  {5, 16, 4, 1.0f}, {4, 16, 12, 1.0f},
      {3, 32, 8, 2.0f},  {2, 32, 24, 2.0f}, {1, 32, 16, 2.0f}, {0, 32, 0, 2.0f}};
  for (const band& k : kBands) {
    const i32 count = kFrame / k.step;
    const i32 split = count - 192 / k.step;
    level[k.index] = band_level(b, s.sub_level[k.index], split, count, k.step, k.first, k.scale);
  }
}

void update_control(amrwb_vad_state& s, const f32* level) noexcept {
  if ((s.tone_flags & 0x7c00) == 0x7c00) {
    // Pitch or tone for a while: hold the background estimate.
    s.stationarity_count = kStationarityCount;
  } else if ((s.decision_register & 0x7f80) == 0) {
    // The last 8 intermediate decisions were all noise.
    s.stationarity_count = kStationarityCount;
  } else {
    f32 ratio = 0.0f;
    for (i32 i = 0; i < kVadBands; ++i) {
      f32 num = level[i] > s.average_level[i] ? level[i] : s.average_level[i];
      f32 denom = level[i] > s.average_level[i] ? s.average_level[i] : level[i];
      if (num < kStationarityLevel) num = kStationarityLevel;
      if (denom < kStationarityLevel) denom = kStationarityLevel;
      ratio += num / denom * 64;
    }
    if (ratio > kStationarityThreshold) {
      s.stationarity_count = kStationarityCount;
    } else if ((s.decision_register & kNewest) != 0 && s.stationarity_count != 0) {
      --s.stationarity_count;
    }
  }
  f32 alpha = kAlpha4;
  if (s.stationarity_count == kStationarityCount) {
    alpha = 1.0f;
  } else if ((s.decision_register & kNewest) == 0) {
    alpha = kAlpha5;
  }
  for (i32 i = 0; i < kVadBands; ++i) s.average_level[i] += alpha * (level[i] - s.average_level[i]);
}

void update_noise_estimate(amrwb_vad_state& s, const f32* level) noexcept {
  update_control(s, level);
  f32 add = 2.0f;
  f32 alpha_up = kAlphaUp1;
  f32 alpha_down = kAlphaDown1;
  if ((s.decision_register & 0x7800) != 0) {
    if (s.stationarity_count == 0) {
      alpha_up = kAlphaUp2;
      alpha_down = kAlphaDown2;
    } else {
      alpha_up = 0.0f;
      alpha_down = kAlpha3;
      add = 0.0f;
    }
  }
  // The estimate follows the previous frame's levels (the current frame
  // may already hold the start of speech).
  for (i32 i = 0; i < kVadBands; ++i) {
    const f32 difference = s.previous_level[i] - s.background[i];
    if (difference < 0.0f) {
      s.background[i] += -2 + alpha_down * difference;
      if (s.background[i] < kNoiseMin) s.background[i] = kNoiseMin;
    } else {
      s.background[i] += add + alpha_up * difference;
      if (s.background[i] > kNoiseMax) s.background[i] = kNoiseMax;
    }
  }
  for (i32 i = 0; i < kVadBands; ++i) s.previous_level[i] = level[i];
}

i16 hangover_addition(amrwb_vad_state& s, bool low_power, i16 hang_length, i16 burst_length) noexcept {
  if (low_power) {
    s.burst_count = 0;
    s.hangover_count = 0;
    return 0;
  }
  if ((s.decision_register & kNewest) != 0) {
    ++s.burst_count;
    if (s.burst_count >= burst_length) s.hangover_count = hang_length;
    return 1;
  }
  s.burst_count = 0;
  if (s.hangover_count > 0) {
    --s.hangover_count;
    return 1;
  }
  return 0;
}

// -1024 log2(x / 2^31): a level in the units of the thresholds above.
f32 ilog2(f32 x) noexcept {
  return static_cast<f32>(-1024.0 * std::log10(static_cast<f64>(x / 2147483648.0f)) / std::log10(2.0));
}

i16 decide(amrwb_vad_state& s, const f32* level, f64 power) noexcept {
  f64 snr = 0.0;
  for (i32 i = 0; i < kVadBands; ++i) {
    const f32 ratio = level[i] / s.background[i];
    snr += ratio * ratio;
  }
  f32 sum = 0.0f;
  for (i32 i = 1; i < kVadBands; ++i) sum += s.background[i];  // lowest band ignored
  const f32 noise_level = static_cast<f32>(sum * 0.0625);

  // A speech level below the noise floor is raised to it; the SNR-poor
  // speech level is then corrected by the floor itself.
  f32 floor = noise_level * kMinSpeechSnr * 8;
  if (s.speech_level <= floor) {
    s.speech_level = floor;
    floor -= 1e-8f;  // keeps the logarithm's argument positive
  }
  const f32 noise_log = ilog2(noise_level);
  const f32 speech_log = ilog2(s.speech_level - floor);

  const f32 base = kNoiseSlope * (noise_log - kNoiseP1) + kThresholdHigh;
  f32 change = kSpeechChangeMin + kSpeechSlope * (speech_log - kSpeechP1);
  if (change < kSpeechChangeMin) change = kSpeechChangeMin;
  if (change > kSpeechChangeMax) change = kSpeechChangeMax;
  f32 threshold = base + change;
  if (threshold < kThresholdMin) threshold = kThresholdMin;

  s.decision_register = static_cast<i16>(s.decision_register >> 1);
  if (snr > threshold * static_cast<f32>(kVadBands) / 128.0f) {
    s.decision_register = static_cast<i16>(s.decision_register | kNewest);
  }
  const bool low_power = power < kPowerLow;

  update_noise_estimate(s, level);

  i16 hang_length = static_cast<i16>((kHangSlope * (threshold - kHangP1) - 0.5) + kHangHigh);
  if (hang_length < kHangLow) hang_length = static_cast<i16>(kHangLow);
  const i16 burst_length = static_cast<i16>((kBurstSlope * (threshold - kBurstP1) - 0.5) + kBurstHigh);
  return hangover_addition(s, low_power, hang_length, burst_length);
}

void estimate_speech_level(amrwb_vad_state& s, f32 level) noexcept {
  // Reset when enough active frames can no longer fit into the window.
  if (kSpeechActivityCount > kSpeechEstimateCount - s.speech_estimate_frames + s.speech_estimate_speech) {
    s.speech_estimate_frames = 0;
    s.speech_level_max = 0.0f;
    s.speech_estimate_speech = 0;
  }
  ++s.speech_estimate_frames;
  if (((s.decision_register & kNewest) != 0 || level > s.speech_level) && level > kMinSpeechLevel1) {
    if (level > s.speech_level_max) s.speech_level_max = level;
    ++s.speech_estimate_speech;
    if (s.speech_estimate_speech >= kSpeechActivityCount) {
      const f32 average = s.speech_level_max / 2.0f;
      if (average > kMinSpeechLevel2) s.speech_level += kAlphaSpeech * (average - s.speech_level);
      s.speech_level_max = 0.0f;
      s.speech_estimate_speech = 0;
      s.speech_estimate_frames = 0;
    }
  }
}

}  // namespace

void amrwb_vad_reset(amrwb_vad_state& s) noexcept {
  s = amrwb_vad_state{};
  for (i32 i = 0; i < kVadBands; ++i) {
    s.background[i] = kNoiseInit;
    s.average_level[i] = kNoiseInit;
    s.previous_level[i] = kNoiseInit;
    s.sub_level[i] = 0.0f;
  }
  s.speech_level = kNominalLevel;
}

i16 amrwb_vad(amrwb_vad_state& s, const f32* speech) noexcept {
  f64 power = 0.0;
  for (i32 i = 0; i < kFrame; ++i) power += speech[i] * speech[i];  // each square in single precision
  power *= 2.0;
  const f64 power_sum = power + s.previous_power;
  s.previous_power = power;
  if (power_sum < kPowerToneLow) s.tone_flags = static_cast<i16>(s.tone_flags & 0x1fff);

  f32 level[kVadBands];
  filter_bank(s, speech, level);
  const i16 flag = decide(s, level, power_sum);

  f64 sum = 0.0;
  for (i32 i = 1; i < kVadBands; ++i) sum += level[i];  // lowest band ignored
  estimate_speech_level(s, static_cast<f32>(sum / 16.0f));
  return flag;
}

}  // namespace orv::amrwb_enc
