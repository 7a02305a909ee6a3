#include "orv_convert.h"

#include "orv_ascii.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace orv {
namespace {

// ---------------------------------------------------------------------------
// Strict readers

template <class C>
u32 digit_value(C c) noexcept {
  const i32 value = ascii::hex_value(c);
  return value >= 0 ? static_cast<u32>(value) : 99;
}

enum class radix_rule : u8 { decimal, hexadecimal, prefixed, given };

// Picks the radix at `i` (skipping a "0x" prefix for prefixed texts).
template <class C>
u32 choose_radix(const C* p, i32 n, i32& i, radix_rule rule, u32 given) noexcept {
  switch (rule) {
    case radix_rule::decimal:
      return 10;
    case radix_rule::hexadecimal:
      return 16;
    case radix_rule::given:
      return given;
    case radix_rule::prefixed:
      break;
  }
  if (p[i] == '0' && i + 2 < n + 0 && (p[i + 1] == 'x' || p[i + 1] == 'X')) {
    i += 2;
    return 16;
  }
  if (p[i] == '0' && i + 2 == n && (p[i + 1] == 'x' || p[i + 1] == 'X')) {
    return 0;  // "0x" with nothing after it
  }
  return p[i] == '0' ? 8 : 10;
}

// Reads digits from `i`: the accumulated value, false on overflow of
// `maximum` (the unsigned readers' rule) or of 64 bits.
template <class C>
bool read_digits(const C* p, i32 n, i32& i, u32 radix, u64 maximum, u64& value) noexcept {
  if (i >= n || digit_value(p[i]) >= radix) return false;
  // value * radix + d > maximum exactly when value > maximum / radix, or
  // value == maximum / radix and d > maximum % radix.
  const u64 limit = maximum / radix;
  const u32 last_digit = static_cast<u32>(maximum % radix);
  u64 v = 0;
  while (i < n) {
    const u32 d = digit_value(p[i]);
    if (d >= radix) break;
    if (v >= limit && (v > limit || d > last_digit)) return false;
    v = v * radix + d;
    ++i;
  }
  value = v;
  return true;
}

template <class C>
bool parse_unsigned(u64& result, u64 minimum, u64 maximum, array_const_ref<C> text, array_const_ref<C>* rest,
                    radix_rule rule, u32 radix, bool allow_sign) noexcept {
  const C* p = text.data();
  const i32 n = text.size();
  if (n == 0) return false;
  i32 i = 0;
  if (allow_sign && (p[0] == '+' || p[0] == '-')) {
    if (p[0] == '-') minimum = maximum = 0;
    if (n < 2) return false;
    i = 1;
  }
  radix = choose_radix(p, n, i, rule, radix);
  if (radix == 0) return false;
  u64 value;
  if (!read_digits(p, n, i, radix, maximum, value) || value < minimum) return false;
  result = value;
  if (rest != nullptr) *rest = text.sub(i);
  return true;
}

template <class C>
bool parse_signed(i64& result, i64 minimum, i64 maximum, array_const_ref<C> text, array_const_ref<C>* rest,
                  radix_rule rule) noexcept {
  const C* p = text.data();
  const i32 n = text.size();
  if (n == 0) return false;
  i32 i = 0;
  bool negative = false;
  if (p[0] == '+' || p[0] == '-') {
    negative = p[0] == '-';
    if (n < 2) return false;
    i = 1;
  }
  const u32 radix = choose_radix(p, n, i, rule, 0);
  if (radix == 0) return false;
  u64 magnitude;
  if (!read_digits(p, n, i, radix, ~u64(0), magnitude)) return false;
  const u64 limit = negative ? u64(1) << 63 : (u64(1) << 63) - 1;
  if (magnitude > limit) return false;
  const i64 value = negative ? static_cast<i64>(u64(0) - magnitude) : static_cast<i64>(magnitude);
  if (value < minimum || value > maximum) return false;
  result = value;
  if (rest != nullptr) *rest = text.sub(i);
  return true;
}

// ---------------------------------------------------------------------------
// Fixed-point text

// Writes the decimal digits of an integral double (>= 0) exactly.
char* write_integral(char* at, double integral) noexcept {
  if (integral < 18446744073709551616.0) {
    hidden::decimal_buffer digits;
    digits.append(static_cast<unsigned long long>(integral));
    std::memcpy(at, digits.c_str(), static_cast<std::size_t>(digits.size()));
    return at + digits.size();
  }
  const auto done = std::to_chars(at, at + hidden::number_buffer::capacity, integral, std::chars_format::fixed, 0);
  return done.ptr;
}

template <class F>
char* fixed_text(char* out, F value, i32 decimals, bool keep_fraction) noexcept {
  if (decimals < 0) decimals = 0;
  if (decimals > 18) decimals = 18;
  char* at = out;
  if (value < 0) {
    *at++ = '-';
    value = -value;
  }
  if (!std::isfinite(value)) {
    std::memcpy(at, std::isnan(value) ? "nan" : "inf", 4);
    return out;
  }
  F integral = std::floor(value);
  // 10^decimals in double, rounded to the precision of F.
  const F power = static_cast<F>(static_cast<float>(std::pow(10.0, decimals)));
  F scaled = (value - integral) * power;
  scaled = scaled >= 0 ? std::floor(scaled + F(0.5)) : std::ceil(scaled - F(0.5));
  if (scaled >= power) {
    integral += 1;
    scaled = 0;
  }
  at = write_integral(at, static_cast<double>(integral));
  const u64 fraction = static_cast<u64>(scaled);
  if (fraction == 0 && (!keep_fraction || decimals < 1)) {
    *at = 0;
    return out;
  }
  *at++ = '.';
  hidden::decimal_buffer digits;
  digits.append(static_cast<unsigned long long>(fraction));
  for (i32 zeros = decimals - digits.size(); zeros > 0; --zeros) *at++ = '0';
  std::memcpy(at, digits.c_str(), static_cast<std::size_t>(digits.size()) + 1);
  return out;
}

}  // namespace

