// orv_amrwb_excitation.cpp: the excitation stage of the AMR-WB decoder (see
// orv_amrwb_decoder_core.h): algebraic codebooks, adaptive codebook, gains
// with their concealment, lag concealment and the excitation's
// post-processing.
#include <algorithm>

#include "orv_amrwb_decoder_core.h"
#include "orv_amrwb_fixed.h"

namespace orv::amrwb_core {
namespace {

using namespace amrwb_fixed;
namespace t = amrwb_tables;

constexpr i16 kTrackPositions = 16;

// Pulse positions of one track from an index of the reference coding
// (TS 26.190 section 5.8): N bits per position plus one sign bit per pulse
// pair, positions in 0..15, bit 4 the sign.
void decode_1p(i32 index, i32 n, i32 offset, i16* pos) noexcept {
  i32 p = (index & ((1 << n) - 1)) + offset;
  if (((index >> n) & 1) == 1) p += kTrackPositions;
  pos[0] = static_cast<i16>(p);
}

void decode_2p(i32 index, i32 n, i32 offset, i16* pos) noexcept {
  const i32 mask = (1 << n) - 1;
  i32 p1 = ((index >> n) & mask) + offset;
  const i32 sign = (index >> (2 * n)) & 1;
  i32 p2 = (index & mask) + offset;
  if (p2 < p1) {
    if (sign == 1) {
      p1 += kTrackPositions;
    } else {
      p2 += kTrackPositions;
    }
  } else if (sign == 1) {
    p1 += kTrackPositions;
    p2 += kTrackPositions;
  }
  pos[0] = static_cast<i16>(p1);
  pos[1] = static_cast<i16>(p2);
}

void decode_3p(i32 index, i32 n, i32 offset, i16* pos) noexcept {
  i32 j = offset;
  if (((index >> (2 * n - 1)) & 1) != 0) j += 1 << (n - 1);
  decode_2p(index & ((1 << (2 * n - 1)) - 1), n - 1, j, pos);
  decode_1p((index >> (2 * n)) & ((1 << (n + 1)) - 1), n, offset, pos + 2);
}

void decode_4p_odd(i32 index, i32 n, i32 offset, i16* pos) noexcept {
  i32 j = offset;
  if (((index >> (2 * n - 1)) & 1) != 0) j += 1 << (n - 1);
  decode_2p(index & ((1 << (2 * n - 1)) - 1), n - 1, j, pos);
  decode_2p((index >> (2 * n)) & ((1 << (2 * n + 1)) - 1), n, offset, pos + 2);
}

void decode_4p(i32 index, i32 n, i32 offset, i16* pos) noexcept {
  const i32 n1 = n - 1;
  const i32 j = offset + (1 << n1);
  switch ((index >> (4 * n - 2)) & 3) {
    case 0:
      decode_4p_odd(index, n1, ((index >> (4 * n1 + 1)) & 1) != 0 ? j : offset, pos);
      break;
    case 1:
      decode_1p(index >> (3 * n1 + 1), n1, offset, pos);
      decode_3p(index, n1, j, pos + 1);
      break;
    case 2:
      decode_2p(index >> (2 * n1 + 1), n1, offset, pos);
      decode_2p(index, n1, j, pos + 2);
      break;
    default:
      decode_3p(index >> (n1 + 1), n1, offset, pos);
      decode_1p(index, n1, j, pos + 3);
      break;
  }
}

void decode_5p(i32 index, i32 n, i32 offset, i16* pos) noexcept {
  const i32 n1 = n - 1;
  const i32 j = offset + (1 << n1);
  decode_3p(index >> (2 * n + 1), n1, ((index >> (5 * n - 1)) & 1) != 0 ? j : offset, pos);
  decode_2p(index, n, offset, pos + 3);
}

void decode_6p(i32 index, i32 n, i32 offset, i16* pos) noexcept {
  const i32 n1 = n - 1;
  const i32 j = offset + (1 << n1);
  i32 offset_a = j;
  i32 offset_b = j;
  if (((index >> (6 * n - 5)) & 1) == 0) {
    offset_a = offset;
  } else {
    offset_b = offset;
  }
  switch ((index >> (6 * n - 4)) & 3) {
    case 0:
      decode_5p(index >> n, n1, offset_a, pos);
      decode_1p(index, n1, offset_a, pos + 5);
      break;
    case 1:
      decode_5p(index >> n, n1, offset_a, pos);
      decode_1p(index, n1, offset_b, pos + 5);
      break;
    case 2:
      decode_4p(index >> (2 * n1 + 1), n1, offset_a, pos);
      decode_2p(index, n1, offset_b, pos + 4);
      break;
    default:
      decode_3p(index >> (3 * n1 + 1), n1, offset, pos);
      decode_3p(index, n1, j, pos + 3);
      break;
  }
}

void add_pulses(const i16* pos, i32 count, i32 track, i16* code) noexcept {
  for (i32 k = 0; k < count; ++k) {
    const i32 i = ((pos[k] & (kTrackPositions - 1)) << 2) + track;
    code[i] = static_cast<i16>((pos[k] & kTrackPositions) == 0 ? code[i] + 512 : code[i] - 512);
  }
}

i16 median5(const i16* x) noexcept {
  i16 v[5] = {x[0], x[1], x[2], x[3], x[4]};
  std::sort(v, v + 5);
  return v[2];
}

// Bad-frame attenuation by concealment state (0-6), Q15.
constexpr i16 kPitchDownUnusable[7] = {32767, 31130, 29491, 24576, 7537, 1638, 328};
constexpr i16 kCodeDownUnusable[7] = {32767, 16384, 8192, 8192, 8192, 4915, 3277};
constexpr i16 kPitchDownUsable[7] = {32767, 32113, 31457, 24576, 7537, 1638, 328};
constexpr i16 kCodeDownUsable[7] = {32767, 32113, 32113, 32113, 32113, 32113, 22938};
constexpr i16 kEnergyPrediction[4] = {4096, 3277, 2458, 1638};  // 0.5, 0.4, 0.3, 0.2 in Q13

void shift_in(i16* history, i16 value) noexcept {
  for (i32 i = 1; i < 5; ++i) history[i - 1] = history[i];
  history[4] = value;
}

}  // namespace

i16 random(i16& seed) noexcept {
  seed = static_cast<i16>(i32{seed} * 31821 + 13849);
  return seed;
}

void scale_signal(i16* x, i32 length, i16 exp) noexcept {
  if (exp > 0) {
    for (i32 i = 0; i < length; ++i) x[i] = round(shl32(deposit_high(x[i]), exp));
  } else if (exp < 0) {
    const i32 shift = (-exp) & 15;
    const i16 half = static_cast<i16>(0x8000 >> (16 - shift));
    for (i32 i = 0; i < length; ++i) x[i] = static_cast<i16>(add(x[i], half) >> shift);
  }
}

void decode_codebook_12bit(i16 index, i16* code) noexcept {
  std::fill(code, code + kSubframe, i16{0});
  const i32 first = (index >> 5) & 0x3e;
  code[first] = ((index >> 6) & 32) == 0 ? 512 : -512;
  const i32 second = ((index & 0x1f) << 1) + 1;
  code[second] = (index & 32) == 0 ? 512 : -512;
}

void decode_codebook(const i16* indices, i32 bits, i16* code) noexcept {
  std::fill(code, code + kSubframe, i16{0});
  i16 pos[6];
  // The long codebooks send each track's index in two parameters.
  auto joined = [&](i32 track, i32 shift) { return (i32{indices[track]} << shift) + indices[track + 4]; };
  for (i32 track = 0; track < 4; ++track) {
    switch (bits) {
      case 20:
        decode_1p(indices[track], 4, 0, pos);
        add_pulses(pos, 1, track, code);
        break;
      case 36:
        decode_2p(indices[track], 4, 0, pos);
        add_pulses(pos, 2, track, code);
        break;
      case 44:
        if (track < 2) {
          decode_3p(indices[track], 4, 0, pos);
          add_pulses(pos, 3, track, code);
        } else {
          decode_2p(indices[track], 4, 0, pos);
          add_pulses(pos, 2, track, code);
        }
        break;
      case 52:
        decode_3p(indices[track], 4, 0, pos);
        add_pulses(pos, 3, track, code);
        break;
      case 64:
        decode_4p(joined(track, 14), 4, 0, pos);
        add_pulses(pos, 4, track, code);
        break;
      case 72:
        if (track < 2) {
          decode_5p(joined(track, 10), 4, 0, pos);
          add_pulses(pos, 5, track, code);
        } else {
          decode_4p(joined(track, 14), 4, 0, pos);
          add_pulses(pos, 4, track, code);
        }
        break;
      case 88:
        decode_6p(joined(track, 11), 4, 0, pos);
        add_pulses(pos, 6, track, code);
        break;
      default:
        return;
    }
  }
}

void predict_pitch(i16* excitation, i16 t0, i16 fraction, i32 length, bool saturating) noexcept {
  constexpr i32 kHalfLength = 16;
  const i16* x = excitation - t0;
  i32 phase = -fraction;
  if (phase < 0) {
    phase += 4;
    --x;
  }
  x -= kHalfLength - 1;
  const i16* filter = t::pitch_interpolation + (3 - phase) * 2 * kHalfLength;
  for (i32 j = 0; j < length; ++j) {
    i64 sum = 0x2000;
    for (i32 i = 0; i < 2 * kHalfLength; ++i) sum += i32{x[j + i]} * filter[i];
    // Summing wide and wrapping once equals the peer's wrapping int sum.
    excitation[j] = saturating ? static_cast<i16>(std::clamp<i64>(sum >> 14, -32768, 32767))
                               : static_cast<i16>(wrap(sum) >> 14);
  }
}

void conceal_lag(state& s, i16& t0, bool unusable) noexcept {
  constexpr i16 kOneThird = 10923;
  constexpr i16 kOneFifth = 6554;
  const i16* gains = s.gains.pitch_history2;
  const i16* lags = s.lag_history;
  const i16 last_gain = gains[4];
  const i16 second_last_gain = gains[3];
  const i16 last_lag = lags[0];
  const i16 min_lag = *std::min_element(lags, lags + 5);
  const i16 max_lag = *std::max_element(lags, lags + 5);
  const i16 min_gain = *std::min_element(gains, gains + 5);
  const i16 lag_spread = sub(max_lag, min_lag);
  // A random lag around the upper history, within the history's range.
  auto random_lag = [&]() {
    i16 sorted[5] = {lags[0], lags[1], lags[2], lags[3], lags[4]};
    std::sort(sorted, sorted + 5);
    i16 spread = sub(sorted[4], sorted[2]);
    if (spread > 40) spread = 40;
    const i16 d = random(s.lag_seed);
    const i16 d2 = mult(static_cast<i16>(spread >> 1), d);
    return add(mult(add(add(sorted[2], sorted[3]), sorted[4]), kOneThird), d2);
  };
  auto clamp_lag = [&]() {
    if (t0 > max_lag) t0 = max_lag;
    if (t0 < min_lag) t0 = min_lag;
  };
  if (unusable) {
    if (min_gain > 8192 && lag_spread < 10) {
      t0 = s.old_pitch_lag;
    } else if (last_gain > 8192 && second_last_gain > 8192) {
      t0 = lags[0];
    } else {
      t0 = random_lag();
    }
    clamp_lag();
    return;
  }
  i16 mean_lag = 0;
  for (i32 i = 0; i < 5; ++i) mean_lag = add(mean_lag, lags[i]);
  mean_lag = mult(mean_lag, kOneFifth);
  const i32 above_max = t0 - max_lag;
  const i32 from_last = t0 - last_lag;
  const bool keep = (lag_spread < 10 && t0 > min_lag - 5 && above_max < 5) ||
                    (last_gain > 8192 && second_last_gain > 8192 && from_last + 10 > 0 && from_last < 10) ||
                    (min_gain < 6554 && last_gain == min_gain && t0 > min_lag && t0 < max_lag) ||
                    (lag_spread < 70 && t0 > min_lag && t0 < max_lag) || (t0 > mean_lag && t0 < max_lag);
  if (keep) return;
  if ((min_gain > 8192 && lag_spread < 10) || (last_gain > 8192 && second_last_gain > 8192)) {
    t0 = lags[0];
  } else {
    t0 = random_lag();
  }
  clamp_lag();
}

i16 decode_gains(state& s, i16 index, i32 bits, const i16* code, bool bad, bool previous_bad, i32 bad_state,
                 bool unusable, i32& code_gain) noexcept {
  gain_memory& g = s.gains;
  const i32 level = bad_state < 0 ? 0 : bad_state > 6 ? 6 : bad_state;
  i16 exp = 0;
  i32 energy = dot_product(code, code, kSubframe, exp);
  exp = static_cast<i16>(exp - 24);
  inverse_sqrt(energy, exp);
  const i16 innovation_gain = high(shl32(energy, static_cast<i16>(exp - 3)));  // Q12

  if (bad) {
    const i16 pitch = median5(g.pitch_history);
    g.past_pitch_gain = pitch > 15565 ? i16{15565} : pitch;
    const i16 pitch_gain = mult(unusable ? kPitchDownUnusable[level] : kPitchDownUsable[level], g.past_pitch_gain);
    const i16 median_code = median5(g.code_history);
    if (s.vad_history > 2) {
      g.past_code_gain = median_code;
    } else {
      g.past_code_gain = mult(unusable ? kCodeDownUnusable[level] : kCodeDownUsable[level], median_code);
    }
    // The peer averages the four past energies with weight 1/8 each and
    // keeps the oldest one in place.
    const i32 sum = i32{g.past_energy[3]} + g.past_energy[2] + g.past_energy[1] + g.past_energy[0];
    i16 energy_q10 = static_cast<i16>(static_cast<i16>(sum >> 3) - 3072);
    if (energy_q10 < -14336) energy_q10 = -14336;
    g.past_energy[2] = g.past_energy[1];
    g.past_energy[1] = g.past_energy[0];
    g.past_energy[0] = energy_q10;
    shift_in(g.code_history, g.past_code_gain);
    shift_in(g.pitch_history, g.past_pitch_gain);
    code_gain = mul32(g.past_code_gain, innovation_gain);
    return pitch_gain;
  }

  i32 sum = shl32(deposit_high(30), 8);
  for (i32 i = 0; i < 4; ++i) sum = mac32(sum, kEnergyPrediction[i], g.past_energy[i]);
  i16 predicted = high(sum);                                   // Q8
  const dpf exponent = to_dpf((i32{predicted} * 5443) >> 7);  // * log2(10)/20
  predicted = static_cast<i16>(power2(14, exponent.lo));
  const i16 predicted_exp = static_cast<i16>(exponent.hi - 14);
  const i16* table = bits == 6 ? t::gain_6bit : t::gain_7bit;
  const i32 entry = (index & (bits == 6 ? 63 : 127)) * 2;
  const i16 pitch_gain = table[entry];
  const i16 quantized_code = table[entry + 1];  // Q11
  code_gain = shl32(mul32(quantized_code, predicted), static_cast<i16>(predicted_exp + 4));
  if (previous_bad) {
    const i32 limit = mul32(g.previous_code_gain, 5120);
    if (code_gain > limit && code_gain > 6553600) code_gain = limit;
  }
  g.past_code_gain = round(shl32(code_gain, 3));
  g.past_pitch_gain = pitch_gain;
  g.previous_code_gain = g.past_code_gain;
  // The peer's history shift copies through a temporary that lags one step:
  // element 0 takes element 1 and elements 1 to 3 keep their values.
  g.code_history[0] = g.code_history[1];
  g.pitch_history[0] = g.pitch_history[1];
  g.pitch_history2[0] = g.pitch_history2[1];
  g.code_history[4] = g.past_code_gain;
  g.pitch_history[4] = pitch_gain;
  g.pitch_history2[4] = pitch_gain;
  code_gain = shl32(mul_dpf_16(to_dpf(code_gain), innovation_gain), 3);
  g.past_energy[3] = g.past_energy[2];
  g.past_energy[2] = g.past_energy[1];
  g.past_energy[1] = g.past_energy[0];
  i16 log_exp = 0;
  i16 log_fraction = 0;
  log2(quantized_code, log_exp, log_fraction);
  const i32 energy_db = mul_dpf_16({static_cast<i16>(log_exp - 11), log_fraction}, 24660);  // * 20*log10(2) in Q12
  g.past_energy[0] = static_cast<i16>(energy_db >> 3);
  return pitch_gain;
}

i16 voice_factor(const i16* excitation, i16 exc_scale, i16 pitch_gain, const i16* code, i16 code_gain) noexcept {
  i16 exp1 = 0;
  i16 energy1 = high(dot_product(excitation, excitation, kSubframe, exp1));
  exp1 = sub(exp1, static_cast<i16>(exc_scale * 2));
  const i32 gain_squared = mul32(pitch_gain, pitch_gain);
  i16 exp = normalize(gain_squared);
  energy1 = mult(energy1, high(wrap_shl(gain_squared, exp)));
  exp1 = static_cast<i16>(exp1 - (exp + 10));
  i16 exp2 = 0;
  i16 energy2 = high(dot_product(code, code, kSubframe, exp2));
  exp = normalize16(code_gain);
  i16 gain = shl(code_gain, exp);
  gain = mult(gain, gain);
  energy2 = mult(energy2, gain);
  exp2 = static_cast<i16>(exp2 - (exp << 1));
  const i32 i = exp1 - exp2;
  if (i >= 0) {
    energy1 = static_cast<i16>(energy1 >> 1);
    energy2 = static_cast<i16>(energy2 >> std::min<i32>(i + 1, 31));
  } else {
    energy1 = static_cast<i16>(energy1 >> std::min<i32>(1 - i, 31));
    energy2 = static_cast<i16>(energy2 >> 1);
  }
  i16 difference = static_cast<i16>(energy1 - energy2);
  energy1 = static_cast<i16>(energy1 + energy2 + 1);
  if (difference >= 0) return divide(difference, energy1);
  return negate(divide(negate(difference), energy1));
}

void disperse_phase(i16 code_gain, i16 pitch_gain, i16* code, i32 level, i16* memory) noexcept {
  constexpr i16 kPitch06 = 9830;   // 0.6 in Q14
  constexpr i16 kPitch09 = 14746;  // 0.9 in Q14
  i16& previous_state = memory[0];
  i16& previous_code_gain = memory[1];
  i16* previous_pitch_gains = memory + 2;
  i32 state = pitch_gain < kPitch06 ? 0 : pitch_gain < kPitch09 ? 1 : 2;
  for (i32 i = 5; i > 0; --i) previous_pitch_gains[i] = previous_pitch_gains[i - 1];
  previous_pitch_gains[0] = pitch_gain;
  if (sub(code_gain, previous_code_gain) > shl(previous_code_gain, 1)) {
    if (state < 2) ++state;  // onset
  } else {
    i32 weak = 0;
    for (i32 i = 0; i < 6; ++i) {
      if (previous_pitch_gains[i] < kPitch06) ++weak;
    }
    if (weak > 2) state = 0;
    if (state > previous_state + 1) --state;
  }
  previous_code_gain = code_gain;
  previous_state = static_cast<i16>(state);
  state += level;
  if (state >= 2) return;
  const i16* response = state == 0 ? t::dispersion_high : t::dispersion_low;
  i16 spread[2 * kSubframe] = {};
  for (i32 i = 0; i < kSubframe; ++i) {
    if (code[i] == 0) continue;
    for (i32 j = 0; j < kSubframe; ++j) spread[i + j] = add(spread[i + j], mult_round(code[i], response[j]));
  }
  for (i32 i = 0; i < kSubframe; ++i) code[i] = add(spread[i], spread[i + kSubframe]);
}

void adjust_gain(const i16* in, i16* out) noexcept {
  i16 v = static_cast<i16>(out[0] >> 2);
  i32 sum = wrap_shl(i32{v} * v, 1);
  for (i32 i = 1; i < kSubframe; ++i) {
    v = static_cast<i16>(out[i] >> 2);
    sum = mac32(sum, v, v);
  }
  if (sum == 0) return;
  i16 exp = static_cast<i16>(normalize(sum) - 1);
  const i16 gain_out = round(wrap_shl(sum, exp & 31));
  v = static_cast<i16>(in[0] >> 2);
  sum = mul32(v, v);
  for (i32 i = 1; i < kSubframe; ++i) {
    v = static_cast<i16>(in[i] >> 2);
    sum = mac32(sum, v, v);
  }
  i16 gain = 0;
  if (sum != 0) {
    const i16 shift = normalize(sum);
    const i16 gain_in = round(wrap_shl(sum, shift));
    exp = static_cast<i16>(exp - shift);
    i32 ratio = divide(gain_out, gain_in);
    ratio = shl32(ratio, 7);
    ratio = shr32(ratio, exp);
    gain = round(shl32(inverse_sqrt(ratio), 9));
  }
  for (i32 i = 0; i < kSubframe; ++i) out[i] = high(shl32(i32{out[i]} * gain, 3));
}

}  // namespace orv::amrwb_core
