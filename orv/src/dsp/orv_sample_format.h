// orv_sample_format.h: 16-bit sample conversions shared by the DSP classes:
// 16-bit input is scaled by 2^-15; output is scaled by 2^15, rounded half
// away from zero and clamped to -32768..32767 (NaN becomes 0).
// Thread: pure functions, thread-safe.
#pragma once

#include "orv_types.h"

namespace orv::dsp {

inline constexpr double sample16_scale = 3.0517578125e-5;  // 2^-15

// `Real` is float or double: the rounding runs in that precision.
template <class Real>
inline i16 to_sample16(Real value) noexcept {
  const Real scaled = value * Real(32768);
  const Real rounded = scaled < 0 ? scaled - Real(0.5) : scaled + Real(0.5);
  if (rounded >= Real(32767)) return 32767;
  if (rounded <= Real(-32768)) return -32768;
  if (!(rounded == rounded)) return 0;
  return static_cast<i16>(static_cast<i32>(rounded));
}

}  // namespace orv::dsp
