/*
 * Carries out the storage handling and variable-time arithmetic of natural numbers held as
 * big-endian arrays of 32-bit words. New heap words enter an object only through adopt() or
 * swap(). Since adopt() first frees the old array, each operation that must keep a value finishes
 * its result in fresh words before handing them over. Division anchors the modular half: divide()
 * leaves the quotient in the object and the remainder in the divisor's words, so callers divide by
 * a copy of the modulus and then swap the remainder in. draw_uniform() builds on the same
 * operations to turn random bytes into a number below a bound.
 */
#include "orv_math_integer.h"

#include <utility>

#include "orv_assert.h"
#include "orv_math_words.h"
#include "orv_memory.h"

namespace orv::math {

namespace {

using integer = unbounded_unsigned_integer;

u32* allocate_words(i32 count) {
  return static_cast<u32*>(orv::hidden::allocate(static_cast<std::size_t>(count) * sizeof(u32)));
}

// The count must be the one the words were allocated with, because the size to wipe and free is
// computed from it.
void free_words(u32* words, i32 count) noexcept {
  orv::hidden::wipe_and_free(words, static_cast<std::size_t>(count) * sizeof(u32));
}

// A zero-filled temporary word array, wiped and freed at the end of its
// scope unless handed over with release().
class scratch : noncopyable {
 public:
  // A request for no words still gets one, so the empty product of 0 * 0 has a valid lowest word;
  // size() then reports 1.
  explicit scratch(i32 count) : count_(count < 1 ? 1 : count), words_(allocate_words(count_)) {
    orv::hidden::wipe(words_, static_cast<std::size_t>(count_) * sizeof(u32));
  }
  ~scratch() {
    if (words_ != nullptr) free_words(words_, count_);
  }
  array_ref<u32> ref() noexcept { return array_ref<u32>(words_, count_); }
  i32 size() const noexcept { return count_; }
  // The destructor skips a null pointer, so after this call the words belong to the caller, who
  // must free them with the same count.
  u32* release() noexcept { return std::exchange(words_, nullptr); }

