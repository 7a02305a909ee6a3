#include "orv_g711.h"

#include <array>

namespace orv::g711 {
namespace {

// Decoded magnitude per segment (row) and step (column). Up to 228 these are
// G.711's values; above, G.711's scaled by about 1.0041.
constexpr i16 kMagnitude[8][16] = {
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 72, 80, 88, 96, 104, 112, 120},
    {132, 148, 164, 180, 196, 212, 228, 245, 261, 277, 293, 309, 325, 341, 357, 373},
    {397, 429, 461, 494, 526, 558, 590, 622, 654, 686, 718, 751, 783, 815, 847, 879},
    {927, 992, 1056, 1120, 1184, 1249, 1313, 1377, 1441, 1506, 1570, 1634, 1698, 1763, 1827, 1891},
    {1988, 2116, 2245, 2373, 2502, 2630, 2759, 2887, 3016, 3144, 3273, 3402, 3530, 3659, 3787, 3916},
    {4108, 4365, 4623, 4880, 5137, 5394, 5651, 5908, 6165, 6422, 6679, 6936, 7193, 7450, 7707, 7964},
    {8350, 8864, 9378, 9892, 10406, 10920, 11435, 11949, 12463, 12977, 13491, 14005, 14519, 15033, 15548, 16062},
    {16833, 17861, 18889, 19918, 20946, 21974, 23002, 24031, 25059, 26087, 27115, 28143, 29172, 30200, 31228,
     32256},
};

// Decision levels of non-negative samples: the smallest sample that encodes
// to each segment and step. All are multiples of 8.
constexpr i16 kPositiveLevel[8][16] = {
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 72, 80, 88, 96, 104, 112, 120},
    {128, 144, 160, 176, 192, 208, 224, 240, 256, 272, 288, 304, 320, 336, 352, 368},
    {384, 416, 448, 480, 512, 544, 576, 608, 640, 672, 704, 736, 768, 800, 832, 864},
    {896, 960, 1024, 1088, 1152, 1216, 1280, 1344, 1408, 1472, 1536, 1600, 1664, 1736, 1800, 1864},
    {1928, 2056, 2184, 2312, 2440, 2568, 2696, 2824, 2952, 3080, 3208, 3336, 3464, 3592, 3728, 3856},
    {3984, 4240, 4496, 4752, 5008, 5264, 5520, 5784, 6040, 6296, 6552, 6808, 7064, 7320, 7584, 7840},
    {8096, 8608, 9120, 9640, 10152, 10664, 11176, 11696, 12208, 12720, 13232, 13752, 14264, 14776, 15288, 15808},
    {16320, 17352, 18376, 19408, 20432, 21464, 22488, 23520, 24544, 25576, 26600, 27632, 28656, 29688, 30712,
     31744},
};

// Decision levels of negative samples: the sample closest to zero that
// encodes to each segment and step (all are 7 modulo 8, the top of a run of
// eight). Segment 0 step 0 (code 0x7F) is never produced; 1 stands for
// "none".
constexpr i16 kNegativeLevel[8][16] = {
    {1, -1, -9, -17, -25, -33, -41, -49, -57, -65, -73, -81, -89, -97, -105, -113},
    {-121, -137, -153, -169, -185, -201, -217, -233, -257, -273, -289, -305, -321, -337, -353, -369},
    {-385, -417, -449, -481, -513, -545, -577, -609, -641, -673, -705, -737, -769, -801, -833, -865},
    {-897, -961, -1025, -1089, -1153, -1217, -1281, -1345, -1409, -1473, -1537, -1601, -1665, -1729, -1793, -1857},
    {-1921, -2049, -2177, -2313, -2441, -2569, -2697, -2825, -2953, -3081, -3209, -3337, -3465, -3593, -3721,
     -3849},
    {-3977, -4241, -4497, -4753, -5009, -5265, -5521, -5777, -6033, -6297, -6553, -6809, -7065, -7321, -7577,
     -7833},
    {-8097, -8609, -9121, -9633, -10153, -10665, -11177, -11689, -12209, -12721, -13233, -13745, -14265, -14777,
     -15289, -15809},
    {-16321, -17345, -18377, -19401, -20433, -21457, -22489, -23513, -24545, -25577, -26601, -27633, -28657,
     -29689, -30713, -31745},
};

constexpr u8 code_of(bool negative, i32 level_index) {
  return static_cast<u8>((negative ? 0x00 : 0x80) | (level_index ^ 0x7F));
}

// Both tables are fixed at compile time from the level tables above.
constexpr std::array<i16, 256> make_decode_table() {
  std::array<i16, 256> table{};
  for (i32 code = 0; code < 256; ++code) {
    const i32 level_index = (code & 0x7F) ^ 0x7F;
    const i16 magnitude = kMagnitude[level_index >> 4][level_index & 15];
    table[static_cast<std::size_t>(code)] = (code & 0x80) != 0 ? magnitude : static_cast<i16>(-magnitude);
  }
  return table;
}

// Indexed by the sample's 16 bits as unsigned, shifted right by 3: one code
// per run of eight sample values.
constexpr std::array<u8, 8192> make_encode_table() {
  std::array<u8, 8192> table{};
  // Levels rise with the index on the non-negative side and fall on the
  // negative side, so one pass per side finds each run's entry.
  i32 chosen = 0;
  for (i32 run = 0; run < 4096; ++run) {
    const i32 lowest = run * 8;
    while (chosen < 127 && kPositiveLevel[(chosen + 1) >> 4][(chosen + 1) & 15] <= lowest) ++chosen;
    table[static_cast<std::size_t>(run)] = code_of(false, chosen);
  }
  chosen = 1;
  for (i32 run = 8191; run >= 4096; --run) {
    const i32 highest = (run - 8192) * 8 + 7;
    while (chosen < 127 && kNegativeLevel[(chosen + 1) >> 4][(chosen + 1) & 15] >= highest) ++chosen;
    table[static_cast<std::size_t>(run)] = code_of(true, chosen);
  }
  return table;
}

constexpr std::array<i16, 256> kDecode = make_decode_table();
constexpr std::array<u8, 8192> kEncode = make_encode_table();

}  // namespace

i32 ulaw_to_linear(const u8* codes, i16* samples, i32 count) noexcept {
  for (i32 i = 0; i < count; ++i) samples[i] = kDecode[codes[i]];
  return count;
}

i32 linear_to_ulaw(const i16* samples, u8* codes, i32 count) noexcept {
  for (i32 i = 0; i < count; ++i) codes[i] = kEncode[static_cast<u16>(samples[i]) >> 3];
  return count;
}

i32 ulaw_to_linear(array_const_ref<u8> codes, array_ref<i16> samples) noexcept {
  const i32 count = codes.size() < samples.size() ? codes.size() : samples.size();
  return ulaw_to_linear(codes.data(), samples.data(), count);
}

i32 linear_to_ulaw(array_const_ref<i16> samples, array_ref<u8> codes) noexcept {
  const i32 count = codes.size() < samples.size() ? codes.size() : samples.size();
  return linear_to_ulaw(samples.data(), codes.data(), count);
}

}  // namespace orv::g711
