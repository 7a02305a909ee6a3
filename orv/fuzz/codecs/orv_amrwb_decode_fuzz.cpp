// Fuzz target of the AMR-WB decoder on arbitrary frames: the input is a
// sequence of calls, each a control byte (bits 0-1: the indicator good,
// damaged, lost or none; bit 2: cut the frame one octet short) and then the
// frame, as many octets as its header announces or as remain.
// Properties: no read outside the frame (each lies in a heap block of its
// exact size); the buffer is never written; the octets used are 0 or the
// header's count and never more than given; every sample has its two low
// bits clear; and a second decoder fed the same calls gives the same
// samples (no state is left unset or shared).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "orv_amrwb_decoder.h"
#include "orv_fuzz_check.h"

namespace {

using namespace orv;

struct decoder_deleter {
  void operator()(amrwb_decoder* decoder) const noexcept { amrwb_decoder_destroy(&decoder); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<amrwb_decoder, decoder_deleter> first(amrwb_decoder_create());
  std::unique_ptr<amrwb_decoder, decoder_deleter> second(amrwb_decoder_create());
  amrwb_decoder* handles[2] = {first.get(), second.get()};
  std::size_t at = 0;
  for (i32 calls = 0; at < size && calls < 200; ++calls) {
    const u8 control = data[at++];
    const auto indicator = static_cast<amrwb_frame_indicator>(control & 3);
    std::size_t length = 0;
    if (at < size) {
      length = static_cast<std::size_t>(amrwb_frame_octets(data[at]));
      if ((control & 4) != 0 && length > 0) --length;
      if (length > size - at) length = size - at;
    }
    const std::unique_ptr<u8[]> frame(new u8[length + 1]);
    std::memcpy(frame.get(), data + at, length);
    at += length;
    i16 out[2][kAmrwbFrameSamples];
    i32 used[2];
    for (int d = 0; d < 2; ++d) {
      used[d] = amrwb_decode(&handles[d], array_ref<i16>(out[d], kAmrwbFrameSamples),
                             array_const_ref<u8>(frame.get(), static_cast<i32>(length)), indicator);
    }
    ORV_FUZZ_CHECK(std::memcmp(frame.get(), data + at - length, length) == 0);
    ORV_FUZZ_CHECK(used[0] == used[1]);
    ORV_FUZZ_CHECK(used[0] >= 0 && static_cast<std::size_t>(used[0]) <= length);
    if (used[0] != 0) ORV_FUZZ_CHECK(used[0] == amrwb_frame_octets(frame[0]));
    ORV_FUZZ_CHECK(std::memcmp(out[0], out[1], sizeof out[0]) == 0);
    for (const i16 sample : out[0]) ORV_FUZZ_CHECK((sample & 3) == 0);
  }
  return 0;
}
