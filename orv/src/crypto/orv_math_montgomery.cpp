#include "orv_math_montgomery.h"

#include "orv_assert.h"
#include "orv_constant_time.h"
#include "orv_cpu.h"
#include "orv_math_montgomery_ifma.h"
#include "orv_memory.h"

namespace orv::math::montgomery {

namespace {

__extension__ typedef unsigned __int128 u128;

// The row operation everything else is built from: t[0..n) += a[0..n) * b,
// returning the carry out of t[n - 1]. a[j] * b + t[j] + carry always fits
// 128 bits, and the whole sum fits n + 1 limbs.
struct portable_rows {
  static limb add_multiple(limb* t, const limb* a, limb b, i32 n) noexcept {
    limb carry = 0;
    for (i32 j = 0; j < n; ++j) {
      // Written as two explicit carries: compilers keep these in registers
      // (add/adc), where the 128-bit sum form spills.
      const u128 product = static_cast<u128>(a[j]) * b;
      limb low = static_cast<limb>(product);
      limb high = static_cast<limb>(product >> 64);
      low += carry;
      high += low < carry ? 1 : 0;
      const limb word = t[j];
      low += word;
      high += low < word ? 1 : 0;
      t[j] = low;
      carry = high;
    }
    return carry;
  }
};

#if defined(__x86_64__)
// MULX leaves the flags alone, and ADCX and ADOX carry through CF and OF
// only, so the low halves (into t, chain CF) and the high halves (into the
// next limb, chain OF) run as two independent carry chains. Two limbs per
// pass so that the high half of one product waits in a register for the
// next; the loop counter moves with LEA and JRCXZ, which leave both flags
// alone. Used only when the processor has BMI2 and ADX (orv_cpu.h).
struct mulx_rows {
  static limb add_multiple(limb* t, const limb* a, limb b, i32 n) noexcept {
    limb high0;
    limb high1;
    limb low;
    limb zero;
    u64 count = static_cast<u64>(n);
    asm("xorl %k[zero], %k[zero]\n\t"  // zero := 0, CF := OF := 0
        "xorl %k[h0], %k[h0]\n\t"
        "testq $1, %[count]\n\t"
        "jz 1f\n\t"
        "mulxq (%[a]), %[low], %[h0]\n\t"  // an odd limb first
        "adcxq (%[t]), %[low]\n\t"
        "movq %[low], (%[t])\n\t"
        "leaq 8(%[a]), %[a]\n\t"
        "leaq 8(%[t]), %[t]\n\t"
        "leaq -1(%[count]), %[count]\n\t"
        "1:\n\t"
        "jrcxz 3f\n\t"
        "2:\n\t"
        "mulxq (%[a]), %[low], %[h1]\n\t"
        "adcxq (%[t]), %[low]\n\t"
        "adoxq %[h0], %[low]\n\t"
        "movq %[low], (%[t])\n\t"
        "mulxq 8(%[a]), %[low], %[h0]\n\t"
        "adcxq 8(%[t]), %[low]\n\t"
        "adoxq %[h1], %[low]\n\t"
        "movq %[low], 8(%[t])\n\t"
        "leaq 16(%[a]), %[a]\n\t"
        "leaq 16(%[t]), %[t]\n\t"
        "leaq -2(%[count]), %[count]\n\t"
        "jrcxz 3f\n\t"
        "jmp 2b\n\t"
        "3:\n\t"
        "adcxq %[zero], %[h0]\n\t"
        "adoxq %[zero], %[h0]\n\t"
        : [h0] "=&r"(high0), [h1] "=&r"(high1), [low] "=&r"(low), [zero] "=&r"(zero), [a] "+&r"(a), [t] "+&r"(t),
          [count] "+&c"(count)
        : "d"(b)
        : "cc", "memory");
    return high0;
  }
};
#endif

// out := a - b over n limbs; returns the borrow (0 or 1).
inline limb subtract_limbs(limb* out, const limb* a, const limb* b, i32 n) noexcept {
  limb borrow = 0;
  for (i32 j = 0; j < n; ++j) {
    const u128 d = static_cast<u128>(a[j]) - b[j] - borrow;
    out[j] = static_cast<limb>(d);
    borrow = static_cast<limb>(d >> 64) & 1;
  }
  return borrow;
}

// An all-ones mask from a 0/1 value.
inline limb mask_from_bit(limb bit) noexcept {
  return 0 - constant_time::value_barrier(bit);
}

// out := table[index] reading every entry (count entries of n limbs).
void select_entry(limb* out, const limb* table, i32 count, limb index, i32 n) noexcept {
  for (i32 j = 0; j < n; ++j) out[j] = 0;
  for (i32 k = 0; k < count; ++k) {
    const limb mask = ~constant_time::mask_if_different(static_cast<limb>(k), index);
    const limb* entry = table + static_cast<std::size_t>(k) * n;
    for (i32 j = 0; j < n; ++j) out[j] |= entry[j] & mask;
  }
}

// Montgomery multiplication, squaring and exponentiation over one row
// implementation. The product is formed in full (2n limbs) and then reduced
// (separated operand scanning), so that squaring can skip the repeated
// cross products.
template <class Rows>
struct kernels {
  // out := t R^-1 mod m for t < m R (2n limbs, clobbered).
  static void redc(const limb* m, limb inverse, i32 n, limb* out, limb* t) noexcept {
    limb high = 0;  // the carry out of t[i + n], added one position up next row
    for (i32 i = 0; i < n; ++i) {
      const limb factor = t[i] * inverse;
      const limb carry = Rows::add_multiple(t + i, m, factor, n);
      const u128 s = static_cast<u128>(t[i + n]) + carry + high;
      t[i + n] = static_cast<limb>(s);
      high = static_cast<limb>(s >> 64);
    }
    // t[n..2n) + high 2^(64n) < 2m: subtract m once unless that borrows.
    limb reduced[max_limbs];
    const limb borrow = subtract_limbs(reduced, t + n, m, n);
    select(out, t + n, reduced, mask_from_bit(borrow & (high ^ 1)), n);
  }

