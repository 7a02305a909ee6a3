// orv_mp3_decoder.h: MPEG audio Layer III decoder (MPEG-1, ISO/IEC 11172-3;
// the MPEG-2 low sampling frequencies, ISO/IEC 13818-3; MPEG-2.5) turning
// one frame per call into interleaved signed 16-bit PCM, in integer
// arithmetic. Not bit-exact to any other decoder. Knows nothing of files or
// tags: the caller hands over the bytes it holds and advances by the count
// returned. Layers I and II and free-format streams are not decoded.
// Owns: its reservoir, overlap and synthesis state and the per-frame working
//   storage (so decoders may run on different threads at the same time); the
//   constant tables are process-wide and built once (std::call_once).
// Thread: thread-compatible (one thread per decoder at a time).
// Errors: nothing thrown; create() gives null when memory is short;
//   decodeFrame() reports a frame it could not decode by audioBytes -1.
#pragma once

#include <memory>

#include "orv_mp3_frame.h"
#include "orv_types.h"

namespace orv::mp3 {

struct Mp3FrameInfo {
  i32 sampleRate = 0;  // Hz
  i32 channels = 0;    // 1 or 2
  i32 audioBytes = 0;  // PCM bytes written; -1 when the frame was found but failed to decode
  i32 frameBytes = 0;  // the frame's length from its header
  i32 bitRate = 0;     // bits per second
};

struct decoder_state;

class Mp3Decoder {
 public:
  // Largest PCM output of one call, in samples (MPEG-1 stereo).
  static constexpr i32 kMaxSamples = 2304;

  // A new decoder with zeroed state; null when memory is short. The first
  // call in the process builds the tables.
  static Mp3Decoder* create() noexcept;
  // Releases a decoder; nothing happens for null.
  static void destroy(Mp3Decoder* decoder) noexcept;

  // Decodes the first whole frame in `input` (`size` bytes) into `pcm`
  // (room for kMaxSamples samples, interleaved left, right). Returns the
  // bytes consumed (those skipped before the frame plus the frame), or 0
  // when no whole frame with a usable header is in the input (also for a
  // null decoder); then the decoder state is unchanged. A frame that fails
  // (bad side information, Huffman data past its granule) is consumed,
  // writes no PCM and reports audioBytes -1. `info` may be null.
  static i32 decodeFrame(Mp3Decoder* decoder, const u8* input, i32 size, i16* pcm, Mp3FrameInfo* info) noexcept;

  Mp3Decoder(const Mp3Decoder&) = delete;
  Mp3Decoder& operator=(const Mp3Decoder&) = delete;
  ~Mp3Decoder();

 private:
  Mp3Decoder() = default;
  std::unique_ptr<decoder_state> state_;
};

// Owning handle for callers that prefer RAII.
struct Mp3DecoderDeleter {
  void operator()(Mp3Decoder* decoder) const noexcept { Mp3Decoder::destroy(decoder); }
};
using Mp3DecoderPtr = std::unique_ptr<Mp3Decoder, Mp3DecoderDeleter>;

}  // namespace orv::mp3
