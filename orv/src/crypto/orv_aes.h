// orv_aes.h: the AES block cipher (FIPS-197) with 128-, 192- and 256-bit
// keys, on single 16-byte blocks; the modes of operation (GCM, counter mode,
// XTS) are built on top of it elsewhere.
//
// `orv::aes_optimized2` is a key schedule, a plain value with three fields in
// this order: 60 round-key words, the round count Nr (10, 12 or 14) and the
// key word count Nk (4, 6 or 8). Key and block bytes enter as big-endian
// words. The two kinds of schedule differ in layout:
// - encryption: the FIPS-197 expansion with the order of its Nr + 1 round
//   keys reversed (round key r at position Nr - r);
// - decryption: the expansion in natural order, with InvMixColumns applied to
//   round keys 1 to Nr - 1 (the equivalent inverse cipher, FIPS-197 5.3.5).
// Both directions walk the schedule from position Nr down to 0. Words beyond
// the 4 (Nr + 1) in use stay zero.
//
// No secret steers a branch or a memory index: with AES-NI (orv_cpu.h) the
// block functions run on the processor's AES instructions, deriving their
// round keys from the words above; otherwise a bitsliced implementation
// computes the S-box as a boolean circuit. Both give the same bytes.
//
// Owns: nothing on the heap. Users clear() a schedule before its memory is
//   released or reused.
// Thread: thread-compatible; a built schedule may be used by several threads
//   at once (the block functions only read it).
// Errors: setting a key of a size other than 16, 24 or 32 bytes throws
//   `orv::general_exception` (the schedule would not hold its expansion).
#pragma once

#include "orv_array_ref.h"
#include "orv_types.h"

namespace orv {

struct aes_optimized2 {
  u32 round_keys[60];
  u32 rounds;
  u32 key_words;

  // Sets Nk = key size / 4 and Nr = Nk + 6, zeroes the words, expands the
  // key and reverses the order of the round keys.
  void set_encryption_key(array_const_ref<u8> key);
  // Sets Nk and Nr, zeroes the words, expands the key and applies
  // InvMixColumns to round keys 1 to Nr - 1.
  void set_decryption_key(array_const_ref<u8> key);
  // Zeroes the words, the round count and the key word count.
  void clear() noexcept;

  // Encrypts the first 16 bytes of the view in place (encryption schedule).
  // The view must hold at least 16 bytes.
  void encrypt_block(array_ref<u8> block) const noexcept;
  // Copies min(output size, 16) bytes of the input to the output when their
  // data pointers differ, then encrypts the 16 bytes at the output's data
  // pointer in place; the output storage always holds a whole block.
  void encrypt(array_ref<u8> output, array_const_ref<u8> input) const noexcept;
  // The same for decryption, with a decryption schedule.
  void decrypt_block(array_ref<u8> block) const noexcept;
  void decrypt(array_ref<u8> output, array_const_ref<u8> input) const noexcept;
};

namespace hidden {

// `count` consecutive 16-byte blocks in place, each on its own (ECB): the
// bulk path of the modes of operation, which interleaves blocks on both
// paths.
void aes_encrypt_blocks(const aes_optimized2& schedule, u8* blocks, std::size_t count) noexcept;
void aes_decrypt_blocks(const aes_optimized2& schedule, u8* blocks, std::size_t count) noexcept;

}  // namespace hidden
}  // namespace orv
