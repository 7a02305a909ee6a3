#include "orv_mp3_decoder.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "orv_mp3_tables.h"

namespace orv::mp3 {

namespace {

using detail::huffman_entry;
using detail::kLongBands;
using detail::kShortBands;
using detail::layer3_tables;
using detail::tables;

constexpr i32 kLines = 576;
constexpr i32 kReservoirBytes = 511;      // the 9-bit main_data_begin of MPEG-1
constexpr i32 kMaxFrameBytes = 1441;      // 320 kbit/s at 32 kHz, padded
// Zeros after the main data: a Huffman pair is checked against the
// granule's end after it is read, so the reader may run up to 66 bits past
// it, and peek32 loads 8 bytes.
constexpr i32 kPadBytes = 32;
constexpr i32 kMaxSpectral = 1 << 28;     // Q15 values are held below this magnitude

constexpr i32 kPretab[22] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 3, 3, 3, 2, 0};
constexpr i32 kSlen[2][16] = {{0, 0, 0, 0, 3, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4},
                              {0, 1, 2, 3, 0, 1, 2, 3, 1, 2, 3, 1, 2, 3, 2, 3}};
// Scale factors per slen group for the low sampling frequencies (ISO/IEC
// 13818-3 2.4.3.2), by scalefac_compress range and block kind (long,
// short, mixed).
constexpr i32 kLsfBands[6][3][4] = {
    {{6, 5, 5, 5}, {9, 9, 9, 9}, {6, 9, 9, 9}},     {{6, 5, 7, 3}, {9, 9, 12, 6}, {6, 9, 12, 6}},
    {{11, 10, 0, 0}, {18, 18, 0, 0}, {15, 18, 0, 0}}, {{7, 7, 7, 0}, {12, 12, 12, 0}, {6, 15, 12, 0}},
    {{6, 6, 6, 3}, {12, 9, 9, 6}, {6, 12, 9, 6}},   {{8, 8, 5, 0}, {15, 12, 9, 0}, {6, 18, 9, 0}},
};

// Bit reader over the main data: a bounded buffer followed by kPadBytes
// zeros, so looking ahead 64 bits never leaves it.
struct bit_reader {
  const u8* data = nullptr;
  i32 position = 0;  // bits
  i32 size = 0;      // bits

  u32 peek32() const noexcept {
    const u8* at = data + (position >> 3);
    u64 word = 0;
    std::memcpy(&word, at, sizeof word);
    if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
    return static_cast<u32>((word << (position & 7)) >> 32);
  }
  u32 read(i32 bits) noexcept {
    if (bits == 0) return 0;
    const u32 value = peek32() >> (32 - bits);
    position += bits;
    return value;
  }
};

struct scale_factors {
  i32 long_band[22] = {};
  i32 short_band[13][3] = {};
  bool preflag = false;                // low sampling frequencies: from scalefac_compress
  i32 intensity_scale = 0;             // low sampling frequencies, right channel
};

}  // namespace

struct decoder_state {
  u8 reservoir[kReservoirBytes] = {};
  i32 reservoir_length = 0;
  i32 overlap[2][kLines] = {};
  i32 subband[2][36][32] = {};
  i16 history[2][2048] = {};  // 1024 values, stored twice (see synthesize)
  i32 history_offset[2] = {};
  i32 carry = 0;
  // Working storage of one call.
  u8 main_data[kReservoirBytes + kMaxFrameBytes + kPadBytes] = {};
  i32 spectrum[2][kLines] = {};
  i32 magnitudes[kLines] = {};
  scale_factors factors[2];
  i32 nonzero[2] = {};
};

