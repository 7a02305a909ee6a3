#include "orv_math_montgomery.h"

#include <gtest/gtest.h>

#include <random>
#include <utility>
#include <vector>

#include "orv_cpu.h"
#include "orv_math_integer.h"
#include "orv_math_montgomery_ifma.h"
#include "orv_math_prime_constants.h"
#include "orv_math_words.h"
#include "orv_test_support.h"

namespace orv {
namespace {

namespace mont = math::montgomery;
using integer = math::unbounded_unsigned_integer;
using limbs = std::vector<mont::limb>;

// The value of n limbs as the generic integer.
integer generic(const mont::limb* value, i32 n) {
  std::vector<u32> words(static_cast<std::size_t>(2 * n));
  mont::to_words(array_ref<u32>(words.data(), 2 * n), value, n);
  integer out;
  out.assign(array_const_ref<u32>(words.data(), 2 * n));
  return out;
}

bool equal(const integer& a, const integer& b) {
  return math::compare(a.words(), b.words()) == 0;
}

limbs random_limbs(std::mt19937_64& random, i32 n) {
  limbs out(static_cast<std::size_t>(n));
  for (mont::limb& l : out) l = random();
  return out;
}

// Every operation against the generic arithmetic, on moduli of 1 to 34
// limbs with top limbs full and sparse, on each processor path.
TEST(Montgomery, AgreesWithTheGenericArithmetic) {
  testing_support::for_each_cpu_path([] {
    std::mt19937_64 random(20240611);
    for (i32 n = 1; n <= 34; n += (n < 6 ? 1 : 7)) {
      for (int shape = 0; shape < 2; ++shape) {
        SCOPED_TRACE(testing::Message() << n << " limbs, shape " << shape);
        limbs m = random_limbs(random, n);
        if (shape == 1) m[n - 1] >>= 50;  // a modulus shorter than its limbs
        m[0] |= 1;
        if (n == 1) m[0] |= 2;  // at least 3
        mont::modulus field;
        ASSERT_TRUE(field.assign(m.data(), n));
        const integer modulus = generic(m.data(), n);
        const i32 k = field.limbs();

        limbs a = random_limbs(random, n);
        limbs b = random_limbs(random, n);
        // Reduce the operands first: the generic values a mod m, b mod m.
        limbs a_form(static_cast<std::size_t>(k));
        limbs b_form(static_cast<std::size_t>(k));
        field.reduce_to_montgomery(a_form.data(), a.data(), n);
        field.reduce_to_montgomery(b_form.data(), b.data(), n);
        integer a_value = generic(a.data(), n);
        a_value.reduce(generic(m.data(), n));
        integer b_value = generic(b.data(), n);
        b_value.reduce(generic(m.data(), n));
        limbs plain(static_cast<std::size_t>(k));
        field.from_montgomery(plain.data(), a_form.data());
        EXPECT_TRUE(equal(generic(plain.data(), k), a_value));

        limbs result(static_cast<std::size_t>(k));
        field.multiply(result.data(), a_form.data(), b_form.data());
        field.from_montgomery(result.data(), result.data());
        integer expected;
        expected.assign(a_value.words()).multiply_modulo(modulus.words(), b_value.words());
        EXPECT_TRUE(equal(generic(result.data(), k), expected)) << "multiply";

        field.square(result.data(), a_form.data());
        field.from_montgomery(result.data(), result.data());
        expected.assign(a_value.words()).multiply_modulo(modulus.words(), a_value.words());
        EXPECT_TRUE(equal(generic(result.data(), k), expected)) << "square";

        field.add(result.data(), a_form.data(), b_form.data());
        field.from_montgomery(result.data(), result.data());
        expected.assign(a_value.words()).add(b_value.words()).reduce(generic(m.data(), n));
        EXPECT_TRUE(equal(generic(result.data(), k), expected)) << "add";

        field.subtract(result.data(), a_form.data(), b_form.data());
        field.from_montgomery(result.data(), result.data());
        expected.assign(a_value.words()).subtract_modulo(modulus.words(), b_value.words());
        EXPECT_TRUE(equal(generic(result.data(), k), expected)) << "subtract";

        const i32 e_limbs = 1 + n / 2;
        limbs e = random_limbs(random, e_limbs);
        expected.assign(a_value.words()).power_modulo(modulus.words(), generic(e.data(), e_limbs).words());
        field.power(result.data(), a_form.data(), e.data(), e_limbs, 64 * e_limbs);
        field.from_montgomery(result.data(), result.data());
        EXPECT_TRUE(equal(generic(result.data(), k), expected)) << "power";
        field.power_public(result.data(), a_form.data(), e.data(), e_limbs);
        field.from_montgomery(result.data(), result.data());
        EXPECT_TRUE(equal(generic(result.data(), k), expected)) << "public power";

        // A value twice the modulus width reduces like the generic one.
        limbs wide = random_limbs(random, 2 * n + 1);
        field.reduce_to_montgomery(result.data(), wide.data(), 2 * n + 1);
        field.from_montgomery(result.data(), result.data());
        expected = generic(wide.data(), 2 * n + 1);
        expected.reduce(generic(m.data(), n));
        EXPECT_TRUE(equal(generic(result.data(), k), expected)) << "wide reduction";
      }
    }
  });
}

// Two powers at once (the CRT halves) equal two single ones, also for
// moduli of different widths (1061 and 987 bits, as generated keys have).
TEST(Montgomery, PowerPairEqualsTwoPowers) {
  testing_support::for_each_cpu_path([] {
    std::mt19937_64 random(1061);
    for (const auto& [bits1, bits2] :
         {std::pair<i32, i32>{1061, 987}, std::pair<i32, i32>{1024, 1024}, std::pair<i32, i32>{700, 1536}}) {
      SCOPED_TRACE(testing::Message() << bits1 << ", " << bits2);
      mont::modulus fields[2];
      limbs bases[2];
      limbs exponents[2];
      const i32 sizes[2] = {bits1, bits2};
      for (int h = 0; h < 2; ++h) {
        const i32 n = mont::limbs_for_bits(sizes[h]);
        limbs m = random_limbs(random, n);
        m[n - 1] &= ~mont::limb{0} >> (64 * n - sizes[h]);
        m[n - 1] |= mont::limb{1} << ((sizes[h] - 1) % 64);
        m[0] |= 1;
        ASSERT_TRUE(fields[h].assign(m.data(), n));
        bases[h] = random_limbs(random, n);
        fields[h].reduce_to_montgomery(bases[h].data(), bases[h].data(), n);
        exponents[h] = random_limbs(random, n);
      }
      limbs pair_out[2] = {limbs(fields[0].limbs()), limbs(fields[1].limbs())};
      mont::modulus::power_pair(fields[0], pair_out[0].data(), bases[0].data(), exponents[0].data(), fields[0].limbs(),
                                fields[0].bits(), fields[1], pair_out[1].data(), bases[1].data(), exponents[1].data(),
                                fields[1].limbs(), fields[1].bits());
      for (int h = 0; h < 2; ++h) {
        limbs single(static_cast<std::size_t>(fields[h].limbs()));
        fields[h].power(single.data(), bases[h].data(), exponents[h].data(), fields[h].limbs(), fields[h].bits());
        EXPECT_EQ(pair_out[h], single) << "half " << h;
      }
    }
  });
}

TEST(Montgomery, PowerScansExactlyTheGivenBits) {
  mont::modulus field;
  ASSERT_TRUE(field.assign(array_const_ref<u32>(math::prime::constants::secp256r1_p)));
  const i32 k = field.limbs();
  limbs base(static_cast<std::size_t>(k), 0);
  base[0] = 3;
  field.to_montgomery(base.data(), base.data());
  limbs result(static_cast<std::size_t>(k));
  const mont::limb exponent[2] = {0x8000000000000005u, 0xff};  // bits above `bits` are ignored
  field.power(result.data(), base.data(), exponent, 2, 3);     // 3^5
  field.from_montgomery(result.data(), result.data());
  EXPECT_EQ(result[0], 243u);
  field.power(result.data(), base.data(), exponent, 2, 0);  // no bits: 1
  field.from_montgomery(result.data(), result.data());
  EXPECT_EQ(result[0], 1u);
}

TEST(Montgomery, FermatInversionModuloAPrime) {
  for (const array_const_ref<u32> prime : {array_const_ref<u32>(math::prime::constants::secp256r1_n),
                                           array_const_ref<u32>(math::prime::constants::secp521r1_p),
                                           array_const_ref<u32>(math::prime::constants::modp2048)}) {
    mont::modulus field;
    ASSERT_TRUE(field.assign(prime));
    const i32 k = field.limbs();
    std::mt19937_64 random(static_cast<u64>(k));
    limbs a = random_limbs(random, k);
    a[k - 1] >>= 8;
    limbs a_form(static_cast<std::size_t>(k));
    field.reduce_to_montgomery(a_form.data(), a.data(), k);
    limbs inverse(static_cast<std::size_t>(k));
    field.invert(inverse.data(), a_form.data());
    limbs product(static_cast<std::size_t>(k));
    field.multiply(product.data(), inverse.data(), a_form.data());
    EXPECT_EQ(mont::equal_mask(product.data(), field.one(), k), ~mont::limb{0});
    limbs zero(static_cast<std::size_t>(k), 0);
    field.invert(inverse.data(), zero.data());
    EXPECT_EQ(mont::zero_mask(inverse.data(), k), ~mont::limb{0});
  }
}

// The AVX-512 path serves 512 to 4096 bits (pairs up to 3072), only where
// the processor has IFMA and only while the setting allows it.
TEST(Montgomery, VectorPathOnlyWhereTheProcessorHasIt) {
  namespace ifma = mont::ifma;
  const bool has = cpu::processor_has_ifma();
  EXPECT_EQ(ifma::served(512), has);
  EXPECT_EQ(ifma::served(4096), has);
  EXPECT_EQ(ifma::served_pair(3072, 1024), has);
  EXPECT_FALSE(ifma::served(511));
  EXPECT_FALSE(ifma::served(4097));
  EXPECT_FALSE(ifma::served_pair(3073, 1024));
  for (const cpu::acceleration mode : {cpu::acceleration::portable_only, cpu::acceleration::scalar_only}) {
    cpu::set_acceleration(mode);
    EXPECT_FALSE(ifma::served(2048));
    EXPECT_FALSE(ifma::served_pair(1024, 1024));
  }
  cpu::set_acceleration(cpu::acceleration::automatic);
}

TEST(Montgomery, RefusesEvenTinyAndOversizedModuli) {
  mont::modulus field;
  const mont::limb even[] = {10};
  const mont::limb one[] = {1};
  const mont::limb three[] = {3, 0, 0};
  EXPECT_FALSE(field.assign(even, 1));
  EXPECT_FALSE(field.assign(one, 1));
  EXPECT_TRUE(field.assign(three, 3));
  EXPECT_EQ(field.limbs(), 1);
  EXPECT_EQ(field.bits(), 2);
  std::vector<u8> big(8 * mont::max_limbs + 1, 0xff);
  EXPECT_FALSE(field.assign_bytes(testing_support::bytes_of(big)));
  big[0] = 0;  // leading zero bytes do not count
  EXPECT_TRUE(field.assign_bytes(testing_support::bytes_of(big)));
  EXPECT_EQ(field.limbs(), mont::max_limbs);
}

}  // namespace
}  // namespace orv
