// orv_float_digits.h: exact decimal digits of binary floating-point values.
//
// A value is split into sign, mantissa and binary exponent, and a digit
// generator (Steele and White's Dragon4, free-format and fixed-format with
// the cut-off adjustment) delivers its decimal digits one at a time on exact
// integer arithmetic, in three modes:
// - shortest: the fewest digits that read back to the same value (at exact
//   powers of two the gap to the next lower value is half the gap above,
//   and the margins say so);
// - absolute: digits down to a fixed decimal exponent (10^cut_off);
// - relative: a fixed number of digits after the first significant one.
// Cut-off ties round down (0.125 with two fraction digits gives 0.12).
// After the last digit the generator yields digit -1 with the exponent going
// on downwards; printers write 0 for those positions.
// The generator keeps its numbers in fixed word arrays on the stack (no heap)
// and wipes them when destroyed.
// Thread: a generator is used by one thread.
#pragma once

#include "orv_types.h"

namespace orv::hidden {

struct split_double {
  u32 mantissa_high;  // upper 20 bits of the field, plus the hidden bit (bit 20)
  u32 mantissa_low;
  i32 exponent;  // value = mantissa * 2^exponent
  bool negative;
  bool not_a_number;
  bool infinite;
};

struct split_float {
  u32 mantissa;  // the 23-bit field plus the hidden bit (bit 23)
  i32 exponent;
  bool negative;
  bool not_a_number;
  bool infinite;
};

split_double split(double value) noexcept;
split_float split(float value) noexcept;

struct decimal_digit {
  i32 digit;     // 0-9, or -1 once no digit is left
  i32 exponent;  // the power of ten the digit stands for
};

class decimal_digit_generator {
 public:
  enum mode : u32 { shortest = 0, absolute = 1, relative = 2 };

  virtual ~decimal_digit_generator() = default;
  virtual decimal_digit next() noexcept = 0;
};

// kMinExponent is the magnitude of the smallest binary exponent (1074 for
// 64-bit values, 149 for 32-bit ones), kBits the width of the value.
template <i32 kMinExponent, i32 kBits>
class dragon4 final : public decimal_digit_generator {
 public:
  // `mantissa` holds kBits / 32 words, most significant first. The cut-off
  // is, per mode: ignored (shortest); the exponent of the last digit wanted
  // (absolute); the position of the last digit counted from the first, as a
  // negative number (relative: -(p + 1) for p digits after the first).
  dragon4(const u32* mantissa, i32 binary_exponent, mode digits_mode, i32 cut_off) noexcept;
  ~dragon4() override;
  dragon4(const dragon4&) = delete;
  dragon4& operator=(const dragon4&) = delete;

  decimal_digit next() noexcept override;

  // Words of each number: 1152 bits for 64-bit values, 192 for 32-bit ones.
  static constexpr i32 kWords = kBits == 64 ? 36 : 6;

 private:
  // A natural number of up to kWords words, least significant word first.
  struct number {
    i32 size;  // words in use; the top one is not zero (0 for zero)
    u32 words[kWords];
  };

  void scale() noexcept;
  void adjust_cut_off(mode digits_mode, i32 cut_off) noexcept;
  // 2R + M+ >= 2S
  bool too_large() noexcept;

  number r_;        // the scaled remainder
  number s_;        // the scale
  number m_minus_;  // the lower margin
  number m_plus_;   // the upper margin
  number scratch_;
  number scratch2_;
  u32 state_ = 0;  // 0: zero, its digit pending; 1: generating; 2: exhausted
  i32 k_ = 0;      // one more than the exponent of the next digit
  i32 cut_off_place_ = 0;
  bool round_up_ = false;
  bool unequal_margins_ = false;  // the lower margin is half the upper one
  // When S stays below 2^120 (most values met in practice), the digits are
  // produced on 128-bit integers: every number stays below 32 S.
  bool small_ = false;
  unsigned __int128 r128_ = 0;
  unsigned __int128 s128_ = 0;
  unsigned __int128 m_minus128_ = 0;
  unsigned __int128 m_plus128_ = 0;

  decimal_digit next_small() noexcept;
};

using dragon4_double = dragon4<1074, 64>;
using dragon4_float = dragon4<149, 32>;

// Fast paths: the digits dragon4 delivers in shortest mode and in absolute
// mode, computed on 64- and 128-bit integers with tables of powers of five
// (the interval arithmetic of Adams' Ryu, with dragon4's rules for the
// interval and the last digit). Each returns false when it cannot be sure,
// and the caller then runs dragon4; tests compare both on every power of two
// and on a large sample of values.
//
// The value is `mantissa` * 2^`binary_exponent` (mantissa not zero, at most
// 2^53); `halved_lower_margin` is true for an exact power of two above the
// smallest normal exponent, where dragon4 halves the lower margin.
struct digit_run {
  u64 digits;    // the digits as one number; 0 when nothing is left
  i32 exponent;  // the power of ten of the last digit
};
// Shortest mode: the digits end where dragon4's digits end.
[[nodiscard]] bool shortest_digits(u64 mantissa, i32 binary_exponent, bool halved_lower_margin,
                                   digit_run& out) noexcept;
// Absolute mode with the cut-off at 10^-fraction_digits (0 to 17): the
// digits down to that place, any that dragon4 leaves out counted as zeros.
[[nodiscard]] bool fixed_digits(u64 mantissa, i32 binary_exponent, bool halved_lower_margin, i32 fraction_digits,
                                digit_run& out) noexcept;
// Whether dragon4 halves the lower margin of a split value.
inline bool halved_lower_margin(const split_double& value) noexcept {
  return value.mantissa_high == (1u << 20) && value.mantissa_low == 0 && value.exponent > -1074;
}
inline bool halved_lower_margin(const split_float& value) noexcept {
  return value.mantissa == (1u << 23) && value.exponent > -149;
}
inline u64 mantissa_of(const split_double& value) noexcept {
  return static_cast<u64>(value.mantissa_high) << 32 | value.mantissa_low;
}

// The powers of five behind the fast paths, 125 bits each, low word first:
// 5^i cut to its top 125 bits (0 <= i < 326), and the reciprocal
// floor(2^(bits(5^i) - 1 + 125) / 5^i) + 1 (0 <= i < 342).
inline constexpr i32 power_of_five_bits = 125;
inline constexpr i32 powers_of_five = 326;
inline constexpr i32 inverse_powers_of_five = 342;
const u64* power_of_five(i32 i) noexcept;
const u64* inverse_power_of_five(i32 i) noexcept;
// ceil(log2(5^e)) for 1 <= e <= 3528, 1 for e = 0.
constexpr i32 power_of_five_bit_length(i32 e) noexcept {
  return static_cast<i32>(((static_cast<u32>(e) * 1217359u) >> 19) + 1);
}

extern template class dragon4<1074, 64>;
extern template class dragon4<149, 32>;

}  // namespace orv::hidden
