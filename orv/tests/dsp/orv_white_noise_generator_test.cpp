#include "orv_white_noise_generator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace orv::dsp {
namespace {

TEST(WhiteNoiseGenerator, GaussianWithTheRequestedVariance) {
  white_noise_generator noise(12345);
  std::vector<float> samples(40000, 99.0f);
  noise.generate(array_ref<float>(samples.data(), static_cast<i32>(samples.size())), 5e-9f);
  double sum = 0, squares = 0, fourth = 0, lag = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double x = samples[i];
    sum += x;
    squares += x * x;
    fourth += x * x * x * x;
    if (i > 0) lag += x * samples[i - 1];
  }
  const double n = static_cast<double>(samples.size());
  const double variance = squares / n;
  EXPECT_NEAR(sum / n, 0.0, 4 * std::sqrt(5e-9 / n));
  EXPECT_NEAR(variance, 5e-9, 5e-9 * 0.03);
  EXPECT_NEAR(fourth / n / (variance * variance), 3.0, 0.15);  // Gaussian kurtosis
  EXPECT_NEAR(lag / n / variance, 0.0, 0.03);                   // white: no correlation between neighbours
}

TEST(WhiteNoiseGenerator, EmptyViewDrawsNothing) {
  white_noise_generator a(7), b(7);
  a.generate(array_ref<float>(), 1.0f);
  float x = 0, y = 0;
  a.generate(array_ref<float>(&x, 1), 1.0f);
  b.generate(array_ref<float>(&y, 1), 1.0f);
  EXPECT_EQ(x, y);
  // Seeded from the pool, two generators differ.
  white_noise_generator c, d;
  float u[4] = {}, v[4] = {};
  c.generate(u, 1.0f);
  d.generate(v, 1.0f);
  EXPECT_FALSE(u[0] == v[0] && u[1] == v[1] && u[2] == v[2] && u[3] == v[3]);
}

}  // namespace
}  // namespace orv::dsp
