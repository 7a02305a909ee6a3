#include "orv_math_divide.h"

#include <gtest/gtest.h>

#include "orv_exception.h"

namespace orv::math {
namespace {

TEST(FloorDivide, RoundsTowardMinusInfinity) {
  struct Case {
    i32 a, b, quotient, remainder;
  };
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
