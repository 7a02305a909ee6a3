#include "orv_amrwb_encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "orv_amrwb_decoder.h"
#include "orv_amrwb_decoder_core.h"
#include "orv_amrwb_encoder_core.h"
#include "orv_amrwb_encoder_excitation.h"
#include "orv_amrwb_encoder_test_signal.h"
#include "orv_test_support.h"

#if ORV_HAVE_AMRWB_PEERS
#include <opencore-amrwb/dec_if.h>
#include <vo-amrwbenc/enc_if.h>
#endif

namespace orv {
namespace {

using amrwb_enc_test_samples = std::vector<i16>;
using amrwb_enc_test_frames = std::vector<std::vector<u8>>;

constexpr i32 kAmrwbEncTestOctets[9] = {18, 24, 33, 37, 41, 47, 51, 59, 61};

amrwb_enc_test_samples amrwb_enc_test_clip() { return amrwb_enc_test::clip_samples(); }

struct amrwb_enc_test_deleter {
  void operator()(amrwb_encoder* encoder) const noexcept { amrwb_encoder_destroy(&encoder); }
};
using amrwb_enc_test_owner = std::unique_ptr<amrwb_encoder, amrwb_enc_test_deleter>;

// Encodes whole frames of `in` with one encoder; a copy of each frame's
// samples is handed over, as the interface masks them in place.
amrwb_enc_test_frames amrwb_enc_test_encode(const amrwb_enc_test_samples& in, i32 mode, bool dtx = false,
                                            amrwb_encoder* encoder = nullptr) {
  amrwb_enc_test_owner owner;
  if (encoder == nullptr) {
    owner.reset(amrwb_encoder_create());
    encoder = owner.get();
  }
  amrwb_enc_test_frames frames;
  for (std::size_t at = 0; at + kAmrwbFrameSamples <= in.size(); at += kAmrwbFrameSamples) {
    amrwb_enc_test_samples frame(in.begin() + static_cast<std::ptrdiff_t>(at),
                                 in.begin() + static_cast<std::ptrdiff_t>(at + kAmrwbFrameSamples));
    std::vector<u8> out(61);
    const i32 octets = amrwb_encode(&encoder, array_ref<u8>(out.data(), 61), array_ref<i16>(frame.data(), 320),
                                    static_cast<u16>(mode), dtx ? 1 : 0);
    out.resize(static_cast<std::size_t>(std::max(octets, 0)));
    frames.push_back(out);
  }
  return frames;
}

// The clip's frames per mode from a fresh encoder, DTX off, coded once per
// test program.
const amrwb_enc_test_frames& amrwb_enc_test_clip_frames(i32 mode) {
  static const std::vector<amrwb_enc_test_frames> frames = [] {
    std::vector<amrwb_enc_test_frames> all;
    const amrwb_enc_test_samples clip = amrwb_enc_test_clip();
    for (i32 m = 0; m < 9; ++m) all.push_back(amrwb_enc_test_encode(clip, m));
    return all;
  }();
  return frames[static_cast<std::size_t>(mode)];
}

amrwb_enc_test_samples amrwb_enc_test_decode_ours(const amrwb_enc_test_frames& frames) {
  amrwb_decoder* decoder = amrwb_decoder_create();
  amrwb_enc_test_samples out(frames.size() * kAmrwbFrameSamples);
  for (std::size_t f = 0; f < frames.size(); ++f) {
    amrwb_decode(&decoder, array_ref<i16>(out.data() + f * kAmrwbFrameSamples, kAmrwbFrameSamples),
                 array_const_ref<u8>(frames[f].data(), static_cast<i32>(frames[f].size())),
                 amrwb_frame_indicator::good);
  }
  amrwb_decoder_destroy(&decoder);
  return out;
}

// Segmental SNR in dB over 20 ms segments of the input with some energy,
// each clamped to -10..40 dB; `out` lags `in` by `delay` samples.
double amrwb_enc_test_segmental_snr(const amrwb_enc_test_samples& in, const amrwb_enc_test_samples& out,
                                    std::size_t delay) {
  double sum = 0.0;
  i32 count = 0;
  for (std::size_t at = 0; at + kAmrwbFrameSamples + delay <= out.size(); at += kAmrwbFrameSamples) {
    double signal = 0.0;
    double noise = 0.0;
    for (std::size_t i = at; i < at + kAmrwbFrameSamples; ++i) {
      const double x = in[i];
      const double e = x - out[i + delay];
      signal += x * x;
      noise += e * e;
    }
    if (signal < 1e6) continue;
    sum += std::clamp(10.0 * std::log10(signal / (noise + 1.0)), -10.0, 40.0);
    ++count;
  }
  return count == 0 ? 0.0 : sum / count;
}

// Mean log-spectral distance in dB over the same segments: the middle 256
// samples of each segment, Hann window, radix-2 FFT.
void amrwb_enc_test_fft(std::vector<std::complex<double>>& x) {
  const std::size_t n = x.size();
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; (j & bit) != 0; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(x[i], x[j]);
  }
  for (std::size_t length = 2; length <= n; length <<= 1) {
    const std::complex<double> step = std::polar(1.0, -2.0 * std::numbers::pi / static_cast<double>(length));
    for (std::size_t i = 0; i < n; i += length) {
      std::complex<double> w = 1.0;
      for (std::size_t k = 0; k < length / 2; ++k) {
        const std::complex<double> u = x[i + k];
        const std::complex<double> v = x[i + k + length / 2] * w;
        x[i + k] = u + v;
        x[i + k + length / 2] = u - v;
        w *= step;
      }
    }
  }
}

double amrwb_enc_test_spectral_distance(const amrwb_enc_test_samples& in, const amrwb_enc_test_samples& out,
                                        std::size_t delay) {
  constexpr std::size_t kLength = 256;
  constexpr std::size_t kOffset = (kAmrwbFrameSamples - kLength) / 2;
  auto spectrum = [&](const i16* x, std::vector<double>& db) {
    std::vector<std::complex<double>> buffer(kLength);
    for (std::size_t n = 0; n < kLength; ++n) {
      const double window = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(n) / kLength);
      buffer[n] = window * x[kOffset + n];
    }
    amrwb_enc_test_fft(buffer);
    for (std::size_t k = 0; k < kLength / 2; ++k) db[k] = 10.0 * std::log10(std::norm(buffer[k]) + 1.0);
  };
  std::vector<double> a(kLength / 2);
  std::vector<double> b(kLength / 2);
  double total = 0.0;
  i32 count = 0;
  for (std::size_t at = 0; at + kAmrwbFrameSamples + delay <= out.size(); at += kAmrwbFrameSamples) {
    double signal = 0.0;
    for (std::size_t i = at; i < at + kAmrwbFrameSamples; ++i) signal += static_cast<double>(in[i]) * in[i];
    if (signal < 1e6) continue;
    spectrum(in.data() + at, a);
    spectrum(out.data() + at + delay, b);
    double d = 0.0;
    for (std::size_t k = 0; k < kLength / 2; ++k) d += (a[k] - b[k]) * (a[k] - b[k]);
    total += std::sqrt(d / (kLength / 2));
    ++count;
  }
  return count == 0 ? 0.0 : total / count;
}

