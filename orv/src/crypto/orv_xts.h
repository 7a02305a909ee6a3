// orv_xts.h: XTS-AES (IEEE 1619-2007, NIST SP 800-38E) over one data unit
// (a file sector or header) in place, with ciphertext stealing for a unit
// whose length is not a multiple of 16.
//
// `orv::block_cipher_mode_of_operation::xts` is a plain value, fields in
// this order: the data unit length in bytes, key 1 (the data key: an
// encryption schedule in an encrypting object, a decryption schedule in a
// decrypting one) and key 2 (the tweak key: always an encryption schedule).
// The owner builds it from one key Key1 || Key2 of 2k bytes (32, 48 or 64:
// AES-128, -192 or -256), with set_encryption_key() / set_decryption_key()
// or by filling the fields, and clears it with clear() when done.
//
// The 16-byte tweak (for file sectors: 8 zero bytes, then the sector number
// big-endian) is encrypted with key 2 to start the running tweak T, a
// little-endian element of GF(2^128), which is multiplied by x after every
// cipher block.
// Owns: nothing on the heap.
// Thread: thread-compatible; encrypt() and decrypt() only read the object.
// Errors: encrypt() and decrypt() throw `orv::general_exception` (a failed
//   precondition) for a unit length below 16, a tweak that does not hold
//   exactly 16 bytes, or a data view shorter than the unit; the data is then
//   untouched. A key of another size than 32, 48 or 64 bytes throws too.
#pragma once

#include "orv_aes.h"

namespace orv::block_cipher_mode_of_operation {

struct xts {
  i32 data_unit_length;
  aes_optimized2 key1;
  aes_optimized2 key2;

  // Builds an encrypting / decrypting object for units of `unit_length`
  // bytes from Key1 || Key2.
  void set_encryption_key(i32 unit_length, array_const_ref<u8> key);
  void set_decryption_key(i32 unit_length, array_const_ref<u8> key);
  // Zeroes both schedules and the unit length.
  void clear() noexcept;

  // Encrypts (decrypts) the first data_unit_length bytes of the view in place.
  void encrypt(array_ref<u8> data, array_const_ref<u8> tweak) const;
  void decrypt(array_ref<u8> data, array_const_ref<u8> tweak) const;

  // T := T * x in GF(2^128): the 16 bytes shift left by one bit as one
  // little-endian number, and 0x87 is added into byte 0 when bit 127 was set.
  static void multiply_by_alpha(array_ref<u8> t) noexcept;
};

}  // namespace orv::block_cipher_mode_of_operation
