#include "orv_white_noise_generator.h"

#include <cmath>

namespace orv::dsp {

void white_noise_generator::generate(array_ref<float> samples, float variance) noexcept {
  const float deviation = std::sqrt(variance);
  for (float& sample : samples) sample = generator_.next(0.0f, deviation);
}

}  // namespace orv::dsp
