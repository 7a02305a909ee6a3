// orv_ecc_field.h: the prime fields under the elliptic-curve code, in
// fixed-width Montgomery form: `field<N>` works on elements of exactly N
// 64-bit limbs (least significant first, as in orv_math_montgomery.h),
// N fixed at compile time so that every loop unrolls. One object serves the
// coordinates (modulo the field prime p) and one the scalars (modulo the
// group order n); both of a curve use the same N.
//
// `field<4, true>` is the same object for the P-256 prime
// p = 2^256 - 2^224 + 2^192 + 2^96 - 1 only: as p = -1 mod 2^64, the
// Montgomery factor of each reduction step is the low word itself, and as
// p's low words are 2^64 - 1, 2^32 - 1 and 0, adding that factor times p
// takes two shifts and one product; squaring computes each cross product
// once (namespace p256 below). On x86-64 its operations, and the product of
// every other four-limb field (mul4), are straight-line assembly. Same
// results, no branch either.
//
// Constant time: mul(), add(), subtract(), select() and the conversions run
// the same instructions and touch the same addresses whatever the element
// values; power() and invert() scan a public exponent (invert() is Fermat's
// a^(m-2)), so they are constant time in the base. sqrt() and the
// comparisons named *_public branch on their values and serve public data
// only (points being decoded, signatures being verified).
//
// Owns: its constants. Thread: thread-compatible (read-only once set up).
// Errors: none; set_up() answers false for a modulus it cannot serve.
#pragma once

#include "orv_array_ref.h"
#include "orv_constant_time.h"
#include "orv_cpu.h"
#include "orv_math_montgomery.h"
#include "orv_types.h"

namespace orv::public_key_cryptography::ecc::hidden {

using limb = math::montgomery::limb;
__extension__ typedef unsigned __int128 wide_limb;

// The widest field: secp521r1 (9 limbs).
inline constexpr i32 max_limbs = 9;

// The P-256 prime, least significant limb first.
inline constexpr limb p256_prime[4] = {0xffffffffffffffffULL, 0x00000000ffffffffULL, 0, 0xffffffff00000001ULL};

// The arithmetic of the P-256 field, for `field<4, true>`: elements below p
// in Montgomery form (R = 2^256), results fully reduced, out may alias
// either operand. On x86-64 the four operations are straight-line assembly
// (carry chains in ADC/SBB, MULQ only, so no processor check), elsewhere
// the portable forms below; both give the same values and neither branches
// nor indexes memory on them (the final choices are CMOV or masks).
namespace p256 {

// out := the value sum (4 limbs and a carry word of 0 or 1, below 2p)
// minus p once unless that borrows past the carry.
inline void subtract_once_portable(limb* out, const limb* sum, limb carry) noexcept {
  limb reduced[4];
  limb borrow = 0;
#pragma GCC unroll 4
  for (int j = 0; j < 4; ++j) {
    const wide_limb d = static_cast<wide_limb>(sum[j]) - p256_prime[j] - borrow;
    reduced[j] = static_cast<limb>(d);
    borrow = static_cast<limb>(d >> 64) & 1;
  }
  const limb keep = 0 - constant_time::value_barrier(borrow & (carry ^ 1));
#pragma GCC unroll 4
  for (int j = 0; j < 4; ++j) out[j] = (sum[j] & keep) | (reduced[j] & ~keep);
}

// out := t 2^-256 mod p for t = a b (8 limbs, a, b < p). Montgomery's
// reduction of the low half: with f the lowest limb, t + f p clears it
// since p = -1 mod 2^64, and f p = f 2^96 - f + f p_3 2^192 adds f 2^32 at
// limb 1 (f 2^96 - f cancels the low limb into a carry of f). The low half
// reduced is at most p; adding the high half (< p) leaves less than 2p.
inline void reduce_portable(limb* out, const limb* t) noexcept {
  limb r0 = t[0], r1 = t[1], r2 = t[2], r3 = t[3];
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    const limb f = r0;
    wide_limb s = static_cast<wide_limb>(r1) + (f << 32);
    const limb n0 = static_cast<limb>(s);
    s = static_cast<wide_limb>(r2) + (f >> 32) + static_cast<limb>(s >> 64);
    const limb n1 = static_cast<limb>(s);
    const wide_limb product = static_cast<wide_limb>(f) * p256_prime[3];
    s = static_cast<wide_limb>(r3) + static_cast<limb>(product) + static_cast<limb>(s >> 64);
    const limb n2 = static_cast<limb>(s);
    const limb n3 = static_cast<limb>(product >> 64) + static_cast<limb>(s >> 64);
    r0 = n0;
    r1 = n1;
    r2 = n2;
    r3 = n3;
  }
  const limb r[4] = {r0, r1, r2, r3};
  limb sum[4];
  limb carry = 0;
#pragma GCC unroll 4
  for (int j = 0; j < 4; ++j) {
    const wide_limb s = static_cast<wide_limb>(r[j]) + t[4 + j] + carry;
    sum[j] = static_cast<limb>(s);
    carry = static_cast<limb>(s >> 64);
  }
  subtract_once_portable(out, sum, carry);
}

inline void mul_portable(limb* out, const limb* a, const limb* b) noexcept {
  limb t[8];
  limb carry = 0;
#pragma GCC unroll 4
  for (int j = 0; j < 4; ++j) {
    const wide_limb s = static_cast<wide_limb>(a[j]) * b[0] + carry;
    t[j] = static_cast<limb>(s);
    carry = static_cast<limb>(s >> 64);
  }
  t[4] = carry;
#pragma GCC unroll 4
  for (int i = 1; i < 4; ++i) {
    carry = 0;
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
      const wide_limb s = static_cast<wide_limb>(a[j]) * b[i] + t[i + j] + carry;
      t[i + j] = static_cast<limb>(s);
      carry = static_cast<limb>(s >> 64);
    }
    t[i + 4] = carry;
  }
  reduce_portable(out, t);
}

