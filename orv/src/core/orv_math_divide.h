// orv_math_divide.h: integer division rounded toward minus infinity, for
// calendar arithmetic, and Euclidean division (remainder never negative).
// Thread: pure functions.
// Errors: a divisor of 0 throws `orv::general_exception` (a failed
//   precondition).
#pragma once

#include "orv_types.h"

namespace orv::math {

struct floor_quotient {
  i32 quotient;
  i32 remainder;  // 0 <= remainder < divisor for a positive divisor
};

// a / b rounded toward minus infinity (-1 / 12 is -1).
i32 floor_div(i32 a, i32 b);
// The quotient rounded toward minus infinity and the matching remainder
// (-1 divided by 100 gives -1 and 99).
floor_quotient floor_divmod(i32 a, i32 b);

}  // namespace orv::math

namespace orv {

struct euclidean_result {
  i32 quotient;
  i32 remainder;  // 0 <= remainder < |divisor|
};

// a = quotient * b + remainder with 0 <= remainder < |b| (-7 by 2 gives -4
// and 1; 7 by -2 gives -3 and 1). Computed in 64 bits, so INT32_MIN divides
// without overflow; a quotient outside 32 bits (INT32_MIN by -1) throws
// `orv::general_exception`, as does a divisor of 0.
euclidean_result euclidean_division(i32 a, i32 b);
i32 euclidean_quotient(i32 a, i32 b);

}  // namespace orv
