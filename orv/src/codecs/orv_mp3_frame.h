// orv_mp3_frame.h: finding and reading MPEG audio Layer III frames (MPEG-1,
// ISO/IEC 11172-3; MPEG-2 low sampling frequencies, ISO/IEC 13818-3; and the
// MPEG-2.5 extension at 11025, 12000 and 8000 Hz) in bytes from a file: the
// frame header and the side information that starts each frame. This is the
// outside-input half of the MP3 frame decoder: every read is bounded by the
// bytes given, and a frame is only reported when it is whole.
// Owns: nothing (plain functions over caller memory).
// Thread: thread-safe.
// Errors: none thrown; results say what was found.
#pragma once

#include "orv_types.h"

namespace orv::mp3 {

// Bytes of the frame header.
inline constexpr i32 kHeaderBytes = 4;

struct frame_header {
  i32 sample_rate = 0;        // Hz
  i32 sample_rate_index = 0;  // 0-2 MPEG-1, 3-5 MPEG-2, 6-8 MPEG-2.5 (44.1/48/32 kHz order, scaled)
  i32 bit_rate = 0;           // bits per second
  i32 channels = 0;           // 1 (single channel mode) or 2
  i32 mode = 0;               // 0 stereo, 1 joint stereo, 2 dual channel, 3 single channel
  i32 mode_extension = 0;     // bit 0 intensity, bit 1 middle/side; 0 outside joint stereo
  bool crc_present = false;   // protection bit 0: 16 CRC bits follow the header (never checked)
  bool low_sampling_frequency = false;  // MPEG-2 and MPEG-2.5: one granule per frame
  i32 frame_length = 0;       // bytes, header included
  i32 granules() const noexcept { return low_sampling_frequency ? 1 : 2; }
  // PCM samples per channel in the frame (1152 or 576).
  i32 samples_per_channel() const noexcept { return granules() * 576; }
  // Bytes of side information after the header (and the CRC).
  i32 side_info_bytes() const noexcept;
};

enum class find_result {
  found,        // a whole frame starts `skipped` bytes in
  not_found,    // fewer than 4 bytes remain without a header
  free_format,  // a header with bit-rate index 0: not decoded
  incomplete,   // the header's frame does not fit in the bytes given
};

// Looks for the first Layer III header: 11 sync bits set, layer bits 01,
// bit-rate index not 15, sample-rate index not 3 (no other field is
// checked; each rejected offset drops one byte). On `found` the frame of
// `header.frame_length` bytes starts at `skipped` and lies wholly inside
// the input; on free_format and incomplete, `header` and `skipped` describe
// the header found.
find_result find_frame(const u8* data, i32 size, frame_header& header, i32& skipped) noexcept;

// One granule of one channel.
struct granule_info {
  i32 part2_3_length = 0;  // bits of scale factors and Huffman data
  i32 big_values = 0;      // pairs in the big-value regions, at most 288
  i32 global_gain = 0;
  i32 scalefac_compress = 0;  // 4 bits (MPEG-1) or 9 bits (low sampling frequencies)
  bool window_switching = false;
  i32 block_type = 0;  // 0 normal, 1 start, 2 short, 3 stop
  bool mixed_block = false;
  i32 table_select[3] = {};
  i32 subblock_gain[3] = {};
  i32 region0_count = 0;
  i32 region1_count = 0;
  // First lines of Huffman regions 1 and 2 (region 0 starts at 0), at most
  // 576.
  i32 region1_start = 0;
  i32 region2_start = 0;
  bool preflag = false;
  bool scalefac_scale = false;
  bool count1_table_b = false;
};

struct side_info {
  i32 main_data_begin = 0;  // bytes back into the reservoir
  i32 scfsi[2] = {};        // MPEG-1 scale-factor selection bits per channel
  granule_info granule[2][2];  // [granule][channel]
};

// Reads the side information of a whole frame (`frame` points at its
// header, `header` came from find_frame over it). False when the frame
// cannot be decoded: a granule with window switching and block type 0, more
// than 288 big-value pairs, region counts ending a region beyond the 22
// long scale-factor bands (line 576), or scale-factor and Huffman data
// (part2_3_length) reaching past what the reservoir and the frame can hold.
[[nodiscard]] bool read_side_info(const u8* frame, const frame_header& header, side_info& info) noexcept;

}  // namespace orv::mp3
