/*
 * Checks an optional that throws when read while empty, through value(), * and -> alike, and that
 * owns its value across copy, move, reset and reassignment. A string long enough to need the heap
 * lets memory checkers notice a value that is lost or released twice.
 */
#include "orv_optional.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>

#include "orv_exception.h"
#include "orv_string.h"
#include "orv_test_support.h"

namespace orv {
namespace {

TEST(Optional, EmptyThrowsOnEveryRead) {
  optional<int> empty;
  const optional<int>& constant = empty;
  EXPECT_TRUE(empty.is_null());
  EXPECT_THROW(empty.value(), optional_is_null_exception);
  EXPECT_THROW(constant.value(), optional_is_null_exception);
  EXPECT_THROW(*empty, optional_is_null_exception);
  EXPECT_THROW(*constant, optional_is_null_exception);
  optional<string> text;
  EXPECT_THROW(text->size(), optional_is_null_exception);
  try {
    (void)empty.value();
  } catch (const exception& e) {
    string message;
    EXPECT_EQ(e.what(message), "Optional value is null");
    // The recorded location names the optional's own source, not this test.
    EXPECT_NE(std::strstr(e.where().file, "orv_optional"), nullptr);
  }
}

TEST(Optional, ZeroFilledHoldsZero) {
  struct raw {
    unsigned char bytes[sizeof(optional<int>)] = {};
  };
  // bit_cast requires a trivially copyable type of the same size.
  static_assert(std::is_trivially_copyable_v<optional<int>>);
  const auto zero = std::bit_cast<optional<int>>(raw{});
  // An all-zero object counts as holding 0, not as empty.
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(zero.value(), 0);
}

TEST(Optional, HoldsAndReleasesValues) {
  optional<string> a(string("a text that lives on the heap"));
  optional<string> b = a;
  EXPECT_EQ(*b, "a text that lives on the heap");
  a.reset();
  EXPECT_TRUE(a.is_null());
  a = std::move(b);
  EXPECT_EQ(a->size(), 29);
  // Assigns into a moved-from optional, which must be usable again.
  b = string("x");
  a = b;
  EXPECT_EQ(*a, "x");
  b = optional<string>();
  EXPECT_TRUE(b.is_null());
  a.emplace("y");
  EXPECT_EQ(*a, "y");
}

}  // namespace
}  // namespace orv