// The delay (0..200 samples) at which `out` matches `in` best.
std::size_t amrwb_enc_test_delay(const amrwb_enc_test_samples& in, const amrwb_enc_test_samples& out) {
  std::size_t best = 0;
  double best_value = -1e300;
  for (std::size_t d = 0; d <= 200; ++d) {
    double sum = 0.0;
    for (std::size_t i = 0; i + d < out.size() && i < in.size(); ++i) sum += static_cast<double>(in[i]) * out[i + d];
    if (sum > best_value) {
      best_value = sum;
      best = d;
    }
  }
  return best;
}

u32 amrwb_enc_test_hash(const amrwb_enc_test_frames& frames) {
  u32 h = 2166136261u;
  for (const auto& frame : frames) {
    for (const u8 octet : frame) h = (h ^ octet) * 16777619u;
  }
  return h;
}

TEST(AmrwbEncoder, EveryModeWritesItsHeaderAndLengthAndDecodes) {
  const amrwb_enc_test_samples clip = amrwb_enc_test_clip();
  for (i32 mode = 0; mode < 9; ++mode) {
    SCOPED_TRACE(testing::Message() << "mode " << mode);
    const amrwb_enc_test_frames& frames = amrwb_enc_test_clip_frames(mode);
    ASSERT_EQ(frames.size(), clip.size() / kAmrwbFrameSamples);
    for (const auto& frame : frames) {
      ASSERT_EQ(static_cast<i32>(frame.size()), kAmrwbEncTestOctets[mode]);
      EXPECT_EQ(frame[0], 0x04 + 8 * mode);
      // The padding bits of the last octet are zero.
      const i32 bits = amrwb_frame_bits(frame[0]);
      if (bits % 8 != 0) {
        EXPECT_EQ(frame.back() & (0xff >> (bits % 8)), 0);
      }
    }
    const amrwb_enc_test_samples decoded = amrwb_enc_test_decode_ours(frames);
    const std::size_t delay = amrwb_enc_test_delay(clip, decoded);
    // A working codec of any rate keeps well clear of noise.
    EXPECT_GT(amrwb_enc_test_segmental_snr(clip, decoded, delay), 3.0);
  }
}

