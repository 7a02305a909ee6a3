// orv_time.h: time values, their representations and the clocks.
//
// Representations:
// - time value: a double of seconds since 2001-01-01 00:00:00 UTC (negative
//   before); Unix seconds = time value + 978307200;
// - `orv::time::parts`: broken-down UTC time (no day of week, no zone);
// - Unix seconds in 32 bits (`unix_timestamp`) and 64 bits
//   (`unix_timestamp64`), Unix microseconds (`unix_micro_timestamp`);
// - NTP timestamps: seconds since 1900 in the high 32 bits, a binary
//   fraction in the low 32 bits (RFC 5905 section 6);
// - file time: 100 ns intervals since 1601-01-01 UTC (the time stamps of the
//   file layer and of stored data), unsigned 64-bit;
// - Julian date: days since noon of 4713-01-01 BC.
// The calendar is the proleptic Gregorian one from 1601 to 30827. Parts
// outside it (or naming a day that does not exist) give the file time 0; a
// file time at or above 2^63 gives parts that are all 0. Callers that need
// checked parts validate them first.
// Time parts print and parse as ISO 8601 and RFC 1123 texts through
// orv_time_text.h.
// Thread: pure computations and clock reads, safe from any thread; a
//   stopwatch is a value owned by one user.
// Errors: conversions that cannot represent their result throw
//   `orv::general_exception` ("Timestamp overflow", "Timestamp overflow." for
//   64-bit Unix seconds, "Invalid time parts", "Arithmetic overflow",
//   "Integer overflow" for the 32-bit stopwatch reads); nothing is clamped.
#pragma once

#include "orv_types.h"

namespace orv::time {

struct unix_micro_timestamp;
struct unix_timestamp64;
struct unix_timestamp;

// Broken-down time: fields read as signed by the formatters.
struct parts {
  u16 year = 0;
  u16 month = 0;   // 1-12
  u16 day = 0;     // 1-31
  u16 hour = 0;    // 0-23
  u16 minute = 0;  // 0-59
  u16 second = 0;  // 0-59
  u16 millisecond = 0;

  parts() = default;
  parts(u16 y, u16 mo, u16 d, u16 h = 0, u16 mi = 0, u16 s = 0, u16 ms = 0)
      : year(y), month(mo), day(d), hour(h), minute(mi), second(s), millisecond(ms) {}
  // UTC parts of a time value; before 1601 or too far ahead: "Timestamp overflow".
  explicit parts(double time_value);
  explicit parts(unix_micro_timestamp micro);
  explicit parts(const unix_timestamp64& seconds);
  explicit parts(const unix_timestamp& seconds);

  static parts now();

  bool operator==(const parts&) const = default;
};

struct unix_micro_timestamp {
  i64 value = 0;

  unix_micro_timestamp() = default;
  explicit unix_micro_timestamp(i64 microseconds) : value(microseconds) {}
  static unix_micro_timestamp now();
};

struct unix_timestamp64 {
  i64 value = 0;

  unix_timestamp64() = default;
  explicit unix_timestamp64(i64 seconds) : value(seconds) {}
  // Through the calendar; parts it cannot take give -11644473600 (1601).
  explicit unix_timestamp64(const parts& utc);
  static unix_timestamp64 now();
};

struct unix_timestamp {
  i32 value = 0;

  unix_timestamp() = default;
  // "Timestamp overflow" outside the signed 32-bit range.
  explicit unix_timestamp(long long seconds);
  explicit unix_timestamp(const parts& utc);
  // Seconds rounded toward minus infinity, then the 32-bit check.
  static unix_timestamp from_micro(unix_micro_timestamp micro);
  static unix_timestamp now();
  // The local wall-clock time read as if it were UTC.
  static unix_timestamp now_local();
};

struct ntp_timestamp {
  u64 value = 0;

  ntp_timestamp() = default;
  explicit ntp_timestamp(unix_micro_timestamp micro);
  static ntp_timestamp from_words(u32 seconds, u32 fraction) {
    ntp_timestamp t;
    t.value = (static_cast<u64>(seconds) << 32) | fraction;
    return t;
  }
  u32 seconds() const { return static_cast<u32>(value >> 32); }
  u32 fraction() const { return static_cast<u32>(value); }

  // The fraction rounded to the nearest microsecond; before 1970 negative.
  unix_micro_timestamp to_unix_micro() const;
  ntp_timestamp& add_milliseconds(i32 milliseconds);
  ntp_timestamp& add_seconds(i32 seconds);
};

// "Timestamp overflow" when the value does not fit in 32 bits.
i32 checked_int32(i64 value);

double from_unix_timestamp(unix_timestamp seconds);
double from_unix_timestamp64(unix_timestamp64 seconds);
double from_unix_micro(unix_micro_timestamp micro);

bool is_valid_date(const parts& p);
bool is_valid_time_of_day(const parts& p);
// "Invalid time parts" for parts that are not a valid date and time of day.
double julian_date(const parts& p);
// 0 Monday ... 6 Sunday.
i32 weekday(double julian);

// ---------------------------------------------------------------------------
// Clocks and file times

// The current time value (UTC).
double now();
// The local wall-clock time as a time value read as if it were UTC.
double now_local();
// The standard-time offset of the local zone (local = UTC + offset), without
// daylight saving; 0 when the zone cannot be read.
i32 utc_offset_minutes();

double from_filetime(u64 filetime);
double from_parts(const parts& utc);
u64 unix_micro_to_filetime(unix_micro_timestamp micro);
unix_micro_timestamp unix_micro_from_filetime(u64 filetime);
unix_timestamp64 unix_timestamp64_from_filetime(u64 filetime);
// The calendar: parts to file time (0 for parts it cannot take) and back
// (all-zero parts for file times at or above 2^63).
u64 filetime_from_parts(const parts& utc);
parts parts_from_filetime(u64 filetime);

// Measures elapsed time on the monotonic counter. A new stopwatch is not
// started; its users call start().
class stopwatch {
 public:
  stopwatch() = default;

  void start();
  bool is_started() const { return started_; }
  i64 elapsed_ms() const;
  // "Integer overflow" when negative or at least 2^31.
  i32 elapsed_ms32() const;
  // The elapsed reads that also clear the started flag.
  i64 stop_ms();
  i32 stop_ms32();
  void swap(stopwatch& other);

 private:
  i64 start_ = 0;
  bool started_ = false;
};

namespace hidden {

// The monotonic counter (it keeps counting through suspend) and its
// frequency in counts per second.
i64 performance_counter();
i64 performance_frequency();
// The counter as read during static initialisation, before main().
i64 startup_counter();
// Test hook: replaces the counter source (null restores the real one).
void set_performance_counter_source(i64 (*source)());

}  // namespace hidden
}  // namespace orv::time
