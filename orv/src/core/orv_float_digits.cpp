#include "orv_float_digits.h"

#include <cstring>

#include "orv_memory.h"

namespace orv::hidden {
namespace {

constexpr u32 kPowersOfTen[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000};

// Exact arithmetic on natural numbers held least significant word first with
// their size. The widths are chosen so that no result outgrows them.
template <class Number>
struct arithmetic {
  static void set(Number& a, u32 value) {
    a.words[0] = value;
    a.size = value != 0 ? 1 : 0;
  }
  static void copy(Number& to, const Number& from) {
    to.size = from.size;
    std::memcpy(to.words, from.words, sizeof(u32) * static_cast<std::size_t>(from.size));
  }
  static i32 compare(const Number& a, const Number& b) {
    if (a.size != b.size) return a.size < b.size ? -1 : 1;
    for (i32 i = a.size; i-- > 0;) {
      if (a.words[i] != b.words[i]) return a.words[i] < b.words[i] ? -1 : 1;
    }
    return 0;
  }
  static void multiply(Number& a, u32 factor) {
    u64 carry = 0;
    for (i32 i = 0; i < a.size; ++i) {
      const u64 product = static_cast<u64>(a.words[i]) * factor + carry;
      a.words[i] = static_cast<u32>(product);
      carry = product >> 32;
    }
    if (carry != 0) a.words[a.size++] = static_cast<u32>(carry);
  }
  // a := a * 10^exponent (exponent >= 0)
  static void multiply_power_of_ten(Number& a, i32 exponent) {
    for (; exponent >= 9; exponent -= 9) multiply(a, kPowersOfTen[9]);
    if (exponent > 0) multiply(a, kPowersOfTen[exponent]);
  }
  static void shift_left(Number& a, i32 bits) {
    if (a.size == 0 || bits == 0) return;
    const i32 whole = bits / 32;
    const i32 part = bits % 32;
    if (part != 0) {
      u32 carry = 0;
      for (i32 i = 0; i < a.size; ++i) {
        const u32 word = a.words[i];
        a.words[i] = (word << part) | carry;
        carry = word >> (32 - part);
      }
      if (carry != 0) a.words[a.size++] = carry;
    }
    if (whole != 0) {
      std::memmove(a.words + whole, a.words, sizeof(u32) * static_cast<std::size_t>(a.size));
      std::memset(a.words, 0, sizeof(u32) * static_cast<std::size_t>(whole));
      a.size += whole;
    }
  }
  static void add(Number& a, const Number& b) {
    u64 carry = 0;
    const i32 longer = a.size > b.size ? a.size : b.size;
    for (i32 i = 0; i < longer; ++i) {
      const u64 sum = static_cast<u64>(i < a.size ? a.words[i] : 0) + (i < b.size ? b.words[i] : 0) + carry;
      a.words[i] = static_cast<u32>(sum);
      carry = sum >> 32;
    }
    a.size = longer;
    if (carry != 0) a.words[a.size++] = static_cast<u32>(carry);
  }
  // a := a - b, for a >= b.
  static void subtract(Number& a, const Number& b) {
    u64 borrow = 0;
    for (i32 i = 0; i < a.size; ++i) {
      const u64 difference = static_cast<u64>(a.words[i]) - (i < b.size ? b.words[i] : 0) - borrow;
      a.words[i] = static_cast<u32>(difference);
      borrow = (difference >> 32) & 1;
    }
    while (a.size > 0 && a.words[a.size - 1] == 0) --a.size;
  }
  static unsigned __int128 to_u128(const Number& a) {
    unsigned __int128 value = 0;
    for (i32 i = a.size; i-- > 0;) value = (value << 32) | a.words[i];
    return value;
  }
  static i32 bit_length(const Number& a) {
    if (a.size == 0) return 0;
    return 32 * (a.size - 1) + (32 - __builtin_clz(a.words[a.size - 1]));
  }
  // a := ceiling(a / 10)
  static void divide_by_10_up(Number& a) {
    u64 remainder = 0;
    for (i32 i = a.size; i-- > 0;) {
      const u64 current = (remainder << 32) | a.words[i];
      a.words[i] = static_cast<u32>(current / 10);
      remainder = current % 10;
    }
    while (a.size > 0 && a.words[a.size - 1] == 0) --a.size;
    if (remainder != 0) {
      Number one;
      set(one, 1);
      add(a, one);
    }
  }
};

}  // namespace

split_double split(double value) noexcept {
  u64 bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  split_double s{};
  s.negative = (bits >> 63) != 0;
  const u32 field = static_cast<u32>(bits >> 52) & 0x7ff;
  const u64 fraction = bits & 0xfffffffffffffull;
  s.not_a_number = field == 0x7ff && fraction != 0;
  s.infinite = field == 0x7ff && fraction == 0;
  s.mantissa_high = static_cast<u32>(fraction >> 32);
  s.mantissa_low = static_cast<u32>(fraction);
  if (field == 0 || field == 0x7ff) {
    s.exponent = static_cast<i32>(field) - 1074;
  } else {
    s.exponent = static_cast<i32>(field) - 1075;
    s.mantissa_high |= 1u << 20;
  }
  return s;
}

split_float split(float value) noexcept {
  u32 bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  split_float s{};
  s.negative = (bits >> 31) != 0;
  const u32 field = (bits >> 23) & 0xff;
  const u32 fraction = bits & 0x7fffff;
  s.not_a_number = field == 0xff && fraction != 0;
  s.infinite = field == 0xff && fraction == 0;
  s.mantissa = fraction;
  if (field == 0 || field == 0xff) {
    s.exponent = static_cast<i32>(field) - 149;
  } else {
    s.exponent = static_cast<i32>(field) - 150;
    s.mantissa |= 1u << 23;
  }
  return s;
}

template <i32 kMinExponent, i32 kBits>
dragon4<kMinExponent, kBits>::dragon4(const u32* mantissa, i32 binary_exponent, mode digits_mode, i32 cut_off) noexcept
    : cut_off_place_(cut_off) {
  using a = arithmetic<number>;
  constexpr i32 kMantissaWords = kBits / 32;
  a::set(s_, 1);
  a::set(m_plus_, 1);
  a::set(m_minus_, 0);
  a::set(r_, 0);
  a::set(scratch_, 0);
  a::set(scratch2_, 0);
  // The mantissa, least significant word first.
  r_.size = 0;
  for (i32 i = 0; i < kMantissaWords; ++i) r_.words[i] = mantissa[kMantissaWords - 1 - i];
  for (i32 i = 0; i < kMantissaWords; ++i) {
    if (r_.words[i] != 0) r_.size = i + 1;
  }
  if (r_.size == 0) return;  // the single digit 0 with exponent 0

  state_ = 1;
  const i32 e = binary_exponent;
  a::shift_left(r_, e > 0 ? e : 0);
  a::shift_left(s_, e < 0 ? -e : 0);
  a::shift_left(m_plus_, e > 0 ? e : 0);
  a::copy(m_minus_, m_plus_);

  // At an exact power of two above the smallest normal exponent, the next
  // lower value is half as far away as the next higher one. Doubling R, S
  // and M+ (but not M-) halves the lower margin, so that the shortest digits
  // always read back to the same value.
  const bool power_of_two =
      kMantissaWords == 2 ? (mantissa[0] == (1u << 20) && mantissa[1] == 0) : mantissa[0] == (1u << 23);
  if (power_of_two && e > -kMinExponent) {
    a::shift_left(r_, 1);
    a::shift_left(s_, 1);
    a::shift_left(m_plus_, 1);
    unequal_margins_ = true;
  }

  scale();
  if (digits_mode == shortest) {
    cut_off_place_ = k_;  // never met again: no cut-off
  } else {
    adjust_cut_off(digits_mode, cut_off);
  }
  if (state_ == 1 && a::bit_length(s_) <= 120 && a::bit_length(m_plus_) <= 124 && a::bit_length(m_minus_) <= 124) {
    small_ = true;
    r128_ = a::to_u128(r_);
    s128_ = a::to_u128(s_);
    m_minus128_ = a::to_u128(m_minus_);
    m_plus128_ = a::to_u128(m_plus_);
  }
}

template <i32 kMinExponent, i32 kBits>
dragon4<kMinExponent, kBits>::~dragon4() {
  r128_ = s128_ = m_minus128_ = m_plus128_ = 0;
  keep_stores(this);
  wipe(&r_, sizeof r_);
  wipe(&s_, sizeof s_);
  wipe(&m_minus_, sizeof m_minus_);
  wipe(&m_plus_, sizeof m_plus_);
  wipe(&scratch_, sizeof scratch_);
  wipe(&scratch2_, sizeof scratch2_);
}

template <i32 kMinExponent, i32 kBits>
bool dragon4<kMinExponent, kBits>::too_large() noexcept {
  using a = arithmetic<number>;
  a::copy(scratch_, r_);
  a::shift_left(scratch_, 1);
  a::add(scratch_, m_plus_);
  a::copy(scratch2_, s_);
  a::shift_left(scratch2_, 1);
  return a::compare(scratch_, scratch2_) >= 0;
}

// Finds k: R is brought up to at least a tenth of S, then S up past
// R + M+/2. (The cut-off modes round at ceilings of S over powers of ten, so
// the absolute sizes these steps give matter, not only their ratios.) Each
// loop first jumps by a count of steps that its condition surely still
// needs, estimated from the bit lengths of R and S; the products are the
// same as those of single steps.
template <i32 kMinExponent, i32 kBits>
void dragon4<kMinExponent, kBits>::scale() noexcept {
  using a = arithmetic<number>;
  constexpr double kLog10Of2 = 0.30102999566398114;
  const i32 log2_bound = a::bit_length(r_) - a::bit_length(s_);  // R/S lies in (2^(L-1), 2^(L+1))
  a::copy(scratch2_, s_);
  a::divide_by_10_up(scratch2_);
  if (a::compare(r_, scratch2_) < 0) {
    const i32 steps = static_cast<i32>(-(log2_bound + 1) * kLog10Of2) - 2;
    if (steps > 0) {
      k_ -= steps;
      a::multiply_power_of_ten(r_, steps);
      a::multiply_power_of_ten(m_minus_, steps);
      a::multiply_power_of_ten(m_plus_, steps);
    }
    while (a::compare(r_, scratch2_) < 0) {
      --k_;
      a::multiply(r_, 10);
      a::multiply(m_minus_, 10);
      a::multiply(m_plus_, 10);
    }
  } else if (too_large()) {
    const i32 steps = static_cast<i32>((log2_bound - 1) * kLog10Of2) - 1;
    if (steps > 0) {
      k_ += steps;
      a::multiply_power_of_ten(s_, steps);
    }
  }
  while (too_large()) {
    ++k_;
    a::multiply(s_, 10);
  }
}

template <i32 kMinExponent, i32 kBits>
void dragon4<kMinExponent, kBits>::adjust_cut_off(mode digits_mode, i32 cut_off) noexcept {
  using a = arithmetic<number>;
  number y;
  while (true) {
    if (digits_mode == relative) cut_off_place_ = cut_off + k_;
    const i32 places = cut_off_place_ - k_;
    if (places >= 2) {
      // The value is below a hundredth of the cut-off unit: it rounds to
      // nothing. (Scaling S by 10^places would outgrow the numbers.)
      state_ = 2;
      k_ = cut_off_place_;
      break;
    }
    a::copy(y, s_);
    if (places > 0) a::multiply_power_of_ten(y, places);
    for (i32 i = 0; i > places; --i) a::divide_by_10_up(y);
    if (a::compare(y, m_minus_) > 0) a::copy(m_minus_, y);
    if (a::compare(y, m_plus_) > 0) a::copy(m_plus_, y);
    round_up_ = a::compare(m_plus_, y) == 0;
    if (!too_large()) break;
    // The rounding carried into a new leading digit.
    while (too_large()) {
      ++k_;
      a::multiply(s_, 10);
    }
  }
  wipe(&y, sizeof y);
}

template <i32 kMinExponent, i32 kBits>
decimal_digit dragon4<kMinExponent, kBits>::next() noexcept {
  using a = arithmetic<number>;
  if (state_ == 0) {
    state_ = 2;
    return decimal_digit{0, k_};
  }
  if (state_ == 2) {
    --k_;
    return decimal_digit{-1, k_};
  }
  if (small_) return next_small();
  --k_;
  // U = floor(10R / S), R = 10R mod S; U is at most 9 because R < S.
  a::multiply(r_, 10);
  i32 digit = 0;
  while (a::compare(r_, s_) >= 0) {
    a::subtract(r_, s_);
    ++digit;
  }
  a::multiply(m_minus_, 10);
  a::multiply(m_plus_, 10);

  a::copy(scratch_, r_);
  a::shift_left(scratch_, 1);  // 2R
  const bool low = a::compare(scratch_, m_minus_) < 0;
  bool high = false;
  a::copy(scratch2_, s_);
  a::shift_left(scratch2_, 1);  // 2S
  if (a::compare(m_plus_, scratch2_) <= 0) {
    a::subtract(scratch2_, m_plus_);  // 2S - M+
    const i32 order = a::compare(scratch_, scratch2_);
    high = round_up_ ? order >= 0 : order > 0;
  } else {
    // 2S - M+ is negative. With equal margins the high test stays false
    // (the low test then ends the digits: the smallest subnormal prints as
    // 4.0e-324); with the halved lower margin of a power of two the low test
    // may not fire yet, so the exact answer (true) is used, which keeps the
    // digits shortest.
    high = unequal_margins_;
  }
  if (!low && !high && k_ != cut_off_place_) return decimal_digit{digit, k_};

  state_ = 2;
  if (high && !low) return decimal_digit{digit + 1, k_};
  if (low && !high) return decimal_digit{digit, k_};
  // Both or neither: round to the nearer; an exact half rounds down.
  return decimal_digit{a::compare(scratch_, s_) > 0 ? digit + 1 : digit, k_};
}

// The same steps as next() on 128-bit integers.
template <i32 kMinExponent, i32 kBits>
decimal_digit dragon4<kMinExponent, kBits>::next_small() noexcept {
  --k_;
  const unsigned __int128 scaled = r128_ * 10;
  const i32 digit = static_cast<i32>(scaled / s128_);
  r128_ = scaled % s128_;
  m_minus128_ *= 10;
  m_plus128_ *= 10;
  const unsigned __int128 twice_r = r128_ * 2;
  const unsigned __int128 twice_s = s128_ * 2;
  const bool low = twice_r < m_minus128_;
  bool high = unequal_margins_;
  if (m_plus128_ <= twice_s) {
    const unsigned __int128 bound = twice_s - m_plus128_;
    high = round_up_ ? twice_r >= bound : twice_r > bound;
  }
  if (!low && !high && k_ != cut_off_place_) return decimal_digit{digit, k_};
  state_ = 2;
  small_ = false;
  if (high && !low) return decimal_digit{digit + 1, k_};
  if (low && !high) return decimal_digit{digit, k_};
  return decimal_digit{twice_r > s128_ ? digit + 1 : digit, k_};
}

template class dragon4<1074, 64>;
template class dragon4<149, 32>;

}  // namespace orv::hidden