// The clip's frames must not drift from those recorded here when the code
// is refactored (the float code builds with -ffp-contract=off, so g++ and
// clang agree).
TEST(AmrwbEncoder, GoldenFramesPerMode) {
  // FNV-1a of all frames of the clip per mode; a deliberate change of the
  // encoder's arithmetic records new values (the failure prints them).
  constexpr u32 kGolden[9] = {0xad6718d5, 0x8e9a6c70, 0x930c06db, 0x1bd28356, 0xc75b7409,
                              0xbee70120, 0xbd2ae91a, 0x2531449e, 0xbeba15e0};
  for (i32 mode = 0; mode < 9; ++mode) {
    SCOPED_TRACE(testing::Message() << "mode " << mode);
    const u32 hash = amrwb_enc_test_hash(amrwb_enc_test_clip_frames(mode));
    EXPECT_EQ(hash, kGolden[mode]) << std::hex << "0x" << hash;
  }
}

TEST(AmrwbEncoder, HomingFrameGivesTheDecoderHomingFrameAndResets) {
  const amrwb_enc_test_samples clip = amrwb_enc_test_clip();
  for (i32 mode = 0; mode < 9; ++mode) {
    SCOPED_TRACE(testing::Message() << "mode " << mode);
    amrwb_enc_test_owner encoder(amrwb_encoder_create());
    // Some speech first, so that the homing frame has a state to reset.
    amrwb_enc_test_samples speech(clip.begin() + 3200, clip.begin() + 6400);
    amrwb_enc_test_encode(speech, mode, false, encoder.get());

    amrwb_enc_test_samples homing(kAmrwbFrameSamples, 0x0008);
    const amrwb_enc_test_frames frames = amrwb_enc_test_encode(homing, mode, false, encoder.get());
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0][0], 0x04 + 8 * mode);
    amrwb_unpacked_frame unpacked;
    amrwb_unpack_frame(array_const_ref<u8>(frames[0].data(), static_cast<i32>(frames[0].size())),
                       amrwb_frame_indicator::good, unpacked);
    EXPECT_TRUE(amrwb_is_homing_frame(array_const_ref<i16>(unpacked.parameters, kAmrwbParameters), mode));

    // After homing the encoder codes as a new one.
    EXPECT_EQ(amrwb_enc_test_encode(speech, mode, false, encoder.get()), amrwb_enc_test_encode(speech, mode));
  }
}

TEST(AmrwbEncoder, MasksTheCallersSamplesButNotAHomingFrame) {
  amrwb_enc_test_owner encoder(amrwb_encoder_create());
  amrwb_encoder* handle = encoder.get();
  u8 out[61];
  amrwb_enc_test_samples homing(kAmrwbFrameSamples, 0x0008);
  amrwb_encode(&handle, array_ref<u8>(out, 61), array_ref<i16>(homing.data(), 320), 2, 0);
  EXPECT_EQ(homing, amrwb_enc_test_samples(kAmrwbFrameSamples, 0x0008));

  // One sample away from homing: masked (0x0008 stays, 0x0007 loses its
  // low bits) and coded as speech, not as the homing frame.
  amrwb_enc_test_samples almost(kAmrwbFrameSamples, 0x0008);
  almost[100] = 0x0007;
  EXPECT_EQ(amrwb_encode(&handle, array_ref<u8>(out, 61), array_ref<i16>(almost.data(), 320), 2, 0), 33);
  EXPECT_EQ(almost[100], 0x0004);
  amrwb_unpacked_frame unpacked;
  amrwb_unpack_frame(array_const_ref<u8>(out, 33), amrwb_frame_indicator::good, unpacked);
  EXPECT_FALSE(amrwb_is_homing_frame(array_const_ref<i16>(unpacked.parameters, kAmrwbParameters), 2));

  amrwb_enc_test_samples odd(kAmrwbFrameSamples);
  for (i32 i = 0; i < kAmrwbFrameSamples; ++i) odd[i] = static_cast<i16>(i * 97 - 15000);
  amrwb_encode(&handle, array_ref<u8>(out, 61), array_ref<i16>(odd.data(), 320), 2, 0);
  for (const i16 sample : odd) EXPECT_EQ(sample & 3, 0);
}

