// orv_types.h: the fixed-width integer names and the small base classes that
// every orv header uses.
// Thread: no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

namespace orv {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using i8 = std::int8_t;
using i16 = std::int16_t;
using i32 = std::int32_t;
using i64 = std::int64_t;

// Positions and counts are signed 32-bit everywhere; searches report absence
// with this value.
inline constexpr i32 not_found = 0x7fffffff;

// Base of classes whose objects must not be copied (owners of registrations,
// locks, type-erased targets).
class noncopyable {
 protected:
  noncopyable() = default;
  ~noncopyable() = default;

 public:
  noncopyable(const noncopyable&) = delete;
  noncopyable& operator=(const noncopyable&) = delete;
};

namespace hidden {

// Storage for a process-wide object that is constructed before main() and
// never destroyed: other threads may still use it while static destructors
// run at exit (error domains, locks, pools).
template <class T>
union immortal {
  T value;

  constexpr immortal() : value() {}
  template <class... Args>
  constexpr explicit immortal(Args&&... args) : value(std::forward<Args>(args)...) {}
  ~immortal() {}
  immortal(const immortal&) = delete;
  immortal& operator=(const immortal&) = delete;
};

}  // namespace hidden
}  // namespace orv
