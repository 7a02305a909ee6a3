/*
 * Does fixed-width unsigned arithmetic in place on the caller's word arrays. The most significant
 * word comes first, so additions and subtractions walk from the last index down, while comparison
 * and short division walk up from the first. A full division takes two steps: modulo() settles the
 * short cases, and only when it returns false does the caller go on to divide(), which needs a
 * divisor of two or more significant words. binary_gcd() avoids division and combines the bit
 * scan, the shifts, compare() and subtract().
 */
#include "orv_math_words.h"

#include <initializer_list>

#include "orv_assert.h"

namespace orv::math {

namespace hidden {

void fill_words(array_ref<u32> words, u32 value) noexcept {
  for (u32& word : words) word = value;
}

}  // namespace hidden

i8 compare(array_const_ref<u32> a, array_const_ref<u32> b) noexcept {
  if (a.data() == b.data() && a.size() == b.size()) return 0;
  const i32 a_skip = leading_zero_words(a);
  const i32 b_skip = leading_zero_words(b);
  const i32 a_length = a.size() - a_skip;
  const i32 b_length = b.size() - b_skip;
  // With leading zeros skipped, more words means a larger value; {0, 5} and {5} both count one
  // word and go on to the loop.
  if (a_length != b_length) return a_length < b_length ? -1 : 1;
  for (i32 i = 0; i < a_length; ++i) {
    const u32 x = a[a_skip + i];
    const u32 y = b[b_skip + i];
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

i32 leading_zero_words(array_const_ref<u32> words) noexcept {
  i32 i = 0;
  while (i < words.size() && words[i] == 0) ++i;
  return i;
}

i32 leading_zero_bytes(array_const_ref<u8> bytes) noexcept {
  i32 i = 0;
  while (i < bytes.size() && bytes[i] == 0) ++i;
  return i;
}

namespace {

// Bits of a non-zero word up to its highest set bit, by halving the search.
i32 word_bits(u32 word) noexcept {
  i32 bits = 1;
  // For 0x00012345 the step of 16 leaves 1 and makes bits 17; the smaller steps find nothing, so
  // the result is 17.
  for (const int step : {16, 8, 4, 2, 1}) {
    if (word >> step != 0) {
      word >>= step;
      bits += step;
    }
  }
  return bits;
}

}  // namespace

i32 bit_length(array_const_ref<u32> words) noexcept {
  const i32 skip = leading_zero_words(words);
  if (skip == words.size()) return 0;
  // {0, 1, 0} has skip 1, hence one full word below the top one: 32 + 1 = 33 bits.
  return (words.size() - skip - 1) * 32 + word_bits(words[skip]);
}

i32 bit_length(array_const_ref<u8> bytes) noexcept {
  const i32 skip = leading_zero_bytes(bytes);
  if (skip == bytes.size()) return 0;
  return (bytes.size() - skip - 1) * 8 + word_bits(bytes[skip]);
}

i32 lowest_set_bit(array_const_ref<u32> words) noexcept {
  for (i32 i = words.size() - 1; i >= 0; --i) {
    const u32 word = words[i];
    // word & (0u - word) keeps only the lowest set bit: 12 becomes 4, word_bits() gives 3, and the
    // index is 2.
    if (word != 0) return (words.size() - 1 - i) * 32 + word_bits(word & (0u - word)) - 1;
  }
  return -1;
}

bool assign(array_ref<u32> destination, array_const_ref<u32> source) noexcept {
  const i32 width = destination.size();
  const i32 length = source.size();
  bool fits = true;
  // The words to be dropped are tested before the move, which may overwrite them if the views
  // overlap. A source no wider than the destination skips this loop.
  for (i32 i = 0; i < length - width; ++i) fits = fits && source[i] == 0;
  const i32 copied = length < width ? length : width;
  if (copied > 0) {
    __builtin_memmove(destination.data() + (width - copied), source.data() + (length - copied),
                      static_cast<std::size_t>(copied) * sizeof(u32));
  }
  hidden::fill_words(destination.sub(0, width - copied), 0);
  return fits;
}

bool to_bytes(array_ref<u8> destination, array_const_ref<u32> source) noexcept {
  bool fits = true;
  i32 out = destination.size() - 1;
  for (i32 i = source.size() - 1; i >= 0; --i) {
    u32 word = source[i];
    // Low bytes go out first, filling the destination backwards: 0x01020304 into two bytes stores
    // 03 04, then meets the non-zero 02 and reports false.
    for (int b = 0; b < 4; ++b, word >>= 8) {
      if (out >= 0) {
        destination[out--] = static_cast<u8>(word);
      } else {
        fits = fits && (word & 0xff) == 0;
      }
    }
  }
  while (out >= 0) destination[out--] = 0;
  return fits;
}

bool from_bytes(array_ref<u32> destination, array_const_ref<u8> source) noexcept {
  hidden::fill_words(destination, 0);
  bool fits = true;
  const i32 width = destination.size();
  const i32 n = source.size();
  for (i32 k = 0; k < n; ++k) {
    const u8 byte = source[n - 1 - k];  // byte k counted from the low end
    // Four bytes share a word: with width 2, byte 5 goes to word 0, shifted left by 8.
    const i32 word = width - 1 - k / 4;
    if (word >= 0) {
      destination[word] |= static_cast<u32>(byte) << (8 * (k % 4));
    } else {
      fits = fits && byte == 0;
    }
  }
  return fits;
}

array_ref<u32> add_word(array_ref<u32> words, u32 value) noexcept {
  u32 carry = value;
  // The value itself is the first carry; later ones are 0 or 1, and the loop ends once none is
  // left. {0, 0xFFFFFFFF} plus 1 gives {1, 0}.
  for (i32 i = words.size() - 1; i >= 0 && carry != 0; --i) {
    const u64 sum = static_cast<u64>(words[i]) + carry;
    words[i] = static_cast<u32>(sum);
    carry = static_cast<u32>(sum >> 32);
  }
  return words;
}

array_ref<u32> subtract_word(array_ref<u32> words, u32 value) noexcept {
  u32 borrow = value;
  for (i32 i = words.size() - 1; i >= 0 && borrow != 0; --i) {
    const u32 word = words[i];
    words[i] = word - borrow;
    // Compares the word as it was before the subtraction; {1, 0} minus 1 borrows once and gives
    // {0, 0xFFFFFFFF}.
    borrow = word < borrow ? 1 : 0;
  }
  return words;
}

array_ref<u32> subtract(array_ref<u32> a, array_const_ref<u32> b) noexcept {
  u64 borrow = 0;
  i32 j = b.size() - 1;
  for (i32 i = a.size() - 1; i >= 0; --i, --j) {
    // Summed in 64 bits, because 0xFFFFFFFF plus a borrow would wrap to 0 in 32 and lose the
    // borrow.
    const u64 subtrahend = (j >= 0 ? b[j] : 0u) + borrow;
    const u64 word = a[i];
    a[i] = static_cast<u32>(word - subtrahend);
    borrow = word < subtrahend ? 1 : 0;
    // With b used up and nothing borrowed, the higher words of a cannot change.
    if (j < 0 && borrow == 0) break;
  }
  return a;
}

array_ref<u32> negate(array_ref<u32> words) noexcept {
  for (u32& word : words) word = ~word;
  return add_word(words, 1);
}

u32 divide_word(array_ref<u32> words, u32 divisor) noexcept {
  ORV_ASSERT(divisor != 0);
  u64 remainder = 0;
  for (u32& word : words) {
    const u64 current = remainder << 32 | word;
    // The previous remainder is below the divisor, so this quotient fits in 32 bits. {1, 0} by 2
    // gives 0 with remainder 1, then 0x80000000.
    word = static_cast<u32>(current / divisor);
    remainder = current % divisor;
  }
  return static_cast<u32>(remainder);
}

array_ref<u32> shift_left(array_ref<u32> words, i32 bits) noexcept {
  ORV_ASSERT(bits >= 0);
  const i32 width = words.size();
  const i32 whole = bits / 32;
  const int rest = bits % 32;
  // Besides clearing, this return keeps the move count below positive and an empty array away from
  // words[width - 1].
  if (whole >= width) {
    hidden::fill_words(words, 0);
    return words;
  }
  if (whole > 0) {
    __builtin_memmove(words.data(), words.data() + whole, static_cast<std::size_t>(width - whole) * sizeof(u32));
    hidden::fill_words(words.sub(width - whole), 0);
  }
  // A rest of 0 must skip this, as 32 - rest would be an undefined shift by 32.
  if (rest != 0) {
    // Runs from the top word so that words[i + 1] is still unshifted when its high bits are taken.
    for (i32 i = 0; i < width - 1; ++i) words[i] = words[i] << rest | words[i + 1] >> (32 - rest);
    words[width - 1] <<= rest;
  }
  return words;
}

array_ref<u32> shift_right(array_ref<u32> words, i32 bits) noexcept {
  ORV_ASSERT(bits >= 0);
  const i32 width = words.size();
  const i32 whole = bits / 32;
  const int rest = bits % 32;
  if (whole >= width) {
    hidden::fill_words(words, 0);
    return words;
  }
  if (whole > 0) {
    __builtin_memmove(words.data() + whole, words.data(), static_cast<std::size_t>(width - whole) * sizeof(u32));
    hidden::fill_words(words.sub(0, whole), 0);
  }
  if (rest != 0) {
    // Runs from the low end, the reverse of shift_left(), so that words[i - 1] is still unshifted
    // when read.
    for (i32 i = width - 1; i > 0; --i) words[i] = words[i] >> rest | words[i - 1] << (32 - rest);
    words[0] >>= rest;
  }
  return words;
}

u32 modulo_word(array_const_ref<u32> words, u32 divisor) noexcept {
  ORV_ASSERT(divisor != 0);
  u64 remainder = 0;
  for (const u32 word : words) remainder = (remainder << 32 | word) % divisor;
  return static_cast<u32>(remainder);
}

bool modulo(array_ref<u32> u, array_ref<u32> v, i32 significant_words) noexcept {
  if (significant_words == 0) {
    hidden::fill_words(u, 0);
    hidden::fill_words(v, 0);
    return true;
  }
  if (significant_words == 1) {
    u32& low = v[v.size() - 1];
    // The divisor is passed by value, so low can take the remainder. The words of v above it are
    // already zero.
    low = divide_word(u, low);
    return true;
  }
  const i8 order = compare(u, v);
  // A smaller u always fits in v, so the result of assign() can be ignored; the copy must come
  // before u is cleared.
  if (order < 0) {
    (void)assign(v, u);
    hidden::fill_words(u, 0);
    return true;
  }
  if (order == 0) {
    hidden::fill_words(u, 0);
    u[u.size() - 1] = 1;
    hidden::fill_words(v, 0);
    return true;
  }
  return false;
}

void divide(array_ref<u32> u, array_ref<u32> v, array_ref<u32> q, i32 m, i32 n, i32 quotient_words) noexcept {
  // n must count significant words only: V(n - 1) goes to __builtin_clz, which is undefined for 0.
  ORV_ASSERT(n >= 2 && m >= n && quotient_words == m - n + 1);
  (void)quotient_words;  // implied by m and n; checked in test builds
  ORV_ASSERT(u.size() >= m + 1 && v.size() >= n && q.size() >= quotient_words);
  // Least significant word first from here on: U(i) is word i of the
  // dividend counted from the low end, U(m) the spare word.
  u32* const u_low = u.data() + u.size() - 1;
  u32* const v_low = v.data() + v.size() - 1;
  u32* const q_low = q.data() + q.size() - 1;
  auto U = [u_low](i32 i) -> u32& { return *(u_low - i); };
  auto V = [v_low](i32 i) -> u32& { return *(v_low - i); };
  constexpr u64 base = 1ull << 32;

  // D1: normalise so that the top word of v has its high bit set.
  const int s = __builtin_clz(V(n - 1));
  // Scaling u and v by the same 2^s leaves the quotient unchanged and multiplies the remainder by
  // 2^s, which the end undoes. Bits pushed out of u land in the spare word.
  if (s > 0) {
    for (i32 i = n - 1; i > 0; --i) V(i) = V(i) << s | V(i - 1) >> (32 - s);
    V(0) <<= s;
    U(m) = U(m - 1) >> (32 - s);
    for (i32 i = m - 1; i > 0; --i) U(i) = U(i) << s | U(i - 1) >> (32 - s);
    U(0) <<= s;
  } else {
    U(m) = 0;
  }

  hidden::fill_words(q, 0);
  const u64 top = V(n - 1);
  const u64 second = V(n - 2);
  for (i32 j = m - n; j >= 0; --j) {
    // D3: estimate the quotient digit from the top two words; at most two
    // corrections.
    const u64 numerator = static_cast<u64>(U(j + n)) << 32 | U(j + n - 1);
    u64 qhat = numerator / top;
    u64 rhat = numerator % top;
    // The first test also protects the second: once qhat is below base, qhat * second fits in 64
    // bits.
    while (qhat >= base || qhat * second > (rhat << 32 | U(j + n - 2))) {
      --qhat;
      rhat += top;
      // From here rhat << 32 would overflow, and the second test could no longer hold.
      if (rhat >= base) break;
    }
    // D4: multiply and subtract.
    i64 borrow = 0;
    i64 t = 0;
    for (i32 i = 0; i < n; ++i) {
      const u64 product = qhat * V(i);
      t = static_cast<i64>(U(i + j)) - borrow - static_cast<i64>(product & 0xffffffffu);
      U(i + j) = static_cast<u32>(t);
      // t >> 32 is zero or negative, so subtracting it adds this word's borrow to the high half of
      // the product, to be charged to the next word.
      borrow = static_cast<i64>(product >> 32) - (t >> 32);
    }
    t = static_cast<i64>(U(j + n)) - borrow;
    U(j + n) = static_cast<u32>(t);
    // D5, D6: the estimate was one too large: add v back once.
    if (t < 0) {
      --qhat;
      u64 carry = 0;
      for (i32 i = 0; i < n; ++i) {
        const u64 sum = static_cast<u64>(U(i + j)) + V(i) + carry;
        U(i + j) = static_cast<u32>(sum);
        carry = sum >> 32;
      }
      // The carry cancels the borrow that made the top word negative, so the cast drops the
      // overflow on purpose.
      U(j + n) = static_cast<u32>(U(j + n) + carry);
    }
    *(q_low - j) = static_cast<u32>(qhat);
  }

  // D8: the remainder is U(0..n-1) shifted back by s, right-aligned in v.
  hidden::fill_words(v, 0);
  for (i32 i = 0; i < n; ++i) {
    // The remainder is less than v, so U(n), read for the top word, contributes no stray bits.
    V(i) = s > 0 ? (U(i) >> s | U(i + 1) << (32 - s)) : U(i);
  }
}

namespace {

// Shifts the trailing zero bits out; returns how many there were.
i32 strip_trailing_zeros(array_ref<u32> words) noexcept {
  const i32 zeros = lowest_set_bit(words);
  if (zeros > 0) shift_right(words, zeros);
  return zeros;
}

}  // namespace

void binary_gcd(array_ref<u32> a, array_ref<u32> b) noexcept {
  // A zero b would leave a unchanged on each round and the loop below would not end.
  ORV_ASSERT(lowest_set_bit(a) >= 0 && lowest_set_bit(b) >= 0);
  const i32 a_zeros = lowest_set_bit(a);
  const i32 b_zeros = lowest_set_bit(b);
  // k counts the factors of two common to both; extra ones in a single operand do not affect the
  // gcd. For 12 and 18, k is 1, the odd parts 3 and 9 reduce to 3, and the last shift gives 6.
  const i32 k = a_zeros < b_zeros ? a_zeros : b_zeros;
  strip_trailing_zeros(a);
  for (;;) {
    // Both odd here once b is stripped; the smaller is subtracted from the
    // larger and the difference, even, is stripped again.
    strip_trailing_zeros(b);
    while (compare(a, b) < 0) {
      subtract(b, a);
      strip_trailing_zeros(b);
    }
    // a is at least b here, so this cannot wrap; it reaches 0 when the two are equal, and b then
    // holds the odd part of the gcd.
    subtract(a, b);
    if (lowest_set_bit(a) < 0) break;
    strip_trailing_zeros(a);
  }
  // Cannot lose bits: the gcd is no larger than the original b, which had this width.
  shift_left(b, k);
}

}  // namespace orv::math
