// Clock sources on Linux: clock_gettime for the wall clock and the monotonic
// counter (CLOCK_BOOTTIME, which counts through suspend like the counter the
// timers and stopwatches assume), localtime_r and the tz database for local
// time and the zone offset.
#include "orv_time_platform.h"

#include <time.h>

namespace orv::time::platform {
namespace {

// 100 ns intervals from 1601-01-01 to 1970-01-01.
constexpr u64 kFiletimeUnixEpoch = 116444736000000000ull;

}  // namespace

u64 system_filetime() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return kFiletimeUnixEpoch + static_cast<u64>(now.tv_sec) * 10000000ull + static_cast<u64>(now.tv_nsec) / 100;
}

parts local_parts() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  if (localtime_r(&now.tv_sec, &local) == nullptr) return parts();
  return parts(static_cast<u16>(local.tm_year + 1900), static_cast<u16>(local.tm_mon + 1),
               static_cast<u16>(local.tm_mday), static_cast<u16>(local.tm_hour), static_cast<u16>(local.tm_min),
               // A leap second (60) reads as the last second of the minute.
               static_cast<u16>(local.tm_sec > 59 ? 59 : local.tm_sec), static_cast<u16>(now.tv_nsec / 1000000));
}

bool standard_offset_minutes(i32& offset) {
  tzset();
  // `timezone` holds the seconds west of UTC of the zone's standard time.
  offset = static_cast<i32>(-(timezone / 60));
  return true;
}

i64 monotonic_counter() {
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<i64>(now.tv_sec) * kMonotonicFrequency + now.tv_nsec;
}

}  // namespace orv::time::platform
