// orv_fuzz_items.h: the input form of the fuzz targets that feed a stream
// of network reads or datagrams: items of a two-byte big-endian length and
// that many bytes (fewer when the input ends first).
#pragma once

#include <cstddef>
#include <cstdint>

#include "orv_array.h"

namespace orv::fuzzing {

// The item at `at` into `out`, moving `at` behind it; false when fewer than
// two bytes are left.
inline bool next_item(const uint8_t* data, size_t size, size_t& at, array<u8>& out) {
  if (at + 2 > size) return false;
  const size_t length = static_cast<size_t>(data[at] << 8 | data[at + 1]);
  at += 2;
  const size_t taken = length < size - at ? length : size - at;
  out.clear();
  out.append(array_const_ref<u8>(data + at, static_cast<i32>(taken)));
  at += taken;
  return true;
}

}  // namespace orv::fuzzing
