/*
 * Exercises multiword unsigned arithmetic on arrays of 32-bit words whose word 0 is the most
 * significant. Operands of different lengths are lined up at their last word, so many cases differ
 * just in leading zeros. The tests keep numbers in vectors and pass them as views, through which
 * the functions change them in place. Division takes two steps: modulo() settles the short cases,
 * and divide() does the long division when modulo() returns false. check_division() follows that
 * path and verifies the result by multiplying back with separate, simple arithmetic.
 */
#include "orv_math_words.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "orv_test_support.h"

namespace orv {
namespace {

using words = std::vector<u32>;

// Takes a non-const lvalue, so a temporary can't be passed by mistake and the result of an
// in-place change stays readable in w.
array_ref<u32> view(words& w) {
  return array_ref<u32>(w.data(), static_cast<i32>(w.size()));
}
// Accepts temporaries too: they live until the end of the full expression, which covers the call
// that uses the view.
array_const_ref<u32> const_view(const words& w) {
  return array_const_ref<u32>(w.data(), static_cast<i32>(w.size()));
}

TEST(MathWords, CompareSkipsLeadingZeroWords) {
  struct compare_case {
    words a;
    words b;
    int order;
  };
  // An empty array counts as zero. In the last case the first number has three significant words
  // and the second also three, so 3 against 2 in the top word decides.
  const compare_case kCases[] = {
      {{0, 0, 5}, {5}, 0},
      {{0}, {0, 0, 0, 0}, 0},
      {{}, {0, 0}, 0},
      {{1, 0}, {0xffffffff}, 1},
      {{0, 0xffffffff}, {1, 0}, -1},
      {{2, 7, 1}, {2, 7, 2}, -1},
      {{3, 0, 0}, {0, 2, 0xffffffff, 0xffffffff}, 1},
  };
  for (const compare_case& c : kCases) {
    EXPECT_EQ(math::compare(const_view(c.a), const_view(c.b)), c.order);
    // Swapping the operands must flip the sign exactly, which also pins the results to -1, 0 and
    // 1.
    EXPECT_EQ(math::compare(const_view(c.b), const_view(c.a)), -c.order);
  }
  const words same = {4, 5};
  EXPECT_EQ(math::compare(const_view(same), const_view(same)), 0);
}

TEST(MathWords, LeadingZeroWords) {
  EXPECT_EQ(math::leading_zero_words(const_view(words{0, 0, 3, 0})), 2);
  EXPECT_EQ(math::leading_zero_words(const_view(words{1, 0})), 0);
  EXPECT_EQ(math::leading_zero_words(const_view(words{0, 0, 0})), 3);
  EXPECT_EQ(math::leading_zero_words(const_view(words{})), 0);
}

TEST(MathWords, AssignAlignsRightAndReportsWhatDoesNotFit) {
  words four = {9, 9, 9, 9};
  EXPECT_TRUE(math::assign(view(four), const_view(words{7})));
  EXPECT_EQ(four, (words{0, 0, 0, 7}));
  words two = {9, 9};
  EXPECT_TRUE(math::assign(view(two), const_view(words{0, 0, 2, 3})));
  EXPECT_EQ(two, (words{2, 3}));
  // The dropped high words include a 1, hence false, but the low words 4 and 5 are still stored.
  EXPECT_FALSE(math::assign(view(two), const_view(words{1, 0, 4, 5})));
  EXPECT_EQ(two, (words{4, 5}));
}

TEST(MathWords, AddWordCarriesTowardsWordZero) {
  words w = {0, 0xffffffff, 0xffffffff};
  // The returned view starts at the same storage, so the addition was made in place.
  EXPECT_EQ(math::add_word(view(w), 1).data(), w.data());
  EXPECT_EQ(w, (words{1, 0, 0}));
  // 0xfffffffe + 3 leaves 1 and carries into word 0, which wraps from 0xffffffff to 0.
  words top = {0xffffffff, 0xfffffffe};
  math::add_word(view(top), 3);
  EXPECT_EQ(top, (words{0, 1}));  // the carry out of word 0 is lost
}

TEST(MathWords, DivideWordReturnsTheRemainder) {
  words w = {1, 0, 7};  // 2^64 + 7
  // The quotient replaces w: 18446744073709551623 / 10 is 1844674407370955162, or
  // 0x199999999999999a, remainder 3.
  EXPECT_EQ(math::divide_word(view(w), 10), 3u);
  EXPECT_EQ(w, (words{0, 0x19999999, 0x9999999a}));
  words small = {0, 5};
  EXPECT_EQ(math::divide_word(view(small), 7), 5u);
  EXPECT_EQ(small, (words{0, 0}));
}

TEST(MathWords, ShiftLeftMovesWordsThenBits) {
  struct shift_case {
    i32 bits;
    words after;
  };
  const words before = {0x80000001, 0x12345678, 0x9abcdef0};
  // A shift by 36 is one word plus 4 bits, so the new word 0 is 0x12345678 << 4 with the 9 from
  // the next word. A shift by 95 leaves just the lowest bit of the input, which is 0 here. Counts
  // at or beyond the 96-bit width must clear the array.
  const shift_case kCases[] = {
      {0, before},
      {1, {0x00000002, 0x2468acf1, 0x3579bde0}},
      {32, {0x12345678, 0x9abcdef0, 0}},
      {36, {0x23456789, 0xabcdef00, 0}},
      {95, {0, 0, 0}},
      {96, {0, 0, 0}},
      {200, {0, 0, 0}},
  };
  for (const shift_case& c : kCases) {
    SCOPED_TRACE(c.bits);
    words w = before;
    math::shift_left(view(w), c.bits);
    EXPECT_EQ(w, c.after);
  }
}

// The last argument is the count of significant words in v. On true, u holds the quotient and v
// the remainder, each aligned right in its own width; on false, both are left as they were.
TEST(MathWords, ModuloSettlesTheShortCases) {
  {
    words u = {5, 6}, v = {0, 0};  // division by zero
    EXPECT_TRUE(math::modulo(view(u), view(v), 0));
    EXPECT_EQ(u, (words{0, 0}));
    EXPECT_EQ(v, (words{0, 0}));
  }
  {
    words u = {1, 0, 7}, v = {0, 0, 10};  // one significant word
    EXPECT_TRUE(math::modulo(view(u), view(v), 1));
    EXPECT_EQ(u, (words{0, 0x19999999, 0x9999999a}));
    EXPECT_EQ(v, (words{0, 0, 3}));
  }
  {
    // The quotient is 0 and the dividend itself becomes the remainder, moved into the wider v with
    // zeros in front.
    words u = {0, 3, 4}, v = {0, 5, 0, 0};  // u < v
    EXPECT_TRUE(math::modulo(view(u), view(v), 3));
    EXPECT_EQ(u, (words{0, 0, 0}));
    EXPECT_EQ(v, (words{0, 0, 3, 4}));
  }
  {
    words u = {0, 8, 9}, v = {8, 9};  // u = v
    EXPECT_TRUE(math::modulo(view(u), view(v), 2));
    EXPECT_EQ(u, (words{0, 0, 1}));
    EXPECT_EQ(v, (words{0, 0}));
  }
  {
    words u = {1, 8, 9}, v = {8, 9};  // u > v: the long division's job
    EXPECT_FALSE(math::modulo(view(u), view(v), 2));
    EXPECT_EQ(u, (words{1, 8, 9}));
    EXPECT_EQ(v, (words{8, 9}));
  }
}

// Least significant word first, for the reference arithmetic below.
words reversed(const words& w) {
  return words(w.rbegin(), w.rend());
}

// q * v + r, schoolbook, least significant word first.
words multiply_add(const words& q, const words& v, const words& r) {
  // The product needs at most q.size() + v.size() words; the extra one leaves room for the carry
  // from adding r.
  words out(q.size() + v.size() + 1, 0);
  for (std::size_t i = 0; i < q.size(); ++i) {
    u64 carry = 0;
    for (std::size_t j = 0; j < v.size(); ++j) {
      // Can't overflow: (2^32 - 1)^2 + 2 * (2^32 - 1) is exactly 2^64 - 1.
      const u64 t = static_cast<u64>(q[i]) * v[j] + out[i + j] + carry;
      out[i + j] = static_cast<u32>(t);
      carry = t >> 32;
    }
    // Earlier rows have not reached word i + v.size(), so it is still 0 and takes the carry
    // without a further one.
    for (std::size_t k = i + v.size(); carry != 0; ++k) {
      const u64 t = static_cast<u64>(out[k]) + carry;
      out[k] = static_cast<u32>(t);
      carry = t >> 32;
    }
  }
  u64 carry = 0;
  for (std::size_t k = 0; k < out.size(); ++k) {
    const u64 t = static_cast<u64>(out[k]) + (k < r.size() ? r[k] : 0) + carry;
    out[k] = static_cast<u32>(t);
    carry = t >> 32;
  }
  return out;
}

// Divides through modulo() and, when it declines, divide(), as the callers
// do; checks u = q v + r and r < v.
void check_division(const words& dividend, const words& divisor) {
  SCOPED_TRACE(testing::Message() << "u " << testing::PrintToString(dividend) << " v "
                                  << testing::PrintToString(divisor));
  // m and n count significant words, leaving out leading zeros; divide() is given these counts,
  // not the array sizes.
  const i32 m = static_cast<i32>(dividend.size()) - math::leading_zero_words(const_view(dividend));
  const i32 n = static_cast<i32>(divisor.size()) - math::leading_zero_words(const_view(divisor));
  words u(dividend.size() + 1, 0);  // one spare word on top
  std::copy(dividend.begin(), dividend.end(), u.begin() + 1);
  words v = divisor;
  words q;
  if (math::modulo(view(u), view(v), n)) {
    // The spare word comes along as a leading zero, which compare() skips.
    q = u;
  } else {
    // modulo() declines when u > v, so m >= n and there is at least one quotient word. The filler
    // makes a word that divide() fails to write show up in the product.
    q.assign(static_cast<std::size_t>(m - n + 1), 0xdeadbeef);
    math::divide(view(u), view(v), view(q), m, n, m - n + 1);
  }
  // v now holds the remainder, so the bound is checked against the untouched divisor. A zero
  // divisor would fail here, since nothing is below 0.
  EXPECT_LT(math::compare(const_view(v), const_view(divisor)), 0) << "remainder not below the divisor";
  // multiply_add() works from the least significant word, hence the reversals in and out. The
  // product has more words than the dividend, but compare() ignores the leading zeros.
  EXPECT_EQ(math::compare(const_view(reversed(multiply_add(reversed(q), reversed(divisor), reversed(v)))),
                          const_view(dividend)),
            0)
      << "q " << testing::PrintToString(q) << " r " << testing::PrintToString(v);
}

TEST(MathWords, LongDivision) {
  struct division_case {
    words u;
    words v;
    words quotient;
    words remainder;
  };
  const division_case kCases[] = {
      // 2^64 / (2^32 + 1): the first quotient estimate is corrected.
      {{1, 0, 0}, {1, 1}, {0, 0xffffffff}, {0, 1}},
      // Estimates that survive the correction and need v added back once
      // (Hacker's Delight, divmnu64 test cases).
      {{0x80000000, 0, 3}, {0x20000000, 0, 1}, {3}, {0x20000000, 0, 0}},
      {{0x7fffffff, 0x80000000, 0, 0}, {0x80000000, 0, 1}, {0, 0xfffffffe}, {0x7fffffff, 0xffffffff, 2}},
      {{0x80000000, 0, 0xfffffffe, 0},
       {0x80000000, 0, 0xffffffff},
       {0, 0xffffffff},
       {0x7fffffff, 0xffffffff, 0xffffffff}},
  };
  // The table's numbers have nonzero top words, so the array sizes serve as m and n. divide() is
  // called directly to check exact words, then the same numbers go through check_division().
  for (const division_case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.u));
    const i32 m = static_cast<i32>(c.u.size());
    const i32 n = static_cast<i32>(c.v.size());
    words u(c.u.size() + 1, 0);
    std::copy(c.u.begin(), c.u.end(), u.begin() + 1);
    words v = c.v;
    words q(c.quotient.size(), 0xdeadbeef);
    math::divide(view(u), view(v), view(q), m, n, m - n + 1);
    EXPECT_EQ(q, c.quotient);
    EXPECT_EQ(v, c.remainder);
    check_division(c.u, c.v);
  }
}

