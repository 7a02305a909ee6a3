#include "orv_convert.h"

#include "orv_ascii.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "orv_float_digits.h"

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

namespace {

// ---------------------------------------------------------------------------
// Decimal text to double without the platform: the plain forms ([+-] digits
// [. digits] [e [+-] digits]) that are exact in double arithmetic (Clinger)
// or decided by a product with a 125-bit power of five whose error cannot
// reach a rounding boundary (Eisel and Lemire). Everything else, and any
// result near a boundary, subnormal or out of range, goes to the platform
// reader, which rounds correctly too.

using u128 = unsigned __int128;

constexpr double kExactPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// w * 10^q for w != 0, or false when the product might round either way.
bool scale_decimal(u64 w, i32 q, double& value) noexcept {
  if (w < (1ull << 53) && q >= -22 && q <= 22) {
    // Both factors are exact doubles: one correctly rounded operation.
    const double exact = static_cast<double>(w);
    value = q >= 0 ? exact * kExactPowersOfTen[q] : exact / kExactPowersOfTen[-q];
    return true;
  }
  if (q < -(hidden::inverse_powers_of_five - 1) || q > 308) return false;
  const i32 leading = __builtin_clzll(w);
  const u64 normal = w << leading;  // top bit set
  const i32 i = q < 0 ? -q : q;
  const u64* factor = q < 0 ? hidden::inverse_power_of_five(i) : hidden::power_of_five(i);
  // 5^q ~ factor * 2^scale; the factor is cut down (q >= 0) or rounded up
  // (q < 0) by less than 2^-124 of itself.
  const i32 bits = hidden::power_of_five_bit_length(i);
  const i32 scale = q < 0 ? -(bits - 1 + hidden::power_of_five_bits) : bits - hidden::power_of_five_bits;
  // The 189-bit product, in three words.
  const u128 low = static_cast<u128>(normal) * factor[0];
  const u128 high = static_cast<u128>(normal) * factor[1];
  const u128 middle = (low >> 64) + static_cast<u64>(high);
  const u64 p0 = static_cast<u64>(low);
  const u64 p1 = static_cast<u64>(middle);
  const u64 p2 = static_cast<u64>(high >> 64) + static_cast<u64>(middle >> 64);
  if (p2 == 0) return false;
  const i32 top = 128 + 63 - __builtin_clzll(p2);  // the product's top bit
  // The 53 bits from the top, and the bits below them (at least 134 of
  // them, so the error of at most 2^65 never reaches the kept part).
  const i32 below = top - 52;
  const u128 upper = (static_cast<u128>(p2) << 64) | p1;
  u64 mantissa = static_cast<u64>(upper >> (below - 64));
  const u128 rest_high = upper & ((static_cast<u128>(1) << (below - 64)) - 1);  // bits below..64
  const u128 half = static_cast<u128>(1) << (below - 65);
  // The error, 2^65, is two units of 2^64; the low word p0 adds less than one.
  if (q >= 0) {
    // The true product lies in [P, P + 2^65): unsure from below the half up
    // to it (a tie included).
    if (rest_high < half && rest_high + 3 > half) return false;
    if (rest_high == half && p0 == 0) return false;
    if (rest_high >= half) ++mantissa;
  } else {
    // The true product lies in (P - 2^65, P): unsure from the half to just
    // above it.
    if (rest_high >= half && rest_high < half + 2) return false;
    if (rest_high >= half) ++mantissa;
  }
  i32 exponent = below + scale + q - leading;
  if (mantissa == (1ull << 53)) {
    mantissa >>= 1;
    ++exponent;
  }
  const i32 field = exponent + 1075;
  if (field < 1 || field > 2046) return false;
  const u64 bits_of = (static_cast<u64>(field) << 52) | (mantissa & ((1ull << 52) - 1));
  std::memcpy(&value, &bits_of, sizeof value);
  return true;
}

// Reads the plain decimal form at [p, end); the number of characters used,
// 0 for no number, or -1 when the platform reader must decide (another
// form, more than 19 significant digits, a result it cannot settle).
i32 read_plain_decimal(const char* p, const char* end, double& value) noexcept {
  const char* const start = p;
  bool negative = false;
  if (p != end && (*p == '+' || *p == '-')) {
    negative = *p == '-';
    ++p;
  }
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  u64 w = 0;
  i32 significant = 0;
  i32 dropped_exponent = 0;  // fraction digits taken into w
  i32 digits = 0;
  const char* const integer_start = p;
  for (; p != end && is_digit(*p); ++p, ++digits) {
    if (w == 0 && *p == '0') continue;
    if (++significant > 19) return -1;
    w = w * 10 + static_cast<u64>(*p - '0');
  }
  // "0x" begins a hexadecimal number.
  if (p != end && (*p == 'x' || *p == 'X') && p - integer_start == 1 && *integer_start == '0') return -1;
  if (p != end && *p == '.') {
    ++p;
    for (; p != end && is_digit(*p); ++p, ++digits) {
      --dropped_exponent;
      if (w == 0 && *p == '0') continue;
      if (++significant > 19) return -1;
      w = w * 10 + static_cast<u64>(*p - '0');
    }
  }
  if (digits == 0) return -1;
  i32 exponent = 0;
  if (p != end && (*p == 'e' || *p == 'E')) {
    const char* q = p + 1;
    bool exponent_negative = false;
    if (q != end && (*q == '+' || *q == '-')) {
      exponent_negative = *q == '-';
      ++q;
    }
    if (q != end && is_digit(*q)) {
      for (; q != end && is_digit(*q); ++q) {
        if (exponent > 100000) return -1;
        exponent = exponent * 10 + (*q - '0');
      }
      if (exponent_negative) exponent = -exponent;
      p = q;
    }
  }
  double magnitude = 0.0;
  if (w != 0 && !scale_decimal(w, exponent + dropped_exponent, magnitude)) return -1;
  value = negative ? -magnitude : magnitude;
  return static_cast<i32>(p - start);
}

}  // namespace

i32 parse_double(double_read& result, const char* terminated_text) noexcept {
  double value = 0.0;
  const i32 fast = read_plain_decimal(terminated_text, terminated_text + std::strlen(terminated_text), value);
  if (fast > 0) {
    result.value = value;
    result.position += static_cast<u32>(fast);
    return fast;
  }
  char* end = nullptr;
  value = hidden::strtod_c(terminated_text, &end);
  const i32 used = static_cast<i32>(end - terminated_text);
  if (used <= 0) return 0;
  result.value = value;
  result.position += static_cast<u32>(used);
  return used;
}

i32 parse_double(double_read& result, string_const_ref text) {
  double value = 0.0;
  const i32 fast = read_plain_decimal(text.data(), text.data() + text.size(), value);
  if (fast > 0) {
    result.value = value;
    result.position += static_cast<u32>(fast);
    return fast;
  }
  if (text.size() >= 32) {
    const string copy(text);
    return parse_double(result, copy.c_str());
  }
  char copy[32] = {};
  std::memcpy(copy, text.data(), static_cast<std::size_t>(text.size()));
  return parse_double(result, copy);
}

}  // namespace orv
