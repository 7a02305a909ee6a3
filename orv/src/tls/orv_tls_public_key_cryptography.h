// orv_tls_public_key_cryptography.h: the public-key steps of a TLS 1.0-1.2
// and DTLS handshake: the master secret (RFC 5246 section 8.1), the RSA, DHE
// and ECDHE key exchanges of both sides (RFC 5246 sections 7.4.7 and 8.1,
// RFC 4492 section 5), the handshake signatures (ServerKeyExchange and
// CertificateVerify, RFC 5246 sections 7.4.3 and 7.4.8) with the choice of
// the signature/hash pair, and the peer's key holder `peer_public_key`
// (the local side signs with x509's `private_certificate`).
//
// Safety beyond the textbook steps:
// - the server's RSA decryption (RFC 5246 section 7.4.7.1, ROBOT): a random
//   premaster is drawn before the decryption, the block must be exactly the
//   modulus length, and the padding and version checks are folded into one
//   mask that selects between the decrypted and the random premaster without
//   a branch; no outcome is reported, a bad block only makes the Finished
//   check fail later;
// - the server never reports a key-exchange failure (a bad Yc, an off-curve
//   point): it substitutes random premaster material;
// - ECDSA signatures must be strict DER (no trailing bytes, minimal
//   integers), so one signature has one encoding;
// - the DH exponentiations with a secret exponent run in fixed-width
//   Montgomery arithmetic.
// Every function runs on one background work item with its own copy of the
// security parameters (the handshake copies them in and takes them back).
// Owns: the key holder owns its keys; every premaster is wiped.
// Thread: pure functions; the key holders are read-only while they are used.
// Errors: alerts ({2, 40} handshake_failure from the client functions) and
//   false/empty results; only exhausted memory throws.
#pragma once

#include "orv_array.h"
#include "orv_ecc_key.h"
#include "orv_private_certificate.h"
#include "orv_public_key_info.h"
#include "orv_rsa.h"
#include "orv_secret_bytes.h"
#include "orv_tls_alert.h"
#include "orv_tls_handshake_codec.h"
#include "orv_tls_protocol.h"
#include "orv_tls_security_parameters.h"
#include "orv_tls_transcript.h"
#include "orv_x509_certificate.h"

namespace orv::public_key_cryptography::dh {
struct key_pair;
}

