// orv_hash_md4.h: the MD4 digest engine of RFC 1320
// (`orv::hash::md4::computer`), kept for the legacy protocols that name it.
// A byte-at-a-time engine: each byte goes into the 64-byte block buffer, and
// the block is compressed when its last byte arrives. finish() feeds the
// padding and the 64-bit little-endian bit count through the same path,
// writes the four chaining words little-endian (16 bytes) and re-initialises
// the engine.
// Owns: its state (wiped on destruction).
// Thread: thread-compatible.
// Errors: none.
#pragma once

#include "orv_hash_engine.h"

namespace orv::hash::md4 {

class computer {
 public:
  static constexpr i32 digest_bytes = 16;
  static constexpr i32 block_bytes = 64;
  using result = digest<digest_bytes>;

  computer() noexcept { reset(); }
  computer(const computer&) noexcept = default;
  computer& operator=(const computer&) noexcept = default;
  ~computer();

  // Adds the bytes; returns the engine so that calls chain.
  computer& put(array_const_ref<u8> bytes) noexcept;
  // The digest of everything put since the start; the engine starts over.
  result finish() noexcept;
  void reset() noexcept;

 private:
  void put_byte(u8 byte) noexcept;

  u32 chaining_[4];
  u32 bits_low_;  // the message length in bits, 64 bits as two halves
  u32 bits_high_;
  u8 block_[64];
};

}  // namespace orv::hash::md4
