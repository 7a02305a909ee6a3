// orv_tls_handshake_codec.h: the bodies of the handshake messages that carry
// key-exchange values and signatures, as structures and back:
// ServerKeyExchange parameters (RFC 5246 section 7.4.3; ECParameters and
// ECPoint of RFC 4492 section 5.4), the digitally-signed element behind them
// that also forms CertificateVerify (RFC 5246 sections 4.7 and 7.4.8),
// CertificateRequest (RFC 5246 section 7.4.4) and the client's public value
// in ClientKeyExchange (RFC 5246 section 7.4.7.2, RFC 4492 section 5.7).
// The body excludes the handshake header; integers are big-endian.
//
// Readers take untrusted bytes. Those whose value is followed by more of the
// message return the rest through an out-view (the signature follows the
// parameters); the others need the whole body. A read that fails leaves its
// outputs as they were. The values themselves (group sizes, curve support,
// signature validity) are judged by the key exchange, not here.
// Writers leave out a variable-length field whose length lies outside its
// range (one-byte lengths 1..255, two-byte lengths 1..65535 for parameters,
// 0..65535 for signatures), so callers keep values in range.
// Thread: values and pure functions; thread-compatible.
// Errors: readers say false; writers throw only as `orv::array` growth does.
#pragma once

#include "orv_array.h"
#include "orv_array_ref.h"
#include "orv_tls_protocol.h"
#include "orv_types.h"

namespace orv::protocol::tls {

// The value of a digitally-signed element. `version` is the connection's,
// set by the caller before writing or reading: from TLS 1.2 on the
// algorithm pair is on the wire; below it the pair is neither written nor
// read and keeps what the caller put there.
struct signature {
  protocol_version version;
  signature_and_hash_algorithm algorithm;
  array<u8> bytes;
};

namespace handshake_codec {

struct server_dh_params {
  array<u8> dh_p;
  array<u8> dh_g;
  array<u8> dh_Ys;
};

struct ec_parameters {
  enum curve_type_byte : u8 { explicit_prime = 1, explicit_char2 = 2, named_curve_type = 3, none = 255 };
  enum basis_byte : u8 { trinomial = 1, pentanomial = 2 };

  u8 curve_type = none;
  array<u8> prime_p;  // explicit_prime
  u16 m = 0;          // explicit_char2
  u8 basis = 0;       // explicit_char2
  array<u8> k1;       // the trinomial's k or the pentanomial's k1
  array<u8> k2;       // pentanomial
  array<u8> k3;       // pentanomial
  array<u8> a;        // both explicit forms, as the four below
  array<u8> b;
  array<u8> base_point;
  array<u8> order;
  array<u8> cofactor;
  tls::named_curve named_curve{};  // named_curve_type
};

struct server_ecdh_params {
  ec_parameters parameters;
  array<u8> public_point;
};

struct certificate_request {
  protocol_version version;  // the connection's, set by the caller
  array<u8> certificate_types;
  array<signature_and_hash_algorithm> signature_algorithms;  // TLS 1.2 and later
  // DER distinguished names of acceptable authorities.
  array<array<u8>> certificate_authorities;
};

// ServerDHParams: dh_p, dh_g, dh_Ys, each with a two-byte length (1..65535).
array<u8>& write_server_dh_params(const server_dh_params& params, array<u8>& out);
[[nodiscard]] bool read_server_dh_params(array_const_ref<u8> body, server_dh_params& out,
                                         array_const_ref<u8>& rest);

// ECParameters: the curve-type byte, then for a named curve its two-byte
// number; for explicit_prime prime_p; for explicit_char2 m, the basis and
// k1 (k2 and k3 for a pentanomial); for both explicit forms a, b, base
// point, order and cofactor; every byte string with a one-byte length. A
// curve type other than 1, 2 or 3 writes only its byte and fails a read,
// as does a basis other than 1 or 2.
array<u8>& write_ec_parameters(const ec_parameters& params, array<u8>& out);
[[nodiscard]] bool read_ec_parameters(array_const_ref<u8> body, ec_parameters& out, array_const_ref<u8>& rest);

// ServerECDHParams: ECParameters, then the point with a one-byte length.
array<u8>& write_server_ecdh_params(const server_ecdh_params& params, array<u8>& out);
[[nodiscard]] bool read_server_ecdh_params(array_const_ref<u8> body, server_ecdh_params& out,
                                           array_const_ref<u8>& rest);

// digitally-signed: the pair (TLS 1.2 and later), then the signature with a
// two-byte length. `in_out.version` says how to read.
array<u8>& write_digitally_signed(const signature& value, array<u8>& out);
[[nodiscard]] bool read_digitally_signed(array_const_ref<u8> body, signature& in_out, array_const_ref<u8>& rest);
// CertificateVerify: one digitally-signed element filling the body.
[[nodiscard]] bool read_certificate_verify(array_const_ref<u8> body, signature& in_out);

// CertificateRequest: the types with a one-byte count; from TLS 1.2 on the
// pairs with a two-byte length; the authorities with a two-byte total length,
// each name with a two-byte length (names outside 1..65535 bytes are left
// out; an empty list gives 0, 0; authorities passing 65535 bytes in total
// leave the whole field out). `in_out.version` says how to read.
array<u8>& write_certificate_request(const certificate_request& request, array<u8>& out);
[[nodiscard]] bool read_certificate_request(array_const_ref<u8> body, certificate_request& in_out);

// The client's public value in ClientKeyExchange: empty when the body is
// empty (the implicit value of RFC 5246 section 7.4.7.2 and RFC 4492 section
// 5.7), else dh_Yc with a two-byte length (1..65535) or the EC point with a
// one-byte length (1..255).
array<u8>& write_client_dh_public(array_const_ref<u8> public_value, array<u8>& out);
array<u8>& write_client_ec_public(array_const_ref<u8> point, array<u8>& out);
[[nodiscard]] bool read_client_dh_public(array_const_ref<u8> body, array<u8>& public_value,
                                         array_const_ref<u8>& rest);
[[nodiscard]] bool read_client_ec_public(array_const_ref<u8> body, array<u8>& point, array_const_ref<u8>& rest);

}  // namespace handshake_codec
}  // namespace orv::protocol::tls
