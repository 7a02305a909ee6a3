#include "orv_math_montgomery_ifma.h"

#include <type_traits>

#include "orv_assert.h"
#include "orv_constant_time.h"
#include "orv_cpu.h"
#include "orv_memory.h"

#if defined(__x86_64__)
// GCC's AVX-512 intrinsics start from _mm512_undefined_epi32(), which its
// flow analysis reports as uninitialised under the sanitizers.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#define ORV_IFMA __attribute__((target("avx512f,avx512ifma")))
#define ORV_UNROLL _Pragma("GCC unroll 16")
#endif

namespace orv::math::montgomery::ifma {

namespace {

constexpr i32 kMinBits = 512;
constexpr i32 kMaxBits = 4096;
constexpr i32 kMaxPairBits = 3072;

#if defined(__x86_64__)

constexpr u64 kMask52 = (u64{1} << 52) - 1;
// 4096 bits: 79 rounds plus the lane the last high halves reach.
constexpr i32 kMaxVectors = 10;
constexpr i32 kMaxLanes = 8 * kMaxVectors;

// The rounds of a product: 52 L covers the modulus with two bits to spare
// (outputs below 2m stay below R') and the scalar width, so that
// R'^2 = (R^2) 2^(104 L - 128 n).
i32 rounds_for(i32 bits, i32 limbs) noexcept {
  const i32 by_bits = (bits + 2 + 51) / 52;
  const i32 by_limbs = (64 * limbs + 51) / 52;
  return by_bits > by_limbs ? by_bits : by_limbs;
}

i32 vectors_for(i32 rounds) noexcept {
  return (rounds + 1 + 7) / 8;
}

// One modulus in radix 2^52.
struct field {
  i32 rounds;   // L
  i32 vectors;  // V: eight lanes each, L + 1 lanes used
  u64 k0;       // -m^-1 mod 2^52
  alignas(64) u64 m[kMaxLanes];
  alignas(64) u64 rr[kMaxLanes];  // R'^2 mod m
  alignas(64) u64 unit[kMaxLanes];
  ~field() { orv::hidden::wipe(this, sizeof(*this)); }
};

// Lanes of 52 bits from 64-bit limbs (zero above the value).
void to_lanes(u64* out, i32 lanes, const limb* in, i32 n) noexcept {
  for (i32 j = 0; j < lanes; ++j) {
    const i32 bit = 52 * j;
    const i32 index = bit / 64;
    const i32 shift = bit % 64;
    u64 value = index < n ? in[index] >> shift : 0;
    if (shift > 12 && index + 1 < n) value |= in[index + 1] << (64 - shift);
    out[j] = value & kMask52;
  }
}

// 64-bit limbs from normalised 52-bit lanes.
void from_lanes(limb* out, i32 n, const u64* in, i32 lanes) noexcept {
  for (i32 i = 0; i < n; ++i) {
    const i32 bit = 64 * i;
    const i32 j = bit / 52;
    const i32 shift = bit % 52;
    u64 value = j < lanes ? in[j] >> shift : 0;
    if (j + 1 < lanes) value |= in[j + 1] << (52 - shift);
    if (shift > 40 && j + 2 < lanes) value |= in[j + 2] << (104 - shift);
    out[i] = value;
  }
}

void setup(field& f, const modulus& m, i32 rounds) noexcept {
  const i32 n = m.limbs();
  f.rounds = rounds;
  f.vectors = vectors_for(rounds);
  f.k0 = m.negated_inverse() & kMask52;
  const i32 lanes = 8 * f.vectors;
  to_lanes(f.m, lanes, m.value(), n);
  // R'^2 = R^2 2^(104 L - 128 n) mod m: doublings by modular addition.
  limb x[max_limbs];
  for (i32 j = 0; j < n; ++j) x[j] = m.r_squared()[j];
  for (i32 d = 104 * rounds - 128 * n; d > 0; --d) m.add(x, x, x);
  to_lanes(f.rr, lanes, x, n);
  for (i32 j = 0; j < lanes; ++j) f.unit[j] = 0;
  f.unit[0] = 1;
  orv::hidden::wipe(x, sizeof(x));
}

// Carries every lane into the next, leaving 52-bit lanes.
template <int V>
ORV_IFMA inline void normalise(u64* out, const __m512i* t) noexcept {
  alignas(64) u64 lanes[8 * V];
  ORV_UNROLL for (int v = 0; v < V; ++v) _mm512_store_si512(lanes + 8 * v, t[v]);
  u64 carry = 0;
  for (int j = 0; j < 8 * V; ++j) {
    const u64 x = lanes[j] + carry;
    out[j] = x & kMask52;
    carry = x >> 52;
  }
}

// One round of the product for one operand set (t, a, m, b_i, k0).
template <int V>
ORV_IFMA inline void product_round(__m512i* t, const __m512i* a, const __m512i* m, __m512i bi, __m512i k0) noexcept {
  const __m512i zero = _mm512_setzero_si512();
  ORV_UNROLL for (int v = 0; v < V; ++v) t[v] = _mm512_madd52lo_epu64(t[v], a[v], bi);
  // y = lane 0 times k0, mod 2^52, in every lane.
  const __m512i y = _mm512_broadcastq_epi64(_mm512_castsi512_si128(_mm512_madd52lo_epu64(zero, t[0], k0)));
  ORV_UNROLL for (int v = 0; v < V; ++v) t[v] = _mm512_madd52lo_epu64(t[v], m[v], y);
  // Lane 0 is now a multiple of 2^52: its carry goes one lane up as
  // everything shifts one lane down.
  const __m512i carry = _mm512_srli_epi64(t[0], 52);
  ORV_UNROLL for (int v = 0; v < V - 1; ++v) t[v] = _mm512_alignr_epi64(t[v + 1], t[v], 1);
  t[V - 1] = _mm512_alignr_epi64(zero, t[V - 1], 1);
  t[0] = _mm512_mask_add_epi64(t[0], 1, t[0], carry);
  // The high halves belong one lane up, where the shift has put them.
  ORV_UNROLL for (int v = 0; v < V; ++v) {
    t[v] = _mm512_madd52hi_epu64(t[v], a[v], bi);
    t[v] = _mm512_madd52hi_epu64(t[v], m[v], y);
  }
}

// out := a b R'^-1, below 2m for a, b below 2m (52-bit lanes in and out).
template <int V>
ORV_IFMA void product(const field& f, u64* out, const u64* a, const u64* b) noexcept {
  __m512i t[V];
  __m512i av[V];
  __m512i mv[V];
  ORV_UNROLL for (int v = 0; v < V; ++v) {
    t[v] = _mm512_setzero_si512();
    av[v] = _mm512_loadu_si512(a + 8 * v);
    mv[v] = _mm512_load_si512(f.m + 8 * v);
  }
  const __m512i k0 = _mm512_set1_epi64(static_cast<long long>(f.k0));
  for (i32 i = 0; i < f.rounds; ++i) product_round<V>(t, av, mv, _mm512_set1_epi64(static_cast<long long>(b[i])), k0);
  normalise<V>(out, t);
}

// Two products of the same shape, their rounds interleaved.
template <int V>
ORV_IFMA void product_pair(const field& f1, u64* out1, const u64* a1, const u64* b1, const field& f2, u64* out2,
                           const u64* a2, const u64* b2) noexcept {
  __m512i t1[V], a1v[V], m1v[V], t2[V], a2v[V], m2v[V];
  ORV_UNROLL for (int v = 0; v < V; ++v) {
    t1[v] = _mm512_setzero_si512();
    t2[v] = _mm512_setzero_si512();
    a1v[v] = _mm512_loadu_si512(a1 + 8 * v);
    a2v[v] = _mm512_loadu_si512(a2 + 8 * v);
    m1v[v] = _mm512_load_si512(f1.m + 8 * v);
    m2v[v] = _mm512_load_si512(f2.m + 8 * v);
  }
  const __m512i k01 = _mm512_set1_epi64(static_cast<long long>(f1.k0));
  const __m512i k02 = _mm512_set1_epi64(static_cast<long long>(f2.k0));
  for (i32 i = 0; i < f1.rounds; ++i) {
    product_round<V>(t1, a1v, m1v, _mm512_set1_epi64(static_cast<long long>(b1[i])), k01);
    product_round<V>(t2, a2v, m2v, _mm512_set1_epi64(static_cast<long long>(b2[i])), k02);
  }
  normalise<V>(out1, t1);
  normalise<V>(out2, t2);
}

// out := table[index], reading every entry.
template <int V>
ORV_IFMA void select(u64* out, const u64* table, i32 entries, limb index) noexcept {
  __m512i acc[V];
  ORV_UNROLL for (int v = 0; v < V; ++v) acc[v] = _mm512_setzero_si512();
  for (i32 k = 0; k < entries; ++k) {
    const __m512i mask =
        _mm512_set1_epi64(static_cast<long long>(~constant_time::mask_if_different(static_cast<limb>(k), index)));
    const u64* entry = table + static_cast<std::size_t>(k) * 8 * V;
    ORV_UNROLL for (int v = 0; v < V; ++v) {
      acc[v] = _mm512_or_si512(acc[v], _mm512_and_si512(_mm512_load_si512(entry + 8 * v), mask));
    }
  }
  ORV_UNROLL for (int v = 0; v < V; ++v) _mm512_storeu_si512(out + 8 * v, acc[v]);
}

// The lane form of a base given in the scalar Montgomery form.
template <int V>
ORV_IFMA void enter_t(const modulus& m, const field& f, u64* out, const limb* a) noexcept {
  limb plain[max_limbs];
  m.from_montgomery(plain, a);
  alignas(64) u64 lanes[8 * V];
  to_lanes(lanes, 8 * V, plain, m.limbs());
  product<V>(f, out, lanes, f.rr);
  orv::hidden::wipe(plain, sizeof(plain));
  orv::hidden::wipe(lanes, sizeof(lanes));
}

// The scalar Montgomery form of a lane-form result.
template <int V>
ORV_IFMA void leave_t(const modulus& m, const field& f, limb* out, const u64* x) noexcept {
  // x R'^-1 is at most m: one conditional subtraction (as an addition of 0)
  // makes it canonical.
  alignas(64) u64 lanes[8 * V];
  product<V>(f, lanes, x, f.unit);
  limb plain[max_limbs];
  limb zero[max_limbs] = {};
  from_lanes(plain, m.limbs(), lanes, 8 * V);
  m.add(plain, plain, zero);
  m.to_montgomery(out, plain);
  orv::hidden::wipe(plain, sizeof(plain));
  orv::hidden::wipe(lanes, sizeof(lanes));
}

// The fixed-window ladder of the scalar path, on lane forms (one or two
// at once: the second set may be null).
template <int V>
ORV_IFMA void ladder(const field& f1, u64* x1, const limb* e1, const field* f2, u64* x2, const limb* e2, i32 e_limbs,
                     i32 bits) noexcept {
  const i32 width = window_width(bits);
  const i32 entries = 1 << width;
  constexpr i32 kLanes = 8 * V;
  alignas(64) u64 table1[32 * kLanes];
  alignas(64) u64 table2[32 * kLanes];
  alignas(64) u64 acc1[kLanes];
  alignas(64) u64 acc2[kLanes];
  alignas(64) u64 factor1[kLanes];
  alignas(64) u64 factor2[kLanes];
  auto multiply = [&](u64* out1, const u64* a1, const u64* b1, u64* out2, const u64* a2, const u64* b2) {
    if (f2 != nullptr) {
      product_pair<V>(f1, out1, a1, b1, *f2, out2, a2, b2);
    } else {
      product<V>(f1, out1, a1, b1);
    }
  };
  // Entry 0: R' mod m (the product of 1 and R'^2); entry 1: the base.
  multiply(table1, f1.unit, f1.rr, table2, f2 != nullptr ? f2->unit : f1.unit, f2 != nullptr ? f2->rr : f1.rr);
  for (i32 j = 0; j < kLanes; ++j) {
    table1[kLanes + j] = x1[j];
    table2[kLanes + j] = f2 != nullptr ? x2[j] : 0;
  }
  for (i32 k = 2; k < entries; ++k) {
    multiply(table1 + k * kLanes, table1 + (k - 1) * kLanes, x1, table2 + k * kLanes, table2 + (k - 1) * kLanes,
             f2 != nullptr ? x2 : x1);
  }
  for (i32 j = 0; j < kLanes; ++j) {
    acc1[j] = table1[j];
    acc2[j] = table2[j];
  }
  const i32 windows = (bits + width - 1) / width;
  for (i32 w = windows - 1; w >= 0; --w) {
    if (w != windows - 1) {
      for (i32 s = 0; s < width; ++s) multiply(acc1, acc1, acc1, acc2, acc2, acc2);
    }
    select<V>(factor1, table1, entries, window_at(e1, e_limbs, w * width, width, bits));
    if (f2 != nullptr) select<V>(factor2, table2, entries, window_at(e2, e_limbs, w * width, width, bits));
    multiply(acc1, acc1, factor1, acc2, acc2, factor2);
  }
  for (i32 j = 0; j < kLanes; ++j) {
    x1[j] = acc1[j];
    if (f2 != nullptr) x2[j] = acc2[j];
  }
  orv::hidden::wipe(table1, sizeof(u64) * static_cast<std::size_t>(entries) * kLanes);
  orv::hidden::wipe(table2, sizeof(u64) * static_cast<std::size_t>(entries) * kLanes);
  orv::hidden::wipe(acc1, sizeof(acc1));
  orv::hidden::wipe(acc2, sizeof(acc2));
  orv::hidden::wipe(factor1, sizeof(factor1));
  orv::hidden::wipe(factor2, sizeof(factor2));
}

template <int V>
ORV_IFMA void ladder_public(const field& f, u64* x, const limb* e, i32 e_limbs) noexcept {
  constexpr i32 kLanes = 8 * V;
  alignas(64) u64 acc[kLanes];
  alignas(64) u64 base[kLanes];
  for (i32 j = 0; j < kLanes; ++j) base[j] = x[j];
  product<V>(f, acc, f.unit, f.rr);  // R' mod m
  bool started = false;
  for (i32 i = limb_bits * e_limbs - 1; i >= 0; --i) {
    const bool set = (e[i / limb_bits] >> (i % limb_bits) & 1) != 0;
    if (started) product<V>(f, acc, acc, acc);
    if (set) {
      product<V>(f, acc, acc, base);
      started = true;
    }
  }
  for (i32 j = 0; j < kLanes; ++j) x[j] = acc[j];
}

// Calls body(std::integral_constant<int, V>) for the field's vector count,
// from 2 (512 bits) to kMaxVectors (4096 bits).
template <int V, class Body>
void with_vectors_from(i32 vectors, Body& body) noexcept {
  if (vectors == V) {
    body(std::integral_constant<int, V>());
  } else if constexpr (V < kMaxVectors) {
    with_vectors_from<V + 1>(vectors, body);
  } else {
    ORV_ASSERT(false);
  }
}

template <class Body>
void with_vectors(i32 vectors, Body body) noexcept {
  with_vectors_from<2>(vectors, body);
}

#endif

}  // namespace

bool served(i32 bits) noexcept {
#if defined(__x86_64__)
  return bits >= kMinBits && bits <= kMaxBits && cpu::use_ifma();
#else
  (void)bits;
  return false;
#endif
}

bool served_pair(i32 bits1, i32 bits2) noexcept {
  return served(bits1) && served(bits2) && bits1 <= kMaxPairBits && bits2 <= kMaxPairBits;
}

#if defined(__x86_64__)

void power(const modulus& m, limb* out, const limb* a, const limb* e, i32 e_limbs, i32 bits) noexcept {
  field f;
  setup(f, m, rounds_for(m.bits(), m.limbs()));
  with_vectors(f.vectors, [&](auto vectors) {
    constexpr int V = decltype(vectors)::value;
    alignas(64) u64 x[8 * V];
    enter_t<V>(m, f, x, a);
    ladder<V>(f, x, e, nullptr, nullptr, nullptr, e_limbs, bits);
    leave_t<V>(m, f, out, x);
    orv::hidden::wipe(x, sizeof(x));
  });
}

void power_public(const modulus& m, limb* out, const limb* a, const limb* e, i32 e_limbs) noexcept {
  field f;
  setup(f, m, rounds_for(m.bits(), m.limbs()));
  with_vectors(f.vectors, [&](auto vectors) {
    constexpr int V = decltype(vectors)::value;
    alignas(64) u64 x[8 * V];
    enter_t<V>(m, f, x, a);
    ladder_public<V>(f, x, e, e_limbs);
    leave_t<V>(m, f, out, x);
  });
}

void pair(const modulus& m1, limb* out1, const limb* a1, const limb* e1, i32 e1_limbs, i32 bits1, const modulus& m2,
          limb* out2, const limb* a2, const limb* e2, i32 e2_limbs, i32 bits2) noexcept {
  // Both halves run the same rounds and the same windows: the larger of
  // each. The exponents are copied to one common limb count.
  const i32 r1 = rounds_for(m1.bits(), m1.limbs());
  const i32 r2 = rounds_for(m2.bits(), m2.limbs());
  const i32 rounds = r1 > r2 ? r1 : r2;
  const i32 bits = bits1 > bits2 ? bits1 : bits2;
  const i32 e_limbs = limbs_for_bits(bits);
  limb ex1[max_limbs] = {};
  limb ex2[max_limbs] = {};
  for (i32 j = 0; j < e1_limbs && j < e_limbs; ++j) ex1[j] = e1[j];
  for (i32 j = 0; j < e2_limbs && j < e_limbs; ++j) ex2[j] = e2[j];
  // Bits above each exponent's own count are cleared, as its own ladder
  // would ignore them.
  for (i32 j = 0; j < e_limbs; ++j) {
    const i32 low = 64 * j;
    if (low >= bits1)
      ex1[j] = 0;
    else if (bits1 - low < 64)
      ex1[j] &= (limb{1} << (bits1 - low)) - 1;
    if (low >= bits2)
      ex2[j] = 0;
    else if (bits2 - low < 64)
      ex2[j] &= (limb{1} << (bits2 - low)) - 1;
  }
  field f1;
  field f2;
  setup(f1, m1, rounds);
  setup(f2, m2, rounds);
  with_vectors(f1.vectors, [&](auto vectors) {
    constexpr int V = decltype(vectors)::value;
    alignas(64) u64 x1[8 * V];
    alignas(64) u64 x2[8 * V];
    enter_t<V>(m1, f1, x1, a1);
    enter_t<V>(m2, f2, x2, a2);
    ladder<V>(f1, x1, ex1, &f2, x2, ex2, e_limbs, bits);
    leave_t<V>(m1, f1, out1, x1);
    leave_t<V>(m2, f2, out2, x2);
    orv::hidden::wipe(x1, sizeof(x1));
    orv::hidden::wipe(x2, sizeof(x2));
  });
  orv::hidden::wipe(ex1, sizeof(ex1));
  orv::hidden::wipe(ex2, sizeof(ex2));
}

#else

void power(const modulus&, limb*, const limb*, const limb*, i32, i32) noexcept {}
void power_public(const modulus&, limb*, const limb*, const limb*, i32) noexcept {}
void pair(const modulus&, limb*, const limb*, const limb*, i32, i32, const modulus&, limb*, const limb*, const limb*,
          i32, i32) noexcept {}

#endif

}  // namespace orv::math::montgomery::ifma
