#include "orv_math_divide.h"

#include "orv_check.h"

namespace orv::math {

floor_quotient floor_divmod(i32 a, i32 b) {
  ORV_THROW_IF(b == 0);
  // Work in 64 bits: INT32_MIN / -1 does not fit in 32.
  i64 quotient = static_cast<i64>(a) / b;
  i64 remainder = static_cast<i64>(a) % b;
  if (remainder != 0 && ((remainder < 0) != (b < 0))) {
    --quotient;
    remainder += b;
  }
  return floor_quotient{static_cast<i32>(quotient), static_cast<i32>(remainder)};
}

i32 floor_div(i32 a, i32 b) {
  return floor_divmod(a, b).quotient;
}

}  // namespace orv::math

namespace orv {

euclidean_result euclidean_division(i32 a, i32 b) {
  ORV_THROW_IF(b == 0);
  const i64 dividend = a;
  const i64 divisor = b;
  const i64 magnitude = divisor < 0 ? -divisor : divisor;
  i64 remainder = dividend % magnitude;
  i64 quotient = dividend / divisor;
  if (remainder < 0) {
    // Truncation rounded toward zero; step the quotient away from zero on
    // the divisor's side so that the remainder becomes positive.
    remainder += magnitude;
    quotient += divisor < 0 ? 1 : -1;
  }
  ORV_THROW_IF(quotient > INT32_MAX || quotient < INT32_MIN);
  return euclidean_result{static_cast<i32>(quotient), static_cast<i32>(remainder)};
}

i32 euclidean_quotient(i32 a, i32 b) {
  return euclidean_division(a, b).quotient;
}

}  // namespace orv