namespace {

// Decodes one Huffman code from a lookup table rooted at `root`.
u32 decode_code(const tables& t, i32 root, bit_reader& bits) noexcept {
  const u32 word = bits.peek32();
  i32 used = 0;
  i32 level = root;
  i32 level_bits = detail::kRootBits;
  for (;;) {
    const huffman_entry& e = t.huffman[static_cast<std::size_t>(level) + ((word << used) >> (32 - level_bits))];
    used += e.length;
    if (e.next_bits == 0) {
      bits.position += used;
      return e.value;
    }
    level = e.value;
    level_bits = e.next_bits;
  }
}

void read_scale_factors_mpeg1(bit_reader& bits, const granule_info& g, i32 gr, const i32 scfsi,
                              scale_factors& sf) noexcept {
  const i32 slen1 = kSlen[0][g.scalefac_compress];
  const i32 slen2 = kSlen[1][g.scalefac_compress];
  sf.preflag = g.preflag;
  if (g.window_switching && g.block_type == 2) {
    i32 band = 0;
    if (g.mixed_block) {
      for (; band < 8; ++band) sf.long_band[band] = static_cast<i32>(bits.read(slen1));
      band = 3;
    }
    for (; band < 12; ++band) {
      const i32 slen = band < 6 ? slen1 : slen2;
      for (i32 w = 0; w < 3; ++w) sf.short_band[band][w] = static_cast<i32>(bits.read(slen));
    }
    for (i32 w = 0; w < 3; ++w) sf.short_band[12][w] = 0;
    return;
  }
  constexpr i32 kGroups[5] = {0, 6, 11, 16, 21};
  for (i32 group = 0; group < 4; ++group) {
    // Granule 1 reuses granule 0's factors for groups whose scfsi bit is set.
    if (gr == 1 && (scfsi & (8 >> group)) != 0) continue;
    const i32 slen = group < 2 ? slen1 : slen2;
    for (i32 band = kGroups[group]; band < kGroups[group + 1]; ++band) {
      sf.long_band[band] = static_cast<i32>(bits.read(slen));
    }
  }
  sf.long_band[21] = 0;
}

void read_scale_factors_lsf(bit_reader& bits, const granule_info& g, bool intensity_right,
                            scale_factors& sf) noexcept {
  i32 slen[4] = {};
  i32 kind = 0;
  i32 compress = g.scalefac_compress;
  sf.preflag = false;
  sf.intensity_scale = 0;
  if (intensity_right) {
    sf.intensity_scale = compress & 1;
    compress >>= 1;
    if (compress < 180) {
      slen[0] = compress / 36, slen[1] = (compress % 36) / 6, slen[2] = compress % 6, kind = 3;
    } else if (compress < 244) {
      compress -= 180;
      slen[0] = (compress & 63) >> 4, slen[1] = (compress & 15) >> 2, slen[2] = compress & 3, kind = 4;
    } else {
      compress -= 244;
      slen[0] = compress / 3, slen[1] = compress % 3, kind = 5;
    }
  } else if (compress < 400) {
    slen[0] = (compress >> 4) / 5, slen[1] = (compress >> 4) % 5, slen[2] = (compress & 15) >> 2,
    slen[3] = compress & 3, kind = 0;
  } else if (compress < 500) {
    compress -= 400;
    slen[0] = (compress >> 2) / 5, slen[1] = (compress >> 2) % 5, slen[2] = compress & 3, kind = 1;
  } else {
    compress -= 500;
    slen[0] = compress / 3, slen[1] = compress % 3, kind = 2;
    sf.preflag = true;
  }
  const bool is_short = g.window_switching && g.block_type == 2;
  const i32 block = is_short ? (g.mixed_block ? 2 : 1) : 0;
  // Flat order: long bands first (all for long blocks, 6 for mixed), then
  // short bands window by window.
  const i32 long_count = block == 0 ? 21 : (block == 2 ? 6 : 0);
  i32 slot = 0;
  const i32 short_first = block == 2 ? 3 : 0;
  for (i32 part = 0; part < 4; ++part) {
    for (i32 n = 0; n < kLsfBands[kind][block][part]; ++n, ++slot) {
      const i32 value = static_cast<i32>(bits.read(slen[part]));
      if (slot < long_count) {
        sf.long_band[slot] = value;
      } else {
        const i32 s = slot - long_count;
        const i32 band = short_first + s / 3;
        if (band < 13) sf.short_band[band][s % 3] = value;
      }
    }
  }
  sf.long_band[21] = 0;
  for (i32 w = 0; w < 3; ++w) sf.short_band[12][w] = 0;
}

// Huffman decoding of one granule's big-value and count1 regions into
// `magnitudes` (signed integers). False when the big values run past the
// granule's end.
bool read_huffman(const tables& t, bit_reader& bits, const granule_info& g, i32 end, i32* values, i32& decoded) noexcept {
  std::fill(values, values + kLines, 0);
  const i32 big_end = g.big_values * 2;
  const i32 region1 = std::min(g.region1_start, big_end);
  const i32 region2 = std::min(std::max(g.region2_start, region1), big_end);
  i32 line = 0;
  for (i32 region = 0; region < 3; ++region) {
    const i32 stop = region == 0 ? region1 : (region == 1 ? region2 : big_end);
    const detail::huffman_table& table = t.big_value[g.table_select[region]];
    if (table.root < 0) {
      line = std::max(line, stop);  // table 0 (and the unused 4, 14): zeros, no bits
      continue;
    }
    for (; line < stop; line += 2) {
      const u32 pair = decode_code(t, table.root, bits);
      i32 xy[2] = {static_cast<i32>(pair >> 4), static_cast<i32>(pair & 15)};
      for (i32& v : xy) {
        if (v == 15 && table.linbits > 0) v += static_cast<i32>(bits.read(table.linbits));
        if (v != 0 && bits.read(1) != 0) v = -v;
      }
      values[line] = xy[0];
      values[line + 1] = xy[1];
      if (bits.position > end) return false;
    }
  }
  const i32 count1_root = t.count1[g.count1_table_b ? 1 : 0].root;
  while (line + 4 <= kLines && bits.position < end) {
    const i32 start = bits.position;
    const u32 quad = decode_code(t, count1_root, bits);
    i32 v[4] = {static_cast<i32>((quad >> 3) & 1), static_cast<i32>((quad >> 2) & 1), static_cast<i32>((quad >> 1) & 1),
                static_cast<i32>(quad & 1)};
    for (i32& x : v) {
      if (x != 0 && bits.read(1) != 0) x = -x;
    }
    if (bits.position > end) {  // the quadruple ends past the granule: dropped
      bits.position = start;
      break;
    }
    for (i32 i = 0; i < 4; ++i) values[line + i] = v[i];
    line += 4;
  }
  decoded = line;
  return true;
}

i32 requantize_one(const tables& t, i32 value, i32 quarter_exponent) noexcept {
  if (value == 0) return 0;
  const i32 magnitude = std::min(value < 0 ? -value : value, detail::kMaxMagnitude);
  const i32 whole = quarter_exponent >> 2;  // floor
  const std::size_t at = static_cast<std::size_t>(magnitude) * 4 + static_cast<std::size_t>(quarter_exponent & 3);
  const i32 shift = t.power_exponent[at] + whole + 15;
  i64 result = 0;
  if (shift >= 0) {
    result = shift >= 3 ? kMaxSpectral : std::min<i64>(i64{t.power_mantissa[at]} << shift, kMaxSpectral);
  } else if (shift > -32) {
    result = (i64{t.power_mantissa[at]} + (i64{1} << (-shift - 1))) >> -shift;
  }
  result = std::min<i64>(result, kMaxSpectral);
  return static_cast<i32>(value < 0 ? -result : result);
}

void requantize(const tables& t, const frame_header& header, const granule_info& g, const scale_factors& sf,
                bool ms_only, const i32* values, i32 decoded, i32* out) noexcept {
  const i32 base = g.global_gain - 210 - (ms_only ? 2 : 0);
  const i32 multiplier = g.scalefac_scale ? 4 : 2;
  const i16* long_bands = kLongBands[header.sample_rate_index];
  const i16* short_bands = kShortBands[header.sample_rate_index];
  std::fill(out, out + kLines, 0);
  const bool is_short = g.window_switching && g.block_type == 2;
  i32 line = 0;
  if (!is_short || g.mixed_block) {
    const i32 long_end = is_short ? 36 : kLines;  // mixed: long bands up to line 36
    for (i32 band = 0; band < 22 && line < decoded && long_bands[band] < long_end; ++band) {
      const i32 e = base - multiplier * (sf.long_band[band] + (sf.preflag ? kPretab[band] : 0));
      const i32 stop = std::min<i32>(long_bands[band + 1], decoded);
      for (; line < stop; ++line) out[line] = requantize_one(t, values[line], e);
    }
    if (!is_short) return;
  }
  i32 band = 0;
  while (band < 13 && short_bands[band] * 3 < line) ++band;
  for (; band < 13 && short_bands[band] * 3 < decoded; ++band) {
    const i32 width = short_bands[band + 1] - short_bands[band];
    for (i32 w = 0; w < 3; ++w) {
      const i32 e = base - 8 * g.subblock_gain[w] - multiplier * sf.short_band[band][w];
      const i32 first = short_bands[band] * 3 + w * width;
      for (i32 i = 0; i < width; ++i) {
        if (first + i < decoded) out[first + i] = requantize_one(t, values[first + i], e);
      }
    }
  }
}

i32 scale_q15(i32 value, i32 factor) noexcept {
  return static_cast<i32>((i64{value} * factor + (1 << 14)) >> 15);
}

i32 last_nonzero(const i32* x, i32 from, i32 to) noexcept {
  for (i32 i = to - 1; i >= from; --i) {
    if (x[i] != 0) return i;
  }
  return -1;
}

// Middle/side and intensity stereo, before reordering (ISO/IEC 11172-3
// 2.4.3.4.9; 13818-3 2.4.3.2 for the low sampling frequencies).
void process_stereo(const tables& t, const frame_header& header, const granule_info& g, const scale_factors& right_sf,
                    i32* left, i32* right) noexcept {
  const bool ms = (header.mode_extension & 2) != 0;
  const bool intensity = (header.mode_extension & 1) != 0;
  const i32 ms_factor = intensity ? 23170 : 32768;
  auto mid_side = [&](i32 from, i32 to) {
    for (i32 i = from; i < to; ++i) {
      const i32 m = left[i], s = right[i];
      left[i] = std::clamp(scale_q15(m + s, ms_factor), -kMaxSpectral, kMaxSpectral);
      right[i] = std::clamp(scale_q15(m - s, ms_factor), -kMaxSpectral, kMaxSpectral);
    }
  };
  // Intensity position for a band; false when the band is not
  // intensity-coded.
  auto apply = [&](i32 position, i32 from, i32 to) {
    const i32* factors = nullptr;
    if (header.low_sampling_frequency) {
      if (position >= 16) return false;
      factors = t.intensity_lsf[right_sf.intensity_scale][position];
    } else {
      if (position >= 7) return false;
      factors = t.intensity_mpeg1[position];
    }
    for (i32 i = from; i < to; ++i) {
      const i32 v = left[i];
      left[i] = scale_q15(v, factors[0]);
      right[i] = scale_q15(v, factors[1]);
    }
    return true;
  };
  if (!intensity) {
    if (ms) mid_side(0, kLines);
    return;
  }
  const i16* long_bands = kLongBands[header.sample_rate_index];
  const i16* short_bands = kShortBands[header.sample_rate_index];
  const bool is_short = g.window_switching && g.block_type == 2;
  if (!is_short || g.mixed_block) {
    if (!is_short) {
      const i32 last = last_nonzero(right, 0, kLines);
      i32 band = 0;
      while (band < 22 && long_bands[band + 1] <= last) ++band;
      const i32 first_band = last < 0 ? 0 : band + 1;
      if (ms) mid_side(0, long_bands[std::min(first_band, 22)]);
      for (i32 b = first_band; b < 22; ++b) {
        const i32 position = b == 21 ? right_sf.long_band[20] : right_sf.long_band[b];
        if (!apply(position, long_bands[b], long_bands[b + 1]) && ms) mid_side(long_bands[b], long_bands[b + 1]);
      }
      return;
    }
    // Mixed blocks: the long part is never intensity-coded here.
    if (ms) mid_side(0, 36);
  }
  i32 first_short = 0;
  if (is_short && g.mixed_block) {
    while (first_short < 13 && short_bands[first_short] * 3 < 36) ++first_short;
  }
  for (i32 w = 0; w < 3; ++w) {
    i32 last_band = first_short - 1;
    for (i32 b = first_short; b < 13; ++b) {
      const i32 width = short_bands[b + 1] - short_bands[b];
      const i32 first = short_bands[b] * 3 + w * width;
      if (last_nonzero(right, first, first + width) >= 0) last_band = b;
    }
    for (i32 b = first_short; b < 13; ++b) {
      const i32 width = short_bands[b + 1] - short_bands[b];
      const i32 first = short_bands[b] * 3 + w * width;
      const i32 position = b == 12 ? right_sf.short_band[11][w] : right_sf.short_band[b][w];
      if (b <= last_band || !apply(position, first, first + width)) {
        if (ms) mid_side(first, first + width);
      }
    }
  }
}

// Short-block lines move from band/window order to subband order
// (3 * line-in-window + window).
void reorder(const frame_header& header, const granule_info& g, i32* x) noexcept {
  const i16* short_bands = kShortBands[header.sample_rate_index];
  i32 band = 0;
  if (g.mixed_block) {
    while (band < 13 && short_bands[band] * 3 < 36) ++band;
  }
  i32 scratch[kLines];
  for (i32 b = band; b < 13; ++b) {
    const i32 width = short_bands[b + 1] - short_bands[b];
    const i32 start = short_bands[b] * 3;
    for (i32 w = 0; w < 3; ++w) {
      for (i32 i = 0; i < width; ++i) scratch[start + 3 * i + w] = x[start + w * width + i];
    }
    std::memcpy(x + start, scratch + start, sizeof(i32) * static_cast<std::size_t>(3 * width));
  }
}

i32 mul_q30(i32 a, i32 b) noexcept { return static_cast<i32>((i64{a} * b + (i64{1} << 29)) >> 30); }

void alias_reduce(const tables& t, i32* x, i32 subbands) noexcept {
  for (i32 sb = 1; sb < subbands; ++sb) {
    i32* low = x + sb * 18 - 1;
    i32* high = x + sb * 18;
    for (i32 i = 0; i < 8; ++i) {
      const i32 a = low[-i], b = high[i];
      low[-i] = static_cast<i32>((i64{a} * t.alias_cs[i] - i64{b} * t.alias_ca[i] + (i64{1} << 29)) >> 30);
      high[i] = static_cast<i32>((i64{b} * t.alias_cs[i] + i64{a} * t.alias_ca[i] + (i64{1} << 29)) >> 30);
    }
  }
}

// Fast transforms. Values run in 64 bits with kExtraBits more fractional
// bits than the Q15 samples and are rounded once at the end, so the fast
// forms lose no accuracy against the plain matrix products. Spectral lines
// are held within kTransformLimit (512.0) and transform outputs within
// kImdctOutputLimit (128.0), so subband samples stay below 2^24 (real
// streams stay far below, and clipping to 16 bits follows anyway): every
// partial sum then stays below 51 times its input bound and every product
// below 2^63, whatever the stream holds.
constexpr i32 kFraction = detail::kTransformBits;
constexpr i32 kExtraBits = 8;
constexpr i32 kTransformLimit = 1 << 24;
constexpr i32 kImdctOutputLimit = 1 << 22;

i64 mul_coefficient(i64 x, i32 coefficient) noexcept {
  return (x * coefficient + (i64{1} << (kFraction - 1))) >> kFraction;
}

// In-place DCT-II of N = 2^m values, X[k] = sum x[n] cos(k (2n + 1) pi / 2N),
// by B. G. Lee's split: the even outputs are the half-length DCT-II of
// x[n] + x[N-1-n]; the odd outputs are B[k] + B[k+1], B the half-length
// DCT-II of (x[n] - x[N-1-n]) / (2 cos((2n + 1) pi / 2N)).
template <i32 N>
void dct2_lee(i64* x, const i32* odd_factors) noexcept {
  if constexpr (N > 1) {
    constexpr i32 kHalf = N / 2;
    const i32* factor = odd_factors + (32 - N);
    i64 even[kHalf], odd[kHalf];
    for (i32 n = 0; n < kHalf; ++n) {
      even[n] = x[n] + x[N - 1 - n];
      odd[n] = mul_coefficient(x[n] - x[N - 1 - n], factor[n]);
    }
    dct2_lee<kHalf>(even, odd_factors);
    dct2_lee<kHalf>(odd, odd_factors);
    for (i32 k = 0; k < kHalf - 1; ++k) {
      x[2 * k] = even[k];
      x[2 * k + 1] = odd[k] + odd[k + 1];
    }
    x[N - 2] = even[kHalf - 1];
    x[N - 1] = odd[kHalf - 1];
  }
}

// DCT-II of 9 values on the folded inputs x[n] +- x[8-n]: even outputs take
// the sums and the middle value, odd outputs the differences.
void dct2_9(const tables& t, i64* x) noexcept {
  i64 sum[4], difference[4];
  for (i32 n = 0; n < 4; ++n) {
    sum[n] = x[n] + x[8 - n];
    difference[n] = x[n] - x[8 - n];
  }
  const i64 middle = x[4];
  constexpr i64 kHalf = i64{1} << (kFraction - 1);
  x[0] = sum[0] + sum[1] + sum[2] + sum[3] + middle;
  for (i32 k = 1; k < 9; ++k) {
    const i64* in = (k & 1) != 0 ? difference : sum;
    i64 acc = kHalf;
    for (i32 n = 0; n < 4; ++n) acc += in[n] * t.dct9[k][n];
    acc >>= kFraction;
    if ((k & 1) == 0) acc += (k & 2) != 0 ? -middle : middle;  // cos(k pi / 2)
    x[k] = acc;
  }
}

// DCT-II of 18 values: Lee's split into two of 9.
void dct2_18(const tables& t, i64* x) noexcept {
  i64 even[9], odd[9];
  for (i32 n = 0; n < 9; ++n) {
    even[n] = x[n] + x[17 - n];
    odd[n] = mul_coefficient(x[n] - x[17 - n], t.dct18_odd[n]);
  }
  dct2_9(t, even);
  dct2_9(t, odd);
  for (i32 k = 0; k < 8; ++k) {
    x[2 * k] = even[k];
    x[2 * k + 1] = odd[k] + odd[k + 1];
  }
  x[16] = even[8];
  x[17] = odd[8];
}

// DCT-II of 6 values on the folded inputs.
void dct2_6(const tables& t, i64* x) noexcept {
  i64 sum[3], difference[3];
  for (i32 n = 0; n < 3; ++n) {
    sum[n] = x[n] + x[5 - n];
    difference[n] = x[n] - x[5 - n];
  }
  constexpr i64 kHalf = i64{1} << (kFraction - 1);
  x[0] = sum[0] + sum[1] + sum[2];
  for (i32 k = 1; k < 6; ++k) {
    const i64* in = (k & 1) != 0 ? difference : sum;
    x[k] = (kHalf + in[0] * t.dct6[k][0] + in[1] * t.dct6[k][1] + in[2] * t.dct6[k][2]) >> kFraction;
  }
}

// DCT-IV of N = 18 or 6 Q15 inputs (read with `stride`), Z[n] = sum x[k]
// cos((2n + 1)(2k + 1) pi / 4N), rounded to Q15 and held within
// kImdctOutputLimit. With u[k] = 2 cos((2k + 1) pi / 4N) x[k] and W its
// DCT-II, W[n] = Z[n] + Z[n-1] (Z[-1] = Z[0]); 2Z is carried so nothing is
// halved before the final rounding.
template <i32 N>
void dct4(const tables& t, const i32* in, i32 stride, i32* z) noexcept {
  const i32* twiddle = N == 18 ? t.dct4_18 : t.dct4_6;
  i64 w[N];
  for (i32 k = 0; k < N; ++k) {
    const i64 x = std::clamp(in[k * stride], -kTransformLimit, kTransformLimit);
    w[k] = (x * twiddle[k] + (i64{1} << (kFraction - kExtraBits - 1))) >> (kFraction - kExtraBits);
  }
  if constexpr (N == 18) dct2_18(t, w);
  else dct2_6(t, w);
  constexpr i64 kHalf = i64{1} << kExtraBits;
  i64 twice = w[0];
  for (i32 n = 0; n < N; ++n) {
    if (n > 0) twice = 2 * w[n] - twice;
    z[n] = static_cast<i32>(std::clamp<i64>((twice + kHalf) >> (kExtraBits + 1), -kImdctOutputLimit, kImdctOutputLimit));
  }
}

// 36-point inverse transform of 18 lines with the window of the block type,
// overlap-added; writes 18 samples to `out` (stride 32) and keeps the second
// half in `overlap`. Output i is Z[i + 9] for i < 9, -Z[26 - i] up to 26
// and -Z[i - 27] above.
void imdct_long(const tables& t, const i32* in, i32 block_type, i32* overlap, i32* out) noexcept {
  i32 z[18];
  dct4<18>(t, in, 1, z);
  const i32* window = t.window_long[block_type];
  for (i32 i = 0; i < 9; ++i) {
    out[i * 32] = mul_q30(z[i + 9], window[i]) + overlap[i];
    out[(i + 9) * 32] = mul_q30(-z[17 - i], window[i + 9]) + overlap[i + 9];
    overlap[i] = mul_q30(-z[8 - i], window[i + 18]);
    overlap[i + 9] = mul_q30(-z[i], window[i + 27]);
  }
}

// Three 12-point inverse transforms of the interleaved windows; output i of
// each is Z[i + 3] for i < 3, -Z[8 - i] up to 8 and -Z[i - 9] above.
void imdct_short(const tables& t, const i32* in, i32* overlap, i32* out) noexcept {
  i32 y[36] = {};
  for (i32 w = 0; w < 3; ++w) {
    i32 z[6];
    dct4<6>(t, in + w, 3, z);
    i32* block = y + 6 + 6 * w;
    for (i32 i = 0; i < 3; ++i) {
      block[i] += mul_q30(z[i + 3], t.window_short[i]);
      block[i + 3] += mul_q30(-z[5 - i], t.window_short[i + 3]);
      block[i + 6] += mul_q30(-z[2 - i], t.window_short[i + 6]);
      block[i + 9] += mul_q30(-z[i], t.window_short[i + 9]);
    }
  }
  for (i32 i = 0; i < 18; ++i) {
    out[i * 32] = y[i] + overlap[i];
    overlap[i] = y[i + 18];
  }
}

// Inverse transforms of one granule of one channel into 18 x 32 subband
// samples (out[t * 32 + sb]).
void hybrid_synthesis(const tables& t, const granule_info& g, i32* x, i32 nonzero, i32* overlap, i32* out) noexcept {
  const bool is_short = g.window_switching && g.block_type == 2;
  // Subbands holding non-zero lines, in groups of 6 from the top; at least 2.
  i32 last = nonzero;
  while (last > 0 && x[last - 1] == 0) --last;
  i32 subbands = std::max(2, (last + 17) / 18);
  if (!is_short) {
    // The butterflies at the boundary above the last non-zero subband
    // spread into the next one, which then needs its transform too.
    subbands = std::min(32, subbands + 1);
    alias_reduce(t, x, subbands);
  } else if (g.mixed_block) {
    alias_reduce(t, x, 2);
  }
  for (i32 sb = 0; sb < 32; ++sb) {
    i32* column = out + sb;
    i32* lap = overlap + sb * 18;
    if (sb >= subbands) {
      for (i32 i = 0; i < 18; ++i) {
        column[i * 32] = lap[i];
        lap[i] = 0;
      }
    } else if (is_short && !(g.mixed_block && sb < 2)) {
      imdct_short(t, x + sb * 18, lap, column);
    } else {
      imdct_long(t, x + sb * 18, g.window_switching ? (g.mixed_block ? 0 : g.block_type) : 0, lap, column);
    }
    if (sb & 1) {
      for (i32 i = 1; i < 18; i += 2) column[i * 32] = -column[i * 32];
    }
  }
}

i16 clip16(i64 v) noexcept { return static_cast<i16>(std::clamp<i64>(v, -32768, 32767)); }

// Polyphase synthesis of one block of 32 subband samples into 32 PCM
// samples written with `stride` (ISO/IEC 11172-3 2.4.3.5 and figure A.2).
void synthesize(const tables& t, decoder_state& s, i32 channel, const i32* samples, i16* pcm, i32 stride) noexcept {
  i16* history = s.history[channel];
  // The offset moves by whole blocks of 64, so a block never wraps.
  const i32 offset = (s.history_offset[channel] - 64) & (1024 - 64);
  s.history_offset[channel] = offset;
  // V[i] = sum S[k] cos((16 + i)(2k + 1) pi / 64) (ISO/IEC 11172-3
  // 2.4.3.5) is the 32-point DCT-II X of S: V[i] = X[i + 16] for i < 16 and
  // V[48 + m] = -X[m]; the other values follow by symmetry below.
  i64 x[32];
  for (i32 k = 0; k < 32; ++k) x[k] = i64{samples[k]} * (1 << kExtraBits);  // |samples| < 2^24, see kTransformLimit
  dct2_lee<32>(x, t.dct32_odd);
  constexpr i64 kHalf = i64{1} << (kExtraBits - 1);
  i16 v[64];
#if defined(__SSE2__)
  // The outputs stay below 51 * 2^32 (see kTransformLimit), so after the
  // shift they fit 32 bits and the saturating pack is the clip to 16 bits.
  i32 wide[32];
  for (i32 i = 0; i < 16; ++i) {
    wide[i] = static_cast<i32>((x[i + 16] + kHalf) >> kExtraBits);
    wide[16 + i] = static_cast<i32>((kHalf - x[i]) >> kExtraBits);
  }
  for (i32 g = 0; g < 2; ++g) {
    const __m128i* in = reinterpret_cast<const __m128i*>(wide + 16 * g);
    i16* out = v + 48 * g;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packs_epi32(_mm_loadu_si128(in), _mm_loadu_si128(in + 1)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), _mm_packs_epi32(_mm_loadu_si128(in + 2), _mm_loadu_si128(in + 3)));
  }
#else
  for (i32 i = 0; i < 16; ++i) {
    v[i] = clip16((x[i + 16] + kHalf) >> kExtraBits);
    v[48 + i] = clip16((kHalf - x[i]) >> kExtraBits);
  }
#endif
  v[16] = 0;
  for (i32 i = 1; i < 16; ++i) v[32 - i] = static_cast<i16>(-v[i]);
  v[32] = clip16(-i32{v[0]});
  for (i32 i = 49; i < 64; ++i) v[96 - i] = v[i];
  // The history is kept twice in a row, so the taps read it without
  // wrapping and the products vectorise.
  std::memcpy(history + offset, v, sizeof v);
  std::memcpy(history + offset + 1024, v, sizeof v);
  i32 sums[32];
  const i16* base = history + offset;
#if defined(__SSE2__)
  // Interleaving the two history rows lines them up with the window pairs:
  // one multiply-add gives both products of four outputs.
  // Each group of eight outputs sums over the eight rows in two registers;
  // with the rows inside, the sums stay in registers instead of on the
  // stack. The 32-bit adds wrap, so their order does not change the result.
  for (i32 g = 0; g < 4; ++g) {
    __m128i low = _mm_setzero_si128();
    __m128i high = _mm_setzero_si128();
    for (i32 i = 0; i < 8; ++i) {
      const i16* even = base + 128 * i + 8 * g;
      const __m128i e = _mm_loadu_si128(reinterpret_cast<const __m128i*>(even));
      const __m128i o = _mm_loadu_si128(reinterpret_cast<const __m128i*>(even + 96));
      const __m128i* w = reinterpret_cast<const __m128i*>(t.window_pairs[i] + 16 * g);
      low = _mm_add_epi32(low, _mm_madd_epi16(_mm_unpacklo_epi16(e, o), _mm_load_si128(w)));
      high = _mm_add_epi32(high, _mm_madd_epi16(_mm_unpackhi_epi16(e, o), _mm_load_si128(w + 1)));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(sums + 8 * g), low);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(sums + 8 * g + 4), high);
  }
