// orv_string.h: the owning strings `orv::string` (8-bit: UTF-8 text and at
// times raw bytes) and `orv::wstring` (16-bit: UTF-16 text), and the text
// primitives over views: search, comparison, ASCII case folding, trimming,
// tokenizing and splitting.
//
// Layout (16 bytes): {data pointer; i32 size; one 32-bit word that is the
// capacity when data is on the heap, or the in-place buffer itself (three
// 8-bit characters or one 16-bit character, plus the terminator)}. A heap
// buffer is one block: two reserved 32-bit words (adopted by shared strings,
// which write their count and length there), then capacity + 1 characters.
// - data[size] is always NUL, so data() is a C string of the text (which may
//   hold NULs of its own);
// - growth: in place -> max(n, 4) (16-bit: exactly n); on the heap ->
//   max(n, capacity * 1.5); at most 0x7ffffff6 characters (16-bit:
//   0x3ffffffa), beyond which "Requested capacity too large" is thrown and
//   the string is unchanged; shrinking never reallocates;
// - every buffer is zero-filled before it is released (growth, move
//   assignment, destruction, the temporaries of alias-safe edits), so no
//   former text survives in freed memory; a destroyed string is poisoned;
// - positions and counts are clamped (position to [0, size], count to what
//   remains, negative counts to 0) and never fail; searches report absence
//   with `orv::not_found` (0x7fffffff);
// - case-insensitive operations fold the ASCII letters A-Z only, and white
//   space is space, tab, LF, VT, FF and CR, whatever the process locale (the
//   GUI changes the C locale at start-up).
// Owns: its buffer. Views taken from a string stay valid until the string is
//   modified or destroyed.
// Thread: thread-compatible; a string may move between threads.
// Errors: capacity limit (above); allocation failure raises std::bad_alloc
//   with the string unchanged.
#pragma once

#include "orv_array.h"
#include "orv_array_ref.h"
#include "orv_types.h"

namespace orv {

template <class C>
class basic_string;

namespace hidden {

// The UTF conversions behind the members below (orv_utf.cpp, orv_charset.cpp).
void append_utf16_as_utf8(basic_string<char>& out, array_const_ref<char16_t> text);
void append_utf8_as_utf16(basic_string<char16_t>& out, array_const_ref<char> text);
// "@0x" and the address in 16 upper-case hexadecimal digits (orv_format.cpp).
void append_address(basic_string<char>& out, const void* address);

}  // namespace hidden

template <class C>
class basic_string {
  static_assert(hidden::is_character_v<C>);

 public:
  using value_type = C;
  using view = array_const_ref<C>;

  // Characters held without a heap block: 3 (8-bit) or 1 (16-bit).
  static constexpr i32 inline_capacity = static_cast<i32>(4 / sizeof(C)) - 1;
  static constexpr i32 max_capacity = static_cast<i32>((0x7fffffff - 8) / sizeof(C)) - 1;

  basic_string() noexcept : data_(inline_.chars), size_(0) { inline_.word = 0; }
  basic_string(view text) : basic_string() { assign(text); }            // NOLINT: implicit by design
  basic_string(const C* text) : basic_string() { assign(view(text)); }  // NOLINT: implicit by design
  // The part of `text` that starts at pos and has at most n characters.
  basic_string(view text, i32 pos, i32 n) : basic_string() { assign(text, pos, n); }
  basic_string(const basic_string& other) : basic_string() { assign(other.ref()); }
  basic_string(basic_string&& other) noexcept : basic_string() { take(other); }
  ~basic_string() {
    if (!is_inline()) release_heap();
    data_ = static_cast<C*>(hidden::poisoned_pointer());
    size_ = 0x7ffffffe;
    inline_.word = 0x3fffffff;
    hidden::keep_stores(this);
  }

  basic_string& operator=(const basic_string& other) { return assign(other.ref()); }
  basic_string& operator=(basic_string&& other) noexcept;
  basic_string& operator=(view text) { return assign(text); }
  basic_string& operator=(const C* text) { return assign(view(text)); }

  basic_string& assign(view text);
  basic_string& assign(view text, i32 pos, i32 n) { return assign(text.sub(pos, n)); }
  basic_string& assign(C character, i32 count);

  const C* data() const noexcept { return data_; }
  C* data() noexcept { return data_; }
  const C* c_str() const noexcept { return data_; }
  i32 size() const noexcept { return size_; }
  i32 capacity() const noexcept { return is_inline() ? inline_capacity : static_cast<i32>(inline_.capacity); }
  bool empty() const noexcept { return size_ == 0; }
  bool is_inline() const noexcept { return data_ == inline_.chars; }
  const C* begin() const noexcept { return data_; }
  const C* end() const noexcept { return data_ + size_; }
  C& operator[](i32 index) noexcept {
    ORV_ASSERT(index >= 0 && index < size_);
    return data_[index];
  }
  const C& operator[](i32 index) const noexcept {
    ORV_ASSERT(index >= 0 && index <= size_);
    return data_[index];
  }
  view ref() const noexcept { return view(data_, size_); }
  operator view() const noexcept { return ref(); }  // NOLINT: implicit by design

