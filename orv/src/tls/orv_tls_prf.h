// orv_tls_prf.h: the pseudo-random functions of TLS 1.0/1.1 (RFC 2246
// section 5, RFC 4346 section 5: P_MD5 XOR P_SHA1) and TLS 1.2 (RFC 5246
// section 5: P_SHA256, P_SHA384) as byte streams read in pieces, the
// Finished verify_data (RFC 5246 section 7.4.9) and the keying-material
// exporter of RFC 5705.
//
// A PRF stream is lazy: construction computes A(1) and the first output
// block; each further block is computed when the reader reaches it, so key
// expansion reads exactly the bytes it needs and no key block exists whole.
// The seed input of P_hash is label || seed, then, only when a context list
// is given, the sum of the pieces' lengths as 16 bits big-endian and the
// pieces in order (an empty list adds nothing, one empty piece adds 00 00).
// Owns: its HMAC pads, A value and output block (all wiped on destruction);
//   the label, seed and context are views the caller keeps alive for the
//   life of the stream.
// Thread: thread-compatible.
// Errors: a PRF code other than legacy, sha256, sha384 throws
//   `orv::general_exception` "Unsupported TLS PRF algorithm" before any key
//   material is read; nothing else fails.
#pragma once

#include <variant>

#include "orv_array_ref.h"
#include "orv_hash_hmac.h"
#include "orv_tls_protocol.h"
#include "orv_types.h"

namespace orv::hidden {
class secret_buffer;
}

namespace orv::protocol::tls {

struct security_parameters;

namespace handshake {
class transcript;
}

namespace prf {

// One P_hash stream (RFC 5246 section 5).
template <class Engine>
class p_hash {
 public:
  static constexpr i32 block_bytes = Engine::digest_bytes;

  p_hash(array_const_ref<u8> secret, array_const_ref<u8> label, array_const_ref<u8> seed,
         array_const_ref<array_const_ref<u8>> context) noexcept;
  ~p_hash();
  p_hash(const p_hash&) = delete;
  p_hash& operator=(const p_hash&) = delete;

  u8 next() noexcept {
    if (position_ == block_bytes) advance();
    return block_[position_++];
  }

 private:
  void put_seed(hash::hmac<Engine>& mac) const noexcept;
  void advance() noexcept;

  array_const_ref<u8> label_;
  array_const_ref<u8> seed_;
  array_const_ref<array_const_ref<u8>> context_;
  hash::hmac<Engine> keyed_;
  u8 a_[block_bytes];
  u8 block_[block_bytes];
  i32 position_ = 0;
};

// The TLS 1.0/1.1 PRF: an MD5 stream keyed with the first half of the
// secret XOR a SHA-1 stream keyed with the second half (for an odd length
// both halves hold the middle byte).
class prf_legacy {
 public:
  prf_legacy(array_const_ref<u8> secret, array_const_ref<u8> label, array_const_ref<u8> seed,
             array_const_ref<array_const_ref<u8>> context) noexcept;

  u8 next() noexcept { return static_cast<u8>(md5_.next() ^ sha1_.next()); }

 private:
  p_hash<hash::md5::computer_optimized> md5_;
  p_hash<hash::sha1::computer_optimized> sha1_;
};

// Holds one of the three PRFs in place; no heap allocation.
class prf_holder {
 public:
  prf_holder(prf_algorithm algorithm, array_const_ref<u8> secret, array_const_ref<u8> label,
             array_const_ref<u8> seed, array_const_ref<array_const_ref<u8>> context = {});
  // The secret kept in a secret buffer (`bytes` are the buffer's 48 locked
  // bytes): unlocked around the construction and locked again afterwards,
  // also when the construction throws.
  prf_holder(prf_algorithm algorithm, hidden::secret_buffer& buffer, array_ref<u8> bytes,
             array_const_ref<u8> label, array_const_ref<u8> seed,
             array_const_ref<array_const_ref<u8>> context = {});
  prf_holder(const prf_holder&) = delete;
  prf_holder& operator=(const prf_holder&) = delete;