// The cross products a_i a_j (i < j) once, doubled, plus the squares.
inline void square_portable(limb* out, const limb* a) noexcept {
  limb t[8] = {};
#pragma GCC unroll 4
  for (int i = 0; i < 3; ++i) {
    limb carry = 0;
#pragma GCC unroll 4
    for (int j = i + 1; j < 4; ++j) {
      const wide_limb s = static_cast<wide_limb>(a[j]) * a[i] + t[i + j] + carry;
      t[i + j] = static_cast<limb>(s);
      carry = static_cast<limb>(s >> 64);
    }
    t[i + 4] = carry;
  }
  t[7] = t[6] >> 63;
#pragma GCC unroll 8
  for (int j = 6; j > 0; --j) t[j] = (t[j] << 1) | (t[j - 1] >> 63);
  t[0] <<= 1;
  limb carry = 0;
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    const wide_limb square_i = static_cast<wide_limb>(a[i]) * a[i];
    wide_limb s = static_cast<wide_limb>(t[2 * i]) + static_cast<limb>(square_i) + carry;
    t[2 * i] = static_cast<limb>(s);
    s = static_cast<wide_limb>(t[2 * i + 1]) + static_cast<limb>(square_i >> 64) + static_cast<limb>(s >> 64);
    t[2 * i + 1] = static_cast<limb>(s);
    carry = static_cast<limb>(s >> 64);
  }
  reduce_portable(out, t);
}

inline void add_portable(limb* out, const limb* a, const limb* b) noexcept {
  limb sum[4];
  limb carry = 0;
#pragma GCC unroll 4
  for (int j = 0; j < 4; ++j) {
    const wide_limb s = static_cast<wide_limb>(a[j]) + b[j] + carry;
    sum[j] = static_cast<limb>(s);
    carry = static_cast<limb>(s >> 64);
  }
  subtract_once_portable(out, sum, carry);
}

inline void subtract_portable(limb* out, const limb* a, const limb* b) noexcept {
  limb difference[4];
  limb borrow = 0;
#pragma GCC unroll 4
  for (int j = 0; j < 4; ++j) {
    const wide_limb d = static_cast<wide_limb>(a[j]) - b[j] - borrow;
    difference[j] = static_cast<limb>(d);
    borrow = static_cast<limb>(d >> 64) & 1;
  }
  const limb mask = 0 - constant_time::value_barrier(borrow);
  limb carry = 0;
#pragma GCC unroll 4
  for (int j = 0; j < 4; ++j) {
    const wide_limb s = static_cast<wide_limb>(difference[j]) + (p256_prime[j] & mask) + carry;
    out[j] = static_cast<limb>(s);
    carry = static_cast<limb>(s >> 64);
  }
}

#if defined(__x86_64__)
using four_limbs = limb[4];

// The short operations are inlined into the point formulas: a call costs
// about as much as the addition itself.
#define ORV_P256_INLINE inline __attribute__((always_inline))

ORV_P256_INLINE void add(limb* out, const limb* a, const limb* b) noexcept {
  limb r0, r1, r2, r3, s0, s1, s2, s3, carry;
  asm("movq 0(%[a]), %[r0]\n\t"
      "movq 8(%[a]), %[r1]\n\t"
      "movq 16(%[a]), %[r2]\n\t"
      "movq 24(%[a]), %[r3]\n\t"
      "xorl %k[c], %k[c]\n\t"
      "addq 0(%[b]), %[r0]\n\t"
      "adcq 8(%[b]), %[r1]\n\t"
      "adcq 16(%[b]), %[r2]\n\t"
      "adcq 24(%[b]), %[r3]\n\t"
      "adcq $0, %[c]\n\t"
      "movq %[r0], %[s0]\n\t"
      "movq %[r1], %[s1]\n\t"
      "movq %[r2], %[s2]\n\t"
      "movq %[r3], %[s3]\n\t"
      "subq $-1, %[s0]\n\t"  // the sum minus p
      "sbbq %[p1], %[s1]\n\t"
      "sbbq $0, %[s2]\n\t"
      "sbbq %[p3], %[s3]\n\t"
      "sbbq $0, %[c]\n\t"  // borrows past the carry: the sum was below p
      "cmovcq %[r0], %[s0]\n\t"
      "cmovcq %[r1], %[s1]\n\t"
      "cmovcq %[r2], %[s2]\n\t"
      "cmovcq %[r3], %[s3]\n\t"
      : [r0] "=&r"(r0), [r1] "=&r"(r1), [r2] "=&r"(r2), [r3] "=&r"(r3), [s0] "=&r"(s0), [s1] "=&r"(s1),
        [s2] "=&r"(s2), [s3] "=&r"(s3), [c] "=&r"(carry)
      : [a] "r"(a), [b] "r"(b), "m"(*reinterpret_cast<const four_limbs*>(a)),
        "m"(*reinterpret_cast<const four_limbs*>(b)), [p1] "m"(p256_prime[1]), [p3] "m"(p256_prime[3])
      : "cc");
  out[0] = s0;
  out[1] = s1;
  out[2] = s2;
  out[3] = s3;
}

ORV_P256_INLINE void subtract(limb* out, const limb* a, const limb* b) noexcept {
  limb r0, r1, r2, r3, mask, m1, m3;
  asm("movq 0(%[a]), %[r0]\n\t"
      "movq 8(%[a]), %[r1]\n\t"
      "movq 16(%[a]), %[r2]\n\t"
      "movq 24(%[a]), %[r3]\n\t"
      "subq 0(%[b]), %[r0]\n\t"
      "sbbq 8(%[b]), %[r1]\n\t"
      "sbbq 16(%[b]), %[r2]\n\t"
      "sbbq 24(%[b]), %[r3]\n\t"
      "sbbq %[mask], %[mask]\n\t"  // all ones when a < b
      "movq %[mask], %[m1]\n\t"
      "movq %[mask], %[m3]\n\t"
      "andq %[p1], %[m1]\n\t"
      "andq %[p3], %[m3]\n\t"
      "addq %[mask], %[r0]\n\t"  // then add p back
      "adcq %[m1], %[r1]\n\t"
      "adcq $0, %[r2]\n\t"
      "adcq %[m3], %[r3]\n\t"
      : [r0] "=&r"(r0), [r1] "=&r"(r1), [r2] "=&r"(r2), [r3] "=&r"(r3), [mask] "=&r"(mask), [m1] "=&r"(m1),
        [m3] "=&r"(m3)
      : [a] "r"(a), [b] "r"(b), "m"(*reinterpret_cast<const four_limbs*>(a)),
        "m"(*reinterpret_cast<const four_limbs*>(b)), [p1] "m"(p256_prime[1]), [p3] "m"(p256_prime[3])
      : "cc");
  out[0] = r0;
  out[1] = r1;
  out[2] = r2;
  out[3] = r3;
}

