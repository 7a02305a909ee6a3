// orv_amrwb_fixed.h: the 16/32-bit fixed-point operators of the AMR-WB
// decoder. They are the basic operators of the 3GPP fixed-point speech
// codecs (saturating add, subtract, multiply, shift, round, normalise,
// divide) with the exact rounding of the opencore-amrwb decoder that our
// output must equal sample for sample, and the table-driven functions built
// on them (1/sqrt, 2^x, log2, dot product).
// Where the peer computes in plain 32-bit arithmetic (filters that cannot
// overflow with valid input), the wrapping is made explicit with unsigned
// arithmetic, so that no input, however hostile, is undefined behaviour.
// Thread: thread-safe (pure functions).
// Errors: none; every input gives a defined result.
#pragma once

#include <bit>

#include "orv_amrwb_decoder_tables.h"
#include "orv_types.h"

namespace orv::amrwb_fixed {

inline constexpr i32 kMax32 = 0x7fffffff;
inline constexpr i32 kMin32 = -0x7fffffff - 1;

inline i16 saturate(i32 x) noexcept {
  return x > 32767 ? i16{32767} : x < -32768 ? i16{-32768} : static_cast<i16>(x);
}
inline i32 saturate32(i64 x) noexcept {
  return x > kMax32 ? kMax32 : x < kMin32 ? kMin32 : static_cast<i32>(x);
}
// Two's complement wrapping, as the peer's plain int arithmetic behaves.
inline i32 wrap(i64 x) noexcept { return static_cast<i32>(static_cast<u32>(static_cast<u64>(x))); }
inline i32 wrap_shl(i32 x, i32 n) noexcept { return static_cast<i32>(static_cast<u32>(x) << n); }

inline i16 add(i16 a, i16 b) noexcept { return saturate(i32{a} + b); }
inline i16 sub(i16 a, i16 b) noexcept { return saturate(i32{a} - b); }
inline i16 negate(i16 a) noexcept { return a == -32768 ? i16{32767} : static_cast<i16>(-a); }
// (a * b) >> 15, saturated (only -1 * -1 saturates).
inline i16 mult(i16 a, i16 b) noexcept { return saturate((i32{a} * b) >> 15); }
inline i16 mult_round(i16 a, i16 b) noexcept { return saturate((i32{a} * b + 0x4000) >> 15); }

inline i32 add32(i32 a, i32 b) noexcept { return saturate32(i64{a} + b); }
inline i32 sub32(i32 a, i32 b) noexcept { return saturate32(i64{a} - b); }
// 2 * a * b, saturated.
inline i32 mul32(i16 a, i16 b) noexcept {
  const i32 product = i32{a} * b;
  return product == 0x40000000 ? kMax32 : product * 2;
}
inline i32 mac32(i32 acc, i16 a, i16 b) noexcept { return add32(acc, mul32(a, b)); }
inline i32 msu32(i32 acc, i16 a, i16 b) noexcept { return sub32(acc, mul32(a, b)); }

inline i16 high(i32 x) noexcept { return static_cast<i16>(x >> 16); }
inline i32 deposit_high(i16 x) noexcept { return wrap_shl(x, 16); }
// Rounds to the high half; the peer adds 0x8000 without saturation.
inline i16 round(i32 x) noexcept {
  if (x == kMax32) return 32767;
  return high(wrap(i64{x} + 0x8000));
}
// round(x << 1) with saturation of the shift.
inline i16 shl1_round(i32 x) noexcept {
  if (((x << 1) >> 1) == x) return static_cast<i16>((i64{x} + 0x4000) >> 15);
  return static_cast<i16>(((x >> 31) ^ kMax32) >> 16);
}

// Shifts as the peer's operators do: a left shift saturates, a right shift
// takes the count modulo 16.
inline i16 shl(i16 a, i16 n) noexcept {
  if (n < 0) return static_cast<i16>(a >> ((-n) & 15));
  n = static_cast<i16>(n & 15);
  const i16 out = static_cast<i16>(wrap_shl(a, n));
  if ((out >> n) != a) return static_cast<i16>((a >> 15) ^ 32767);
  return out;
}
inline i32 shl32(i32 a, i16 n) noexcept {
  if (n > 0) {
    if (n > 31) return a == 0 ? 0 : (a >> 31) ^ kMax32;
    const i32 out = wrap_shl(a, n);
    if ((out >> n) != a) return (a >> 31) ^ kMax32;
    return out;
  }
  return a >> ((-n) & 15);
}
inline i32 shr32(i32 a, i16 n) noexcept {
  if (n >= 0) return a >> (n & 31);
  const i32 count = (-n) & 31;
  const i32 out = wrap_shl(a, count);
  if ((out >> count) != a) return (a >> 31) ^ kMax32;
  return out;
}
// var1 >> var2 rounded (the peer's shr_rnd).
inline i16 shr_round(i16 a, i16 n) noexcept {
  i16 out = static_cast<i16>(a >> (n & 15));
  if (n != 0 && (a & (1 << (n - 1))) != 0) ++out;
  return out;
}

// Left shifts that normalise x: for x > 0 the count of redundant sign bits;
// for x <= 0 the value the peer's table gives (only its low 4 bits count).
inline i16 normalize(i32 x) noexcept {
  if (x > 0) return static_cast<i16>(std::countl_zero(static_cast<u32>(x)) - 1);
  const i32 low = x & 0xf;
  if (low == 1) return 30;
  if (low == 2 || low == 3) return 29;
  if (low >= 4 && low <= 7) return 28;
  return 27;
}
inline i16 normalize16(i16 x) noexcept { return static_cast<i16>(normalize(x) - 16); }

// a / b in Q15 for 0 <= a <= b; 0 outside that range.
inline i16 divide(i16 a, i16 b) noexcept {
  if (a > b || a <= 0) return 0;
  if (a == b) return 32767;
  return static_cast<i16>((i32{a} << 15) / b);
}

// Double precision format: x = hi << 16 + lo << 1.
struct dpf {
  i16 hi;
  i16 lo;
};
inline dpf to_dpf(i32 x) noexcept {
  const i16 hi = high(x);
  return {hi, static_cast<i16>(wrap(i64{x} - (i64{hi} << 16)) >> 1)};
}
inline i32 mul_dpf_16(dpf x, i16 n) noexcept { return wrap((i64{x.hi} * n + ((i32{x.lo} * n) >> 15)) * 2); }
inline i32 mul_dpf(dpf x, dpf y) noexcept {
  i32 out = mul32(x.hi, y.hi);
  out = mac32(out, mult(x.hi, y.lo), 1);
  return mac32(out, mult(x.lo, y.hi), 1);
}
// (a * (b << 16)) >> 32.
inline i32 mul_32_16(i32 a, i16 b) noexcept { return static_cast<i32>((i64{a} * b) >> 16); }

inline i32 clamp_index(i32 i, i32 last) noexcept { return i < 0 ? 0 : i > last ? last : i; }

// 1/sqrt(frac * 2^exp) as a normalised fraction and exponent; a value <= 0
// gives 1.0 (0x7fffffff, exponent 0).
inline void inverse_sqrt(i32& frac, i16& exp) noexcept {
  if (frac <= 0) {
    exp = 0;
    frac = kMax32;
    return;
  }
  if ((exp & 1) == 1) frac >>= 1;
  exp = negate(static_cast<i16>((exp - 1) >> 1));
  frac >>= 9;
  // A normalised input gives 0 to 47; the clamp keeps any other in the table.
  const i32 i = clamp_index(high(frac) - 16, 47);
  frac >>= 1;
  const i16 a = static_cast<i16>(static_cast<i16>(frac) & 0x7fff);
  const i16* table = amrwb_tables::inverse_sqrt;
  frac = deposit_high(table[i]);
  frac = msu32(frac, static_cast<i16>(table[i] - table[i + 1]), a);
}
inline i32 inverse_sqrt(i32 x) noexcept {
  i16 exp = normalize(x);
  x = wrap_shl(x, exp);
  exp = static_cast<i16>(31 - exp);
  inverse_sqrt(x, exp);
  return shl32(x, exp);
}

// 2^(exponent + fraction / 32768) in Q0, rounded.
inline i32 power2(i16 exponent, i16 fraction) noexcept {
  const i32 i = clamp_index(fraction >> 10, 31);
  const i16 a = static_cast<i16>((fraction << 5) & 0x7fff);
  const i16* table = amrwb_tables::power2;
  i32 x = i32{table[i]} << 15;
  x -= i32{static_cast<i16>(table[i] - table[i + 1])} * a;
  const i32 shift = 29 - exponent;
  if (shift > 0) x = (x >> shift) + ((x >> (shift - 1)) & 1);
  return x;
}

// log2(x) for x > 0 as integer part and Q15 fraction; 0 and 0 otherwise.
inline void log2(i32 x, i16& exponent, i16& fraction) noexcept {
  const i16 exp = normalize(x);
  x = shl32(x, exp);
  if (x <= 0) {
    exponent = 0;
    fraction = 0;
    return;
  }
  exponent = static_cast<i16>(30 - exp);
  x >>= 9;
  const i32 i = clamp_index(high(x) - 32, 31);
  x >>= 1;
  const i16 a = static_cast<i16>(static_cast<i16>(x) & 0x7fff);
  const i16* table = amrwb_tables::log2;
  i32 y = deposit_high(table[i]);
  y = msu32(y, static_cast<i16>(table[i] - table[i + 1]), a);
  fraction = high(y);
}

// Sum of 2 * x[i] * y[i] plus 1, saturating, normalised; `exp` gets 30 minus
// the normalising shift. `count` is a multiple of 8.
inline i32 dot_product(const i16* x, const i16* y, i32 count, i16& exp) noexcept {
  i32 sum = 1;
  for (i32 i = 0; i < count; ++i) sum = mac32(sum, x[i], y[i]);
  const i16 shift = normalize(sum);
  exp = static_cast<i16>(30 - shift);
  return wrap_shl(sum, shift);
}

}  // namespace orv::amrwb_fixed
