#include "orv_cpu.h"

#include <gtest/gtest.h>

namespace orv {
namespace {

// The switch that the tests rely on to cover the portable path and, on
// AVX-512 processors, the scalar big-number path.
TEST(Cpu, SettingsTurnTheAcceleratedPathsOff) {
  cpu::set_acceleration(cpu::acceleration::portable_only);
  EXPECT_EQ(cpu::current_acceleration(), cpu::acceleration::portable_only);
  EXPECT_FALSE(cpu::use_aes());
  EXPECT_FALSE(cpu::use_sha());
  EXPECT_FALSE(cpu::use_mulx());
  EXPECT_FALSE(cpu::use_ifma());
  cpu::set_acceleration(cpu::acceleration::scalar_only);
  EXPECT_EQ(cpu::use_aes(), cpu::processor_has_aes());
  EXPECT_EQ(cpu::use_mulx(), cpu::processor_has_mulx());
  EXPECT_FALSE(cpu::use_ifma());
  cpu::set_acceleration(cpu::acceleration::automatic);
  EXPECT_EQ(cpu::current_acceleration(), cpu::acceleration::automatic);
  EXPECT_EQ(cpu::use_aes(), cpu::processor_has_aes());
  EXPECT_EQ(cpu::use_sha(), cpu::processor_has_sha());
  EXPECT_EQ(cpu::use_mulx(), cpu::processor_has_mulx());
  EXPECT_EQ(cpu::use_ifma(), cpu::processor_has_ifma());
}

}  // namespace
}  // namespace orv
