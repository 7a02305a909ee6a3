#include "orv_math_prime.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orv_math_prime_constants.h"
#include "orv_math_words.h"
#include "orv_random_fortuna.h"
#include "orv_test_math.h"
#include "orv_test_support.h"

namespace orv {
namespace {

using integer = math::unbounded_unsigned_integer;
namespace prime = math::prime;

using testing_support::integer_of_hex;

integer from_number(u64 value) {
  integer out;
  out.assign(static_cast<u32>(value >> 32));
  out.shift_left(32).add_word(static_cast<u32>(value));
  return out;
}

using testing_support::kNever;

bool probably_prime(const integer& n) {
  const optional<bool> verdict = prime::is_probable_prime(n, 20, kNever);
  EXPECT_TRUE(verdict.has_value());
  return verdict.has_value() && *verdict;
}

TEST(Primes, TablesOfSmallPrimesAndRounds) {
  const array_const_ref<u32> primes = prime::small_primes();
  ASSERT_EQ(primes.size(), 2048);
  EXPECT_EQ(primes[0], 2u);
  EXPECT_EQ(primes[1], 3u);
  EXPECT_EQ(primes[2047], 17863u);
  struct rounds_case {
    i32 bits;
    i32 rounds;
  };
  const rounds_case kRounds[] = {{0, 50},   {159, 50}, {160, 34}, {163, 33}, {512, 8},
                                 {1024, 4}, {1061, 4}, {1853, 3}, {2048, 2}, {100000, 2}};
  for (const rounds_case& c : kRounds) EXPECT_EQ(prime::rounds_for_bits(c.bits), c.rounds) << c.bits;
}

TEST(Primes, MillerRabinVerdicts) {
  struct verdict_case {
    u64 n;
    bool prime;
  };
  const verdict_case kSmall[] = {
      {0, false},
      {1, false},
      {2, false},  // even numbers, 2 included, are refused
      {3, true},
      {9, false},
      {17863, true},
      {35879, true},
      // Carmichael numbers: Fermat liars for every base prime to them.
      {561, false},
      {1105, false},
      {1729, false},
      {2465, false},
      {62745, false},
      {9999109081ull, false},
      // A strong pseudoprime to all bases up to 37 (not prime).
      {3825123056546413051ull, false},
      {18446744073709551557ull, true},  // the largest prime below 2^64
  };
  for (const verdict_case& c : kSmall) EXPECT_EQ(probably_prime(from_number(c.n)), c.prime) << c.n;

  // Well-known primes of several sizes, and a product of two of them.
  for (const array_const_ref<u32> known : {array_const_ref<u32>(math::prime::constants::secp521r1_p),
                                           array_const_ref<u32>(math::prime::constants::modp1536),
                                           array_const_ref<u32>(math::prime::constants::modp2048)}) {
    integer n;
    n.assign(known);
    EXPECT_TRUE(*prime::is_probable_prime(n, prime::rounds_for_bits(32 * known.size()), kNever));
  }
  integer composite;
  composite.assign(math::prime::constants::secp256r1_p).multiply(math::prime::constants::secp256r1_n);
  EXPECT_FALSE(probably_prime(composite));
  // Beyond 8192 bits nothing is accepted.
  integer wide;
  wide.assign(math::prime::constants::modp8192).shift_left(64).add_word(1);
  EXPECT_FALSE(probably_prime(wide));
}

TEST(Primes, CancelHookEndsTheTestWithoutAVerdict) {
  int asked = 0;
  const prime::cancel_hook stop([&asked] {
    ++asked;
    return true;
  });
  EXPECT_FALSE(prime::is_probable_prime(from_number(35879), 5, stop).has_value());
  EXPECT_EQ(asked, 1);  // before the first witness
  // A prime passes every round, so a hook that answers true on its fourth
  // question always gets to stop it.
  const prime::cancel_hook late([&asked] { return ++asked > 3; });
  asked = 0;
  EXPECT_FALSE(prime::is_probable_prime(from_number(35879), 50, late).has_value());
  EXPECT_EQ(asked, 4);
}

TEST(Primes, WellKnownPrimes) {
  EXPECT_TRUE(prime::is_well_known(math::prime::constants::curve25519_p));
  integer other;
  other.assign(math::prime::constants::curve25519_p).subtract(array_const_ref<u32>({2u}));  // 2^255 - 21
  EXPECT_FALSE(prime::is_well_known(other.words()));
  // Leading zero words do not matter.
  integer padded;
  padded.assign(math::prime::constants::modp2048, 32 * 70);
  EXPECT_TRUE(prime::is_well_known(padded.words()));
  // The RFC 3526 2048-bit prime as the RFC prints it, first and last words.
  const array_const_ref<u32> p(math::prime::constants::modp2048);
  EXPECT_EQ(p[0], 0xffffffffu);
  EXPECT_EQ(p[2], 0xc90fdaa2u);
  EXPECT_EQ(p[61], 0x8aacaa68u);
  EXPECT_EQ(p[63], 0xffffffffu);
}

TEST(Primes, SieveStepsToTheNextAcceptableValue) {
  // 8 becomes 9 first; every table prime is itself rejected, and so is any
  // value one above a multiple of a table prime, so the first value the
  // sieve accepts is 35879 = 2 * 17939 + 1.
  std::vector<u32> small = {0, 8};
  const optional<bool> found = prime::sieve(array_ref<u32>(small.data(), 2), kNever);
  ASSERT_TRUE(found.has_value() && *found);
  EXPECT_EQ(small, (std::vector<u32>{0, 35879}));

  // A large odd candidate moves by the smallest even step; every value
  // skipped has a small factor or is one above a multiple of one.
  integer candidate = integer_of_hex("d1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f91");
  integer moved;
  moved.assign(candidate.words(), 32 * (candidate.width() + 1));
  ASSERT_TRUE(*prime::sieve(moved.words(), kNever));
  const array_const_ref<u32> primes = prime::small_primes();
  integer value;
  for (value.assign(candidate.words()); math::compare(value.words(), moved.words()) <= 0; value.add_word(2)) {
    bool acceptable = true;
    for (i32 i = 1; i < primes.size() && acceptable; ++i) {
      acceptable = math::modulo_word(value.words(), primes[i]) > 1;
    }
    EXPECT_EQ(acceptable, math::compare(value.words(), moved.words()) == 0);
  }

  int asked = 0;
  const prime::cancel_hook stop([&asked] { return ++asked == 2; });
  std::vector<u32> again = {0, 8};
  EXPECT_FALSE(prime::sieve(array_ref<u32>(again.data(), 2), stop).has_value());
  EXPECT_EQ(asked, 2);
}

TEST(Primes, RandomPrimeInRangeWithConstraint) {
  const integer low = from_number(1ull << 40);
  const integer high = from_number((1ull << 41) - 1);
  integer e;
  e.assign(3);
  for (int i = 0; i < 3; ++i) {
    integer p;
    ASSERT_TRUE(prime::random::draw_in_place_with_relative_prime_constraint(random::fill, p, low, high, e, kNever));
    EXPECT_GE(math::compare(p.words(), low.words()), 0);
    EXPECT_LE(math::compare(p.words(), high.words()), 0);
    EXPECT_TRUE(probably_prime(p));
    EXPECT_NE(math::modulo_word(p.words(), 3), 1u);  // gcd(p - 1, 3) = 1
  }
  int asked = 0;
  const prime::cancel_hook stop([&asked] { return ++asked > 5; });
  integer p;
  EXPECT_FALSE(prime::random::draw_in_place(random::fill, p, from_number(20000), from_number(30000),
                                            prime::random::constraint(), stop));  // no acceptable prime there
}

}  // namespace
}  // namespace orv
