// orv_key_derivation_function_argon2.h: the memory-hard password hash Argon2
// (RFC 9106), variants Argon2d and Argon2i, version 0x13: turns a password,
// a salt and optionally a secret and associated data into a tag of any
// length. The encrypted container derives its keys with it.
//
// `orv::key_derivation_function::argon2` holds the parameters (lanes p,
// memory m in KiB, passes t, type, version) and Argon2i's address block.
// derive() fills m' = 4p * floor(m / 4p) blocks of 1 KiB, lanes one after
// another on the calling thread (the result is the one RFC 9106 defines for
// p lanes computed in parallel), then hashes the XOR of the lanes' last
// blocks into the output. Argon2d chooses reference blocks from the data
// (fastest, but its memory access pattern depends on the password); Argon2i
// from a counter (independent of the password).
// Owns: the block memory while derive() runs (zero-filled, then wiped and
//   freed); the address block, wiped on destruction.
// Thread: thread-compatible: one object per derivation at a time.
// Errors: derive() throws `orv::general_exception` when p < 1, m < 8p,
//   t < 1, the output is empty or the type is unknown; allocation failures
//   raise std::bad_alloc.
#pragma once

#include "orv_array_ref.h"
#include "orv_types.h"

namespace orv::key_derivation_function {

struct argon2 {
  enum : u32 { type_d = 0, type_i = 1 };
  static constexpr u32 version_13 = 0x13;
  static constexpr i32 block_words = 128;

  u32 lanes = 1;
  u32 memory = 8;  // KiB
  u32 passes = 1;
  u32 type = type_i;
  u32 version = version_13;  // enters H0; the computation is always version 0x13's
  u64 address_block[block_words] = {};

  argon2() noexcept = default;
  argon2(const argon2&) = delete;
  argon2& operator=(const argon2&) = delete;
  ~argon2();

  // Fills the whole output (T = its size) with the tag; returns it.
  array_ref<u8> derive(array_ref<u8> output, array_const_ref<u8> password, array_const_ref<u8> salt,
                       array_const_ref<u8> secret, array_const_ref<u8> associated_data);

  // "Argon2d" (0), "Argon2i" (1), empty for any other type.
  string_const_ref type_name() const noexcept;
};

}  // namespace orv::key_derivation_function
