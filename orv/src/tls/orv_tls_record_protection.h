// orv_tls_record_protection.h: the connection state of one epoch: key
// expansion (RFC 5246 section 6.3) and the protection of single records in
// both directions: MAC-then-encrypt with the null cipher, RC4, 3DES-CBC or
// AES-CBC (RFC 5246 section 6.2.3.1-6.2.3.2), and AES-GCM (RFC 5288,
// RFC 5246 section 6.2.3.3); DTLS records carry epoch and sequence number
// (RFC 6347 section 4.1).
//
// Records are worked on in place: `protect` takes a buffer holding the
// 5-byte header (type, wire version, plaintext length) and the plaintext and
// leaves the wire record in it; `unprotect` takes a whole wire record (5-
// or, for DTLS, 13-byte header) and leaves the 5-byte header with the
// plaintext length and the plaintext.
//
// Safety rules this state keeps:
// - CBC records are checked in constant time (Lucky 13, padding oracles):
//   padding and MAC are checked with the same work whatever the padding
//   says, the received MAC is taken from its secret position without a
//   secret-dependent index, and every failure of an authenticated record is
//   the one alert bad_record_mac;
// - MACs and GCM tags are compared in constant time;
// - a sequence number never wraps: when the write (TLS also the read)
//   sequence has reached its last value every later record fails with
//   internal_error, and the GCM explicit nonce, a counter from 1 bumped per
//   record, cannot repeat before that;
// - DTLS keeps a 64-record sliding replay window (RFC 6347 section
//   4.1.2.6); a record already seen or left of the window is refused, and
//   the window and the read sequence move only after a record passed its
//   MAC or tag.
// Owns: key schedules, MAC keys, chaining blocks, the IV generator and the
//   GCM context, all wiped on destruction.
// Thread: thread-compatible (one record layer's thread).
// Errors: construction throws `orv::general_exception` "Unsupported TLS
//   cipher algorithm" (or the MAC and PRF texts) for a code outside its
//   table; protect and unprotect report alerts and empty the buffer.
#pragma once

#include <memory>
#include <variant>

#include "orv_aes.h"
#include "orv_array.h"
#include "orv_des.h"
#include "orv_gcm.h"
#include "orv_rc4.h"
#include "orv_tls_alert.h"
#include "orv_tls_mac.h"
#include "orv_tls_prf.h"
#include "orv_tls_protocol.h"
#include "orv_tls_security_parameters.h"
#include "orv_types.h"

namespace orv::protocol::tls::record {

enum class role : u32 { client = 0, server = 1 };

// Key and IV lengths of a cipher; {0, 0, 0} for null and unknown codes.
struct cipher_sizes {
  i32 key_bytes;
  i32 iv_bytes;   // from the key block: the CBC IV or the 4-byte GCM salt
  i32 block_bytes;  // CBC only
};
[[nodiscard]] cipher_sizes sizes_of(cipher_algorithm cipher) noexcept;

namespace detail {

// A CBC key schedule of AES (16-byte blocks) or TDEA (8-byte blocks).
struct cbc_cipher {
  cipher_algorithm cipher = cipher_algorithm::null;
  aes_optimized2 aes{};
  tdea des{};
  ~cbc_cipher();
  i32 block_bytes() const noexcept { return cipher == cipher_algorithm::triple_des_ede_cbc ? 8 : 16; }
};

struct stream_state {
  rc4 cipher{};
  ~stream_state() { cipher.clear(); }
};

struct block_encryptor {
  cbc_cipher key;
  protocol_version version;
  u8 chaining[16] = {};
  // The IV generator: a PRF stream keyed with 64 random bytes, label
  // "iv generator", seeded with 64 further random bytes.
  u8 generator_secret[64] = {};
  u8 generator_seed[64] = {};
  std::unique_ptr<prf::prf_holder> generator;
  ~block_encryptor();
};

struct block_decryptor {
  cbc_cipher key;
  protocol_version version;
  u8 chaining[16] = {};
  ~block_decryptor();
};

struct aead_state {
  // 4 implicit bytes (the salt), then the 8 explicit bytes.
  u8 nonce[12] = {};
  std::unique_ptr<block_cipher_mode_of_operation::aead::gcm_aes::context> gcm;
  ~aead_state();
};

}  // namespace detail

class connection_state {
 public:
  connection_state(role side, client::mode kind, protocol_version record_version, u32 epoch,
                   const security_parameters& parameters);
  ~connection_state();
  connection_state(const connection_state&) = delete;
  connection_state& operator=(const connection_state&) = delete;

  [[nodiscard]] alert protect(array<u8>& record);
  [[nodiscard]] alert unprotect(array<u8>& record);

  cipher_algorithm cipher() const noexcept { return cipher_; }
  bool is_cbc() const noexcept { return std::holds_alternative<detail::block_encryptor>(encryptor_); }
  u64 write_sequence() const noexcept { return write_sequence_; }
  u64 read_sequence() const noexcept { return read_sequence_; }
  // Tests reach the last sequence numbers without 2^64 records.
  void set_sequences_for_testing(u64 write, u64 read) noexcept {
    write_sequence_ = write;
    read_sequence_ = read;
  }

 private:
  bool datagram() const noexcept { return kind_ == client::mode::datagram; }
  void encrypt(array<u8>& record);
  alert decrypt_and_check(array<u8>& record, u64 sequence);
  alert open_cbc(array<u8>& record, u64 sequence);
  alert open_aead(array<u8>& record, u64 sequence);
  void put_mac_input(mac::computer_holder& mac, u64 sequence, array_const_ref<u8> header_and_text) noexcept;
  bool replayed(u64 sequence) const noexcept;
  void mark_received(u64 sequence) noexcept;

  client::mode kind_;
  cipher_algorithm cipher_;
  bool write_exhausted_ = false;
  bool read_exhausted_ = false;
  u64 write_sequence_ = 0;
  u64 read_sequence_ = 0;
  // DTLS replay window: the highest 48-bit sequence accepted and a bit for
  // each of the 64 numbers up to it (bit 0 = the highest).
  bool window_empty_ = true;
  u64 window_top_ = 0;
  u64 window_bits_ = 0;
  mac::computer_holder write_mac_;
  mac::computer_holder read_mac_;
  std::variant<std::monostate, detail::stream_state, detail::block_encryptor, detail::aead_state> encryptor_;
  std::variant<std::monostate, detail::stream_state, detail::block_decryptor, detail::aead_state> decryptor_;
};

}  // namespace orv::protocol::tls::record
