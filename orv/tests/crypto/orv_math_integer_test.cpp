#include "orv_math_integer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orv_math_words.h"
#include "orv_test_math.h"
#include "orv_test_support.h"

namespace orv {
namespace {

using math::unbounded_unsigned_integer;
using integer = unbounded_unsigned_integer;
using words = std::vector<u32>;

using testing_support::hex_of;
using testing_support::integer_of_hex;

words words_of(const integer& value) {
  return words(value.words().begin(), value.words().end());
}

TEST(UnboundedInteger, OneWordValuesLiveInTheObjectAndWidthsOnlyGrow) {
  integer small;
  EXPECT_EQ(small.width(), 1);
  EXPECT_TRUE(small.is_zero());
  integer wide(4);
  wide.assign(7);  // keeps four words
  EXPECT_EQ(words_of(wide), (words{0, 0, 0, 7}));
  integer carry;
  carry.assign(0xffffffffu).add(array_const_ref<u32>({1u}));
  EXPECT_EQ(words_of(carry), (words{1, 0}));
  integer zero(3);
  zero.assign(0).multiply(integer_of_hex("123456789abcdef").words());
  EXPECT_EQ(zero.width(), 3);
  EXPECT_TRUE(zero.is_zero());

  // Moving and swapping keep a one-word value pointing at its own object.
  integer moved(std::move(carry));
  integer one;
  one.assign(5);
  moved.swap(one);
  EXPECT_EQ(words_of(moved), (words{5}));
  EXPECT_EQ(words_of(one), (words{1, 0}));
  integer again(std::move(moved));
  EXPECT_EQ(words_of(again), (words{5}));
  again.add_word(1);  // grows to its significant words + 1
  EXPECT_EQ(words_of(again), (words{0, 6}));
}

TEST(UnboundedInteger, AddMayReadItsOwnWordsWhileGrowing) {
  integer x = integer_of_hex("ffffffffffffffff");
  x.add(x.words());
  EXPECT_EQ(hex_of(x.words()), "1fffffffffffffffe");
  integer y = integer_of_hex("ffffffffffffffff");
  y.add(y.words().sub(1));  // its own low word, re-based as it grows
  EXPECT_EQ(hex_of(y.words()), "100000000fffffffe");
}

TEST(UnboundedInteger, ArithmeticAgreesWithReferenceValues) {
  integer product = integer_of_hex("fedcba9876543210fedcba98");
  product.multiply(integer_of_hex("123456789abcdef0123").words());
  EXPECT_EQ(hex_of(product.words()), "121fa00ad77d742247a8778ada1441d9657a0d01ac8");
  integer squared = integer_of_hex("fedcba9876543210fedcba98");
  squared.square();
  EXPECT_EQ(hex_of(squared.words()), "fdbac097c8dc5aceda61ee064a67d60da5f57396dd413a40");
  integer shifted = integer_of_hex("80000001");
  shifted.shift_left(33);
  EXPECT_EQ(hex_of(shifted.words()), "10000000200000000");
  integer difference = integer_of_hex("10000000000000000");
  difference.subtract(array_const_ref<u32>({1u}));
  EXPECT_EQ(hex_of(difference.words()), "ffffffffffffffff");
  integer tripled = integer_of_hex("ffffffffffffffff");
  tripled.multiply_word(3);
  EXPECT_EQ(hex_of(tripled.words()), "2fffffffffffffffd");
}

// Quotient and remainder, including the estimate corrections and the
// add-back step of Knuth's algorithm D, and random cases computed once with
// Python's integers.
TEST(UnboundedInteger, DivideGivesQuotientAndRemainder) {
  struct division_case {
    const char* dividend;
    const char* divisor;
    const char* quotient;
    const char* remainder;
  };
  const division_case kCases[] = {
      {"10000000000000000", "100000001", "ffffffff", "1"},  // q-hat corrected twice
      {"80000000fffffffe00000000", "80000000ffffffff", "ffffffff", "7fffffffffffffff"},
      {"800000000000000000000003", "200000000000000000000001", "3", "200000000000000000000000"},  // add back
      {"7fffffff800000000000000000000000", "800000000000000000000001", "fffffffe",
       "7fffffffffffffff00000002"},         // add back
      {"123456789", "7", "299c335c", "5"},  // one-word divisor
      {"1234", "123456789abcdef", "0", "1234"},
      {"123456789abcdef", "123456789abcdef", "1", "0"},
      {"123456789abcdef", "0", "0", "0"},  // division by zero yields zeros
      {"b938451ee325faa633406bc4", "2e84596e7857dd86", "3fb551198", "fecd71ff9e0fe34"},
      {"bc38d756d0055979a2da95a83ec33dd6887e8400", "c1d8fac168fb90d7", "f8921df17c9779dce88a135f", "ec42aa2fb7dcf37"},
      {"131db61884f42b4b548a84a5b43d43188b3890644f3d4e7b", "6a7698065aab0a377f90ade7", "2df758d84e4d07194943887c",
       "423da4db28ae30ba46515a97"},
      {"366dadc088177abd25fbab1ba70b967adf354788d4dd79d3b5834f4cecb736d8", "34d57084ddfa7fa4ffe9ec11c63d5f77bb3a6a06",
       "107ba13c3f0362d98280d5c9a", "2b9b7094991e5b3c06b43a916b5d35e4fb2b473c"},
      {"c7c64d559b509fbea7193cf4d9f181ea54c4c0c31cae4e659d1a8c836bc9e141b4852afbcdebefa791f68f88f5d93c67c5bc543b51b8a7"
       "af8171a4c3d80dad42",
       "4f8c31cc30d0ea339a7ff57bffa07750a5d5bfe345986d33aa67f52682f860ede282d59e7b0dfa436cc71a5915405c0510323696a151044"
       "6"
       "d4337155352d63f",
       "28",
       "e7d0d72146563da4d9573edae057a0b62e610aeeb13d647316a7a3245ceeeefe3e14ef9a48fdff0204cdaa40b8565b1d3ecbc2be6e1cfe6"
       "ef1096ed31c336a"},
      {"dc79e8e87707af4db6770b11ffc9492cb56211ccf0a737c355e3679f5656a72a9fa71a5963243c73430e07f524329a26a0cb0b17d625c1"
       "8a9871d7697e4ba5945e684f9633fddcd922d7bd7f5d9f3480",
       "febdf93e3c6fc1733b08c157",
       "dd909ea91ec1f3d20e281128ffa44c8c3fe7e0a598ded9539026e9349aeae4cac23a91498d9db72f6f308cccec16d1955fece3871bf7aa"
       "ff42957b43ce963200ff590d42",
       "b7e4922dd79ac729d34cf112"},
  };
  for (const division_case& c : kCases) {
    SCOPED_TRACE(std::string(c.dividend) + " / " + c.divisor);
    integer quotient = integer_of_hex(c.dividend);
    integer divisor = integer_of_hex(c.divisor);
    quotient.divide(divisor.words());
    EXPECT_EQ(hex_of(quotient.words()), c.quotient);
    EXPECT_EQ(hex_of(divisor.words()), c.remainder);
    integer reduced = integer_of_hex(c.dividend);
    reduced.reduce(integer_of_hex(c.divisor));
    EXPECT_EQ(hex_of(reduced.words()), c.remainder);
  }
}

TEST(UnboundedInteger, GreatestCommonDivisor) {
  struct gcd_case {
    const char* a;
    const char* b;
    const char* gcd;
  };
  const gcd_case kCases[] = {
      {"0", "c", "c"},
      {"c", "12", "6"},
      {"123456789abcdef", "123456789abcdef", "123456789abcdef"},
      // 2^5 * 3 * p and 2^3 * 3^2 * p for p = 2^61 - 1: the binary stage with
      // a common power of two.
      {"bffffffffffffffa0", "8ffffffffffffffb8", "2ffffffffffffffe8"},
      {"10001", "c0000000000000000", "1"},
  };
  for (const gcd_case& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + ", " + c.b);
    integer a = integer_of_hex(c.a);
    integer b = integer_of_hex(c.b);
    a.gcd(b);
    EXPECT_EQ(hex_of(a.words()), c.gcd);
    integer swapped = integer_of_hex(c.b);
    integer other = integer_of_hex(c.a);
    swapped.gcd(other);
    EXPECT_EQ(hex_of(swapped.words()), c.gcd);
  }
}

TEST(UnboundedInteger, ModularPowerProductDifferenceAndInverse) {
  integer x;
  x.assign(4).power_modulo(array_const_ref<u32>({497u}), array_const_ref<u32>({13u}));
  EXPECT_EQ(hex_of(x.words()), "1bd");  // 445
  x.assign(9).power_modulo(array_const_ref<u32>({1u}), array_const_ref<u32>({0u, 0u}));
  EXPECT_EQ(hex_of(x.words()), "1");  // e = 0 gives 1, even modulo 1
  x.assign(0).power_modulo(array_const_ref<u32>({497u}), array_const_ref<u32>({5u}));
  EXPECT_EQ(hex_of(x.words()), "0");

  struct power_case {
    const char* m;
    const char* x;
    const char* e;
    const char* result;
  };
  const power_case kPowers[] = {
      {"1fd8d62019c1ad85", "6410e4196f3537fbd485", "c6f6716c8c90052", "69815737978bd93"},
      {"5c9306bdd9a4e1e983e89a8a2d16130d", "7219bb3da03ffc0085a145ac7cd4d51e8217b", "735159c2943014430bad1375ccbe3f3e",
       "271de51a3efb2b8e7315f3422569beca"},
      {"dd9619bcf36673bc7f379fb813d2f26922ce4a3738b74880ca", "e1223f2f18b3f9e5c798297c0a6b1db777dd1cae7272e02849",
       "13f20f4290e627c35a00c05", "26bcdb9392e94ffe9d87c83ffe5c7d8102140fed49243abe39"},  // an even modulus
  };
  for (const power_case& c : kPowers) {
    SCOPED_TRACE(c.m);
    integer value = integer_of_hex(c.x);
    value.power_modulo(integer_of_hex(c.m).words(), integer_of_hex(c.e).words());
    EXPECT_EQ(hex_of(value.words()), c.result);
  }

  integer product = integer_of_hex("fedcba9876543210");
  product.multiply_modulo(integer_of_hex("ffffffffffffffc5").words(), product.words());  // y views x's own words
  EXPECT_EQ(hex_of(product.words()), "58f6cfd2ef133b9d");

  integer a;
  a.assign(3).subtract_modulo(array_const_ref<u32>({7u}), array_const_ref<u32>({5u}));
  EXPECT_EQ(hex_of(a.words()), "5");
  a.assign(5).subtract_modulo(array_const_ref<u32>({7u}), array_const_ref<u32>({3u}));
  EXPECT_EQ(hex_of(a.words()), "2");

  struct inverse_case {
    const char* x;
    const char* m;
    const char* inverse;
  };
  const inverse_case kInverses[] = {
      {"3", "7", "5"},
      {"2", "4", "0"},  // not invertible
      {"1", "2", "1"},
      {"e920ce65b4f61e9", "b26a609865dcc592", "a1c21025cd1f3023"},
      {"1378f25b36d49f67099f9b37f9f21c69a89873016b5207a981c34ad6c08a54cc",
       "b912999cc5d8003800bf956dacb95ef255d94fd11e872be203cfeceeafc6fc43",
       "5b6b2be061f0fe3ea91cce12f9069d51ce9b1d62c19fb7c73d953e9b8d5e986b"},
  };
  for (const inverse_case& c : kInverses) {
    SCOPED_TRACE(std::string(c.x) + " mod " + c.m);
    integer value = integer_of_hex(c.x);
    value.invert_modulo(integer_of_hex(c.m).words());
    EXPECT_EQ(hex_of(value.words()), c.inverse);
  }
}

// A fill function that hands out a scripted byte sequence.
std::vector<u8> scripted_bytes;
std::size_t scripted_position = 0;
void scripted_fill(array_ref<u8> out) {
  for (u8& byte : out) byte = scripted_bytes.at(scripted_position++);
}

TEST(UnboundedInteger, DrawUniformRejectsOnlyTheUnevenTail) {
  integer out;
  scripted_bytes = {};
  scripted_position = 0;
  math::draw_uniform(scripted_fill, out, integer());
  EXPECT_TRUE(out.is_zero());  // bound 0: no byte drawn

  scripted_bytes = {0xAB};
  scripted_position = 0;
  integer bound;
  math::draw_uniform(scripted_fill, out, std::move(bound.assign(255)));
  EXPECT_EQ(hex_of(out.words()), "ab");  // 2^8 - 1: the byte itself

  // Bound 256: two bytes R, out = R / 255; 65535 / 255 = 257 is drawn
  // again, 65280 / 255 = 256 is kept.
  scripted_bytes = {0xFF, 0xFF, 0xFF, 0x00};
  scripted_position = 0;
  math::draw_uniform(scripted_fill, out, std::move(bound.assign(256)));
  EXPECT_EQ(scripted_position, 4u);
  EXPECT_EQ(hex_of(out.words()), "100");
}

TEST(UnboundedInteger, ReleasedStorageIsWiped) {
  testing_support::release_recorder recorder;
  {
    integer a = integer_of_hex("123456789abcdef0123456789abcdef0123456789");
    integer b = integer_of_hex("fedcba9876543210fedcba98");
    a.multiply(b.words());
    a.square();
    a.reduce(integer_of_hex("fffffffffffffffffffffffffffffffffffffff1"));
    a.power_modulo(b.words(), array_const_ref<u32>({0x10001u}));
    a.invert_modulo(integer_of_hex("ffffffffffffffc5").words());
  }
  EXPECT_TRUE(recorder.all_wiped());
}

}  // namespace
}  // namespace orv