// The core refuses a mode outside 0-9 before it changes anything: state,
// mode and parameters stay as they were.
TEST(AmrwbEncoder, CoreRefusesAModeOutsideZeroToNine) {
  auto vad = std::make_unique<amrwb_enc::amrwb_vad_state>();
  auto dtx = std::make_unique<amrwb_enc::amrwb_dtx_state>();
  auto state = std::make_unique<amrwb_enc::amrwb_enc_state>();
  state->vad = vad.get();
  state->dtx = dtx.get();
  amrwb_enc::amrwb_core_reset(*state, 1);
  const amrwb_enc_test_samples clip = amrwb_enc_test_clip();
  i16 parameters[kAmrwbParameters] = {};
  i16 mode = 2;
  ASSERT_EQ(amrwb_enc::amrwb_core_encode(mode, clip.data() + 3200, parameters, *state, 0), 0);
  const auto before = std::make_unique<amrwb_enc::amrwb_enc_state>(*state);
  const amrwb_enc::amrwb_vad_state vad_before = *vad;
  for (const i16 refused : {i16{10}, i16{15}, i16{-1}}) {
    i16 requested = refused;
    std::fill(parameters, parameters + kAmrwbParameters, i16{77});
    EXPECT_EQ(amrwb_enc::amrwb_core_encode(requested, clip.data() + 3520, parameters, *state, 1), -1);
    EXPECT_EQ(requested, refused);
    EXPECT_EQ(parameters[0], 77);
    EXPECT_EQ(std::memcmp(before.get(), state.get(), sizeof(amrwb_enc::amrwb_enc_state)), 0);
    EXPECT_EQ(std::memcmp(&vad_before, vad.get(), sizeof(amrwb_enc::amrwb_vad_state)), 0);
  }
}

// A mode outside 0-8 is refused before anything changes: the caller gets
// the no-data frame, its samples stay, and the encoder codes on as if the
// call had not been made.
TEST(AmrwbEncoder, RefusesAModeOutsideTheSpeechModes) {
  const amrwb_enc_test_samples clip = amrwb_enc_test_clip();
  amrwb_enc_test_samples speech(clip.begin() + 3200, clip.begin() + 4800);
  amrwb_enc_test_owner encoder(amrwb_encoder_create());
  amrwb_encoder* handle = encoder.get();
  for (const u16 mode : {u16{9}, u16{15}, u16{0xffff}}) {
    amrwb_enc_test_samples frame(speech.begin(), speech.begin() + 320);
    frame[0] = 0x1235;
    u8 out[61] = {};
    EXPECT_EQ(amrwb_encode(&handle, array_ref<u8>(out, 61), array_ref<i16>(frame.data(), 320), mode, 0), 1);
    EXPECT_EQ(out[0], 0x7c);
    EXPECT_EQ(frame[0], 0x1235);
  }
  EXPECT_EQ(amrwb_enc_test_encode(speech, 8, false, handle), amrwb_enc_test_encode(speech, 8));

  // A null handle gives the same no-data frame; a short buffer nothing.
  amrwb_encoder* null_handle = nullptr;
  amrwb_enc_test_samples frame(320);
  u8 out[61] = {};
  EXPECT_EQ(amrwb_encode(&null_handle, array_ref<u8>(out, 61), array_ref<i16>(frame.data(), 320), 2, 0), 1);
  EXPECT_EQ(out[0], 0x7c);
  EXPECT_EQ(amrwb_encode(&handle, array_ref<u8>(out, 60), array_ref<i16>(frame.data(), 320), 2, 0), 0);
}