  basic_string& append(view text) {
    const i32 n = text.size();
    if (n <= capacity() - size_) [[likely]] {
      // A source inside this string ends at or before data_ + size_, so it
      // cannot overlap the tail being written.
      __builtin_memcpy(data_ + size_, text.data(), static_cast<std::size_t>(n) * sizeof(C));
      size_ += n;
      data_[size_] = 0;
      return *this;
    }
    return append_growing(text);
  }
  basic_string& append(view text, i32 pos, i32 n) { return append(text.sub(pos, n)); }
  basic_string& append(C character, i32 count);
  basic_string& insert(i32 pos, view text);
  basic_string& insert(i32 pos, C character, i32 count);
  basic_string& erase(i32 pos, i32 n);
  basic_string& replace(i32 pos, i32 n, view text);
  basic_string& replace(i32 pos, i32 n, C character, i32 count);
  // Replaces every occurrence of `from`, left to right; the replacement text
  // is never searched again. Nothing happens when `from` or the string is empty.
  basic_string& replace_all(view from, view to);
  basic_string& replace_all_ignore_case(view from, view to);
  // 8-bit strings: appends 16-bit text (UTF-16 in the machine's byte order)
  // as UTF-8; what cannot be decoded becomes U+FFFD.
  // (The `if constexpr` inside these width-bound members keeps their bodies
  // valid for the other width: clang 14 instantiates them in the explicit
  // instantiations below despite their constraints.)
  basic_string& append_utf16(array_const_ref<char16_t> text) requires(sizeof(C) == 1) {
    if constexpr (sizeof(C) == 1) hidden::append_utf16_as_utf8(*this, text);
    return *this;
  }
  // 16-bit strings: appends UTF-8 text as UTF-16 units; what cannot be
  // decoded becomes U+FFFD.
  basic_string& append_utf8(array_const_ref<char> text) requires(sizeof(C) == 2) {
    if constexpr (sizeof(C) == 2) hidden::append_utf8_as_utf16(*this, text);
    return *this;
  }
  static basic_string from_utf8(array_const_ref<char> text) requires(sizeof(C) == 2) {
    basic_string converted;
    if constexpr (sizeof(C) == 2) hidden::append_utf8_as_utf16(converted, text);
    return converted;
  }
  // For the shared-string pool, which adopts buffers of strings being
  // discarded: hands over the heap buffer (the characters; the two reserved
  // words lie in front of them) and its capacity, leaving this string empty
  // in place. Returns null and changes nothing while the text is in place.
  C* release_buffer(i32& buffer_capacity) noexcept {
    if (is_inline()) return nullptr;
    C* buffer = data_;
    buffer_capacity = static_cast<i32>(inline_.capacity);
    data_ = inline_.chars;
    size_ = 0;
    inline_.word = 0;
    return buffer;
  }
  // Sets the size (negative = 0); new characters are `fill`.
  void resize(i32 n, C fill = 0);
  // Ensures capacity >= n (negative = 0), keeping the content.
  void reserve(i32 n);
  void swap(basic_string& other) noexcept;

  // Formatting with "%{}" placeholders; defined in orv_format.h, which
  // callers include. append_format_step() formats up to the first
  // placeholder with one argument and advances `format_text` past it.
  template <class... Args>
  basic_string& append_format(view format_text, const Args&... args);
  template <class Arg>
  basic_string& append_format_step(view& format_text, const Arg& arg);
  // "@0x" and the address in 16 upper-case hexadecimal digits.
  basic_string& append_address(const void* address) requires(sizeof(C) == 1) {
    if constexpr (sizeof(C) == 1) hidden::append_address(*this, address);
    return *this;
  }

  // Searches; `from` is clamped to [0, size].
  i32 find(C character, i32 from = 0) const noexcept;
  i32 find(view text, i32 from = 0) const noexcept;
  i32 rfind(C character, i32 from = not_found) const noexcept;
  i32 rfind(view text, i32 from = not_found) const noexcept;
  i32 find_first_of(view set, i32 from = 0) const noexcept;
  i32 find_first_not_of(view set, i32 from = 0) const noexcept;
  i32 find_ignore_case(view text, i32 from = 0) const noexcept;
  i32 rfind_ignore_case(view text, i32 from = not_found) const noexcept;

  // Three-way comparison by unsigned characters; on a common prefix the
  // shorter text is smaller. Results are -1, 0 or 1.
  static i8 compare(view a, view b) noexcept { return view::compare(a, b); }
  // Compares the clamped range [pos, pos + n) with a text, case-insensitive;
  // folded 8-bit characters compare as SIGNED bytes (so 0x80-0xff sort before
  // ASCII), unlike compare().
  i8 compare_ignore_case(i32 pos, i32 n, view text) const noexcept;
  // Equal lengths and equal characters after ASCII case folding.
  static bool equals_nocase(view a, view b) noexcept;

