/*
 * Runs tables of signed divisions through two rounding rules and checks that quotient and
 * remainder agree with each other and with the quotient-only functions. Floor division gives the
 * remainder the divisor's sign in these cases, whereas Euclidean division keeps it in 0 <= r < |b|
 * for either sign of b.
 */
#include "orv_math_divide.h"

#include <gtest/gtest.h>

#include "orv_exception.h"

namespace orv::math {
namespace {

TEST(FloorDivide, RoundsTowardMinusInfinity) {
  struct Case {
    i32 a, b, quotient, remainder;
  };
  // For -13 / 12, truncation would give -1 remainder -1; rounding down gives -2 remainder 11, as
  // -24 + 11 = -13.
  const Case cases[] = {
      {-1, 12, -1, 11}, {-1, 100, -1, 99}, {7, 5, 1, 2},      {-7, 5, -2, 3},
      {0, 4, 0, 0},     {-12, 12, -1, 0},  {-13, 12, -2, 11}, {2147483647, 100, 21474836, 47},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " / " << c.b);
    EXPECT_EQ(floor_div(c.a, c.b), c.quotient);
    const floor_quotient q = floor_divmod(c.a, c.b);
    EXPECT_EQ(q.quotient, c.quotient);
    EXPECT_EQ(q.remainder, c.remainder);
  }
}

TEST(FloorDivide, ByZeroIsAPreconditionFailure) {
  EXPECT_THROW(floor_div(1, 0), general_exception);
  EXPECT_THROW(floor_divmod(1, 0), general_exception);
}

}  // namespace
}  // namespace orv::math

namespace orv {
namespace {

TEST(EuclideanDivision, RemainderIsNeverNegative) {
  struct Case {
    i32 a, b, quotient, remainder;
  };
  // For 7 / -2 the quotient is -3, as 6 + 1 = 7; floor division would give -4 remainder -1.
  const Case cases[] = {
      {-7, 2, -4, 1},  {7, -2, -3, 1},         {-7, -2, 4, 1},          {-6, 2, -3, 0},
      {7, 2, 3, 1},    {0, -5, 0, 0},          {INT32_MIN, 2, -1073741824, 0},
      {INT32_MIN, 3, -715827883, 1},           {INT32_MIN, INT32_MAX, -2, 2147483646},
      {INT32_MAX, -1, -INT32_MAX, 0},          {-1, INT32_MIN, 1, 2147483647},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " / " << c.b);
    const euclidean_result r = euclidean_division(c.a, c.b);
    EXPECT_EQ(r.quotient, c.quotient);
    EXPECT_EQ(r.remainder, c.remainder);
    EXPECT_EQ(euclidean_quotient(c.a, c.b), c.quotient);
  }
}

TEST(EuclideanDivision, ByZeroOrOutOfRangeIsAPreconditionFailure) {
  EXPECT_THROW(euclidean_division(1, 0), general_exception);
  // The quotient would be 2^31, one more than an i32 holds.
  EXPECT_THROW(euclidean_quotient(INT32_MIN, -1), general_exception);
}

}  // namespace
}  // namespace orv
