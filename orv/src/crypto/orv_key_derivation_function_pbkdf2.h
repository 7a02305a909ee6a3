// orv_key_derivation_function_pbkdf2.h: PBKDF2 (RFC 8018 section 5.2) with
// HMAC-SHA-512 as the pseudo-random function, offered as a stream of derived
// bytes T_1 || T_2 || ... that the caller reads in pieces of any size: the
// bytes read so far always equal the RFC 8018 output for a dkLen of their
// total, however the reads were split.
// The encrypted database files derive their header keys with it (1000
// iterations, 64 bytes).
// Owns: the keyed HMAC (password and salt already taken in) and the current
//   derived block; both are wiped on destruction.
// Thread: thread-compatible.
// Errors: the constructor throws `orv::general_exception` "_iteration_count <= 0"
//   for an iteration count below 1, before any byte is derived.
#pragma once

#include "orv_hash_hmac.h"

namespace orv::key_derivation_function {

class pbkdf2 : noncopyable {
 public:
  pbkdf2(array_const_ref<u8> password, array_const_ref<u8> salt, i32 iteration_count);
  ~pbkdf2();

  // Fills the whole view with the next derived bytes; returns it.
  array_ref<u8> read(array_ref<u8> out) noexcept;
  // The same as read(), under the name the database file layer uses.
  array_ref<u8> generate(array_ref<u8> out) noexcept { return read(out); }

 private:
  static constexpr i32 block_bytes = 64;

  void derive_block() noexcept;

  i32 iteration_count_;
  hash::hmac<hash::sha512::computer_optimized> prf_;
  u8 block_[block_bytes];
  const u8* position_;
  i32 left_;
  u32 next_index_;
};

}  // namespace orv::key_derivation_function
