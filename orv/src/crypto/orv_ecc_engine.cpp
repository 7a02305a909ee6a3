#include "orv_ecc_engine.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "orv_constant_time.h"
#include "orv_ecc_field.h"
#include "orv_memory.h"

namespace orv::public_key_cryptography::ecc::hidden {

namespace {

namespace mont = math::montgomery;

constexpr i32 kWindow = 4;
constexpr i32 kEntries = 1 << kWindow;
// Multiplication of any point: signed windows, multiples 0 .. 16 P.
constexpr i32 kSignedWindow = 5;
constexpr i32 kSignedEntries = (1 << (kSignedWindow - 1)) + 1;

i32 bits_of_words(array_const_ref<u32> words) {
  for (i32 i = 0; i < words.size(); ++i) {
    if (words[i] != 0) return 32 * (words.size() - i) - __builtin_clz(words[i]);
  }
  return 0;
}

// A point in homogeneous projective coordinates (x = X/Z, y = Y/Z), each in
// Montgomery form; the point at infinity has Z = 0 (made as (0, 1, 0)).
template <int N>
struct point {
  limb x[N];
  limb y[N];
  limb z[N];
};

// An affine point (Montgomery forms), an entry of the P-256 comb table.
template <int N>
struct affine_point {
  limb x[N];
  limb y[N];
};

// Signed windows of 6 scalar bits (Booth's recoding) over the P-256 comb
// table: position w holds j 2^(6 w) G for j = 1 .. 32 in affine form (86
// KiB; 7 bits save six additions but scan twice the memory).
constexpr i32 kCombWindow = 6;
constexpr i32 kCombEntries = 1 << (kCombWindow - 1);

// The Booth digit of window w of k for windows of `width` bits (bits
// width w - 1 .. width w + width - 1, bit -1 being 0): its magnitude
// (0 .. 2^(width - 1)) and an all-ones mask when it is negative. Positions
// depend on w only; the digit is computed without branches.
template <int N>
void booth_digit(const limb* k, i32 width, i32 w, limb& magnitude, limb& negative) {
  const i32 start = width * w - 1;
  limb in = 0;
  if (start < 0) {
    in = k[0] << 1;
  } else {
    const i32 word = start / 64;
    const i32 shift = start % 64;
    if (word < N) in = k[word] >> shift;
    if (shift > 63 - width && word + 1 < N) in |= k[word + 1] << (64 - shift);
  }
  const limb all = (limb{1} << (width + 1)) - 1;
  in &= all;
  const limb sign = 0 - constant_time::value_barrier(in >> width);
  limb d = ((all - in) & sign) | (in & ~sign);
  d = (d >> 1) + (d & 1);
  magnitude = d;
  negative = sign;
}

// out := the entry numbered `index` of a table of count entries of type T
// numbered from `first` (zeros when none has that number). Every entry is
// read, two limbs at a time in registers.
template <typename T>
void select_entry(T& out, const T* table, i32 count, limb first, limb index) {
  static_assert(sizeof(T) % sizeof(limb) == 0);
  constexpr int kLimbs = static_cast<int>(sizeof(T) / sizeof(limb));
  typedef u64 limb_pair __attribute__((vector_size(16)));
  limb_pair kept[kLimbs / 2] = {};
  limb last = 0;
  for (i32 e = 0; e < count; ++e) {
    const limb mask = ~constant_time::mask_if_different(static_cast<limb>(e) + first, index);
    const limb_pair masks = {mask, mask};
    const u8* source = reinterpret_cast<const u8*>(&table[e]);
    for (int j = 0; j < kLimbs / 2; ++j) {
      limb_pair words;
      std::memcpy(&words, source + 16 * j, 16);
      kept[j] |= words & masks;
    }
    if constexpr (kLimbs % 2 != 0) {
      limb word;
      std::memcpy(&word, source + 8 * (kLimbs - 1), 8);
      last |= word & mask;
    }
  }
  u8* target = reinterpret_cast<u8*>(&out);
  std::memcpy(target, kept, sizeof(kept));
  if constexpr (kLimbs % 2 != 0) std::memcpy(target + 8 * (kLimbs - 1), &last, 8);
}

// The base tables of the named curves: for every window position w of a
// scalar, the points j 2^(4 w) G for j = 0 .. 15. Built on first use and kept
// for the life of the process (public data).
struct base_table_slot {
  std::once_flag once;
  std::atomic<const void*> table{nullptr};
};
base_table_slot g_base_tables[23];

// kP256: the field prime is P-256's, served by its dedicated field.
template <int N, bool kP256>
class engine_n final : public engine {
 public:
  bool set_up(const curve_words& words, u32 named) {
    limb value[N];
    if (words.p.size() > 2 * N || words.n.size() > 2 * N) return false;
    mont::from_words(value, N, words.p);
    if (!p_.set_up(value)) return false;
    mont::from_words(value, N, words.n);
    if (!n_.set_up(value)) return false;
    field_bits_ = p_.bits();
    order_bits_ = n_.bits();
    field_bytes_ = (field_bits_ + 7) / 8;
    scalar_bytes_ = (order_bits_ + 7) / 8;
    load_element(a_, words.a);
    load_element(b_, words.b);
    p_.add(b3_, b_, b_);
    p_.add(b3_, b3_, b_);
    limb three[N];
    p_.add(three, p_.one(), p_.one());
    p_.add(three, three, p_.one());
    limb minus_three[N];
    p_.negate(minus_three, three);
    a_kind_ = p_.is_zero_public(a_) ? a_zero : p_.equal_public(a_, minus_three) ? a_minus_three : a_general;
    load_element(g_.x, words.gx);
    load_element(g_.y, words.gy);
    for (int j = 0; j < N; ++j) g_.z[j] = p_.one()[j];
    named_ = named < 23 ? named : 0;
    return true;
  }

