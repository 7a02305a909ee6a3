// Fuzz target of the G.729A decoder, fed RTP payloads of arbitrary bytes.
// The first input byte marks which of the first eight frames are lost; the
// rest is the payload.
// Properties: the payload decoder writes 80 samples per whole 10-byte frame
// and nothing more (ASan sees any read past the payload or write past the
// samples); decoding frame by frame, with the marked frames concealed,
// gives the same samples as the payload decoder where no frame is lost;
// every float of the decoder state stays finite, so no bit pattern can
// silence the stream for good.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "orv_fuzz_check.h"
#include "orv_g729a.h"

namespace {

using namespace orv;

template <std::size_t N>
bool all_finite(const float (&values)[N]) {
  for (const float v : values) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

bool finite(const g729a::state::decoder_part& d) {
  const float scalars[] = {d.gain_pitch, d.gain_code,   d.sharpening,  d.tilt_memory,
                           d.agc_gain,   d.output_y[0], d.output_y[1]};
  return all_finite(d.excitation) && all_finite(d.synthesis) && all_finite(d.residual) &&
         all_finite(d.synthesis_memory) && all_finite(d.postfilter_memory) && all_finite(d.lsp_old) &&
         all_finite(d.energy_history) && all_finite(scalars);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t lost = data[0];
  const i32 payload_size = static_cast<i32>(size - 1);
  // Copies at the exact size, so that ASan catches any access past them.
  const std::unique_ptr<u8[]> payload(new u8[size - 1]);
  std::memcpy(payload.get(), data + 1, size - 1);
  const i32 frames = payload_size / g729a::frame_bytes;
  const i32 samples_size = frames * g729a::frame_samples;
  const std::unique_ptr<i16[]> whole(new i16[static_cast<std::size_t>(samples_size) + 1]);

  g729a::state s;
  g729a::init_decoder(s);
  const i32 written =
      g729a::decode_payload(array_const_ref<u8>(payload.get(), payload_size), array_ref<i16>(whole.get(), samples_size), s);
  ORV_FUZZ_CHECK(written == samples_size);
  ORV_FUZZ_CHECK(finite(s.decoder));

  g729a::state t;
  g729a::init_decoder(t);
  bool any_lost = false;
  for (i32 k = 0; k < frames; ++k) {
    i16 out[g729a::frame_samples];
    if (k < 8 && ((lost >> k) & 1) != 0) {
      g729a::conceal(out, t);
      any_lost = true;
    } else {
      g729a::decode(std::span<const u8, g729a::frame_bytes>(payload.get() + k * g729a::frame_bytes, g729a::frame_bytes),
                    out, t);
      if (!any_lost) {
        ORV_FUZZ_CHECK(std::memcmp(out, whole.get() + k * g729a::frame_samples, sizeof out) == 0);
      }
    }
    ORV_FUZZ_CHECK(finite(t.decoder));
  }
  return 0;
}
