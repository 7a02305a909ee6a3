#include "NoiseFillGenerator.h"

NoiseFillGenerator::NoiseFillGenerator(u32 level) : m_level(level) {}

orv::random::uniform::generator& NoiseFillGenerator::threadGenerator() {
  thread_local orv::random::uniform::generator generator;
  return generator;
}

NoiseFillGenerator::i16 NoiseFillGenerator::toSample(float output) noexcept {
  float v = output * 32768.0f;
  v = v < 0 ? v - 0.5f : v + 0.5f;
  if (v < -32768.0f) return -32768;
  if (v > 32767.0f) return 32767;
  return static_cast<i16>(v);
}

void NoiseFillGenerator::fill(i16* samples, i32 count) {
  if (count <= 0) return;
  fill(samples, count, threadGenerator());
}

void NoiseFillGenerator::fill(i16* samples, i32 count, orv::random::uniform::generator& random) {
  const float scale = 1.0f / 32768.0f;
  const float hi = static_cast<float>(static_cast<i32>(m_level)) * scale;
  const float lo = static_cast<float>(-static_cast<i32>(m_level)) * scale;
  float* y = m_history;
  for (i32 i = 0; i < count; ++i) {
    const float u = static_cast<float>(random.next()) * (1.0f / 4294967296.0f);
    const float x = (hi - lo) * u + lo;
    // The filter's feedback sum, evaluated in this order so that results
    // match bit for bit across builds (no contraction into fused operations).
    const float s = ((((y[1] * 0.10066729f - y[0] * 0.9191479f) + y[2] * 0.08943641f) - y[3] * 0.21879491f) -
                     y[4] * 0.18546133f) +
                    y[5] * 0.15041f;
    const float out = x - s;
    for (i32 k = 5; k > 0; --k) y[k] = y[k - 1];
    y[0] = out;
    samples[i] = toSample(out);
  }
}
