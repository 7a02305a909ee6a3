// orv_array_ref.h: non-owning views over contiguous elements.
// `orv::array_const_ref<T>` {const T*, i32 size} and `orv::array_ref<T>`
// {T*, i32 size} are two words passed by value. Every function of the library
// that reads a run of elements takes one, so strings, arrays, literals and
// pieces of other texts pass without copying.
// Text views (`orv::string_const_ref` over char, `orv::wstring_const_ref` over
// char16_t) never hold a null pointer: a null pointer given to them becomes a
// static, NUL-terminated empty text. They need not be NUL-terminated.
// Owns: nothing. A view is valid while the elements it refers to live and are
// not moved.
// Thread: thread-compatible.
#pragma once

#include <type_traits>

#include "orv_assert.h"
#include "orv_types.h"

namespace orv {

namespace hidden {

template <class T>
inline constexpr bool is_character_v = std::is_same_v<T, char> || std::is_same_v<T, char16_t>;

extern const char empty_text[1];
extern const char16_t empty_text16[1];

template <class C>
constexpr const C* empty_text_of() noexcept {
  if constexpr (std::is_same_v<C, char>) {
    return empty_text;
  } else {
    return empty_text16;
  }
}

template <class C>
constexpr i32 text_length(const C* text) noexcept {
  if constexpr (std::is_same_v<C, char>) {
    return static_cast<i32>(__builtin_strlen(text));
  } else {
    i32 n = 0;
    while (text[n] != 0) ++n;
    return n;
  }
}

// Out-of-line text routines behind the text views' members (orv_string.cpp).
i32 text_find_ignore_case(const char* text, i32 length, const char* search, i32 search_length) noexcept;
i32 text_rfind_ignore_case(const char* text, i32 length, const char* search, i32 search_length) noexcept;
i32 text_find_first_not_of_ignore_case(const char* text, i32 length, const char* set, i32 set_length) noexcept;
i8 text_compare(const char* a, i32 a_length, const char* b, i32 b_length) noexcept;
i8 text_compare(const char16_t* a, i32 a_length, const char16_t* b, i32 b_length) noexcept;

}  // namespace hidden

// A text known at compile time: the characters of a literal and their count.
// A null pointer reads as the empty text. Handing a literal over to a view
// (by rvalue) leaves the literal empty.
struct string_literal {
  const char* data = hidden::empty_text;
  i32 length = 0;

  constexpr string_literal() = default;
  template <std::size_t N>
  constexpr string_literal(const char (&text)[N]) noexcept  // NOLINT: implicit by design
      : data(text), length(static_cast<i32>(N - 1)) {}
  constexpr string_literal(const char* text, i32 text_length) noexcept
      : data(text != nullptr ? text : hidden::empty_text), length(text != nullptr ? text_length : 0) {}
};

template <class T>
class array_const_ref {
 public:
  using value_type = T;

  constexpr array_const_ref() noexcept : data_(default_data()), size_(0) {}
  constexpr array_const_ref(const T* data, i32 size) noexcept
      : data_(data != nullptr ? data : default_data()), size_(data != nullptr ? size : 0) {
    ORV_ASSERT(size >= 0);
  }
  // A NUL-terminated text.
  constexpr array_const_ref(const T* text) noexcept  // NOLINT: implicit by design
      requires hidden::is_character_v<T> : data_(text != nullptr ? text : default_data()),
                                           size_(text != nullptr ? hidden::text_length(text) : 0) {}
  constexpr array_const_ref(string_literal&& literal) noexcept  // NOLINT: implicit by design
      requires std::is_same_v<T, char> : data_(literal.data),
                                         size_(literal.length) {
    literal = string_literal();
  }
  // A fixed table of non-character elements (character arrays are texts and
  // go through the NUL-terminated constructor).
  template <std::size_t N>
  constexpr array_const_ref(const T (&elements)[N]) noexcept  // NOLINT: implicit by design
      requires(!hidden::is_character_v<T>)
      : data_(elements), size_(static_cast<i32>(N)) {}

  constexpr const T* data() const noexcept { return data_; }
  constexpr i32 size() const noexcept { return size_; }
  constexpr bool empty() const noexcept { return size_ == 0; }
  constexpr const T* begin() const noexcept { return data_; }
  constexpr const T* end() const noexcept { return data_ + size_; }
  constexpr const T& operator[](i32 index) const noexcept {
    ORV_ASSERT(index >= 0 && index < size_);
    return data_[index];
  }

  // The part that starts at `pos` and has at most `n` elements; both are
  // clamped to the view.
  constexpr array_const_ref sub(i32 pos, i32 n = not_found) const noexcept {
    pos = pos < 0 ? 0 : (pos > size_ ? size_ : pos);
    const i32 rest = size_ - pos;
    n = n < 0 ? 0 : (n > rest ? rest : n);
    return array_const_ref(data_ + pos, n);
  }