#else
  for (i32& sum : sums) sum = 0;
  for (i32 i = 0; i < 8; ++i) {
    const i16* even = base + 128 * i;
    const i16* odd = base + 128 * i + 96;
    const i16* window = t.window_pairs[i];
    for (i32 j = 0; j < 32; ++j) sums[j] += even[j] * window[2 * j] + odd[j] * window[2 * j + 1];
  }
#endif
  // The carry is the part of the running total below 2^14: before output j
  // it equals (carry + sums[0] + ... + sums[j-1]) mod 2^14. Keeping that
  // total (mod 2^32, which keeps it mod 2^14) gives every carry by one add
  // per output, so the outputs then form eight at a time (the saturating
  // pack is the clip to 16 bits) with the same bits as the serial form.
  constexpr u32 kCarryMask = (u32{1} << 14) - 1;
  u32 total = static_cast<u32>(s.carry);
#if defined(__SSE2__)
  alignas(16) i32 carries[32];
  for (i32 j = 0; j < 32; ++j) {
    carries[j] = static_cast<i32>(total & kCarryMask);
    total += static_cast<u32>(sums[j]);
  }
  alignas(16) i16 samples16[32];
  for (i32 g = 0; g < 4; ++g) {
    const __m128i* sum = reinterpret_cast<const __m128i*>(sums + 8 * g);
    const __m128i* carry = reinterpret_cast<const __m128i*>(carries + 8 * g);
    const __m128i low = _mm_srai_epi32(_mm_add_epi32(_mm_loadu_si128(sum), _mm_load_si128(carry)), 14);
    const __m128i high = _mm_srai_epi32(_mm_add_epi32(_mm_loadu_si128(sum + 1), _mm_load_si128(carry + 1)), 14);
    _mm_store_si128(reinterpret_cast<__m128i*>(samples16 + 8 * g), _mm_packs_epi32(low, high));
  }
  for (i32 j = 0; j < 32; ++j) pcm[j * stride] = samples16[j];