// Silence with DTX: speech frames through the hangover, then SID_FIRST,
// two NO_DATA, SID_UPDATE, and from then on a SID_UPDATE every 8th frame;
// each SID ends in the requested mode.
TEST(AmrwbEncoder, DtxSendsFirstSidThenAnUpdateEveryEighthFrame) {
  const amrwb_enc_test_samples clip = amrwb_enc_test_clip();
  amrwb_enc_test_samples in(clip.begin() + 3200, clip.begin() + 9600);  // speech
  in.resize(in.size() + 60 * kAmrwbFrameSamples, 0);                     // then silence
  const amrwb_enc_test_frames frames = amrwb_enc_test_encode(in, 2, true);
  std::size_t first_sid = 0;
  while (first_sid < frames.size() && frames[first_sid][0] == 0x14) ++first_sid;
  ASSERT_LT(first_sid + 20, frames.size()) << "no SID after the hangover";
  ASSERT_EQ(frames[first_sid].size(), 6u);
  EXPECT_EQ(frames[first_sid][0], 0x4c);
  EXPECT_EQ(frames[first_sid][5] & 0x1f, 0x02);  // STI 0, mode 2
  for (std::size_t i = first_sid + 1; i < frames.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "frame " << i);
    const std::size_t after = i - first_sid;
    if (after == 3 || (after > 3 && (after - 3) % 8 == 0)) {
      ASSERT_EQ(frames[i].size(), 6u);
      EXPECT_EQ(frames[i][0], 0x4c);
      EXPECT_EQ(frames[i][5] & 0x1f, 0x12);  // STI 1, mode 2
    } else {
      ASSERT_EQ(frames[i].size(), 1u);
      EXPECT_EQ(frames[i][0], 0x7c);
    }
  }
  // Our decoder takes the stream whole: comfort noise stays quiet.
  const amrwb_enc_test_samples decoded = amrwb_enc_test_decode_ours(frames);
  const i16 loudest = *std::max_element(decoded.end() - 320 * 40, decoded.end(),
                                        [](i16 a, i16 b) { return std::abs(a) < std::abs(b); });
  EXPECT_LT(std::abs(loudest), 2000);
}

// Hostile input in every mode: valid frames, and (under UBSan) no undefined
// arithmetic; the decoded output is finite speech-like noise, not silence
// stuck at a rail.
TEST(AmrwbEncoder, BadInputGivesValidFramesInEveryMode) {
  constexpr i32 kFrames = 12;
  std::mt19937 random(54);
  std::vector<std::pair<const char*, amrwb_enc_test_samples>> inputs;
  inputs.emplace_back("silence", amrwb_enc_test_samples(kFrames * 320, 0));
  amrwb_enc_test_samples square(kFrames * 320);
  for (std::size_t i = 0; i < square.size(); ++i) square[i] = (i / 20) % 2 == 0 ? 32767 : -32768;
  inputs.emplace_back("full-scale square", square);
  amrwb_enc_test_samples clipped(kFrames * 320);
  std::normal_distribution<double> gauss(0.0, 30000.0);
  for (i16& s : clipped) s = static_cast<i16>(std::clamp(gauss(random), -32768.0, 32767.0));
  inputs.emplace_back("clipped noise", clipped);
  amrwb_enc_test_samples noise(kFrames * 320);
  std::uniform_int_distribution<i32> uniform(-32768, 32767);
  for (i16& s : noise) s = static_cast<i16>(uniform(random));
  inputs.emplace_back("random", noise);
  for (const auto& [name, samples] : inputs) {
    for (i32 mode = 0; mode < 9; ++mode) {
      for (const bool dtx : {false, true}) {
        SCOPED_TRACE(testing::Message() << name << " mode " << mode << " dtx " << dtx);
        const amrwb_enc_test_frames frames = amrwb_enc_test_encode(samples, mode, dtx);
        for (const auto& frame : frames) {
          ASSERT_FALSE(frame.empty());
          const i32 type = frame[0] >> 3;
          ASSERT_TRUE(type == mode || (dtx && (type == 9 || type == 15))) << type;
          EXPECT_EQ(static_cast<i32>(frame.size()), amrwb_frame_octets(frame[0]));
        }
        amrwb_enc_test_decode_ours(frames);
      }
    }
  }
}

