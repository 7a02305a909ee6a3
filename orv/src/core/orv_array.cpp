/*
 * Does the work of the array templates that needs no element type: capacity arithmetic, limit
 * checks, raw allocation and bulk filling, with sizes and limits passed in as plain numbers.
 */
#include "orv_array.h"

#include <cstring>

#include "orv_check.h"

namespace orv::hidden {

i32 array_grown_capacity(i32 size, i32 needed, i32 limit) {
  // Subtracting from the limit avoids the i32 overflow that size + needed could cause.
  if (needed > limit - size) throw_capacity_too_large(ORV_HERE);
  const i32 half = size / 2;
  const i32 room = limit - size;
  const i32 step = (half < room ? half : room);
  // Size 10 needing 1 gives 15, needing 8 gives 18; size 0 needing 1 gives 1, raised to 4 below.
  const i32 capacity = size + (step > needed ? step : needed);
  return capacity < 4 ? 4 : capacity;
}

void array_check_reserve(i32 capacity, i32 limit) {
  if (capacity > limit) throw_capacity_too_large(ORV_HERE);
}

void array_check_reserve_more(i32 size, i32 more, i32 limit) {
  if (more > limit - size) throw_capacity_too_large(ORV_HERE);
}

void* array_allocate(i32 count, std::size_t element_size) {
  return allocate(static_cast<std::size_t>(count) * element_size);
}

void array_fill_bytes(void* first, i32 count, const void* value, std::size_t element_size) noexcept {
  auto* out = static_cast<unsigned char*>(first);
  const std::size_t total = static_cast<std::size_t>(count) * element_size;
  if (element_size == 1) {
    std::memset(out, *static_cast<const unsigned char*>(value), total);
    return;
  }
  // One element is written unconditionally, so count must be at least 1. For five elements the
  // loop then copies 1, 2 and 1.
  std::memcpy(out, value, element_size);
  std::size_t filled = element_size;
  while (filled < total) {
    const std::size_t chunk = filled < total - filled ? filled : total - filled;
    std::memcpy(out + filled, out, chunk);
    filled += chunk;
  }
}

void throw_fixed_buffer_too_large() {
  throw_capacity_too_large(ORV_HERE);
}

}  // namespace orv::hidden
