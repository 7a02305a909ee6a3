// orv_spectral_noise_subtractor.h: removes stationary background noise from
// a mono 16-bit stream by spectral subtraction.
// The stream is cut into frames of N samples (128 up to 8 kHz, 256 up to
// 16 kHz, 512 up to 32 kHz, 1024 above); each analysis block is the previous
// and the current frame under a periodic Hamming window (50 % overlap). The
// noise spectrum is learnt from the first block after start or after a
// silent frame, then tracked; each bin keeps at least 0.03 of the noise
// estimate, and the subtraction deepens as the frame's signal-to-noise ratio
// falls. The cleaned block is rebuilt with the noisy phase and
// overlap-added, so output lags input by one frame; the first two frames of
// a stream come out silent.
// Owns: one workspace of the frame size's class, allocated at construction
//   (process() allocates nothing). Arithmetic is single precision.
// Thread: thread-compatible (one owner thread at a time).
// Errors: process() with views of other than N samples throws
//   `orv::general_exception` before touching anything.
#pragma once

#include <memory>

#include "orv_array_ref.h"
#include "orv_types.h"

namespace orv::dsp {

class spectral_noise_subtractor3 {
 public:
  struct core {
    class workspace;
    template <i32 N>
    class workspace_;
  };

  explicit spectral_noise_subtractor3(i32 sample_rate);
  ~spectral_noise_subtractor3();
  spectral_noise_subtractor3(const spectral_noise_subtractor3&) = delete;
  spectral_noise_subtractor3& operator=(const spectral_noise_subtractor3&) = delete;

  // N: the samples of one frame.
  i32 frame_size() const noexcept;
  // Runs one frame of exactly frame_size() samples; `out` may be `in`.
  void process(array_ref<i16> out, array_const_ref<i16> in);

 private:
  void subtract() noexcept;

  std::unique_ptr<core::workspace> workspace_;
  i32 frames_ = 0;  // 0 idle, 1 one frame seen, 2 running
};

}  // namespace orv::dsp