// The products below keep a six-word accumulator c0 .. c5 that rotates:
// row i adds b_i a into c(i) .. c(i+5) and one Montgomery step clears
// c(i), which is zeroed to become the next row's top word, so after four
// rows the value (below 2m) sits in c4 c5 c0 c1 with c2 above it.
#define ORV_ZERO_ACCUMULATOR \
  "xorl %k[c0], %k[c0]\n\t"  \
  "xorl %k[c1], %k[c1]\n\t"  \
  "xorl %k[c2], %k[c2]\n\t"  \
  "xorl %k[c3], %k[c3]\n\t"  \
  "xorl %k[c4], %k[c4]\n\t"  \
  "xorl %k[c5], %k[c5]\n\t"

// c0 .. c5 += t0 v (v the four limbs at operand `vector`) with MULQ.
#define ORV_MULQ_ADD(vector, c0, c1, c2, c3, c4, c5) \
  "movq %[t0], %%rax\n\t"                            \
  "mulq 0(%[" vector "])\n\t"                        \
  "addq %%rax, %[" #c0 "]\n\t"                       \
  "adcq $0, %%rdx\n\t"                               \
  "movq %%rdx, %[t1]\n\t"                            \
  "movq %[t0], %%rax\n\t"                            \
  "mulq 8(%[" vector "])\n\t"                        \
  "addq %[t1], %[" #c1 "]\n\t"                       \
  "adcq $0, %%rdx\n\t"                               \
  "addq %%rax, %[" #c1 "]\n\t"                       \
  "adcq $0, %%rdx\n\t"                               \
  "movq %%rdx, %[t1]\n\t"                            \
  "movq %[t0], %%rax\n\t"                            \
  "mulq 16(%[" vector "])\n\t"                       \
  "addq %[t1], %[" #c2 "]\n\t"                       \
  "adcq $0, %%rdx\n\t"                               \
  "addq %%rax, %[" #c2 "]\n\t"                       \
  "adcq $0, %%rdx\n\t"                               \
  "movq %%rdx, %[t1]\n\t"                            \
  "movq %[t0], %%rax\n\t"                            \
  "mulq 24(%[" vector "])\n\t"                       \
  "addq %[t1], %[" #c3 "]\n\t"                       \
  "adcq $0, %%rdx\n\t"                               \
  "addq %%rax, %[" #c3 "]\n\t"                       \
  "adcq %%rdx, %[" #c4 "]\n\t"                       \
  "adcq $0, %[" #c5 "]\n\t"

// c0 .. c5 += rdx v with MULX (flags untouched) and two carry chains:
// ADCX the low halves (CF), ADOX the high halves (OF).
#define ORV_MULX_ADD(vector, c0, c1, c2, c3, c4, c5) \
  "xorl %k[t0], %k[t0]\n\t"                          \
  "mulxq 0(%[" vector "]), %[t1], %%rax\n\t"         \
  "adcxq %[t1], %[" #c0 "]\n\t"                      \
  "adoxq %%rax, %[" #c1 "]\n\t"                      \
  "mulxq 8(%[" vector "]), %[t1], %%rax\n\t"         \
  "adcxq %[t1], %[" #c1 "]\n\t"                      \
  "adoxq %%rax, %[" #c2 "]\n\t"                      \
  "mulxq 16(%[" vector "]), %[t1], %%rax\n\t"        \
  "adcxq %[t1], %[" #c2 "]\n\t"                      \
  "adoxq %%rax, %[" #c3 "]\n\t"                      \
  "mulxq 24(%[" vector "]), %[t1], %%rax\n\t"        \
  "adcxq %[t1], %[" #c3 "]\n\t"                      \
  "adoxq %%rax, %[" #c4 "]\n\t"                      \
  "adcxq %[t0], %[" #c4 "]\n\t"                      \
  "adoxq %[t0], %[" #c5 "]\n\t"                      \
  "adcxq %[t0], %[" #c5 "]\n\t"

// One P-256 Montgomery step for the lowest word f (c0 here): adds
// f p = f 2^96 - f + f p_3 2^192 (see reduce_portable), which clears c0 and
// carries into c1 .. c5; c0 is then zeroed.
#define ORV_P256_REDUCE(c0, c1, c2, c3, c4, c5) \
  "movq %[" #c0 "], %%rax\n\t"                  \
  "movq %[" #c0 "], %[t1]\n\t"                  \
  "shlq $32, %[" #c0 "]\n\t"                    \
  "mulq %[p3]\n\t"                              \
  "shrq $32, %[t1]\n\t"                         \
  "addq %[" #c0 "], %[" #c1 "]\n\t"             \
  "adcq %[t1], %[" #c2 "]\n\t"                  \
  "adcq %%rax, %[" #c3 "]\n\t"                  \
  "adcq %%rdx, %[" #c4 "]\n\t"                  \
  "adcq $0, %[" #c5 "]\n\t"                     \
  "xorl %k[" #c0 "], %k[" #c0 "]\n\t"

// The rows: b_i times a, then the reduction step (P-256's, or f = c0
// (-m^-1) times m added in full, -m^-1 being the word after m).
#define ORV_P256_MULQ_ROW(bi, c0, c1, c2, c3, c4, c5) \
  "movq " bi "(%[b]), %[t0]\n\t"                     \
  ORV_MULQ_ADD("a", c0, c1, c2, c3, c4, c5)          \
  ORV_P256_REDUCE(c0, c1, c2, c3, c4, c5)
#define ORV_P256_MULX_ROW(bi, c0, c1, c2, c3, c4, c5) \
  "movq " bi "(%[b]), %%rdx\n\t"                     \
  ORV_MULX_ADD("a", c0, c1, c2, c3, c4, c5)          \
  ORV_P256_REDUCE(c0, c1, c2, c3, c4, c5)
