// orv_net_reset_strategy.cpp: the three texts of the reset strategy.
#include "orv_net_reset_strategy.h"

namespace orv::network {

namespace {

constexpr array_const_ref<char> reset_strategy_texts[] = {"always", "if_different", "if_needed"};

}  // namespace

bool NetworkChangeResetStrategy::fromString(value& out, array_const_ref<char> text) noexcept {
  for (u32 i = 0; i < 3; ++i) {
    const array_const_ref<char> name = reset_strategy_texts[i];
    if (text.size() == name.size() && (name.size() == 0 || __builtin_memcmp(text.data(), name.data(), name.size()) == 0)) {
      out = static_cast<value>(i);
      return true;
    }
  }
  return false;
}

array_const_ref<char> NetworkChangeResetStrategy::toString(u32 strategy) noexcept {
  return strategy < 3 ? reset_strategy_texts[strategy] : array_const_ref<char>("bug");
}

}  // namespace orv::network
