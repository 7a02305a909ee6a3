#include "orv_random_uniform.h"
#include "orv_service_provider.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "orv_test_support.h"

namespace orv::random {
namespace {

using testing_support::failure_message;

// The generator written as its recurrence over a growing sequence:
// x(n) = x(n - 55) + x(n - 24) mod 2^32, x(0..54) from the seeding rule.
struct reference_sequence {
  std::vector<u32> x;
  std::size_t next_index = 55;

  explicit reference_sequence(u32 seed) {
    std::vector<u32> words(55);
    bool any_odd = false;
    while (!any_odd) {
      for (u32& w : words) {
        seed = (seed & 0xFFFF) * 18000 + (seed >> 16);
        w = seed & 0xFFFF;
        any_odd = any_odd || (w & 1);
      }
    }
    // Right after seeding every word is a 16-bit value.
    for (const u32 w : words) EXPECT_LT(w, 65536u);
    // The state word at index 54 - i is x(i).
    for (int i = 0; i < 55; ++i) x.push_back(words[54 - i]);
    for (int i = 0; i < 1024; ++i) next();
  }
  u32 next() {
    x.push_back(x[next_index - 55] + x[next_index - 24]);
    return x[next_index++];
  }
};

TEST(RandomUniform, FollowsTheLaggedFibonacciRecurrence) {
  for (const u32 seed : {1u, 0x12345678u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(seed);
    uniform::generator generator(seed);
    reference_sequence reference(seed);
    for (int i = 0; i < 500; ++i) ASSERT_EQ(generator.next(), reference.next()) << i;
  }
  EXPECT_EQ(failure_message([] { uniform::generator zero(0); }), "seed_value == 0");
}

TEST(RandomUniform, BoundedValuesAreUnbiasedBuckets) {
  uniform::generator generator(77);
  uniform::generator raw(77);
  for (const u32 max : {0u, 1u, 9u, 61u, 0x80000000u, 0xFFFFFFFEu}) {
    SCOPED_TRACE(max);
    const u32 bucket = 0xFFFFFFFFu / (max + 1);
    for (int i = 0; i < 200; ++i) {
      u32 expected;
      do {
        expected = raw.next() / bucket;
      } while (expected > max);
      ASSERT_EQ(generator.next(max), expected);
    }
  }
  for (int i = 0; i < 100; ++i) ASSERT_EQ(generator.next(0xFFFFFFFFu), raw.next());
  std::set<u32> seen;
  for (int i = 0; i < 1000; ++i) seen.insert(generator.next(9));
  EXPECT_EQ(seen, (std::set<u32>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(RandomUniform, FortunaSeedsDifferentGenerators) {
  uniform::generator a;
  uniform::generator b;
  std::vector<u32> va, vb;
  for (int i = 0; i < 8; ++i) {
    va.push_back(a.next());
    vb.push_back(b.next());
  }
  EXPECT_NE(va, vb);
  EXPECT_EQ(testing_support::std_text(uniform::generator::service_name()), "orv::random::uniform::generator");
}

TEST(RandomUniform, TextFromAnAlphabet) {
  const std::string alphabet(alphanumeric);
  ASSERT_EQ(alphabet.size(), 62u);
  uniform::generator generator(5);
  uniform::generator twin(5);
  char text[40];
  const array_ref<char> filled = fill_from_alphabet(text, generator, alphanumeric);
  EXPECT_EQ(filled.data(), text);
  EXPECT_EQ(filled.size(), 40);
  for (const char c : text) EXPECT_EQ(c, alphabet[twin.next(61)]);
  EXPECT_EQ(failure_message([&] { fill_from_alphabet(text, generator, ""); }), "alphabet.empty()");

  // The secure form: every character from the alphabet, and no modulo bias.
  // With 200 characters, bytes 200..255 are drawn again; reducing them modulo
  // 200 instead would make the first 56 characters twice as likely.
  std::string wide;
  for (int i = 1; i <= 200; ++i) wide += static_cast<char>(i);
  std::vector<char> many(40000);
  fill_secure_from_alphabet(array_ref<char>(many.data(), static_cast<i32>(many.size())),
                            string_const_ref(wide.data(), 200));
  int low = 0;
  for (const char c : many) {
    const int index = static_cast<unsigned char>(c) - 1;
    ASSERT_TRUE(index >= 0 && index < 200) << index;
    low += index < 56;
  }
  EXPECT_NEAR(low, 40000 * 56 / 200, 800);  // biased: 40000 * 112 / 256 = 17500

  char one[16];
  fill_secure_from_alphabet(one, "x");
  EXPECT_EQ(std::string(one, 16), std::string(16, 'x'));
  const std::string too_wide(257, 'a');
  EXPECT_NE(failure_message([&] { fill_secure_from_alphabet(one, string_const_ref(too_wide.data(), 257)); }), "");
}

TEST(RandomNormal, PolarMethod) {
  float pair[2] = {7.0f, 7.0f};
  // Outside the unit circle, and its centre, are drawn again.
  EXPECT_FALSE(random::hidden::polar_pair(0, 0, pair));
  EXPECT_FALSE(random::hidden::polar_pair(0x80000000u, 0x80000000u, pair));
  ASSERT_TRUE(random::hidden::polar_pair(0xC0000000u, 0x80000000u, pair));  // v = (0.5, 0)
  EXPECT_FLOAT_EQ(pair[0], 0.5f * std::sqrt(-2.0f * std::log(0.25f) / 0.25f));
  EXPECT_EQ(pair[1], 0.0f);

  // The first call draws a pair and returns its first value, the second call
  // the cached second value.
  normal::generator normal(99);
  uniform::generator core(99);
  u32 a, b;
  do {
    a = core.next();
    b = core.next();
  } while (!random::hidden::polar_pair(a, b, pair));
  EXPECT_FLOAT_EQ(normal.next(1.0f, 2.0f), 2.0f * pair[0] + 1.0f);
  EXPECT_FLOAT_EQ(normal.next(0.0f, 1.0f), pair[1]);

  double sum = 0, squares = 0;
  const int n = 20000;
  for (int i = 0; i < n; ++i) {
    const double v = normal.next(5.0f, 2.0f);
    sum += v;
    squares += v * v;
  }
  const double mean = sum / n;
  EXPECT_NEAR(mean, 5.0, 0.1);
  EXPECT_NEAR(std::sqrt(squares / n - mean * mean), 2.0, 0.1);
}

}  // namespace
}  // namespace orv::random

namespace orv::random {
namespace {

TEST(RandomUniform, SharedGeneratorThroughTheServiceRegistry) {
  {
    uniform::generator_handle a;
    uniform::generator_handle b;
    uniform::generator::acquire_shared(a);
    uniform::generator::acquire_shared(b);
    EXPECT_EQ(&*a, &*b);  // one instance
    service_provider services;
    EXPECT_NE(services.find(uniform::generator::service_name()), nullptr);
  }
  service_provider services;
  EXPECT_EQ(services.find(uniform::generator::service_name()), nullptr);  // the last handle unregistered it
  uniform::generator_handle again;
  uniform::generator::acquire_shared(again);
  EXPECT_FALSE(again.empty());
}

}  // namespace
}  // namespace orv::random