  void constants(array_ref<u8> p, array_ref<u8> a, array_ref<u8> b, array_ref<u8> n) const override {
    mont::to_bytes(p, p_.modulus(), N);
    limb plain[N];
    p_.from_montgomery(plain, a_);
    mont::to_bytes(a, plain, N);
    p_.from_montgomery(plain, b_);
    mont::to_bytes(b, plain, N);
    mont::to_bytes(n, n_.modulus(), N);
  }

  void base_point(array_ref<u8> x, array_ref<u8> y) const override { store_affine(x, y, g_); }

  bool is_field_element(array_const_ref<u8> value) const override { return below(value, p_); }

  bool is_scalar(array_const_ref<u8> value) const override {
    if (!fits(value)) return false;
    limb k[N];
    mont::from_bytes(k, N, value);
    const limb ok = n_.below_mask(k) & ~field<N>::zero_mask(k);
    orv::hidden::wipe(k, sizeof(k));
    return constant_time::declassified(ok) != 0;
  }

  bool is_on_curve(array_const_ref<u8> x, array_const_ref<u8> y) const override {
    if (!below(x, p_) || !below(y, p_)) return false;
    limb px[N];
    limb py[N];
    load_bytes(px, x);
    load_bytes(py, y);
    limb left[N];
    limb right[N];
    p_.square(left, py);
    curve_right_side(right, px);
    return field<N>::equal_public(left, right);
  }

  bool decompress(array_const_ref<u8> x, u32 parity, array_ref<u8> y) const override {
    if (!below(x, p_)) return false;
    limb px[N];
    load_bytes(px, x);
    limb right[N];
    curve_right_side(right, px);
    limb root[N];
    if (!p_.sqrt(root, right)) return false;
    limb plain[N];
    p_.from_montgomery(plain, root);
    if ((plain[0] & 1) != parity) {
      p_.negate(root, root);
      p_.from_montgomery(plain, root);
    }
    mont::to_bytes(y, plain, N);
    return true;
  }

  bool is_smooth() const override {
    // 4 a^3 + 27 b^2
    limb t[N];
    limb u[N];
    p_.square(t, a_);
    p_.mul(t, t, a_);
    p_.add(t, t, t);
    p_.add(t, t, t);
    p_.square(u, b_);
    limb v[N];
    p_.add(v, u, u);   // 2
    p_.add(v, v, u);   // 3
    p_.add(u, v, v);   // 6
    p_.add(u, u, u);   // 12
    p_.add(u, u, u);   // 24
    p_.add(u, u, v);   // 27
    p_.add(t, t, u);
    return !field<N>::is_zero_public(t);
  }

  bool multiply(array_ref<u8> x, array_ref<u8> y, array_const_ref<u8> px, array_const_ref<u8> py,
                array_const_ref<u8> k) const override {
    point<N> p;
    load_bytes(p.x, px);
    load_bytes(p.y, py);
    for (int j = 0; j < N; ++j) p.z[j] = p_.one()[j];
    limb scalar[N];
    mont::from_bytes(scalar, N, k);
    point<N> r;
    multiply_secret(r, p, scalar, order_bits_);
    const bool finite = store_affine(x, y, r);
    orv::hidden::wipe(scalar, sizeof(scalar));
    orv::hidden::wipe(&r, sizeof(r));
    return finite;
  }

  bool multiply_base(array_ref<u8> x, array_ref<u8> y, array_const_ref<u8> k) const override {
    limb scalar[N];
    mont::from_bytes(scalar, N, k);
    point<N> r;
    multiply_base_secret(r, scalar);
    const bool finite = store_affine(x, y, r);
    orv::hidden::wipe(scalar, sizeof(scalar));
    orv::hidden::wipe(&r, sizeof(r));
    return finite;
  }

  bool is_in_subgroup(array_const_ref<u8> px, array_const_ref<u8> py) const override {
    point<N> p;
    load_bytes(p.x, px);
    load_bytes(p.y, py);
    for (int j = 0; j < N; ++j) p.z[j] = p_.one()[j];
    point<N> r;
    multiply_public(r, p, n_.modulus(), order_bits_);
    return field<N>::is_zero_public(r.z);
  }

