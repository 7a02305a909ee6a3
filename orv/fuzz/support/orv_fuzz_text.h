// orv_fuzz_text.h: text properties the fuzz targets check.
#pragma once

#include "orv_array_ref.h"
#include "orv_types.h"
#include "orv_unicode.h"

namespace orv::fuzzing {

// Whether the whole text decodes as UTF-8 (what every text the readers hand
// out must be, whatever bytes came in).
inline bool is_utf8(string_const_ref text) {
  i32 at = 0;
  while (at < text.size()) {
    u32 code_point = 0;
    const i32 length = utf8::decode(code_point, text.sub(at));
    if (length <= 0) return false;
    at += length;
  }
  return true;
}

}  // namespace orv::fuzzing
