#include "orv_mp3_frame.h"

#include "orv_mp3_tables.h"

namespace orv::mp3 {
namespace {

using detail::kLongBands;

constexpr i32 kBaseRates[3] = {44100, 48000, 32000};
// kbit/s by bit-rate index 1-14 (ISO/IEC 11172-3 2.4.2.3; 13818-3 2.4.2.3).
constexpr i32 kMpeg1Rates[15] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
constexpr i32 kLowRates[15] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
constexpr i32 kMaxBigValues = 288;   // 576 lines in pairs
constexpr i32 kLines = 576;
// Short blocks with window switching: region 1 starts after the first 9
// short scale-factor bands (three bands in three windows: line 36, or 72
// with the 8-line bands of MPEG-2.5 at 8000 Hz); otherwise at the start of
// long band 8.
constexpr i32 kShortRegion1Start = 36;
constexpr i32 kShortRegion1Start8k = 72;
constexpr i32 k8kRateIndex = 8;
constexpr i32 kLongBandCount = 22;
constexpr i32 kMaxReservoir = 511;   // the 9-bit main_data_begin of MPEG-1

u32 word_at(const u8* at) noexcept {
  return (u32{at[0]} << 24) | (u32{at[1]} << 16) | (u32{at[2]} << 8) | at[3];
}

bool is_header(u32 word) noexcept {
  return (word & 0xFFE00000u) == 0xFFE00000u && ((word >> 17) & 3) == 1 && ((word >> 12) & 15) != 15 &&
         ((word >> 10) & 3) != 3;
}

void read_header(u32 word, frame_header& header) noexcept {
  const bool mpeg25 = (word & (1u << 20)) == 0;
  const bool mpeg1 = !mpeg25 && (word & (1u << 19)) != 0;
  const i32 shift = mpeg1 ? 0 : (mpeg25 ? 2 : 1);
  const i32 rate_index = static_cast<i32>((word >> 10) & 3);
  header.sample_rate = kBaseRates[rate_index] >> shift;
  header.sample_rate_index = rate_index + 3 * shift;
  header.low_sampling_frequency = !mpeg1;
  header.crc_present = (word & (1u << 16)) == 0;
  header.mode = static_cast<i32>((word >> 6) & 3);
  header.mode_extension = header.mode == 1 ? static_cast<i32>((word >> 4) & 3) : 0;
  header.channels = header.mode == 3 ? 1 : 2;
  const i32 rate_code = static_cast<i32>((word >> 12) & 15);
  const i32 kbits = mpeg1 ? kMpeg1Rates[rate_code] : kLowRates[rate_code];
  header.bit_rate = kbits * 1000;
  const i32 padding = static_cast<i32>((word >> 9) & 1);
  header.frame_length =
      kbits == 0 ? 0 : 144000 * kbits / (header.sample_rate * (header.low_sampling_frequency ? 2 : 1)) + padding;
}

// A reader that never moves past its end: reads beyond it give zero bits
// and mark it overrun.
class bit_reader {
 public:
  bit_reader(const u8* data, i32 bytes) noexcept : data_(data), size_bits_(bytes * 8) {}
  u32 read(i32 bits) noexcept {
    u32 value = 0;
    for (i32 i = 0; i < bits; ++i) {
      u32 bit = 0;
      if (position_ < size_bits_) bit = (data_[position_ >> 3] >> (7 - (position_ & 7))) & 1;
      value = (value << 1) | bit;
      ++position_;
    }
    return value;
  }
  bool overrun() const noexcept { return position_ > size_bits_; }

