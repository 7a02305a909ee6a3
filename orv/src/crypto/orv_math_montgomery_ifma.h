// orv_math_montgomery_ifma.h: the exponentiations of orv_math_montgomery.h
// on processors with AVX-512 IFMA (52-bit multiply-add on eight lanes).
//
// Numbers are re-cut into 52-bit limbs, eight to a vector. A product is an
// "almost Montgomery multiplication" (Gueron and Krasnov) in radix 2^52:
// R' = 2^(52 L) with 52 L >= bits + 2 and >= 64 * (64-bit limbs), so that
// inputs and outputs below 2m stay below 2m and R'^2 mod m follows from the
// scalar R^2 mod m by doublings. Each product runs L rounds of: add a * b_i,
// add m * y_i (y_i chosen to clear the lowest lane), shift one lane down,
// add the high halves; the lanes are normalised to 52 bits afterwards. An
// exponentiation converts its base in, runs the same fixed-window ladder as
// the scalar code (table lookups read every entry) and converts back; the
// results are bit-identical to the scalar path. pair() runs two
// exponentiations interleaved (the CRT halves of an RSA private operation),
// which hides the latency of each round behind the other.
//
// Used only when cpu::use_ifma() is true and the modulus has 512 to 4096
// bits (a pair: both of 512 to 3072 bits); callers ask served() first.
// Constant time as the scalar path: no branch or address depends on the
// operands, only on the sizes and, for public(), on the public exponent.
// Thread: thread-safe (no state).
#pragma once

#include "orv_math_montgomery.h"

namespace orv::math::montgomery::ifma {

// Whether this path takes a modulus of `bits` bits (one, or two as a pair).
bool served(i32 bits) noexcept;
bool served_pair(i32 bits1, i32 bits2) noexcept;

// As modulus::power() and modulus::power_public(): a and out in the scalar
// Montgomery form of m.
void power(const modulus& m, limb* out, const limb* a, const limb* e, i32 e_limbs, i32 bits) noexcept;
void power_public(const modulus& m, limb* out, const limb* a, const limb* e, i32 e_limbs) noexcept;
// Two powers at once, each with its own modulus, base and exponent; the
// exponents are scanned over max(bits1, bits2) bits.
void pair(const modulus& m1, limb* out1, const limb* a1, const limb* e1, i32 e1_limbs, i32 bits1, const modulus& m2,
          limb* out2, const limb* a2, const limb* e2, i32 e2_limbs, i32 bits2) noexcept;

}  // namespace orv::math::montgomery::ifma