 private:
  i32 count_;
  u32* words_;
};

i32 significant(array_const_ref<u32> words) noexcept {
  return words.size() - leading_zero_words(words);
}

// The significant words of a view (empty for zero).
array_const_ref<u32> significant_part(array_const_ref<u32> words) noexcept {
  return words.sub(leading_zero_words(words));
}

// product := a * b, right-aligned in `product` (at least |a| + |b| words,
// zero on entry).
void multiply_into(array_ref<u32> product, array_const_ref<u32> a, array_const_ref<u32> b) noexcept {
  const i32 na = a.size();
  const i32 nb = b.size();
  u32* const low = product.data() + product.size() - 1;  // least significant word
  for (i32 i = 0; i < nb; ++i) {
    const u64 factor = b[nb - 1 - i];
    // Skipping the row is sound because its carry word, na places above word i, has not been
    // touched by earlier rows and is still zero from entry.
    if (factor == 0) continue;
    u64 carry = 0;
    for (i32 j = 0; j < na; ++j) {
      u32& word = *(low - i - j);
      // This cannot overflow: (2^32 - 1)^2 + 2 * (2^32 - 1) is exactly 2^64 - 1.
      const u64 t = factor * a[na - 1 - j] + word + carry;
      word = static_cast<u32>(t);
      carry = t >> 32;
    }
    *(low - i - na) = static_cast<u32>(carry);
  }
}

// product := a^2: every cross product once, doubled, then the squares.
void square_into(array_ref<u32> product, array_const_ref<u32> a) noexcept {
  const i32 n = a.size();
  u32* const low = product.data() + product.size() - 1;
  auto A = [&a, n](i32 i) -> u64 { return a[n - 1 - i]; };  // word i from the low end
  // For the words {3, 5} the one cross product, 15, lands in word 1 and doubles to 30; the squares
  // 25 and 9 then go to words 0 and 2, giving 9, 30, 25 from the top.
  for (i32 i = 0; i < n; ++i) {
    u64 carry = 0;
    for (i32 j = i + 1; j < n; ++j) {
      u32& word = *(low - i - j);
      const u64 t = A(i) * A(j) + word + carry;
      word = static_cast<u32>(t);
      carry = t >> 32;
    }
    *(low - i - n) = static_cast<u32>(carry);
  }
  // Double the cross products.
  u32 top = 0;
  // Twice the cross products is at most a^2, which fits 2n words, so no bit is lost from the top
  // word.
  for (i32 k = 0; k < 2 * n; ++k) {
    u32& word = *(low - k);
    const u32 next = word >> 31;
    word = word << 1 | top;
    top = next;
  }
  // Add the squares on the diagonal.
  u64 carry = 0;
  for (i32 i = 0; i < n; ++i) {
    const u64 square = A(i) * A(i);
    u32& even = *(low - 2 * i);
    u32& odd = *(low - 2 * i - 1);
    u64 t = static_cast<u64>(even) + static_cast<u32>(square) + carry;
    even = static_cast<u32>(t);
    t = static_cast<u64>(odd) + (square >> 32) + (t >> 32);
    odd = static_cast<u32>(t);
    carry = t >> 32;
  }
}

}  // namespace

// Delegating first sets up the one-word form, which adopt() needs because it releases whatever the
// object currently holds. Widths below 2 simply stay in that form.
unbounded_unsigned_integer::unbounded_unsigned_integer(i32 words) : unbounded_unsigned_integer() {
  if (words >= 2) adopt(allocate_words(words), words);
}

unbounded_unsigned_integer::unbounded_unsigned_integer(unbounded_unsigned_integer&& other) noexcept
    : unbounded_unsigned_integer() {
  swap(other);
}

unbounded_unsigned_integer& unbounded_unsigned_integer::operator=(unbounded_unsigned_integer&& other) noexcept {
  // Without this test, self-assignment would skip the swap and then release the object's own
  // value.
  if (this != &other) {
    swap(other);
    other.release();
  }
  return *this;
}

unbounded_unsigned_integer::~unbounded_unsigned_integer() {
  // In the one-word form this stores zero into a member of a dying object, a store a compiler may
  // drop as dead unless something afterwards depends on that memory.
  release();
  orv::hidden::keep_stores(this);
}

void unbounded_unsigned_integer::release() noexcept {
  if (is_inline()) {
    value_or_count_ = 0;
  } else {
    free_words(words_, static_cast<i32>(value_or_count_));
    value_or_count_ = 0;
    words_ = &value_or_count_;
  }
}

// Frees the old words, so anything still needed from them, including through a caller's view, must
// be read beforehand. The storage must come from allocate_words() with this same count, which
// later sizes the wipe and the free.
void unbounded_unsigned_integer::adopt(u32* storage, i32 count) noexcept {
  ORV_ASSERT(count >= 2);
  release();
  words_ = storage;
  value_or_count_ = static_cast<u32>(count);
}

bool unbounded_unsigned_integer::is_zero() const noexcept {
  return leading_zero_words(words()) == width();
}

i32 unbounded_unsigned_integer::significant_words() const noexcept {
  return significant(words());
}

void unbounded_unsigned_integer::reserve(i32 n) {
  if (n <= width()) return;
  // The allocation runs before adopt() is entered, so if it throws, the object still has its old
  // words.
  adopt(allocate_words(n), n);
}

void unbounded_unsigned_integer::grow(i32 n) {
  if (n <= width()) return;
  u32* fresh = allocate_words(n);
  (void)math::assign(array_ref<u32>(fresh, n), words());
  adopt(fresh, n);
}

unbounded_unsigned_integer& unbounded_unsigned_integer::assign(u32 value, i32 min_bits) {
  reserve((min_bits + 31) / 32);
  hidden::fill_words(words(), 0);
  words_[width() - 1] = value;
  return *this;
}

unbounded_unsigned_integer& unbounded_unsigned_integer::assign(array_const_ref<u32> source, i32 min_bits) {
  // The source counts with its full width, leading zero words included: a three-word source
  // holding 1 widens the object to three words.
  const i32 bits = min_bits > 32 * source.size() ? min_bits : 32 * source.size();
  const i32 n = (bits + 31) / 32;
  if (n > width()) {
    scratch fresh(n);
    (void)math::assign(fresh.ref(), source);
    adopt(fresh.release(), n);  // n > width() >= 1, so the array form
    return *this;
  }
  (void)math::assign(words(), source);
  return *this;
}

unbounded_unsigned_integer& unbounded_unsigned_integer::assign_bytes(array_const_ref<u8> big_endian, i32 min_bits) {
  // Here leading zeros do not widen the object: the five bytes 0, 0, 0, 0, 7 have length 1 and
  // need one word.
  const i32 length = big_endian.size() - leading_zero_bytes(big_endian);
  const i32 bits = min_bits > 8 * length ? min_bits : 8 * length;
  reserve((bits + 31) / 32);
  (void)from_bytes(words(), big_endian);
  return *this;
}

void unbounded_unsigned_integer::swap(unbounded_unsigned_integer& other) noexcept {
  if (this == &other) return;
  // Both forms must be read before the exchange, since is_inline() compares words_ with the
  // object's own address and the swapped pointers would give wrong answers.
  const bool this_inline = is_inline();
  const bool other_inline = other.is_inline();
  std::swap(value_or_count_, other.value_or_count_);
  std::swap(words_, other.words_);
  // A one-word value keeps pointing at its own object.
  if (this_inline) other.words_ = &other.value_or_count_;
  if (other_inline) words_ = &value_or_count_;
}

unbounded_unsigned_integer& unbounded_unsigned_integer::add(array_const_ref<u32> other) {
  const i32 a = significant_words();
  const i32 b = significant(other);
  // The extra word takes a possible carry: 0xffffffff + 1 has one significant word on each side
  // and needs two.
  const i32 needed = (a > b ? a : b) + 1;
  if (needed > width()) {
    // `other` may lie in our own storage: re-base it onto the grown words,
    // where every word moves by the same distance from the low end.
    const u32* const old_low = words_ + width();
    const bool inside = other.data() >= words_ && other.data() < old_low;
    // Measured from one past the lowest word, this distance survives the growth. A view of both
    // words of a two-word object has distance 2, so after growth to three words it starts at
    // words_ + 1.
    const std::ptrdiff_t from_low = inside ? old_low - other.data() : 0;
    grow(needed);
    if (inside) other = array_const_ref<u32>(words_ + width() - from_low, other.size());
  }
  const array_const_ref<u32> addend = significant_part(other);
  u64 carry = 0;
  i32 i = width() - 1;
  // A view into this object ends at or before its lowest word, so addend[j] never lies below
  // words_[i] and is read before the loop overwrites it.
  for (i32 j = addend.size() - 1; j >= 0; --j, --i) {
    const u64 t = static_cast<u64>(words_[i]) + addend[j] + carry;
    words_[i] = static_cast<u32>(t);
    carry = t >> 32;
  }
  if (carry != 0) math::add_word(array_ref<u32>(words_, i + 1), static_cast<u32>(carry));
  return *this;
}

unbounded_unsigned_integer& unbounded_unsigned_integer::add_word(u32 value) {
  // The width grows before it is known whether a carry occurs, so adding 1 to a one-word 5 already
  // gives two words.
  grow(significant_words() + 1);
  math::add_word(words(), value);
  return *this;
}

unbounded_unsigned_integer& unbounded_unsigned_integer::subtract(array_const_ref<u32> other) {
  grow(significant(other));
  math::subtract(words(), significant_part(other));
  return *this;
}

unbounded_unsigned_integer& unbounded_unsigned_integer::multiply_word(u32 value) {
  // A product by one word needs at most one word more, so the carry left after the top word is
  // zero.
  grow(significant_words() + 1);
  u64 carry = 0;
  for (i32 i = width() - 1; i >= 0; --i) {
    const u64 t = static_cast<u64>(words_[i]) * value + carry;
    words_[i] = static_cast<u32>(t);
    carry = t >> 32;
  }
  return *this;
}

unbounded_unsigned_integer& unbounded_unsigned_integer::multiply(array_const_ref<u32> other) {
  // Both views may point into this object's storage. The product is therefore built in separate
  // words, and the object is changed only once the views are no longer needed.
  const array_const_ref<u32> a = significant_part(words());
  const array_const_ref<u32> b = significant_part(other);
  const i32 n = a.size() + b.size();
  scratch product(n);
  multiply_into(product.ref(), a, b);
  if (width() >= n) {
    (void)math::assign(words(), product.ref());
  } else {
    adopt(product.release(), n);
  }
  return *this;
}

unbounded_unsigned_integer& unbounded_unsigned_integer::square() {
  const array_const_ref<u32> a = significant_part(words());
  const i32 n = 2 * a.size();
  scratch product(n);
  square_into(product.ref(), a);
  if (width() >= n) {
    (void)math::assign(words(), product.ref());
  } else {
    adopt(product.release(), n);
  }
  return *this;
}

unbounded_unsigned_integer& unbounded_unsigned_integer::shift_left(i32 bits) {
  ORV_ASSERT(bits >= 0);
  // The new width follows from the shifted bit length: 30 bits shifted by 5 make 35 bits, hence
  // two words.
  grow((bit_length(words()) + bits + 31) / 32);
  math::shift_left(words(), bits);
  return *this;
}

unbounded_unsigned_integer& unbounded_unsigned_integer::divide(array_ref<u32> d) {
  const i32 n = significant(d);
  // A true result means the quotient and remainder are already in place, and the long division
  // below is skipped.
  if (modulo(words(), d, n)) return *this;
  // Long division: one spare word above the dividend for the normalisation.
  const i32 m = significant_words();
  grow(m + 1);
  // A dividend of 5 significant words over a divisor of 3 gives at most 3 quotient words. m is
  // taken before the growth, so the spare word does not count.
  const i32 quotient_words = m - n + 1;
  scratch quotient(quotient_words);
  math::divide(words(), d, quotient.ref(), m, n, quotient_words);
  (void)math::assign(words(), quotient.ref());
  return *this;
}

unbounded_unsigned_integer& unbounded_unsigned_integer::reduce(unbounded_unsigned_integer modulus) {
  // The division leaves the remainder in `modulus`; the swap takes it over together with its
  // storage, and the quotient goes away with the parameter.
  divide(modulus.words());
  swap(modulus);
  return *this;
}

unbounded_unsigned_integer& unbounded_unsigned_integer::gcd(unbounded_unsigned_integer& other) {
  if (compare(words(), other.words()) < 0) swap(other);
  if (other.is_zero()) return *this;
  integer previous;
  // The division overwrites `other` with the remainder, so the old value is kept here. For 12 and
  // 18 the operands swap, 18 mod 12 leaves 6, and the binary step on 12 and 6 ends with 6 in
  // `other`.
  previous.assign(other.words());
  divide(other.words());  // other := this mod other
  if (other.is_zero()) {
    swap(previous);
    return *this;
  }
  binary_gcd(previous.words(), other.words());
  swap(other);
  return *this;
}

unbounded_unsigned_integer& unbounded_unsigned_integer::power_modulo(array_const_ref<u32> m, array_const_ref<u32> e) {
  integer result;
  result.assign(1);
  integer divisor;
  // x := x * y mod m, y viewing any value.
  auto multiply_reduce = [&m, &divisor](integer& x, array_const_ref<u32> y) {
    x.multiply(y);
    // The modulus is reloaded for every reduction because the division replaces it with the
    // remainder. The swap then gives x the remainder and leaves the quotient's storage to be
    // reused next time.
    divisor.assign(m);
    x.divide(divisor.words());
    x.swap(divisor);
  };
  // Counts squarings owed to the base; they are done only when a set bit needs them, so zero bits
  // above the top set bit cost none. For e = 5, bit 0 multiplies by x, then bit 2 triggers two
  // squarings and multiplies by x^4.
  i32 pending = 0;
  // Both e and m are read while this object's words change, so neither may view them.
  const array_const_ref<u32> exponent = significant_part(e);
  for (i32 i = exponent.size() - 1; i >= 0; --i) {
    const u32 word = exponent[i];
    for (int bit = 0; bit < 32; ++bit) {
      if ((word >> bit & 1) != 0) {
        for (; pending > 0; --pending) {
          square();
          divisor.assign(m);
          divide(divisor.words());
          swap(divisor);
        }
        multiply_reduce(result, words());
      }
      ++pending;
    }
  }
  swap(result);
  return *this;
}

unbounded_unsigned_integer& unbounded_unsigned_integer::multiply_modulo(array_const_ref<u32> m,
                                                                        array_const_ref<u32> y) {
  multiply(y);
  // The product has already replaced this object's words, so m must not view them. The copy is
  // needed because reduce() consumes its argument.
  integer modulus;
  modulus.assign(m);
  return reduce(std::move(modulus));
}

unbounded_unsigned_integer& unbounded_unsigned_integer::subtract_modulo(array_const_ref<u32> m,
                                                                        array_const_ref<u32> b) {
  // Adding m first keeps the difference from going below zero: with m = 7, 2 - 5 becomes 9 - 5 =
  // 4.
  if (compare(words(), b) < 0) add(m);
  return subtract(b);
}

unbounded_unsigned_integer& unbounded_unsigned_integer::invert_modulo(array_const_ref<u32> m) {
  // Invariant: t0 * x = +-u and t1 * x = -+b (mod m), the sign alternating
  // with the parity, so the cofactors stay unsigned.
  integer u;
  u.assign(words());
  integer b;
  b.assign(m);
  integer t0;
  t0.assign(1);
  integer t1;
  integer product;
  bool odd = false;
  // For 3 modulo 7 the quotients are 0, 2 and 3, and t0 after each pass is 0, 1 and 2. The loop
  // stops with u = 1 and odd set, so the result is 7 - 2 = 5, and 3 * 5 = 15 = 1 mod 7.
  while (!b.is_zero()) {
    integer remainder;
    remainder.assign(b.words());
    u.divide(remainder.words());  // u := quotient, remainder := u mod b
    product.assign(t1.words());
    product.multiply(u.words());
    t0.add(product.words());
    // After these two swaps u holds the old b, b holds the new remainder, and the quotient sits in
    // `remainder`, which is destroyed at the end of the pass.
    u.swap(b);
    b.swap(remainder);
    t0.swap(t1);
    odd = !odd;
  }
  // u is now the gcd. Its width may exceed one word, so the test takes the significant word count
  // and the lowest word.
  const bool invertible = u.significant_words() == 1 && u.words()[u.width() - 1] == 1;
  if (!invertible) {
    assign(0);
    return *this;
  }
  if (odd) {
    integer modulus;
    modulus.assign(m);
    modulus.subtract(t0.words());
    t0.swap(modulus);
  }
  assign(t0.words());
  return *this;
}

void draw_uniform(fill_function fill, unbounded_unsigned_integer& out, unbounded_unsigned_integer bound) {
  const i32 bytes = (bit_length(bound.words()) + 7) / 8;
  // This leaves one word more than the random bytes fill: 4 bytes give 2 words, 5 bytes give 3.
  const i32 words = (8 * bytes + 63) / 32;
  out.assign(0, 32 * words);
  scratch raw(bytes);
  const array_ref<u8> random(reinterpret_cast<u8*>(raw.ref().data()), bytes);
  // M = 2^(8B) - 1: all ones in B bytes.
  integer all_ones(words);
  hidden::fill_words(all_ones.words(), 0);
  // For 5 bytes the lowest word becomes all ones and the next 0xff. Full words are handled apart
  // because shifting a 32-bit value by 32 is undefined.
  for (i32 i = 0; i < 8 * bytes; i += 32) {
    const i32 left = 8 * bytes - i;
    all_ones.words()[words - 1 - i / 32] = left >= 32 ? 0xffffffffu : (1u << left) - 1;
  }
  // With this bound every draw is acceptable, while N would be 2^(8B) and Q would come out as 0,
  // useless as a divisor.
  if (compare(bound.words(), all_ones.words()) == 0) {
    fill(random);
    (void)from_bytes(out.words(), random);
    orv::hidden::wipe(raw.ref().data(), static_cast<std::size_t>(raw.size()) * sizeof(u32));
    return;
  }
  // N = bound + 1, Q = floor(M / N); candidates R / Q are uniform below N.
  bound.add_word(1);
  // For bound 99, one byte is drawn: M = 255, N = 100, Q = 2 and M mod N = 55, so the limit is
  // 200. Draws 0 to 199 halve to 0 to 99, each result coming from exactly two draws.
  integer quotient;
  quotient.assign(all_ones.words());
  quotient.divide(bound.words());  // bound now holds M mod N, no longer needed
  integer limit;
  limit.assign(all_ones.words());
  limit.subtract(bound.words());  // M - (M mod N) = Q * N, reused as the bound check
  integer divisor;
  for (;;) {
    fill(random);
    (void)from_bytes(out.words(), random);
    // N is at most M here, so the limit exceeds M / 2 and a uniform draw is accepted at least half
    // the time.
    if (compare(out.words(), limit.words()) >= 0) continue;  // R / Q would reach N
    divisor.assign(quotient.words());
    out.divide(divisor.words());
    break;
  }
  orv::hidden::wipe(raw.ref().data(), static_cast<std::size_t>(raw.size()) * sizeof(u32));
}

}  // namespace orv::math
