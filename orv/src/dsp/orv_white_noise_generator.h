// orv_white_noise_generator.h: Gaussian white noise, the comfort noise the
// codec wrappers put into gaps (a variance of 5e-9, about -83 dBFS).
// Owns: one pseudo-random generator (orv_random_uniform.h, not for secrets),
//   seeded from the process-wide Fortuna pool at construction, with the
//   cached second value of its last Gaussian pair.
// Thread: thread-compatible (one owner thread at a time).
// Errors: construction throws as orv::random::fill does; generate() cannot
//   fail.
#pragma once

#include "orv_array_ref.h"
#include "orv_random_uniform.h"
#include "orv_types.h"

namespace orv::dsp {

class white_noise_generator {
 public:
  white_noise_generator() = default;
  // A reproducible sequence (tests); the seed must not be 0.
  explicit white_noise_generator(u32 seed) : generator_(seed) {}

  // Fills every sample, first to last, with an independent Gaussian value of
  // mean 0 and standard deviation sqrt(variance). An empty view draws
  // nothing.
  void generate(array_ref<float> samples, float variance) noexcept;

 private:
  random::normal::generator generator_;
};

}  // namespace orv::dsp
