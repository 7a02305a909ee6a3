// The reset-strategy texts: exact matches only, the out value kept otherwise.
#include <gtest/gtest.h>

#include "orv_net_reset_strategy.h"
#include "orv_test_support.h"

namespace orv::network {
namespace {

using testing_support::std_text;

TEST(NetResetStrategy, TextsBothWays) {
  const std::pair<const char*, NetworkChangeResetStrategy::value> known[] = {
      {"always", NetworkChangeResetStrategy::always},
      {"if_different", NetworkChangeResetStrategy::if_different},
      {"if_needed", NetworkChangeResetStrategy::if_needed}};
  for (const auto& [text, value] : known) {
    NetworkChangeResetStrategy::value out = NetworkChangeResetStrategy::always;
    if (value == NetworkChangeResetStrategy::always) out = NetworkChangeResetStrategy::if_needed;
    EXPECT_TRUE(NetworkChangeResetStrategy::fromString(out, text)) << text;
    EXPECT_EQ(out, value);
    EXPECT_EQ(std_text(NetworkChangeResetStrategy::toString(value)), text);
  }
  EXPECT_EQ(std_text(NetworkChangeResetStrategy::toString(3)), "bug");
  for (const char* other : {"Always", " always", "if_needed ", "if_need", "", "always\n"}) {
    // Readers start from the default and keep it when the text does not parse.
    NetworkChangeResetStrategy::value out = NetworkChangeResetStrategy::if_needed;
    EXPECT_FALSE(NetworkChangeResetStrategy::fromString(out, other)) << other;
    EXPECT_EQ(out, NetworkChangeResetStrategy::if_needed);
  }
}

}  // namespace
}  // namespace orv::network
