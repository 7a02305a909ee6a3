// orv_g722_tables.h: the constant tables of ITU-T G.722 (sub-band ADPCM at
// 64 kbit/s), shared by the three implementations (orv_g722_*.h): quantizer
// decision levels and code assignments, inverse quantizer outputs,
// log-scale-factor increments, the inverse-log table and the QMF taps.
// Thread: constant data, thread-safe.
#pragma once

#include <array>

#include "orv_types.h"

namespace orv::g722::detail {

// Lower band, 6-bit quantizer (QUANTL): decision levels for the magnitude
// index 1..29, and the code for each index on the negative and positive side.
inline constexpr i16 lower_levels[30] = {0,   35,  72,  110, 150, 190,  233,  276,  323,  370,
                                         422, 473, 530, 587, 650, 714,  786,  858,  940,  1023,
                                         1121, 1219, 1339, 1458, 1612, 1765, 1980, 2195, 2557, 2919};
inline constexpr u8 lower_negative_codes[31] = {0,  63, 62, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19,
                                                18, 17, 16, 15, 14, 13, 12, 11, 10, 9,  8,  7,  6,  5,  4};
inline constexpr u8 lower_positive_codes[31] = {0,  61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47,
                                                46, 45, 44, 43, 42, 41, 40, 39, 38, 37, 36, 35, 34, 33, 32};

// Inverse quantizer outputs by code: 4-bit (the predictor's, INVQAL), 5-bit
// (56 kbit/s) and 6-bit (64 kbit/s) lower-band codes, 2-bit higher-band code.
inline constexpr i16 inverse_4bit[16] = {0,     -20456, -12896, -8968, -6288, -4240, -2584, -1200,
                                         20456, 12896,  8968,   6288,  4240,  2584,  1200,  0};
inline constexpr i16 inverse_5bit[32] = {-280,  -280,  -23352, -17560, -14120, -11664, -9752, -8184,
                                         -6864, -5712, -4696,  -3784,  -2960,  -2208,  -1520, -880,
                                         23352, 17560, 14120,  11664,  9752,   8184,   6864,  5712,
                                         4696,  3784,  2960,   2208,   1520,   880,    280,   -280};
inline constexpr i16 inverse_6bit[64] = {
    -136,  -136,  -136,  -136,  -24808, -21904, -19008, -16704, -14984, -13512, -12280, -11192, -10232,
    -9360, -8576, -7856, -7192, -6576,  -6000,  -5456,  -4944,  -4464,  -4008,  -3576,  -3168,  -2776,
    -2400, -2032, -1688, -1360, -1040,  -728,   24808,  21904,  19008,  16704,  14984,  13512,  12280,
    11192, 10232, 9360,  8576,  7856,   7192,   6576,   6000,   5456,   4944,   4464,   4008,   3576,
    3168,  2776,  2400,  2032,  1688,   1360,   1040,   728,    432,    136,    -432,   -136};
inline constexpr i16 inverse_2bit[4] = {-7408, -1616, 7408, 1616};

// Log-scale-factor increments: lower band by 4-bit code (through its
// magnitude class), higher band by 2-bit code.
inline constexpr u8 lower_class[16] = {0, 7, 6, 5, 4, 3, 2, 1, 7, 6, 5, 4, 3, 2, 1, 0};
inline constexpr i16 lower_increment[8] = {-60, -30, 58, 172, 334, 538, 1198, 3042};
inline constexpr u8 higher_class[4] = {2, 1, 2, 1};
inline constexpr i16 higher_increment[3] = {0, -214, 798};
// Higher band, 2-bit quantizer (QUANTH): the code of magnitude index 1 or 2.
inline constexpr u8 higher_negative_codes[3] = {0, 1, 0};
inline constexpr u8 higher_positive_codes[3] = {0, 3, 2};
inline constexpr i16 higher_level = 564;

// Limits of the log scale factors and of the lower/higher scale offsets.
inline constexpr i32 lower_nb_limit = 18432;
inline constexpr i32 higher_nb_limit = 22528;

// The inverse-log table: 2^(i/32) * 2048, i = 0..31.
inline constexpr i16 inverse_log[32] = {2048, 2093, 2139, 2186, 2233, 2282, 2332, 2383, 2435, 2489, 2543,
                                        2599, 2656, 2714, 2774, 2834, 2896, 2960, 3025, 3091, 3158, 3228,
                                        3298, 3371, 3444, 3520, 3597, 3676, 3756, 3838, 3922, 4008};

// The scale factor of a log scale factor nb: inverse_log[(nb >> 6) & 31]
// shifted right by `offset` - (nb >> 11) (left when negative), times 4. The
// offset is 8 in the lower band and 10 in the higher band.
constexpr i32 scale_factor(i32 nb, i32 offset) {
  const i32 base = inverse_log[(nb >> 6) & 31];
  const i32 shift = offset - (nb >> 11);
  return (shift < 0 ? base << -shift : base >> shift) << 2;
}

// The same as one table of (scale factor / 4 - 1), indexed by nbh >> 6 in the
// higher band and (nbl >> 6) + 64 in the lower band: 353 entries up to the
// higher band's limit 22528 >> 6.
inline constexpr std::array<i16, 353> scale_table = [] {
  std::array<i16, 353> table{};
  for (i32 i = 0; i < 353; ++i) table[static_cast<std::size_t>(i)] = static_cast<i16>(scale_factor(i << 6, 10) / 4 - 1);
  return table;
}();

// The 24 QMF taps h0..h23 (symmetric: h[23 - i] = h[i]).
inline constexpr i16 qmf_taps[24] = {3,    -11, -11, 53,   12,  -156, 32,  362, -210, -805, 951, 3876,
                                     3876, 951, -805, -210, 362, 32,   -156, 12,  53,   -11,  -11, 3};

// DELAYA of a band: the quantized differences d[0..6], the reconstructed
// signal r[0..2] and the partial reconstruction p[0..2] move one place
// older and take the new values at index 0 and 1.
template <class Word>
inline void shift_delays(Word* d, Word* r, Word* p, Word new_d, Word new_r, Word new_p) noexcept {
  for (i32 i = 6; i > 1; --i) d[i] = d[i - 1];
  d[1] = d[0] = new_d;
  r[2] = r[1];
  r[1] = r[0] = new_r;
  p[2] = p[1];
  p[1] = p[0] = new_p;
}

// The taps split by parity as 32-bit words, for the QMF sums:
// even_taps[i] = h(2i), odd_taps[i] = h(2i + 1).
inline constexpr std::array<i32, 12> even_taps = [] {
  std::array<i32, 12> t{};
  for (std::size_t i = 0; i < 12; ++i) t[i] = qmf_taps[2 * i];
  return t;
}();
inline constexpr std::array<i32, 12> odd_taps = [] {
  std::array<i32, 12> t{};
  for (std::size_t i = 0; i < 12; ++i) t[i] = qmf_taps[2 * i + 1];
  return t;
}();

}  // namespace orv::g722::detail