#define ORV_MUL4Q_ROW(bi, c0, c1, c2, c3, c4, c5) \
  "movq " bi "(%[b]), %[t0]\n\t"                 \
  ORV_MULQ_ADD("a", c0, c1, c2, c3, c4, c5)      \
  "movq %[" #c0 "], %[t0]\n\t"                   \
  "imulq 32(%[m]), %[t0]\n\t"                    \
  ORV_MULQ_ADD("m", c0, c1, c2, c3, c4, c5)      \
  "xorl %k[" #c0 "], %k[" #c0 "]\n\t"
#define ORV_MUL4X_ROW(bi, c0, c1, c2, c3, c4, c5) \
  "movq " bi "(%[b]), %%rdx\n\t"                 \
  ORV_MULX_ADD("a", c0, c1, c2, c3, c4, c5)      \
  "movq %[" #c0 "], %%rdx\n\t"                   \
  "imulq 32(%[m]), %%rdx\n\t"                    \
  ORV_MULX_ADD("m", c0, c1, c2, c3, c4, c5)      \
  "xorl %k[" #c0 "], %k[" #c0 "]\n\t"
#define ORV_FOUR_ROWS(ROW)          \
  ROW("0", c0, c1, c2, c3, c4, c5)  \
  ROW("8", c1, c2, c3, c4, c5, c0)  \
  ROW("16", c2, c3, c4, c5, c0, c1) \
  ROW("24", c3, c4, c5, c0, c1, c2)

// The value c4 c5 c0 c1 (top c2) minus the modulus m0 .. m3 (operands),
// unless that borrows.
#define ORV_SUBTRACT_ONCE(m0, m1, m2, m3) \
  "movq %[c4], %[t0]\n\t"                 \
  "movq %[c5], %[t1]\n\t"                 \
  "movq %[c0], %%rax\n\t"                 \
  "movq %[c1], %%rdx\n\t"                 \
  "subq " m0 ", %[c4]\n\t"                \
  "sbbq " m1 ", %[c5]\n\t"                \
  "sbbq " m2 ", %[c0]\n\t"                \
  "sbbq " m3 ", %[c1]\n\t"                \
  "sbbq $0, %[c2]\n\t"                    \
  "cmovcq %[t0], %[c4]\n\t"               \
  "cmovcq %[t1], %[c5]\n\t"               \
  "cmovcq %%rax, %[c0]\n\t"               \
  "cmovcq %%rdx, %[c1]\n\t"

// Thirteen registers leave none for memory operands: the reads of a, b and
// m are covered by the "memory" clobber.
#define ORV_ROTATING_PRODUCT(ROW, m0, m1, m2, m3, ...)                                            \
  limb c0, c1, c2, c3, c4, c5, t0, t1, rax, rdx;                                                 \
  asm(ORV_ZERO_ACCUMULATOR ORV_FOUR_ROWS(ROW) ORV_SUBTRACT_ONCE(m0, m1, m2, m3)                  \
      : [c0] "=&r"(c0), [c1] "=&r"(c1), [c2] "=&r"(c2), [c3] "=&r"(c3), [c4] "=&r"(c4),           \
        [c5] "=&r"(c5), [t0] "=&r"(t0), [t1] "=&r"(t1), "=&a"(rax), "=&d"(rdx)                    \
      : __VA_ARGS__                                                                               \
      : "cc", "memory");                                                                          \
  out[0] = c4;                                                                                    \
  out[1] = c5;                                                                                    \
  out[2] = c0;                                                                                    \
  out[3] = c1

// Montgomery products, reduction interleaved with the rows (CIOS).
inline void mul_mulq(limb* out, const limb* a, const limb* b) noexcept {
  ORV_ROTATING_PRODUCT(ORV_P256_MULQ_ROW, "$-1", "%[p1]", "$0", "%[p3]", [a] "r"(a), [b] "r"(b),
                       [p1] "m"(p256_prime[1]), [p3] "m"(p256_prime[3]));
}
// The same with MULX, ADCX and ADOX (BMI2 and ADX; mul() checks).
inline void mul_mulx(limb* out, const limb* a, const limb* b) noexcept {
  ORV_ROTATING_PRODUCT(ORV_P256_MULX_ROW, "$-1", "%[p1]", "$0", "%[p3]", [a] "r"(a), [b] "r"(b),
                       [p1] "m"(p256_prime[1]), [p3] "m"(p256_prime[3]));
}

inline void mul(limb* out, const limb* a, const limb* b) noexcept {
  if (cpu::use_mulx()) {
    mul_mulx(out, a, b);
  } else {
    mul_mulq(out, a, b);
  }
}

// One Montgomery step of the separated reduction: the four-limb value
// f r1 r2 r3 plus f p, shifted down a limb, lands in r1 r2 r3 f.
#define ORV_P256_REDUCE_LOW(f, r1, r2, r3) \
  "movq %[" #f "], %%rax\n\t"              \
  "movq %[" #f "], %[t0]\n\t"              \
  "shlq $32, %[" #f "]\n\t"                \
  "mulq %[p3]\n\t"                         \
  "shrq $32, %[t0]\n\t"                    \
  "addq %[" #f "], %[" #r1 "]\n\t"         \
  "adcq %[t0], %[" #r2 "]\n\t"             \
  "adcq %%rax, %[" #r3 "]\n\t"             \
  "adcq $0, %%rdx\n\t"                     \
  "movq %%rdx, %[" #f "]\n\t"

// The product c0 .. c7 reduced into c0 .. c3: four Montgomery steps on
// the low half (it rotates back into c0 .. c3), plus the high half, then
// minus p unless that borrows (t0 takes the carry).
#define ORV_P256_SQUARE_REDUCE \
  ORV_P256_REDUCE_LOW(c0, c1, c2, c3) \
  ORV_P256_REDUCE_LOW(c1, c2, c3, c0) \
  ORV_P256_REDUCE_LOW(c2, c3, c0, c1) \
  ORV_P256_REDUCE_LOW(c3, c0, c1, c2) \
  "xorl %k[t0], %k[t0]\n\t" \
  "addq %[c4], %[c0]\n\t" \
  "adcq %[c5], %[c1]\n\t" \
  "adcq %[c6], %[c2]\n\t" \
  "adcq %[c7], %[c3]\n\t" \
  "adcq $0, %[t0]\n\t" \
  "movq %[c0], %[c4]\n\t" \
  "movq %[c1], %[c5]\n\t" \
  "movq %[c2], %[c6]\n\t" \
  "movq %[c3], %[c7]\n\t" \
  "subq $-1, %[c0]\n\t" \
  "sbbq %[p1], %[c1]\n\t" \
  "sbbq $0, %[c2]\n\t" \
  "sbbq %[p3], %[c3]\n\t" \
  "sbbq $0, %[t0]\n\t" \
  "cmovcq %[c4], %[c0]\n\t" \
  "cmovcq %[c5], %[c1]\n\t" \
  "cmovcq %[c6], %[c2]\n\t" \
  "cmovcq %[c7], %[c3]\n\t"

