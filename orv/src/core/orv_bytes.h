// orv_bytes.h: integers packed into byte buffers in either byte order, byte
// strings used as numbers (counters, shifts), base-128 object-identifier
// arcs, and the ordering of object identifiers.
// Every access goes through orv_word_access.h, so any offset works on any
// machine.
// Buffers are views over bytes (u8 or char); keeping offset + n inside the
// buffer is the caller's duty (checked by ORV_ASSERT in test builds). A count
// outside the supported range reads 0 or writes nothing.
// Thread: pure functions.
// Errors: none, except that append_base128() grows an array (capacity limit,
//   std::bad_alloc).
#pragma once

#include "orv_array.h"
#include "orv_array_ref.h"
#include "orv_types.h"
#include "orv_word_access.h"

namespace orv {

namespace bytes {

namespace hidden {

// The bytes at offset; the caller keeps [offset, offset + n) inside the view.
inline const u8* at(array_const_ref<u8> view, i32 offset, [[maybe_unused]] i32 n) noexcept {
  ORV_ASSERT(offset >= 0 && offset <= view.size() - n);
  return view.data() + offset;
}
inline u8* at(array_ref<u8> view, i32 offset, [[maybe_unused]] i32 n) noexcept {
  ORV_ASSERT(offset >= 0 && offset <= view.size() - n);
  return view.data() + offset;
}

inline array_const_ref<u8> as_bytes(string_const_ref view) noexcept {
  return array_const_ref<u8>(reinterpret_cast<const u8*>(view.data()), view.size());
}
inline array_ref<u8> as_bytes(array_ref<char> view) noexcept {
  return array_ref<u8>(reinterpret_cast<u8*>(view.data()), view.size());
}

}  // namespace hidden

// The n (1..4) bytes at offset as a big-endian number; 0 for other n.
inline u32 get_uint_be(array_const_ref<u8> view, i32 offset, i32 n) noexcept {
  if (n < 1 || n > 4) return 0;
  return static_cast<u32>(orv::hidden::load_be(hidden::at(view, offset, n), n));
}
inline u32 get_uint_be(string_const_ref view, i32 offset, i32 n) noexcept {
  return get_uint_be(hidden::as_bytes(view), offset, n);
}

// The n (1..8) bytes at offset as a little-endian number; 0 for other n.
inline u64 get_uint64_le(array_const_ref<u8> view, i32 offset, i32 n) noexcept {
  if (n < 1 || n > 8) return 0;
  return orv::hidden::load_le(hidden::at(view, offset, n), n);
}
inline u64 get_uint64_le(string_const_ref view, i32 offset, i32 n) noexcept {
  return get_uint64_le(hidden::as_bytes(view), offset, n);
}

// Write the low n bytes of the value: big-endian (most significant of them
// first) or little-endian; n 1..4 (u32) or 1..8 (u64), else nothing.
inline void put_uint_be(array_ref<u8> buffer, i32 offset, u32 value, i32 n) noexcept {
  if (n >= 1 && n <= 4) orv::hidden::store_be(hidden::at(buffer, offset, n), value, n);
}
inline void put_uint_le(array_ref<u8> buffer, i32 offset, u32 value, i32 n) noexcept {
  if (n >= 1 && n <= 4) orv::hidden::store_le(hidden::at(buffer, offset, n), value, n);
}
inline void put_uint64_be(array_ref<u8> buffer, i32 offset, u64 value, i32 n) noexcept {
  if (n >= 1 && n <= 8) orv::hidden::store_be(hidden::at(buffer, offset, n), value, n);
}
inline void put_uint64_le(array_ref<u8> buffer, i32 offset, u64 value, i32 n) noexcept {
  if (n >= 1 && n <= 8) orv::hidden::store_le(hidden::at(buffer, offset, n), value, n);
}
inline void put_uint_be(array_ref<char> buffer, i32 offset, u32 value, i32 n) noexcept {
  put_uint_be(hidden::as_bytes(buffer), offset, value, n);
}
inline void put_uint_le(array_ref<char> buffer, i32 offset, u32 value, i32 n) noexcept {
  put_uint_le(hidden::as_bytes(buffer), offset, value, n);
}
inline void put_uint64_be(array_ref<char> buffer, i32 offset, u64 value, i32 n) noexcept {
  put_uint64_be(hidden::as_bytes(buffer), offset, value, n);
}
inline void put_uint64_le(array_ref<char> buffer, i32 offset, u64 value, i32 n) noexcept {
  put_uint64_le(hidden::as_bytes(buffer), offset, value, n);
}

// Adds 1 to the number held big-endian (carry from the last byte towards the
// first) or little-endian; returns the carry out of the most significant
// byte: 1 when the number wrapped to all zeroes (and for an empty view).
u32 increment_big_endian(array_ref<u8> number) noexcept;
u32 increment_little_endian(array_ref<u8> number) noexcept;

// Shifts the big-endian number left by `bits` (>= 0); bits leaving the first
// byte are lost, zeroes enter at the end.
void shift_left(array_ref<u8> number, i32 bits) noexcept;

// Appends the value as big-endian 7-bit groups with bit 7 set on every byte
// but the last (ITU-T X.690 section 8.19.2, object-identifier arcs).
void append_base128(array<u8>& out, u32 value);

}  // namespace bytes

// Orders object identifiers: element by element as unsigned numbers, then the
// shorter first. -1, 0 or 1.
i8 compare_uint32_arrays(array_const_ref<u32> a, array_const_ref<u32> b) noexcept;

}  // namespace orv