#else
  for (i32 j = 0; j < 32; ++j) {
    const i32 sum = sums[j] + static_cast<i32>(total & kCarryMask);
    total += static_cast<u32>(sums[j]);
    pcm[j * stride] = clip16(sum >> 14);
  }
#endif
  s.carry = static_cast<i32>(total & kCarryMask);
}

// Appends what the next frames may still need to the reservoir: the last
// kReservoirBytes bytes of main data seen so far.
void keep_reservoir(decoder_state& s, const u8* main, i32 main_bytes) noexcept {
  if (main_bytes >= kReservoirBytes) {
    std::memcpy(s.reservoir, main + main_bytes - kReservoirBytes, kReservoirBytes);
    s.reservoir_length = kReservoirBytes;
    return;
  }
  const i32 keep_old = std::min(s.reservoir_length, kReservoirBytes - main_bytes);
  std::memmove(s.reservoir, s.reservoir + s.reservoir_length - keep_old, static_cast<std::size_t>(keep_old));
  std::memcpy(s.reservoir + keep_old, main, static_cast<std::size_t>(main_bytes));
  s.reservoir_length = keep_old + main_bytes;
}

// Decodes the granules of a frame into the subband samples. False when the
// frame fails.
bool decode_layer3(const tables& t, decoder_state& s, const frame_header& header, const side_info& info,
                   bit_reader& bits) noexcept {
  const bool intensity = (header.mode_extension & 1) != 0;
  const bool ms_only = (header.mode_extension & 3) == 2;
  for (i32 gr = 0; gr < header.granules(); ++gr) {
    for (i32 ch = 0; ch < header.channels; ++ch) {
      const granule_info& g = info.granule[gr][ch];
      const i32 end = bits.position + g.part2_3_length;
      if (end > bits.size) return false;
      if (header.low_sampling_frequency) {
        read_scale_factors_lsf(bits, g, intensity && ch == 1, s.factors[ch]);
      } else {
        read_scale_factors_mpeg1(bits, g, gr, info.scfsi[ch], s.factors[ch]);
      }
      if (bits.position > end) return false;
      i32 decoded = 0;
      if (!read_huffman(t, bits, g, end, s.magnitudes, decoded)) return false;
      bits.position = end;
      requantize(t, header, g, s.factors[ch], ms_only, s.magnitudes, decoded, s.spectrum[ch]);
      s.nonzero[ch] = decoded;
    }
    if (header.channels == 2 && header.mode_extension != 0) {
      process_stereo(t, header, info.granule[gr][1], s.factors[1], s.spectrum[0], s.spectrum[1]);
      s.nonzero[0] = s.nonzero[1] = kLines;
    }
    for (i32 ch = 0; ch < header.channels; ++ch) {
      const granule_info& g = info.granule[gr][ch];
      if (g.window_switching && g.block_type == 2) {
        reorder(header, g, s.spectrum[ch]);
        s.nonzero[ch] = kLines;
      }
      hybrid_synthesis(t, g, s.spectrum[ch], s.nonzero[ch], s.overlap[ch], &s.subband[ch][gr * 18][0]);
    }
  }
  return true;
}

}  // namespace