TEST(MathWords, DivisionOfRandomNumbers) {
  // The fixed seed and the standard generator repeat the same numbers in each run, so a failing
  // trial can be reproduced.
  std::mt19937 random(1108);
  for (int trial = 0; trial < 400; ++trial) {
    // u has 1 to 8 words and v 1 to 6, so v is sometimes the longer one and modulo() settles the
    // division.
    words u(1 + random() % 8), v(1 + random() % 6);
    for (u32& w : u) w = static_cast<u32>(random());
    for (u32& w : v) w = static_cast<u32>(random());
    // Leading zero words, top words with few bits and all-ones words make
    // the normalisation and the estimate work.
    if (trial % 3 == 0) v[0] >>= random() % 32;
    if (trial % 5 == 0) u[0] = 0;
    if (trial % 7 == 0) v.back() = 0xffffffff;
    if (trial % 11 == 0) v.insert(v.begin(), 0);
    // The steps above can leave v all zero, which check_division() can't accept, so it becomes 1.
    if (math::leading_zero_words(const_view(v)) == static_cast<i32>(v.size())) v.back() = 1;
    check_division(u, v);
  }
}

TEST(MathWords, BytesInAndOutAlignRight) {
  u8 one[1] = {0xee};
  EXPECT_FALSE(math::to_bytes(one, const_view(words{0x0102})));
  EXPECT_EQ(one[0], 0x02);  // the low-order byte is kept
  u8 four[4] = {9, 9, 9, 9};
  EXPECT_TRUE(math::to_bytes(four, const_view(words{0, 0x0102})));
  EXPECT_EQ(std::vector<u8>(four, four + 4), (std::vector<u8>{0, 0, 1, 2}));

  words w = {7};
  const u8 leading_zeros[] = {0, 0, 0, 0, 1};
  EXPECT_TRUE(math::from_bytes(view(w), leading_zeros));
  EXPECT_EQ(w, (words{1}));
  // The value is 2^32, one more than a single word holds; the leading zeros above did fit.
  const u8 too_wide[] = {1, 0, 0, 0, 0};
  EXPECT_FALSE(math::from_bytes(view(w), too_wide));
  words two = {5, 5};
  // Five bytes fill the last word with the final four, and 0xab stands alone in word 0.
  const u8 odd[] = {0xab, 0x01, 0x02, 0x03, 0x04};
  EXPECT_TRUE(math::from_bytes(view(two), odd));
  EXPECT_EQ(two, (words{0xab, 0x01020304}));
}

