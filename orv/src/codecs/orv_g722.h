// orv_g722.h: the choice among the three G.722 implementations, as the RTP
// settings' G.722 "Implementation" value names it. The default is
// reference_modernized; "original" is not bit-compatible with standard
// peers (see orv_g722_original.h).
// Thread: pure functions, thread-safe.
// Errors: none; an unknown text is reported by the result.
#pragma once

#include "orv_array_ref.h"
#include "orv_types.h"

namespace orv::g722 {

enum class implementation : u32 {
  reference_modernized = 0,  // "ReferenceModernized" (orv_g722_reference_modernized.h)
  reference = 1,             // "Reference" (orv_g722_reference.h)
  original = 2,              // "Original" (orv_g722_original.h)
};

// The setting's text of the implementation.
string_const_ref implementation_text(implementation value) noexcept;
// Reads the text, ignoring case; false (and `out` unchanged) when it names
// none.
bool parse_implementation(string_const_ref text, implementation& out) noexcept;

}  // namespace orv::g722
