// orv_mp3_tables.h: the constant tables of the MPEG audio Layer III decoder,
// built once per process (std::call_once) and only read afterwards.
// Owns: the tables (static storage, never released).
// Thread: thread-safe (tables() builds them under std::call_once).
// Errors: none; building allocates, and a failed allocation ends the process
//   as any std::bad_alloc escaping a noexcept function does.
#pragma once

#include <vector>

#include "orv_types.h"

namespace orv::mp3::detail {

// One entry of a Huffman lookup level. A leaf gives the decoded value
// (x << 4 | y, or the 4 count1 bits) and the bits its code uses at this
// level; a link gives the first entry of the next level and its index
// width, after `length` bits consumed here.
struct huffman_entry {
  u16 value = 0;   // leaf: decoded value; link: first entry of the next level
  u8 length = 0;   // bits consumed at this level
  u8 next_bits = 0;  // 0 for a leaf; index bits of the next level for a link
};

struct huffman_table {
  i32 root = -1;      // first entry in tables::huffman, -1 for tables 0, 4, 14
  i32 linbits = 0;
};

// Long-block band starts (and 576) and short-block band starts (and 192) by
// sample-rate index (ISO/IEC 11172-3 table B.8, 13818-3 table B.2; the
// MPEG-2.5 rates keep the MPEG-2 bands, 8000 Hz has its own).
inline constexpr i16 kLongBands[9][23] = {
    {0, 4, 8, 12, 16, 20, 24, 30, 36, 44, 52, 62, 74, 90, 110, 134, 162, 196, 238, 288, 342, 418, 576},
    {0, 4, 8, 12, 16, 20, 24, 30, 36, 42, 50, 60, 72, 88, 106, 128, 156, 190, 230, 276, 330, 384, 576},
    {0, 4, 8, 12, 16, 20, 24, 30, 36, 44, 54, 66, 82, 102, 126, 156, 194, 240, 296, 364, 448, 550, 576},
    {0, 6, 12, 18, 24, 30, 36, 44, 54, 66, 80, 96, 116, 140, 168, 200, 238, 284, 336, 396, 464, 522, 576},
    {0, 6, 12, 18, 24, 30, 36, 44, 54, 66, 80, 96, 114, 136, 162, 194, 232, 278, 332, 394, 464, 540, 576},
    {0, 6, 12, 18, 24, 30, 36, 44, 54, 66, 80, 96, 116, 140, 168, 200, 238, 284, 336, 396, 464, 522, 576},
    {0, 6, 12, 18, 24, 30, 36, 44, 54, 66, 80, 96, 116, 140, 168, 200, 238, 284, 336, 396, 464, 522, 576},
    {0, 6, 12, 18, 24, 30, 36, 44, 54, 66, 80, 96, 116, 140, 168, 200, 238, 284, 336, 396, 464, 522, 576},
    {0, 12, 24, 36, 48, 60, 72, 88, 108, 132, 160, 192, 232, 280, 336, 400, 476, 566, 568, 570, 572, 574, 576},
};
inline constexpr i16 kShortBands[9][14] = {
    {0, 4, 8, 12, 16, 22, 30, 40, 52, 66, 84, 106, 136, 192},
    {0, 4, 8, 12, 16, 22, 28, 38, 50, 64, 80, 100, 126, 192},
    {0, 4, 8, 12, 16, 22, 30, 42, 58, 78, 104, 138, 180, 192},
    {0, 4, 8, 12, 18, 24, 32, 42, 56, 74, 100, 132, 174, 192},
    {0, 4, 8, 12, 18, 26, 36, 48, 62, 80, 104, 136, 180, 192},
    {0, 4, 8, 12, 18, 26, 36, 48, 62, 80, 104, 134, 174, 192},
    {0, 4, 8, 12, 18, 26, 36, 48, 62, 80, 104, 134, 174, 192},
    {0, 4, 8, 12, 18, 26, 36, 48, 62, 80, 104, 134, 174, 192},
    {0, 8, 16, 24, 36, 52, 72, 96, 124, 160, 162, 164, 166, 192},
};

inline constexpr i32 kRootBits = 7;
inline constexpr i32 kTransformBits = 20;
inline constexpr i32 kMaxMagnitude = 8206;  // 15 + 2^13 - 1

struct tables {
  std::vector<huffman_entry> huffman;  // all levels of all tables
  huffman_table big_value[32];
  huffman_table count1[2];             // table A (32), table B (33)
  // |x|^(4/3) * 2^(k/4) = mantissa * 2^exponent, mantissa in [2^30, 2^31),
  // index 4x + k.
  std::vector<u32> power_mantissa;
  std::vector<i8> power_exponent;
  // Synthesis window, 14 fractional bits (largest tap 1.145), by group of 64
  // taps i and output j: [i][2j] = tap 64i + j, [i][2j + 1] = tap 64i + 32 + j,
  // so each pair of products for one output is adjacent.
  alignas(16) i16 window_pairs[8][64];
  // Fast transforms, kTransformBits fractional bits. The 32-point DCT-II of
  // the synthesis splits by halves (B. G. Lee, 1984): the odd part of
  // length N is scaled by 1 / (2 cos((2n + 1) pi / 2N)), for N = 32, 16, 8,
  // 4, 2 at index 32 - N + n. The inverse MDCTs run a DCT-IV of 18 or 6
  // points as 2 cos((2k + 1) pi / 4N) times the input, a DCT-II and a
  // running difference; the DCT-II of 18 splits the same way into two of 9.
  i32 dct32_odd[31];
  i32 dct18_odd[9];
  i32 dct9[9][4];      // cos(k (2n + 1) pi / 18), n = 0-3 (the folded inputs)
  i32 dct6[6][3];      // cos(k (2n + 1) pi / 12), n = 0-2
  i32 dct4_18[18];     // 2 cos((2k + 1) pi / 72)
  i32 dct4_6[6];       // 2 cos((2k + 1) pi / 24)
  i32 window_long[4][36];     // block types 0, 1, 3 (index 2 unused), 30 fractional bits
  i32 window_short[12];
  i32 alias_cs[8], alias_ca[8];  // 30 fractional bits
  i32 intensity_mpeg1[7][2];     // (left, right), 15 fractional bits
  i32 intensity_lsf[2][16][2];   // [intensity_scale][position](left, right)
};

// The tables, built on the first call.
const tables& layer3_tables() noexcept;

}  // namespace orv::mp3::detail
