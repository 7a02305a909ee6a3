// orv_check.h: raising the foundation's exceptions.
// Synchronous failures throw members of the `orv::exception` family
// (orv_exception.h). A failed precondition throws `orv::general_exception`
// whose message is the text of the condition that failed and whose location
// is the place of the check:
//   ORV_THROW_IF(iterations <= 0);   // message "iterations <= 0"
// These declarations are kept apart from the exception classes so that the
// strings and arrays, which the exceptions themselves use, can raise them.
// Thread: thread-safe.
#pragma once

#include "orv_array_ref.h"
#include "orv_location.h"

namespace orv {

// Throws `orv::general_exception` with the message, located at `at`.
[[noreturn]] void throw_general_exception(string_const_ref message, const location& at);

// Throws as throw_general_exception() when the condition holds; returns otherwise.
inline void throw_if(bool condition, string_const_ref message, const location& at) {
  if (condition) [[unlikely]]
    throw_general_exception(message, at);
}

// Throw `orv::optional_is_null_exception` ("Optional value is null") and
// `orv::out_of_memory_exception` ("Out of memory") at the location.
[[noreturn]] void throw_optional_is_null(const location& at);
[[noreturn]] void throw_out_of_memory(const location& at);

namespace hidden {

// Throws `orv::general_exception` "Requested capacity too large": the growth
// paths of strings and arrays call it when a requested capacity passes their
// element limit.
[[noreturn]] void throw_capacity_too_large(const location& at);

}  // namespace hidden
}  // namespace orv

// Throws `orv::general_exception` with the condition's text when it holds.
#define ORV_THROW_IF(condition) ::orv::throw_if(static_cast<bool>(condition), #condition, ORV_HERE)
