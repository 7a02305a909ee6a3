// Fuzz target of the MP3 decoder: feeds the input as a player does (advance
// by the count returned, or 4 bytes when no whole frame is found) through
// one fresh decoder, so the reservoir, overlap and synthesis state carry over.
// Properties: the count returned never exceeds the bytes given and moves
// forward; a decoded frame writes exactly the PCM its header promises (at
// most one MPEG-1 stereo frame, checked with a guard after the buffer); the
// reported values stay within their ranges.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "orv_fuzz_check.h"
#include "orv_mp3_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orv;
  using namespace orv::mp3;
  if (size > (1u << 20)) return 0;
  const Mp3DecoderPtr owner(Mp3Decoder::create());
  Mp3Decoder* const decoder = owner.get();
  ORV_FUZZ_CHECK(decoder != nullptr);
  constexpr i16 kGuard = 0x5A5A;
  std::vector<i16> pcm(Mp3Decoder::kMaxSamples + 16, kGuard);
  const i32 total = static_cast<i32>(size);
  i32 offset = 0;
  while (total - offset >= 4) {
    Mp3FrameInfo info;
    const i32 used = Mp3Decoder::decodeFrame(decoder, data + offset, total - offset, pcm.data(), &info);
    ORV_FUZZ_CHECK(used >= 0 && used <= total - offset);
    if (used == 0) {
      offset += 4;
      continue;
    }
    ORV_FUZZ_CHECK(info.channels == 1 || info.channels == 2);
    ORV_FUZZ_CHECK(info.frameBytes >= 1 && info.frameBytes <= used);
    ORV_FUZZ_CHECK(info.audioBytes == -1 || info.audioBytes == 1152 * info.channels ||
                   info.audioBytes == 2304 * info.channels);
    for (std::size_t i = Mp3Decoder::kMaxSamples; i < pcm.size(); ++i) ORV_FUZZ_CHECK(pcm[i] == kGuard);
    offset += used;
  }
  return 0;
}
