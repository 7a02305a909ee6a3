#include "orv_wav_writer.h"

#include <bit>
#include <cstring>

#include "orv_wav_writer_platform.h"

namespace orv::dsp {
namespace {

// The samples are written as they lie in memory; WAVE wants little-endian.
static_assert(std::endian::native == std::endian::little, "WAV samples are written in memory order");

constexpr u32 kHeaderBytes = 44;
constexpr u64 kRiffSizeOffset = 4;
constexpr u64 kDataSizeOffset = 40;
// The RIFF size of a header whose data size is still 0 would be 36; the
// placeholder is the smaller value a writer that never finishes leaves.
constexpr u32 kPlaceholderRiffSize = 28;
constexpr u16 kFormatPcm = 1;
constexpr u16 kFormatIeeeFloat = 3;

void put16(u8* at, u16 value) {
  at[0] = static_cast<u8>(value);
  at[1] = static_cast<u8>(value >> 8);
}
void put32(u8* at, u32 value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<u8>(value >> (8 * i));
}

bool write_size_at(wav_output& output, u64 offset, u32 value) {
  u8 bytes[4];
  put32(bytes, value);
  return output.seek(offset) && output.write(bytes, sizeof bytes) == sizeof bytes;
}

template <class Sample>
wav_result write_file(const char* path, const Sample* samples, i32 sample_rate, i64 sample_count,
                      i32 channels) {
  // Refuse before creating anything: an existing file stays as it was.
  if (sample_count > 0 && static_cast<u64>(sample_count) > kWavMaxDataBytes / sizeof(Sample))
    return wav_too_large;
  if (path == nullptr) return wav_cannot_open;
  std::unique_ptr<wav_output> output = platform::open_wav_file(path);
  if (!output) return wav_cannot_open;
  return write_wav(*output, samples, sample_rate, sample_count, channels, sizeof(Sample));
}

}  // namespace

wav_result write_wav(wav_output& output, const void* samples, i32 sample_rate, i64 sample_count,
                     i32 channels, i32 bytes_per_sample) {
  const u64 wanted = sample_count > 0 && samples != nullptr
                         ? static_cast<u64>(sample_count) * static_cast<u64>(bytes_per_sample)
                         : 0;
  if (wanted > kWavMaxDataBytes) {
    (void)output.close();
    return wav_too_large;
  }
  const u32 channel_count = static_cast<u32>(channels) & 0xFFFF;
  const u32 block_align = channel_count * static_cast<u32>(bytes_per_sample);

  u8 header[kHeaderBytes];
  std::memcpy(header, "RIFF", 4);
  put32(header + 4, kPlaceholderRiffSize);
  std::memcpy(header + 8, "WAVEfmt ", 8);
  put32(header + 16, 16);
  put16(header + 20, bytes_per_sample == 4 ? kFormatIeeeFloat : kFormatPcm);
  put16(header + 22, static_cast<u16>(channel_count));
  put32(header + 24, static_cast<u32>(sample_rate));
  put32(header + 28, static_cast<u32>(sample_rate) * block_align);
  put16(header + 32, static_cast<u16>(block_align));
  put16(header + 34, static_cast<u16>(8 * bytes_per_sample));
  std::memcpy(header + 36, "data", 4);
  put32(header + 40, 0);

  bool finished = output.write(header, sizeof header) == sizeof header;
  u64 written = 0;
  if (finished && wanted > 0) written = output.write(samples, static_cast<std::size_t>(wanted));
  if (finished) {
    // A short write may leave an odd size; RIFF chunks are padded to even.
    const u64 padding = written & 1;
    if (padding != 0) {
      const u8 zero = 0;
      finished = output.write(&zero, 1) == 1;
    }
    finished = finished && write_size_at(output, kRiffSizeOffset, static_cast<u32>(36 + written + padding)) &&
               write_size_at(output, kDataSizeOffset, static_cast<u32>(written));
  }
  finished = output.close() && finished;

  if (written == 0) return wav_nothing_written;
  if (written < wanted) return wav_short_write;
  return finished ? wav_ok : wav_not_finished;
}

wav_result write_wav_pcm16(const char* path, const i16* samples, i32 sample_rate, i64 sample_count,
                           i32 channels) {
  return write_file(path, samples, sample_rate, sample_count, channels);
}

wav_result write_wav_float32(const char* path, const float* samples, i32 sample_rate, i64 sample_count,
                             i32 channels) {
  return write_file(path, samples, sample_rate, sample_count, channels);
}

}  // namespace orv::dsp
