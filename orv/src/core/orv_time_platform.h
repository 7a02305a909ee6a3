// orv_time_platform.h: the clock sources behind orv_time.h, implemented by
// the platform layer (linux/orv_time_platform.cpp).
// Thread: thread-safe.
#pragma once

#include "orv_time.h"
#include "orv_types.h"

namespace orv::time::platform {

// The wall clock as a file time (100 ns since 1601-01-01 UTC).
u64 system_filetime();
// The local wall-clock time, broken down.
parts local_parts();
// The standard-time offset of the local zone in minutes (local = UTC +
// offset); false when the zone cannot be read.
[[nodiscard]] bool standard_offset_minutes(i32& offset);
// The monotonic counter in nanoseconds; it keeps counting through suspend.
i64 monotonic_counter();
inline constexpr i64 kMonotonicFrequency = 1000000000;

}  // namespace orv::time::platform
