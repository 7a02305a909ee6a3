/*
 * Checks the writers that turn calendar parts into ISO 8601 and RFC 1123 text, and the readers
 * that turn such text back. The writers are compared with fixed strings and with tables from the
 * included case file, whose written texts are then fed to the readers as a round trip. Full
 * readers return a bool and store the local clock reading in the parts and the zone in a separate
 * offset in minutes, so a test subtracts the offset to get the instant. Partial readers also take
 * a position, which they move past what they accepted. Tests of refusals fill the outputs with
 * marker values first, to show that a failed read changes nothing.
 */
#include "orv_time_text.h"

#include <gtest/gtest.h>

#include <string>

#include "orv_exception.h"
#include "orv_format.h"
#include "orv_test_support.h"

namespace orv::time {
namespace {

using testing_support::std_text;

// The row types are declared ahead of the include below because its tables are built from them.
struct WrittenCase {
  i64 unix_micro;
  const char* iso8601;
  const char* rfc1123;
};
struct Rfc3339Case {
  const char* text;
  i64 unix_seconds;  // the instant the text names (zone applied)
  // Checked apart from unix_seconds, which carries no fraction.
  i32 millisecond;
  // Minutes east of UTC, negative to the west.
  i32 offset;
};
struct Rfc822Case {
  const char* text;
  i64 unix_seconds;
  i32 offset;
};
#include "orv_time_text_cases.inc"

// The milliseconds are not zero, so a form that drops them differs from one that keeps them, and
// the single-digit day and hour show the zero padding.
const parts kSample(1994, 11, 6, 8, 49, 37, 250);

// Starts from a non-empty string, so the leading "<" in the result proves that format appends and
// does not overwrite.
std::string named(const parts& p, const char* name) {
  string out("<");
  orv::time::format(out, p, name);
  return std_text(out);
}

TEST(TimeText, IsoPrecisionLevels) {
  // Indexed by level. Level 3 adds hours and minutes together, and level 6 repeats level 5 because
  // levels past the milliseconds give the longest form.
  const char* const expected[] = {"1994",
                                  "1994-11",
                                  "1994-11-06",
                                  "1994-11-06T08:49Z",
                                  "1994-11-06T08:49:37Z",
                                  "1994-11-06T08:49:37.250Z",
                                  "1994-11-06T08:49:37.250Z"};
  for (i32 level = 0; level <= 6; ++level) {
    EXPECT_EQ(std_text(format_iso8601(kSample, level)), expected[level]) << level;
  }
  // A level below 0 acts like 0 and still writes the year.
  EXPECT_EQ(std_text(format_iso8601(kSample, -1)), "1994");
  string out("at ");
  EXPECT_EQ(std_text(append_iso8601(out, kSample, iso8601_millisecond)), "at 1994-11-06T08:49:37.250Z");
  EXPECT_EQ(std_text(format_iso8601_ms(parts(2024, 2, 29, 12, 0, 0, 7))), "2024-02-29T12:00:00.007Z");
}

TEST(TimeText, PaddedFields) {
  struct Case {
    i32 number, width;
    const char* text;
  };
  // The result has exactly width characters: short numbers get zeros in front and long ones lose
  // their leading characters. A minus sign counts as a character, so -5 in width 4 gives "00-5",
  // and -25536 keeps its last four digits, "5536".
  const Case cases[] = {{20250, 4, "0250"}, {7, 3, "007"},       {1994, 4, "1994"}, {0, 2, "00"},
                        {-5, 4, "00-5"},    {-25536, 4, "5536"}, {123, 0, ""}};
  for (const Case& c : cases) {
    string out;
    EXPECT_EQ(std_text(append_padded(out, c.number, c.width)), c.text) << c.number << "/" << c.width;
  }
  // Fields are read as signed 16-bit numbers.
  EXPECT_EQ(std_text(format_iso8601(parts(40000, 1, 1), 0)), "5536");
}

TEST(TimeText, NamedFormats) {
  struct Case {
    const char* name;
    const char* text;
  };
  // A bare "iso8601w3c" or "rfc3339" means the millisecond form; a suffix after the colon picks a
  // shorter one or, with "time", the part after the T.
  const Case cases[] = {
      {"rfc1123", "Sun, 06 Nov 1994 08:49:37 GMT"},
      {"iso8601w3c", "1994-11-06T08:49:37.250Z"},
      {"iso8601w3c:datehmsm", "1994-11-06T08:49:37.250Z"},
      {"iso8601w3c:datehms", "1994-11-06T08:49:37Z"},
      {"iso8601w3c:datehm", "1994-11-06T08:49Z"},
      {"iso8601w3c:date", "1994-11-06"},
      {"rfc3339", "1994-11-06T08:49:37.250Z"},
      {"rfc3339:date", "1994-11-06"},
      {"rfc3339:time", "08:49:37.250Z"},
  };
  for (const Case& c : cases) {
    string out;
    EXPECT_TRUE(format_named(out, kSample, c.name)) << c.name;
    EXPECT_EQ(std_text(out), c.text) << c.name;
    EXPECT_EQ(named(kSample, c.name), std::string("<") + c.text);
  }
  string untouched("x");
  // Names are matched with their case. A name that is not known returns false and leaves the
  // output alone, which lets format choose the fallback checked below.
  EXPECT_FALSE(format_named(untouched, kSample, "RFC1123"));
  EXPECT_EQ(std_text(untouched), "x");
  // Unknown and empty names fall back to the millisecond form.
  EXPECT_EQ(named(kSample, ""), "<1994-11-06T08:49:37.250Z");
  EXPECT_EQ(named(kSample, "RFC1123"), "<1994-11-06T08:49:37.250Z");
  EXPECT_EQ(named(parts(2024, 2, 29, 12, 0, 0, 7), "rfc1123"), "<Thu, 29 Feb 2024 12:00:00 GMT");
  // Through the format engine.
  EXPECT_EQ(std_text(orv::format("%{iso8601w3c:date} / %{} / %{rfc1123}", kSample, kSample, kSample)),
            "1994-11-06 / 1994-11-06T08:49:37.250Z / Sun, 06 Nov 1994 08:49:37 GMT");
}

TEST(TimeText, Rfc1123RefusesInvalidParts) {
  // Years the four digits cannot show: 65535 reads as -1, 10000 would be cut
  // to 0000; either way the weekday would belong to another year.
  for (const parts& p : {parts(1994, 13, 6), parts(2023, 2, 29), parts(1994, 11, 6, 24), parts(65535, 1, 1),
                         parts(10000, 1, 1), parts(32767, 12, 31)}) {
    SCOPED_TRACE(testing::Message() << p.year << "-" << p.month << "-" << p.day);
    try {
      format_rfc1123(p);
      // Without this line a call that returns normally would pass unnoticed.
      ADD_FAILURE() << "no exception";
    } catch (const general_exception& e) {
      EXPECT_EQ(std_text(e.message()), "Invalid time parts");
    }
  }
}

// The first and last years the form shows, weekdays from the proleptic
// Gregorian calendar (year 0 is a leap year, so 0000-01-01 is two days before
// Monday 0001-01-01).
TEST(TimeText, Rfc1123WritesTheYearsItsFourDigitsHold) {
  EXPECT_EQ(std_text(format_rfc1123(parts(0, 1, 1))), "Sat, 01 Jan 0000 00:00:00 GMT");
  EXPECT_EQ(std_text(format_rfc1123(parts(1, 1, 1))), "Mon, 01 Jan 0001 00:00:00 GMT");
  EXPECT_EQ(std_text(format_rfc1123(parts(9999, 12, 31, 23, 59, 59))), "Fri, 31 Dec 9999 23:59:59 GMT");
}

// The writers agree with Python's datetime.isoformat() and
// email.utils.format_datetime() on instants from 1601 to 9999.
TEST(TimeText, WritersAgreeWithPython) {
  for (const WrittenCase& c : kWritten) {
    // The instant is broken down once and both writers work from the same parts, so a mismatch in
    // just one of them points to that writer.
    const parts p{unix_micro_timestamp(c.unix_micro)};
    ASSERT_EQ(std_text(format_iso8601_ms(p)), c.iso8601) << c.unix_micro;
    ASSERT_EQ(std_text(format_rfc1123(p)), c.rfc1123) << c.unix_micro;
  }
}

// One reader's verdicts on a table of texts: a refused text leaves the
// parts and the offset as they were.
struct parse_case {
  const char* text;
  // When false, the expected parts and offset of the row are not used; the reader must leave the
  // marker values in place.
  bool ok;
  parts expected;
  i32 offset;
};

// Takes the reader as a function pointer, so the ISO 8601 and RFC 1123 readers share one set of
// checks. N is deduced from the table, so rows can be added without a count.
template <std::size_t N>
void expect_reads(bool (*reader)(parts&, i32&, string_const_ref), const parse_case (&cases)[N]) {
  for (const parse_case& c : cases) {
    SCOPED_TRACE(c.text);
    // Each field has its own non-zero value, so a reader that stores even one field before
    // refusing the text is caught.
    const parts before(1, 2, 3, 4, 5, 6, 7);
    parts p = before;
    // No row expects 12345, so it shows whether the offset was written.
    i32 offset = 12345;
    ASSERT_EQ(reader(p, offset, c.text), c.ok);
    EXPECT_EQ(p, c.ok ? c.expected : before);
    EXPECT_EQ(offset, c.ok ? c.offset : 12345);
  }
}

TEST(TimeText, ReadsRfc3339) {
  // The parts keep the clock reading as written and the zone goes into the offset alone: "+01:30"
  // gives 90 and "-08:00" gives -480. Fractions are cut to milliseconds, not rounded, so .123999
  // gives 123, and .5 means 500. The zone digits have no range check, hence -99:99 is accepted as
  // -6039 minutes. Anything left after the zone makes the text invalid.
  const parse_case cases[] = {
      {"1994-11-06T08:49:37Z", true, parts(1994, 11, 6, 8, 49, 37), 0},
      {"1994-11-06t08:49:37.5+01:30", true, parts(1994, 11, 6, 8, 49, 37, 500), 90},
      {"1994-11-06T08:49:37.05z", true, parts(1994, 11, 6, 8, 49, 37, 50), 0},
      {"1994-11-06T08:49:37.123999Z", true, parts(1994, 11, 6, 8, 49, 37, 123), 0},
      {"1994-11-06T08:49:37-99:99", true, parts(1994, 11, 6, 8, 49, 37), -(99 * 60 + 99)},
      // RFC 3339 section 5.8.
      {"1985-04-12T23:20:50.52Z", true, parts(1985, 4, 12, 23, 20, 50, 520), 0},
      {"1996-12-19T16:39:57-08:00", true, parts(1996, 12, 19, 16, 39, 57), -480},
      {"1937-01-01T12:00:27.87+00:20", true, parts(1937, 1, 1, 12, 0, 27, 870), 20},
      {"1990-12-31T23:59:60Z", false, {}, 0},  // leap seconds are refused
      {"1990-12-31T15:59:60-08:00", false, {}, 0},
      {"1994-11-06T08:49:37", false, {}, 0},
      {"1994-11-06 08:49:37Z", false, {}, 0},
      {"1994-11-06T08:49:37Zx", false, {}, 0},
      {"1994-11-06T08:49:37.Z", false, {}, 0},
      {"1994-11-06T24:00:00Z", false, {}, 0},
      {"1994-02-29T08:49:37Z", false, {}, 0},
      {"1994-11-06T08:49:37+0100", false, {}, 0},
      {"94-11-06T08:49:37Z", false, {}, 0},
      {"", false, {}, 0},
  };
  expect_reads(parse_iso8601, cases);
}

TEST(TimeText, Rfc3339ReaderAgreesWithPython) {
  for (const Rfc3339Case& c : kRfc3339) {
    SCOPED_TRACE(c.text);
    parts p;
    i32 offset = 0;
    ASSERT_TRUE(parse_iso8601(p, offset, c.text));
    EXPECT_EQ(offset, c.offset);
    EXPECT_EQ(p.millisecond, c.millisecond);
    // Local time minus the offset gives the instant: 16:39:57 at -480 minutes becomes 00:39:57 UTC
    // on the next day.
    EXPECT_EQ(unix_timestamp64(p).value - offset * 60, c.unix_seconds);
  }
}

TEST(TimeText, ReadsRfc1123AndRfc822) {
  const parts sample(1994, 11, 6, 8, 49, 37);
  // Two-digit years such as 94 and 76 land in the 1900s, missing seconds read as 0, and "-0330"
  // gives -(3 * 60 + 30) = -210. Comments in parentheses may nest and may hold an escaped
  // parenthesis, but must be closed. Blanks are not treated alike: two are accepted before the
  // time, yet refused between day and month or before the zone. The day may have one digit; the
  // hour needs two.
  const parse_case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", true, sample, 0},  // RFC 7231 section 7.1.1.1
      {"06 Nov 94 08:49 EST", true, parts(1994, 11, 6, 8, 49), -300},
      {"Sun, 06 Nov 1994 08:49:37 +0100", true, sample, 60},
      {"Sun, 06 Nov 1994 08:49:37 -0330 (Newfoundland Time)", true, sample, -210},
      {"Sun, 06 Nov 1994 08:49:37 UTC", true, sample, 0},  // "UT", the rest unexamined
      {"Sun, (note) 06 Nov 1994 08:49:37 GMT", true, sample, 0},
      {"Sun,\t06 Nov 1994 08:49:37 GMT", true, sample, 0},
      {" (a (nested \\) comment)) 6 Nov 1994 08:49:37 GMT", true, sample, 0},
      {"6 (x)Nov(y)1994 08:49:37 GMT", true, sample, 0},
      {"Sun, 06 Nov 1994  08:49:37 GMT", true, sample, 0},  // the time may follow two blanks
      {"Xyz, 06 Nov 1994 08:49:37 GMT", true, sample, 0},   // the weekday is not checked
      // RFC 822 appendix A.3 and RFC 5322 appendix A.
      {"26 Aug 76 14:29 EDT", true, parts(1976, 8, 26, 14, 29), -240},
      {"Fri, 21 Nov 1997 09:55:06 -0600", true, parts(1997, 11, 21, 9, 55, 6), -360},
      {"Tue, 1 Jul 2003 10:52:37 +0200", true, parts(2003, 7, 1, 10, 52, 37), 120},
      {"1 Jan 2000 00:00 CST", true, parts(2000, 1, 1), -360},
      {"1 Jan 2000 00:00 CDT", true, parts(2000, 1, 1), -300},
      {"1 Jan 2000 00:00 MST", true, parts(2000, 1, 1), -420},
      {"1 Jan 2000 00:00 MDT", true, parts(2000, 1, 1), -360},
      {"1 Jan 2000 00:00 PST", true, parts(2000, 1, 1), -480},
      {"1 Jan 2000 00:00 PDT", true, parts(2000, 1, 1), -420},
      {"sun, 06 nov 1994 08:49:37 gmt", false, {}, 0},
      {"Sun, 06  Nov 1994 08:49:37 GMT", false, {}, 0},
      {"Sun, 06 Nov 1994 08:49:37  GMT", false, {}, 0},
      {"Sun, 06 Nov 1994 08:49:37 CET", false, {}, 0},
      {"Sun, 06 Nov 1994 08:49:37 +01", false, {}, 0},
      {"Sun, 06 Nov 1994 08:49:37", false, {}, 0},
      {"Sun, 06 Nov 1994 08:49:60 GMT", false, {}, 0},
      {"Sun, 31 Nov 1994 08:49:37 GMT", false, {}, 0},
      {"Sun, 06 Nov 1994 8:49:37 GMT", false, {}, 0},
      {"Sun, 06 Nov 1994 08:49:37 (unclosed GMT", false, {}, 0},
      {"", false, {}, 0},
  };
  expect_reads(parse_rfc1123, cases);
}

TEST(TimeText, Rfc1123ReaderAgreesWithPython) {
  for (const Rfc822Case& c : kRfc822) {
    SCOPED_TRACE(c.text);
    parts p;
    i32 offset = 0;
    ASSERT_TRUE(parse_rfc1123(p, offset, c.text));
    EXPECT_EQ(offset, c.offset);
    // The parts hold local time, so the offset is taken off before comparing; "EST" at -300
    // minutes adds five hours.
    EXPECT_EQ(unix_timestamp64(p).value - offset * 60, c.unix_seconds);
  }
  // Our own texts read back.
  for (const WrittenCase& c : kWritten) {
    const parts written{unix_micro_timestamp(c.unix_micro)};
    parts p;
    // Starts at 1 so that the check for 0 proves the reader stored the offset.
    i32 offset = 1;
    ASSERT_TRUE(parse_rfc1123(p, offset, c.rfc1123)) << c.rfc1123;
    EXPECT_EQ(offset, 0);
    // The RFC 1123 text has no fraction, so the expected value is rebuilt without the
    // milliseconds.
    EXPECT_EQ(p, parts(written.year, written.month, written.day, written.hour, written.minute, written.second));
    ASSERT_TRUE(parse_iso8601(p, offset, c.iso8601)) << c.iso8601;
    // The ISO text does carry milliseconds, so here the whole value must come back, replacing what
    // the first reader left in p.
    EXPECT_EQ(p, written);
  }
}

TEST(TimeText, PartialReadersAdvanceThePosition) {
  i32 position = 4;
  u16 month = 0;
  // Index 4 is the "D"; three letters are consumed and the position stops at 7, the blank before
  // the day.
  EXPECT_TRUE(parse_month_name(month, "xx, Dec 1", position));
  EXPECT_EQ(month, 12);
  EXPECT_EQ(position, 7);
  position = 0;
  // Two letters are too few for a month name, and a failed read leaves the position where it was.
  EXPECT_FALSE(parse_month_name(month, "De", position));
  EXPECT_EQ(position, 0);

  position = 0;
  // Skips the leading blank and both comments, indexes 0 to 6, and stops at the blank behind them.
  EXPECT_TRUE(skip_cfws(" (a)(b) rest", position));
  EXPECT_EQ(position, 7);
  position = 0;
  // Returns false when there is nothing to skip, so the result tells whether a separator was
  // present.
  EXPECT_FALSE(skip_cfws("rest", position));
  EXPECT_EQ(position, 0);

  position = 2;
  i32 offset = 0;
  EXPECT_TRUE(parse_rfc822_zone(offset, "x -0130 y", position));
  // -(1 * 60 + 30); the five characters of the zone move the position from 2 to 7.
  EXPECT_EQ(offset, -90);
  EXPECT_EQ(position, 7);

  parts p;
  position = 4;
  EXPECT_TRUE(parse_rfc3339_time(p, offset, "day 23:59:59.999+14:00 and more", position));
  // The reader sets the time fields and leaves the date ones at the zeros of an empty value.
  EXPECT_EQ(p, parts(0, 0, 0, 23, 59, 59, 999));
  EXPECT_EQ(offset, 840);
  // Twelve characters of time and six of zone follow index 4, and the trailing words are not an
  // error for a partial reader.
  EXPECT_EQ(position, 22);
}

TEST(TimeText, CompactDates) {
  struct Case {
    const char* text;
    // Each row names its own reader, since the four differ in what they do with fields the text
    // lacks.
    bool (*reader)(parts&, string_const_ref);
    bool ok;
    parts expected;
  };
  const parts before(1, 2, 3, 4, 5, 6, 7);
  // The date readers keep the old time of day and fill a missing month or day with 1. The combined
  // reader sets missing time fields to 0, and the time reader keeps the date but clears the
  // seconds and milliseconds it was not given. Year and month need a hyphen: "2024-02" is read and
  // "202401" is refused. Refused rows expect the starting value, so one comparison serves both
  // outcomes.
  const Case cases[] = {
      {"2024-01-31", parse_date, true, parts(2024, 1, 31, 4, 5, 6, 7)},
      {"2024-02-30", parse_date, false, before},
      {"2024-01-31T", parse_date, false, before},
      {"20240131", parse_date, false, before},
      {"2024", parse_date_compact, true, parts(2024, 1, 1, 4, 5, 6, 7)},
      {"2024-02", parse_date_compact, true, parts(2024, 2, 1, 4, 5, 6, 7)},
      {"20240229", parse_date_compact, true, parts(2024, 2, 29, 4, 5, 6, 7)},
      {"20230229", parse_date_compact, false, before},
      {"2024-13", parse_date_compact, false, before},
      {"2024-1", parse_date_compact, false, before},
      {"202401", parse_date_compact, false, before},
      {"20240131T1530", parse_date_time_compact, true, parts(2024, 1, 31, 15, 30)},
      {"2024t15", parse_date_time_compact, true, parts(2024, 1, 1, 15)},
      {"2024-02T153059", parse_date_time_compact, true, parts(2024, 2, 1, 15, 30, 59)},
      {"20240131T2400", parse_date_time_compact, false, before},
      {"20240132T1530", parse_date_time_compact, false, before},
      {"20240131T153", parse_date_time_compact, false, before},
      {"20240131 1530", parse_date_time_compact, false, before},
      {"1530", parse_time_compact, true, parts(1, 2, 3, 15, 30)},
      {"153099", parse_time_compact, false, before},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A fresh copy for each row, so that fields kept by one reader do not leak into the next case.
    parts p = before;
    EXPECT_EQ(c.reader(p, c.text), c.ok);
    EXPECT_EQ(p, c.expected);
  }
  // The first match counts in either case: the small t at index 4, not the capital one at the end.
  EXPECT_EQ(find_char_nocase("2024t15T", 'T'), 4);
  EXPECT_EQ(find_char_nocase("2024", 'T'), not_found);
}

}  // namespace
}  // namespace orv::time