  static void multiply(const limb* m, limb inverse, i32 n, limb* out, const limb* a, const limb* b) noexcept {
    limb t[2 * max_limbs];
    for (i32 j = 0; j < n; ++j) t[j] = 0;
    for (i32 i = 0; i < n; ++i) t[i + n] = Rows::add_multiple(t + i, a, b[i], n);
    redc(m, inverse, n, out, t);
  }

  static void square(const limb* m, limb inverse, i32 n, limb* out, const limb* a) noexcept {
    limb t[2 * max_limbs];
    t[0] = 0;
    t[2 * n - 1] = 0;
    // Each cross product a[i] a[j], i < j, once (row i starts at 2i + 1 and
    // writes its carry to i + n, which no earlier row reached)...
    if (n > 1) {
      for (i32 j = 1; j < n; ++j) t[j] = 0;
      for (i32 i = 0; i + 1 < n; ++i) t[i + n] = Rows::add_multiple(t + 2 * i + 1, a + i + 1, a[i], n - i - 1);
    }
    // ...doubled, plus the squares on the diagonal.
    limb top = 0;
    for (i32 j = 0; j < 2 * n; ++j) {
      const limb word = t[j];
      t[j] = word << 1 | top;
      top = word >> 63;
    }
    limb carry = 0;
    for (i32 i = 0; i < n; ++i) {
      const u128 square = static_cast<u128>(a[i]) * a[i];
      u128 s = static_cast<u128>(t[2 * i]) + static_cast<limb>(square) + carry;
      t[2 * i] = static_cast<limb>(s);
      s = static_cast<u128>(t[2 * i + 1]) + static_cast<limb>(square >> 64) + static_cast<limb>(s >> 64);
      t[2 * i + 1] = static_cast<limb>(s);
      carry = static_cast<limb>(s >> 64);
    }
    redc(m, inverse, n, out, t);
  }

