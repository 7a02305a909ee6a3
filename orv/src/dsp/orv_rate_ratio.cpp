#include "orv_rate_ratio.h"

#include "orv_check.h"
#include "orv_convert.h"

namespace orv::dsp {

u32 binary_gcd(u32 a, u32 b) noexcept {
  if (a == 0) return b;
  if (b == 0) return a;
  const i32 twos = __builtin_ctz(a | b);
  a >>= __builtin_ctz(a);
  do {
    b >>= __builtin_ctz(b);
    if (a > b) {
      const u32 t = a;
      a = b;
      b = t;
    }
    b -= a;
  } while (b != 0);
  return a << twos;
}

rate_ratio::rate_ratio(i32 output_rate, i32 input_rate) {
  // A zero or negative rate is a caller's error, not a ratio: refuse it
  // before it reaches a filter design.
  ORV_THROW_IF(output_rate <= 0 || input_rate <= 0);
  const u32 divisor = binary_gcd(static_cast<u32>(output_rate), static_cast<u32>(input_rate));
  numerator_ = static_cast<i32>(static_cast<u32>(output_rate) / divisor);
  denominator_ = static_cast<i32>(static_cast<u32>(input_rate) / divisor);
}

string rate_ratio::text() const {
  string out = to_string(numerator_);
  out.append("/");
  out.append(to_string(denominator_).ref());
  return out;
}

}  // namespace orv::dsp
