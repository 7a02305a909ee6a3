// orv_math_prime.h: primality testing and random primes.
//
// - small_primes(): the first 2048 primes (2 ... 17863).
// - sieve(): moves an odd candidate up to the next value that has no factor
//   among the odd table primes and is not one more than a multiple of one
//   (so that p - 1 has no small odd factor either). The smallest prime it
//   accepts is 35879.
// - is_probable_prime(): Miller-Rabin with witnesses from the process-wide
//   generator (orv::random::fill). The exponentiations run in the
//   constant-time Montgomery arithmetic (orv_math_montgomery.h), because the
//   candidates of key generation are secret.
// - is_well_known(): the primes of orv_math_prime_constants.h, which callers
//   accept without a test (TLS DHE groups, curve parameters).
// - random::draw_in_place(): a probable prime drawn uniformly from a range,
//   sieved, then tested with rounds_for_bits() rounds.
//
// Long computations take a cancel hook: asked before every witness draw,
// before every squaring step of a round and after every rejected sieve step;
// a true answer stops the work, and a yes/no answer becomes an empty
// optional.
// Thread: thread-safe (no state but constant tables; the random generator
//   locks itself). The cancel hook runs on the calling thread.
// Errors: nothing is raised but exhausted memory; see each function.
#pragma once

#include "orv_array_ref.h"
#include "orv_callback.h"
#include "orv_math_integer.h"
#include "orv_optional.h"
#include "orv_types.h"

namespace orv::math::prime {

using cancel_hook = callback<bool()>;

// The first 2048 primes, ascending.
array_const_ref<u32> small_primes() noexcept;

// Miller-Rabin rounds by size: 50 below 160 bits, falling to 2 from 1854.
i32 rounds_for_bits(i32 bits) noexcept;

// True when n equals one of the well-known primes.
bool is_well_known(array_const_ref<u32> n) noexcept;

// Makes the candidate odd (adding 1), then moves it up by the smallest even
// step to an acceptable value (in place; the caller leaves room above).
// True when found, false when no step below 2^32 - 17864 is acceptable,
// empty when cancelled.
optional<bool> sieve(array_ref<u32> candidate, const cancel_hook& cancel);

// False for n even (2 included) or below 3, and for n above 8192 bits (the
// width of the Montgomery arithmetic; no group or key prime is larger);
// else true when n passes `rounds` rounds; empty when cancelled.
optional<bool> is_probable_prime(const unbounded_unsigned_integer& n, i32 rounds, const cancel_hook& cancel);

namespace random {

// A test the candidate must pass before the primality test (may be empty).
using constraint = callback<bool(const unbounded_unsigned_integer&)>;

// out := a probable prime in [low, high], drawn with `fill`; true, or false
// when cancelled. The loop ends only with a prime or a cancellation: the
// range must hold primes the sieve and the constraint accept.
bool draw_in_place(fill_function fill, unbounded_unsigned_integer& out, const unbounded_unsigned_integer& low,
                   const unbounded_unsigned_integer& high, const constraint& accept, const cancel_hook& cancel);
// The same with the constraint gcd(out - 1, e) = 1.
bool draw_in_place_with_relative_prime_constraint(fill_function fill, unbounded_unsigned_integer& out,
                                                  const unbounded_unsigned_integer& low,
                                                  const unbounded_unsigned_integer& high,
                                                  const unbounded_unsigned_integer& e, const cancel_hook& cancel);

}  // namespace random
}  // namespace orv::math::prime
