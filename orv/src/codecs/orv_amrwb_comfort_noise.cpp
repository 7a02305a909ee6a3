// orv_amrwb_comfort_noise.cpp: comfort noise of the AMR-WB decoder (see
// orv_amrwb_decoder_core.h): the SID parameters, their interpolation between
// updates, dithering, the noise excitation, and the speech history that a
// hangover analysis averages (3GPP TS 26.193's receive side).
#include <algorithm>

#include "orv_amrwb_decoder_core.h"
#include "orv_amrwb_fixed.h"

namespace orv::amrwb_core {
namespace {

using namespace amrwb_fixed;

constexpr i16 kInitialIsf[kOrder] = {1024, 2048, 3072, 4096, 5120, 6144,  7168,  8192,
                                     9216, 10240, 11264, 12288, 13312, 14336, 15360, 3840};
constexpr i16 kIsfGap = 128;
constexpr i16 kDitheringGap = 448;
constexpr i16 kDitheringLow = 256;
constexpr i16 kDitheringStep = 2;
constexpr i16 kEnergyDithering = 75;
constexpr i16 kSeed = 21845;

i16 dither_sample(i16& seed) noexcept {
  const i16 a = static_cast<i16>(random(seed) >> 1);
  const i16 b = static_cast<i16>(random(seed) >> 1);
  return static_cast<i16>(a + b);
}

// Non-stationary background noise: the energy and the ISFs get random
// variation, the ISFs keep their order and spacing.
void dither(i16* isf, i32& log_energy, i16& seed) noexcept {
  log_energy = add32(log_energy, mul32(dither_sample(seed), kEnergyDithering));
  if (log_energy < 0) log_energy = 0;
  i16 factor = kDitheringLow;
  const i16 first = add(isf[0], mult_round(dither_sample(seed), factor));
  isf[0] = first < kIsfGap ? kIsfGap : first;
  for (i32 i = 1; i < kOrder - 1; ++i) {
    factor = add(factor, kDitheringStep);
    const i16 value = add(isf[i], mult_round(dither_sample(seed), factor));
    if (sub(value, isf[i - 1]) < kDitheringGap) {
      isf[i] = static_cast<i16>(isf[i - 1] + kDitheringGap);
    } else {
      isf[i] = value;
    }
  }
  if (isf[kOrder - 2] > 16384) isf[kOrder - 2] = 16384;
}

}  // namespace

void reset_comfort_noise(comfort_noise_state& c) noexcept {
  c.receive = amrwb_dtx_receive_state();
  c.sid_period_inverse = 1 << 13;
  c.log_energy = 3500;
  c.old_log_energy = 3500;
  c.noise_seed = kSeed;
  c.history_position = 0;
  std::copy(kInitialIsf, kInitialIsf + kOrder, c.isf);
  std::copy(kInitialIsf, kInitialIsf + kOrder, c.isf_old);
  for (i32 i = 0; i < kDtxHistory; ++i) {
    std::copy(kInitialIsf, kInitialIsf + kOrder, c.isf_history + i * kOrder);
    c.log_energy_history[i] = c.log_energy;
  }
  c.dither_seed = kSeed;
  c.dithering = 0;
}

void comfort_noise(comfort_noise_state& c, i16* excitation, amrwb_dtx_state next, i16* isf,
                   const i16* parameters) noexcept {
  amrwb_dtx_receive_state& r = c.receive;
  if (r.hangover_added != 0 && r.sid_frame != 0) {
    // After a hangover the encoder analysed the last frames: average them
    // the same way, counting the latest frame twice.
    i32 position = c.history_position + 1;
    if (position == kDtxHistory) position = 0;
    std::copy(c.isf_history + c.history_position * kOrder, c.isf_history + (c.history_position + 1) * kOrder,
              c.isf_history + position * kOrder);
    c.log_energy_history[position] = c.log_energy_history[c.history_position];
    c.log_energy = 0;
    i32 sums[kOrder] = {};
    for (i32 i = 0; i < kDtxHistory; ++i) {
      c.log_energy = add(c.log_energy, c.log_energy_history[i]);
      for (i32 j = 0; j < kOrder; ++j) sums[j] = add32(sums[j], c.isf_history[i * kOrder + j]);
    }
    c.log_energy = static_cast<i16>(c.log_energy >> 1);
    c.log_energy = static_cast<i16>(c.log_energy + 1024);
    if (c.log_energy < 0) c.log_energy = 0;
    for (i32 j = 0; j < kOrder; ++j) c.isf[j] = static_cast<i16>(sums[j] >> 3);
  }

  if (r.sid_frame != 0) {
    std::copy(c.isf, c.isf + kOrder, c.isf_old);
    c.old_log_energy = c.log_energy;
    if (r.valid_data != 0) {
      i16 period = std::min<i16>(r.frames_since_sid, 32);
      c.sid_period_inverse = period >= 2 ? divide(1 << 10, shl(period, 10)) : i16{1 << 14};
      decode_isf_noise(parameters, c.isf);
      c.dithering = static_cast<i16>(parameters[6] & 1);
      c.log_energy = mult(shl(static_cast<i16>(parameters[5] & 63), 9), 12483);  // /2.625, Q9
      if (r.data_updated == 0 || r.global_state == amrwb_dtx_state::speech) {
        std::copy(c.isf, c.isf + kOrder, c.isf_old);
        c.old_log_energy = c.log_energy;
      }
    }
  }
  if (r.sid_frame != 0 && r.valid_data != 0) r.frames_since_sid = 0;

  // Interpolate from the previous SID's parameters to the latest.
  i16 factor = mult(shl(r.frames_since_sid, 10), c.sid_period_inverse);  // Q10
  if (factor > 1024) factor = 1024;
  factor = shl(factor, 4);  // Q14
  i32 log_energy = mul32(factor, c.log_energy);
  for (i32 i = 0; i < kOrder; ++i) isf[i] = mult(factor, c.isf[i]);
  factor = static_cast<i16>(16384 - factor);
  log_energy = mac32(log_energy, factor, c.old_log_energy);
  for (i32 i = 0; i < kOrder; ++i) {
    isf[i] = add(isf[i], mult(factor, c.isf_old[i]));
    isf[i] = shl(isf[i], 1);
  }
  if (c.dithering != 0) dither(isf, log_energy, c.dither_seed);

  // log2(energy) + 2 in Q24 to the noise level.
  log_energy >>= 9;
  i16 exponent = high(log_energy);
  const i16 fraction = static_cast<i16>(sub32(log_energy, deposit_high(exponent)) >> 1);
  exponent = static_cast<i16>(exponent + 15);
  i32 level32 = power2(exponent, fraction);
  const i16 shift = normalize(level32);
  level32 = wrap_shl(level32, shift);
  const i16 level_exp = static_cast<i16>(15 - shift);
  const i16 level = high(level32);

  for (i32 i = 0; i < kFrame; ++i) excitation[i] = static_cast<i16>(random(c.noise_seed) >> 4);
  i16 exp = 0;
  i32 energy = dot_product(excitation, excitation, kFrame, exp);
  inverse_sqrt(energy, exp);
  const i16 gain = mult(level, high(energy));
  exp = static_cast<i16>(exp + level_exp + 4);  // 4: sqrt(256 samples)
  for (i32 i = 0; i < kFrame; ++i) excitation[i] = shl(mult(excitation[i], gain), exp);

  if (next == amrwb_dtx_state::dtx_mute) {
    // No SID update for long: let the noise fade.
    const i16 period = std::min<i16>(r.frames_since_sid, 32);
    c.sid_period_inverse = divide(1 << 10, shl(period, 10));
    r.frames_since_sid = 0;
    c.old_log_energy = c.log_energy;
    c.log_energy = static_cast<i16>(c.log_energy - 64);
  }
  if (r.sid_frame != 0 && (r.valid_data != 0 || r.hangover_added != 0)) {
    r.frames_since_sid = 0;
    r.data_updated = 1;
  }
}

void record_speech_frame(comfort_noise_state& c, const i16* isf, const i16* excitation) noexcept {
  if (++c.history_position == kDtxHistory) c.history_position = 0;
  std::copy(isf, isf + kOrder, c.isf_history + c.history_position * kOrder);
  i32 energy = 0;
  for (i32 i = 0; i < kFrame; ++i) energy = mac32(energy, excitation[i], excitation[i]);
  energy >>= 1;
  i16 exponent = 0;
  i16 fraction = 0;
  log2(energy, exponent, fraction);
  i16 log_energy = shl(exponent, 7);  // Q7
  log_energy = static_cast<i16>(log_energy + (fraction >> 8));
  c.log_energy_history[c.history_position] = static_cast<i16>(log_energy - 1024);  // / 256 samples
}

}  // namespace orv::amrwb_core