  bool sign(array_ref<u8> r_out, array_ref<u8> s_out, array_const_ref<u8> e, array_const_ref<u8> d,
            array_const_ref<u8> k) const override {
    limb scalar[N];
    mont::from_bytes(scalar, N, k);
    point<N> big_r;
    multiply_base_secret(big_r, scalar);
    // r := x(R) mod n. R is never at infinity for 0 < k < n.
    limb z_inverse[N];
    p_.invert(z_inverse, big_r.z);
    limb x[N];
    p_.mul(x, big_r.x, z_inverse);
    p_.from_montgomery(x, x);
    limb r[N];
    n_.reduce(r, x);
    // s := k^-1 (e + r d) mod n, in Montgomery form throughout.
    limb km[N];
    limb rm[N];
    limb dm[N];
    limb em[N];
    n_.to_montgomery(km, scalar);
    n_.invert(km, km);
    n_.to_montgomery(rm, r);
    mont::from_bytes(dm, N, d);
    n_.to_montgomery(dm, dm);
    mont::from_bytes(em, N, e);
    n_.to_montgomery(em, em);
    limb sm[N];
    n_.mul(sm, rm, dm);
    n_.add(sm, sm, em);
    n_.mul(sm, sm, km);
    limb s[N];
    n_.from_montgomery(s, sm);
    const limb zero = field<N>::zero_mask(r) | field<N>::zero_mask(s);
    mont::to_bytes(r_out, r, N);
    mont::to_bytes(s_out, s, N);
    orv::hidden::wipe(scalar, sizeof(scalar));
    orv::hidden::wipe(&big_r, sizeof(big_r));
    orv::hidden::wipe(z_inverse, sizeof(z_inverse));
    orv::hidden::wipe(x, sizeof(x));
    orv::hidden::wipe(km, sizeof(km));
    orv::hidden::wipe(dm, sizeof(dm));
    orv::hidden::wipe(sm, sizeof(sm));
    orv::hidden::wipe(s, sizeof(s));
    return constant_time::declassified(zero) == 0;
  }

  bool verify(array_const_ref<u8> r_bytes, array_const_ref<u8> s_bytes, array_const_ref<u8> e,
              array_const_ref<u8> qx, array_const_ref<u8> qy) const override {
    limb r[N];
    limb w[N];
    limb em[N];
    mont::from_bytes(r, N, r_bytes);
    mont::from_bytes(w, N, s_bytes);
    n_.to_montgomery(w, w);
    n_.invert(w, w);
    mont::from_bytes(em, N, e);
    n_.to_montgomery(em, em);
    limb u1[N];
    limb u2[N];
    n_.mul(u1, em, w);  // (e R)(w R) R^-1 = (e w) R
    n_.from_montgomery(u1, u1);
    limb rm[N];
    n_.to_montgomery(rm, r);
    n_.mul(u2, rm, w);
    n_.from_montgomery(u2, u2);

    point<N> q;
    load_bytes(q.x, qx);
    load_bytes(q.y, qy);
    for (int j = 0; j < N; ++j) q.z[j] = p_.one()[j];
    point<N> part1;
    point<N> part2;
    multiply_base_public(part1, u1);
    multiply_public(part2, q, u2, order_bits_);
    point<N> sum;
    add(sum, part1, part2);
    if (field<N>::is_zero_public(sum.z)) return false;
    // x(sum) mod n = r without inverting Z: x = X/Z < p is one of r, r + n,
    // r + 2n ... below p (one or two of them unless the cofactor is above
    // 1), so compare X with candidate * Z.
    limb candidate[N];
    for (int j = 0; j < N; ++j) candidate[j] = r[j];
    while (p_.below_mask(candidate) != 0) {
      limb scaled[N];
      p_.to_montgomery(scaled, candidate);
      p_.mul(scaled, scaled, sum.z);
      if (field<N>::equal_public(scaled, sum.x)) return true;
      // candidate += n, while that still fits N limbs.
      limb carry = 0;
      for (int j = 0; j < N; ++j) {
        const wide_limb t = static_cast<wide_limb>(candidate[j]) + n_.modulus()[j] + carry;
        candidate[j] = static_cast<limb>(t);
        carry = static_cast<limb>(t >> 64);
      }
      if (carry != 0) return false;
    }
    return false;
  }

 private:
  enum a_kinds { a_zero, a_minus_three, a_general };

  // Whether the big-endian value fits N limbs.
  static bool fits(array_const_ref<u8> value) {
    for (i32 i = 0; i + 8 * N < value.size(); ++i) {
      if (value[i] != 0) return false;
    }
    return true;
  }
  template <bool kSpecial>
  static bool below(array_const_ref<u8> value, const field<N, kSpecial>& f) {
    if (!fits(value)) return false;
    limb v[N];
    mont::from_bytes(v, N, value);
    return f.below_mask(v) != 0;
  }
  // Big-endian bytes (below p) into Montgomery form.
  void load_bytes(limb* out, array_const_ref<u8> value) const {
    mont::from_bytes(out, N, value);
    p_.to_montgomery(out, out);
  }
  void load_element(limb* out, array_const_ref<u32> words) const {
    mont::from_words(out, N, words);
    p_.to_montgomery(out, out);
  }

