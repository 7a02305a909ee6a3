// orv_math_montgomery.h: fixed-width modular arithmetic in Montgomery form
// for the public-key operations that touch secrets (RSA private exponents,
// Diffie-Hellman exponents, prime candidates) and for the fast public
// operations (RSA verification). The elliptic-curve fields build on it too.
//
// Numbers: arrays of 64-bit limbs, least significant limb first (unlike the
// 32-bit, most-significant-first words of orv_math_integer.h; the
// conversions below join the two). A modulus of n limbs works on elements of
// exactly n limbs. With R = 2^(64 n), the Montgomery form of x is
// x R mod m, and multiply(a, b) = a b R^-1 mod m.
//
// Constant time: every operation below except power_public() runs the same
// instructions and touches the same addresses whatever the values of its
// operands (the limb counts and the number of exponent bits are public).
// Selections and the final subtraction of a product use masks, never
// branches; table lookups read every entry. The modulus itself may be
// secret (an RSA prime) except for its bit length.
//
// `orv::math::montgomery::modulus`, what the next user needs to know:
// - assign() an odd modulus m > 1 of at most max_limbs limbs (false, and the
//   object unusable, otherwise); it keeps m, -m^-1 mod 2^64, R mod m (the
//   form of 1) and R^2 mod m (the conversion factor). Set-up costs about
//   (64 + n) modular doublings and six squarings; no heap is used.
// - Elements handed to multiply(), square(), add(), subtract() must be
//   below m. multiply(a, b) also accepts any n-limb `a` (below R) when b < m,
//   which is what to_montgomery() uses; results are always fully reduced.
// - Outputs may alias inputs everywhere.
// - power() takes the exponent as limbs and a public bit count and scans
//   exactly that many bits with a fixed window; invert() is Fermat's a^(m-2)
//   and therefore needs a prime m. On processors with AVX-512 IFMA, moduli
//   of 512 to 4096 bits exponentiate in orv_math_montgomery_ifma.h (same
//   results); the single operations stay scalar (MULX/ADX rows, else
//   portable 128-bit rows).
//
// Owns: its constants (inline, about 3 KiB).
// Thread: thread-compatible; a set-up modulus is read-only and may be shared
//   by threads.
// Errors: none; preconditions are the caller's (checked by ORV_ASSERT in
//   test builds).
#pragma once

#include "orv_array_ref.h"
#include "orv_types.h"

namespace orv::math::montgomery {

using limb = u64;
inline constexpr i32 limb_bits = 64;
// 8192-bit moduli (the largest RFC 3526 group, RSA keys of 16384 bits by
// their halves).
inline constexpr i32 max_limbs = 128;

// Limbs needed for a number of bits.
constexpr i32 limbs_for_bits(i32 bits) noexcept {
  return (bits + limb_bits - 1) / limb_bits;
}

// Conversions. Sources wider than the destination lose their high part;
// narrower ones are zero-extended. They read and write every byte or word,
// whatever the values.
void from_words(limb* out, i32 n, array_const_ref<u32> words) noexcept;
void to_words(array_ref<u32> out, const limb* in, i32 n) noexcept;
void from_bytes(limb* out, i32 n, array_const_ref<u8> big_endian) noexcept;
void to_bytes(array_ref<u8> out, const limb* in, i32 n) noexcept;

// Constant-time helpers on n limbs.
// out := mask ? a : b (mask all ones or 0).
void select(limb* out, const limb* a, const limb* b, limb mask, i32 n) noexcept;
// All ones when a = b, else 0.
[[nodiscard]] limb equal_mask(const limb* a, const limb* b, i32 n) noexcept;
// All ones when a is 0, else 0.
[[nodiscard]] limb zero_mask(const limb* a, i32 n) noexcept;
// out := a * b (na + nb limbs, out must not alias the operands).
void multiply_plain(limb* out, const limb* a, i32 na, const limb* b, i32 nb) noexcept;
// a += b over n limbs; returns the carry (0 or 1).
limb add_plain(limb* a, const limb* b, i32 n) noexcept;
// The number of significant bits of a value whose size is public, found
// without branching on its limbs (for sizing a secret modulus).
[[nodiscard]] i32 bit_length(const limb* a, i32 n) noexcept;

// The fixed-window exponentiations' shared rules: the window width for an
// exponent of `bits` bits (4 below 400 bits, else 5: a choice by the public
// size), and the exponent bits [position, position + width) below `bits`
// (limbs up to position / 64 + 1 are read).
[[nodiscard]] i32 window_width(i32 bits) noexcept;
[[nodiscard]] limb window_at(const limb* e, i32 e_limbs, i32 position, i32 width, i32 bits) noexcept;

class modulus {
 public:
  modulus() noexcept = default;
  // Wipes the constants (the modulus may be a secret prime).
  ~modulus();
  modulus(const modulus&) = delete;
  modulus& operator=(const modulus&) = delete;

