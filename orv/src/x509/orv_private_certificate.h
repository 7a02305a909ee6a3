// orv_private_certificate.h: the local identity of a TLS or DTLS endpoint:
// a certificate chain in DER (leaf first) with the private key of its leaf,
// loaded from PEM items, and the digest signatures of the handshake
// (CertificateVerify, ServerKeyExchange).
//
// load() takes "CERTIFICATE" items in order as the chain and the first key
// item that parses ("PRIVATE KEY" as PKCS #8, "RSA PRIVATE KEY" as PKCS #1,
// "EC PRIVATE KEY" as RFC 5915; labels compared without regard to case).
// The result is valid when the leaf parses, the key is RSA with a modulus of
// at least 47 bytes (36 digest bytes + 11 of padding) or EC, and the key
// belongs to the leaf: the leaf's public key must be the key's own, else
// the handshake would sign with a key the peer cannot verify against the
// certificate it was sent (a configuration fault found at load, not on the
// wire). Anything else leaves the object empty (not valid).
//
// Owns: the chain and the key (secret components enciphered, wiped).
// Thread: loaded once, then shared read-only; signing may run on several
//   threads at once (the RSA key guards its own blinding state).
// Errors: load() never throws for bad input; signing yields empty bytes
//   when it cannot sign.
#pragma once

#include <initializer_list>

#include "orv_array.h"
#include "orv_ecc_key.h"
#include "orv_pem.h"
#include "orv_rsa.h"
#include "orv_types.h"
#include "orv_x509_certificate.h"

namespace orv::protocol::tls {

// A TLS 1.2 SignatureAndHashAlgorithm (RFC 5246 7.4.1.4.1): hash 1 md5,
// 2 sha1, 3 sha224, 4 sha256, 5 sha384, 6 sha512; signature 1 rsa, 3 ecdsa.
struct signature_and_hash {
  u8 hash = 0;
  u8 signature = 0;
};

class private_certificate : noncopyable {
 public:
  private_certificate() = default;
  explicit private_certificate(const public_key_cryptography::pem::binary_data* items);

  // Replaces the whole contents (see the file comment).
  void load(array_const_ref<public_key_cryptography::pem::item> items);

  bool is_valid() const noexcept { return has_certificate_ && (is_rsa_ || is_ecdsa_); }
  bool is_rsa() const noexcept { return is_rsa_; }
  bool is_ecdsa() const noexcept { return is_ecdsa_; }
  const array<buffer<u8>>& chain() const noexcept { return chain_; }
  const public_key_cryptography::x509::certificate& certificate() const noexcept { return certificate_; }
  // The RSA key (empty unless is_rsa()): a TLS server decrypts the client's
  // RSA key exchange with it.
  const public_key_cryptography::rsa_private_key& rsa_key() const noexcept { return rsa_key_; }

  void swap(private_certificate& other) noexcept;

  // The pairs this key can sign with, strongest hash first (SHA-512 down to
  // SHA-1); empty without a key.
  array_const_ref<signature_and_hash> signature_and_hash_algorithms() const noexcept;

  // TLS 1.0/1.1 RSA (RFC 2246 7.4.3): the block 00 01 FF.. 00 MD5 SHA-1,
  // without a DigestInfo, through the private operation. Empty for an EC
  // key or digests of the wrong sizes.
  buffer<u8> sign_digest(array_const_ref<u8> md5, array_const_ref<u8> sha1) const;
  // TLS 1.2 (and ECDSA of earlier versions): PKCS #1 v1.5 with the
  // DigestInfo of the pair's hash, or ECDSA as DER SEQUENCE {r, s}. Empty
  // for a pair this key does not sign with.
  buffer<u8> sign_digest(signature_and_hash pair, array_const_ref<u8> digest) const;

 private:
  struct named_bytes {
    const char* name;
    array_const_ref<u8> bytes;
  };
  void reset() noexcept;
  void report_signature(const char* algorithm, std::initializer_list<named_bytes> digests,
                        array_const_ref<u8> signature) const;

  array<buffer<u8>> chain_;
  public_key_cryptography::x509::certificate certificate_;
  public_key_cryptography::rsa_private_key rsa_key_;
  public_key_cryptography::ecc::private_key ec_key_;
  bool has_certificate_ = false;
  bool is_rsa_ = false;
  bool is_ecdsa_ = false;
};

}  // namespace orv::protocol::tls