  // Text views only. Case-insensitive search folding ASCII letters: the index
  // of the first match, 0 for an empty search text, size() when there is none.
  i32 find_ignore_case(array_const_ref search) const noexcept requires std::is_same_v<T, char> {
    return hidden::text_find_ignore_case(data_, size_, search.data_, search.size_);
  }
  // The start of the last match, size() when there is none or the search text
  // is longer, max(size(), 1) - 1 for an empty search text.
  i32 rfind_ignore_case(array_const_ref search) const noexcept requires std::is_same_v<T, char> {
    return hidden::text_rfind_ignore_case(data_, size_, search.data_, search.size_);
  }
  // The index of the first character whose ASCII-folded form is not in the
  // folded set; size() when there is none; 0 for an empty text or set.
  i32 find_first_not_of_ignore_case(array_const_ref set) const noexcept requires std::is_same_v<T, char> {
    return hidden::text_find_first_not_of_ignore_case(data_, size_, set.data_, set.size_);
  }
  // Three-way byte comparison (unsigned bytes; on a common prefix the shorter
  // text is smaller): -1, 0 or 1.
  static i8 compare(array_const_ref a, array_const_ref b) noexcept requires hidden::is_character_v<T> {
    return hidden::text_compare(a.data_, a.size_, b.data_, b.size_);
  }

 private:
  static constexpr const T* default_data() noexcept {
    if constexpr (hidden::is_character_v<T>) {
      return hidden::empty_text_of<T>();
    } else {
      return nullptr;
    }
  }

  const T* data_;
  i32 size_;
};

template <class T>
class array_ref {
 public:
  using value_type = T;

  constexpr array_ref() noexcept : data_(nullptr), size_(0) {}
  constexpr array_ref(T* data, i32 size) noexcept : data_(data), size_(data != nullptr ? size : 0) {
    ORV_ASSERT(size >= 0);
  }
  template <std::size_t N>
  constexpr array_ref(T (&elements)[N]) noexcept  // NOLINT: implicit by design
      : data_(elements), size_(static_cast<i32>(N)) {}

  constexpr T* data() const noexcept { return data_; }
  constexpr i32 size() const noexcept { return size_; }
  constexpr bool empty() const noexcept { return size_ == 0; }
  constexpr T* begin() const noexcept { return data_; }
  constexpr T* end() const noexcept { return data_ + size_; }
  constexpr T& operator[](i32 index) const noexcept {
    ORV_ASSERT(index >= 0 && index < size_);
    return data_[index];
  }
  constexpr operator array_const_ref<T>() const noexcept {  // NOLINT: implicit by design
    return array_const_ref<T>(data_, size_);
  }
  // The part that starts at `pos` and has at most `n` elements (clamped).
  constexpr array_ref sub(i32 pos, i32 n = not_found) const noexcept {
    pos = pos < 0 ? 0 : (pos > size_ ? size_ : pos);
    const i32 rest = size_ - pos;
    n = n < 0 ? 0 : (n > rest ? rest : n);
    return array_ref(data_ + pos, n);
  }

 private:
  T* data_;
  i32 size_;
};

using string_const_ref = array_const_ref<char>;
using wstring_const_ref = array_const_ref<char16_t>;

namespace hidden {

// Equal first and last words of two texts of the same length n, where
// sizeof(Word) <= n <= 2 * sizeof(Word): the two loads overlap or meet, so
// together they cover every byte.
template <class Word>
inline bool same_ends(const char* x, const char* y, i32 n) noexcept {
  Word x0, x1, y0, y1;
  __builtin_memcpy(&x0, x, sizeof(Word));
  __builtin_memcpy(&y0, y, sizeof(Word));
  __builtin_memcpy(&x1, x + n - static_cast<i32>(sizeof(Word)), sizeof(Word));
  __builtin_memcpy(&y1, y + n - static_cast<i32>(sizeof(Word)), sizeof(Word));
  return ((x0 ^ y0) | (x1 ^ y1)) == 0;
}

// Equal bytes of two texts of length n; short ones (names, tokens, the
// most compared texts) without a library call.
inline bool same_bytes(const char* x, const char* y, i32 n) noexcept {
  if (n > 16) return __builtin_memcmp(x, y, static_cast<std::size_t>(n)) == 0;
  if (n >= 8) return same_ends<u64>(x, y, n);
  if (n >= 4) return same_ends<u32>(x, y, n);
  for (i32 i = 0; i < n; ++i) {
    if (x[i] != y[i]) return false;
  }
  return true;
}

}  // namespace hidden

// Texts are equal when they have the same length and the same characters.
inline bool operator==(string_const_ref a, string_const_ref b) noexcept {
  return a.size() == b.size() && hidden::same_bytes(a.data(), b.data(), a.size());
}
inline bool operator==(wstring_const_ref a, wstring_const_ref b) noexcept {
  return a.size() == b.size() &&
         __builtin_memcmp(a.data(), b.data(), static_cast<std::size_t>(a.size()) * sizeof(char16_t)) == 0;
}

}  // namespace orv