TEST(MathWords, BitLengthAndLowestSetBit) {
  EXPECT_EQ(math::bit_length(const_view(words{0, 0})), 0);
  // 32 bits for the last word plus one for the 1 above it.
  EXPECT_EQ(math::bit_length(const_view(words{0, 1, 0})), 33);
  EXPECT_EQ(math::bit_length(const_view(words{0x80000000, 0})), 64);
  const u8 bytes[] = {0, 0x01, 0xff};
  EXPECT_EQ(math::bit_length(array_const_ref<u8>(bytes)), 9);
  EXPECT_EQ(math::leading_zero_bytes(array_const_ref<u8>(bytes)), 1);
  EXPECT_EQ(math::lowest_set_bit(const_view(words{0, 0})), -1);
  // Bits are numbered from the end of the array: bit 8 of word 0 lies above 32 lower bits, giving
  // 40. Zero has no set bit and yields -1.
  EXPECT_EQ(math::lowest_set_bit(const_view(words{0x100, 0})), 40);
  EXPECT_EQ(math::lowest_set_bit(const_view(words{3, 0x80000000})), 31);
}

TEST(MathWords, ShiftRightMovesWordsThenBits) {
  words w = {0x80000001, 0x00000002, 0x00000003};
  // One word, then one bit: the 2 becomes 1, whose low bit came from...
  math::shift_right(view(w), 33);
  EXPECT_EQ(w, (words{0, 0x40000000, 0x80000001}));
  math::shift_right(view(w), 96);
  EXPECT_EQ(w, (words{0, 0, 0}));
  words left = {1, 2};
  math::shift_left(view(left), 64);  // the whole width clears the array
  EXPECT_EQ(left, (words{0, 0}));
}