  prf_algorithm algorithm() const noexcept { return algorithm_; }

  // Fills the range with the next bytes of the stream and returns it.
  array_ref<u8> generate(array_ref<u8> out) noexcept;
  // Reads expected.size() bytes of the stream and compares them with the
  // expected bytes in constant time (all of them are read whatever the
  // outcome, so the time says nothing about where a difference lies). An
  // empty range is equal and reads nothing.
  [[nodiscard]] bool verify(array_const_ref<u8> expected) noexcept;

 private:
  void start(array_const_ref<u8> secret, array_const_ref<u8> label, array_const_ref<u8> seed,
             array_const_ref<array_const_ref<u8>> context);
  u8 next() noexcept;

  prf_algorithm algorithm_;
  std::variant<std::monostate, prf_legacy, p_hash<hash::sha256::computer_optimized>,
               p_hash<hash::sha384::computer_optimized>>
      stream_;
};

// Throws "Unsupported TLS PRF algorithm" unless the code is 1-3.
void check_prf_algorithm(prf_algorithm algorithm);

}  // namespace prf

namespace finished_hash_computer {

// The handshake hash of Finished: MD5 || SHA-1 (36 bytes) for the legacy
// PRF, SHA-256 (32) or SHA-384 (48) from TLS 1.2 on.
class computer_holder {
 public:
  explicit computer_holder(prf_algorithm algorithm);
  ~computer_holder();
  computer_holder(const computer_holder&) = delete;
  computer_holder& operator=(const computer_holder&) = delete;

  void put(array_const_ref<u8> bytes) noexcept;
  void finish() noexcept;
  array_const_ref<u8> result() const noexcept { return array_const_ref<u8>(digest_, size_); }

 private:
  prf_algorithm algorithm_;
  hash::md5::computer_optimized md5_;
  hash::sha1::computer_optimized sha1_;
  hash::sha256::computer_optimized sha256_;
  hash::sha384::computer_optimized sha384_;
  u8 digest_[48] = {};
  i32 size_ = 0;
};

}  // namespace finished_hash_computer

// Finished verify_data (RFC 5246 section 7.4.9): PRF(master_secret,
// "client finished" or "server finished", Hash(handshake messages)), the
// messages fed from the transcript in its hashing form. `out` is usually 12
// bytes. The checks compare in constant time.
array_ref<u8> compute_client_finished(const handshake::transcript& messages, const security_parameters& parameters,
                                      array_ref<u8> out);
array_ref<u8> compute_server_finished(const handshake::transcript& messages, const security_parameters& parameters,
                                      array_ref<u8> out);
[[nodiscard]] bool check_client_finished(const handshake::transcript& messages,
                                         const security_parameters& parameters, array_const_ref<u8> received);
[[nodiscard]] bool check_server_finished(const handshake::transcript& messages,
                                         const security_parameters& parameters, array_const_ref<u8> received);

// RFC 5705 without a context value: PRF(master_secret, label,
// client_random || server_random). DTLS-SRTP derives its keys with the label
// "EXTRACTOR-dtls_srtp" (RFC 5764 section 4.2).
class keying_material_exporter {
 public:
  // `randoms`: the client random, then the server random (64 bytes).
  keying_material_exporter(array_const_ref<u8> randoms, array_const_ref<u8> master_secret,
                           prf_algorithm algorithm);
  explicit keying_material_exporter(const security_parameters& parameters);
  ~keying_material_exporter();
  keying_material_exporter(const keying_material_exporter&) = delete;
  keying_material_exporter& operator=(const keying_material_exporter&) = delete;

  // Fills the ranges in order from one PRF stream and returns the list.
  array_const_ref<array_ref<u8>> export_keying_material(array_const_ref<array_ref<u8>> outputs,
                                                        array_const_ref<u8> label) const;

 private:
  u8 randoms_[64] = {};
  u8 master_secret_[48] = {};
  prf_algorithm algorithm_;
};

}  // namespace orv::protocol::tls
