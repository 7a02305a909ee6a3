// orv_ecc_curves.h: the registry of the 22 named elliptic curves over prime
// fields (fifteen of SEC 2, seven of RFC 5639) and the domain-parameter
// record that names a curve or carries it explicitly.
//
// Inside the system a named curve is its curve id, 1 to 22 in the order of
// the table in the .cpp (secp112r1 ... secp521r1, brainpoolP160r1 ...
// brainpoolP512r1); 0 means explicit parameters. The TLS NamedCurve numbers
// of these curves live in the TLS tables (orv_tls_protocol.h).
//
// `domain_parameters` shapes:
// - named: curve id 1..22, all five byte strings empty, cofactor 0;
// - explicit: curve id 0, p, a, b, G (an encoded point) and n non-empty
//   (cofactor free, 0 when unknown);
// - anything else is not valid (the default record included).
// Equality: both valid, same id, p, a, b, G and n byte for byte (the
// cofactor is not compared).
//
// Owns: the records own their buffers (wiped on release).
// Thread: constant tables; records are thread-compatible.
// Errors: lookups answer false, leaving their output untouched.
#pragma once

#include "orv_array.h"
#include "orv_types.h"

namespace orv::public_key_cryptography::ecc {

using curve_id = u32;

inline constexpr curve_id explicit_curve = 0;
inline constexpr curve_id secp112r1 = 1;
inline constexpr curve_id secp112r2 = 2;
inline constexpr curve_id secp128r1 = 3;
inline constexpr curve_id secp128r2 = 4;
inline constexpr curve_id secp160k1 = 5;
inline constexpr curve_id secp160r1 = 6;
inline constexpr curve_id secp160r2 = 7;
inline constexpr curve_id secp192k1 = 8;
inline constexpr curve_id secp192r1 = 9;
inline constexpr curve_id secp224k1 = 10;
inline constexpr curve_id secp224r1 = 11;
inline constexpr curve_id secp256k1 = 12;
inline constexpr curve_id secp256r1 = 13;
inline constexpr curve_id secp384r1 = 14;
inline constexpr curve_id secp521r1 = 15;
inline constexpr curve_id brainpool_p160r1 = 16;
inline constexpr curve_id brainpool_p192r1 = 17;
inline constexpr curve_id brainpool_p224r1 = 18;
inline constexpr curve_id brainpool_p256r1 = 19;
inline constexpr curve_id brainpool_p320r1 = 20;
inline constexpr curve_id brainpool_p384r1 = 21;
inline constexpr curve_id brainpool_p512r1 = 22;
inline constexpr curve_id last_curve = 22;

// What the registry knows of a named curve. The words are big-endian 32-bit
// words, most significant first; a, b and the base point's x and y have the
// word count of p.
struct curve_description {
  const char* name;      // "secp256r1", "brainpoolP384r1"
  const char* oid_name;  // "SEC2::secp256r1", "brainpoolP384r1"
  array_const_ref<u32> oid;
  i32 field_bits;
  u32 cofactor;
  array_const_ref<u32> p, a, b, gx, gy, n;
};

// The curve with this id; null outside 1..22.
const curve_description* describe(curve_id id) noexcept;

struct domain_parameters {
  curve_id id = explicit_curve;
  buffer<u8> p;
  buffer<u8> a;
  buffer<u8> b;
  buffer<u8> g;  // the base point, SEC 1 encoded
  buffer<u8> n;
  u32 cofactor = 0;

  domain_parameters() = default;
  explicit domain_parameters(curve_id named) noexcept : id(named) {}

  bool is_named() const noexcept;
  bool is_explicit() const noexcept;
  bool is_valid() const noexcept { return is_named() || is_explicit(); }
  void swap(domain_parameters& other) noexcept;
  friend bool operator==(const domain_parameters& x, const domain_parameters& y) noexcept;
  friend bool operator!=(const domain_parameters& x, const domain_parameters& y) noexcept { return !(x == y); }
};

// The object identifier of the record's curve id (only the id is read);
// false, arcs untouched, for an id outside 1..22.
[[nodiscard]] bool curve_oid(const domain_parameters& parameters, array<u32>& arcs);
// The id whose identifier has exactly these arcs; false when none has.
[[nodiscard]] bool curve_from_oid(curve_id& out, array_const_ref<u32> arcs) noexcept;

// Object identifiers of the EC key algorithms (RFC 5480, SEC 1).
extern const array_const_ref<u32> id_ec_public_key_oid;  // 1.2.840.10045.2.1
extern const array_const_ref<u32> id_ecdh_oid;           // 1.3.132.1.12
extern const array_const_ref<u32> id_ec_restricted_oid;  // 1.2.840.10045.2.2 (legacy, keys only)
extern const array_const_ref<u32> sec_ecdh_oid;          // 1.3.132.1.0 (legacy, keys only)
extern const array_const_ref<u32> prime_field_oid;       // 1.2.840.10045.1.1

}  // namespace orv::public_key_cryptography::ecc