// The square as the product (c0 .. c7) with each cross product formed once
// and doubled, then reduced as in reduce_portable.
inline void square_mulq(limb* out, const limb* a) noexcept {
  limb c0, c1, c2, c3, c4, c5, c6, c7, t0, rax, rdx;
  asm(  // cross products a_i a_j, i < j, into c1 .. c6
      "movq 8(%[a]), %%rax\n\t"
      "mulq 0(%[a])\n\t"
      "movq %%rax, %[c1]\n\t"
      "movq %%rdx, %[c2]\n\t"
      "movq 16(%[a]), %%rax\n\t"
      "mulq 0(%[a])\n\t"
      "addq %%rax, %[c2]\n\t"
      "adcq $0, %%rdx\n\t"
      "movq %%rdx, %[c3]\n\t"
      "movq 24(%[a]), %%rax\n\t"
      "mulq 0(%[a])\n\t"
      "addq %%rax, %[c3]\n\t"
      "adcq $0, %%rdx\n\t"
      "movq %%rdx, %[c4]\n\t"
      "movq 16(%[a]), %%rax\n\t"
      "mulq 8(%[a])\n\t"
      "addq %%rax, %[c3]\n\t"
      "adcq $0, %%rdx\n\t"
      "movq %%rdx, %[t0]\n\t"
      "movq 24(%[a]), %%rax\n\t"
      "mulq 8(%[a])\n\t"
      "addq %%rax, %[c4]\n\t"
      "adcq $0, %%rdx\n\t"
      "addq %[t0], %[c4]\n\t"
      "adcq $0, %%rdx\n\t"
      "movq %%rdx, %[c5]\n\t"
      "movq 24(%[a]), %%rax\n\t"
      "mulq 16(%[a])\n\t"
      "addq %%rax, %[c5]\n\t"
      "adcq $0, %%rdx\n\t"
      "movq %%rdx, %[c6]\n\t"
      // doubled
      "xorl %k[c7], %k[c7]\n\t"
      "addq %[c1], %[c1]\n\t"
      "adcq %[c2], %[c2]\n\t"
      "adcq %[c3], %[c3]\n\t"
      "adcq %[c4], %[c4]\n\t"
      "adcq %[c5], %[c5]\n\t"
      "adcq %[c6], %[c6]\n\t"
      "adcq $0, %[c7]\n\t"
      // plus the squares a_i^2 at limb 2 i
      "movq 0(%[a]), %%rax\n\t"
      "mulq %%rax\n\t"
      "movq %%rax, %[c0]\n\t"
      "movq %%rdx, %[t0]\n\t"
      "movq 8(%[a]), %%rax\n\t"
      "mulq %%rax\n\t"
      "addq %[t0], %[c1]\n\t"
      "adcq %%rax, %[c2]\n\t"
      "adcq $0, %%rdx\n\t"
      "movq %%rdx, %[t0]\n\t"
      "movq 16(%[a]), %%rax\n\t"
      "mulq %%rax\n\t"
      "addq %[t0], %[c3]\n\t"
      "adcq %%rax, %[c4]\n\t"
      "adcq $0, %%rdx\n\t"
      "movq %%rdx, %[t0]\n\t"
      "movq 24(%[a]), %%rax\n\t"
      "mulq %%rax\n\t"
      "addq %[t0], %[c5]\n\t"
      "adcq %%rax, %[c6]\n\t"
      "adcq %%rdx, %[c7]\n\t"
      ORV_P256_SQUARE_REDUCE
      : [c0] "=&r"(c0), [c1] "=&r"(c1), [c2] "=&r"(c2), [c3] "=&r"(c3), [c4] "=&r"(c4), [c5] "=&r"(c5),
        [c6] "=&r"(c6), [c7] "=&r"(c7), [t0] "=&r"(t0), "=&a"(rax), "=&d"(rdx)
      : [a] "r"(a), "m"(*reinterpret_cast<const four_limbs*>(a)), [p1] "m"(p256_prime[1]),
        [p3] "m"(p256_prime[3])
      : "cc");
  out[0] = c0;
  out[1] = c1;
  out[2] = c2;
  out[3] = c3;
}

