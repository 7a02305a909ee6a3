// orv_convert.h: numbers as text and text as numbers.
// - Integers print into fixed-capacity digit buffers (decimal, upper-case
//   hexadecimal; 8-bit and 16-bit characters); the format engine draws its
//   digits from them.
// - Strict readers (parse_int, parse_uint and their hexadecimal, prefixed
//   and radix forms) read a counted view: an optional sign, at least one
//   digit, digits up to the first non-digit (left in `rest`), with range
//   checks. They skip no white space and never read past the view; on
//   failure nothing is written.
// - Lenient readers (parse_digits, parse_float_lenient) stop at the first
//   unexpected character and report where; they never fail.
// - format_fixed prints fixed-point text with rounding half away from zero;
//   format_double prints "%f" (six decimals); parse_double reads like the C
//   library's strtod. All three use the "C" rules ("." as the point, no
//   grouping) whatever the process locale (the GUI changes it).
// Thread: reentrant; the "C" locale object is created once and never freed.
// Errors: the strict readers return false; digit buffers throw "Requested
//   capacity too large" only when asked to hold more than their capacity.
#pragma once

#include <type_traits>

#include "orv_array_ref.h"
#include "orv_ascii.h"
#include "orv_check.h"
#include "orv_memory.h"
#include "orv_string.h"
#include "orv_types.h"

namespace orv {

namespace hidden {

// Fixed-capacity text {count including the terminator; N characters}; an
// empty buffer has count 1. Zero-filled and given an impossible count when
// destroyed.
template <class C, i32 N, u32 kRadix>
class digit_buffer {
 public:
  static constexpr i32 capacity = N;  // characters, the terminator included

  digit_buffer() noexcept { chars_[0] = 0; }
  explicit digit_buffer(int value) requires(kRadix == 10) : digit_buffer() { append(value); }
  digit_buffer(const digit_buffer& other) noexcept : count_(other.count_) {
    for (i32 i = 0; i < N; ++i) chars_[i] = other.chars_[i];
  }
  digit_buffer& operator=(const digit_buffer& other) noexcept {
    count_ = other.count_;
    for (i32 i = 0; i < N; ++i) chars_[i] = other.chars_[i];
    return *this;
  }
  ~digit_buffer() {
    wipe(chars_, sizeof chars_);
    count_ = 0x7fffffff;
    keep_stores(this);
  }

  // Signed values (decimal only): "-" and the digits of the magnitude, the
  // smallest value of each width included.
  void append(int value) requires(kRadix == 10) { append_signed(value); }
  void append(long value) requires(kRadix == 10) { append_signed(value); }
  void append(long long value) requires(kRadix == 10) { append_signed(value); }
  void append(unsigned int value) { append_unsigned(value); }
  void append(unsigned long value) { append_unsigned(value); }
  void append(unsigned long long value) { append_unsigned(value); }

  // Count including the terminator.
  u32 count() const noexcept { return count_; }
  i32 size() const noexcept { return static_cast<i32>(count_) - 1; }
  const C* c_str() const noexcept { return chars_; }
  array_const_ref<C> ref() const noexcept { return array_const_ref<C>(chars_, size()); }
  operator array_const_ref<C>() const noexcept { return ref(); }  // NOLINT: implicit by design

 private:
  template <class S>
  void append_signed(S value) {
    using U = std::make_unsigned_t<S>;
    if (value < 0) {
      push('-');
      append_unsigned(static_cast<U>(U(0) - static_cast<U>(value)));
    } else {
      append_unsigned(static_cast<U>(value));
    }
  }
  void append_unsigned(u64 value) {
    C digits[20];
    i32 n = 0;
    do {
      const u32 d = static_cast<u32>(value % kRadix);
      digits[n++] = static_cast<C>(d < 10 ? '0' + d : 'A' + (d - 10));
      value /= kRadix;
    } while (value != 0);
    if (static_cast<i32>(count_) + n > N) throw_capacity_too_large(ORV_HERE);
    while (n > 0) chars_[count_++ - 1] = digits[--n];
    chars_[count_ - 1] = 0;
  }
  void push(C c) {
    if (static_cast<i32>(count_) + 1 > N) throw_capacity_too_large(ORV_HERE);
    chars_[count_ - 1] = c;
    chars_[count_++] = 0;
  }

  u32 count_ = 1;
  C chars_[N];
};

using decimal_buffer = digit_buffer<char, 22, 10>;
using decimal_buffer16 = digit_buffer<char16_t, 22, 10>;
using hex_buffer = digit_buffer<char, 17, 16>;
using hex_buffer16 = digit_buffer<char16_t, 17, 16>;

// Writes the digits of `value` in `radix` (2..16, letters in upper case) and
// a terminator into `out` (at least 33 characters); returns the number of
// digits (1 for zero).
i32 format_radix(char* out, u32 value, i32 radix) noexcept;

// Text of a printed double: {count including the terminator; characters}.
// Large enough for the "%f" text of any finite double (DBL_MAX takes 316
// characters with its six decimals).
struct number_buffer {
  static constexpr i32 capacity = 320;
  u32 count = 1;
  char chars[capacity] = {};

