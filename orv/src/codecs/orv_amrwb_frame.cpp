// orv_amrwb_frame.cpp: storage-format frames of AMR-WB (see the header).
#include "orv_amrwb_frame.h"

#include <algorithm>

namespace orv {
namespace {

constexpr i32 kSidParameters = 7;

i32 frame_type_of(u8 header) noexcept { return (header >> 3) & 0x0F; }

// Reads bits most significant first from a bounded, read-only buffer. The
// caller checks the length before reading, so `next` never runs past it.
class bit_reader {
 public:
  explicit bit_reader(const u8* bits) noexcept : bits_(bits) {}
  i32 next() noexcept {
    const i32 bit = (bits_[position_ >> 3] >> (7 - (position_ & 7))) & 1;
    ++position_;
    return bit;
  }

 private:
  const u8* bits_;
  i32 position_ = 0;
};

void read_parameters(bit_reader& reader, array_const_ref<amrwb_bit> order, i16* parameters) noexcept {
  for (const amrwb_bit& entry : order) {
    if (reader.next() != 0) {
      parameters[entry.parameter] = static_cast<i16>(parameters[entry.parameter] + (1 << entry.bit));
    }
  }
}

void mark_lost(amrwb_unpacked_frame& out) noexcept {
  out.frame_type = 14;
  out.rx_type = amrwb_rx_type::speech_lost;
}

}  // namespace

i32 amrwb_frame_bits(u8 header) noexcept { return amrwb_frame_type(frame_type_of(header)).bits; }

i32 amrwb_frame_octets(u8 header) noexcept { return amrwb_frame_type(frame_type_of(header)).octets; }

void amrwb_unpack_frame(array_const_ref<u8> frame, amrwb_frame_indicator indicator,
                        amrwb_unpacked_frame& out) noexcept {
  out = amrwb_unpacked_frame();
  if (indicator == amrwb_frame_indicator::none) {
    return;  // no data
  }
  if ((indicator != amrwb_frame_indicator::good && indicator != amrwb_frame_indicator::damaged) ||
      frame.size() < 1) {
    mark_lost(out);
    return;
  }
  const u8 header = frame[0];
  const i32 frame_type = frame_type_of(header);
  const amrwb_frame_type_info& info = amrwb_frame_type(frame_type);
  if (frame.size() < info.octets) {
    mark_lost(out);  // a truncated frame is concealed, never read past its end
    return;
  }
  const bool good_quality = indicator == amrwb_frame_indicator::good && (header & 0x04) != 0;
  out.frame_type = static_cast<i16>(frame_type);
  out.octets = info.octets;
  bit_reader reader(frame.data() + 1);
  if (frame_type < kAmrwbSpeechModes) {
    read_parameters(reader, amrwb_bit_order(frame_type), out.parameters);
    out.rx_type = good_quality ? amrwb_rx_type::speech_good : amrwb_rx_type::speech_bad;
  } else if (frame_type == kAmrwbSidMode) {
    read_parameters(reader, amrwb_bit_order(kAmrwbSidMode), out.parameters);
    const bool update = reader.next() != 0;
    i32 mode = 0;
    for (i32 i = 0; i < 4; ++i) mode = (mode << 1) | reader.next();
    out.speech_mode = static_cast<i16>(mode);
    out.rx_type = !good_quality ? amrwb_rx_type::sid_bad
                  : update      ? amrwb_rx_type::sid_update
                                : amrwb_rx_type::sid_first;
  } else if (frame_type == 15) {
    out.rx_type = amrwb_rx_type::no_data;
  } else {
    out.rx_type = amrwb_rx_type::speech_lost;  // 14, and the unused 10 to 13
  }
}

amrwb_frame_modes amrwb_select_modes(const amrwb_unpacked_frame& frame, i16 previous_mode) noexcept {
  const i16 kept = previous_mode >= 0 && previous_mode < kAmrwbSpeechModes ? previous_mode : i16{0};
  if (frame.rx_type == amrwb_rx_type::speech_lost || frame.rx_type == amrwb_rx_type::no_data) {
    return {kept, kept};
  }
  if (frame.frame_type == kAmrwbSidMode) {
    return {frame.speech_mode, frame.speech_mode < kAmrwbSpeechModes ? frame.speech_mode : kept};
  }
  return {frame.frame_type, frame.frame_type};
}

i32 amrwb_pack_frame(i32 frame_type, array_const_ref<i16> parameters, bool sid_update,
                     i32 speech_mode, array_ref<u8> out) noexcept {
  if (!(frame_type >= 0 && frame_type <= kAmrwbSidMode) && frame_type != 14) frame_type = 15;
  const amrwb_frame_type_info& info = amrwb_frame_type(frame_type);
  const array_const_ref<amrwb_bit> order = amrwb_bit_order(frame_type);
  const i32 needed_parameters = frame_type == kAmrwbSidMode ? kSidParameters : info.parameters;
  if (out.size() < info.octets || parameters.size() < needed_parameters) return 0;
  std::fill(out.data(), out.data() + info.octets, u8{0});
  out[0] = static_cast<u8>((frame_type << 3) | 0x04);
  i32 position = 0;
  auto put = [&](i32 bit) {
    if (bit != 0) out[1 + (position >> 3)] = static_cast<u8>(out[1 + (position >> 3)] | (0x80 >> (position & 7)));
    ++position;
  };
  for (const amrwb_bit& entry : order) put((parameters[entry.parameter] >> entry.bit) & 1);
  if (frame_type == kAmrwbSidMode) {
    put(sid_update ? 1 : 0);
    for (i32 i = 3; i >= 0; --i) put((speech_mode >> i) & 1);
  }
  return info.octets;
}

bool amrwb_is_homing_frame(array_const_ref<i16> parameters, i32 mode) noexcept {
  const array_const_ref<i16> homing = amrwb_homing_parameters(mode);
  if (homing.size() == 0 || parameters.size() < homing.size()) return false;
  for (i32 i = 0; i < homing.size(); ++i) {
    // At 23.85 kbit/s the high-band gains (the last parameter of each
    // subframe) take no part: the encoder does not code them from the input.
    const bool high_band_gain = mode == 8 && (i == 19 || i == 31 || i == 43 || i == 55);
    if (!high_band_gain && parameters[i] != homing[i]) return false;
  }
  return true;
}

bool amrwb_is_homing_first_subframe(array_const_ref<i16> parameters, i32 mode) noexcept {
  const array_const_ref<i16> homing = amrwb_homing_parameters(mode);
  if (homing.size() == 0) return false;
  const i32 count = amrwb_frame_type(mode).first_subframe_parameters;
  if (parameters.size() < count) return false;
  return std::equal(homing.data(), homing.data() + count, parameters.data());
}

}  // namespace orv
