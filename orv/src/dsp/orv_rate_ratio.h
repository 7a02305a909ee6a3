// orv_rate_ratio.h: the reduced fraction L/M by which a sample-rate
// converter multiplies the rate: L the output-rate factor, M the input-rate
// factor (8000 Hz to 16000 Hz is 2/1).
// Thread: a value, thread-compatible.
// Errors: construction from a zero or negative term throws
//   `orv::general_exception`.
#pragma once

#include "orv_string.h"
#include "orv_types.h"

namespace orv::dsp {

class rate_ratio {
 public:
  // The ratio of the output rate to the input rate, reduced by their
  // greatest common divisor (Stein's binary algorithm).
  rate_ratio(i32 output_rate, i32 input_rate);

  i32 numerator() const noexcept { return numerator_; }
  i32 denominator() const noexcept { return denominator_; }
  // "L/M", numerator first, as log attributes show it.
  string text() const;

  friend bool operator==(const rate_ratio& a, const rate_ratio& b) noexcept {
    return a.numerator_ == b.numerator_ && a.denominator_ == b.denominator_;
  }

 private:
  i32 numerator_;
  i32 denominator_;
};

// The greatest common divisor of two positive numbers by Stein's algorithm.
u32 binary_gcd(u32 a, u32 b) noexcept;

}  // namespace orv::dsp
