// orv_assert.h: debug-only checks of conditions that callers must already
// guarantee (positions inside an array, non-empty callbacks on invocation).
// Release builds compile the checks away; test builds stop the process with
// the condition's text and location, because a broken caller cannot be
// recovered from.
// Thread: thread-safe.
#pragma once

#include "orv_location.h"

namespace orv::hidden {

[[noreturn]] void assertion_failed(const char* condition, const location& at) noexcept;

}  // namespace orv::hidden

#if defined(ORV_DEBUG_CHECKS)
#define ORV_ASSERT(condition)                                \
  do {                                                       \
    if (!(condition)) [[unlikely]]                           \
      ::orv::hidden::assertion_failed(#condition, ORV_HERE); \
  } while (false)
#else
#define ORV_ASSERT(condition) \
  do {                        \
  } while (false)
#endif
