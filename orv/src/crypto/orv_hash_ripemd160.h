// orv_hash_ripemd160.h: the RIPEMD-160 digest engine (ISO/IEC 10118-3;
// Dobbertin, Bosselaers, Preneel 1996) as `orv::hash::ripemd160::computer`.
// A byte-at-a-time engine: each byte is OR-ed into the 16 message words
// (little-endian), which are compressed and cleared when the 64th byte of a
// block arrives. finish() feeds the padding and the 64-bit little-endian bit
// count through the same path, writes the five chaining words little-endian
// (20 bytes) and re-initialises the engine.
// Owns: its state (wiped on destruction).
// Thread: thread-compatible.
// Errors: none.
#pragma once

#include "orv_hash_engine.h"

namespace orv::hash::ripemd160 {

class computer {
 public:
  static constexpr i32 digest_bytes = 20;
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

  u64 bits_;       // the message length in bits
  u32 words_[16];  // the block being filled
  u32 chaining_[5];
};

}  // namespace orv::hash::ripemd160