// square_mulq with MULX, ADCX and ADOX (BMI2 and ADX; p256::square checks).
inline void square_mulx(limb* out, const limb* a) noexcept {
  limb c0, c1, c2, c3, c4, c5, c6, c7, t0, t1, rax, rdx;
  asm(  // cross products a_i a_j, i < j, into c1 .. c6 (c7 zero)
      "movq 0(%[a]), %%rdx\n\t"
      "mulxq 8(%[a]), %[c1], %[c2]\n\t"
      "mulxq 16(%[a]), %[t0], %[c3]\n\t"
      "mulxq 24(%[a]), %[t1], %[c4]\n\t"
      "addq %[t0], %[c2]\n\t"
      "adcq %[t1], %[c3]\n\t"
      "adcq $0, %[c4]\n\t"
      "movq 8(%[a]), %%rdx\n\t"
      "xorl %k[c7], %k[c7]\n\t"
      "mulxq 16(%[a]), %[t0], %[t1]\n\t"
      "adcxq %[t0], %[c3]\n\t"
      "adoxq %[t1], %[c4]\n\t"
      "mulxq 24(%[a]), %[t0], %[c5]\n\t"
      "adcxq %[t0], %[c4]\n\t"
      "adoxq %[c7], %[c5]\n\t"
      "adcxq %[c7], %[c5]\n\t"
      "movq 16(%[a]), %%rdx\n\t"
      "mulxq 24(%[a]), %[t0], %[c6]\n\t"
      "addq %[t0], %[c5]\n\t"
      "adcq $0, %[c6]\n\t"
      // doubled (CF chain) plus the squares a_i^2 at limb 2 i (OF chain)
      "xorl %k[t0], %k[t0]\n\t"
      "movq 0(%[a]), %%rdx\n\t"
      "mulxq %%rdx, %[c0], %[t1]\n\t"
      "adcxq %[c1], %[c1]\n\t"
      "adoxq %[t1], %[c1]\n\t"
      "movq 8(%[a]), %%rdx\n\t"
      "mulxq %%rdx, %[t0], %[t1]\n\t"
      "adcxq %[c2], %[c2]\n\t"
      "adoxq %[t0], %[c2]\n\t"
      "adcxq %[c3], %[c3]\n\t"
      "adoxq %[t1], %[c3]\n\t"
      "movq 16(%[a]), %%rdx\n\t"
      "mulxq %%rdx, %[t0], %[t1]\n\t"
      "adcxq %[c4], %[c4]\n\t"
      "adoxq %[t0], %[c4]\n\t"
      "adcxq %[c5], %[c5]\n\t"
      "adoxq %[t1], %[c5]\n\t"
      "movq 24(%[a]), %%rdx\n\t"
      "mulxq %%rdx, %[t0], %[t1]\n\t"
      "adcxq %[c6], %[c6]\n\t"
      "adoxq %[t0], %[c6]\n\t"
      "adcxq %[c7], %[c7]\n\t"
      "adoxq %[t1], %[c7]\n\t"  //
      ORV_P256_SQUARE_REDUCE
      : [c0] "=&r"(c0), [c1] "=&r"(c1), [c2] "=&r"(c2), [c3] "=&r"(c3), [c4] "=&r"(c4), [c5] "=&r"(c5),
        [c6] "=&r"(c6), [c7] "=&r"(c7), [t0] "=&r"(t0), [t1] "=&r"(t1), "=&a"(rax), "=&d"(rdx)
      : [a] "r"(a), [p1] "m"(p256_prime[1]), [p3] "m"(p256_prime[3])
      : "cc", "memory");  // "memory" for the reads of a: no register left for a memory operand
  out[0] = c0;
  out[1] = c1;
  out[2] = c2;
  out[3] = c3;
}
#undef ORV_P256_SQUARE_REDUCE
#undef ORV_P256_REDUCE_LOW

inline void square(limb* out, const limb* a) noexcept {
  if (cpu::use_mulx()) {
    square_mulx(out, a);
  } else {
    square_mulq(out, a);
  }
}
#undef ORV_P256_INLINE
#else
inline void add(limb* out, const limb* a, const limb* b) noexcept { add_portable(out, a, b); }
inline void subtract(limb* out, const limb* a, const limb* b) noexcept { subtract_portable(out, a, b); }
inline void mul(limb* out, const limb* a, const limb* b) noexcept { mul_portable(out, a, b); }
inline void square(limb* out, const limb* a) noexcept { square_portable(out, a); }
#endif

}  // namespace p256

#if defined(__x86_64__)
// The Montgomery product for any odd four-limb modulus (the group orders):
// CIOS as in p256::mul, each row's factor f = c0 (-m^-1) mod 2^64 times m
// added in full. `modulus` holds m_0 .. m_3 and then -m^-1 mod 2^64.
// a < 2^256, b < m; the result is fully reduced. Straight-line, no
// branch or index on the values.
inline void mul4_mulq(limb* out, const limb* a, const limb* b, const limb* modulus) noexcept {
  ORV_ROTATING_PRODUCT(ORV_MUL4Q_ROW, "0(%[m])", "8(%[m])", "16(%[m])", "24(%[m])", [a] "r"(a), [b] "r"(b),
                       [m] "r"(modulus));
}
// The same with MULX, ADCX and ADOX (BMI2 and ADX; mul4 checks).
inline void mul4_mulx(limb* out, const limb* a, const limb* b, const limb* modulus) noexcept {
  ORV_ROTATING_PRODUCT(ORV_MUL4X_ROW, "0(%[m])", "8(%[m])", "16(%[m])", "24(%[m])", [a] "r"(a), [b] "r"(b),
                       [m] "r"(modulus));
}
#undef ORV_ROTATING_PRODUCT
#undef ORV_SUBTRACT_ONCE
#undef ORV_FOUR_ROWS
#undef ORV_MUL4X_ROW
#undef ORV_MUL4Q_ROW
#undef ORV_P256_MULX_ROW
#undef ORV_P256_MULQ_ROW
#undef ORV_P256_REDUCE
#undef ORV_MULX_ADD
#undef ORV_MULQ_ADD
#undef ORV_ZERO_ACCUMULATOR

inline void mul4(limb* out, const limb* a, const limb* b, const limb* modulus) noexcept {
  if (cpu::use_mulx()) {
    mul4_mulx(out, a, b, modulus);
  } else {
    mul4_mulq(out, a, b, modulus);
  }
}
#endif

template <int N, bool kP256 = false>
class field {
  static_assert(!kP256 || N == 4, "the P-256 field has four limbs");

 public:
  // m odd, 3 <= m < 2^(64 N). False otherwise.
  [[nodiscard]] bool set_up(const limb* m) noexcept {
    if ((m[0] & 1) == 0 || bits_of(m) < 2) return false;
    if constexpr (kP256) {
      if (!equal_public(m, p256_prime)) return false;
    }
    for (int i = 0; i < N; ++i) m_[i] = m[i];
    bits_ = bits_of(m);
    // -m^-1 mod 2^64 by Newton's iteration (3, 6, ..., 96 correct bits).
    limb inverse = m[0];
    for (int i = 0; i < 5; ++i) inverse *= 2 - m[0] * inverse;
    m_[N] = 0 - inverse;  // -m^-1 mod 2^64
    // 1 doubled 64 N times is R mod m (the form of 1), doubled 64 N more
    // times R^2 mod m (the conversion factor).
    limb x[N] = {1};
    for (int i = 0; i < 64 * N; ++i) add(x, x, x);
    for (int i = 0; i < N; ++i) one_[i] = x[i];
    for (int i = 0; i < 64 * N; ++i) add(x, x, x);
    for (int i = 0; i < N; ++i) r2_[i] = x[i];
    for (int i = 0; i < N; ++i) two_[i] = 0;
    add(two_, one_, one_);
    return true;
  }