  // Sets up for m (n limbs; the top limb may be 0, the bit length is what
  // counts). False when m is even, m < 3, or n is out of range.
  [[nodiscard]] bool assign(const limb* m, i32 n) noexcept;
  [[nodiscard]] bool assign(array_const_ref<u32> words) noexcept;
  [[nodiscard]] bool assign_bytes(array_const_ref<u8> big_endian) noexcept;

  // Limbs of an element: ceil(bits / 64).
  i32 limbs() const noexcept { return limbs_; }
  i32 bits() const noexcept { return bits_; }
  const limb* value() const noexcept { return m_; }
  // R mod m, the Montgomery form of 1.
  const limb* one() const noexcept { return one_; }

  void multiply(limb* out, const limb* a, const limb* b) const noexcept;
  void square(limb* out, const limb* a) const noexcept;
  void add(limb* out, const limb* a, const limb* b) const noexcept;
  void subtract(limb* out, const limb* a, const limb* b) const noexcept;

  // a (any n-limb value, below R) into Montgomery form of a mod m.
  void to_montgomery(limb* out, const limb* a) const noexcept;
  // Out of Montgomery form (fully reduced).
  void from_montgomery(limb* out, const limb* a) const noexcept;
  // The Montgomery form of x mod m for a value of any number of limbs.
  void reduce_to_montgomery(limb* out, const limb* x, i32 x_limbs) const noexcept;

  // out := a^e, a and out in Montgomery form; e has e_limbs limbs of which
  // the low `bits` bits are scanned (bits <= 64 e_limbs), always all of them.
  void power(limb* out, const limb* a, const limb* e, i32 e_limbs, i32 bits) const noexcept;
  // The same for a public exponent: square-and-multiply that skips the
  // multiplication for clear bits (faster for short or sparse exponents).
  void power_public(limb* out, const limb* a, const limb* e, i32 e_limbs) const noexcept;
  // out := a^-1 for a prime modulus (a^(m-2)); 0 gives 0.
  void invert(limb* out, const limb* a) const noexcept;

  // Two power() calls at once (the CRT halves of an RSA private operation);
  // on processors with AVX-512 IFMA they run interleaved.
  static void power_pair(const modulus& m1, limb* out1, const limb* a1, const limb* e1, i32 e1_limbs, i32 bits1,
                         const modulus& m2, limb* out2, const limb* a2, const limb* e2, i32 e2_limbs,
                         i32 bits2) noexcept;

  // For the vector path: R^2 mod m and -m^-1 mod 2^64.
  const limb* r_squared() const noexcept { return r2_; }
  limb negated_inverse() const noexcept { return inverse_; }

 private:
  i32 limbs_ = 0;
  i32 bits_ = 0;
  limb inverse_ = 0;  // -m^-1 mod 2^64
  limb m_[max_limbs] = {};
  limb one_[max_limbs] = {};
  limb r2_[max_limbs] = {};
};

}  // namespace orv::math::montgomery