Mp3Decoder::~Mp3Decoder() = default;

Mp3Decoder* Mp3Decoder::create() noexcept {
  (void)layer3_tables();
  auto* decoder = new (std::nothrow) Mp3Decoder();
  if (decoder == nullptr) return nullptr;
  decoder->state_.reset(new (std::nothrow) decoder_state());
  if (!decoder->state_) {
    delete decoder;
    return nullptr;
  }
  return decoder;
}

void Mp3Decoder::destroy(Mp3Decoder* decoder) noexcept { delete decoder; }

i32 Mp3Decoder::decodeFrame(Mp3Decoder* decoder, const u8* input, i32 size, i16* pcm, Mp3FrameInfo* info) noexcept {
  if (decoder == nullptr || input == nullptr || size < kHeaderBytes) return 0;
  frame_header header;
  i32 skipped = 0;
  if (find_frame(input, size, header, skipped) != find_result::found) return 0;
  const u8* frame = input + skipped;
  const i32 consumed = skipped + header.frame_length;
  decoder_state& s = *decoder->state_;
  const tables& t = layer3_tables();

  side_info side;
  bool ok = read_side_info(frame, header, side);
  const i32 main_start = kHeaderBytes + (header.crc_present ? 2 : 0) + header.side_info_bytes();
  const i32 main_bytes = std::max(0, header.frame_length - main_start);
  if (ok) {
    // Main data: main_data_begin bytes from the reservoir (zeros where it
    // holds fewer), then the frame's own.
    const i32 back = side.main_data_begin;
    const i32 from_reservoir = std::min(back, s.reservoir_length);
    u8* main = s.main_data;
    std::memset(main, 0, static_cast<std::size_t>(back - from_reservoir));
    std::memcpy(main + (back - from_reservoir), s.reservoir + s.reservoir_length - from_reservoir,
                static_cast<std::size_t>(from_reservoir));
    std::memcpy(main + back, frame + main_start, static_cast<std::size_t>(main_bytes));
    std::memset(main + back + main_bytes, 0, kPadBytes);
    bit_reader bits{main, 0, (back + main_bytes) * 8};
    ok = decode_layer3(t, s, header, side, bits);
  }
  keep_reservoir(s, frame + main_start, main_bytes);
  i32 audio_bytes = -1;
  if (ok) {
    const i32 blocks = 18 * header.granules();
    for (i32 ch = 0; ch < header.channels; ++ch) {
      for (i32 block = 0; block < blocks; ++block) {
        synthesize(t, s, ch, s.subband[ch][block], pcm + block * 32 * header.channels + ch, header.channels);
      }
    }
    audio_bytes = header.channels * blocks * 32 * 2;
  }
  if (info != nullptr) {
    info->sampleRate = header.sample_rate;
    info->channels = header.channels;
    info->audioBytes = audio_bytes;
    info->frameBytes = header.frame_length;
    info->bitRate = header.bit_rate;
  }
  return consumed;
}

}  // namespace orv::mp3