namespace orv::protocol::tls {

// ---------------------------------------------------------------------------
// Key holders

// The public key of the peer's certificate: an RSA key or an EC key, at
// most one of the two.
struct peer_public_key {
  enum class kind : u8 { none = 0, rsa = 1, ec = 2 };
  kind type = kind::none;
  public_key_cryptography::rsa_public_key rsa;
  public_key_cryptography::ecc::public_key ec;
};

// Reads the key of a SubjectPublicKeyInfo: as RSA first, then as EC (named
// curves only). False, the holder unchanged, when it is neither.
[[nodiscard]] bool assign_from_public_key_info(peer_public_key& key,
                                               const public_key_cryptography::subject_public_key_info& info);
// The same for the SubjectPublicKeyInfo of a parsed X.509 certificate.
[[nodiscard]] bool assign_from_certificate(peer_public_key& key,
                                           const public_key_cryptography::x509::certificate& certificate);
// A DER certificate (one entry of a Certificate message) read by x509's
// all-or-nothing reader first: false for anything that reader refuses
// (trailing bytes, a repeated attribute in a name, a damaged extension ...),
// not only for an unreadable key.
[[nodiscard]] bool assign_from_certificate(peer_public_key& key, array_const_ref<u8> certificate_der);

// ---------------------------------------------------------------------------
// Master secret and key exchange

// The master secret from a premaster of any length: PRF(premaster,
// "master secret", client_random || server_random)[0..47].
void compute_master_secret(security_parameters& parameters, array_const_ref<u8> premaster);

// The alert of a failed client key exchange.
inline constexpr alert key_exchange_failure{alert::fatal, alert_description::handshake_failure};

// Client side. Each fills `out` with the ClientKeyExchange value and the
// master secret of `parameters`, or returns {2, 40}.
// RSA: `offered` is the version of the ClientHello (TLS form; written in the
// wire form of `kind`); a modulus below 59 bytes fails.
alert client_rsa_key_exchange(client::mode kind, protocol_version offered, security_parameters& parameters,
                              array<u8>& out, const public_key_cryptography::rsa_public_key& server_key);
// DHE: p is tested with `iterations` Miller-Rabin rounds unless it is a
// well-known prime or iterations < 1; Ys must lie in (1, p - 1).
alert client_dhe_key_exchange(security_parameters& parameters, array<u8>& out,
                              const handshake_codec::server_dh_params& server, i32 iterations);
// ECDHE on the server's named curve.
alert client_ecdhe_key_exchange(security_parameters& parameters, array<u8>& out,
                                const handshake_codec::server_ecdh_params& server);

// Server side: always {255, 255}; bad input gives a random premaster.
alert server_rsa_key_exchange(client::mode kind, protocol_version offered, security_parameters& parameters,
                              array_const_ref<u8> encrypted_premaster,
                              const public_key_cryptography::rsa_private_key& key);
alert server_dhe_key_exchange(security_parameters& parameters, array_const_ref<u8> client_public,
                              const public_key_cryptography::dh::key_pair& key);
// `ephemeral`: the server's key on the negotiated curve (parameters named).
alert server_ecdhe_key_exchange(security_parameters& parameters, array_const_ref<u8> client_point,
                                const public_key_cryptography::ecc::private_key& ephemeral);

// ---------------------------------------------------------------------------
// Handshake signatures

// The choice between two preference lists (signature pairs, suites, curves,
// SRTP profiles): of the first local item the peer also has and the first
// peer item the local side also has, the one whose positions in both lists
// sum lower (a tie goes to the local one); its index in `local`, or
// local.size() when the lists share nothing.
template <class T>
[[nodiscard]] i32 choose_common_item(array_const_ref<T> local, array_const_ref<T> peer) noexcept {
  const auto position = [](array_const_ref<T> list, const T& wanted) {
    for (i32 i = 0; i < list.size(); ++i) {
      if (list[i] == wanted) return i;
    }
    return list.size();
  };
  i32 i = 0;
  while (i < local.size() && position(peer, local[i]) == peer.size()) ++i;
  if (i == local.size()) return local.size();
  const i32 k = position(peer, local[i]);
  i32 j = 0;
  while (position(local, peer[j]) == local.size()) ++j;
  const i32 m = position(local, peer[j]);
  return m + j < i + k ? m : i;
}

// choose_common_item() for signature/hash pairs.
[[nodiscard]] i32 choose_signature_and_hash(array_const_ref<signature_and_hash_algorithm> local,
                                            array_const_ref<signature_and_hash_algorithm> peer) noexcept;

// CertificateVerify: signs the transcript in its hashing form. Below TLS 1.2
// an RSA key signs MD5 || SHA-1, an EC key SHA-1 (pair sha1/ecdsa, not sent);
// from TLS 1.2 on the pair is chosen against the peer's list. The signature
// bytes stay empty when nothing fits.
void sign_handshake_messages(const private_certificate& key, signature& out, protocol_version version,
                             array_const_ref<signature_and_hash_algorithm> peer,
                             const handshake::transcript& messages);
// ServerKeyExchange: the same over the given bytes.
void sign_data(const private_certificate& key, signature& out, protocol_version version,
               array_const_ref<signature_and_hash_algorithm> peer, array_const_ref<u8> data);

[[nodiscard]] bool verify_handshake_messages(const peer_public_key& key, const signature& received,
                                             const handshake::transcript& messages);
[[nodiscard]] bool verify_data(const peer_public_key& key, const signature& received, array_const_ref<u8> data);

// The TLS 1.0/1.1 RSA check: the block 00 01 FF.. 00 MD5 || SHA-1 (at least
// eight FF bytes) recovered from the signature.
[[nodiscard]] bool verify_rsa_md5_sha1(const public_key_cryptography::rsa_public_key& key,
                                       array_const_ref<u8> signature_bytes, array_const_ref<u8> digest36);
// A signature over a digest with the pair's algorithm (RSA or ECDSA).
[[nodiscard]] bool verify_digest(const peer_public_key& key, signature_and_hash_algorithm pair,
                                 array_const_ref<u8> signature_bytes, array_const_ref<u8> digest);

}  // namespace orv::protocol::tls
