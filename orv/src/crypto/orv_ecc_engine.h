// orv_ecc_engine.h: the group arithmetic of one curve y^2 = x^3 + a x + b
// over a prime field, behind the curve object of orv_ecc.h. Internal to the
// elliptic-curve modules; callers use orv_ecc.h.
//
// All values cross this interface as big-endian byte strings of fixed
// length: coordinates and field elements in L = ceil(bits(p) / 8) bytes,
// scalars in S = ceil(bits(n) / 8) bytes (shorter inputs are read right
// aligned). Points are affine {x, y}; the point at infinity is reported by
// the flag of the functions that can produce it.
//
// Arithmetic: fixed-width Montgomery fields (orv_ecc_field.h) for p and n
// (P-256's prime through its dedicated field, with the same results);
// points in homogeneous projective coordinates with the complete addition
// and doubling formulas of Renes, Costello and Batina (2016, algorithms 1
// and 3; 4 to 6 when a = -3), which have no exceptional cases on curves of
// odd order, so one sequence of operations serves every pair of points, the
// point at infinity included (the mixed addition of algorithm 5 excepts an
// affine point at infinity, which the comb below never adds). On a = -3
// curves the runs of doublings between two additions go through Jacobian
// coordinates (dbl-2001-b, fewer products; its only exception, y = 0, is
// no point of an odd-order curve, and the point at infinity is restored by
// mask on the way back).
//
// Constant time (secret scalars: private keys, nonces): multiply() uses
// signed 5-bit windows (Booth's recoding) over bits(n) + 1 scalar bits, the
// table of 0 .. 16 P read in full for every window and the entry negated by
// mask; multiply_base() adds one entry per 4-bit window position from a
// table of G's multiples (built once per named curve and kept for the
// process), and on P-256 one per signed 6-bit position from a comb of 32
// affine multiples per position (mixed additions, a zero digit's sum
// dropped by mask); sign() inverts the nonce by Fermat. Nothing branches on
// a secret; the verdicts that are returned (the point at infinity, r = 0)
// are declassified. verify() and the subgroup check work on public values
// in variable time (width-5 NAF for u2 Q, the base tables for u1 G; r is
// compared with X / Z as r Z, no inversion).
//
// Owns: its constants. Thread: an engine is read-only once built and may be
//   used by several threads at once; the shared base tables are built under
//   a once-flag.
// Errors: none; invalid input gives false.
#pragma once

#include <memory>

#include "orv_array_ref.h"
#include "orv_types.h"

namespace orv::public_key_cryptography::ecc::hidden {

// The public constants of a curve as big-endian 32-bit words.
struct curve_words {
  array_const_ref<u32> p, a, b, gx, gy, n;
};

class engine {
 public:
  virtual ~engine() = default;

  i32 field_bytes() const noexcept { return field_bytes_; }   // L
  i32 scalar_bytes() const noexcept { return scalar_bytes_; }  // S
  i32 field_bits() const noexcept { return field_bits_; }
  i32 order_bits() const noexcept { return order_bits_; }

  // Field prime, coefficients and order, big-endian (L, L, L, S bytes).
  virtual void constants(array_ref<u8> p, array_ref<u8> a, array_ref<u8> b, array_ref<u8> n) const = 0;
  // The base point.
  virtual void base_point(array_ref<u8> x, array_ref<u8> y) const = 0;

  // Whether the value (any length, big-endian) is below p / n.
  virtual bool is_field_element(array_const_ref<u8> value) const = 0;
  virtual bool is_scalar(array_const_ref<u8> value) const = 0;  // 0 < value < n, constant time
  // x < p, y < p and y^2 = x^3 + a x + b.
  virtual bool is_on_curve(array_const_ref<u8> x, array_const_ref<u8> y) const = 0;
  // y := the root of x^3 + a x + b whose low bit is `parity`; false when x
  // is not the abscissa of a point.
  virtual bool decompress(array_const_ref<u8> x, u32 parity, array_ref<u8> y) const = 0;
  // The discriminant 4 a^3 + 27 b^2 is not 0 mod p.
  virtual bool is_smooth() const = 0;

  // (x, y) := k P for a point on the curve and a secret scalar below n (or
  // equal to n); false when the result is the point at infinity.
  virtual bool multiply(array_ref<u8> x, array_ref<u8> y, array_const_ref<u8> px, array_const_ref<u8> py,
                        array_const_ref<u8> k) const = 0;
  // (x, y) := k G, k a secret scalar below n.
  virtual bool multiply_base(array_ref<u8> x, array_ref<u8> y, array_const_ref<u8> k) const = 0;
  // Whether n P is the point at infinity (public, variable time).
  virtual bool is_in_subgroup(array_const_ref<u8> px, array_const_ref<u8> py) const = 0;

  // ECDSA with a digest already cut to bits(n) bits (e, S bytes), the
  // private scalar d and the nonce k (both in [1, n - 1]): r and s in S
  // bytes; false when r or s came out 0 (draw another nonce).
  virtual bool sign(array_ref<u8> r, array_ref<u8> s, array_const_ref<u8> e, array_const_ref<u8> d,
                    array_const_ref<u8> k) const = 0;
  // ECDSA verification (r and s already known to be in [1, n - 1]).
  virtual bool verify(array_const_ref<u8> r, array_const_ref<u8> s, array_const_ref<u8> e,
                      array_const_ref<u8> qx, array_const_ref<u8> qy) const = 0;

 protected:
  i32 field_bytes_ = 0;
  i32 scalar_bytes_ = 0;
  i32 field_bits_ = 0;
  i32 order_bits_ = 0;
};

// An engine for the curve, or null when p or n is even, below 3 or wider
// than 576 bits. `named` (1 to 22, else 0) selects the process-wide base
// table of that curve; other curves multiply G like any point.
std::unique_ptr<engine> make_engine(const curve_words& words, u32 named);

}  // namespace orv::public_key_cryptography::ecc::hidden