  // out := x^3 + a x + b.
  void curve_right_side(limb* out, const limb* x) const {
    limb t[N];
    p_.square(t, x);
    p_.mul(t, t, x);
    limb ax[N];
    multiply_by_a(ax, x);
    p_.add(t, t, ax);
    p_.add(out, t, b_);
  }

  void multiply_by_a(limb* out, const limb* x) const {
    switch (a_kind_) {
      case a_zero:
        for (int j = 0; j < N; ++j) out[j] = 0;
        return;
      case a_minus_three: {
        limb t[N];
        p_.add(t, x, x);
        p_.add(t, t, x);
        p_.negate(out, t);
        return;
      }
      default:
        p_.mul(out, x, a_);
    }
  }

  // The products both complete additions start from: t0 = X1 X2,
  // t1 = Y1 Y2, t2 = Z1 Z2 and the sums of cross products xy = X1 Y2 + X2 Y1,
  // xz = X1 Z2 + X2 Z1, yz = Y1 Z2 + Y2 Z1, each as one product.
  void addition_products(const point<N>& p, const point<N>& q, limb* t0, limb* t1, limb* t2, limb* xy, limb* xz,
                         limb* yz) const {
    limb u[N];
    p_.mul(t0, p.x, q.x);
    p_.mul(t1, p.y, q.y);
    p_.mul(t2, p.z, q.z);
    p_.add(xy, p.x, p.y);
    p_.add(u, q.x, q.y);
    p_.mul(xy, xy, u);
    p_.add(u, t0, t1);
    p_.subtract(xy, xy, u);
    p_.add(xz, p.x, p.z);
    p_.add(u, q.x, q.z);
    p_.mul(xz, xz, u);
    p_.add(u, t0, t2);
    p_.subtract(xz, xz, u);
    p_.add(yz, p.y, p.z);
    p_.add(u, q.y, q.z);
    p_.mul(yz, yz, u);
    p_.add(u, t1, t2);
    p_.subtract(yz, yz, u);
  }

  // Renes-Costello-Batina algorithm 4: complete addition for a = -3.
  void add_a_minus_three(point<N>& out, const point<N>& p, const point<N>& q) const {
    limb t0[N], t1[N], t2[N], t3[N], t4[N], y3[N];
    addition_products(p, q, t0, t1, t2, t3, y3, t4);
    finish_add_a_minus_three(out, t0, t1, t2, t3, t4, y3);
  }

  // Renes-Costello-Batina algorithm 5: q affine (its Z is 1, never the
  // point at infinity), a = -3; complete for every other pair.
  void add_mixed_a_minus_three(point<N>& out, const point<N>& p, const limb* qx, const limb* qy) const {
    limb t0[N], t1[N], t2[N], t3[N], t4[N], y3[N];
    p_.mul(t0, p.x, qx);
    p_.mul(t1, p.y, qy);
    p_.add(t3, qx, qy);
    p_.add(t4, p.x, p.y);
    p_.mul(t3, t3, t4);
    p_.add(t4, t0, t1);
    p_.subtract(t3, t3, t4);
    p_.mul(t4, qy, p.z);
    p_.add(t4, t4, p.y);
    p_.mul(y3, qx, p.z);
    p_.add(y3, y3, p.x);
    for (int j = 0; j < N; ++j) t2[j] = p.z[j];
    finish_add_a_minus_three(out, t0, t1, t2, t3, t4, y3);
  }

  // The common tail of algorithms 4 and 5 (from b Z1 Z2, here t2 = Z1 Z2
  // and y3 = X1 Z2 + X2 Z1).
  void finish_add_a_minus_three(point<N>& out, limb* t0, limb* t1, limb* t2, const limb* t3, const limb* t4,
                                limb* y3) const {
    limb x3[N], z3[N];
    p_.mul(z3, b_, t2);
    p_.subtract(x3, y3, z3);
    p_.add(z3, x3, x3);
    p_.add(x3, x3, z3);
    p_.subtract(z3, t1, x3);
    p_.add(x3, t1, x3);
    p_.mul(y3, b_, y3);
    p_.add(t1, t2, t2);
    p_.add(t2, t1, t2);
    p_.subtract(y3, y3, t2);
    p_.subtract(y3, y3, t0);
    p_.add(t1, y3, y3);
    p_.add(y3, t1, y3);
    p_.add(t1, t0, t0);
    p_.add(t0, t1, t0);
    p_.subtract(t0, t0, t2);
    p_.mul(t1, t4, y3);
    p_.mul(t2, t0, y3);
    p_.mul(y3, x3, z3);
    p_.add(out.y, y3, t2);
    p_.mul(x3, t3, x3);
    p_.subtract(out.x, x3, t1);
    p_.mul(z3, t4, z3);
    p_.mul(t1, t3, t0);
    p_.add(out.z, z3, t1);
  }

  // What both complete doublings start from: X^2, Y^2, Z^2, 2 X Y, 2 X Z.
  void doubling_products(const point<N>& p, limb* t0, limb* t1, limb* t2, limb* t3, limb* z3) const {
    p_.square(t0, p.x);
    p_.square(t1, p.y);
    p_.square(t2, p.z);
    p_.mul(t3, p.x, p.y);
    p_.add(t3, t3, t3);
    p_.mul(z3, p.x, p.z);
    p_.add(z3, z3, z3);
  }