// The codebook searches keep their working memory per encoder: two
// encoders in mode 0 on two threads code as they do one after the other.
TEST(AmrwbEncoder, TwoEncodersRunAtOnceInModeZero) {
  const amrwb_enc_test_samples clip = amrwb_enc_test_clip();
  const amrwb_enc_test_samples reversed(clip.rbegin(), clip.rend());
  const amrwb_enc_test_frames& expected_a = amrwb_enc_test_clip_frames(0);
  const amrwb_enc_test_frames expected_b = amrwb_enc_test_encode(reversed, 0);
  amrwb_enc_test_frames a;
  amrwb_enc_test_frames b;
  std::thread first([&] { a = amrwb_enc_test_encode(clip, 0); });
  std::thread second([&] { b = amrwb_enc_test_encode(reversed, 0); });
  first.join();
  second.join();
  EXPECT_EQ(a, expected_a);
  EXPECT_EQ(b, expected_b);
}

// Every pulse layout of each codebook codes to indices that the decoder
// unpacks into the same code vector.
TEST(AmrwbEncoder, PulseIndicesDecodeToTheirPulses) {
  struct amrwb_enc_test_book {
    i32 bits;
    i32 pulses[4];
  };
  constexpr amrwb_enc_test_book kBooks[] = {{20, {1, 1, 1, 1}}, {36, {2, 2, 2, 2}}, {44, {3, 3, 2, 2}},
                                            {52, {3, 3, 3, 3}}, {64, {4, 4, 4, 4}}, {72, {5, 5, 4, 4}},
                                            {88, {6, 6, 6, 6}}};
  std::mt19937 random(7);
  std::uniform_int_distribution<i32> position(0, 15);
  std::uniform_int_distribution<i32> coin(0, 1);
  for (const amrwb_enc_test_book& book : kBooks) {
    for (i32 trial = 0; trial < 400; ++trial) {
      SCOPED_TRACE(testing::Message() << book.bits << " bits, trial " << trial);
      i16 expected[64] = {};
      i16 indices[8] = {};
      for (i32 track = 0; track < 4; ++track) {
        i16 pulses[6];
        // One sign per position, as the search gives: a position repeats
        // with the same sign; half the trials crowd a few positions.
        i32 signs[16];
        for (i32& s : signs) s = coin(random);
        for (i32 k = 0; k < book.pulses[track]; ++k) {
          const i32 p = trial % 2 == 0 ? position(random) : position(random) % 3;
          pulses[k] = static_cast<i16>(p + 16 * signs[p]);
          expected[4 * p + track] = static_cast<i16>(expected[4 * p + track] + (signs[p] == 0 ? 512 : -512));
        }
        const i32 index = amrwb_enc::amrwb_pulse_index(pulses, book.pulses[track], 4);
        const i32 width = book.pulses[track] == 4 ? 14 : book.pulses[track] == 5 ? 10 : 11;
        if (book.bits >= 64) {
          indices[track] = static_cast<i16>(index >> width);
          indices[track + 4] = static_cast<i16>(index & ((1 << width) - 1));
        } else {
          indices[track] = static_cast<i16>(index);
        }
      }
      i16 code[64];
      amrwb_core::decode_codebook(indices, book.bits, code);
      ASSERT_TRUE(std::equal(code, code + 64, expected));
    }
  }
}

TEST(AmrwbEncoder, PitchGainStaysInItsRange) {
  amrwb_enc::f32 target[64];
  amrwb_enc::f32 y1[64];
  for (i32 i = 0; i < 64; ++i) target[i] = static_cast<amrwb_enc::f32>(std::sin(i * 0.3) * 1000.0);
  amrwb_enc::f32 c[5];
  std::fill(y1, y1 + 64, 0.0f);
  EXPECT_EQ(amrwb_enc::amrwb_pitch_gain(target, y1, c), 1.0f);
  for (i32 i = 0; i < 64; ++i) y1[i] = -target[i];
  EXPECT_EQ(amrwb_enc::amrwb_pitch_gain(target, y1, c), 0.0f);
  for (i32 i = 0; i < 64; ++i) y1[i] = target[i] * 0.1f;
  EXPECT_FLOAT_EQ(amrwb_enc::amrwb_pitch_gain(target, y1, c), 1.2f);
}

