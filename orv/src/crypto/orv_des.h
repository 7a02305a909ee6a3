// orv_des.h: the DES block cipher (FIPS 46-3) and triple DES, three-key EDE
// (NIST SP 800-67), for the record layer's legacy 3DES-CBC cipher suites.
//
// `orv::des` is one key schedule: 16 round subkeys of 48 bits, 6 bytes each,
// subkey 1 first. `orv::tdea` is three schedules in a row: K1, K2, K3 in an
// encrypting object, K3, K2, K1 in a decrypting one; a block is
// E_K3(D_K2(E_K1(x))) one way and D_K1(E_K2(D_K3(x))) the other. Blocks are
// the first 8 bytes of a view, a TDEA key the first 24 bytes (K1 = 0..7,
// K2 = 8..15, K3 = 16..23). Parity bits are ignored; weak keys are not
// rejected.
// The permutations move one bit per table entry, as the standard writes
// them; the S-boxes are read by selecting the row with masks over all four
// rows and the column with a shift, so no secret indexes memory or steers a
// branch.
// Owns: nothing on the heap. Users clear() a schedule before its memory is
//   released or reused.
// Thread: thread-compatible; block functions only read the schedule.
// Errors: none; views shorter than a key or block are the caller's fault
//   (checked in test builds).
#pragma once

#include "orv_array_ref.h"
#include "orv_types.h"

namespace orv {

struct des {
  u8 subkeys[16][6];

  void set_key(array_const_ref<u8> key) noexcept;
  void encrypt_block(array_ref<u8> block) const noexcept;
  void decrypt_block(array_ref<u8> block) const noexcept;
  void clear() noexcept;
};

struct tdea {
  des keys[3];

  void set_encryption_key(array_const_ref<u8> key) noexcept;
  void set_decryption_key(array_const_ref<u8> key) noexcept;
  // Encrypts the first 8 bytes in place (encryption schedules).
  void encrypt_block(array_ref<u8> block) const noexcept;
  // Copies min(output size, 8) bytes of the input to the output when their
  // data pointers differ, then decrypts the 8 bytes at the output's data
  // pointer in place (decryption schedules); the output storage always holds
  // a whole block.
  void decrypt(array_ref<u8> output, array_const_ref<u8> input) const noexcept;
  void clear() noexcept;
};

}  // namespace orv
