#include "orv_math_prime.h"

#include <array>

#include "orv_constant_time.h"
#include "orv_math_montgomery.h"
#include "orv_math_prime_constants.h"
#include "orv_math_words.h"
#include "orv_memory.h"
#include "orv_random_fortuna.h"

namespace orv::math::prime {

namespace {

using integer = unbounded_unsigned_integer;
namespace mont = montgomery;

constexpr i32 kSmallPrimeCount = 2048;
constexpr u32 kOne[] = {1};
constexpr u32 kThree[] = {3};

// The sieve of Eratosthenes up to the 2048th prime, at compile time.
constexpr u32 kLargestSmallPrime = 17863;
constexpr std::array<u32, kSmallPrimeCount> make_small_primes() {
  std::array<bool, kLargestSmallPrime + 1> composite{};
  std::array<u32, kSmallPrimeCount> primes{};
  i32 count = 0;
  for (u32 candidate = 2; candidate <= kLargestSmallPrime; ++candidate) {
    if (composite[candidate]) continue;
    primes[count++] = candidate;
    for (u32 multiple = candidate * candidate; multiple <= kLargestSmallPrime; multiple += candidate) {
      composite[multiple] = true;
    }
  }
  return primes;
}

constexpr std::array<u32, kSmallPrimeCount> kSmallPrimes = make_small_primes();
static_assert(kSmallPrimes[kSmallPrimeCount - 1] == kLargestSmallPrime);

struct rounds_row {
  i32 min_bits;
  i32 rounds;
};
constexpr rounds_row kRounds[] = {
    {0, 50},   {160, 34}, {161, 33}, {164, 32}, {167, 31}, {170, 30}, {174, 29}, {178, 28}, {182, 27},
    {186, 26}, {191, 25}, {196, 24}, {202, 23}, {209, 22}, {216, 21}, {223, 20}, {232, 19}, {242, 18},
    {253, 17}, {265, 16}, {279, 15}, {295, 14}, {314, 13}, {335, 12}, {361, 11}, {393, 10}, {431, 9},
    {480, 8},  {543, 7},  {627, 6},  {747, 5},  {927, 4},  {1233, 3}, {1854, 2},
};

#define ORV_KNOWN(name) array_const_ref<u32>(constants::name)
const array_const_ref<u32> kWellKnown[] = {
    ORV_KNOWN(curve25519_p),      ORV_KNOWN(secp112r1_p),       ORV_KNOWN(secp112r1_n),
    ORV_KNOWN(secp112r2_n),       ORV_KNOWN(secp128r1_p),       ORV_KNOWN(secp128r1_n),
    ORV_KNOWN(secp128r2_n),       ORV_KNOWN(secp160k1_p),       ORV_KNOWN(secp160k1_n),
    ORV_KNOWN(secp160r1_p),       ORV_KNOWN(secp160r1_n),       ORV_KNOWN(secp160r2_n),
    ORV_KNOWN(secp192k1_p),       ORV_KNOWN(secp192k1_n),       ORV_KNOWN(secp192r1_p),
    ORV_KNOWN(secp192r1_n),       ORV_KNOWN(secp224k1_p),       ORV_KNOWN(secp224k1_n),
    ORV_KNOWN(secp224r1_p),       ORV_KNOWN(secp224r1_n),       ORV_KNOWN(secp256k1_p),
    ORV_KNOWN(secp256k1_n),       ORV_KNOWN(secp256r1_p),       ORV_KNOWN(secp256r1_n),
    ORV_KNOWN(secp384r1_p),       ORV_KNOWN(secp384r1_n),       ORV_KNOWN(secp521r1_p),
    ORV_KNOWN(secp521r1_n),       ORV_KNOWN(brainpoolP160r1_p), ORV_KNOWN(brainpoolP160r1_n),
    ORV_KNOWN(brainpoolP192r1_p), ORV_KNOWN(brainpoolP192r1_n), ORV_KNOWN(brainpoolP224r1_p),
    ORV_KNOWN(brainpoolP224r1_n), ORV_KNOWN(brainpoolP256r1_p), ORV_KNOWN(brainpoolP256r1_n),
    ORV_KNOWN(brainpoolP320r1_p), ORV_KNOWN(brainpoolP320r1_n), ORV_KNOWN(brainpoolP384r1_p),
    ORV_KNOWN(brainpoolP384r1_n), ORV_KNOWN(brainpoolP512r1_p), ORV_KNOWN(brainpoolP512r1_n),
    ORV_KNOWN(modp1536),          ORV_KNOWN(modp2048),          ORV_KNOWN(modp3072),
    ORV_KNOWN(modp4096),          ORV_KNOWN(modp6144),          ORV_KNOWN(modp8192),
};
#undef ORV_KNOWN
static_assert(sizeof(kWellKnown) / sizeof(kWellKnown[0]) == 48);

bool cancelled(const cancel_hook& cancel) {
  return !cancel.empty() && cancel();
}

// A witness uniform in [1, n - 1]: drawn in [0, n - 1], again while 0.
// False when cancelled.
bool draw_witness(integer& witness, const integer& n, const cancel_hook& cancel) {
  for (;;) {
    if (cancelled(cancel)) return false;
    integer bound;
    bound.assign(n.words());
    bound.subtract(kOne);
    draw_uniform(orv::random::fill, witness, std::move(bound));
    if (!witness.is_zero()) return true;
  }
}

// Miller-Rabin in Montgomery form: x = 1 and x = n - 1 are compared in that
// form (R mod n and n - R mod n).
optional<bool> miller_rabin(const integer& n, i32 rounds, const cancel_hook& cancel, const mont::modulus& m,
                            const integer& d, i32 s) {
  const i32 limbs = m.limbs();
  mont::limb exponent[mont::max_limbs];
  mont::from_words(exponent, limbs, d.words());
  mont::limb minus_one[mont::max_limbs];
  m.subtract(minus_one, m.value(), m.one());  // m - (R mod m): the form of -1
  mont::limb x[mont::max_limbs];
  const i32 n_bits = m.bits();
  optional<bool> verdict = true;
  integer witness;
  for (i32 round = 0; round < rounds && verdict.has_value() && *verdict; ++round) {
    if (!draw_witness(witness, n, cancel)) {
      verdict.reset();
      break;
    }
    mont::from_words(x, limbs, witness.words());
    m.to_montgomery(x, x);
    m.power(x, x, exponent, limbs, n_bits);
    if (mont::equal_mask(x, m.one(), limbs) != 0 || mont::equal_mask(x, minus_one, limbs) != 0) continue;
    bool passed = false;
    for (i32 step = 1; step < s; ++step) {
      if (cancelled(cancel)) {
        verdict.reset();
        break;
      }
      m.square(x, x);
      if (mont::equal_mask(x, minus_one, limbs) != 0) {
        passed = true;
        break;
      }
      if (mont::equal_mask(x, m.one(), limbs) != 0) break;
    }
    if (verdict.has_value() && !passed) verdict = false;
  }
  orv::hidden::wipe(exponent, sizeof(exponent));
  orv::hidden::wipe(x, sizeof(x));
  return verdict;
}

}  // namespace

array_const_ref<u32> small_primes() noexcept {
  return array_const_ref<u32>(kSmallPrimes.data(), kSmallPrimeCount);
}

i32 rounds_for_bits(i32 bits) noexcept {
  i32 rounds = kRounds[0].rounds;
  for (const rounds_row& row : kRounds) {
    if (row.min_bits > bits) break;
    rounds = row.rounds;
  }
  return rounds;
}

bool is_well_known(array_const_ref<u32> n) noexcept {
  for (const array_const_ref<u32> known : kWellKnown) {
    if (compare(n, known) == 0) return true;
  }
  return false;
}

optional<bool> sieve(array_ref<u32> candidate, const cancel_hook& cancel) {
  if (!candidate.empty() && (candidate[candidate.size() - 1] & 1) == 0) add_word(candidate, 1);
  constexpr i32 kOdd = kSmallPrimeCount - 1;  // table entries 1 ... 2047
  u32 residues[kOdd];
  for (i32 i = 0; i < kOdd; ++i) residues[i] = modulo_word(candidate, kSmallPrimes[i + 1]);
  constexpr u64 kLastStep = 0xffffffffull - kLargestSmallPrime;
  for (u64 step = 0;;) {
    bool acceptable = true;
    for (i32 i = kOdd - 1; i >= 0; --i) {
      const u32 q = kSmallPrimes[i + 1];
      const u32 r = static_cast<u32>((residues[i] + step) % q);
      if (r <= 1) {
        acceptable = false;
        break;
      }
    }
    if (acceptable) {
      add_word(candidate, static_cast<u32>(step));
      orv::hidden::wipe(residues, sizeof(residues));
      return true;
    }
    step += 2;
    if (step > kLastStep) {
      orv::hidden::wipe(residues, sizeof(residues));
      return false;
    }
    if (cancelled(cancel)) {
      orv::hidden::wipe(residues, sizeof(residues));
      return {};
    }
  }
}

optional<bool> is_probable_prime(const integer& n, i32 rounds, const cancel_hook& cancel) {
  const array_const_ref<u32> words = n.words();
  if (words.empty() || (words[words.size() - 1] & 1) == 0) return false;
  if (compare(words, array_const_ref<u32>(kThree)) < 0) return false;
  // n - 1 = 2^s d with d odd.
  integer d;
  d.assign(words);
  d.subtract(kOne);
  const i32 s = lowest_set_bit(d.words());
  shift_right(d.words(), s);
  mont::modulus m;
  if (!m.assign(words)) return false;  // beyond 8192 bits: refused
  return miller_rabin(n, rounds, cancel, m, d, s);
}

namespace random {

bool draw_in_place(fill_function fill, integer& out, const integer& low, const integer& high, const constraint& accept,
                   const cancel_hook& cancel) {
  const i32 rounds = rounds_for_bits(bit_length(high.words()));
  // One spare word above the range, so that the sieve's step cannot carry
  // out of the candidate's width.
  const i32 width = high.significant_words() + 1;
  for (;;) {
    integer range;
    range.assign(high.words());
    range.subtract(low.words());
    draw_uniform(fill, out, std::move(range));
    out.add(low.words());
    if (out.width() < width) {
      integer widened;
      widened.assign(out.words(), 32 * width);
      out.swap(widened);
    }
    const optional<bool> sieved = sieve(out.words(), cancel);
    if (!sieved.has_value()) return false;
    if (!*sieved) continue;
    if (compare(out.words(), low.words()) < 0 || compare(out.words(), high.words()) > 0) continue;
    if (!accept.empty() && !accept(out)) continue;
    const optional<bool> prime = is_probable_prime(out, rounds, cancel);
    if (!prime.has_value()) return false;
    if (*prime) return true;
  }
}

bool draw_in_place_with_relative_prime_constraint(fill_function fill, integer& out, const integer& low,
                                                  const integer& high, const integer& e, const cancel_hook& cancel) {
  const constraint coprime([&e](const integer& candidate) {
    integer a;
    a.assign(candidate.words());
    a.subtract(kOne);
    integer b;
    b.assign(e.words());
    a.gcd(b);
    return compare(a.words(), kOne) == 0;
  });
  return draw_in_place(fill, out, low, high, coprime, cancel);
}

}  // namespace random
}  // namespace orv::math::prime