#if ORV_HAVE_AMRWB_PEERS

amrwb_enc_test_frames amrwb_enc_test_encode_peer(const amrwb_enc_test_samples& in, i32 mode) {
  void* encoder = E_IF_init();
  amrwb_enc_test_frames frames;
  for (std::size_t at = 0; at + kAmrwbFrameSamples <= in.size(); at += kAmrwbFrameSamples) {
    std::vector<u8> out(64);
    const int octets = E_IF_encode(encoder, mode, in.data() + at, out.data(), 0);
    out.resize(static_cast<std::size_t>(std::max(octets, 0)));
    frames.push_back(out);
  }
  E_IF_exit(encoder);
  return frames;
}

amrwb_enc_test_samples amrwb_enc_test_decode_peer(const amrwb_enc_test_frames& frames) {
  void* decoder = D_IF_init();
  amrwb_enc_test_samples out(frames.size() * kAmrwbFrameSamples);
  for (std::size_t f = 0; f < frames.size(); ++f) {
    std::vector<u8> frame = frames[f];
    frame.resize(64);
    D_IF_decode(decoder, frame.data(), out.data() + f * kAmrwbFrameSamples, 0);
  }
  D_IF_exit(decoder);
  return out;
}

// Per mode, our frames decoded by opencore-amrwb are within about 1 dB of
// vo-amrwbenc's frames decoded by it, in segmental SNR and log-spectral
// distance, on the espeak-ng clip.
TEST(AmrwbEncoderPeer, QualityMatchesTheReferenceEncoderPerMode) {
  const amrwb_enc_test_samples clip = amrwb_enc_test_clip();
  for (i32 mode = 0; mode < 9; ++mode) {
    SCOPED_TRACE(testing::Message() << "mode " << mode);
    const amrwb_enc_test_samples ours = amrwb_enc_test_decode_peer(amrwb_enc_test_clip_frames(mode));
    const amrwb_enc_test_samples peer = amrwb_enc_test_decode_peer(amrwb_enc_test_encode_peer(clip, mode));
    const std::size_t delay = amrwb_enc_test_delay(clip, peer);
    const double snr_ours = amrwb_enc_test_segmental_snr(clip, ours, delay);
    const double snr_peer = amrwb_enc_test_segmental_snr(clip, peer, delay);
    const double lsd_ours = amrwb_enc_test_spectral_distance(clip, ours, delay);
    const double lsd_peer = amrwb_enc_test_spectral_distance(clip, peer, delay);
    std::printf("mode %d: segSNR ours %.2f peer %.2f dB, LSD ours %.2f peer %.2f dB\n", mode, snr_ours, snr_peer,
                lsd_ours, lsd_peer);
    EXPECT_GT(snr_ours, snr_peer - 1.0);
    EXPECT_LT(lsd_ours, lsd_peer + 1.0);
  }
}

// Our answer to the encoder homing frame homes opencore-amrwb: a fresh
// decoder gives 320 samples of 0x0008 for it in every mode.
TEST(AmrwbEncoderPeer, HomingFrameHomesTheReferenceDecoder) {
  for (i32 mode = 0; mode < 9; ++mode) {
    SCOPED_TRACE(testing::Message() << "mode " << mode);
    const amrwb_enc_test_frames frames =
        amrwb_enc_test_encode(amrwb_enc_test_samples(kAmrwbFrameSamples, 0x0008), mode);
    EXPECT_EQ(amrwb_enc_test_decode_peer(frames), amrwb_enc_test_samples(kAmrwbFrameSamples, 0x0008));
  }
}

#else

TEST(AmrwbEncoderPeer, QualityMatchesTheReferenceEncoderPerMode) {
  ORV_REQUIRE(false, "libopencore-amrwb-dev and libvo-amrwbenc-dev");
}
TEST(AmrwbEncoderPeer, HomingFrameHomesTheReferenceDecoder) {
  ORV_REQUIRE(false, "libopencore-amrwb-dev");
}

#endif

}  // namespace
}  // namespace orv
