// NoiseFillGenerator.h: a quiet, spectrally shaped noise as 16-bit PCM, played
// in place of digital silence (comfort for the listener: a line that goes
// dead sounds like a dropped call).
//
// White noise of a given peak level passes a fixed sixth-order all-pole
// filter (gain about 58 at zero frequency), so the output weighs low
// frequencies: at level 10 its RMS is about 27 sample units. The filter's
// history carries over between fill() calls, so buffers join without a step.
//
// Randomness comes from the calling thread's own uniform generator (seeded
// from the secure pool on the thread's first fill): the generator takes no
// lock, and the audio thread must not share one with the logic thread.
// Owns: its filter history.
// Thread: thread-compatible: one owner calls fill(); any number of
//   generators may fill on different threads at once.
// Errors: none (seeding a thread's generator throws as orv::random::fill
//   does, on its first fill only).
#pragma once

#include "orv_random_uniform.h"
#include "orv_types.h"

class NoiseFillGenerator {
 public:
  using i16 = orv::i16;
  using i32 = orv::i32;
  using u32 = orv::u32;

  // `level` is the white noise's peak amplitude in sample units.
  explicit NoiseFillGenerator(u32 level);

  // Writes `count` samples; nothing when count <= 0.
  void fill(i16* samples, i32 count);
  // The same, drawing from the given generator (reproducible sequences).
  void fill(i16* samples, i32 count, orv::random::uniform::generator& random);

  // A filter output (full scale 1.0) as a sample: rounded half away from
  // zero, clamped to 16 bits.
  static i16 toSample(float output) noexcept;

  // The calling thread's generator that fill() draws from.
  static orv::random::uniform::generator& threadGenerator();

 private:
  u32 m_level;
  float m_history[6] = {};  // y1 (newest) to y6, full scale 1.0 = 32768
};