// ---------------------------------------------------------------------------
// Fast paths

namespace orv::hidden {
namespace {

#include "orv_float_digit_tables.inc"

using u128 = unsigned __int128;

constexpr u64 kPowersOfTen64[] = {1ull,
                                  10ull,
                                  100ull,
                                  1000ull,
                                  10000ull,
                                  100000ull,
                                  1000000ull,
                                  10000000ull,
                                  100000000ull,
                                  1000000000ull,
                                  10000000000ull,
                                  100000000000ull,
                                  1000000000000ull,
                                  10000000000000ull,
                                  100000000000000ull,
                                  1000000000000000ull,
                                  10000000000000000ull,
                                  100000000000000000ull,
                                  1000000000000000000ull,
                                  10000000000000000000ull};

// The smallest n with 2^n > 10^p, for 0 <= p <= 17.
constexpr i32 kBitsAbovePowerOfTen[] = {1, 4, 7, 10, 14, 17, 20, 24, 27, 30, 34, 37, 40, 44, 47, 50, 54, 57};

// floor(log10(2^e)) for 0 <= e <= 1650.
constexpr u32 log10_of_power_of_two(i32 e) noexcept {
  return (static_cast<u32>(e) * 78913u) >> 18;
}

// floor(log10(5^e)) for 0 <= e <= 2620.
constexpr u32 log10_of_power_of_five(i32 e) noexcept {
  return (static_cast<u32>(e) * 732923u) >> 20;
}

bool divisible_by_power_of_five(u64 value, u32 exponent) noexcept {
  for (u32 i = 0; i < exponent; ++i) {
    if (value % 5 != 0) return false;
    value /= 5;
  }
  return true;
}

// floor(m * factor / 2^shift) for a 125-bit factor and shift >= 64. The
// tables are precise enough that this is the exact floor of m * 5^q / 2^s
// for every m below 2^55 (Ryu, section 3.3).
inline u64 multiply_shift(u64 m, const u64* factor, i32 shift) noexcept {
  const u128 low = static_cast<u128>(m) * factor[0];
  const u128 high = static_cast<u128>(m) * factor[1];
  return static_cast<u64>(((low >> 64) + high) >> (shift - 64));
}

// 2^a > 10^b, decided exactly (2^a and 10^b are never equal for b != 0).
bool power_of_two_exceeds_power_of_ten(i32 a, i32 b) noexcept {
  if (b >= 0) return a - b >= power_of_five_bit_length(b);  // 2^(a-b) > 5^b
  return a >= b || b - a < power_of_five_bit_length(-b);    // 5^-b > 2^(b-a)
}

i32 decimal_length(u64 value) noexcept {
  i32 n = 1;
  while (n < 20 && value >= kPowersOfTen64[n]) ++n;
  return n;
}

// The one double whose upper bound (value + half the gap) is exactly a power
// of ten, 10^23: dragon4 then starts with a digit 0. Left to dragon4.
constexpr u64 kBelowTenToThe23 = 0x152D02C7E14AF6ull;

}  // namespace

const u64* power_of_five(i32 i) noexcept {
  return kPowersOfFive[i];
}

const u64* inverse_power_of_five(i32 i) noexcept {
  return kInversePowersOfFive[i];
}

// Dragon4's shortest digits end at the highest decimal place p that has a
// multiple of 10^p strictly inside the interval of half the margins around
// the value (its scaling puts the first digit just below the upper bound).
// There the last digit is the candidate inside the interval, or, when both
// neighbours are, the nearer one with a tie going down; but with equal
// margins wider than two units of that place, dragon4's fixed-width high
// test stays false and the digit is truncated. The interval is found on the
// value scaled by a power of ten such that at least one digit is removed,
// with the exact floors of the scaled bounds (Ryu).
bool shortest_digits(u64 mantissa, i32 binary_exponent, bool halved_lower_margin, digit_run& out) noexcept {
  if (binary_exponent == 24 && mantissa == kBelowTenToThe23) return false;
  // Four times the value, so that the bounds (a quarter or half of the gap
  // away) are integers too.
  const i32 e2 = binary_exponent - 2;
  const u64 mv = 4 * mantissa;
  const u64 lower_offset = halved_lower_margin ? 1 : 2;
  u64 vr = 0;
  u64 vp = 0;
  u64 vm = 0;
  i32 e10 = 0;
  bool vr_exact = false;  // vr is the scaled value itself, not its floor
  if (e2 >= 0) {
    const i32 q = static_cast<i32>(log10_of_power_of_two(e2)) - (e2 > 3 ? 1 : 0);
    e10 = q;
    const i32 shift = -e2 + q + power_of_five_bits + power_of_five_bit_length(q) - 1;
    const u64* factor = kInversePowersOfFive[q];
    vr = multiply_shift(mv, factor, shift);
    vp = multiply_shift(mv + 2, factor, shift);
    vm = multiply_shift(mv - lower_offset, factor, shift);
    // Beyond 5^21 the scaled values cannot be integers (mv < 2^55).
    if (q <= 21) {
      if (mv % 5 == 0) {
        vr_exact = divisible_by_power_of_five(mv, static_cast<u32>(q));
      } else if (divisible_by_power_of_five(mv + 2, static_cast<u32>(q))) {
        --vp;  // the upper bound is outside the open interval
      }
    }
  } else {
    const i32 q = static_cast<i32>(log10_of_power_of_five(-e2)) - (-e2 > 1 ? 1 : 0);
    e10 = q + e2;
    const i32 i = -e2 - q;
    const i32 shift = q - (power_of_five_bit_length(i) - power_of_five_bits);
    const u64* factor = kPowersOfFive[i];
    vr = multiply_shift(mv, factor, shift);
    vp = multiply_shift(mv + 2, factor, shift);
    vm = multiply_shift(mv - lower_offset, factor, shift);
    if (q <= 1) {
      vr_exact = true;
      --vp;
    } else if (q < 63) {
      vr_exact = (mv & ((1ull << q) - 1)) == 0;
    }
  }

  // The most digits t that can go with a multiple of 10^t still strictly
  // inside (vm, vp]; the bounds are cut in halving steps.
  i32 removed = 0;
  const auto remove = [&](i32 count, u64 power) {
    if (vp / power > vm / power) {
      vp /= power;
      vm /= power;
      removed += count;
    }
  };
  remove(16, kPowersOfTen64[16]);
  remove(8, kPowersOfTen64[8]);
  remove(4, kPowersOfTen64[4]);
  remove(2, kPowersOfTen64[2]);
  remove(1, kPowersOfTen64[1]);
  bool round_up = false;
  if (removed > 0) {
    const u64 power = kPowersOfTen64[removed];
    const u64 kept = vr / power;
    const u64 rest = vr - kept * power;
    const u64 half = power / 2;
    vr = kept;
    // An exact scaled value can end in an exact half, which goes down;
    // otherwise the value lies strictly above vr and a rest of half is more.
    round_up = vr_exact ? rest > half : rest >= half;
  }
  out.exponent = e10 + removed;
  // Equal margins of more than two units of the last place (2^e > 2 * 10^p):
  // the truncated digit, which is inside the interval.
  if (!halved_lower_margin && power_of_two_exceeds_power_of_ten(binary_exponent - 1, out.exponent)) {
    round_up = false;
  }
  // vr at the lower bound means vr itself lies outside the interval.
  out.digits = vr + ((vr == vm || round_up) ? 1 : 0);
  return true;
}

// With the cut-off unit u = 10^-p above the gap between values, dragon4
// widens both margins to u (1 + delta), where delta > 0 comes from rounding
// up S / 10^n (S = 2^x 10^j its scale); so a remainder r (in units of u)
// with |2r - 1| below delta has both neighbours "inside", and then an
// integer part ending in 0 ends the digits early going down, one ending in 9
// ends them early going up, and any other goes to the nearer (a tie down).
// Outside that band the result is plain rounding to the nearer. Values of
// 2^3 and more have margins far wider than u: their digits are the shortest
// ones, then zeros.
bool fixed_digits(u64 mantissa, i32 binary_exponent, bool halved_lower_margin, i32 fraction_digits,
                  digit_run& out) noexcept {
  const i32 p = fraction_digits;
  if (p < 0 || p > 17) return false;
  if (binary_exponent >= 3) return shortest_digits(mantissa, binary_exponent, halved_lower_margin, out);
  const i32 shift = -binary_exponent;
  if (shift < kBitsAbovePowerOfTen[p]) return false;  // the gap is not below the cut-off unit
  out.exponent = -p;
  if (shift > 124) {  // below 2^-15 units: rounds to nothing
    out.digits = 0;
    return true;
  }
  const u128 scaled = static_cast<u128>(mantissa) * kPowersOfTen64[p];  // the value in units of 2^-shift
  const u128 one = static_cast<u128>(1) << shift;
  const u64 whole = static_cast<u64>(scaled >> shift);
  const u128 twice_rest = (scaled & (one - 1)) << 1;
  const u128 distance = twice_rest > one ? twice_rest - one : one - twice_rest;
  bool up = twice_rest > one;
  // delta < 10^p / 2^shift: only a remainder this close to a half can lie
  // in the band.
  if (distance < kPowersOfTen64[p]) {
    const i32 x = shift + (halved_lower_margin ? 1 : 0);  // the scale's power of two
    const i32 g = whole == 0 ? 0 : (p < decimal_length(whole) ? p : decimal_length(whole));
    const u128 full = static_cast<u128>(1) << x;
    u128 excess = 0;  // delta * 2^x = (-2^x) mod 10^g
    if (g > 0) {
      const u128 remainder = full % kPowersOfTen64[g];
      excess = remainder == 0 ? 0 : kPowersOfTen64[g] - remainder;
    }
    const u128 twice_r = twice_rest << (x - shift);  // 2r 2^x
    const bool low = twice_r < full + excess;        // r < (1 + delta) / 2
    const bool high = twice_r + excess >= full;      // r >= (1 - delta) / 2
    if (low && high) {
      const u64 last = whole % 10;
      up = last == 9 || (last != 0 && twice_rest > one);
    } else {
      up = high;
    }
  }
  out.digits = whole + (up ? 1 : 0);
  return true;
}

}  // namespace orv::hidden
