#include "orv_constant_time.h"

#include <gtest/gtest.h>

#include <vector>

#include "orv_test_support.h"

namespace orv {
namespace {

using testing_support::bytes_of;

TEST(ConstantTime, EqualComparesSizeAndEveryByte) {
  std::vector<u8> a(33);
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<u8>(i * 37);
  std::vector<u8> b = a;
  EXPECT_TRUE(constant_time::equal(bytes_of(a), bytes_of(b)));
  for (std::size_t i = 0; i < a.size(); ++i) {
    for (const u8 bit : {0x01, 0x80}) {
      b[i] ^= bit;
      EXPECT_FALSE(constant_time::equal(bytes_of(a), bytes_of(b))) << "byte " << i;
      b[i] ^= bit;
    }
  }
  EXPECT_FALSE(constant_time::equal(bytes_of(a), bytes_of(a).sub(0, 32)));
  EXPECT_TRUE(constant_time::equal(array_const_ref<u8>(), bytes_of(a).sub(0, 0)));
}

TEST(ConstantTime, MaskIfZero) {
  EXPECT_EQ(constant_time::mask_if_zero(0), 0xffffffffu);
  for (const u32 value : {1u, 0x80u, 0x80000000u, 0xffffffffu}) EXPECT_EQ(constant_time::mask_if_zero(value), 0u);
}

}  // namespace
}  // namespace orv
