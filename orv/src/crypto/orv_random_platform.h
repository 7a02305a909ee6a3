// orv_random_platform.h: the operating system's random source, the entropy
// that the process-wide Fortuna generator (orv_random_fortuna.h) absorbs with
// every request. Implemented by the platform layer
// (linux/orv_random_platform.cpp: the getrandom(2) system call).
// Owns: nothing (the kernel source needs no handle).
// Thread: thread-safe.
// Errors: a failing system call throws `orv::general_exception` whose message
//   names the call ("getrandom()"); the view's contents are then unspecified.
#pragma once

#include "orv_array_ref.h"
#include "orv_types.h"

namespace orv::random::system_source {

// Fills the whole view with bytes from the kernel's random source. Blocks
// only while the kernel pool is not yet initialised (early boot).
void fill(array_ref<u8> bytes);

namespace hidden {

// The shape of getrandom(2): fills up to `length` bytes, returns their count,
// or -1 with errno set.
using read_function = long (*)(void* buffer, std::size_t length, unsigned flags);

// fill() over a given read function (tests pass one that is interrupted or
// returns short counts): retries after EINTR, continues after short reads,
// and throws "getrandom()" on any other failure.
void fill_with(read_function read, array_ref<u8> bytes);

}  // namespace hidden
}  // namespace orv::random::system_source
