// orv_time_text.h: time parts as text and text as time parts.
//
// Writers print `orv::time::parts` (UTC by convention) exactly as the fields
// hold them:
// - ISO 8601 in the W3C / RFC 3339 profile, cut at a precision level, with
//   "Z" as the only zone written: 1994-11-06T08:49:37.250Z;
// - RFC 1123 dates as HTTP and mail headers carry them:
//   Sun, 06 Nov 1994 08:49:37 GMT (RFC 7231 section 7.1.1.1);
// - named formats chosen by a short text ("rfc1123", "iso8601w3c",
//   "iso8601w3c:datehms", "rfc3339:date", ...), which is also the option of
//   a time-parts argument of the "%{}" format engine:
//     orv::format("Report Time: %{iso8601w3c}", orv::time::parts::now());
// Readers take a text view; where a zone is part of the form they return
// its offset (minutes east of UTC) beside the parts without shifting them:
// - RFC 3339 date-times (section 5.6), leap seconds refused;
// - RFC 1123 / RFC 822 dates with an optional weekday, comments and the
//   zone names of RFC 822 section 5.1;
// - compact ISO 8601 dates (YYYY, YYYY-MM, YYYYMMDD) and date-times.
// The readers that work inside a larger text take a position and advance it.
// Thread: pure functions.
// Errors: writers throw only through the weekday of an RFC 1123 text
//   ("Invalid time parts", "Arithmetic overflow") and through output growth;
//   readers never throw: they return false and leave their output parts
//   untouched (a position is left where reading stopped).
#pragma once

#include "orv_array_ref.h"
#include "orv_string.h"
#include "orv_time.h"
#include "orv_types.h"

namespace orv::time {

// Precision levels of append_iso8601.
enum iso8601_precision : i32 {
  iso8601_year = 0,
  iso8601_month = 1,
  iso8601_day = 2,
  iso8601_minute = 3,
  iso8601_second = 4,
  iso8601_millisecond = 5,
};

// ---------------------------------------------------------------------------
// Writers

// The number in decimal (a "-" included), zero-filled on the left up to
// `width`; a longer text is cut to its last `width` characters (20250 with
// width 4 gives 0250).
string& append_padded(string& out, i32 number, i32 width);

// YYYY, then by level "-MM", "-DD", "Thh:mm", ":ss", ".mmm"; "Z" from level 3
// on. A negative level gives the year alone.
string& append_iso8601(string& out, const parts& p, i32 precision);
string format_iso8601(const parts& p, i32 precision);
// YYYY-MM-DDThh:mm:ss.mmmZ
string& append_iso8601_ms(string& out, const parts& p);
string format_iso8601_ms(const parts& p);
// YYYY-MM-DD
string& append_date(string& out, const parts& p);
// hh:mm:ss.mmmZ
string& append_time_of_day(string& out, const parts& p);
// Www, DD Mmm YYYY hh:mm:ss GMT; "Invalid time parts" for parts that are not
// a valid date and time of day, and for a year outside 0-9999 (read signed),
// which the four digits cannot show.
string& append_rfc1123(string& out, const parts& p);
string format_rfc1123(const parts& p);

// The format of that name (compared exactly, with case); false, with nothing
// appended, for any other name.
[[nodiscard]] bool format_named(string& out, const parts& p, string_const_ref name);
// The named format when the name is known, else YYYY-MM-DDThh:mm:ss.mmmZ.
// Call it qualified: with an `orv::string` argument an unqualified call also
// finds `orv::format`.
string& format(string& out, const parts& p, string_const_ref name);

// The appender of the "%{}" format engine: the option is a format name.
void append_format_argument(string& out, const parts& p, string_const_ref option);

// ---------------------------------------------------------------------------
// Readers

// A whole RFC 3339 date-time: YYYY-MM-DD, "T" or "t", hh:mm:ss, an optional
// fraction (milliseconds from its first three digits, the rest dropped) and
// a required zone ("Z", "z", or "+"/"-" hh:mm). The date and time must be
// valid (no hour 24, no second 60).
[[nodiscard]] bool parse_iso8601(parts& out, i32& zone_offset, string_const_ref text);
// From `position` on: hh:mm:ss, the optional fraction and the required zone
// of an RFC 3339 date-time (time fields only, unchecked).
[[nodiscard]] bool parse_rfc3339_time(parts& out, i32& zone_offset, string_const_ref text, i32& position);

// An RFC 1123 or RFC 822 date-time: an optional weekday and ",", day (one or
// two digits), month name, year (four digits, or two meaning 19xx), hh:mm
// with optional ":ss", and a zone. Exactly one space or tab is taken where
// white space is expected; comments in parentheses may stand where white
// space may. Text after the zone is not examined.
[[nodiscard]] bool parse_rfc1123(parts& out, i32& zone_offset, string_const_ref text);
// Skips one optional space or tab and the comments that follow it; true when
// the last thing passed was the white space or a complete comment.
bool skip_cfws(string_const_ref text, i32& position) noexcept;
// The date of an RFC 822 date-time (year, month and day only).
[[nodiscard]] bool parse_rfc822_date(parts& out, string_const_ref text, i32& position);
// "Jan" ... "Dec" exactly, as 1-12.
[[nodiscard]] bool parse_month_name(u16& month, string_const_ref text, i32& position) noexcept;
// "GMT", "UT", "+hhmm", "-hhmm" and the North American zone names.
[[nodiscard]] bool parse_rfc822_zone(i32& zone_offset, string_const_ref text, i32& position) noexcept;

// The whole text as YYYY-MM-DD; sets year, month and day only.
[[nodiscard]] bool parse_date(parts& out, string_const_ref text);
// The whole text as YYYY, YYYY-MM or YYYYMMDD (missing month and day are 1);
// sets year, month and day only.
[[nodiscard]] bool parse_date_compact(parts& out, string_const_ref text);
// The whole text as hh, hhmm or hhmmss; sets the time fields (milliseconds 0).
[[nodiscard]] bool parse_time_compact(parts& out, string_const_ref text);
// A compact date, "T" or "t", a compact time (20240131T1530).
[[nodiscard]] bool parse_date_time_compact(parts& out, string_const_ref text);
// The index of the first `c` ignoring ASCII case, or orv::not_found.
i32 find_char_nocase(string_const_ref text, char c) noexcept;

}  // namespace orv::time
