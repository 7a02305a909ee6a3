// The "C" locale of the number conversions on Linux: one locale_t made with
// newlocale(LC_ALL_MASK, "C") on first use and never freed (threads may
// still print during exit), strtod_l for reading, and uselocale() around
// vsnprintf for printing (glibc has no snprintf_l).
#include <locale.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include "orv_convert.h"

namespace orv::hidden {

struct platform_locale {
  locale_t handle;
};

const platform_locale* c_locale() noexcept {
  static const platform_locale* const instance = new platform_locale{newlocale(LC_ALL_MASK, "C", locale_t(0))};
  return instance;
}

i32 print_with_locale(char* out, i32 capacity, i32 count_limit, const char* format, const platform_locale* locale,
                      ...) noexcept {
  if (capacity <= 0) return -1;
  const std::size_t limit = static_cast<std::size_t>(count_limit + 1 < capacity ? count_limit + 1 : capacity);
  const locale_t previous = uselocale(locale->handle);
  va_list arguments;
  va_start(arguments, locale);
  const int written = vsnprintf(out, limit, format, arguments);
  va_end(arguments);
  uselocale(previous);
  return written < 0 ? -1 : written;
}

double strtod_c(const char* text, char** end) noexcept {
  return strtod_l(text, end, c_locale()->handle);
}

}  // namespace orv::hidden
