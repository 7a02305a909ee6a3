// orv_net_reset_strategy.h: the values of the "networkChangeResetStrategy"
// setting, which decides whether an active call's network binding is reset
// when the machine's network parameters change, and their texts.
// Thread: thread-safe (no state).
// Errors: fromString returns false for any other text and leaves its output;
//   toString never fails ("bug" for a value outside the three).
#pragma once

#include "orv_array_ref.h"
#include "orv_types.h"

namespace orv::network {

struct NetworkChangeResetStrategy {
  enum value : u32 {
    always = 0,        // "always"
    if_different = 1,  // "if_different": keep when the same interface keeps its address
    if_needed = 2,     // "if_needed", the default: reset only when the address is gone
  };

  // Exact, case-sensitive match with one of the three texts; no trimming.
  [[nodiscard]] static bool fromString(value& out, array_const_ref<char> text) noexcept;
  // A static literal; no allocation.
  static array_const_ref<char> toString(u32 strategy) noexcept;
};

}  // namespace orv::network