  // Renes-Costello-Batina algorithm 6: exception-free doubling for a = -3.
  void double_a_minus_three(point<N>& out, const point<N>& p) const {
    limb t0[N], t1[N], t2[N], t3[N], x3[N], y3[N], z3[N];
    doubling_products(p, t0, t1, t2, t3, z3);
    p_.mul(y3, b_, t2);
    p_.subtract(y3, y3, z3);
    p_.add(x3, y3, y3);
    p_.add(y3, x3, y3);
    p_.subtract(x3, t1, y3);
    p_.add(y3, t1, y3);
    p_.mul(y3, x3, y3);
    p_.mul(x3, x3, t3);
    p_.add(t3, t2, t2);
    p_.add(t2, t2, t3);
    p_.mul(z3, b_, z3);
    p_.subtract(z3, z3, t2);
    p_.subtract(z3, z3, t0);
    p_.add(t3, z3, z3);
    p_.add(z3, z3, t3);
    p_.add(t3, t0, t0);
    p_.add(t0, t3, t0);
    p_.subtract(t0, t0, t2);
    p_.mul(t0, t0, z3);
    p_.add(y3, y3, t0);
    p_.mul(t0, p.y, p.z);
    p_.add(t0, t0, t0);
    p_.mul(z3, t0, z3);
    p_.subtract(out.x, x3, z3);
    p_.mul(z3, t0, t1);
    p_.add(z3, z3, z3);
    p_.add(out.z, z3, z3);
    for (int j = 0; j < N; ++j) out.y[j] = y3[j];
  }

  // Renes-Costello-Batina algorithm 1: complete addition for any a.
  void add(point<N>& out, const point<N>& p, const point<N>& q) const {
    if (a_kind_ == a_minus_three) {
      add_a_minus_three(out, p, q);
      return;
    }
    limb t0[N], t1[N], t2[N], t3[N], t4[N], t5[N], x3[N], y3[N], z3[N];
    addition_products(p, q, t0, t1, t2, t3, t4, t5);
    multiply_by_a(z3, t4);
    p_.mul(x3, b3_, t2);
    p_.add(z3, x3, z3);
    p_.subtract(x3, t1, z3);
    p_.add(z3, t1, z3);
    p_.mul(y3, x3, z3);
    p_.add(t1, t0, t0);
    p_.add(t1, t1, t0);
    multiply_by_a(t2, t2);
    p_.mul(t4, b3_, t4);
    p_.add(t1, t1, t2);
    p_.subtract(t2, t0, t2);
    multiply_by_a(t2, t2);
    p_.add(t4, t4, t2);
    p_.mul(t0, t1, t4);
    p_.add(y3, y3, t0);
    p_.mul(t0, t5, t4);
    p_.mul(x3, t3, x3);
    p_.subtract(x3, x3, t0);
    p_.mul(t0, t3, t1);
    p_.mul(z3, t5, z3);
    p_.add(z3, z3, t0);
    for (int j = 0; j < N; ++j) {
      out.x[j] = x3[j];
      out.y[j] = y3[j];
      out.z[j] = z3[j];
    }
  }

  // Renes-Costello-Batina algorithm 3: exception-free doubling for any a
  // (a = -3 takes algorithm 6).
  void double_point(point<N>& out, const point<N>& p) const {
    if (a_kind_ == a_minus_three) {
      double_a_minus_three(out, p);
      return;
    }
    limb t0[N], t1[N], t2[N], t3[N], x3[N], y3[N], z3[N];
    doubling_products(p, t0, t1, t2, t3, z3);
    multiply_by_a(x3, z3);
    p_.mul(y3, b3_, t2);
    p_.add(y3, x3, y3);
    p_.subtract(x3, t1, y3);
    p_.add(y3, t1, y3);
    p_.mul(y3, x3, y3);
    p_.mul(x3, t3, x3);
    p_.mul(z3, b3_, z3);
    multiply_by_a(t2, t2);
    p_.subtract(t3, t0, t2);
    multiply_by_a(t3, t3);
    p_.add(t3, t3, z3);
    p_.add(z3, t0, t0);
    p_.add(t0, z3, t0);
    p_.add(t0, t0, t2);
    p_.mul(t0, t0, t3);
    p_.add(y3, y3, t0);
    p_.mul(t2, p.y, p.z);
    p_.add(t2, t2, t2);
    p_.mul(t0, t2, t3);
    p_.subtract(x3, x3, t0);
    p_.mul(z3, t2, t1);
    p_.add(z3, z3, z3);
    p_.add(z3, z3, z3);
    for (int j = 0; j < N; ++j) {
      out.x[j] = x3[j];
      out.y[j] = y3[j];
      out.z[j] = z3[j];
    }
  }

