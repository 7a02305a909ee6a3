/*
 * Checks the conversions between the time scales of orv::time and the points where they refuse a
 * value. Four epochs meet here: a double counts seconds from 2001, Unix stamps count from 1970,
 * NTP stamps from 1900 and file times from 1601 in units of 100 ns, with calendar parts as the
 * readable form. Many expected values are epoch differences or the neighbours of a limit, so an
 * error of one unit shows. The random tests use fixed seeds and check a round trip or compare with
 * gmtime_r. The stopwatch test replaces the shared counter source and has to clear it before it
 * ends.
 */
#include "orv_time.h"

#include <gtest/gtest.h>

#include <time.h>

#include <random>

#include "orv_exception.h"
#include "orv_test_support.h"

namespace orv::time {
namespace {

// Runs f and returns the message of the general_exception it throws. A call that does not throw
// yields an empty string, which fails the comparison with the expected message; an exception of
// another type passes through to the test framework.
template <class F>
std::string failure_of(F f) {
  try {
    f();
  } catch (const general_exception& e) {
    return testing_support::std_text(e.message());
  }
  return "";
}

TEST(Time, UnixAndTimeValues) {
  EXPECT_EQ(from_unix_timestamp(unix_timestamp(978307200)), 0.0);
  EXPECT_EQ(from_unix_timestamp(unix_timestamp(0)), -978307200.0);
  // Whole seconds are rounded down, not towards zero: -1 microsecond belongs to second -1, while
  // 1999999 still belongs to second 1.
  EXPECT_EQ(unix_timestamp::from_micro(unix_micro_timestamp(-1)).value, -1);
  EXPECT_EQ(unix_timestamp::from_micro(unix_micro_timestamp(1999999)).value, 1);
  // 2147483648000000 microseconds are 2147483648 seconds, one more than a signed 32-bit value
  // holds.
  EXPECT_EQ(failure_of([] { unix_timestamp::from_micro(unix_micro_timestamp(2147483648000000)); }),
            "Timestamp overflow");
  EXPECT_EQ(failure_of([] { unix_timestamp(2147483648LL); }), "Timestamp overflow");
  EXPECT_EQ(unix_timestamp(-2147483648LL).value, -2147483647 - 1);
  EXPECT_EQ(from_unix_micro(unix_micro_timestamp(978307200500000)), 0.5);
  EXPECT_EQ(from_unix_micro(unix_micro_timestamp(-1)), -978307200.0 - 1e-6);
  EXPECT_EQ(from_unix_timestamp64(unix_timestamp64(978307201)), 1.0);
  // The message for 64-bit stamps ends in a full stop, unlike the 32-bit one, and the comparison
  // is exact.
  EXPECT_EQ(failure_of([] { from_unix_timestamp64(unix_timestamp64(-9223372036854775807 - 1)); }),
            "Timestamp overflow.");
  EXPECT_EQ(failure_of([] { from_unix_timestamp64(unix_timestamp64(9223372036854775807)); }), "Timestamp overflow.");
  EXPECT_EQ(checked_int32(-5), -5);
  EXPECT_EQ(failure_of([] { checked_int32(1LL << 40); }), "Timestamp overflow");
}

TEST(Time, NtpTimestamps) {
  const ntp_timestamp epoch(unix_micro_timestamp(0));
  // 0x83AA7E80 is 2208988800, the seconds from 1900-01-01 to 1970-01-01.
  EXPECT_EQ(epoch.seconds(), 0x83AA7E80u);
  EXPECT_EQ(epoch.fraction(), 0u);
  const ntp_timestamp half(unix_micro_timestamp(500000));
  EXPECT_EQ(half.seconds(), 0x83AA7E80u);
  // The fraction counts units of 2^-32 second, so half a second is 2^31.
  EXPECT_EQ(half.fraction(), 0x80000000u);
  EXPECT_EQ(ntp_timestamp::from_words(0x83AA7E80, 0x80000000).to_unix_micro().value, 500000);
  // A negative remainder borrows from the seconds.
  const ntp_timestamp before(unix_micro_timestamp(-500000));
  EXPECT_EQ(before.seconds(), 0x83AA7E7Fu);
  EXPECT_EQ(before.fraction(), 0x80000000u);
  EXPECT_EQ(before.to_unix_micro().value, -500000);

  ntp_timestamp t = ntp_timestamp::from_words(100, 0);
  const u64 original = t.value;
  t.add_milliseconds(-1500);
  // Seconds fill the high 32 bits and the fraction the low ones, so 1500 ms is 2^32 plus 500 *
  // 2^32 / 1000, and plain subtraction borrows across the two: 100 s becomes 98.5 s.
  EXPECT_EQ(t.value, original - ((1ull << 32) + ((500ull << 32) / 1000)));
  t.add_milliseconds(1500);
  EXPECT_EQ(t.value, original);
  t.add_seconds(-3);
  EXPECT_EQ(t.seconds(), 97u);

  std::mt19937_64 random(7);
  for (int i = 0; i < 1000; ++i) {
    // Stays within 2000000000 seconds of 1970, roughly 1906 to 2033, because the 32-bit seconds of
    // an NTP stamp run out in 2036. The round trip must be exact to the microsecond, so lost
    // rounding in the fraction would show.
    const i64 micro = static_cast<i64>(random() % 4000000000000000ull) - 2000000000000000;
    EXPECT_EQ(ntp_timestamp(unix_micro_timestamp(micro)).to_unix_micro().value, micro);
  }
}

TEST(Time, JulianDatesAndWeekdays) {
  // Julian days begin at noon, so midnight of the same date lies half a day lower.
  EXPECT_EQ(julian_date(parts(2000, 1, 1, 12)), 2451545.0);
  EXPECT_EQ(julian_date(parts(2000, 1, 1)), 2451544.5);
  // Weekdays count from Monday as 0, which makes this Saturday 5.
  EXPECT_EQ(weekday(julian_date(parts(2000, 1, 1))), 5);
  EXPECT_EQ(weekday(julian_date(parts(2026, 12, 16))), 2);  // a Wednesday
  EXPECT_EQ(failure_of([] { julian_date(parts(2000, 1, 1, 24)); }), "Invalid time parts");
  EXPECT_EQ(failure_of([] { weekday(1e300); }), "Arithmetic overflow");

  struct Case {
    u16 year, month, day;
    bool valid;
  };
  // Century years are leap years when 400 divides them: 2000 passes and 1900 does not.
  const Case dates[] = {{2000, 2, 29, true},  {1900, 2, 29, false}, {2024, 2, 29, true},  {2023, 2, 29, false},
                        {2024, 13, 1, false}, {2024, 1, 0, false},  {2024, 4, 31, false}, {2024, 12, 31, true}};
  for (const Case& c : dates) {
    SCOPED_TRACE(testing::Message() << c.year << "-" << c.month << "-" << c.day);
    EXPECT_EQ(is_valid_date(parts(c.year, c.month, c.day)), c.valid);
  }
  EXPECT_FALSE(is_valid_time_of_day(parts(2024, 1, 1, 23, 59, 60)));
  EXPECT_TRUE(is_valid_time_of_day(parts(2024, 1, 1, 23, 59, 59, 999)));
}

TEST(Time, FileTimesAndTheCalendar) {
  EXPECT_EQ(from_filetime(116444736000000000ull), -978307200.0);
  EXPECT_EQ(from_filetime(126227808000000000ull), 0.0);
  EXPECT_EQ(parts(0.0), parts(2001, 1, 1));
  // 12622780800 seconds separate 1601 from 2001, so this is one second before the calendar starts.
  EXPECT_EQ(failure_of([] { parts(-12622780801.0); }), "Timestamp overflow");
  // One 100 ns unit before 1970 rounds down to -1 microsecond, not to 0.
  EXPECT_EQ(unix_micro_from_filetime(116444735999999999ull).value, -1);
  EXPECT_EQ(failure_of([] { parts(unix_micro_timestamp(-11644473600000001)); }), "Timestamp overflow");
  EXPECT_EQ(from_parts(parts(1600, 12, 31)), -12622780800.0);  // outside the calendar: file time 0
  EXPECT_EQ(from_parts(parts(2023, 2, 29)), -12622780800.0);   // a day that does not exist
  // A file time with the top bit set gives empty parts instead of an exception.
  EXPECT_EQ(parts_from_filetime(0x8000000000000000ull), parts());
  // The ends of the calendar: 1601-01-01 is file time 0; the last file time
  // below 2^63 breaks down into 30828, but parts after 30827 are refused.
  EXPECT_EQ(parts_from_filetime(0), parts(1601, 1, 1));
  EXPECT_EQ(filetime_from_parts(parts(1601, 1, 1, 0, 0, 0, 1)), 10000u);
  EXPECT_EQ(parts_from_filetime(0x7FFFFFFFFFFFFFFFull), parts(30828, 9, 14, 2, 48, 5, 477));
  EXPECT_EQ(filetime_from_parts(parts(30828, 1, 1)), 0u);
  EXPECT_EQ(filetime_from_parts(parts(30827, 12, 31, 23, 59, 59, 999)), 9223149887999990000u);
  EXPECT_EQ(parts_from_filetime(9223149887999990000u), parts(30827, 12, 31, 23, 59, 59, 999));
  EXPECT_EQ(from_parts(parts(2000, 2, 29)) - from_parts(parts(2000, 2, 28)), 86400.0);  // 400-year leap
  EXPECT_EQ(from_parts(parts(2100, 3, 1)) - from_parts(parts(2100, 2, 28)), 86400.0);   // no leap day
  EXPECT_EQ(from_parts(parts(2100, 2, 29)), -12622780800.0);
  EXPECT_EQ(parts(unix_timestamp(0)), parts(1970, 1, 1));
  EXPECT_EQ(parts(unix_timestamp64(-11644473600)), parts(1601, 1, 1));
  // File times below 2^63 cover 922337203685 whole seconds from 1601, so this count is too large
  // even before the shift from 1970 is added.
  EXPECT_EQ(failure_of([] { parts(unix_timestamp64(922337203686)); }), "Timestamp overflow");
  EXPECT_EQ(failure_of([] { parts(unix_timestamp64(-11644473601)); }), "Timestamp overflow");
  EXPECT_EQ(unix_timestamp64(parts(30827, 12, 31, 23, 59, 59, 999)).value, 910670515199);
  EXPECT_EQ(unix_timestamp(parts(2038, 1, 19, 3, 14, 7)).value, 2147483647);
  EXPECT_EQ(failure_of([] { unix_timestamp(parts(2038, 1, 19, 3, 14, 8)); }), "Timestamp overflow");
  EXPECT_EQ(parts(978307200.5 - 978307200.0), parts(2001, 1, 1, 0, 0, 0, 500));
}

// The calendar agrees with the C library's UTC calendar over its whole range.
TEST(Time, CalendarAgreesWithGmtime) {
  std::mt19937_64 random(20261216);
  for (int i = 0; i < 20000; ++i) {
    // Draws from 1601-01-01, which is -11644473600, up to the last whole second of a file time
    // below 2^63.
    const i64 seconds = static_cast<i64>(random() % 922337203686ull) - 11644473600;
    const time_t t = static_cast<time_t>(seconds);
    tm expected{};
    ASSERT_NE(gmtime_r(&t, &expected), nullptr);
    // Braces are needed: with parentheses this would declare a function taking a parameter named
    // seconds.
    const parts got{unix_timestamp64(seconds)};
    ASSERT_EQ(got, parts(static_cast<u16>(expected.tm_year + 1900), static_cast<u16>(expected.tm_mon + 1),
                         static_cast<u16>(expected.tm_mday), static_cast<u16>(expected.tm_hour),
                         static_cast<u16>(expected.tm_min), static_cast<u16>(expected.tm_sec)))
        << seconds;
    ASSERT_EQ(unix_timestamp64(got).value, seconds);
    // tm_wday counts from Sunday as 0 and weekday from Monday, so Sunday maps from 0 to 6.
    ASSERT_EQ(weekday(julian_date(got)), (expected.tm_wday + 6) % 7) << seconds;
  }
}

TEST(Time, ClocksAgree) {
  // The whole-second clock is read first, so the later readings may not fall below it; five
  // seconds of delay are tolerated.
  const i64 before = unix_timestamp64::now().value;
  const double value = now();
  const i64 micro = unix_micro_timestamp::now().value;
  EXPECT_GE(value + 978307200.0, static_cast<double>(before));
  EXPECT_GE(micro / 1000000, before);
  EXPECT_LE(micro / 1000000 - before, 5);
  const parts today = parts::now();
  EXPECT_TRUE(is_valid_date(today));
  EXPECT_GE(today.year, 2024);
  const i32 offset = utc_offset_minutes();
  EXPECT_LE(offset < 0 ? -offset : offset, 14 * 60);
  EXPECT_LE(hidden::startup_counter(), hidden::performance_counter());
}

// Lives outside the test so that the lambda can read it without a capture.
i64 g_fake_counter = 0;

TEST(Time, StopwatchOnAFakeCounter) {
  hidden::set_performance_counter_source([] { return g_fake_counter; });
  g_fake_counter = 1000;
  stopwatch watch;
  EXPECT_FALSE(watch.is_started());
  watch.start();
  EXPECT_TRUE(watch.is_started());
  // The counter runs in nanoseconds: 1000000 ticks make one millisecond.
  g_fake_counter += 1500 * 1000000LL;
  EXPECT_EQ(watch.elapsed_ms(), 1500);
  EXPECT_EQ(watch.elapsed_ms32(), 1500);
  g_fake_counter += 2160000000LL * 1000000LL;  // 25 days
  // 2160001500 ms exceeds the 32-bit maximum of 2147483647. The refusal leaves the watch running,
  // as the 64-bit reading after it shows.
  EXPECT_EQ(failure_of([&] { watch.elapsed_ms32(); }), "Integer overflow");
  EXPECT_EQ(watch.elapsed_ms(), 2160001500);
  stopwatch other;
  other.swap(watch);
  EXPECT_TRUE(other.is_started());
  EXPECT_FALSE(watch.is_started());
  EXPECT_EQ(other.stop_ms(), 2160001500);
  EXPECT_FALSE(other.is_started());
  // Removes the fake source so that later tests do not measure against a frozen counter. The
  // checks above are EXPECT ones, which do not leave the function when they fail, so this line is
  // still reached.
  hidden::set_performance_counter_source(nullptr);
}

}  // namespace
}  // namespace orv::time
