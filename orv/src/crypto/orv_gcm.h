// orv_gcm.h: Galois/Counter Mode over AES (NIST SP 800-38D): authenticated
// encryption with additional data for the TLS record layer, SRTP's AEAD
// transforms, the certificate exception store, the ZRTP cache and the
// encrypted container.
//
// A context (`gcm_optimized1<aes_optimized2>::context`) is built once per key
// and serves any number of seal() and open() calls: an AES encryption
// schedule and a GHASH engine keyed with H = AES(0^128).
//
// GHASH multiplies in GF(2^128) with the processor's carry-less multiply
// (PCLMULQDQ, eight blocks per reduction) when orv_cpu.h allows AES-NI,
// otherwise with a constant-time carry-less multiplication built from
// integer multiplies on masked words; no table is indexed by secret data and
// no branch depends on it. Both paths give the same bytes.
//
// Rules the operations keep (SP 800-38D):
// - a 12-byte IV gives J0 = IV || 00000001; any other length is hashed:
//   J0 = GHASH(IV || 0-pad || 0^64 || [len(IV)]64); an empty IV is refused;
// - the counter advances in its last 32 bits only; at most 2^32 - 2 blocks
//   (2^36 - 32 bytes) are encrypted under one IV, so the keystream never
//   repeats within a message;
// - lengths are counted in bits in 64-bit fields;
// - open() hashes and decrypts in one pass, compares the tag in constant
//   time and, when it fails, restores the ciphertext before returning: no
//   plaintext is released and a failed open leaves the data as it was.
// Additional data may come in pieces (an array of views), absorbed as one
// continuous string, so a record header passes field by field.
// Owns: the key schedule and hash subkey powers in place (no heap); the
//   destructor wipes them.
// Thread: thread-compatible: one context per user; gctr() only reads it.
// Errors: seal() throws `orv::general_exception` for an empty IV, a tag view
//   above 16 bytes or more data than one IV may cover; open() returns false
//   for those and for a tag length SP 800-38D does not allow (4, 8, 12..16
//   bytes) or a wrong tag.
#pragma once

#include "orv_aes.h"
#include "orv_array_ref.h"
#include "orv_memory.h"
#include "orv_types.h"

namespace orv::block_cipher_mode_of_operation::aead {

namespace hidden {
struct gcm_engine;
}

// GHASH over additional data then data, each zero-padded to whole blocks,
// then the length block [len(A)]64 || [len(C)]64 in bits.
class ghash {
 public:
  // Hash subkey powers kept for the aggregated multiply.
  static constexpr i32 powers = 8;

  // An engine with H = 0; set_subkey() keys it.
  ghash() noexcept;
  // Keys the engine with the 16-byte hash subkey H and empties its state.
  explicit ghash(array_const_ref<u8> h) noexcept;
  ghash(const ghash&) noexcept = default;
  ghash& operator=(const ghash&) noexcept = default;
  ~ghash();

  void set_subkey(array_const_ref<u8> h) noexcept;

  // Absorbs bytes into the string being hashed (additional data until
  // begin_data(), data after it).
  void update(array_const_ref<u8> bytes) noexcept;
  // Pads the additional data to a whole block; what follows counts as data.
  void begin_data() noexcept;
  // Pads the data, absorbs the length block, writes the 16-byte result and
  // empties the state (H stays).
  void finish(array_ref<u8> out16) noexcept;
  // Empties the state: lengths 0, no partial block, Y = 0, additional data next.
  void reset() noexcept;
  // Zeroes everything, H included.
  void clear() noexcept;

 private:
  friend struct hidden::gcm_engine;

  void flush_partial() noexcept;

  u64 additional_bits_ = 0;
  u64 data_bits_ = 0;
  bool counting_data_ = false;  // which of the two lengths update() adds to
  u8 partial_[16] = {};
  u32 room_ = 16;                 // free bytes in partial_
  u8 y_[16] = {};                 // the running value, big-endian as the standard writes it
  u64 h_[2] = {};                 // H as a big-endian number, high half first
  u8 h_powers_[powers][16] = {};  // H^1 .. H^8, big-endian bytes
};

template <class Cipher>
struct gcm_optimized1;

template <>
struct gcm_optimized1<aes_optimized2> {
  // The most data one IV may cover: 2^32 - 2 blocks.
  static constexpr u64 max_data_bytes = (u64{1} << 36) - 32;

  struct context {
    aes_optimized2 cipher{};
    ghash hash;

    context() noexcept = default;
    // set_key() at once.
    explicit context(array_const_ref<u8> key);
    context(const context&) = delete;
    context& operator=(const context&) = delete;
    ~context() { orv::hidden::wipe_object(this); }

    // AES encryption schedule from the 16-, 24- or 32-byte key, then
    // H = AES(0^128) and the GHASH engine keyed with it. Other key sizes
    // throw `orv::general_exception`.
    void set_key(array_const_ref<u8> key);
  };

  // Encrypts the data in place and writes the first tag.size() (at most 16)
  // bytes of the tag.
  static void seal(context& gcm, array_const_ref<u8> iv, array_ref<u8> data, array_ref<u8> tag,
                   const array_const_ref<u8>* additional, i32 additional_count);
  // Decrypts the data in place when the tag is right; false (the data as it
  // was) when the tag length is not allowed, the IV is empty or the tag is
  // wrong.
  [[nodiscard]] static bool open(context& gcm, array_const_ref<u8> iv, array_ref<u8> data, array_const_ref<u8> tag,
                                 const array_const_ref<u8>* additional, i32 additional_count) noexcept;
  // XORs the keystream from the 16-byte counter block into the data in
  // place; the block's last 32 bits advance by one per whole block and wrap
  // within those bits; a final partial block uses the current counter
  // without advancing it.
  static void gctr(const context& gcm, array_ref<u8> counter, array_ref<u8> data) noexcept;
};

using gcm_aes = gcm_optimized1<aes_optimized2>;

}  // namespace orv::block_cipher_mode_of_operation::aead