  // r := 2^times r. For a = -3 the run goes through Jacobian coordinates
  // (x = X / Z^2, y = Y / Z^3) with dbl-2001-b of the Explicit-Formulas
  // Database (3M + 5S against 8M + 3S + 2 products by b): on a curve of odd
  // order no finite point has y = 0, the formula's only exception, and the
  // point at infinity stays at Z = 0; on the way back its Y, which the
  // conversion may have zeroed, is set to 1 by mask.
  void double_times(point<N>& r, i32 times) const {
    if (a_kind_ != a_minus_three) {
      for (i32 s = 0; s < times; ++s) double_point(r, r);
      return;
    }
    limb x[N], y[N], z[N], t[N], u[N], delta[N], gamma[N], beta[N], alpha[N];
    // (X : Y : Z) homogeneous is (X Z, Y Z^2, Z) Jacobian.
    p_.square(t, r.z);
    p_.mul(x, r.x, r.z);
    p_.mul(y, r.y, t);
    for (int j = 0; j < N; ++j) z[j] = r.z[j];
    for (i32 s = 0; s < times; ++s) {
      p_.square(delta, z);
      p_.square(gamma, y);
      p_.mul(beta, x, gamma);
      p_.subtract(t, x, delta);
      p_.add(u, x, delta);
      p_.mul(alpha, t, u);
      p_.add(t, alpha, alpha);
      p_.add(alpha, alpha, t);  // 3 (x - delta)(x + delta)
      p_.add(t, y, z);
      p_.square(t, t);
      p_.subtract(t, t, gamma);
      p_.subtract(z, t, delta);  // (y + z)^2 - gamma - delta
      p_.add(beta, beta, beta);
      p_.add(beta, beta, beta);  // 4 beta
      p_.square(x, alpha);
      p_.add(t, beta, beta);
      p_.subtract(x, x, t);  // alpha^2 - 8 beta
      p_.subtract(t, beta, x);
      p_.mul(y, alpha, t);
      p_.square(gamma, gamma);
      p_.add(gamma, gamma, gamma);
      p_.add(gamma, gamma, gamma);
      p_.add(gamma, gamma, gamma);
      p_.subtract(y, y, gamma);  // alpha (4 beta - x) - 8 gamma^2
    }
    // (X, Y, Z) Jacobian is (X Z : Y : Z^3) homogeneous.
    p_.mul(r.x, x, z);
    p_.square(t, z);
    p_.mul(r.z, t, z);
    field<N>::select(r.y, p_.one(), y, field<N>::zero_mask(r.z));
    orv::hidden::wipe(x, sizeof(x));
    orv::hidden::wipe(y, sizeof(y));
    orv::hidden::wipe(alpha, sizeof(alpha));
    orv::hidden::wipe(beta, sizeof(beta));
  }

  void set_infinity(point<N>& out) const {
    for (int j = 0; j < N; ++j) {
      out.x[j] = 0;
      out.y[j] = p_.one()[j];
      out.z[j] = 0;
    }
  }

  // table[j] := j P for j = 0 .. count - 1.
  void fill_table(point<N>* table, const point<N>& p, i32 count) const {
    set_infinity(table[0]);
    table[1] = p;
    for (i32 j = 2; j < count; ++j) {
      if ((j & 1) == 0) {
        double_point(table[j], table[j / 2]);
      } else {
        add(table[j], table[j - 1], p);
      }
    }
  }

  // r := k P over `bits` scalar bits, constant time in k: signed 5-bit
  // windows (Booth), each a full scan of 0 .. 16 P, a negation by mask and
  // one complete addition after five doublings.
  void multiply_secret(point<N>& r, const point<N>& p, const limb* k, i32 bits) const {
    point<N> table[kSignedEntries];
    fill_table(table, p, kSignedEntries);
    set_infinity(r);
    point<N> entry;
    limb negated[N];
    const i32 windows = (bits + kSignedWindow) / kSignedWindow;
    for (i32 w = windows - 1; w >= 0; --w) {
      double_times(r, kSignedWindow);
      limb magnitude;
      limb negative;
      booth_digit<N>(k, kSignedWindow, w, magnitude, negative);
      select_entry(entry, table, kSignedEntries, 0, magnitude);
      p_.negate(negated, entry.y);
      field<N>::select(entry.y, negated, entry.y, negative);
      add(r, r, entry);
    }
    orv::hidden::wipe(table, sizeof(table));
    orv::hidden::wipe(&entry, sizeof(entry));
    orv::hidden::wipe(negated, sizeof(negated));
  }

