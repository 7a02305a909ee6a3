// orv_public_key_info.h: the key records that carry public and private keys
// in certificates and key files, as far as the key code reads and writes
// them, and the DER form of the algorithm identifier inside them.
//
// - `algorithm_identifier` (X.509 AlgorithmIdentifier): the algorithm's
//   object identifier as arcs and its parameters as the raw DER bytes that
//   followed the identifier inside the SEQUENCE (05 00 for a NULL; empty
//   when absent). Two identifiers are equal when arcs and bytes are equal.
// - `subject_public_key_info`: the algorithm and the BIT STRING of the key.
// - `private_key_info` (PKCS #8 PrivateKeyInfo, RFC 5958 OneAsymmetricKey):
//   the algorithm, the private key octets, kept enciphered
//   (orv_secret_bytes.h), and the optional public key bits (empty when
//   absent).
// The certificate code fills and extends these records (versions,
// attributes, the optional public key of PKCS #8).
// Owns: their buffers (wiped on release).
// Thread: thread-compatible.
// Errors: decoders return false and leave their output untouched.
#pragma once

#include "orv_array.h"
#include "orv_asn1.h"
#include "orv_secret_bytes.h"
#include "orv_types.h"

namespace orv::public_key_cryptography {

struct algorithm_identifier {
  array<u32> algorithm;
  buffer<u8> parameters;

  friend bool operator==(const algorithm_identifier& a, const algorithm_identifier& b) noexcept;
};

struct subject_public_key_info {
  algorithm_identifier algorithm;
  asn1::bit_string public_key;
};

struct private_key_info {
  algorithm_identifier algorithm;
  hidden::secret_bytes private_key;
  buffer<u8> public_key;
};

// Appends the complete AlgorithmIdentifier SEQUENCE.
void write_algorithm_identifier(array<u8>& out, const algorithm_identifier& value);

// Appends the complete SubjectPublicKeyInfo SEQUENCE.
void encode_subject_public_key_info(array<u8>& out, const subject_public_key_info& value);
// The contents of a SubjectPublicKeyInfo SEQUENCE: an AlgorithmIdentifier
// and a BIT STRING, nothing after them.
[[nodiscard]] bool decode_subject_public_key_info(subject_public_key_info& out, asn1::input contents);

// Appends the complete PrivateKeyInfo SEQUENCE (version 0 without a public
// key, 1 with one as [1]).
void encode_private_key_info(array<u8>& out, const private_key_info& value);
// The contents of a PrivateKeyInfo SEQUENCE: version 0 or 1, the
// AlgorithmIdentifier, the OCTET STRING, optional attributes [0] (skipped)
// and an optional public key [1] (a BIT STRING without unused bits);
// nothing after them.
[[nodiscard]] bool decode_private_key_info(private_key_info& out, asn1::input contents);

namespace x509 {

// The contents of an AlgorithmIdentifier SEQUENCE: an OBJECT IDENTIFIER,
// then whatever follows it kept as the raw parameter bytes.
[[nodiscard]] bool read_algorithm_identifier(algorithm_identifier& out, asn1::input contents);

}  // namespace x509
}  // namespace orv::public_key_cryptography
