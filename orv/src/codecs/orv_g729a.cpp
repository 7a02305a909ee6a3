// The frame format, the decoder with its concealment of erased frames
// (G.729 4.4), the Annex A postfilter and the output high-pass filter. The
// encoder is in orv_g729a_encoder.cpp.
#include "orv_g729a.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "orv_g729a_common.h"
#include "orv_g729a_tables.h"

namespace orv::g729a {

using namespace detail;

namespace {

// The decoder's excitation is limited to the 16-bit range, as the
// fixed-point reference saturates it: frames that no encoder makes (pitch
// gains above 1 on every subframe) would otherwise grow the float state to
// infinity and silence the stream for good.
constexpr float excitation_limit = 32767.0f;

i16 next_random(i16& seed) {
  seed = static_cast<i16>(static_cast<u16>(static_cast<u16>(seed) * 31821u + 13849u));
  return seed;
}

// Delay of a subframe from its index; `t0` holds subframe 1's integer
// delay when decoding subframe 2.
void decode_delay(int index, bool first, int& t0, int& fraction) {
  if (first) {
    if (index < 197) {
      t0 = (index + 2) / 3 + 19;
      fraction = index - t0 * 3 + 58;
    } else {
      t0 = index - 112;
      fraction = 0;
    }
    return;
  }
  const int i = (index + 2) / 3 - 1;
  t0 = i + second_range_start(t0);
  fraction = index - 2 - i * 3;
}

// Long-term postfilter on the residual of A(z/0.55): the integer delay of
// the greatest correlation around t, gain 0.5 scaled by the prediction.
void pitch_postfilter(const float* r, int t, float* out) {
  int low = t - 3;
  int high = low + 6;
  if (high > pitch_max) {
    high = pitch_max;
    low = high - 6;
  }
  float best = -3.4e38f;
  int delay = low;
  for (int d = low; d <= high; ++d) {
    float c = 0.0f;
    for (int j = 0; j < subframe; ++j) c += r[j] * r[j - d];
    if (c > best) {
      best = c;
      delay = d;
    }
  }
  float energy_delayed = 0.5f, energy = 0.5f;
  for (int j = 0; j < subframe; ++j) {
    energy_delayed += r[j - delay] * r[j - delay];
    energy += r[j] * r[j];
  }
  if (best < 0.0f) best = 0.0f;
  // Below 3 dB of prediction gain the filter is off.
  if (best * best < energy_delayed * energy * 0.5f) {
    for (int j = 0; j < subframe; ++j) out[j] = r[j];
    return;
  }
  float g0, g;
  if (best > energy_delayed) {
    g0 = 2.0f / 3.0f;
    g = 1.0f / 3.0f;
  } else {
    best *= 0.5f;
    g = best / (best + energy_delayed);
    g0 = 1.0f - g;
  }
  for (int j = 0; j < subframe; ++j) out[j] = g0 * r[j] + g * r[j - delay];
}

// Postfilter of one subframe (Annex A 4.2): long-term filter, tilt
// compensation, A(z/0.55)/A(z/0.7), adaptive gain control.
void postfilter(state::decoder_part& d, const float* a, int t, float* synth, float* out) {
  float numerator[order + 1], denominator[order + 1];
  weight_lp(a, 0.55f, numerator);
  weight_lp(a, 0.7f, denominator);
  float* r = d.residual + pitch_max;
  residual(numerator, synth, r, subframe);
  float filtered[subframe];
  pitch_postfilter(r, t, filtered);

  // Tilt from the first 22 samples of the impulse response of the short-term
  // filter.
  constexpr int response_length = 22;
  float h[response_length] = {};
  for (int i = 0; i <= order; ++i) h[i] = numerator[i];
  float zero[order] = {};
  synthesis(denominator, h, h, response_length, zero, false);
  float r0 = 0.0f, r1 = 0.0f;
  for (int i = 0; i < response_length; ++i) r0 += h[i] * h[i];
  for (int i = 0; i < response_length - 1; ++i) r1 += h[i] * h[i + 1];
  const float tilt = r1 <= 0.0f ? 0.0f : r1 * 0.8f / r0;
  const float last = filtered[subframe - 1];
  for (int i = subframe - 1; i > 0; --i) filtered[i] -= tilt * filtered[i - 1];
  filtered[0] -= tilt * d.tilt_memory;
  d.tilt_memory = last;

  synthesis(denominator, filtered, out, subframe, d.postfilter_memory, true);

  // Adaptive gain control: g(n) = 0.9 g(n-1) + 0.1 sqrt(E_in / E_out).
  float energy_out = 0.0f;
  for (int i = 0; i < subframe; ++i) energy_out += out[i] * out[i];
  if (energy_out == 0.0f) {
    d.agc_gain = 0.0f;
  } else {
    float energy_in = 0.0f;
    for (int i = 0; i < subframe; ++i) energy_in += synth[i] * synth[i];
    const float g0 = energy_in == 0.0f ? 0.0f : std::sqrt(energy_in / energy_out) * 0.1f;
    float gain = d.agc_gain;
    for (int i = 0; i < subframe; ++i) {
      gain = gain * 0.9f + g0;
      out[i] *= gain;
    }
    d.agc_gain = gain;
  }
  std::memmove(d.residual, d.residual + subframe, sizeof(float) * pitch_max);
}

// One frame; `values` is null for an erased frame.
void decode_frame(const parameters* values, std::span<i16, frame_samples> samples, state::decoder_part& d) {
  const bool erased = values == nullptr;
  float lsf[order];
  if (erased) {
    for (int i = 0; i < order; ++i) lsf[i] = d.lsf_last[i];
    repeat_lsf(d.last_switch, lsf, d.lsf_history);
  } else {
    const parameters& p = *values;
    const int switch_bit = (p[0] >> 7) & 1;
    decode_lsf(switch_bit, p[0] & 127, (p[1] >> 5) & 31, p[1] & 31, d.lsf_history, lsf);
    d.last_switch = switch_bit;
    for (int i = 0; i < order; ++i) d.lsf_last[i] = lsf[i];
  }
  float lsp[order];
  for (int i = 0; i < order; ++i) lsp[i] = std::cos(lsf[i]);
  float a[2 * (order + 1)];
  interpolate_lp(d.lsp_old, lsp, a);
  for (int i = 0; i < order; ++i) d.lsp_old[i] = lsp[i];

  float* synth = d.synthesis + order;
  float* exc = d.excitation + excitation_history;
  int delays[2];
  int t0 = d.last_delay;
  for (int sub = 0; sub < 2; ++sub) {
    const int at = sub * subframe;
    int fraction = 0;
    const bool bad_delay = erased || (sub == 0 && ((*values)[3] ^ delay_parity((*values)[2])) != 0);
    if (bad_delay) {
      t0 = d.last_delay;
      fraction = 0;
      d.last_delay = t0 + 1 > pitch_max ? pitch_max : t0 + 1;
    } else {
      decode_delay(sub == 0 ? (*values)[2] : (*values)[7], sub == 0, t0, fraction);
      d.last_delay = t0;
    }
    delays[sub] = t0;
    interpolate_excitation(exc + at, t0, fraction, subframe);

    int positions, signs;
    if (erased) {
      positions = next_random(d.seed) & 0x1fff;
      signs = next_random(d.seed) & 0xf;
    } else {
      positions = (*values)[sub == 0 ? 4 : 8];
      signs = (*values)[sub == 0 ? 5 : 9];
    }
    float code[subframe];
    decode_pulses(positions, signs, code);
    for (int i = t0; i < subframe; ++i) code[i] += d.sharpening * code[i - t0];

    if (erased) {
      d.gain_pitch *= 0.9f;
      if (d.gain_pitch > 0.9f) d.gain_pitch = 0.9f;
      d.gain_code *= 0.98f;
      float mean = 0.0f;
      for (int i = 0; i < 4; ++i) mean += d.energy_history[i];
      mean = mean * 0.25f - 4.0f;
      if (mean < -14.0f) mean = -14.0f;
      for (int i = 3; i > 0; --i) d.energy_history[i] = d.energy_history[i - 1];
      d.energy_history[0] = mean;
    } else {
      const int index = (*values)[sub == 0 ? 6 : 10];
      const int first = gain_stage1_entry[(index >> 4) & 7];
      const int second = gain_stage2_entry[index & 15];
      d.gain_pitch = gain_stage1[first][0] + gain_stage2[second][0];
      const float correction = gain_stage1[first][1] + gain_stage2[second][1];
      d.gain_code = correction * predicted_code_gain(d.energy_history, code);
      push_energy(d.energy_history, correction);
    }
    d.sharpening = sharpening_of(d.gain_pitch);

    for (int i = 0; i < subframe; ++i) {
      float e = d.gain_pitch * exc[at + i] + d.gain_code * code[i];
      if (e > excitation_limit) e = excitation_limit;
      if (e < -excitation_limit) e = -excitation_limit;
      exc[at + i] = e;
    }
    synthesis(a + sub * (order + 1), exc + at, synth + at, subframe, d.synthesis_memory, true);
  }

  float post[frame];
  for (int sub = 0; sub < 2; ++sub) {
    postfilter(d, a + sub * (order + 1), delays[sub], synth + sub * subframe, post + sub * subframe);
  }
  std::memmove(d.synthesis, d.synthesis + frame, sizeof(float) * order);
  std::memmove(d.excitation, d.excitation + frame, sizeof(float) * excitation_history);

  // Output high-pass filter (100 Hz), which also doubles the signal.
  for (int n = 0; n < frame; ++n) {
    samples[static_cast<std::size_t>(n)] = to_pcm16(filter_sample(output_filter, post[n], d.output_x, d.output_y));
  }
}

}  // namespace

void init_encoder(state& s) noexcept {
  state::encoder_part& e = s.encoder;
  e = state::encoder_part{};
  for (int i = 0; i < order; ++i) {
    e.lsp_old[i] = initial_lsp[i];
    e.lsp_old_quantized[i] = initial_lsp[i];
    for (int k = 0; k < 4; ++k) e.lsf_history[k][i] = initial_lsf[i];
  }
  for (int k = 0; k < 4; ++k) {
    e.energy_history[k] = -14.0f;
    e.taming_error[k] = 1.0f;
  }
  e.sharpening = sharpening_min;
}

void init_decoder(state& s) noexcept {
  state::decoder_part& d = s.decoder;
  d = state::decoder_part{};
  for (int i = 0; i < order; ++i) {
    d.lsp_old[i] = initial_lsp[i];
    d.lsf_last[i] = initial_lsf[i];
    for (int k = 0; k < 4; ++k) d.lsf_history[k][i] = initial_lsf[i];
  }
  for (int k = 0; k < 4; ++k) d.energy_history[k] = -14.0f;
  d.sharpening = sharpening_min;
  d.last_delay = 60;
  d.seed = 21845;
  d.agc_gain = 1.0f;
}

void decode(std::span<const u8, frame_bytes> frame, std::span<i16, frame_samples> samples, state& s) noexcept {
  const parameters values = unpack(frame);
  decode_frame(&values, samples, s.decoder);
}

void conceal(std::span<i16, frame_samples> samples, state& s) noexcept { decode_frame(nullptr, samples, s.decoder); }

i32 decode_payload(array_const_ref<u8> payload, array_ref<i16> samples, state& s) noexcept {
  const i32 frames = std::min(payload.size() / frame_bytes, samples.size() / frame_samples);
  for (i32 k = 0; k < frames; ++k) {
    decode(std::span<const u8, frame_bytes>(payload.data() + k * frame_bytes, frame_bytes),
           std::span<i16, frame_samples>(samples.data() + k * frame_samples, frame_samples), s);
  }
  return frames * frame_samples;
}

void pack(const parameters& values, std::span<u8, frame_bytes> frame) noexcept {
  for (u8& b : frame) b = 0;
  int bit = 0;
  for (std::size_t k = 0; k < values.size(); ++k) {
    for (int i = parameter_bits[k] - 1; i >= 0; --i, ++bit) {
      if (((values[k] >> i) & 1) != 0) frame[static_cast<std::size_t>(bit >> 3)] |= static_cast<u8>(0x80 >> (bit & 7));
    }
  }
}

parameters unpack(std::span<const u8, frame_bytes> frame) noexcept {
  parameters values{};
  int bit = 0;
  for (std::size_t k = 0; k < values.size(); ++k) {
    i32 v = 0;
    for (int i = 0; i < parameter_bits[k]; ++i, ++bit) {
      v = (v << 1) | ((frame[static_cast<std::size_t>(bit >> 3)] >> (7 - (bit & 7))) & 1);
    }
    values[k] = v;
  }
  return values;
}

i32 delay_parity(i32 p1) noexcept {
  i32 sum = 1;
  for (int i = 2; i < 8; ++i) sum += (p1 >> i) & 1;
  return sum & 1;
}

i16 to_pcm16(float value) noexcept {
  if (!(value == value)) return 0;
  if (value >= 32767.0f) return 32767;
  if (value <= -32768.0f) return -32768;
  // Adding or subtracting 0.5 and truncating toward zero rounds half away
  // from zero.
  return static_cast<i16>(value >= 0.0f ? value + 0.5f : value - 0.5f);
}

}  // namespace orv::g729a
