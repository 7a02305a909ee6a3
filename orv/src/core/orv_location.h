// orv_location.h: the source location carried by exceptions, error stacks,
// messages and log entries.
// Thread: a plain value, copied freely.
#pragma once

#include "orv_types.h"

namespace orv {

template <class C>
class basic_string;
using string = basic_string<char>;
template <class T>
class array_const_ref;

// A place in the source: the file's path as the build saw it (relative to the
// source root; not owned, never freed) and a line. Prints as the file's base
// name, ":" and the line.
struct location {
  const char* file = "<unknown>";
  u32 file_length = 9;
  i32 line = 0;

  constexpr location() = default;
  constexpr location(const char* path, u32 path_length, i32 at_line)
      : file(path), file_length(path_length), line(at_line) {}

  // The part of the path after its last "/" or "\" (empty when the path
  // ends with one).
  array_const_ref<char> file_name() const noexcept;
  // "x.cpp:42".
  string to_string() const;
  string& append_to(string& out) const;
};

}  // namespace orv

// The location of the expression that uses it.
#define ORV_HERE (::orv::location(__FILE__, sizeof(__FILE__) - 1, __LINE__))