  // r := k P for a public scalar (k < 2^bits), variable time: k in width-5
  // non-adjacent form, so one addition of an odd multiple (+-P .. +-15P)
  // per five or more doublings.
  void multiply_public(point<N>& r, const point<N>& p, const limb* k, i32 bits) const {
    constexpr i32 kOdd = 8;  // (2 j + 1) P for j < 8
    point<N> table[kOdd];
    table[0] = p;
    point<N> twice;
    double_point(twice, p);
    for (i32 j = 1; j < kOdd; ++j) add(table[j], table[j - 1], twice);
    i8 digits[64 * max_limbs + 1];
    const i32 length = bits + 1;
    limb rest[N + 1];
    for (int j = 0; j < N; ++j) rest[j] = k[j];
    rest[N] = 0;
    for (i32 i = 0; i < length; ++i) {
      i32 digit = 0;
      if ((rest[0] & 1) != 0) {
        digit = static_cast<i32>(rest[0] & 31);
        if (digit >= 16) digit -= 32;
        // rest -= digit: divisible by 32 afterwards.
        limb carry = 0;
        const limb low = digit > 0 ? static_cast<limb>(digit) : static_cast<limb>(-digit);
        for (int j = 0; j <= N; ++j) {
          const limb operand = j == 0 ? low : 0;
          if (digit > 0) {
            const wide_limb t = static_cast<wide_limb>(rest[j]) - operand - carry;
            rest[j] = static_cast<limb>(t);
            carry = static_cast<limb>(t >> 64) & 1;
          } else {
            const wide_limb t = static_cast<wide_limb>(rest[j]) + operand + carry;
            rest[j] = static_cast<limb>(t);
            carry = static_cast<limb>(t >> 64);
          }
        }
      }
      digits[i] = static_cast<i8>(digit);
      for (int j = 0; j <= N; ++j) rest[j] = (rest[j] >> 1) | (j < N ? rest[j + 1] << 63 : 0);
    }
    set_infinity(r);
    bool started = false;
    i32 doublings = 0;  // owed since the last addition, done in one run
    point<N> entry;
    for (i32 i = length - 1; i >= 0; --i) {
      if (started) ++doublings;
      const i32 digit = digits[i];
      if (digit == 0) continue;
      if (doublings > 0) double_times(r, doublings);
      doublings = 0;
      entry = table[(digit > 0 ? digit : -digit) >> 1];
      if (digit < 0) p_.negate(entry.y, entry.y);
      add(r, r, entry);
      started = true;
    }
    if (doublings > 0) double_times(r, doublings);
  }

  i32 base_windows() const { return (order_bits_ + kWindow - 1) / kWindow; }

  // The base table of a named curve (null for other curves).
  const point<N>* base_table() const {
    if (named_ == 0) return nullptr;
    base_table_slot& slot = g_base_tables[named_];
    std::call_once(slot.once, [&] {
      const i32 windows = base_windows();
      auto* table = new point<N>[static_cast<std::size_t>(windows) * kEntries];
      point<N> p = g_;
      for (i32 w = 0; w < windows; ++w) {
        fill_table(table + w * kEntries, p, kEntries);
        add(p, table[w * kEntries + kEntries - 1], p);  // 16 p
      }
      slot.table.store(table, std::memory_order_release);
    });
    return static_cast<const point<N>*>(slot.table.load(std::memory_order_acquire));
  }

  i32 comb_windows() const { return (order_bits_ + kCombWindow) / kCombWindow; }
  bool has_comb() const { return kP256 && named_ != 0 && a_kind_ == a_minus_three; }

  // The P-256 comb table (public data, built once per process): projective
  // multiples made affine with one inversion per window position
  // (Montgomery's trick).
  const affine_point<N>* comb_table() const {
    base_table_slot& slot = g_base_tables[named_];
    std::call_once(slot.once, [&] {
      const i32 windows = comb_windows();
      auto* table = new affine_point<N>[static_cast<std::size_t>(windows) * kCombEntries];
      point<N> base = g_;
      point<N> row[kCombEntries];
      limb prefix[kCombEntries][N];
      for (i32 w = 0; w < windows; ++w) {
        row[0] = base;
        for (i32 j = 1; j < kCombEntries; ++j) add(row[j], row[j - 1], base);
        for (int i = 0; i < N; ++i) prefix[0][i] = row[0].z[i];
        for (i32 j = 1; j < kCombEntries; ++j) p_.mul(prefix[j], prefix[j - 1], row[j].z);
        limb inverse[N];
        p_.invert(inverse, prefix[kCombEntries - 1]);
        for (i32 j = kCombEntries - 1; j >= 0; --j) {
          limb z_inverse[N];
          if (j > 0) {
            p_.mul(z_inverse, inverse, prefix[j - 1]);
            p_.mul(inverse, inverse, row[j].z);
          } else {
            for (int i = 0; i < N; ++i) z_inverse[i] = inverse[i];
          }
          affine_point<N>& entry = table[w * kCombEntries + j];
          p_.mul(entry.x, row[j].x, z_inverse);
          p_.mul(entry.y, row[j].y, z_inverse);
        }
        double_point(base, row[kCombEntries - 1]);  // 2^kCombWindow times the row's base
      }
      slot.table.store(table, std::memory_order_release);
    });
    return static_cast<const affine_point<N>*>(slot.table.load(std::memory_order_acquire));
  }