namespace hidden {

i32 format_radix(char* out, u32 value, i32 radix) noexcept {
  if (radix < 2 || radix > 16) radix = 10;
  char digits[32];
  i32 n = 0;
  do {
    const u32 d = value % static_cast<u32>(radix);
    digits[n++] = static_cast<char>(d < 10 ? '0' + d : 'A' + (d - 10));
    value /= static_cast<u32>(radix);
  } while (value != 0);
  for (i32 i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
  out[n] = 0;
  return n;
}

void format_double(number_buffer& out, double value) noexcept {
  // std::to_chars prints exactly what "%f" prints in the "C" locale and
  // depends on no locale; the buffer holds the longest finite result.
  const auto done =
      std::to_chars(out.chars, out.chars + number_buffer::capacity - 1, value, std::chars_format::fixed, 6);
  *done.ptr = 0;
  out.count = static_cast<u32>(done.ptr - out.chars) + 1;
}

}  // namespace hidden

string& append_indexed(string& out, string_const_ref text, u64 number) {
  hidden::hex_buffer digits;
  digits.append(static_cast<unsigned long long>(number));
  out.append(text);
  out.append("[");
  out.append(digits.ref());
  out.append("]");
  return out;
}

string to_string(i64 value) {
  hidden::decimal_buffer digits;
  digits.append(static_cast<long long>(value));
  return string(digits.ref());
}

bool parse_int(i64& result, i64 minimum, i64 maximum, string_const_ref text, string_const_ref* rest) noexcept {
  return parse_signed(result, minimum, maximum, text, rest, radix_rule::decimal);
}
bool parse_int(i64& result, i64 minimum, i64 maximum, wstring_const_ref text, wstring_const_ref* rest) noexcept {
  return parse_signed(result, minimum, maximum, text, rest, radix_rule::decimal);
}
bool parse_int_hex(i64& result, i64 minimum, i64 maximum, string_const_ref text, string_const_ref* rest) noexcept {
  return parse_signed(result, minimum, maximum, text, rest, radix_rule::hexadecimal);
}
bool parse_int_prefixed(i64& result, i64 minimum, i64 maximum, string_const_ref text, string_const_ref* rest) noexcept {
  return parse_signed(result, minimum, maximum, text, rest, radix_rule::prefixed);
}
bool parse_uint(u64& result, u64 minimum, u64 maximum, string_const_ref text, string_const_ref* rest) noexcept {
  return parse_unsigned(result, minimum, maximum, text, rest, radix_rule::decimal, 10, true);
}
bool parse_uint_hex(u64& result, u64 minimum, u64 maximum, string_const_ref text, string_const_ref* rest) noexcept {
  return parse_unsigned(result, minimum, maximum, text, rest, radix_rule::hexadecimal, 16, true);
}
bool parse_uint_prefixed(u64& result, u64 minimum, u64 maximum, string_const_ref text,
                         string_const_ref* rest) noexcept {
  return parse_unsigned(result, minimum, maximum, text, rest, radix_rule::prefixed, 0, true);
}
bool parse_uint_radix(u64& result, u64 minimum, u64 maximum, i32 radix, string_const_ref text,
                      string_const_ref* rest) noexcept {
  if (radix < 2 || radix > 16) return false;
  return parse_unsigned(result, minimum, maximum, text, rest, radix_rule::given, static_cast<u32>(radix), false);
}
bool parse_uint_radix(u64& result, u64 minimum, u64 maximum, i32 radix, wstring_const_ref text,
                      wstring_const_ref* rest) noexcept {
  if (radix < 2 || radix > 16) return false;
  return parse_unsigned(result, minimum, maximum, text, rest, radix_rule::given, static_cast<u32>(radix), false);
}

bool parse_int32(i32& result, string_const_ref text) noexcept {
  i64 value;
  string_const_ref rest;
  if (!parse_int(value, -2147483648LL, 2147483647LL, text, &rest) || !rest.empty()) return false;
  result = static_cast<i32>(value);
  return true;
}

i64 parse_int64_or_zero(string_const_ref text) noexcept {
  i64 value;
  string_const_ref rest;
  if (!parse_int(value, static_cast<i64>(u64(1) << 63), static_cast<i64>((u64(1) << 63) - 1), text, &rest) ||
      !rest.empty()) {
    return 0;
  }
  return value;
}

digits_result parse_digits(string_const_ref text, i32 start, i32 max_length) noexcept {
  const i32 size = text.size();
  const i32 position = start < 0 ? 0 : (start > size ? size : start);
  const i32 available = size - position;
  const i32 length = max_length < available ? max_length : available;
  digits_result result;
  result.end = position;
  if (length < 1) return result;
  const char* p = text.data();
  i32 i = position;
  const i32 stop = position + length;
  if (p[i] == '+' && length >= 2 && ascii::is_digit(p[i + 1])) ++i;
  u32 value = 0;
  while (i < stop && ascii::is_digit(p[i])) {
    const u32 d = static_cast<u32>(p[i] - '0');
    if (value > 429496729u || value * 10 > 4294967295u - d) {
      result.value = 4294967295u;
      result.overflow = true;
      result.end = i;
      return result;
    }
    value = value * 10 + d;
    ++i;
    result.end = i;
  }
  result.value = value;
  return result;
}

float_result parse_float_lenient(string_const_ref text, i32 start, i32 max_length) noexcept {
  const i32 size = text.size();
  const i32 position = start < 0 ? 0 : (start > size ? size : start);
  const i32 available = size - position;
  const i32 length = max_length < available ? max_length : available;
  float_result result;
  result.end = position;
  if (length < 1) return result;
  const char* p = text.data();
  const i32 stop = position + length;
  i32 i = position;
  bool negative = false;
  if (length >= 2 && (p[i] == '+' || p[i] == '-') && ascii::is_digit(p[i + 1])) {
    negative = p[i] == '-';
    ++i;
  }
  const digits_result integral = parse_digits(text, i, stop - i);
  float value = static_cast<float>(integral.value);
  i32 end = integral.end;
  if (end + 1 < stop && p[end] == '.' && ascii::is_digit(p[end + 1])) {
    const i32 first = end + 1;
    const digits_result fraction = parse_digits(text, first, stop - first);
    const float power = std::pow(10.0f, static_cast<float>(fraction.end - first));
    value += static_cast<float>(fraction.value) / power;
    end = fraction.end;
  }
  result.value = negative ? -value : value;
  result.end = end;
  return result;
}

char* format_fixed(char* out, double value, i32 decimals, bool keep_fraction) noexcept {
  return fixed_text<double>(out, value, decimals, keep_fraction);
}
char* format_fixed(char* out, float value, i32 decimals, bool keep_fraction) noexcept {
  return fixed_text<float>(out, value, decimals, keep_fraction);
}

i32 parse_double(double_read& result, const char* terminated_text) noexcept {
  char* end = nullptr;
  const double value = hidden::strtod_c(terminated_text, &end);
  const i32 used = static_cast<i32>(end - terminated_text);
  if (used <= 0) return 0;
  result.value = value;
  result.position += static_cast<u32>(used);
  return used;
}

i32 parse_double(double_read& result, string_const_ref text) {
  if (text.size() >= 32) {
    const string copy(text);
    return parse_double(result, copy.c_str());
  }
  char copy[32] = {};
  std::memcpy(copy, text.data(), static_cast<std::size_t>(text.size()));
  return parse_double(result, copy);
}

}  // namespace orv
