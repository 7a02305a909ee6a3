// orv_str_utils_platform.h: locale-aware comparison of texts that ignores
// letter case, for sorting names the way the user's language sorts them.
// Implemented by the platform layer (linux/orv_str_utils_platform.cpp: an
// ICU collator for the default locale at secondary strength, one per
// thread, so case differences are ignored and accents are not; a "C" or
// "POSIX" environment, which names no language, gets the root order).
// 8-bit texts are UTF-8; 16-bit texts are UTF-16.
// Thread: thread-safe (each thread uses its own collator).
// Errors: a collator the system cannot open throws `orv::general_exception`
//   naming the call ("ucol_open()").
#pragma once

#include "orv_array_ref.h"
#include "orv_types.h"

namespace orv {

// -1, 0 or 1 as `a` sorts before, equal to or after `b`.
i8 compare_linguistic_ignore_case(string_const_ref a, string_const_ref b);
i8 compare_linguistic_ignore_case(wstring_const_ref a, wstring_const_ref b);

}  // namespace orv
