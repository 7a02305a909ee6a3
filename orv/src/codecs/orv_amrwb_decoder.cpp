// orv_amrwb_decoder.cpp: the AMR-WB decoder's frame (see
// orv_amrwb_decoder_core.h) and its codec interface (orv_amrwb_decoder.h).
#include "orv_amrwb_decoder.h"

#include <algorithm>
#include <memory>

#include "orv_amrwb_decoder_core.h"
#include "orv_amrwb_fixed.h"

namespace orv {
namespace amrwb_core {
namespace {

using namespace amrwb_fixed;

constexpr i16 kInitialIsp[kOrder] = {32138, 30274,  27246,  23170,  18205,  12540,  6393,   0,
                                     -6393, -12540, -18205, -23170, -27246, -30274, -32138, 1475};
constexpr i16 kInitialIsf[kOrder] = {1024, 2048,  3072,  4096,  5120,  6144,  7168,  8192,
                                     9216, 10240, 11264, 12288, 13312, 14336, 15360, 3840};
// Weight of the new ISFs per subframe: 0.45, 0.8, 0.96, 1.0 (Q15).
constexpr i16 kInterpolation[kSubframes] = {14746, 26214, 31457, 32767};
constexpr i16 kPitchSharpening = 27853;  // 0.85
constexpr i16 kPitchMin = 34;
constexpr i16 kPitchHalfResolution = 128;
constexpr i16 kPitchFullResolution9 = 160;
constexpr i16 kPitchFullResolution8 = 92;

// Reads the parameter vector in the order the reference decoder takes it.
class parameter_reader {
 public:
  explicit parameter_reader(const i16* parameters) noexcept : parameters_(parameters) {}
  i16 next() noexcept { return position_ < kAmrwbParameters ? parameters_[position_++] : i16{0}; }

