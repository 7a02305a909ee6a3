// orv_test_math.h: big integers from and to hexadecimal text, for the tests
// of the big-number, prime and public-key code.
#pragma once

#include <string>

#include "orv_math_integer.h"
#include "orv_math_prime.h"

namespace orv::testing_support {

// The value of hexadecimal digits (an odd count is allowed).
math::unbounded_unsigned_integer integer_of_hex(std::string hex);
// Lower-case hexadecimal without leading zeros; "0" for zero.
std::string hex_of(array_const_ref<u32> value);
// A cancellation hook that never cancels (prime searches, key generation).
inline const math::prime::cancel_hook kNever;

}  // namespace orv::testing_support
