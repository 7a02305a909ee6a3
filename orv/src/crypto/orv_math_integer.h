// orv_math_integer.h: `orv::math::unbounded_unsigned_integer`, the natural
// number of any width on which the public-key code computes, with its
// modular operations and the uniform draw below a bound.
//
// Model: 32-bit words, most significant first (the word arrays of
// orv_math_words.h). The width is never normalised: leading zero words stay
// part of it, and it only grows (reserve, assign and the growing arithmetic)
// or changes hands (swap, move, the take-over at the end of multiply and
// square). Everything that looks at the value skips leading zero words. A
// value of one word lives inside the object; wider values own heap storage.
// Copies are explicit (assign from a word view); values move by swap or by
// the move constructor.
//
// Memory hygiene: every word array this module releases (the object's own
// storage on growth and destruction, the temporaries of multiplication,
// division and the modular operations) is zero-filled first.
//
// Timing: none of this is constant time. Branches and loop counts follow
// the values, so these routines serve public numbers (verification, the
// parameters of peers, prime candidates while they are sieved); secrets go
// through the fixed-width Montgomery arithmetic of orv_math_montgomery.h.
//
// Owns: its words.
// Thread: thread-compatible (one object per thread at a time).
// Errors: nothing is reported by exception except exhausted memory
//   (std::bad_alloc, the object keeping its value). Division by a zero value
//   gives quotient 0 and remainder 0. Preconditions (subtract() with
//   this >= other, subtract_modulo() with both operands below the modulus)
//   are the caller's duty and are not checked.
#pragma once

#include "orv_array_ref.h"
#include "orv_types.h"

namespace orv::math {

class unbounded_unsigned_integer : noncopyable {
 public:
  // One word holding 0.
  unbounded_unsigned_integer() noexcept : value_or_count_(0), words_(&value_or_count_) {}
  // A width of `words` words (at least one) whose contents the caller writes.
  explicit unbounded_unsigned_integer(i32 words);
  // Takes the other's value and storage; the other is left one word of 0.
  unbounded_unsigned_integer(unbounded_unsigned_integer&& other) noexcept;
  unbounded_unsigned_integer& operator=(unbounded_unsigned_integer&& other) noexcept;
  // Wipes the words, then frees the storage.
  ~unbounded_unsigned_integer();

  i32 width() const noexcept { return is_inline() ? 1 : static_cast<i32>(value_or_count_); }
  array_ref<u32> words() noexcept { return array_ref<u32>(words_, width()); }
  array_const_ref<u32> words() const noexcept { return array_const_ref<u32>(words_, width()); }
  operator array_const_ref<u32>() const noexcept { return words(); }  // NOLINT: implicit by design
  bool is_zero() const noexcept;
  i32 significant_words() const noexcept;

  // When the width is below n: fresh storage of n words whose contents the
  // caller overwrites (the value is not kept; the old words are wiped).
  void reserve(i32 n);
  // width := max(width, ceil(min_bits / 32)); the value becomes `value`.
  unbounded_unsigned_integer& assign(u32 value, i32 min_bits = 0);
  // width grows to ceil(max(min_bits, 32 * source words) / 32) when smaller;
  // then a right-aligned copy. The source must not lie in this object.
  unbounded_unsigned_integer& assign(array_const_ref<u32> source, i32 min_bits = 0);
  // Big-endian bytes (leading zero bytes allowed).
  unbounded_unsigned_integer& assign_bytes(array_const_ref<u8> big_endian, i32 min_bits = 0);
  void swap(unbounded_unsigned_integer& other) noexcept;

  // this += other; grows first so that no carry is lost. `other` may view
  // this object's own words.
  unbounded_unsigned_integer& add(array_const_ref<u32> other);
  unbounded_unsigned_integer& add_word(u32 value);
  // this -= other, for this >= other.
  unbounded_unsigned_integer& subtract(array_const_ref<u32> other);
  unbounded_unsigned_integer& multiply_word(u32 value);
  // Schoolbook product over the significant words. A width larger than the
  // product's is kept; otherwise the object takes the product's storage.
  // `other` may view this object's own words.
  unbounded_unsigned_integer& multiply(array_const_ref<u32> other);
  // As multiply() by itself; each cross product is computed once.
  unbounded_unsigned_integer& square();
  unbounded_unsigned_integer& shift_left(i32 bits);
  // this := floor(this / d) and d := this mod d, right-aligned in d's width.
  // `d` must not view this object's words.
  unbounded_unsigned_integer& divide(array_ref<u32> d);
  // this := this mod modulus; the modulus is consumed.
  unbounded_unsigned_integer& reduce(unbounded_unsigned_integer modulus);
  // this := gcd(this, other); `other` is clobbered (pass a copy to keep it).
  // gcd(0, x) is x.
  unbounded_unsigned_integer& gcd(unbounded_unsigned_integer& other);

  // Modular operations (variable time; see above).
  // this := this^e mod m by right-to-left binary exponentiation with a long
  // division after every product; e = 0 gives 1, also when m is 1.
  unbounded_unsigned_integer& power_modulo(array_const_ref<u32> m, array_const_ref<u32> e);
  // this := (this * y) mod m; y may view this object's words.
  unbounded_unsigned_integer& multiply_modulo(array_const_ref<u32> m, array_const_ref<u32> y);
  // this := this - b when this >= b, else this + m - b (both below m).
  unbounded_unsigned_integer& subtract_modulo(array_const_ref<u32> m, array_const_ref<u32> b);
  // this := this^-1 mod m when gcd(this, m) = 1, else 0 (extended Euclid
  // with unsigned cofactors). For public values only: a secret is inverted
  // modulo a prime by Fermat (orv_math_montgomery.h).
  unbounded_unsigned_integer& invert_modulo(array_const_ref<u32> m);

 private:
  bool is_inline() const noexcept { return words_ == &value_or_count_; }
  // Widens to n words keeping the value (right-aligned); nothing when wide
  // enough.
  void grow(i32 n);
  // Takes over heap storage of `count` >= 2 words, releasing the old.
  void adopt(u32* storage, i32 count) noexcept;
  void release() noexcept;

  // The value in the one-word form, else the word count.
  u32 value_or_count_;
  // &value_or_count_ in the one-word form, else the heap words.
  u32* words_;
};

// A source of random bytes: fills the view.
using fill_function = void (*)(array_ref<u8> bytes);

// out := a uniformly distributed integer in [0, bound], by rejection: B =
// ceil(bit_length(bound) / 8) random bytes R are drawn and out := R / Q with
// Q = floor((2^(8B) - 1) / (bound + 1)) until out <= bound (out := R when
// bound = 2^(8B) - 1). The bound is consumed.
void draw_uniform(fill_function fill, unbounded_unsigned_integer& out, unbounded_unsigned_integer bound);

}  // namespace orv::math
