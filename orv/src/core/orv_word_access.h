// orv_word_access.h: fixed-width words loaded from and stored into byte
// buffers in a stated byte order: the one place that knows the host's order.
// The loads go through memcpy, so any alignment works and the compiler emits
// a single (byte-swapping) move; the result is the same on any host order.
// Words of 1 to 8 bytes (n-byte fields of file formats and ciphers) go
// byte by byte.
// Thread: pure functions.
#pragma once

#include "orv_types.h"

namespace orv::hidden {

inline u16 load_le16(const u8* p) noexcept {
  return static_cast<u16>(p[0] | p[1] << 8);
}
inline u16 load_be16(const u8* p) noexcept {
  return static_cast<u16>(p[0] << 8 | p[1]);
}
inline u32 load_le32(const u8* p) noexcept {
  u32 x;
  __builtin_memcpy(&x, p, 4);
  return __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? __builtin_bswap32(x) : x;
}
inline u32 load_be32(const u8* p) noexcept {
  u32 x;
  __builtin_memcpy(&x, p, 4);
  return __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? __builtin_bswap32(x) : x;
}
inline u64 load_le64(const u8* p) noexcept {
  u64 x;
  __builtin_memcpy(&x, p, 8);
  return __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? __builtin_bswap64(x) : x;
}
inline u64 load_be64(const u8* p) noexcept {
  u64 x;
  __builtin_memcpy(&x, p, 8);
  return __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? __builtin_bswap64(x) : x;
}

inline void store_le16(u8* p, u16 x) noexcept {
  p[0] = static_cast<u8>(x);
  p[1] = static_cast<u8>(x >> 8);
}
inline void store_be16(u8* p, u16 x) noexcept {
  p[0] = static_cast<u8>(x >> 8);
  p[1] = static_cast<u8>(x);
}
inline void store_le32(u8* p, u32 x) noexcept {
  if (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__) x = __builtin_bswap32(x);
  __builtin_memcpy(p, &x, 4);
}
inline void store_be32(u8* p, u32 x) noexcept {
  if (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) x = __builtin_bswap32(x);
  __builtin_memcpy(p, &x, 4);
}
inline void store_le64(u8* p, u64 x) noexcept {
  if (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__) x = __builtin_bswap64(x);
  __builtin_memcpy(p, &x, 8);
}
inline void store_be64(u8* p, u64 x) noexcept {
  if (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) x = __builtin_bswap64(x);
  __builtin_memcpy(p, &x, 8);
}

// The n (0..8) bytes at p as a number, most significant first (be) or last
// (le).
inline u64 load_be(const u8* p, i32 n) noexcept {
  u64 x = 0;
  for (i32 i = 0; i < n; ++i) x = x << 8 | p[i];
  return x;
}
inline u64 load_le(const u8* p, i32 n) noexcept {
  u64 x = 0;
  for (i32 i = n; i-- > 0;) x = x << 8 | p[i];
  return x;
}

// The low n (0..8) bytes of x at p, most significant first (be) or last (le).
inline void store_be(u8* p, u64 x, i32 n) noexcept {
  for (i32 i = n; i-- > 0; x >>= 8) p[i] = static_cast<u8>(x);
}
inline void store_le(u8* p, u64 x, i32 n) noexcept {
  for (i32 i = 0; i < n; ++i, x >>= 8) p[i] = static_cast<u8>(x);
}

}  // namespace orv::hidden
