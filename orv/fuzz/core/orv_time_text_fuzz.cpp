// Fuzz target of the time-text readers.
// Properties: a reader that accepts a text yields parts that the writers
// print and the matching reader reads back to the same parts; the readers
// that take a position only move it forward and never past the text.
#include <cstddef>
#include <cstdint>

#include "orv_exception.h"
#include "orv_fuzz_check.h"
#include "orv_time_text.h"

namespace {

using orv::i32;
using orv::string;
using orv::string_const_ref;
using orv::time::parts;

bool same(const parts& a, const parts& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour && a.minute == b.minute &&
         a.second == b.second && a.millisecond == b.millisecond;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const string_const_ref text(reinterpret_cast<const char*>(data), static_cast<i32>(size));
  i32 zone = 0;

  parts iso;
  if (orv::time::parse_iso8601(iso, zone, text)) {
    // Printed as UTC with milliseconds; the zone offset is beside the parts.
    parts back;
    i32 back_zone = 1;
    ORV_FUZZ_CHECK(orv::time::parse_iso8601(back, back_zone, orv::time::format_iso8601_ms(iso).ref()));
    ORV_FUZZ_CHECK(same(back, iso) && back_zone == 0);
  }

  parts mail;
  if (orv::time::parse_rfc1123(mail, zone, text)) {
    string written;
    bool refused = false;
    try {
      written = orv::time::format_rfc1123(mail);
    } catch (const orv::general_exception&) {
      refused = true;  // parts the form cannot show (a year outside 0-9999, a second 60)
    }
    if (!refused) {
      parts back;
      i32 back_zone = 1;
      ORV_FUZZ_CHECK(orv::time::parse_rfc1123(back, back_zone, written.ref()));
      ORV_FUZZ_CHECK(back_zone == 0);
      ORV_FUZZ_CHECK(back.year == mail.year && back.month == mail.month && back.day == mail.day &&
                     back.hour == mail.hour && back.minute == mail.minute && back.second == mail.second);
    }
  }

  parts date;
  if (orv::time::parse_date(date, text)) {
    parts back;
    string written;
    orv::time::append_date(written, date);
    ORV_FUZZ_CHECK(orv::time::parse_date(back, written.ref()) && same(back, date));
  }
  parts compact;
  (void)orv::time::parse_date_compact(compact, text);
  (void)orv::time::parse_time_compact(compact, text);
  (void)orv::time::parse_date_time_compact(compact, text);

  for (i32 start = 0; start < 3 && start <= text.size(); ++start) {
    i32 position = start;
    parts p;
    const bool read = orv::time::parse_rfc3339_time(p, zone, text, position);
    ORV_FUZZ_CHECK(position >= start && position <= text.size());
    (void)read;
    position = start;
    (void)orv::time::parse_rfc822_date(p, text, position);
    ORV_FUZZ_CHECK(position >= start && position <= text.size());
    position = start;
    (void)orv::time::skip_cfws(text, position);
    ORV_FUZZ_CHECK(position >= start && position <= text.size());
  }
  return 0;
}