 private:
  const i16* parameters_;
  i32 position_ = 0;
};

struct lag {
  i16 integer;
  i16 fraction;
};

// Absolute lag of subframes 1 (and 3 above 8.85 kbit/s).
lag decode_absolute_lag(i16 index, bool eight_bits) noexcept {
  if (eight_bits) {
    if (index < (kPitchFullResolution8 - kPitchMin) * 2) {
      const i16 t0 = static_cast<i16>(kPitchMin + (index >> 1));
      return {t0, static_cast<i16>((index - ((t0 - kPitchMin) << 1)) << 1)};
    }
    return {static_cast<i16>(index + kPitchFullResolution8 - (kPitchFullResolution8 - kPitchMin) * 2), 0};
  }
  if (index < (kPitchHalfResolution - kPitchMin) * 4) {
    const i16 t0 = static_cast<i16>(kPitchMin + (index >> 2));
    return {t0, static_cast<i16>(index - ((t0 - kPitchMin) << 2))};
  }
  if (index < (kPitchHalfResolution - kPitchMin) * 4 + (kPitchFullResolution9 - kPitchHalfResolution) * 2) {
    const i16 rest = static_cast<i16>(index - (kPitchHalfResolution - kPitchMin) * 4);
    const i16 t0 = static_cast<i16>(kPitchHalfResolution + (rest >> 1));
    return {t0, static_cast<i16>((rest - ((t0 - kPitchHalfResolution) << 1)) << 1)};
  }
  return {static_cast<i16>(index + kPitchFullResolution9 - (kPitchHalfResolution - kPitchMin) * 4 -
                           (kPitchFullResolution9 - kPitchHalfResolution) * 2),
          0};
}

void interpolate_isf(const i16* old_isf, const i16* isf, i32 subframe, i16* out) noexcept {
  const i16 weight = kInterpolation[subframe];
  for (i32 i = 0; i < kOrder; ++i) {
    out[i] = round(mac32(mul32(old_isf[i], static_cast<i16>(32767 - weight)), isf[i], weight));
  }
}

void decode_comfort_noise_frame(state& s, i16 bits, amrwb_dtx_state next, const i16* parameters, bool bad,
                                i16* out) noexcept {
  i16 excitation[kFrame];
  i16 isf[kOrder];
  i16 isp[kOrder];
  i16 a[kOrder + 1];
  comfort_noise(s.comfort_noise, excitation, next, isf, parameters);
  isf_to_isp(isf, isp, kOrder);
  isp_to_lp(isp, a, kOrder, true);
  i16 old_isf[kOrder];
  std::copy(s.isf_old, s.isf_old + kOrder, old_isf);
  for (i32 subframe = 0; subframe < kSubframes; ++subframe) {
    i16 high_band_isf[kOrder16k];
    interpolate_isf(old_isf, isf, subframe, high_band_isf);
    synthesize(a, excitation + subframe * kSubframe, 0, out + subframe * kSubframe16k, 1, high_band_isf, bits,
               false, s, bad);
  }
  reset(s, false);
  std::copy(isf, isf + kOrder, s.isf_old);
  s.bad_frames.previous_bad_frame = bad ? 1 : 0;
  s.comfort_noise.receive.global_state = next;
}

}  // namespace

void reset(state& s, bool all) noexcept {
  std::fill(std::begin(s.old_excitation), std::end(s.old_excitation), i16{0});
  std::fill(std::begin(s.past_isf_residual), std::end(s.past_isf_residual), i16{0});
  s.old_pitch_lag = 64;
  s.first_frame = 1;
  s.code_gain_threshold = 0;
  s.code_tilt = 0;
  std::fill(std::begin(s.dispersion_memory), std::end(s.dispersion_memory), i16{0});
  s.old_scale = kMaxScale;
  std::fill(std::begin(s.subframe_scales), std::end(s.subframe_scales), kMaxScale);
  if (!all) return;
  s.gains = gain_memory();
  std::fill(std::begin(s.gains.past_energy), std::end(s.gains.past_energy), i16{-14336});
  std::fill(std::begin(s.upsampling_memory), std::end(s.upsampling_memory), i16{0});
  std::fill(std::begin(s.band_pass_memory), std::end(s.band_pass_memory), i16{0});
  std::fill(std::begin(s.low_pass_7k_memory), std::end(s.low_pass_7k_memory), i16{0});
  std::fill(std::begin(s.high_pass_50_memory), std::end(s.high_pass_50_memory), i16{0});
  std::fill(std::begin(s.high_pass_400_memory), std::end(s.high_pass_400_memory), i16{0});
  std::fill(std::begin(s.lag_history), std::end(s.lag_history), i16{64});
  std::copy(kInitialIsp, kInitialIsp + kOrder, s.isp_old);
  std::copy(kInitialIsf, kInitialIsf + kOrder, s.isf_old);
  for (i32 i = 0; i < kIsfHistory; ++i) std::copy(kInitialIsf, kInitialIsf + kOrder, s.isf_buffer + i * kOrder);
  s.deemphasis_memory = 0;
  s.code_seed = 21845;
  s.high_band_seed = 21845;
  s.lag_seed = 21845;
  s.bad_frames = amrwb_bad_frame_counters();
  std::fill(std::begin(s.high_band_synthesis_memory), std::end(s.high_band_synthesis_memory), i16{0});
  std::fill(std::begin(s.synthesis_high), std::end(s.synthesis_high), i16{0});
  std::fill(std::begin(s.synthesis_low), std::end(s.synthesis_low), i16{0});
  reset_comfort_noise(s.comfort_noise);
  s.vad_history = 0;
}

void decode_frame(state& s, i32 mode, const i16* parameters, amrwb_rx_type rx_type, i16* out) noexcept {
  const i16 bits = bits_of_mode(mode);
  comfort_noise_state& cn = s.comfort_noise;
  const amrwb_dtx_state previous_global = cn.receive.global_state;
  const amrwb_dtx_state next = amrwb_dtx_receive(cn.receive, rx_type);
  const amrwb_frame_condition condition = amrwb_condition_of(rx_type);
  const bool bad = condition != amrwb_frame_condition::good;
  const bool unusable = condition == amrwb_frame_condition::bad_unusable;
  amrwb_count_bad_frame(s.bad_frames, bad, previous_global);

  if (next != amrwb_dtx_state::speech) {
    decode_comfort_noise_frame(s, bits, next, parameters, bad, out);
    return;
  }

  parameter_reader reader(parameters);
  amrwb_count_voice_activity(s.vad_history, cn.receive.non_speech_frames, bad, reader.next());

  i16 old_excitation_buffer[kFrame + 1 + kPastExcitation];
  std::copy(s.old_excitation, s.old_excitation + kPastExcitation, old_excitation_buffer);
  i16* excitation = old_excitation_buffer + kPastExcitation;

  i16 isf[kOrder];
  i16 indices[8];
  if (bits <= kBits[0]) {
    for (i32 i = 0; i < 5; ++i) indices[i] = reader.next();
    decode_isf_36(indices, isf, s, bad);
  } else {
    for (i32 i = 0; i < 7; ++i) indices[i] = reader.next();
    decode_isf_46(indices, isf, s, bad);
  }
  i16 isp[kOrder];
  isf_to_isp(isf, isp, kOrder);
  if (s.first_frame != 0) {
    s.first_frame = 0;
    std::copy(isp, isp + kOrder, s.isp_old);
  }
  i16 a[kSubframes * (kOrder + 1)];
  interpolate_isp(s.isp_old, isp, a);
  std::copy(isp, isp + kOrder, s.isp_old);

  // Stability of the LP filter from the ISF distance to the last frame.
  i32 distance = 0;
  for (i32 i = 0; i < kOrder - 1; ++i) {
    const i16 d = sub(isf[i], s.isf_old[i]);
    distance = mac32(distance, d, d);
  }
  i16 stability = static_cast<i16>(20480 - mult(high(shl32(distance, 8)), 26214));
  stability = shl(stability, 1);
  if (stability < 0) stability = 0;
  i16 old_isf[kOrder];
  std::copy(s.isf_old, s.isf_old + kOrder, old_isf);
  std::copy(isf, isf + kOrder, s.isf_old);

  i16 t0_min = 0;
  i16 scale = 0;
  for (i32 subframe = 0; subframe < kSubframes; ++subframe) {
    const i32 start = subframe * kSubframe;
    i16* exc = excitation + start;
    const bool absolute = subframe == 0 || (subframe == 2 && bits > kBits[0]);
    lag pitch{};
    if (absolute) {
      pitch = decode_absolute_lag(reader.next(), bits <= kBits[1]);
      t0_min = static_cast<i16>(pitch.integer - 8);
      if (t0_min < kPitchMin) t0_min = kPitchMin;
      if (t0_min + 15 > kPitchMax) t0_min = kPitchMax - 15;
    } else if (bits <= kBits[1]) {
      const i16 index = reader.next();
      pitch.integer = static_cast<i16>(t0_min + (index >> 1));
      pitch.fraction = static_cast<i16>((index - ((pitch.integer - t0_min) << 1)) << 1);
    } else {
      const i16 index = reader.next();
      pitch.integer = static_cast<i16>(t0_min + (index >> 2));
      pitch.fraction = static_cast<i16>(index - ((pitch.integer - t0_min) << 2));
    }
    if (bad) {
      conceal_lag(s, pitch.integer, unusable);
      pitch.fraction = 0;
    }
    // A lag from a damaged frame stays inside the past excitation.
    pitch.integer = std::clamp<i16>(pitch.integer, kPitchMin, kPitchMax);
    predict_pitch(exc, pitch.integer, pitch.fraction, kSubframe + 1);

    const bool filtered = unusable ? false : bits <= kBits[1] ? true : reader.next() == 0;
    i16 code[kSubframe];
    if (filtered) {
      for (i32 i = 0; i < kSubframe; ++i) {
        const i32 sum = (i32{exc[i - 1]} + exc[i + 1]) * 5898 + i32{exc[i]} * 20972;
        code[i] = round(wrap_shl(sum, 1));
      }
      std::copy(code, code + kSubframe, exc);
    }

    if (unusable) {
      for (i32 i = 0; i < kSubframe; ++i) code[i] = static_cast<i16>(random(s.code_seed) >> 3);
    } else if (bits <= kBits[0]) {
      decode_codebook_12bit(reader.next(), code);
    } else {
      static constexpr i8 kCodebookBits[9] = {0, 20, 36, 44, 52, 64, 72, 88, 88};
      static constexpr i8 kIndexCount[9] = {0, 4, 4, 4, 4, 8, 8, 8, 8};
      const i32 m = std::clamp(mode, 1, 8);
      for (i32 i = 0; i < kIndexCount[m]; ++i) indices[i] = reader.next();
      decode_codebook(indices, kCodebookBits[m], code);
    }
    for (i32 i = kSubframe - 1; i > 0; --i) code[i] = round(msu32(deposit_high(code[i]), code[i - 1], s.code_tilt));
    const i16 sharpening_lag = static_cast<i16>(pitch.integer + (pitch.fraction > 2 ? 1 : 0));
    for (i32 i = sharpening_lag; i < kSubframe; ++i) {
      code[i] = round(mac32(deposit_high(code[i]), code[i - sharpening_lag], kPitchSharpening));
    }

    const i32 gain_bits = bits <= kBits[1] ? 6 : 7;
    i32 code_gain32 = 0;
    const i16 pitch_gain = decode_gains(s, reader.next(), gain_bits, code, bad, s.bad_frames.previous_bad_frame != 0,
                                        s.bad_frames.state, unusable, code_gain32);

    // The largest scaling the last subframes allow, applied to the whole
    // excitation buffer so that the synthesis keeps its precision.
    i16 max_scale = *std::min_element(s.subframe_scales, s.subframe_scales + 4);
    if (max_scale > kMaxScale) max_scale = kMaxScale;
    scale = 0;
    i32 scaled_gain = code_gain32;
    while (scaled_gain < 0x08000000 && scale < max_scale) {
      scaled_gain = wrap_shl(scaled_gain, 1);
      ++scale;
    }
    i16 code_gain = round(scaled_gain);
    scale_signal(exc - kPastExcitation, kPastExcitation + kSubframe, static_cast<i16>(scale - s.old_scale));
    s.old_scale = scale;

    if (!bad) {
      for (i32 i = 4; i > 0; --i) s.lag_history[i] = s.lag_history[i - 1];
      s.lag_history[0] = pitch.integer;
      s.old_pitch_lag = pitch.integer;
    }

    i16 exc2[kSubframe];
    for (i32 i = 0; i < kSubframe; ++i) exc2[i] = static_cast<i16>((exc[i] + (exc[i] != 32767 ? 4 : 0)) >> 3);
    i16 sharpened[kSubframe];
    i16 sharpening = 0;
    if (bits <= kBits[1]) {
      sharpening = shl(pitch_gain, 1);
      if (sharpening > 16384) {
        for (i32 i = 0; i < kSubframe; ++i) {
          const i16 v = mult(exc2[i], sharpening);
          sharpened[i] = round(mul32(v, pitch_gain) >> 1);
        }
      }
    }
    const i16 voicing = voice_factor(exc2, -3, pitch_gain, code, code_gain);
    s.code_tilt = static_cast<i16>((voicing >> 2) + 8192);

    std::copy(exc, exc + kSubframe, exc2);
    i32 largest = 1;
    for (i32 i = 0; i < kSubframe; ++i) {
      i32 sum = shl32(mul32(code[i], code_gain), 5);
      sum = shl32(mac32(sum, exc[i], pitch_gain), 1);
      const i16 v = round(sum);
      exc[i] = v;
      const i16 m = static_cast<i16>(v - (v < 0));
      largest |= m ^ (m >> 15);
    }
    s.subframe_scales[3] = s.subframe_scales[2];
    s.subframe_scales[2] = s.subframe_scales[1];
    s.subframe_scales[1] = s.subframe_scales[0];
    s.subframe_scales[0] = static_cast<i16>(add(normalize16(static_cast<i16>(largest)), scale) - 1);

    const i32 dispersion = bits <= kBits[0] ? 0 : bits <= kBits[1] ? 1 : 2;
    disperse_phase(high(code_gain32), pitch_gain, code, dispersion, s.dispersion_memory);

    // Noise enhancer: on noisy, stable frames the code gain moves 1.5 dB
    // towards a slowly following threshold.
    const i16 noisiness = mult(stability, static_cast<i16>(16384 - (voicing >> 1)));
    i32 threshold = code_gain32;
    if (threshold < s.code_gain_threshold) {
      threshold = wrap(i64{threshold} + wrap_shl(mul_32_16(code_gain32, 6226), 1));
      if (threshold > s.code_gain_threshold) threshold = s.code_gain_threshold;
    } else {
      threshold = wrap_shl(mul_32_16(code_gain32, 27536), 1);
      if (threshold < s.code_gain_threshold) threshold = s.code_gain_threshold;
    }
    s.code_gain_threshold = threshold;
    code_gain32 = wrap_shl(mul_32_16(code_gain32, static_cast<i16>(32767 - noisiness)), 1);
    code_gain32 = add32(code_gain32, wrap_shl(mul_32_16(threshold, noisiness), 1));

    // Pitch enhancer: high-pass the code on voiced frames.
    const i16 enhance = static_cast<i16>((voicing >> 3) + 4096);
    code_gain = round(shl32(code_gain32, scale));
    for (i32 i = 0; i < kSubframe; ++i) {
      i32 sum = deposit_high(code[i]);
      if (i == 0) {
        sum = msu32(sum, code[1], enhance);
      } else if (i == kSubframe - 1) {
        sum = msu32(sum, code[kSubframe - 2], enhance);
      } else {
        sum = msu32(sum, static_cast<i16>(code[i + 1] + code[i - 1]), enhance);
      }
      sum = shl32(mul32(round(sum), code_gain), 5);
      sum = shl32(mac32(sum, exc2[i], pitch_gain), 1);
      exc2[i] = round(sum);
    }
    if (bits <= kBits[1] && sharpening > 16384) {
      for (i32 i = 0; i < kSubframe; ++i) sharpened[i] = add(sharpened[i], exc2[i]);
      adjust_gain(exc2, sharpened);
      std::copy(sharpened, sharpened + kSubframe, exc2);
    }
    i16 high_band_isf[kOrder16k];
    if (bits <= kBits[0]) {
      interpolate_isf(old_isf, isf, subframe, high_band_isf);
    } else {
      std::fill(s.high_band_synthesis_memory, s.high_band_synthesis_memory + (kOrder16k - kOrder), i16{0});
    }
    const i16 high_band_gain = bits >= kBits[8] ? reader.next() : i16{0};
    synthesize(a + subframe * (kOrder + 1), exc2, scale, out + subframe * kSubframe16k, high_band_gain,
               high_band_isf, bits, true, s, bad);
  }

  std::copy(old_excitation_buffer + kFrame, old_excitation_buffer + kFrame + kPastExcitation, s.old_excitation);
  scale_signal(excitation, kFrame, static_cast<i16>(-scale));
  record_speech_frame(cn, isf, excitation);
  cn.receive.global_state = next;
  s.bad_frames.previous_bad_frame = bad ? 1 : 0;
}

}  // namespace amrwb_core

struct amrwb_decoder {
  i16 homed = 1;
  i16 previous_mode = 0;
  amrwb_core::state core;
};

amrwb_decoder* amrwb_decoder_create() {
  auto decoder = std::make_unique<amrwb_decoder>();
  amrwb_core::reset(decoder->core, true);
  return decoder.release();
}

void amrwb_decoder_destroy(amrwb_decoder** handle) noexcept {
  if (handle != nullptr) delete *handle;
}

i32 amrwb_decode(amrwb_decoder** handle, array_ref<i16> out, array_const_ref<u8> frame,
                 amrwb_frame_indicator indicator) noexcept {
  if (out.size() < kAmrwbFrameSamples) return 0;
  amrwb_decoder* decoder = handle != nullptr ? *handle : nullptr;
  if (decoder == nullptr) {
    std::fill(out.data(), out.data() + kAmrwbFrameSamples, i16{0});
    return 0;
  }
  amrwb_unpacked_frame unpacked;
  amrwb_unpack_frame(frame, indicator, unpacked);
  const amrwb_frame_modes modes = amrwb_select_modes(unpacked, decoder->previous_mode);
  const array_const_ref<i16> parameters(unpacked.parameters, kAmrwbParameters);
  const bool nothing = unpacked.rx_type == amrwb_rx_type::speech_lost || unpacked.rx_type == amrwb_rx_type::no_data;
  bool homing = false;
  if (decoder->homed != 0 && !nothing) homing = amrwb_is_homing_first_subframe(parameters, modes.decode);
  if (homing) {
    std::fill(out.data(), out.data() + kAmrwbFrameSamples, i16{0x0008});
  } else {
    amrwb_core::decode_frame(decoder->core, modes.decode, unpacked.parameters, unpacked.rx_type, out.data());
  }
  for (i32 i = 0; i < kAmrwbFrameSamples; ++i) out[i] = static_cast<i16>(out[i] & 0xfffc);
  if (decoder->homed == 0 && !nothing) homing = amrwb_is_homing_frame(parameters, modes.decode);
  if (homing) amrwb_core::reset(decoder->core, true);
  decoder->homed = homing ? 1 : 0;
  decoder->previous_mode = modes.kept;
  return unpacked.octets;
}

}  // namespace orv
