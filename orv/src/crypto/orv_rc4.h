// orv_rc4.h: the RC4 stream cipher, for the record layer's legacy RC4 cipher
// suites only (RFC 7465 prohibits them; they stay available for old peers
// and are off by default in the TLS settings).
//
// `orv::rc4` is the 256-byte permutation S followed by the indices i and j.
// set_key() runs the key schedule over a key of 1 to 256 bytes; process()
// XORs the keystream into data in place, from the first output byte on (no
// prefix is discarded), continuing across calls. Encryption and decryption
// are the same operation.
// RC4 reads and swaps S at positions that depend on the key, so its timing
// is not constant; its keystream biases are the larger weakness, which is
// why it is disabled by default.
// Owns: nothing on the heap; clear() zeroes the state.
// Thread: thread-compatible.
// Errors: none; a key of 0 bytes is the caller's fault (checked in test
//   builds).
#pragma once

#include "orv_array_ref.h"
#include "orv_types.h"

namespace orv {

struct rc4 {
  u8 s[256];
  u8 i;
  u8 j;

  void set_key(array_const_ref<u8> key) noexcept;
  void process(array_ref<u8> data) noexcept;
  void clear() noexcept;
};

}  // namespace orv
