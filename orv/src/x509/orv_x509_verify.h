// orv_x509_verify.h: whether the certificate chain a TLS server presents is
// acceptable for the address the connection was made to: server identity
// (RFC 6125), a trust anchor from the stores, and path validation from the
// anchor down to the leaf (RFC 5280 section 6.1, in the reduced form below).
//
// verify_certificate_chain():
//  1. refuses an empty chain, no anchor store, more than max_certificates
//     certificates or more than max_chain_bytes bytes;
//  2. parses every certificate (all-or-nothing);
//  3. matches the leaf against the target (matches_host);
//  4. a leaf held in an anchor store (a pinned certificate) is accepted when
//     its dates contain the time: pinning skips the path, not the dates;
//  5. builds the path: the received certificates in received order (never
//     reordered), trusted issuers first: as soon as an anchor may have
//     issued the certificate at hand (or it is an anchor itself) the path
//     ends there; after the received certificates the store completes it
//     (bounded); then certificates that are not anchors are trimmed from
//     its end;
//  6. validates it (validate_chain) and checks the leaf's purpose.
//
// Path validation, per link from the anchor down: signature identifiers
// agree; the issuer's key verifies the signature (RSA PKCS #1 v1.5 or ECDSA
// on a named curve); MD2, MD4 and MD5 signatures are refused everywhere and
// SHA-1 signatures on every certificate below the anchor (only an anchor's
// own self-signature may use it, and that is never checked); RSA keys below
// the anchor need min_rsa_modulus_bits; dates; issuer name equals issuer's
// subject; issuers are CA certificates of version 3 with keyCertSign when
// they carry a key usage; path length budgets; DNS and IP name constraints
// (RFC 5280 4.2.1.10) on the names of every certificate below; critical
// extensions that are not understood refuse. The leaf's extended key usage,
// when present, must allow serverAuth (or any purpose), its key usage, when
// present, digitalSignature or keyEncipherment.
//
// Every validation failure is reported as one Warning incident "Cannot
// validate certificate chain" with attribute "Reason"; the reason text also
// reaches the caller (for the tools).
//
// Thread: the caller holds the certificate store's lock for the whole call.
// Errors: false with a reason; only exhausted memory throws.
#pragma once

#include "orv_array.h"
#include "orv_certificate_store.h"
#include "orv_net_address.h"
#include "orv_optional.h"
#include "orv_string.h"
#include "orv_time.h"
#include "orv_types.h"
#include "orv_x509_certificate.h"

namespace orv::public_key_cryptography::x509 {

enum class chain_validation_result : u32 {
  valid = 0,
  invalid_chain = 1,
  invalid_certificate = 3,
  unsupported_critical_extension = 4,
  unsupported_algorithm = 5,
};

struct verification_policy {
  // RSA keys of certificates below the anchor need at least this many bits.
  u32 min_rsa_modulus_bits = 1024;
};

// Caps on what a peer may send (TLS allows 16 MB of certificates).
inline constexpr i32 max_certificates = 10;
inline constexpr i32 max_chain_bytes = 100 * 1024;

struct chain_verification {
  // The address the connection was made to; nullptr: unknown (no name
  // can match). check_identity false skips the identity test (tools that
  // only validate a path).
  const network::address* target = nullptr;
  bool check_identity = true;
  array_const_ref<array_const_ref<u8>> received;  // DER certificates, leaf first
  const certificate_store* completion = nullptr;  // may be nullptr
  array_const_ref<const certificate_store::store*> anchors;  // nullptr entries skipped
  time::parts at;
  verification_policy policy;
};

// True when the chain is acceptable; otherwise false with the reason (when
// `reason` is given).
bool verify_certificate_chain(const chain_verification& request, string* reason = nullptr);

// RFC 6125 section 6.4: dNSName subject alternative names, or iPAddress
// ones against the target's IP address; the common names only when the
// leaf has no subject alternative name, never for an IP-literal host.
bool matches_host(const network::address* target, const certificate& leaf);
// One reference identifier against one presented name (section 6.4.3): ASCII
// case-insensitive; a wildcard only as the whole leftmost label ("*."), never
// an empty label, never directly over a public top-level label ("*.com").
bool match_host_pattern(string_const_ref pattern, string_const_ref host);
// Whether the host text is an IPv4 or IPv6 literal (with or without
// brackets).
bool is_ip_literal(string_const_ref host);

// Whether one of the stores holds exactly this certificate (its DER).
bool is_in_trusted_stores(array_const_ref<const certificate_store::store*> anchors, const buffer<u8>& der);

// Validates the path `chain` (leaf first, anchor last, at least two).
chain_validation_result validate_chain(array_const_ref<const certificate*> chain, const time::parts& at,
                                       const verification_policy& policy, string* reason = nullptr);

// The signature check of one link: the signature value `signature` made with
// `algorithm` over `signed_bytes`, by the key `issuer_key`. Codes of
// signature_check.
enum class signature_check : u32 { valid, invalid, unsupported_algorithm, weak_algorithm, bad_key };
signature_check verify_signature(const subject_public_key_info& issuer_key, const algorithm_identifier& algorithm,
                                 array_const_ref<u8> signature, array_const_ref<u8> signed_bytes,
                                 bool allow_sha1);

}  // namespace orv::public_key_cryptography::x509