  // Fixed-window exponentiation; see modulus::power().
  static void power(const limb* m, limb inverse, i32 n, const limb* one, limb* out, const limb* a, const limb* e,
                    i32 e_limbs, i32 bits) noexcept {
    const i32 width = window_width(bits);
    const i32 entries = 1 << width;
    limb table[32 * max_limbs];
    limb accumulator[max_limbs];
    limb factor[max_limbs];
    for (i32 j = 0; j < n; ++j) {
      table[j] = one[j];
      table[n + j] = a[j];
    }
    for (i32 k = 2; k < entries; ++k) multiply(m, inverse, n, table + k * n, table + (k - 1) * n, a);
    for (i32 j = 0; j < n; ++j) accumulator[j] = one[j];
    const i32 windows = (bits + width - 1) / width;
    for (i32 w = windows - 1; w >= 0; --w) {
      if (w != windows - 1) {
        for (i32 s = 0; s < width; ++s) square(m, inverse, n, accumulator, accumulator);
      }
      select_entry(factor, table, entries, window_at(e, e_limbs, w * width, width, bits), n);
      multiply(m, inverse, n, accumulator, accumulator, factor);
    }
    for (i32 j = 0; j < n; ++j) out[j] = accumulator[j];
    orv::hidden::wipe(table, sizeof(limb) * static_cast<std::size_t>(entries) * n);
    orv::hidden::wipe(accumulator, sizeof(accumulator));
    orv::hidden::wipe(factor, sizeof(factor));
  }
};

// Runs `body` with the kernels of the fastest row implementation allowed.
template <class Body>
inline void with_kernels(Body body) noexcept {
#if defined(__x86_64__)
  if (cpu::use_mulx()) {
    body(kernels<mulx_rows>());
    return;
  }
#endif
  body(kernels<portable_rows>());
}

}  // namespace

i32 window_width(i32 bits) noexcept {
  return bits < 400 ? 4 : 5;
}

limb window_at(const limb* e, i32 e_limbs, i32 position, i32 width, i32 bits) noexcept {
  const i32 index = position / limb_bits;
  const i32 shift = position % limb_bits;
  limb value = e[index] >> shift;
  if (shift + width > limb_bits && index + 1 < e_limbs) value |= e[index + 1] << (limb_bits - shift);
  const i32 take = bits - position < width ? bits - position : width;
  return value & ((limb{1} << take) - 1);
}

namespace {

// Limbs from big-endian units (32-bit words or bytes) and back, right
// aligned: unit k, counted from the low end, is bits [b k, b k + b) of the
// value. Every unit is read or written.
template <class Unit>
void limbs_from(limb* out, i32 n, array_const_ref<Unit> units) noexcept {
  constexpr i32 kBits = 8 * sizeof(Unit);
  constexpr i32 kPerLimb = limb_bits / kBits;
  for (i32 j = 0; j < n; ++j) out[j] = 0;
  const i32 count = units.size();
  for (i32 k = 0; k < count; ++k) {
    const i32 index = k / kPerLimb;
    if (index < n) out[index] |= static_cast<limb>(units[count - 1 - k]) << (kBits * (k % kPerLimb));
  }
}

template <class Unit>
void limbs_to(array_ref<Unit> out, const limb* in, i32 n) noexcept {
  constexpr i32 kBits = 8 * sizeof(Unit);
  constexpr i32 kPerLimb = limb_bits / kBits;
  const i32 count = out.size();
  for (i32 k = 0; k < count; ++k) {
    const i32 index = k / kPerLimb;
    out[count - 1 - k] = index < n ? static_cast<Unit>(in[index] >> (kBits * (k % kPerLimb))) : 0;
  }
}

}  // namespace

void from_words(limb* out, i32 n, array_const_ref<u32> words) noexcept {
  limbs_from(out, n, words);
}

void to_words(array_ref<u32> out, const limb* in, i32 n) noexcept {
  limbs_to(out, in, n);
}

void from_bytes(limb* out, i32 n, array_const_ref<u8> big_endian) noexcept {
  limbs_from(out, n, big_endian);
}

void to_bytes(array_ref<u8> out, const limb* in, i32 n) noexcept {
  limbs_to(out, in, n);
}

void select(limb* out, const limb* a, const limb* b, limb mask, i32 n) noexcept {
  mask = constant_time::value_barrier(mask);
  for (i32 j = 0; j < n; ++j) out[j] = (a[j] & mask) | (b[j] & ~mask);
}

limb equal_mask(const limb* a, const limb* b, i32 n) noexcept {
  limb difference = 0;
  for (i32 j = 0; j < n; ++j) difference |= a[j] ^ b[j];
  return ~constant_time::mask_if_different(difference, 0);
}

limb zero_mask(const limb* a, i32 n) noexcept {
  limb bits = 0;
  for (i32 j = 0; j < n; ++j) bits |= a[j];
  return ~constant_time::mask_if_different(bits, 0);
}

void multiply_plain(limb* out, const limb* a, i32 na, const limb* b, i32 nb) noexcept {
  for (i32 j = 0; j < na + nb; ++j) out[j] = 0;
  for (i32 i = 0; i < nb; ++i) out[i + na] = portable_rows::add_multiple(out + i, a, b[i], na);
}

limb add_plain(limb* a, const limb* b, i32 n) noexcept {
  limb carry = 0;
  for (i32 j = 0; j < n; ++j) {
    const u128 s = static_cast<u128>(a[j]) + b[j] + carry;
    a[j] = static_cast<limb>(s);
    carry = static_cast<limb>(s >> 64);
  }
  return carry;
}

i32 bit_length(const limb* a, i32 n) noexcept {
  limb result = 0;
  limb found = 0;
  for (i32 i = n - 1; i >= 0; --i) {
    const limb x = a[i];
    const limb non_zero = constant_time::mask_if_different(x, 0);
    const limb bits = static_cast<limb>(i) * limb_bits + (limb_bits - static_cast<limb>(__builtin_clzll(x | 1)));
    const limb take = non_zero & ~found;
    result = (result & ~take) | (bits & take);
    found |= non_zero;
  }
  return static_cast<i32>(result);
}

modulus::~modulus() {
  orv::hidden::wipe(m_, sizeof(m_));
  orv::hidden::wipe(one_, sizeof(one_));
  orv::hidden::wipe(r2_, sizeof(r2_));
}

bool modulus::assign(const limb* m, i32 n) noexcept {
  limbs_ = 0;
  if (n < 1) return false;
  // The size of a secret modulus is public; its bits are not.
  const i32 bits = constant_time::declassified(bit_length(m, n));
  const i32 limbs = limbs_for_bits(bits);
  if (bits < 2 || limbs > max_limbs || constant_time::declassified(m[0] & 1) == 0) return false;
  for (i32 j = 0; j < limbs; ++j) m_[j] = m[j];
  bits_ = bits;

  // -m^-1 mod 2^64 by Newton's iteration: m * m = 1 mod 8 for odd m, and
  // each step doubles the number of correct low bits (3, 6, ..., 96).
  limb inverse = m[0];
  for (int i = 0; i < 5; ++i) inverse *= 2 - m[0] * inverse;
  inverse_ = 0 - inverse;
  limbs_ = limbs;

  // R mod m by doubling 2^(bits - 1) < m up to 2^(64 limbs), then 2^limbs
  // more doublings give R 2^limbs, the form of 2^limbs; six squarings of it
  // give the form of 2^(64 limbs) = R, which is R^2 mod m.
  limb x[max_limbs] = {};
  x[(bits - 1) / limb_bits] = limb{1} << ((bits - 1) % limb_bits);
  limb doubled[max_limbs];
  limb reduced[max_limbs];
  auto double_once = [&] {
    limb carry = 0;
    for (i32 j = 0; j < limbs; ++j) {
      const limb word = x[j];
      doubled[j] = word << 1 | carry;
      carry = word >> 63;
    }
    const limb borrow = subtract_limbs(reduced, doubled, m_, limbs);
    select(x, doubled, reduced, mask_from_bit(borrow & (carry ^ 1)), limbs);
  };
  for (i32 i = bits - 1; i < limb_bits * limbs; ++i) double_once();
  for (i32 j = 0; j < limbs; ++j) one_[j] = x[j];
  for (i32 i = 0; i < limbs; ++i) double_once();
  for (int i = 0; i < 6; ++i) square(x, x);
  for (i32 j = 0; j < limbs; ++j) r2_[j] = x[j];
  orv::hidden::wipe(x, sizeof(x));
  orv::hidden::wipe(doubled, sizeof(doubled));
  orv::hidden::wipe(reduced, sizeof(reduced));
  return true;
}

bool modulus::assign(array_const_ref<u32> words) noexcept {
  const i32 n = limbs_for_bits(32 * words.size());
  if (n > max_limbs) {
    const i32 skip = words.size() - 2 * max_limbs;
    for (i32 i = 0; i < skip; ++i) {
      if (words[i] != 0) return false;
    }
    words = words.sub(skip);
  }
  limb m[max_limbs];
  const i32 limbs = limbs_for_bits(32 * words.size());
  from_words(m, limbs, words);
  const bool ok = assign(m, limbs);
  orv::hidden::wipe(m, sizeof(m));
  return ok;
}

bool modulus::assign_bytes(array_const_ref<u8> big_endian) noexcept {
  if (big_endian.size() > 8 * max_limbs) {
    const i32 skip = big_endian.size() - 8 * max_limbs;
    for (i32 i = 0; i < skip; ++i) {
      if (big_endian[i] != 0) return false;
    }
    big_endian = big_endian.sub(skip);
  }
  limb m[max_limbs];
  const i32 limbs = limbs_for_bits(8 * big_endian.size());
  from_bytes(m, limbs, big_endian);
  const bool ok = assign(m, limbs);
  orv::hidden::wipe(m, sizeof(m));
  return ok;
}

void modulus::multiply(limb* out, const limb* a, const limb* b) const noexcept {
  with_kernels([&](auto k) { k.multiply(m_, inverse_, limbs_, out, a, b); });
}

void modulus::square(limb* out, const limb* a) const noexcept {
  with_kernels([&](auto k) { k.square(m_, inverse_, limbs_, out, a); });
}

void modulus::add(limb* out, const limb* a, const limb* b) const noexcept {
  const i32 n = limbs_;
  limb sum[max_limbs];
  limb reduced[max_limbs];
  limb carry = 0;
  for (i32 j = 0; j < n; ++j) {
    const u128 s = static_cast<u128>(a[j]) + b[j] + carry;
    sum[j] = static_cast<limb>(s);
    carry = static_cast<limb>(s >> 64);
  }
  const limb borrow = subtract_limbs(reduced, sum, m_, n);
  select(out, sum, reduced, mask_from_bit(borrow & (carry ^ 1)), n);
}

void modulus::subtract(limb* out, const limb* a, const limb* b) const noexcept {
  const i32 n = limbs_;
  limb difference[max_limbs];
  const limb borrow = subtract_limbs(difference, a, b, n);
  // Add m back under a mask: m & (all ones when it borrowed).
  const limb mask = mask_from_bit(borrow);
  limb carry = 0;
  for (i32 j = 0; j < n; ++j) {
    const u128 s = static_cast<u128>(difference[j]) + (m_[j] & mask) + carry;
    out[j] = static_cast<limb>(s);
    carry = static_cast<limb>(s >> 64);
  }
}

void modulus::to_montgomery(limb* out, const limb* a) const noexcept {
  multiply(out, a, r2_);
}

void modulus::from_montgomery(limb* out, const limb* a) const noexcept {
  const i32 n = limbs_;
  limb t[2 * max_limbs];
  for (i32 j = 0; j < n; ++j) t[j] = a[j];
  for (i32 j = n; j < 2 * n; ++j) t[j] = 0;
  with_kernels([&](auto k) { k.redc(m_, inverse_, n, out, t); });
}

void modulus::reduce_to_montgomery(limb* out, const limb* x, i32 x_limbs) const noexcept {
  const i32 n = limbs_;
  limb chunk[max_limbs];
  limb accumulator[max_limbs] = {};
  // Horner over n-limb chunks from the top: acc := acc R + chunk, where
  // multiplying a Montgomery form by R^2 and reducing multiplies its value
  // by R.
  const i32 chunks = (x_limbs + n - 1) / n;
  for (i32 c = chunks - 1; c >= 0; --c) {
    for (i32 j = 0; j < n; ++j) {
      const i32 index = c * n + j;
      chunk[j] = index < x_limbs ? x[index] : 0;
    }
    multiply(chunk, chunk, r2_);
    if (c == chunks - 1) {  // the top chunk: nothing accumulated yet
      for (i32 j = 0; j < n; ++j) accumulator[j] = chunk[j];
      continue;
    }
    multiply(accumulator, accumulator, r2_);
    add(accumulator, accumulator, chunk);
  }
  for (i32 j = 0; j < n; ++j) out[j] = accumulator[j];
  orv::hidden::wipe(chunk, sizeof(chunk));
  orv::hidden::wipe(accumulator, sizeof(accumulator));
}

void modulus::power(limb* out, const limb* a, const limb* e, i32 e_limbs, i32 bits) const noexcept {
  ORV_ASSERT(bits >= 0 && bits <= limb_bits * e_limbs);
  if (ifma::served(bits_)) {
    ifma::power(*this, out, a, e, e_limbs, bits);
    return;
  }
  with_kernels([&](auto k) { k.power(m_, inverse_, limbs_, one_, out, a, e, e_limbs, bits); });
}

void modulus::power_public(limb* out, const limb* a, const limb* e, i32 e_limbs) const noexcept {
  // Short exponents (an RSA e) do not repay the vector path's conversions.
  if (e_limbs > 4 && ifma::served(bits_)) {
    ifma::power_public(*this, out, a, e, e_limbs);
    return;
  }
  const i32 n = limbs_;
  limb accumulator[max_limbs];
  for (i32 j = 0; j < n; ++j) accumulator[j] = one_[j];
  bool started = false;
  for (i32 i = limb_bits * e_limbs - 1; i >= 0; --i) {
    const bool set = (e[i / limb_bits] >> (i % limb_bits) & 1) != 0;
    if (started) square(accumulator, accumulator);
    if (set && started) multiply(accumulator, accumulator, a);
    if (set && !started) {  // the top bit: the base itself
      for (i32 j = 0; j < n; ++j) accumulator[j] = a[j];
      started = true;
    }
  }
  for (i32 j = 0; j < n; ++j) out[j] = accumulator[j];
}

void modulus::power_pair(const modulus& m1, limb* out1, const limb* a1, const limb* e1, i32 e1_limbs, i32 bits1,
                         const modulus& m2, limb* out2, const limb* a2, const limb* e2, i32 e2_limbs,
                         i32 bits2) noexcept {
  if (ifma::served_pair(m1.bits_, m2.bits_)) {
    ifma::pair(m1, out1, a1, e1, e1_limbs, bits1, m2, out2, a2, e2, e2_limbs, bits2);
    return;
  }
  m1.power(out1, a1, e1, e1_limbs, bits1);
  m2.power(out2, a2, e2, e2_limbs, bits2);
}

void modulus::invert(limb* out, const limb* a) const noexcept {
  const i32 n = limbs_;
  limb exponent[max_limbs];
  limb two[max_limbs] = {2};
  (void)subtract_limbs(exponent, m_, two, n);
  power(out, a, exponent, n, bits_);
}

}  // namespace orv::math::montgomery