 private:
  const u8* data_;
  i32 size_bits_;
  i32 position_ = 0;
};

}  // namespace

i32 frame_header::side_info_bytes() const noexcept {
  if (low_sampling_frequency) return channels == 1 ? 9 : 17;
  return channels == 1 ? 17 : 32;
}

find_result find_frame(const u8* data, i32 size, frame_header& header, i32& skipped) noexcept {
  skipped = 0;
  if (data == nullptr) return find_result::not_found;
  for (i32 at = 0; at + kHeaderBytes <= size; ++at) {
    const u32 word = word_at(data + at);
    if (!is_header(word)) continue;
    read_header(word, header);
    skipped = at;
    if (header.bit_rate == 0) return find_result::free_format;
    if (header.frame_length < 1 || header.frame_length > size - at) return find_result::incomplete;
    return find_result::found;
  }
  return find_result::not_found;
}

bool read_side_info(const u8* frame, const frame_header& header, side_info& info) noexcept {
  info = side_info{};
  const i32 start = kHeaderBytes + (header.crc_present ? 2 : 0);
  const i32 side_bytes = header.side_info_bytes();
  const i32 main_bytes = header.frame_length - start - side_bytes;
  if (main_bytes < 0) return false;
  bit_reader bits(frame + start, side_bytes);
  const bool lsf = header.low_sampling_frequency;
  info.main_data_begin = static_cast<i32>(bits.read(lsf ? 8 : 9));
  bits.read(lsf ? (header.channels == 1 ? 1 : 2) : (header.channels == 1 ? 5 : 3));
  if (!lsf) {
    for (i32 ch = 0; ch < header.channels; ++ch) info.scfsi[ch] = static_cast<i32>(bits.read(4));
  }
  i64 data_bits = 0;
  for (i32 gr = 0; gr < header.granules(); ++gr) {
    for (i32 ch = 0; ch < header.channels; ++ch) {
      granule_info& g = info.granule[gr][ch];
      g.part2_3_length = static_cast<i32>(bits.read(12));
      g.big_values = static_cast<i32>(bits.read(9));
      g.global_gain = static_cast<i32>(bits.read(8));
      g.scalefac_compress = static_cast<i32>(bits.read(lsf ? 9 : 4));
      g.window_switching = bits.read(1) != 0;
      if (g.window_switching) {
        g.block_type = static_cast<i32>(bits.read(2));
        g.mixed_block = bits.read(1) != 0;
        for (i32 r = 0; r < 2; ++r) g.table_select[r] = static_cast<i32>(bits.read(5));
        for (i32 w = 0; w < 3; ++w) g.subblock_gain[w] = static_cast<i32>(bits.read(3));
        // Fixed regions (11172-3 2.4.2.7): the region counts are implied.
        g.region0_count = g.block_type == 2 && !g.mixed_block ? 8 : 7;
        g.region1_count = 36;
        const i32 short_start =
            header.sample_rate_index == k8kRateIndex ? kShortRegion1Start8k : kShortRegion1Start;
        g.region1_start =
            g.block_type == 2 && !g.mixed_block ? short_start : kLongBands[header.sample_rate_index][8];
        g.region2_start = kLines;
        // Block type 0 is "reserved" with window switching.
        if (g.block_type == 0) return false;
      } else {
        for (i32 r = 0; r < 3; ++r) g.table_select[r] = static_cast<i32>(bits.read(5));
        g.region0_count = static_cast<i32>(bits.read(4));
        g.region1_count = static_cast<i32>(bits.read(3));
        // Band indexes past the 22 long bands would end a region beyond
        // line 576: such a frame is refused, not clamped.
        const i32 region1_band = g.region0_count + 1;
        const i32 region2_band = g.region0_count + g.region1_count + 2;
        if (region2_band > kLongBandCount) return false;
        g.region1_start = kLongBands[header.sample_rate_index][region1_band];
        g.region2_start = kLongBands[header.sample_rate_index][region2_band];
      }
      if (!lsf) g.preflag = bits.read(1) != 0;
      g.scalefac_scale = bits.read(1) != 0;
      g.count1_table_b = bits.read(1) != 0;
      if (g.big_values > kMaxBigValues) return false;
      data_bits += g.part2_3_length;
    }
  }
  if (bits.overrun()) return false;
  // The main data cannot be longer than the reservoir and this frame hold.
  const i32 reservoir = info.main_data_begin < kMaxReservoir ? info.main_data_begin : kMaxReservoir;
  return data_bits <= i64{8} * (reservoir + main_bytes);
}

}  // namespace orv::mp3
