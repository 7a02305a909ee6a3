// orv_fuzz_check.h: the property checks of the fuzz targets. A failed check
// prints the condition and its place and aborts, which libFuzzer and the
// replay program both report as a crash with the input that caused it.
#pragma once

#include <cstdio>
#include <cstdlib>

#define ORV_FUZZ_CHECK(condition)                                                          \
  do {                                                                                     \
    if (!(condition)) {                                                                    \
      std::fprintf(stderr, "%s:%d: fuzz property failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                        \
    }                                                                                      \
  } while (0)