  // The N limbs of m, followed in memory by -m^-1 mod 2^64 (as mul4() reads it).
  const limb* modulus() const noexcept { return m_; }
  const limb* one() const noexcept { return one_; }
  i32 bits() const noexcept { return bits_; }

  // out := a b R^-1 mod m (CIOS). a may be any N-limb value when b < m (the
  // conversions use that); results are fully reduced. out may alias.
  void mul(limb* out, const limb* a, const limb* b) const noexcept {
    if constexpr (kP256) {
      p256::mul(out, a, b);
      return;
    }
#if defined(__x86_64__)
    if constexpr (N == 4) {
      mul4(out, a, b, m_);
      return;
    }
#endif
    limb t[N + 2];
#pragma GCC unroll 16
    for (int i = 0; i < N + 2; ++i) t[i] = 0;
#pragma GCC unroll 16
    for (int i = 0; i < N; ++i) {
      limb carry = 0;
#pragma GCC unroll 16
      for (int j = 0; j < N; ++j) {
        const wide_limb s = static_cast<wide_limb>(a[j]) * b[i] + t[j] + carry;
        t[j] = static_cast<limb>(s);
        carry = static_cast<limb>(s >> 64);
      }
      wide_limb s = static_cast<wide_limb>(t[N]) + carry;
      t[N] = static_cast<limb>(s);
      t[N + 1] = static_cast<limb>(s >> 64);
      const limb factor = t[0] * m_[N];
      s = static_cast<wide_limb>(factor) * m_[0] + t[0];
      carry = static_cast<limb>(s >> 64);
#pragma GCC unroll 16
      for (int j = 1; j < N; ++j) {
        s = static_cast<wide_limb>(factor) * m_[j] + t[j] + carry;
        t[j - 1] = static_cast<limb>(s);
        carry = static_cast<limb>(s >> 64);
      }
      s = static_cast<wide_limb>(t[N]) + carry;
      t[N - 1] = static_cast<limb>(s);
      t[N] = t[N + 1] + static_cast<limb>(s >> 64);
    }
    reduce_once(out, t, t[N]);
  }
  void square(limb* out, const limb* a) const noexcept {
    if constexpr (kP256) {
      p256::square(out, a);
      return;
    }
    mul(out, a, a);
  }

  void add(limb* out, const limb* a, const limb* b) const noexcept {
    if constexpr (kP256) {
      p256::add(out, a, b);
      return;
    }
    limb t[N];
    limb carry = 0;
#pragma GCC unroll 16
    for (int j = 0; j < N; ++j) {
      const wide_limb s = static_cast<wide_limb>(a[j]) + b[j] + carry;
      t[j] = static_cast<limb>(s);
      carry = static_cast<limb>(s >> 64);
    }
    reduce_once(out, t, carry);
  }

  void subtract(limb* out, const limb* a, const limb* b) const noexcept {
    if constexpr (kP256) {
      p256::subtract(out, a, b);
      return;
    }
    limb t[N];
    limb borrow = 0;
#pragma GCC unroll 16
    for (int j = 0; j < N; ++j) {
      const wide_limb d = static_cast<wide_limb>(a[j]) - b[j] - borrow;
      t[j] = static_cast<limb>(d);
      borrow = static_cast<limb>(d >> 64) & 1;
    }
    const limb mask = 0 - constant_time::value_barrier(borrow);
    const limb* m = m_;
    limb carry = 0;
#pragma GCC unroll 16
    for (int j = 0; j < N; ++j) {
      const wide_limb s = static_cast<wide_limb>(t[j]) + (m[j] & mask) + carry;
      out[j] = static_cast<limb>(s);
      carry = static_cast<limb>(s >> 64);
    }
  }

  void negate(limb* out, const limb* a) const noexcept {
    const limb zero[N] = {};
    subtract(out, zero, a);
  }

  // Plain value (any N limbs, below R) into Montgomery form, reduced mod m.
  void to_montgomery(limb* out, const limb* a) const noexcept { mul(out, a, r2_); }
  void from_montgomery(limb* out, const limb* a) const noexcept {
    const limb unit[N] = {1};
    mul(out, a, unit);
  }
  // A plain value of any N limbs reduced modulo m (plain in, plain out).
  void reduce(limb* out, const limb* a) const noexcept {
    to_montgomery(out, a);
    from_montgomery(out, out);
  }

  // out := a^e (Montgomery forms) for a public exponent of `bits` bits:
  // a 4-bit fixed window whose schedule depends on e only.
  void power(limb* out, const limb* a, const limb* e, i32 bits) const noexcept {
    limb table[16][N];
    for (int j = 0; j < N; ++j) table[0][j] = one_[j];
    for (int j = 0; j < N; ++j) table[1][j] = a[j];
    for (int k = 2; k < 16; ++k) mul(table[k], table[k - 1], a);
    limb accumulator[N];
    for (int j = 0; j < N; ++j) accumulator[j] = one_[j];
    const i32 windows = (bits + 3) / 4;
    for (i32 w = windows - 1; w >= 0; --w) {
      for (int s = 0; s < 4; ++s) square(accumulator, accumulator);
      const limb digit = math::montgomery::window_at(e, N, 4 * w, 4, bits);
      if (digit != 0) mul(accumulator, accumulator, table[digit]);
    }
    for (int j = 0; j < N; ++j) out[j] = accumulator[j];
  }

  // out := a^-1 (Montgomery forms; 0 gives 0). Needs a prime modulus.
  void invert(limb* out, const limb* a) const noexcept {
    if constexpr (kP256) {
      invert_p256(out, a);
      return;
    }
    limb exponent[N];
    limb borrow = 2;
    for (int j = 0; j < N; ++j) {
      const wide_limb d = static_cast<wide_limb>(m_[j]) - borrow;
      exponent[j] = static_cast<limb>(d);
      borrow = static_cast<limb>(d >> 64) & 1;
    }
    power(out, a, exponent, bits_);
  }

