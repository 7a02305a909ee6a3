// orv_ecc.h: elliptic-curve cryptography on the curves of orv_ecc_curves.h
// (or explicit prime-field parameters): the curve object built from domain
// parameters, SEC 1 point encoding, key-pair generation, ECDSA (SEC 1 4.1,
// FIPS 186-4 6) and the ECDH primitive (SEC 1 3.3.1).
//
// A caller builds a curve with make_curve() for the key at hand, uses it and
// drops it; curves of the same named curve share only their base tables
// (orv_ecc_engine.h), so threads may each run their own operations at once.
//
// Keys: private keys are big-endian scalars in secret byte strings
// (orv_secret_bytes.h); public keys and peer keys are SEC 1 encoded points
// (uncompressed 04 x y as written here; 02/03 x compressed and 00 for the
// point at infinity are read). Digests may have any length: the leftmost
// bits(n) bits are used.
//
// Safety, beyond the textbook operations:
// - every operation on a secret (key generation, signing, ECDH) runs in
//   constant time (orv_ecc_engine.h); nonces are drawn from the secure
//   generator (orv::random::fill), uniformly in [1, n - 1];
// - verify() refuses r or s outside [1, n - 1], a public key that is not on
//   the curve or is the point at infinity;
// - compute_shared_secret() refuses a peer point that is undecodable, off
//   the curve (invalid-curve attacks) or at infinity, and on curves with a
//   cofactor one outside the subgroup of order n;
// - make_curve() validates explicit parameters in full: p and n prime, a and
//   b below p, a non-zero discriminant, G on the curve and n G at infinity.
//
// Result codes (0 success) as listed per function; nothing throws except on
// exhausted memory, and a failing call leaves its outputs unchanged.
// Thread: see above; a curve object is read-only after make_curve().
#pragma once

#include <memory>

#include "orv_array.h"
#include "orv_ecc_key.h"
#include "orv_secret_bytes.h"
#include "orv_types.h"

namespace orv::public_key_cryptography::ecc {

namespace hidden {
class engine;
}

// An affine point: coordinates big-endian in ceil(bits(p) / 8) bytes; both
// empty at infinity.
struct affine_point {
  bool at_infinity = true;
  buffer<u8> x;
  buffer<u8> y;
};

class curve : noncopyable {
 public:
  curve();
  ~curve();
  explicit curve(std::unique_ptr<hidden::engine> engine, u32 cofactor) noexcept;

  const hidden::engine& engine() const noexcept { return *engine_; }
  // Coordinate and scalar sizes in bytes.
  i32 field_bytes() const noexcept;
  i32 scalar_bytes() const noexcept;
  i32 order_bits() const noexcept;
  u32 cofactor() const noexcept { return cofactor_; }
  affine_point base_point() const;

 private:
  std::unique_ptr<hidden::engine> engine_;
  u32 cofactor_ = 0;
};

using curve_pointer = std::unique_ptr<curve>;

// A curve for a valid record (named, or explicit parameters that pass the
// checks above); null otherwise.
curve_pointer make_curve(const domain_parameters& parameters);

// SEC 1 2.3.3 (uncompressed only; the point at infinity is the byte 00).
buffer<u8> encode_point(const curve& c, const affine_point& p);
// SEC 1 2.3.4: 00, 04 x y (coordinates below p, not checked against the
// curve equation) or 02/03 x (decompressed). False, out unchanged, for
// anything else (hybrid forms 06/07 included).
[[nodiscard]] bool decode_point(affine_point& out, array_const_ref<u8> encoded, const curve& c);
// On the curve: infinity, or coordinates below p satisfying the equation.
[[nodiscard]] bool is_on_curve(const curve& c, const affine_point& p);
// k P for a point on the curve and a scalar (public or secret) of at most
// bits(n) bits; constant time in k.
affine_point multiply(const curve& c, const affine_point& p, array_const_ref<u8> k);

namespace codes {
inline constexpr u32 done = 0;
inline constexpr u32 no_curve = 1;
inline constexpr u32 bad_private_key = 2;
inline constexpr u32 bad_peer_key = 3;       // compute_shared_secret
inline constexpr u32 empty_digest = 4;       // sign
inline constexpr u32 shared_at_infinity = 4;  // compute_shared_secret
inline constexpr u32 valid = 0;              // verify
inline constexpr u32 invalid = 1;            // verify
inline constexpr u32 unusable = 3;           // verify
}  // namespace codes

// d uniform in [1, n - 1], minimal big-endian (leading zero bytes dropped);
// public_key := 04 x y. Codes: done, no_curve.
u32 generate_key_pair(orv::hidden::secret_bytes& private_key, buffer<u8>& public_key, const curve_pointer& c);
// r and s in exactly ceil(bits(n) / 8) bytes. Codes: done, no_curve,
// bad_private_key (empty, 0 or not below n), empty_digest; checked in the
// order empty digest, empty key, no curve, key value.
u32 sign(signature& out, array_const_ref<u8> digest, const orv::hidden::secret_bytes& private_key,
         const curve_pointer& c);
// Codes: valid, invalid (r or s outside [1, n - 1], or a wrong signature),
// unusable (empty digest, empty or bad public key, no curve).
u32 verify(const signature& value, array_const_ref<u8> digest, array_const_ref<u8> public_key,
           const curve_pointer& c);
// x(d Q) in exactly ceil(bits(p) / 8) bytes. Codes: done, no_curve,
// bad_private_key, bad_peer_key, shared_at_infinity.
u32 compute_shared_secret(orv::hidden::secret_bytes& out, const orv::hidden::secret_bytes& private_key,
                          array_const_ref<u8> peer_public_key, const curve_pointer& c);

// The public key (04 x y) of a private key on the curve; false for a key
// that is not in [1, n - 1].
[[nodiscard]] bool derive_public_key(buffer<u8>& out, const orv::hidden::secret_bytes& private_key, const curve& c);

}  // namespace orv::public_key_cryptography::ecc