 private:
  // Ensures room for n characters keeping the first `keep`; on growth the old
  // buffer is wiped and released and the size becomes `keep`.
  void grow(i32 n, i32 keep);
  basic_string& append_growing(view text);
  void release_heap() noexcept;
  void take(basic_string& other) noexcept;
  bool holds(const C* text) const noexcept;
  template <class Match>
  basic_string& replace_every(view from, view to, Match match);

  C* data_;
  i32 size_;
  // The capacity while data_ is on the heap; the in-place characters
  // otherwise (`word` reads and writes all four bytes at once).
  union {
    u32 capacity;
    u32 word;
    C chars[4 / sizeof(C)];
  } inline_;
};

using string = basic_string<char>;
using wstring = basic_string<char16_t>;

extern template class basic_string<char>;
extern template class basic_string<char16_t>;

// Appends the text to the string taken over from the caller and returns it.
string operator+(string&& head, string_const_ref tail);

// Three-way comparison after ASCII folding; the folded bytes compare as
// signed values, so a container sorted with this cannot be searched with
// `orv::string::compare`.
i8 compare_nocase(string_const_ref a, string_const_ref b) noexcept;

// The view without leading and trailing white space; an all-white view
// becomes empty (pointing at its end).
string_const_ref trim(string_const_ref text) noexcept;

// Comparison functors of the sorted containers; the functor object carries no
// state.
// Texts compare by unsigned bytes (shorter first on a common prefix);
// integers by value (signed or unsigned as their type is).
struct default_compare_functor {
  static i8 compare(string_const_ref a, string_const_ref b) noexcept { return string_const_ref::compare(a, b); }
  static bool is_equal(string_const_ref a, string_const_ref b) noexcept { return a == b; }
  template <class N>
  requires std::is_integral_v<N>
  static i8 compare(N a, N b) noexcept { return a < b ? -1 : (b < a ? 1 : 0); }
  template <class N>
  requires std::is_integral_v<N>
  static bool is_equal(N a, N b) noexcept { return a == b; }
};
struct nocase_compare_functor {
  static i8 compare(string_const_ref a, string_const_ref b) noexcept { return compare_nocase(a, b); }
  static bool is_equal(string_const_ref a, string_const_ref b) noexcept { return string::equals_nocase(a, b); }
};

// Consumes a text from the front, part by part.
class string_tokenizer {
 public:
  explicit string_tokenizer(string_const_ref text) noexcept : rest_(text) {}

  // The part of the rest before the first occurrence of `separator`; the rest
  // advances past the separator (or becomes empty when there is none).
  // Returns false only when the rest is empty. An empty separator yields the
  // whole rest, so a loop over next() always ends.
  bool next(string_const_ref& part, string_const_ref separator) noexcept;
  // The next line: the text up to the first LF or CR; the rest advances past
  // it and past a second break character when the two form CR LF or LF CR.
  // Returns false only when the rest is empty.
  bool next_line(string_const_ref& line) noexcept;

  string_const_ref rest() const noexcept { return rest_; }

 private:
  string_const_ref rest_;
};

enum class split_mode : u8 { keep_white_space, trim_white_space };

// Splits `text` at any character of `separators` into at most `max` parts
// (the last part takes the remaining text), appending them to `out`. A text
// ending with a separator yields a last empty part; the empty text yields one
// empty part; max = 0 appends nothing.
void split(array<string_const_ref>& out, string_const_ref text, string_const_ref separators, i32 max,
           split_mode mode = split_mode::keep_white_space);
void split(array<string>& out, string_const_ref text, string_const_ref separators, i32 max,
           split_mode mode = split_mode::keep_white_space);
// The same into a caller-sized array (max = its size); returns the number of
// parts written.
i32 split(array_ref<string_const_ref> out, string_const_ref text, string_const_ref separators,
          split_mode mode = split_mode::keep_white_space);

// A name with a sorted list of values (the event history's query filters).
struct string_list_entry {
  string name;
  array<string> values;  // sorted by bytes, shorter first on a common prefix

  string_list_entry(string_const_ref entry_name, string_const_ref value);
};

namespace hidden {

// Read exactly four (or two) ASCII digits at `position`, advancing it past
// each digit read; the value is stored only when all were read. On failure
// the position stays after the digits read so far (callers that try another
// form restore it themselves).
[[nodiscard]] bool read_fixed_digits4(u16& out, string_const_ref text, i32& position) noexcept;
[[nodiscard]] bool read_fixed_digits2(u16& out, string_const_ref text, i32& position) noexcept;

}  // namespace hidden

namespace StringEnum {

// A value of an enumeration with texts for its values.
class IStringEnum {
 public:
  virtual ~IStringEnum() = default;
  // The value's text; throws `orv::StringEnum::InvalidStringEnumValueException`
  // for a value without one.
  virtual string_const_ref toString() const = 0;
  virtual u32 value() const = 0;
  // The enumeration's type name.
  virtual string_const_ref enumName() const = 0;
  virtual bool isValid() const = 0;
};

// Orders two values: by type name (bytes, shorter first), then by number,
// then, when both are valid, by their texts. -1, 0 or 1.
i8 compare(const IStringEnum& a, const IStringEnum& b);

}  // namespace StringEnum
}  // namespace orv
