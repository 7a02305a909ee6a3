// Fuzz target of the AMR-WB encoder on arbitrary audio: the input is a
// sequence of calls, each a control byte (bits 0-3: the mode, where 9 to 15
// are refused; bit 4: DTX allowed) and then up to 640 octets of samples
// (16-bit little-endian; missing ones are zero).
// Properties: a refused mode gives the no-data octet 0x7C and leaves the
// samples as they were; any other call gives a frame of the mode, SID or
// no data whose length is the one its header announces and whose padding
// bits are zero, masks the caller's samples to 14 bits (or leaves an
// encoder homing frame untouched), and unpacks as a good frame; a second
// encoder fed the same calls writes the same frames (no state is left
// unset or shared between encoders).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "orv_amrwb_encoder.h"
#include "orv_fuzz_check.h"

namespace {

using namespace orv;

struct encoder_deleter {
  void operator()(amrwb_encoder* encoder) const noexcept { amrwb_encoder_destroy(&encoder); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<amrwb_encoder, encoder_deleter> first(amrwb_encoder_create());
  std::unique_ptr<amrwb_encoder, encoder_deleter> second(amrwb_encoder_create());
  amrwb_encoder* handles[2] = {first.get(), second.get()};
  std::size_t at = 0;
  for (i32 calls = 0; at < size && calls < 24; ++calls) {
    const u8 control = data[at++];
    const u16 mode = control & 15;
    const u16 dtx = (control >> 4) & 1;
    i16 input[kAmrwbFrameSamples] = {};
    for (i32 i = 0; i < kAmrwbFrameSamples && at + 1 < size; ++i, at += 2) {
      input[i] = static_cast<i16>(data[at] | (data[at + 1] << 8));
    }
    bool homing = true;
    for (const i16 sample : input) homing = homing && sample == 0x0008;
    u8 out[2][61];
    i32 octets[2];
    for (int e = 0; e < 2; ++e) {
      i16 speech[kAmrwbFrameSamples];
      std::memcpy(speech, input, sizeof speech);
      octets[e] = amrwb_encode(&handles[e], array_ref<u8>(out[e], 61), array_ref<i16>(speech, kAmrwbFrameSamples),
                               mode, dtx);
      for (i32 i = 0; i < kAmrwbFrameSamples; ++i) {
        const bool untouched = mode >= kAmrwbSpeechModes || homing;
        ORV_FUZZ_CHECK(speech[i] == (untouched ? input[i] : static_cast<i16>(input[i] & 0xfffc)));
      }
    }
    ORV_FUZZ_CHECK(octets[0] == octets[1]);
    ORV_FUZZ_CHECK(octets[0] >= 1 && octets[0] <= 61);
    ORV_FUZZ_CHECK(std::memcmp(out[0], out[1], static_cast<std::size_t>(octets[0])) == 0);
    const i32 type = out[0][0] >> 3;
    if (mode >= kAmrwbSpeechModes) {
      ORV_FUZZ_CHECK(octets[0] == 1 && out[0][0] == 0x7c);
      continue;
    }
    ORV_FUZZ_CHECK(type == mode || (dtx != 0 && (type == kAmrwbSidMode || type == 15)));
    ORV_FUZZ_CHECK((out[0][0] & 0x83) == 0 && (out[0][0] & 0x04) != 0);
    ORV_FUZZ_CHECK(octets[0] == amrwb_frame_octets(out[0][0]));
    const i32 bits = amrwb_frame_bits(out[0][0]);
    if (bits % 8 != 0) ORV_FUZZ_CHECK((out[0][octets[0] - 1] & (0xff >> (bits % 8))) == 0);
    amrwb_unpacked_frame unpacked;
    amrwb_unpack_frame(array_const_ref<u8>(out[0], octets[0]), amrwb_frame_indicator::good, unpacked);
    ORV_FUZZ_CHECK(unpacked.octets == octets[0]);
  }
  return 0;
}