TEST(MathWords, SubtractionsWrapAtTheWidth) {
  words a = {1, 0, 0};
  math::subtract(view(a), const_view(words{1}));
  EXPECT_EQ(a, (words{0, 0xffffffff, 0xffffffff}));
  // 5 - 6 wraps to 2^64 - 1, which is all ones.
  words b = {0, 5};
  math::subtract(view(b), const_view(words{0, 0, 6}));  // b's extra zero word is ignored
  EXPECT_EQ(b, (words{0xffffffff, 0xffffffff}));
  words c = {2, 0};
  math::subtract_word(view(c), 1);
  EXPECT_EQ(c, (words{1, 0xffffffff}));
  words zero = {0, 0};
  math::negate(view(zero));
  EXPECT_EQ(zero, (words{0, 0}));
  words d = {0, 1};
  math::negate(view(d));
  EXPECT_EQ(d, (words{0xffffffff, 0xffffffff}));
}

TEST(MathWords, ModuloWordKeepsTheInput) {
  // Same number as in the divide_word() test, where the quotient overwrote it; here it has to
  // survive.
  const words w = {1, 0, 7};  // 2^64 + 7
  EXPECT_EQ(math::modulo_word(const_view(w), 10), 3u);
  EXPECT_EQ(w, (words{1, 0, 7}));
}

TEST(MathWords, BinaryGcd) {
  struct gcd_case {
    words a;
    words b;
    words gcd;
  };
  const gcd_case kCases[] = {
      {{12}, {18}, {6}},
      {{0, 48}, {0, 180}, {0, 12}},  // a common power of two survives
      {{1, 0}, {0, 0x10000}, {0, 0x10000}},
      {{0, 7919}, {7907}, {1}},
      {{5}, {5}, {5}},
  };
  for (const gcd_case& c : kCases) {
    words a = c.a;
    words b = c.b;
    // The result is left in b, aligned right in b's width; a is working space whose final content
    // is not checked.
    math::binary_gcd(view(a), view(b));
    EXPECT_EQ(b, c.gcd);
  }
}

}  // namespace
}  // namespace orv