  // a^(p - 2) for the P-256 prime by an addition chain (255 squarings, 12
  // products): x_k below is a^(2^k - 1).
  void invert_p256(limb* out, const limb* a) const noexcept {
    limb x2[4], x3[4], x6[4], x12[4], x15[4], x30[4], x32[4], t[4];
    square(x2, a);
    mul(x2, x2, a);
    square(x3, x2);
    mul(x3, x3, a);
    square_times(x6, x3, 3);
    mul(x6, x6, x3);
    square_times(x12, x6, 6);
    mul(x12, x12, x6);
    square_times(x15, x12, 3);
    mul(x15, x15, x3);
    square_times(x30, x15, 15);
    mul(x30, x30, x15);
    square_times(x32, x30, 2);
    mul(x32, x32, x2);
    // p - 2 = ffffffff00000001 0000000000000000 00000000ffffffff fffffffd
    square_times(t, x32, 32);
    mul(t, t, a);
    square_times(t, t, 128);
    mul(t, t, x32);
    square_times(t, t, 32);
    mul(t, t, x32);
    square_times(t, t, 30);
    mul(t, t, x30);
    square_times(t, t, 2);
    mul(out, t, a);
  }
  void square_times(limb* out, const limb* a, int times) const noexcept {
    square(out, a);
    for (int i = 1; i < times; ++i) square(out, out);
  }

  // A square root of a (Montgomery forms) by Tonelli-Shanks for a prime
  // modulus; false when a is not a square. Variable time: public data only.
  [[nodiscard]] bool sqrt(limb* out, const limb* a) const noexcept {
    // m - 1 = q 2^s with q odd.
    limb q[N];
    for (int j = 0; j < N; ++j) q[j] = m_[j];
    q[0] &= ~limb{1};
    i32 s = 0;
    while ((q[0] & 1) == 0) {
      shift_right_one(q);
      ++s;
    }
    // A non-residue z: z^((m-1)/2) = -1.
    limb half[N];
    for (int j = 0; j < N; ++j) half[j] = m_[j];
    shift_right_one(half);  // (m - 1) / 2 for odd m
    limb minus_one[N];
    negate(minus_one, one_);
    limb z[N];
    limb t[N];
    for (int j = 0; j < N; ++j) z[j] = two_[j];
    for (;;) {
      power(t, z, half, bits_);
      if (equal_public(t, minus_one)) break;
      add(z, z, one_);
    }
    limb c[N];
    power(c, z, q, bits_);
    limb x[N];
    limb q_plus_one_half[N];
    for (int j = 0; j < N; ++j) q_plus_one_half[j] = q[j];
    shift_right_one(q_plus_one_half);
    increment(q_plus_one_half);  // (q + 1) / 2 for odd q
    power(x, a, q_plus_one_half, bits_);
    power(t, a, q, bits_);
    i32 m = s;
    for (;;) {
      if (equal_public(t, one_) || is_zero_public(t)) break;
      // The least i with t^(2^i) = 1.
      limb u[N];
      for (int j = 0; j < N; ++j) u[j] = t[j];
      i32 i = 0;
      while (!equal_public(u, one_)) {
        square(u, u);
        ++i;
        if (i == m) return false;  // a is not a square
      }
      limb b[N];
      for (int j = 0; j < N; ++j) b[j] = c[j];
      for (i32 k = 0; k < m - i - 1; ++k) square(b, b);
      mul(x, x, b);
      square(c, b);
      mul(t, t, c);
      m = i;
    }
    if (is_zero_public(t)) {
      for (int j = 0; j < N; ++j) out[j] = 0;
      return true;
    }
    for (int j = 0; j < N; ++j) out[j] = x[j];
    return true;
  }

  // Constant-time helpers.
  static limb zero_mask(const limb* a) noexcept { return math::montgomery::zero_mask(a, N); }
  static limb equal_mask(const limb* a, const limb* b) noexcept { return math::montgomery::equal_mask(a, b, N); }
  static void select(limb* out, const limb* a, const limb* b, limb mask) noexcept {
    math::montgomery::select(out, a, b, mask, N);
  }
  // All ones when a < m (a plain value of N limbs).
  limb below_mask(const limb* a) const noexcept {
    limb borrow = 0;
    for (int j = 0; j < N; ++j) {
      const wide_limb d = static_cast<wide_limb>(a[j]) - m_[j] - borrow;
      borrow = static_cast<limb>(d >> 64) & 1;
    }
    return 0 - constant_time::value_barrier(borrow);
  }

  static bool equal_public(const limb* a, const limb* b) noexcept {
    for (int j = 0; j < N; ++j) {
      if (a[j] != b[j]) return false;
    }
    return true;
  }
  static bool is_zero_public(const limb* a) noexcept {
    for (int j = 0; j < N; ++j) {
      if (a[j] != 0) return false;
    }
    return true;
  }

 private:
  static i32 bits_of(const limb* a) noexcept {
    for (int i = N - 1; i >= 0; --i) {
      if (a[i] != 0) return 64 * i + 64 - __builtin_clzll(a[i]);
    }
    return 0;
  }
  static void shift_right_one(limb* a) noexcept {
    for (int j = 0; j < N; ++j) a[j] = (a[j] >> 1) | (j + 1 < N ? a[j + 1] << 63 : 0);
  }
  static void increment(limb* a) noexcept {
    for (int j = 0; j < N; ++j) {
      if (++a[j] != 0) break;
    }
  }

  // out := t - m when t (N limbs plus `high`) >= m, else t; t < 2m.
  void reduce_once(limb* out, const limb* t, limb high) const noexcept {
    const limb* m = m_;
    limb reduced[N];
    limb borrow = 0;
#pragma GCC unroll 16
    for (int j = 0; j < N; ++j) {
      const wide_limb d = static_cast<wide_limb>(t[j]) - m[j] - borrow;
      reduced[j] = static_cast<limb>(d);
      borrow = static_cast<limb>(d >> 64) & 1;
    }
    // Keep t when the subtraction borrowed and there was no carry above.
    const limb keep = 0 - constant_time::value_barrier(borrow & (high ^ 1));
#pragma GCC unroll 16
    for (int j = 0; j < N; ++j) out[j] = (t[j] & keep) | (reduced[j] & ~keep);
  }

  // The modulus, then -m^-1 mod 2^64 (mul4() reads the two as one array).
  limb m_[N + 1] = {};
  limb one_[N] = {};
  limb two_[N] = {};
  limb r2_[N] = {};
  i32 bits_ = 0;
};

}  // namespace orv::public_key_cryptography::ecc::hidden
