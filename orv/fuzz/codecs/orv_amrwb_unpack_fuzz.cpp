// Fuzz target of AMR-WB storage-format unpacking: the first input byte picks
// what the caller has (good, damaged, lost, no frame), the rest is the frame
// buffer, of any length.
// Properties: the buffer is never written; the octets used are 0 or exactly
// what the header announces, never more than given; lost and absent frames
// carry no parameters; every parameter fits the bits its mode sends; and a
// frame that was read packs back to the same bits (the header's Q bit and
// the padding aside).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "orv_amrwb_frame.h"
#include "orv_fuzz_check.h"

namespace {

using namespace orv;

void check_widths(const amrwb_unpacked_frame& out) {
  const i32 order_mode = out.frame_type == kAmrwbSidMode ? kAmrwbSidMode : out.frame_type;
  i32 widths[kAmrwbParameters] = {};
  for (const amrwb_bit& entry : amrwb_bit_order(order_mode)) ++widths[entry.parameter];
  for (i32 i = 0; i < kAmrwbParameters; ++i) {
    ORV_FUZZ_CHECK(out.parameters[i] >= 0 && out.parameters[i] < (1 << widths[i]));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 128) return 0;
  const auto indicator = static_cast<amrwb_frame_indicator>(data[0] & 3);
  const std::vector<u8> frame(data + 1, data + size);  // exact size: reads past it are reports
  const std::vector<u8> before = frame;
  amrwb_unpacked_frame out;
  amrwb_unpack_frame(array_const_ref<u8>(frame.data(), static_cast<i32>(frame.size())), indicator, out);
  ORV_FUZZ_CHECK(frame == before);
  ORV_FUZZ_CHECK(out.octets >= 0 && out.octets <= static_cast<i32>(frame.size()));
  if (out.octets == 0) {
    for (const i16 parameter : out.parameters) ORV_FUZZ_CHECK(parameter == 0);
    return 0;
  }
  ORV_FUZZ_CHECK(out.octets == amrwb_frame_octets(frame[0]));
  check_widths(out);
  if (out.frame_type > kAmrwbSidMode) return 0;

  u8 packed[64];
  const i32 octets = amrwb_pack_frame(out.frame_type, array_const_ref<i16>(out.parameters, kAmrwbParameters),
                                      out.rx_type == amrwb_rx_type::sid_update ||
                                          (out.rx_type == amrwb_rx_type::sid_bad && (frame[5] & 0x10) != 0),
                                      out.speech_mode, array_ref<u8>(packed, 64));
  ORV_FUZZ_CHECK(octets == out.octets);
  ORV_FUZZ_CHECK((packed[0] & 0x78) == (frame[0] & 0x78));
  const i32 bits = amrwb_frame_bits(frame[0]);
  for (i32 position = 0; position < bits; ++position) {
    const i32 mask = 0x80 >> (position & 7);
    ORV_FUZZ_CHECK((packed[1 + (position >> 3)] & mask) == (frame[1 + (position >> 3)] & mask));
  }
  return 0;
}
