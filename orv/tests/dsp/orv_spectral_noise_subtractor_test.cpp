#include "orv_spectral_noise_subtractor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <string>
#include <vector>

#include "orv_exception.h"
#include "orv_hash_crc32.h"
#include "orv_test_files.h"

namespace orv::dsp {
namespace {

using samples = std::vector<i16>;

samples run(spectral_noise_subtractor3& subtractor, const samples& in) {
  const i32 n = subtractor.frame_size();
  samples out(in.size());
  for (std::size_t at = 0; at + static_cast<std::size_t>(n) <= in.size(); at += static_cast<std::size_t>(n)) {
    subtractor.process(array_ref<i16>(out.data() + at, n), array_const_ref<i16>(in.data() + at, n));
  }
  return out;
}

double rms(const samples& s, std::size_t from, std::size_t to) {
  double sum = 0;
  for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(s[i]) * s[i];
  return std::sqrt(sum / static_cast<double>(to - from));
}

// Nearly Gaussian noise (the sum of twelve uniform values) from a fixed
// integer generator, the same under every standard library.
samples white_noise(std::size_t count, double deviation, u32 seed) {
  u32 x = seed;
  samples out(count);
  for (i16& s : out) {
    double sum = -6.0;
    for (i32 k = 0; k < 12; ++k) {
      x = x * 1664525u + 1013904223u;
      sum += (x >> 8) / 16777216.0;
    }
    s = static_cast<i16>(std::lround(std::clamp(sum * deviation, -32768.0, 32767.0)));
  }
  return out;
}

TEST(SpectralNoiseSubtractor, FrameSizeFollowsTheRate) {
  const std::pair<i32, i32> cases[] = {{8000, 128},  {8001, 256},  {16000, 256},  {16001, 512},
                                       {32000, 512}, {32001, 1024}, {48000, 1024}, {44100, 1024}};
  for (const auto& [rate, size] : cases) {
    EXPECT_EQ(spectral_noise_subtractor3(rate).frame_size(), size) << rate;
  }
  spectral_noise_subtractor3 subtractor(8000);
  samples frame(128, 1), shorter(127, 1);
  EXPECT_THROW(subtractor.process(array_ref<i16>(frame.data(), 128), array_const_ref<i16>(shorter.data(), 127)),
               general_exception);
  EXPECT_THROW(subtractor.process(array_ref<i16>(shorter.data(), 127), array_const_ref<i16>(frame.data(), 128)),
               general_exception);
}

// After quiet learning frames (a noise estimate of almost nothing), a loud
// tone passes one frame late with its shape intact: the analysis and
// synthesis transforms undo each other (the level dips by a fraction of a
// dB while the estimate forgets the tone's first frame). A silent frame
// restarts the learning: the next two frames are silent.
TEST(SpectralNoiseSubtractor, StartUpDelayAndSilence) {
  spectral_noise_subtractor3 subtractor(8000);
  const std::size_t n = 128;
  samples in = white_noise(2 * n, 0.6, 3);  // about one LSB: learnt as the noise
  for (std::size_t i = 0; i < 40 * n; ++i) in.push_back(static_cast<i16>(std::lround(10000 * std::sin(2 * M_PI * 1000 * i / 8000.0))));
  const samples out = run(subtractor, in);
  EXPECT_EQ(rms(out, 0, 2 * n), 0.0);
  const std::size_t from = 5 * n, to = 40 * n;
  double cross = 0, power = 0;
  for (std::size_t i = from; i < to; ++i) {
    cross += out[i] * static_cast<double>(in[i - n]);
    power += static_cast<double>(in[i - n]) * in[i - n];
  }
  const double gain = cross / power;
  EXPECT_GT(gain, 0.9);
  EXPECT_LT(gain, 1.0);
  double error = 0;
  for (std::size_t i = from; i < to; ++i) error += std::pow(out[i] - gain * in[i - n], 2);
  EXPECT_LT(std::sqrt(error / power), 0.01);

  samples restart(n, 0);
  for (std::size_t i = 0; i < 10 * n; ++i) restart.push_back(i < 2 * n ? static_cast<i16>(i % 3) : in[6 * n + i]);
  const samples after = run(subtractor, restart);
  EXPECT_EQ(rms(after, 0, 3 * n), 0.0);
  EXPECT_GT(rms(after, 7 * n, 11 * n), 5000.0);
}

// Stationary noise is pushed down to about 0.03 of its magnitude; with
// speech at 10 dB over the noise, the noise in the speech pauses falls by at
// least 20 dB while the speech itself survives.
TEST(SpectralNoiseSubtractor, RemovesStationaryNoise) {
  const std::string bytes = testing_support::file_content(std::string(ORV_TESTDATA_DIR) + "/g722/speech.pcm");
  samples speech(bytes.size() / 2);
  for (std::size_t i = 0; i < speech.size(); ++i) {
    speech[i] = static_cast<i16>(static_cast<u16>(static_cast<u8>(bytes[2 * i]) | (static_cast<u8>(bytes[2 * i + 1]) << 8)));
  }
  ASSERT_GT(speech.size(), 8000u);
  const std::size_t n = 256;
  const std::size_t pause = 16 * n;
  // Noise only, speech, pause, speech, pause.
  samples clean(pause, 0);
  clean.insert(clean.end(), speech.begin(), speech.end());
  clean.insert(clean.end(), pause, 0);
  clean.insert(clean.end(), speech.begin(), speech.end());
  clean.insert(clean.end(), pause, 0);
  clean.resize(clean.size() / n * n);
  const double speech_rms = rms(speech, 0, speech.size());
  const samples noise = white_noise(clean.size(), speech_rms / std::sqrt(10.0), 11);
  samples noisy(clean.size());
  for (std::size_t i = 0; i < clean.size(); ++i) noisy[i] = static_cast<i16>(std::clamp(clean[i] + noise[i], -32768, 32767));

  spectral_noise_subtractor3 subtractor(16000);
  const samples out = run(subtractor, noisy);
  // The second pause, one frame later in the output; skip its first frames
  // while the speech's last block decays.
  const std::size_t pause_start = pause + 2 * speech.size() + pause + n + 2 * n;
  const std::size_t pause_end = clean.size();
  const double before = rms(noise, pause_start - n, pause_end - n);
  const double after = rms(out, pause_start, pause_end);
  EXPECT_GT(20 * std::log10(before / after), 20.0) << before << " -> " << after;
  // The speech is still there: its frames keep most of their level.
  const std::size_t speech_start = pause + speech.size() + pause + n;
  EXPECT_GT(rms(out, speech_start, speech_start + speech.size()), 0.5 * speech_rms);
}

// Full-scale input stays within the 16-bit range (clamped, never wrapped),
// and the outputs are the same on every compiler and machine.
TEST(SpectralNoiseSubtractor, FullScaleAndGoldenOutputs) {
  struct Case {
    i32 rate;
    u32 crc;
  };
  const Case cases[] = {{8000, 3118059794u}, {16000, 201752823u}, {48000, 926110611u}};
  for (const Case& c : cases) {
    spectral_noise_subtractor3 subtractor(c.rate);
    const std::size_t n = static_cast<std::size_t>(subtractor.frame_size());
    samples in = white_noise(12 * n, 3000, 5);
    for (std::size_t i = 0; i < 6 * n; ++i) in.push_back(static_cast<i16>((i / 9) % 2 == 0 ? 32767 : -32768));
    const samples out = run(subtractor, in);
    const u32 crc = hash::crc32::of(array_const_ref<u8>(reinterpret_cast<const u8*>(out.data()), static_cast<i32>(out.size() * 2)));
    EXPECT_EQ(crc, c.crc) << c.rate;
  }
}

}  // namespace
}  // namespace orv::dsp