  string_const_ref ref() const noexcept { return string_const_ref(chars, static_cast<i32>(count) - 1); }
};

// The value printed with "%f": six fraction digits, "." as the point, no
// grouping ("1.500000"); "inf", "-inf", "nan", "-nan" for non-finite values.
void format_double(number_buffer& out, double value) noexcept;

// The platform's "C" locale and bounded printing through it (orv/src/core/linux).
struct platform_locale;
const platform_locale* c_locale() noexcept;
// printf-style printing of at most `count_limit` characters into `out`
// (capacity characters, terminator included) under `locale`; the number of
// characters the full text needs, or -1 when the platform reports an error.
i32 print_with_locale(char* out, i32 capacity, i32 count_limit, const char* format, const platform_locale* locale,
                      ...) noexcept __attribute__((format(printf, 4, 6)));
// strtod under the "C" locale.
double strtod_c(const char* text, char** end) noexcept;

}  // namespace hidden

// Appends `text`, "[", the number in upper-case hexadecimal and "]"
// ("SIP[1F]"): instance labels in log texts.
string& append_indexed(string& out, string_const_ref text, u64 number);

string to_string(i64 value);

// Strict readers. Text: optional "+" or "-" (signed readers) then digits.
// Signed readers: the magnitude must fit (at most 2^63 with "-"), then the
// value must lie in [minimum, maximum]. Unsigned readers accept "+", or "-"
// which allows only the value 0; they fail as soon as the value would pass
// the maximum. `rest`, when given, receives the text after the last digit.
[[nodiscard]] bool parse_int(i64& result, i64 minimum, i64 maximum, string_const_ref text,
                             string_const_ref* rest = nullptr) noexcept;
[[nodiscard]] bool parse_int(i64& result, i64 minimum, i64 maximum, wstring_const_ref text,
                             wstring_const_ref* rest = nullptr) noexcept;
// Hexadecimal digits (either case), no "0x".
[[nodiscard]] bool parse_int_hex(i64& result, i64 minimum, i64 maximum, string_const_ref text,
                                 string_const_ref* rest = nullptr) noexcept;
// "0x"/"0X" and hexadecimal digits, or "0" and octal digits, or decimal.
[[nodiscard]] bool parse_int_prefixed(i64& result, i64 minimum, i64 maximum, string_const_ref text,
                                      string_const_ref* rest = nullptr) noexcept;
[[nodiscard]] bool parse_uint(u64& result, u64 minimum, u64 maximum, string_const_ref text,
                              string_const_ref* rest = nullptr) noexcept;
[[nodiscard]] bool parse_uint_hex(u64& result, u64 minimum, u64 maximum, string_const_ref text,
                                  string_const_ref* rest = nullptr) noexcept;
[[nodiscard]] bool parse_uint_prefixed(u64& result, u64 minimum, u64 maximum, string_const_ref text,
                                       string_const_ref* rest = nullptr) noexcept;
// Digits of `radix` (2..16) only, no sign.
[[nodiscard]] bool parse_uint_radix(u64& result, u64 minimum, u64 maximum, i32 radix, string_const_ref text,
                                    string_const_ref* rest = nullptr) noexcept;
[[nodiscard]] bool parse_uint_radix(u64& result, u64 minimum, u64 maximum, i32 radix, wstring_const_ref text,
                                    wstring_const_ref* rest = nullptr) noexcept;

// The whole text as a signed decimal number in [-2^31, 2^31 - 1].
[[nodiscard]] bool parse_int32(i32& result, string_const_ref text) noexcept;
// The whole text as a signed 64-bit decimal number; 0 when it is not one.
i64 parse_int64_or_zero(string_const_ref text) noexcept;

// Lenient readers over text[start, start + max_length) (both clamped).
struct digits_result {
  u32 value = 0;
  bool overflow = false;  // value is then 4294967295 and end the overflowing digit
  i32 end = 0;            // the position after the last digit read
};
// An optional "+" (when a digit follows), then decimal digits.
digits_result parse_digits(string_const_ref text, i32 start, i32 max_length) noexcept;

struct float_result {
  float value = 0;
  i32 end = 0;
};
// An optional "+" or "-" followed by a digit, integer digits, then "." and
// fraction digits when a digit follows the point. No exponent. Each part
// keeps what fits in 32 bits (see parse_digits).
float_result parse_float_lenient(string_const_ref text, i32 start, i32 max_length) noexcept;

// Fixed-point text of `value` into `out`, terminated; returns `out`.
// "-" for negative values (not for -0), the integer part, then "." and
// exactly `decimals` digits, rounded half away from zero, unless the
// rounded fraction is 0 and `keep_fraction` is false (12.0 prints "12").
// Decimals are clamped to 0..18. Integer parts of any size print exactly.
// `out` must hold fixed_text_capacity characters.
inline constexpr i32 fixed_text_capacity = 340;
char* format_fixed(char* out, double value, i32 decimals, bool keep_fraction) noexcept;
// The same computed in 32-bit arithmetic.
char* format_fixed(char* out, float value, i32 decimals, bool keep_fraction) noexcept;

// The result of parse_double: the value and a position to which the number
// of characters read is added.
struct double_read {
  double value = 0;
  u32 position = 0;
};
// Reads like strtod in the "C" locale (leading white space, sign, digits,
// ".", exponent, "inf", "nan", hexadecimal forms); returns the number of
// characters read (0 when there is no number: value and position unchanged).
[[nodiscard]] i32 parse_double(double_read& result, const char* terminated_text) noexcept;
[[nodiscard]] i32 parse_double(double_read& result, string_const_ref text);

// 16-bit characters equal after folding ASCII letters.
inline bool wchar_equals_nocase(char16_t a, char16_t b) noexcept {
  return ascii::to_lower(a) == ascii::to_lower(b);
}

}  // namespace orv
