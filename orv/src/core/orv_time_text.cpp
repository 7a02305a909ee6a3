/*
 * Writes parts as ISO 8601 and RFC 1123 text, and reads those forms, RFC 822 dates and compact
 * dates and times back. The writers append without checking ranges, except RFC 1123, which needs a
 * real day for its weekday. The parsers that fill parts work on a copy and store it on success, so
 * a failure leaves the caller's parts and zone offset alone, though a position argument may have
 * moved. The zone offset is returned in minutes beside the parts and is not applied to them.
 */
#include "orv_time_text.h"

#include "orv_ascii.h"
#include "orv_convert.h"

namespace orv::time {
namespace {

// Indexed by weekday(), so Monday must stay first.
constexpr const char* kWeekdays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The formatters read the fields as signed 16-bit numbers.
i32 field(u16 value) {
  // A field of 65535 reads as -1, and a year of 40000 as -25536.
  return static_cast<i16>(value);
}

bool at(string_const_ref text, i32 position, char c) {
  // The bounds test lets callers look ahead freely, as parse_rfc1123() does with position + 3:
  // outside the text the answer is false.
  return position >= 0 && position < text.size() && text[position] == c;
}

// Consumes `c` at the position.
bool expect(string_const_ref text, i32& position, char c) {
  if (!at(text, position, c)) return false;
  ++position;
  return true;
}

// One space or tab, required.
bool expect_blank(string_const_ref text, i32& position) {
  if (position >= text.size() || !ascii::is_blank(text[position])) return false;
  ++position;
  return true;
}

bool is_valid_date_time(const parts& p) {
  return is_valid_date(p) && p.hour < 24 && p.minute < 60 && p.second < 60 && p.millisecond <= 999;
}

// Skips a comment starting at `position` ("(" ... ")", nested, "\" quoting
// the next character); false when the text ends inside it.
bool skip_comment(string_const_ref text, i32& position) {
  // Callers stand on the opening parenthesis, so the depth reaches 1 before a closing one can
  // lower it. In "(a(b)c)" it goes 1, 2, 1, 0.
  i32 depth = 0;
  while (position < text.size()) {
    const char c = text[position++];
    // Handled first so that a quoted parenthesis does not change the depth.
    if (c == '\\') {
      if (position < text.size()) ++position;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (--depth == 0) return true;
    }
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Writers

string& append_padded(string& out, i32 number, i32 width) {
  const orv::hidden::decimal_buffer digits(number);
  const string_const_ref text = digits.ref();
  // Short numbers get zeros on the left, 7 in width 3 giving 007; long ones keep their last
  // characters, 12345 in width 4 giving 2345.
  if (text.size() < width) {
    out.append('0', width - text.size());
    return out.append(text);
  }
  return out.append(text.sub(text.size() - width));
}

string& append_iso8601(string& out, const parts& p, i32 precision) {
  // Each step of precision adds to the text: 0 is the year, 1 the month, 2 the day, 3 hour and
  // minute together, 4 the second, 5 the millisecond. The Z appears only with a time of day.
  append_padded(out, field(p.year), 4);
  if (precision > 0) append_padded(out.append("-"), field(p.month), 2);
  if (precision > 1) append_padded(out.append("-"), field(p.day), 2);
  if (precision > 2) {
    append_padded(out.append("T"), field(p.hour), 2);
    append_padded(out.append(":"), field(p.minute), 2);
  }
  if (precision > 3) append_padded(out.append(":"), field(p.second), 2);
  if (precision >= 5) append_padded(out.append("."), field(p.millisecond), 3);
  if (precision >= 3) out.append("Z");
  return out;
}

string format_iso8601(const parts& p, i32 precision) {
  string out;
  append_iso8601(out, p, precision);
  return out;
}

string& append_iso8601_ms(string& out, const parts& p) {
  return append_iso8601(out, p, iso8601_millisecond);
}

string format_iso8601_ms(const parts& p) {
  return format_iso8601(p, iso8601_millisecond);
}

string& append_date(string& out, const parts& p) {
  return append_iso8601(out, p, iso8601_day);
}

string& append_time_of_day(string& out, const parts& p) {
  append_padded(out, field(p.hour), 2);
  append_padded(out.append(":"), field(p.minute), 2);
  append_padded(out.append(":"), field(p.second), 2);
  append_padded(out.append("."), field(p.millisecond), 3);
  return out.append("Z");
}

string& append_rfc1123(string& out, const parts& p) {
  // The form has four year digits (RFC 7231 section 7.1.1.1). Another year
  // would print signed or cut to its last digits while the weekday came from
  // the field's unsigned value: the text would name no real day.
  throw_if(field(p.year) < 0 || field(p.year) > 9999, "Invalid time parts", ORV_HERE);
  // julian_date() refuses invalid parts, so the month indexes the table.
  const i32 day_of_week = weekday(julian_date(p));
  // Both checks come before the first append, so refused parts leave the string unchanged.
  // 2000-01-01 has weekday 5 and gives "Sat, 01 Jan 2000 00:00:00 GMT".
  out.append(kWeekdays[day_of_week]).append(", ");
  append_padded(out, field(p.day), 2).append(" ").append(kMonths[p.month - 1]).append(" ");
  append_padded(out, field(p.year), 4).append(" ");
  append_padded(out, field(p.hour), 2).append(":");
  append_padded(out, field(p.minute), 2).append(":");
  append_padded(out, field(p.second), 2);
  return out.append(" GMT");
}

string format_rfc1123(const parts& p) {
  string out;
  append_rfc1123(out, p);
  return out;
}

bool format_named(string& out, const parts& p, string_const_ref name) {
  enum kind { rfc1123, iso, date, time_of_day };
  struct named {
    const char* name;
    kind form;
    i32 precision;
  };
  // Only the iso rows use the precision; the other forms are fixed and carry 0.
  static constexpr named kFormats[] = {
      {"rfc1123", rfc1123, 0},
      {"iso8601w3c", iso, iso8601_millisecond},
      {"iso8601w3c:datehmsm", iso, iso8601_millisecond},
      {"iso8601w3c:datehms", iso, iso8601_second},
      {"iso8601w3c:datehm", iso, iso8601_minute},
      {"iso8601w3c:date", iso, iso8601_day},
      {"rfc3339", iso, iso8601_millisecond},
      {"rfc3339:date", date, 0},
      {"rfc3339:time", time_of_day, 0},
  };
  for (const named& f : kFormats) {
    if (name != string_const_ref(f.name)) continue;
    switch (f.form) {
      case rfc1123:
        append_rfc1123(out, p);
        break;
      case iso:
        append_iso8601(out, p, f.precision);
        break;
      case date:
        append_date(out, p);
        break;
      case time_of_day:
        append_time_of_day(out, p);
        break;
    }
    return true;
  }
  return false;
}

string& format(string& out, const parts& p, string_const_ref name) {
  // An unknown name is not an error: format_named() has appended nothing then, so the default form
  // follows as it does for an empty name.
  if (!name.empty() && format_named(out, p, name)) return out;
  return append_iso8601_ms(out, p);
}

void append_format_argument(string& out, const parts& p, string_const_ref option) {
  format(out, p, option);
}

// ---------------------------------------------------------------------------
// RFC 3339

bool parse_rfc3339_time(parts& out, i32& zone_offset, string_const_ref text, i32& position) {
  // Starts from the caller's parts so that date fields already read survive. Field ranges are not
  // checked here; parse_iso8601() does that once date and time are both in place.
  parts p = out;
  if (!orv::hidden::read_fixed_digits2(p.hour, text, position) || !expect(text, position, ':') ||
      !orv::hidden::read_fixed_digits2(p.minute, text, position) || !expect(text, position, ':') ||
      !orv::hidden::read_fixed_digits2(p.second, text, position)) {
    return false;
  }
  p.millisecond = 0;
  if (at(text, position, '.')) {
    ++position;
    // A point needs at least one digit after it, so "12:00:00.Z" is refused.
    if (position >= text.size() || !ascii::is_digit(text[position])) return false;
    // The first three digits are the milliseconds (missing ones are 0);
    // further digits are dropped, not rounded.
    i32 digits = 0;
    u16 milliseconds = 0;
    for (; position < text.size() && ascii::is_digit(text[position]); ++position, ++digits) {
      // ".1239" stops accumulating at 123, which also keeps a long fraction from overflowing the
      // u16.
      if (digits < 3) milliseconds = static_cast<u16>(milliseconds * 10 + (text[position] - '0'));
    }
    // ".5" has one digit and goes from 5 to 50 to 500.
    for (; digits < 3; ++digits) milliseconds = static_cast<u16>(milliseconds * 10);
    p.millisecond = milliseconds;
  }
  if (position >= text.size()) return false;
  i32 offset = 0;
  const char zone = text[position];
  if (zone == 'Z' || zone == 'z') {
    ++position;
  } else if (zone == '+' || zone == '-') {
    ++position;
    u16 hours = 0;
    u16 minutes = 0;
    if (!orv::hidden::read_fixed_digits2(hours, text, position) || !expect(text, position, ':') ||
        !orv::hidden::read_fixed_digits2(minutes, text, position)) {
      return false;
    }
    // "+05:30" gives 330 and "-08:00" gives -480. The offset is local time minus UTC, so
    // subtracting it from the parts leads to UTC.
    offset = hours * 60 + minutes;
    if (zone == '-') offset = -offset;
  } else {
    return false;
  }
  out = p;
  zone_offset = offset;
  return true;
}

bool parse_iso8601(parts& out, i32& zone_offset, string_const_ref text) {
  parts p = out;
  i32 position = 0;
  if (!orv::hidden::read_fixed_digits4(p.year, text, position) || !expect(text, position, '-') ||
      !orv::hidden::read_fixed_digits2(p.month, text, position) || !expect(text, position, '-') ||
      !orv::hidden::read_fixed_digits2(p.day, text, position)) {
    return false;
  }
  if (!expect(text, position, 'T') && !expect(text, position, 't')) return false;
  i32 offset = 0;
  if (!parse_rfc3339_time(p, offset, text, position)) return false;
  // Text after the zone is refused, and ranges are checked only now that all fields are read.
  if (position != text.size() || !is_valid_date_time(p)) return false;
  out = p;
  zone_offset = offset;
  return true;
}

// ---------------------------------------------------------------------------
// RFC 1123 and RFC 822

bool skip_cfws(string_const_ref text, i32& position) noexcept {
  // Passes at most one blank, then comments that follow one another directly; a blank after a
  // comment stays unread. The result tells whether a separator was passed. An unclosed comment
  // makes it false and leaves position at the end of the text.
  bool passed = false;
  if (position < text.size() && ascii::is_blank(text[position])) {
    ++position;
    passed = true;
  }
  while (at(text, position, '(')) passed = skip_comment(text, position);
  return passed;
}

bool parse_month_name(u16& month, string_const_ref text, i32& position) noexcept {
  const string_const_ref name = text.sub(position, 3);
  if (name.size() != 3) return false;
  for (i32 i = 0; i < 12; ++i) {
    if (name == string_const_ref(kMonths[i])) {
      month = static_cast<u16>(i + 1);
      position += 3;
      return true;
    }
  }
  return false;
}

bool parse_rfc822_date(parts& out, string_const_ref text, i32& position) {
  parts p = out;
  // A leading separator is optional, so the result is ignored; on both sides of the month it is
  // required.
  skip_cfws(text, position);
  if (position >= text.size() || !ascii::is_digit(text[position])) return false;
  p.day = static_cast<u16>(text[position++] - '0');
  if (position < text.size() && ascii::is_digit(text[position]))
    p.day = static_cast<u16>(p.day * 10 + (text[position++] - '0'));
  if (!skip_cfws(text, position) || !parse_month_name(p.month, text, position) || !skip_cfws(text, position)) {
    return false;
  }
  // Four digits are tried first, since a two-digit read would take just the 19 of 1994. The failed
  // read may have moved the position, so it is put back before the short form, where 94 means
  // 1994.
  const i32 year_start = position;
  if (!orv::hidden::read_fixed_digits4(p.year, text, position)) {
    position = year_start;
    u16 short_year = 0;
    if (!orv::hidden::read_fixed_digits2(short_year, text, position)) return false;
    p.year = static_cast<u16>(1900 + short_year);
  }
  // Only the date is copied, without a calendar check; parse_rfc1123() makes that check itself.
  out.year = p.year;
  out.month = p.month;
  out.day = p.day;
  return true;
}

bool parse_rfc822_zone(i32& zone_offset, string_const_ref text, i32& position) noexcept {
  struct named {
    const char* name;
    i32 offset;
  };
  // RFC 822 section 5.1.
  static constexpr named kZones[] = {{"GMT", 0},    {"UT", 0},     {"EDT", -240}, {"EST", -300}, {"CDT", -300},
                                     {"CST", -360}, {"MDT", -360}, {"MST", -420}, {"PDT", -420}, {"PST", -480}};
  if (position >= text.size()) return false;
  const char sign = text[position];
  if (sign == '+' || sign == '-') {
    // Reads ahead on a copy, so a sign without its digits leaves position where it was. "-0800"
    // gives -(8 * 60 + 0) = -480; unlike RFC 3339 there is no colon.
    i32 at_digits = position + 1;
    u16 hours = 0;
    u16 minutes = 0;
    if (!orv::hidden::read_fixed_digits2(hours, text, at_digits) ||
        !orv::hidden::read_fixed_digits2(minutes, text, at_digits)) {
      return false;
    }
    position = at_digits;
    zone_offset = sign == '-' ? -(hours * 60 + minutes) : hours * 60 + minutes;
    return true;
  }
  for (const named& zone : kZones) {
    const string_const_ref name(zone.name);
    if (text.sub(position, name.size()) == name) {
      position += name.size();
      zone_offset = zone.offset;
      return true;
    }
  }
  return false;
}

bool parse_rfc1123(parts& out, i32& zone_offset, string_const_ref text) {
  parts p = out;
  i32 position = 0;
  skip_cfws(text, position);
  // A weekday name ("Sun,") is skipped unchecked.
  if (at(text, position + 3, ',')) {
    // In "Sun, 06 Nov 1994 08:49:37 GMT" the comma is at index 3 and reading resumes at 4. Without
    // the weekday, index 3 is the N of Nov.
    position += 4;
    skip_cfws(text, position);
  }
  if (!parse_rfc822_date(p, text, position) || !expect_blank(text, position)) return false;
  skip_cfws(text, position);
  if (!orv::hidden::read_fixed_digits2(p.hour, text, position) || !expect(text, position, ':') ||
      !orv::hidden::read_fixed_digits2(p.minute, text, position)) {
    return false;
  }
  p.second = 0;
  // Seconds are optional: without a second colon, expect() leaves the position alone and they stay
  // 0. Once the colon is read, two digits must follow.
  if (expect(text, position, ':') && !orv::hidden::read_fixed_digits2(p.second, text, position)) return false;
  // The form has no milliseconds, and the copy still holds the caller's.
  p.millisecond = 0;
  i32 offset = 0;
  if (!expect_blank(text, position) || !parse_rfc822_zone(offset, text, position)) return false;
  // Needed because the date parser accepts days such as 31 Feb.
  if (!is_valid_date_time(p)) return false;
  out = p;
  zone_offset = offset;
  return true;
}

// ---------------------------------------------------------------------------
// Compact dates and times

bool parse_date(parts& out, string_const_ref text) {
  parts p = out;
  i32 position = 0;
  if (!orv::hidden::read_fixed_digits4(p.year, text, position) || !expect(text, position, '-') ||
      !orv::hidden::read_fixed_digits2(p.month, text, position) || !expect(text, position, '-') ||
      !orv::hidden::read_fixed_digits2(p.day, text, position) || position != text.size() || !is_valid_date(p)) {
    return false;
  }
  out = p;
  return true;
}

bool parse_date_compact(parts& out, string_const_ref text) {
  parts p = out;
  i32 position = 0;
  bool read = orv::hidden::read_fixed_digits4(p.year, text, position);
  // The length selects the form: 2024 means 1 January, 2024-05 the first of May and 20240517 the
  // full date. Each form accounts for its whole length, so no check for trailing text is needed;
  // 2024-05-17, with 10 characters, is refused.
  switch (text.size()) {
    case 4:
      p.month = 1;
      p.day = 1;
      break;
    case 7:
      read = read && expect(text, position, '-') && orv::hidden::read_fixed_digits2(p.month, text, position);
      p.day = 1;
      break;
    case 8:
      read = read && orv::hidden::read_fixed_digits2(p.month, text, position) &&
             orv::hidden::read_fixed_digits2(p.day, text, position);
      break;
    default:
      return false;
  }
  if (!read || !is_valid_date(p)) return false;
  out.year = p.year;
  out.month = p.month;
  out.day = p.day;
  return true;
}

bool parse_time_compact(parts& out, string_const_ref text) {
  parts p = out;
  i32 position = 0;
  // Cleared because the shorter forms leave them out: "09" means 09:00:00.000 and "0930" means
  // 09:30:00.000, whatever the caller's parts held.
  p.minute = 0;
  p.second = 0;
  p.millisecond = 0;
  bool read = orv::hidden::read_fixed_digits2(p.hour, text, position);
  switch (text.size()) {
    case 2:
      break;
    case 4:
      read = read && orv::hidden::read_fixed_digits2(p.minute, text, position);
      break;
    case 6:
      read = read && orv::hidden::read_fixed_digits2(p.minute, text, position) &&
             orv::hidden::read_fixed_digits2(p.second, text, position);
      break;
    default:
      return false;
  }
  if (!read || !is_valid_time_of_day(p)) return false;
  out = p;
  return true;
}

bool parse_date_time_compact(parts& out, string_const_ref text) {
  // The accepted dates hold only digits and a hyphen, so the first T or t is the separator:
  // 20240517T0930 splits at index 8.
  const i32 separator = find_char_nocase(text, 'T');
  if (separator == not_found) return false;
  parts p = out;
  // Both halves write to the same copy, first the date and then the time, so the caller's parts
  // change only when both are valid.
  if (!parse_date_compact(p, text.sub(0, separator)) || !parse_time_compact(p, text.sub(separator + 1))) return false;
  out = p;
  return true;
}

i32 find_char_nocase(string_const_ref text, char c) noexcept {
  const char lower = ascii::to_lower(c);
  for (i32 i = 0; i < text.size(); ++i) {
    // Both sides are lowered, so the case of the searched character does not matter, and the first
    // match wins.
    if (ascii::to_lower(text[i]) == lower) return i;
  }
  return not_found;
}

}  // namespace orv::time
