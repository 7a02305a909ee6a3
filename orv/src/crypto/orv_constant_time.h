// orv_constant_time.h: comparisons and selections whose running time and
// memory accesses do not depend on the secret values involved.
// Every comparison of a MAC, an authentication tag or TLS verify data with
// its expected value goes through `orv::constant_time::equal`: an early-exit
// comparison tells an attacker how many leading bytes of a forged tag were
// right.
// The sizes of the compared views are public; only their contents are
// treated as secret.
// Owns: nothing.
// Thread: thread-safe (pure functions).
// Errors: none.
//
// declassify() marks a value computed from secrets as public on purpose (a
// verdict that decides what is returned, the size of an output). It does
// nothing in the product; the secret-timing check, which runs the code under
// Valgrind with its secrets marked undefined, builds with
// ORV_SECRET_TIMING_CHECK so that branching on such a value is not reported.
#pragma once

#include "orv_array_ref.h"
#include "orv_types.h"

#if defined(ORV_SECRET_TIMING_CHECK)
#include <valgrind/memcheck.h>
#endif

namespace orv::constant_time {

// Hides a value from the optimiser, so that masks computed from secrets are
// not turned back into branches.
inline u32 value_barrier(u32 value) noexcept {
  asm volatile("" : "+r"(value));
  return value;
}
inline u64 value_barrier(u64 value) noexcept {
  asm volatile("" : "+r"(value));
  return value;
}

// All ones when the value is 0, else 0.
inline u32 mask_if_zero(u32 value) noexcept {
  return value_barrier(static_cast<u32>((static_cast<u64>(value) - 1) >> 32));
}

// All ones when the values differ, else 0.
inline u64 mask_if_different(u64 a, u64 b) noexcept {
  const u64 x = value_barrier(a ^ b);
  return 0 - ((x | (0 - x)) >> 63);
}

inline void declassify(const void* value, std::size_t bytes) noexcept {
#if defined(ORV_SECRET_TIMING_CHECK)
  (void)VALGRIND_MAKE_MEM_DEFINED(value, bytes);
#else
  (void)value;
  (void)bytes;
#endif
}
template <class T>
inline T declassified(T value) noexcept {
  declassify(&value, sizeof(value));
  return value;
}

// True when both views have the same size and the same bytes. With equal
// sizes every byte is read, whatever the contents.
[[nodiscard]] bool equal(array_const_ref<u8> a, array_const_ref<u8> b) noexcept;

}  // namespace orv::constant_time
