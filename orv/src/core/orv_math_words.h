// orv_math_words.h: arithmetic on unsigned integers held as arrays of 32-bit
// words, most significant word first: n words hold
// sum of w[i] * 2^(32 * (n - 1 - i)). Carries and borrows run from index
// n - 1 towards index 0. Widths are never normalised: leading zero words are
// part of the width, and everything that looks at the value skips them.
// The float-to-decimal conversion and the big-integer code build on these.
//
// "In place" means the words of the first argument are overwritten and its
// width stays fixed.
// No constant-time measures: branches and loop counts depend on the values,
// so these serve public numbers only.
// Owns: nothing; every function works on the caller's views.
// Thread: thread-safe (no state).
// Errors: none raised. Results that do not fit are reported by a false
//   return; preconditions (non-zero divisors, widths) are the caller's and are
//   checked in test builds only.
#pragma once

#include "orv_array_ref.h"
#include "orv_types.h"

namespace orv::math {

namespace hidden {
// Every word := value.
void fill_words(array_ref<u32> words, u32 value) noexcept;
}  // namespace hidden

// -1, 0 or +1 as a < b, a = b, a > b, by value: leading zero words are
// skipped, so arrays of different widths compare by their values.
[[nodiscard]] i8 compare(array_const_ref<u32> a, array_const_ref<u32> b) noexcept;

// The number of zero words before the first non-zero word (the width for 0).
[[nodiscard]] i32 leading_zero_words(array_const_ref<u32> words) noexcept;
// The number of zero bytes before the first non-zero byte (the size for 0).
[[nodiscard]] i32 leading_zero_bytes(array_const_ref<u8> bytes) noexcept;

// Bits up to and including the highest set bit; 0 for 0. The byte form reads
// big-endian bytes.
[[nodiscard]] i32 bit_length(array_const_ref<u32> words) noexcept;
[[nodiscard]] i32 bit_length(array_const_ref<u8> bytes) noexcept;

// The index of the lowest set bit, counted from bit 0 of the last word; -1
// for 0.
[[nodiscard]] i32 lowest_set_bit(array_const_ref<u32> words) noexcept;

// Right-aligned copy; the destination is zero-filled above the copied words.
// False when the source has a non-zero word beyond the destination's width
// (the destination then holds the low-order part).
[[nodiscard]] bool assign(array_ref<u32> destination, array_const_ref<u32> source) noexcept;

// Big-endian export, right-aligned, zero-filled in front. False when
// non-zero bits do not fit (the destination then holds the low-order bytes).
[[nodiscard]] bool to_bytes(array_ref<u8> destination, array_const_ref<u32> source) noexcept;
// Big-endian import, right-aligned, zero-filled above. False when the source
// has a non-zero byte that does not fit (the low-order part is kept).
[[nodiscard]] bool from_bytes(array_ref<u32> destination, array_const_ref<u8> source) noexcept;

// words += value in place; a carry out of word 0 is lost. Returns the view.
array_ref<u32> add_word(array_ref<u32> words, u32 value) noexcept;
// words -= value in place; a borrow out of word 0 wraps modulo 2^(32 n).
array_ref<u32> subtract_word(array_ref<u32> words, u32 value) noexcept;
// a -= b in place, b right-aligned under a (b's words beyond a's width are
// ignored); a borrow out of word 0 wraps. Returns a.
array_ref<u32> subtract(array_ref<u32> a, array_const_ref<u32> b) noexcept;
// Two's complement in place: 2^(32 n) - x (0 stays 0).
array_ref<u32> negate(array_ref<u32> words) noexcept;

// words := words / divisor in place; returns the remainder. The divisor must
// not be 0.
[[nodiscard]] u32 divide_word(array_ref<u32> words, u32 divisor) noexcept;

// words := words * 2^bits in place (bits >= 0): whole words move first, then
// the remaining 0 to 31 bits; bits leaving word 0 are lost, so a shift of the
// width or more clears the array. Returns the view.
array_ref<u32> shift_left(array_ref<u32> words, i32 bits) noexcept;

// words := words / 2^bits in place (bits >= 0), the mirror of shift_left().
array_ref<u32> shift_right(array_ref<u32> words, i32 bits) noexcept;

// words mod divisor, the words unchanged. The divisor must not be 0.
[[nodiscard]] u32 modulo_word(array_const_ref<u32> words, u32 divisor) noexcept;

// The short cases of u / v, with `significant_words` the number of
// significant words of v; quotient in u, remainder in v (right-aligned):
// - no significant word (division by zero): u := 0 and v := 0;
// - one: short division of u by v's lowest word, whose place takes the
//   remainder;
// - otherwise u < v gives quotient 0 and remainder u, and u = v quotient 1
//   and remainder 0.
// Returns true in these cases; false, changing nothing, when u > v and v has
// two or more significant words: the caller then uses divide().
[[nodiscard]] bool modulo(array_ref<u32> u, array_ref<u32> v, i32 significant_words) noexcept;

// Long division (Knuth, TAOCP vol. 2, 4.3.1, Algorithm D, base 2^32) of the m
// significant words of u by the n >= 2 significant words of v:
// q := floor(u / v) in its last quotient_words = m - n + 1 words (zero above),
// and v := u mod v, right-aligned in v's width. u serves as working space and
// needs one spare word above its m significant words; its contents are lost.
void divide(array_ref<u32> u, array_ref<u32> v, array_ref<u32> q, i32 m, i32 n, i32 quotient_words) noexcept;

// b := gcd(a, b) by Stein's binary algorithm; a serves as working space. Both
// must be non-zero.
void binary_gcd(array_ref<u32> a, array_ref<u32> b) noexcept;

}  // namespace orv::math
