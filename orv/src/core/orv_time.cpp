/*
 * Converts moments between the representations of orv_time.h and reads the clocks. The UTC wall
 * clock arrives as a file time, and parts turn into seconds, or are made from them, through
 * filetime_from_parts() and parts_from_filetime(), which rest on days_from_civil() and
 * civil_from_days(). NTP conversion works on Unix microseconds directly, and the Julian date on
 * the parts. Stopwatches subtract two readings of a monotonic counter whose source is one
 * process-wide atomic pointer, so start() has to come before a meaningful elapsed read.
 */
#include "orv_time.h"

#include <atomic>
#include <cmath>

#include "orv_check.h"
#include "orv_math_divide.h"
#include "orv_time_platform.h"

namespace orv::time {
namespace {

constexpr i64 kUnixToTimeValue = 978307200;             // 1970 -> 2001, seconds
constexpr i64 kUnixToNtp = 2208988800;                  // 1900 -> 1970, seconds
constexpr i64 kFiletimeToTimeValue = 12622780800;       // 1601 -> 2001, seconds
constexpr i64 kFiletimeUnixEpoch = 116444736000000000;  // 1601 -> 1970, 100 ns
constexpr i64 kDaysFrom1601To1970 = 134774;
constexpr u64 kFiletimeLimit = 0x8000000000000000ull;  // the calendar ends below 2^63

[[noreturn]] void timestamp_overflow(const location& at) {
  throw_general_exception("Timestamp overflow", at);
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back (after
// H. Hinnant, "chrono-Compatible Low-Level Date Algorithms").
i64 days_from_civil(i64 year, i64 month, i64 day) {
  // Years start on 1 March here, so January and February belong to the year before and a leap day
  // comes last, where it shifts no later month.
  year -= month <= 2 ? 1 : 0;
  // Division truncates toward zero, so negative years are lowered by 399 first: year -1 gives -400
  // / 400 = -1, not 0.
  const i64 era = (year >= 0 ? year : year - 399) / 400;
  const i64 year_of_era = year - era * 400;
  const i64 day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const i64 day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

void civil_from_days(i64 days, i64& year, i64& month, i64& day) {
  days += 719468;
  const i64 era = (days >= 0 ? days : days - 146096) / 146097;
  const i64 day_of_era = days - era * 146097;
  // Takes out the leap days passed so far before dividing by 365. On the last day of an era this
  // is (146096 - 100 + 4 - 1) / 365 = 399; without the final term it would be 400.
  const i64 year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const i64 day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const i64 shifted_month = (5 * day_of_year + 2) / 153;
  day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
  month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
  year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
}

// Seconds (or microseconds) rounded toward minus infinity.
i64 floor_divide(i64 value, i64 divisor) {
  i64 quotient = value / divisor;
  // Truncation has rounded an inexact negative quotient up, so it is lowered by one: -1 / 1000000
  // gives 0, then -1. The divisor must be positive.
  if (value % divisor != 0 && value < 0) --quotient;
  return quotient;
}

// (filetime - 1970) / unit, rounded toward minus infinity, without overflow
// for file times above 2^63.
i64 since_unix_epoch(u64 filetime, u64 unit) {
  constexpr u64 epoch = static_cast<u64>(kFiletimeUnixEpoch);
  // Each branch subtracts the smaller value from the larger, so the unsigned difference cannot
  // wrap. Before 1970 the magnitude is rounded up, then negated: one interval early with unit
  // 10000000 gives (1 + 9999999) / 10000000 = 1, hence -1.
  if (filetime >= epoch) return static_cast<i64>((filetime - epoch) / unit);
  return -static_cast<i64>((epoch - filetime + unit - 1) / unit);
}

std::atomic<i64 (*)()> g_counter_source{nullptr};
i64 g_startup_counter = 0;

// Reads the counter once before main() runs (and before other static
// constructors), so uptime covers the whole start-up.
__attribute__((constructor(101))) void read_startup_counter() {
  g_startup_counter = platform::monotonic_counter();
}

}  // namespace

// ---------------------------------------------------------------------------
// Checked integer conversions and time values

i32 checked_int32(i64 value) {
  if (value < -2147483647 - 1 || value > 2147483647) timestamp_overflow(ORV_HERE);
  return static_cast<i32>(value);
}

unix_timestamp::unix_timestamp(long long seconds) : value(checked_int32(seconds)) {}

unix_timestamp unix_timestamp::from_micro(unix_micro_timestamp micro) {
  return unix_timestamp(floor_divide(micro.value, 1000000));
}

double from_unix_timestamp(unix_timestamp seconds) {
  return seconds.value - static_cast<double>(kUnixToTimeValue);
}

double from_unix_timestamp64(unix_timestamp64 seconds) {
  constexpr i64 kMinimum = -9223372036854775807 - 1;
  throw_if(seconds.value < kMinimum + kUnixToTimeValue, "Timestamp overflow.", ORV_HERE);
  const i64 whole = seconds.value - kUnixToTimeValue;
  // Above 2^53 a double cannot hold each integer: 2^53 + 1 becomes 2^53, converts back to another
  // number and is refused instead of being moved by a second.
  const double result = static_cast<double>(whole);
  // 2^63 converts back out of range; anything else must convert back exactly.
  throw_if(result >= 9223372036854775808.0 || static_cast<i64>(result) != whole, "Timestamp overflow.", ORV_HERE);
  return result;
}

double from_unix_micro(unix_micro_timestamp micro) {
  // Rounding down keeps the fraction at 0 to 999999 and added forward: -1 microsecond gives
  // seconds -1 and a remainder of 999999.
  const i64 seconds = floor_divide(micro.value, 1000000);
  const i64 whole = seconds - kUnixToTimeValue;
  const double result = static_cast<double>(whole);
  if (result >= 9223372036854775808.0 || static_cast<i64>(result) != whole) timestamp_overflow(ORV_HERE);
  return result + static_cast<double>(micro.value - seconds * 1000000) / 1e6;
}

// ---------------------------------------------------------------------------
// NTP timestamps

ntp_timestamp::ntp_timestamp(unix_micro_timestamp micro) {
  const i64 seconds = micro.value / 1000000;  // toward zero
  const i64 rest = micro.value - seconds * 1000000;
  // rest * 2^32 / 10^6 = rest * 2^26 / 15625; a negative rest borrows from
  // the seconds through the modular sum.
  const i64 fraction = rest * 67108864 / 15625;
  // For -1 microsecond, seconds is 0 and fraction is -4294; the sum lowers the seconds word by one
  // and leaves 2^32 - 4294 below it. Only the low 32 bits of the seconds survive the shift.
  value = (static_cast<u64>(seconds + kUnixToNtp) << 32) + static_cast<u64>(fraction);
}

unix_micro_timestamp ntp_timestamp::to_unix_micro() const {
  // Multiplies by 15625 / 2^26, the inverse of the constructor's factor. Adding 2^25 rounds to
  // nearest, which undoes the constructor's truncation. The largest fraction gives 1000000, which
  // the next sum carries into the seconds.
  const i64 micro_fraction = static_cast<i64>((static_cast<u64>(fraction()) * 15625 + (1u << 25)) >> 26);
  return unix_micro_timestamp(micro_fraction + (static_cast<i64>(seconds()) - kUnixToNtp) * 1000000);
}

ntp_timestamp& ntp_timestamp::add_milliseconds(i32 milliseconds) {
  const u64 magnitude =
      milliseconds < 0 ? 0 - static_cast<u64>(static_cast<i64>(milliseconds)) : static_cast<u64>(milliseconds);
  // 1500 ms gives 2^32 + 2^31, one and a half seconds. Truncation applies to the magnitude, so
  // adding and then subtracting the same amount restores the value exactly.
  const u64 delta = ((magnitude / 1000) << 32) + (((magnitude % 1000) << 32) / 1000);
  value = milliseconds < 0 ? value - delta : value + delta;
  return *this;
}

ntp_timestamp& ntp_timestamp::add_seconds(i32 seconds) {
  const u64 magnitude = seconds < 0 ? 0 - static_cast<u64>(static_cast<i64>(seconds)) : static_cast<u64>(seconds);
  value = seconds < 0 ? value - (magnitude << 32) : value + (magnitude << 32);
  return *this;
}

// ---------------------------------------------------------------------------
// Dates

bool is_valid_date(const parts& p) {
  static constexpr u16 kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (p.month < 1 || p.month > 12 || p.day < 1) return false;
  const bool leap = p.year % 400 == 0 || (p.year % 4 == 0 && p.year % 100 != 0);
  const u16 length = p.month == 2 && leap ? 29 : kDays[p.month - 1];
  return p.day <= length;
}

bool is_valid_time_of_day(const parts& p) {
  return p.hour <= 23 && p.minute <= 59 && p.second <= 59 && p.millisecond <= 999;
}

double julian_date(const parts& p) {
  throw_if(!is_valid_date(p) || !is_valid_time_of_day(p), "Invalid time parts", ORV_HERE);
  // -1 for January and February, otherwise 0, so the year again runs from March and month - 12 * a
  // is 3 to 14.
  const i32 a = math::floor_div(p.month - 3, 12);
  const i32 y = p.year + a;
  const math::floor_quotient century = math::floor_divmod(y, 100);
  const i64 century_days = static_cast<i64>(century.quotient) * 146097;
  throw_if(century_days < -2147483647 - 1 || century_days > 2147483647, "Arithmetic overflow", ORV_HERE);
  // For 2000-01-01, a is -1, y is 1999 and the sum is 1 + 1721119 + 306 + 36159 + 693960 =
  // 2451545. Julian days begin at noon, so the -0.5 below makes midnight 2451544.5.
  const i32 days = p.day + 1721119 + math::floor_div((p.month - 12 * a) * 153 - 457, 5) +
                   math::floor_div(century.remainder * 36525, 100) + math::floor_div(static_cast<i32>(century_days), 4);
  const i64 milliseconds = ((p.hour * 60 + p.minute) * 60 + p.second) * 1000 + p.millisecond;
  return days + static_cast<double>(milliseconds) / 86400000.0 - 0.5;
}

i32 weekday(double julian) {
  const double rounded = std::round(julian);  // half away from zero
  // Written negated so that NaN, which fails both comparisons, throws before the cast.
  throw_if(!(rounded >= -2147483648.0 && rounded <= 2147483647.0), "Arithmetic overflow", ORV_HERE);
  const i64 n = static_cast<i64>(rounded);
  // Midnight values end in .5 and round up, so a whole civil day shares one number: 2451544.5
  // becomes 2451545, and 2451545 % 7 = 5, a Saturday.
  return static_cast<i32>((n < 0 ? -n : n) % 7);
}

// ---------------------------------------------------------------------------
// The calendar and file times

u64 filetime_from_parts(const parts& utc) {
  // 0 is also the file time of 1601-01-01 00:00 itself, so the result alone does not tell refused
  // parts from that moment. The year limit keeps the product below 2^63.
  if (utc.year < 1601 || utc.year > 30827 || !is_valid_date(utc) || !is_valid_time_of_day(utc)) return 0;
  const i64 days = days_from_civil(utc.year, utc.month, utc.day) + kDaysFrom1601To1970;
  const i64 seconds = days * 86400 + utc.hour * 3600 + utc.minute * 60 + utc.second;
  return static_cast<u64>((seconds * 1000 + utc.millisecond) * 10000);
}

parts parts_from_filetime(u64 filetime) {
  if (filetime >= kFiletimeLimit) return parts();
  const i64 milliseconds = static_cast<i64>(filetime / 10000);
  const i64 days = milliseconds / 86400000;
  i64 rest = milliseconds % 86400000;
  i64 year = 0;
  i64 month = 0;
  i64 day = 0;
  civil_from_days(days - kDaysFrom1601To1970, year, month, day);
  parts p;
  p.year = static_cast<u16>(year);
  p.month = static_cast<u16>(month);
  p.day = static_cast<u16>(day);
  p.hour = static_cast<u16>(rest / 3600000);
  rest %= 3600000;
  p.minute = static_cast<u16>(rest / 60000);
  rest %= 60000;
  p.second = static_cast<u16>(rest / 1000);
  p.millisecond = static_cast<u16>(rest % 1000);
  return p;
}

double from_filetime(u64 filetime) {
  // A present-day file time is above 2^53, so converting it to double in one piece would lose low
  // digits. Split, the whole seconds are exact before the fraction is added.
  return static_cast<double>(static_cast<i64>(filetime / 10000000) - kFiletimeToTimeValue) +
         static_cast<double>(filetime % 10000000) / 1e7;
}

double from_parts(const parts& utc) {
  return from_filetime(filetime_from_parts(utc));
}

u64 unix_micro_to_filetime(unix_micro_timestamp micro) {
  // The bounds are 1601 and the largest value whose tenfold still fits in 64 unsigned bits.
  // Results from 2^63 up pass here, but parts_from_filetime() makes them all-zero parts.
  if (micro.value < -11644473600000000 || micro.value > 1833029933770955161) timestamp_overflow(ORV_HERE);
  return static_cast<u64>(micro.value + 11644473600000000) * 10;
}

unix_micro_timestamp unix_micro_from_filetime(u64 filetime) {
  return unix_micro_timestamp(since_unix_epoch(filetime, 10));
}

unix_timestamp64 unix_timestamp64_from_filetime(u64 filetime) {
  return unix_timestamp64(since_unix_epoch(filetime, 10000000));
}

parts::parts(double time_value) {
  if (!(time_value >= -static_cast<double>(kFiletimeToTimeValue))) timestamp_overflow(ORV_HERE);
  // 1844674407370 seconds times 1e7 is just below 2^64, so the cast to u64 that follows stays in
  // range.
  if (time_value + static_cast<double>(kFiletimeToTimeValue) > 1844674407370.0) timestamp_overflow(ORV_HERE);
  *this = parts_from_filetime(static_cast<u64>((time_value + static_cast<double>(kFiletimeToTimeValue)) * 1e7));
}

parts::parts(unix_micro_timestamp micro) : parts(parts_from_filetime(unix_micro_to_filetime(micro))) {}

parts::parts(const unix_timestamp64& seconds) {
  const i64 s = seconds.value;
  if (s > 922337203685 || s < -922337203685) timestamp_overflow(ORV_HERE);
  const i64 intervals = s * 10000000;
  // The first test must come first: 9106927300854775807 + kFiletimeUnixEpoch is exactly 2^63 - 1,
  // so it keeps the sum from overflowing. A negative sum means a time before 1601.
  if (intervals > 9106927300854775807 || intervals + kFiletimeUnixEpoch < 0) timestamp_overflow(ORV_HERE);
  *this = parts_from_filetime(static_cast<u64>(intervals + kFiletimeUnixEpoch));
}

// No range check is needed: 2^31 seconds is about 2.1e16 intervals, less than kFiletimeUnixEpoch,
// so the sum stays positive.
parts::parts(const unix_timestamp& seconds)
    : parts(parts_from_filetime(static_cast<u64>(static_cast<i64>(seconds.value) * 10000000 + kFiletimeUnixEpoch))) {}

unix_timestamp64::unix_timestamp64(const parts& utc) : value(since_unix_epoch(filetime_from_parts(utc), 10000000)) {}

// Parts the calendar refuses become -11644473600, which does not fit in 32 bits, so here they
// throw.
unix_timestamp::unix_timestamp(const parts& utc) : value(checked_int32(unix_timestamp64(utc).value)) {}

// ---------------------------------------------------------------------------
// Clocks

double now() {
  return from_filetime(platform::system_filetime());
}

double now_local() {
  return from_parts(platform::local_parts());
}

parts parts::now() {
  return parts_from_filetime(platform::system_filetime());
}

unix_micro_timestamp unix_micro_timestamp::now() {
  return unix_micro_from_filetime(platform::system_filetime());
}

unix_timestamp64 unix_timestamp64::now() {
  return unix_timestamp64_from_filetime(platform::system_filetime());
}

unix_timestamp unix_timestamp::now() {
  return unix_timestamp(unix_timestamp64::now().value);
}

unix_timestamp unix_timestamp::now_local() {
  return unix_timestamp(platform::local_parts());
}

i32 utc_offset_minutes() {
  i32 offset = 0;
  return platform::standard_offset_minutes(offset) ? offset : 0;
}

// ---------------------------------------------------------------------------
// The monotonic counter and stopwatches

namespace hidden {

i64 performance_counter() {
  // Loads the pointer once, so a source removed between the test and the call cannot lead to a
  // call through null. The acquire pairs with the release in set_performance_counter_source().
  if (i64(*source)() = g_counter_source.load(std::memory_order_acquire)) return source();
  return platform::monotonic_counter();
}

i64 performance_frequency() {
  // Stays the platform's rate when the source is replaced, so a replacement has to count
  // nanoseconds too.
  return platform::kMonotonicFrequency;
}

i64 startup_counter() {
  return g_startup_counter;
}

void set_performance_counter_source(i64 (*source)()) {
  g_counter_source.store(source, std::memory_order_release);
}

}  // namespace hidden

namespace {

i64 elapsed_since(i64 start) {
  // The started flag is not consulted: a stopwatch that was never started measures from counter
  // value 0.
  const i64 delta = hidden::performance_counter() - start;
  const i64 frequency = hidden::performance_frequency();
  // Dividing by counts per millisecond keeps a nanosecond counter from
  // overflowing where delta * 1000 would.
  return frequency % 1000 == 0 ? delta / (frequency / 1000) : delta * 1000 / frequency;
}

i32 checked_ms32(i64 ms) {
  throw_if(ms < 0 || ms > 2147483647, "Integer overflow", ORV_HERE);
  return static_cast<i32>(ms);
}

}  // namespace

void stopwatch::start() {
  start_ = hidden::performance_counter();
  started_ = true;
}

i64 stopwatch::elapsed_ms() const {
  return elapsed_since(start_);
}

i32 stopwatch::elapsed_ms32() const {
  return checked_ms32(elapsed_since(start_));
}

i64 stopwatch::stop_ms() {
  const i64 ms = elapsed_since(start_);
  started_ = false;
  return ms;
}

i32 stopwatch::stop_ms32() {
  const i64 ms = elapsed_since(start_);
  // Cleared before the check, so the stopwatch counts as stopped even when the conversion throws.
  started_ = false;
  return checked_ms32(ms);
}

void stopwatch::swap(stopwatch& other) {
  const i64 start = start_;
  const bool started = started_;
  start_ = other.start_;
  started_ = other.started_;
  other.start_ = start;
  other.started_ = started;
}

}  // namespace orv::time
