/*
 * Treats byte strings as long numbers, encodes base-128 groups and orders arrays of unsigned
 * integers, working in place or through small stack buffers.
 */
#include "orv_bytes.h"

namespace orv {
namespace bytes {

u32 increment_big_endian(array_ref<u8> number) noexcept {
  u32 carry = 1;
  for (i32 i = number.size(); carry != 0 && i-- > 0;) {
    const u32 sum = number[i] + carry;
    number[i] = static_cast<u8>(sum);
    carry = sum >> 8;
  }
  return carry;
}

u32 increment_little_endian(array_ref<u8> number) noexcept {
  u32 carry = 1;
  for (i32 i = 0; carry != 0 && i < number.size(); ++i) {
    const u32 sum = number[i] + carry;
    number[i] = static_cast<u8>(sum);
    carry = sum >> 8;
  }
  return carry;
}

void shift_left(array_ref<u8> number, i32 bits) noexcept {
  const i32 length = number.size();
  if (bits <= 0 || length == 0) return;
  u8* p = number.data();
  const i32 whole = bits / 8;
  if (whole >= length) {
    for (i32 i = 0; i < length; ++i) p[i] = 0;
    return;
  }
  if (whole > 0) {
    // Copying upwards is right because each source byte lies ahead of its target and is still
    // unchanged.
    for (i32 i = 0; i < length - whole; ++i) p[i] = p[i + whole];
    for (i32 i = length - whole; i < length; ++i) p[i] = 0;
  }
  const int rest = bits % 8;
  if (rest == 0) return;
  for (i32 i = 0; i < length; ++i) {
    const u8 next = i + 1 < length ? p[i + 1] : 0;
    // The next byte is still unshifted here: {0x12, 0x34} shifted by 4 gives 0x23, then 0x40.
    p[i] = static_cast<u8>(p[i] << rest | next >> (8 - rest));
  }
}

void append_base128(array<u8>& out, u32 value) {
  u8 groups[5];
  i32 n = 0;
  do {
    groups[n++] = static_cast<u8>(value & 0x7F);
    value >>= 7;
  } while (value != 0);
  u8 encoded[5];
  // Groups were collected lowest first, so they are reversed: 300 gives 0x2C, 0x02 and is written
  // as 0x82, 0x2C. Zero still yields one byte, thanks to the do-while.
  for (i32 i = 0; i < n; ++i) encoded[i] = static_cast<u8>(groups[n - 1 - i] | (i + 1 < n ? 0x80 : 0));
  out.append(encoded, n);
}

}  // namespace bytes

i8 compare_uint32_arrays(array_const_ref<u32> a, array_const_ref<u32> b) noexcept {
  const i32 common = a.size() < b.size() ? a.size() : b.size();
  for (i32 i = 0; i < common; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

}  // namespace orv
