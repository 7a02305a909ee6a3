/*
 * Folds the XOR of each byte pair into one word and tests it once after the loop, with no early
 * exit.
 */
#include "orv_constant_time.h"

namespace orv::constant_time {

bool equal(array_const_ref<u8> a, array_const_ref<u8> b) noexcept {
  if (a.size() != b.size()) return false;
  const u8* x = a.data();
  const u8* y = b.data();
  u32 difference = 0;
  for (i32 i = 0; i < a.size(); ++i) difference |= static_cast<u32>(x[i] ^ y[i]);
  return (mask_if_zero(value_barrier(difference)) & 1u) != 0;
}

}  // namespace orv::constant_time
