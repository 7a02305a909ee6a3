// orv_math_divide.h: integer division rounded toward minus infinity, for
// calendar arithmetic.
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
