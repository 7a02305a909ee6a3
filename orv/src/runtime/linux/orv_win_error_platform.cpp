// System error texts on Linux: errno texts from strerror_r, read under a
// "C" locale of this thread (uselocale), so log lines and exception texts
// stay in English whatever language the GUI sets. Windows error codes have
// no message table here: their texts report that none can be obtained.
#include <locale.h>
#include <string.h>

#include "orv_win_error.h"

namespace orv::hidden {
namespace {

// Made on first use and never freed: threads may still format errors while
// the process exits.
locale_t c_messages_locale() noexcept {
  static const locale_t instance = newlocale(LC_ALL_MASK, "C", locale_t(0));
  return instance;
}

}  // namespace

void append_errno_text(string& out, i32 code) {
  char buffer[256];
  const locale_t c_locale = c_messages_locale();
  const locale_t previous = c_locale != locale_t(0) ? uselocale(c_locale) : locale_t(0);
  // The GNU strerror_r returns its text, in the buffer or in static storage.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  if (previous != locale_t(0)) uselocale(previous);
  out.append(text);
}

bool system_message(u32, char*, i32, i32&) noexcept {
  return false;
}

}  // namespace orv::hidden