  // r := k G over the comb: per position a constant-time scan of all the
  // row's entries, a conditional negation and a mixed addition whose result is
  // dropped (by mask) for a zero digit.
  void multiply_comb_secret(point<N>& r, const limb* k) const {
    const affine_point<N>* table = comb_table();
    set_infinity(r);
    affine_point<N> entry;
    point<N> sum;
    limb negated[N];
    for (i32 w = 0; w < comb_windows(); ++w) {
      limb magnitude;
      limb negative;
      booth_digit<N>(k, kCombWindow, w, magnitude, negative);
      select_entry(entry, table + w * kCombEntries, kCombEntries, 1, magnitude);  // none for 0
      p_.negate(negated, entry.y);
      field<N>::select(entry.y, negated, entry.y, negative);
      add_mixed_a_minus_three(sum, r, entry.x, entry.y);
      const limb zero = ~constant_time::mask_if_different(magnitude, 0);
      field<N>::select(r.x, r.x, sum.x, zero);
      field<N>::select(r.y, r.y, sum.y, zero);
      field<N>::select(r.z, r.z, sum.z, zero);
    }
    orv::hidden::wipe(&entry, sizeof(entry));
    orv::hidden::wipe(&sum, sizeof(sum));
    orv::hidden::wipe(negated, sizeof(negated));
  }

  void multiply_comb_public(point<N>& r, const limb* k) const {
    const affine_point<N>* table = comb_table();
    set_infinity(r);
    for (i32 w = 0; w < comb_windows(); ++w) {
      limb magnitude;
      limb negative;
      booth_digit<N>(k, kCombWindow, w, magnitude, negative);
      if (magnitude == 0) continue;
      const affine_point<N>& entry = table[w * kCombEntries + static_cast<i32>(magnitude) - 1];
      if (negative != 0) {
        limb y[N];
        p_.negate(y, entry.y);
        add_mixed_a_minus_three(r, r, entry.x, y);
      } else {
        add_mixed_a_minus_three(r, r, entry.x, entry.y);
      }
    }
  }

  void multiply_base_secret(point<N>& r, const limb* k) const {
    if (has_comb()) {
      multiply_comb_secret(r, k);
      return;
    }
    const point<N>* table = base_table();
    if (table == nullptr) {
      multiply_secret(r, g_, k, order_bits_);
      return;
    }
    set_infinity(r);
    point<N> entry;
    const i32 windows = base_windows();
    for (i32 w = 0; w < windows; ++w) {
      select_entry(entry, table + w * kEntries, kEntries, 0,
                   mont::window_at(k, N, kWindow * w, kWindow, order_bits_));
      add(r, r, entry);
    }
    orv::hidden::wipe(&entry, sizeof(entry));
  }

  void multiply_base_public(point<N>& r, const limb* k) const {
    if (has_comb()) {
      multiply_comb_public(r, k);
      return;
    }
    const point<N>* table = base_table();
    if (table == nullptr) {
      multiply_public(r, g_, k, order_bits_);
      return;
    }
    set_infinity(r);
    const i32 windows = base_windows();
    for (i32 w = 0; w < windows; ++w) {
      const limb digit = mont::window_at(k, N, kWindow * w, kWindow, order_bits_);
      if (digit != 0) add(r, r, table[w * kEntries + digit]);
    }
  }

  // Affine big-endian coordinates of r; false (and zeros) at infinity. The
  // verdict is declassified: it decides a returned code.
  bool store_affine(array_ref<u8> x, array_ref<u8> y, const point<N>& r) const {
    limb z_inverse[N];
    p_.invert(z_inverse, r.z);
    limb ax[N];
    limb ay[N];
    p_.mul(ax, r.x, z_inverse);
    p_.mul(ay, r.y, z_inverse);
    p_.from_montgomery(ax, ax);
    p_.from_montgomery(ay, ay);
    mont::to_bytes(x, ax, N);
    mont::to_bytes(y, ay, N);
    const limb infinity = field<N>::zero_mask(r.z);
    orv::hidden::wipe(ax, sizeof(ax));
    orv::hidden::wipe(ay, sizeof(ay));
    orv::hidden::wipe(z_inverse, sizeof(z_inverse));
    return constant_time::declassified(infinity) == 0;
  }

  field<N, kP256> p_;
  field<N> n_;
  limb a_[N] = {};
  limb b_[N] = {};
  limb b3_[N] = {};
  int a_kind_ = a_general;
  point<N> g_ = {};
  u32 named_ = 0;
};

template <int N, bool kP256 = false>
std::unique_ptr<engine> make_n(const curve_words& words, u32 named) {
  auto made = std::make_unique<engine_n<N, kP256>>();
  if (!made->set_up(words, named)) return nullptr;
  return made;
}

}  // namespace

std::unique_ptr<engine> make_engine(const curve_words& words, u32 named) {
  const i32 bits = std::max(bits_of_words(words.p), bits_of_words(words.n));
  switch (mont::limbs_for_bits(bits)) {
    case 1:
    case 2:
      return make_n<2>(words, named);
    case 3:
      return make_n<3>(words, named);
    case 4: {
      limb p[4];
      mont::from_words(p, 4, words.p);
      if (field<4>::equal_public(p, p256_prime)) return make_n<4, true>(words, named);
      return make_n<4>(words, named);
    }
    case 5:
      return make_n<5>(words, named);
    case 6:
      return make_n<6>(words, named);
    case 7:
      return make_n<7>(words, named);
    case 8:
      return make_n<8>(words, named);
    case 9:
      return make_n<9>(words, named);
    default:
      return nullptr;
  }
}

}  // namespace orv::public_key_cryptography::ecc::hidden
