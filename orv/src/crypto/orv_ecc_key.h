// orv_ecc_key.h: EC key records and their standard encodings: the
// ECParameters CHOICE (SEC 1 C.2, RFC 5480), ECPrivateKey (RFC 5915, SEC 1
// C.4), the EC branches of PKCS #8 and SubjectPublicKeyInfo (RFC 5480), and
// Ecdsa-Sig-Value (RFC 5480, X9.62).
//
// Records: `public_key` = domain parameters + the SEC 1 encoded point (empty
// when unknown); `private_key` = a public key + the scalar d, big-endian,
// kept enciphered (orv_secret_bytes.h). The loaders merge into a record that
// may already hold parameters or a public key (from the certificate of the
// same key): they fail rather than overwrite inconsistent data, fill in only
// what is missing, and leave the record unchanged on failure.
//
// Deliberate strictness:
// - load_public_key_info() (certificates, TLS) accepts named curves only
//   (RFC 5480 2.1.1: specifiedCurve and implicitCurve MUST NOT be used), so
//   a certificate cannot bring its own generator (CVE-2020-0601). Explicit
//   parameters from key files are validated in full by make_curve()
//   (orv_ecc.h) before any use.
// - decode_signature() accepts DER only: exactly two INTEGERs, minimal and
//   non-negative, nothing after them (BER variants of one signature would
//   otherwise all verify, the malleability X9.62 and Wycheproof test for).
//
// Owns: the records own their buffers (wiped on release).
// Thread: thread-compatible.
// Errors: readers and loaders return false; writers fail only by exhausted
//   memory.
#pragma once

#include "orv_array.h"
#include "orv_asn1.h"
#include "orv_ecc_curves.h"
#include "orv_public_key_info.h"
#include "orv_secret_bytes.h"
#include "orv_types.h"

namespace orv::public_key_cryptography::ecc {

struct public_key {
  domain_parameters parameters;
  buffer<u8> point;  // SEC 1 encoding (04 x y, 02/03 x, or 00)
};

struct private_key : public_key {
  orv::hidden::secret_bytes d;
};

// An ECDSA signature: r and s, big-endian.
struct signature {
  buffer<u8> r;
  buffer<u8> s;
};

// Appends one ECParameters element: an OBJECT IDENTIFIER for a named record,
// a SpecifiedECDomain SEQUENCE for an explicit one, NULL for an invalid one.
array<u8>& encode_parameters(array<u8>& out, const domain_parameters& parameters);
// FieldID { prime-field, INTEGER p } with the expected tag: p's content
// octets into out.p. Characteristic-two fields fail.
[[nodiscard]] bool decode_field_id(asn1::tag expected, asn1::input in, asn1::input* rest, domain_parameters& out);
// The optional [1] publicKey BIT STRING of an ECPrivateKey: true without a
// change when absent (empty input or another tag); when present its bytes
// (no unused bits) replace key.point.
[[nodiscard]] bool decode_public_key_field(asn1::tag expected, asn1::input in, asn1::input* rest,
                                           private_key& key);

// The ECParameters element of the given tag and contents (OBJECT
// IDENTIFIER, SpecifiedECDomain SEQUENCE or NULL, which gives the invalid
// default record).
[[nodiscard]] bool decode_parameters(domain_parameters& out, asn1::tag element, asn1::input contents);
// The contents of an ECPrivateKey SEQUENCE, merged into the key.
[[nodiscard]] bool decode_private_key(private_key& key, asn1::input contents);
// PKCS #8 of algorithm id-ecPublicKey, merged into the key.
[[nodiscard]] bool load_private_key_info(private_key& key, const private_key_info& info);
// SubjectPublicKeyInfo of an EC key (id-ecPublicKey, or the legacy
// 1.2.840.10045.2.2 and 1.3.132.1.0) on a named curve, merged into the key.
[[nodiscard]] bool load_public_key_info(public_key& key, const subject_public_key_info& info);

// Appends the contents of an ECPrivateKey (version 1, the scalar as stored,
// [0] the parameters when valid; no [1]); the caller writes the SEQUENCE.
array<u8>& save_private_key(array<u8>& out, const private_key& key);
// id-ecPublicKey with the record's ECParameters and the point.
subject_public_key_info& save_public_key_info(const public_key& key, subject_public_key_info& info);
// PKCS #8 of the key (id-ecPublicKey, the ECParameters as the algorithm's
// parameters, the ECPrivateKey inside).
private_key_info& save_private_key_info(const private_key& key, private_key_info& info);

// Ecdsa-Sig-Value contents (without the SEQUENCE header): INTEGER r,
// INTEGER s, each minimal.
array<u8>& encode_signature(const signature& value, array<u8>& out);
// The contents of an Ecdsa-Sig-Value in strict DER (see above); r and s
// receive the INTEGER contents as they stand (00 before a top bit stays).
[[nodiscard]] bool decode_signature(signature& out, asn1::input contents);
// The whole Ecdsa-Sig-Value SEQUENCE in strict DER, nothing after it.
[[nodiscard]] bool decode_signature_der(signature& out, asn1::input der);
// Appends the whole SEQUENCE.
array<u8>& encode_signature_der(const signature& value, array<u8>& out);

}  // namespace orv::public_key_cryptography::ecc
