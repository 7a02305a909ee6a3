// orv_hash_blake2b.h: BLAKE2b (RFC 7693) with a digest length of 1 to 64
// bytes chosen at construction and an optional key of up to 64 bytes; the
// hash Argon2 is built on.
//
// The parameter block is the sequential mode's: digest length, key length,
// fan-out 1, depth 1, everything else zero; the digest length enters it, so
// digests of different lengths are different computations, not truncations
// of one another. With a key, the key zero-padded to 128 bytes is the first
// block. The last block (full or partial, zero-padded) is compressed with the
// final flag in finish(), so a full block is compressed only once more input
// arrives.
// finish() returns the digest and starts over with the same length and key,
// so one object hashes message after message.
// Owns: its state, key block included; the destructor wipes it.
// Thread: thread-compatible.
// Errors: the constructor throws `orv::general_exception` for a digest length
//   outside 1..64 or a key longer than 64 bytes (RFC 7693 section 2.1).
#pragma once

#include "orv_array.h"
#include "orv_array_ref.h"
#include "orv_types.h"

namespace orv::hash {

class blake2b {
 public:
  static constexpr i32 block_bytes = 128;
  static constexpr i32 max_digest_bytes = 64;
  static constexpr i32 max_key_bytes = 64;
  using result = orv::hidden::fixed_buffer<max_digest_bytes>;

  explicit blake2b(i32 digest_length, array_const_ref<u8> key = array_const_ref<u8>());
  blake2b(const blake2b&) noexcept = default;
  blake2b& operator=(const blake2b&) noexcept = default;
  ~blake2b();

  // Back to the state after construction: nothing hashed yet.
  void reset() noexcept;
  blake2b& put(array_const_ref<u8> bytes) noexcept;
  // The digest (digest_length() bytes) of everything put since the last
  // reset or finish; then reset().
  result finish() noexcept;

  i32 digest_length() const noexcept { return digest_length_; }

 private:
  void compress(const u8* block, bool last) noexcept;

  u64 count_;  // bytes taken in, the key block included
  u8 buffer_[block_bytes];
  i32 buffered_;  // bytes waiting in buffer_
  u64 chaining_[8];
  u64 initial_count_;  // 128 with a key, else 0
  u64 parameter_;      // word 0 of the parameter block
  u8 key_block_[block_bytes];
  i32 digest_length_;
};

}  // namespace orv::hash
