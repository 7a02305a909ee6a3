#include "NoiseFillGenerator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

namespace {

using orv::i16;

TEST(NoiseFill, LevelZeroIsSilence) {
  NoiseFillGenerator noise(0);
  std::vector<i16> samples(480, 1);
  noise.fill(samples.data(), 480);
  for (i16 s : samples) ASSERT_EQ(s, 0);
}

TEST(NoiseFill, NothingForAnEmptyCountAndBuffersJoinWithoutAStep) {
  orv::random::uniform::generator a(12345), b(12345);
  NoiseFillGenerator split(10), whole(10);
  std::vector<i16> two(160, 7), one(160);
  split.fill(two.data(), 0, a);
  split.fill(two.data(), -3, a);
  EXPECT_EQ(two[0], 7);
  split.fill(two.data(), 80, a);
  split.fill(two.data() + 80, 80, a);
  whole.fill(one.data(), 160, b);
  EXPECT_EQ(two, one);
}

TEST(NoiseFill, RoundsHalfAwayFromZeroAndClamps) {
  struct Case {
    float output;
    i16 sample;
  };
  const Case cases[] = {{0.4f / 32768, 0},  {-0.6f / 32768, -1}, {0.5f / 32768, 1}, {-0.4f / 32768, 0},
                        {2.0f, 32767},      {-2.0f, -32768},     {1.0f, 32767},     {-1.0f, -32768}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(NoiseFillGenerator::toSample(c.output), c.sample);
  }
}

TEST(NoiseFill, LevelTenIsQuietLowFrequencyNoise) {
  orv::random::uniform::generator random(99);
  NoiseFillGenerator noise(10);
  std::vector<i16> samples(48000);
  noise.fill(samples.data(), 48000, random);
  double sum = 0, difference = 0;
  for (std::size_t i = 1000; i < samples.size(); ++i) {
    sum += double(samples[i]) * samples[i];
    const double d = double(samples[i]) - samples[i - 1];
    difference += d * d;
  }
  const double rms = std::sqrt(sum / 47000);
  EXPECT_GT(rms, 20);
  EXPECT_LT(rms, 35);
  // Low frequencies dominate: neighbouring samples change much less than
  // the level (white noise would give a difference RMS of sqrt(2) x RMS).
  EXPECT_LT(std::sqrt(difference / 47000), rms);
}

// Mend: the uniform generator takes no lock, so the audio thread and the
// logic thread must not draw from one instance. Each thread has its own;
// concurrent fills share no state (a thread-sanitizer build reports any
// race here).
TEST(NoiseFill, EachThreadDrawsFromItsOwnGenerator) {
  constexpr int kThreads = 4;
  std::vector<const void*> generators(kThreads);
  std::vector<std::vector<i16>> out(kThreads, std::vector<i16>(4800));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &generators, &out] {
      NoiseFillGenerator noise(10);
      for (int i = 0; i < 10; ++i) noise.fill(out[t].data() + i * 480, 480);
      generators[t] = &NoiseFillGenerator::threadGenerator();
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_NE(generators[t], &NoiseFillGenerator::threadGenerator());
    for (int u = t + 1; u < kThreads; ++u) {
      EXPECT_NE(generators[t], generators[u]);
      EXPECT_NE(out[t], out[u]);  // separately seeded
    }
  }
  EXPECT_EQ(&NoiseFillGenerator::threadGenerator(), &NoiseFillGenerator::threadGenerator());
}

}  // namespace
