// orv_wav_writer.h: writes a whole buffer of interleaved samples as a RIFF
// WAVE file, 16-bit PCM (format tag 1) or 32-bit IEEE float (format tag 3);
// the voice unit's diagnostic recorders dump their buffers with it.
// The file is a standard 44-byte canonical header followed by the samples:
// "RIFF", size, "WAVE", a 16-byte "fmt " chunk, "data", size, samples.
// The header is written first with placeholder sizes and rewritten once the
// samples are out, so a file whose data went out only in part still holds a
// valid header describing exactly what was written.
// Owns: nothing between calls; each call opens, writes and closes its file.
// Thread: thread-safe (no shared state).
// Errors: reported through the result, never thrown.
#pragma once

#include <cstddef>

#include "orv_types.h"

namespace orv::dsp {

enum wav_result : int {
  wav_ok = 0,
  // The path is missing or the file cannot be created.
  wav_cannot_open = 1,
  // There were no samples (or no buffer), or the write wrote nothing.
  wav_nothing_written = 2,
  // The samples were written only in part; the header describes that part.
  wav_short_write = 3,
  // The samples went out but the header could not be completed or the file
  // could not be flushed and closed: the file is not to be trusted.
  wav_not_finished = 4,
  // More than 4 GiB - 44 bytes of samples: the 32-bit RIFF sizes cannot
  // describe them. Nothing is created.
  wav_too_large = 5,
};

// The largest data chunk a canonical header describes.
inline constexpr u64 kWavMaxDataBytes = 0xFFFFFFFFull - 44;

// `path` is UTF-8 (the file is created or truncated); `sample_count` counts
// samples over all channels.
[[nodiscard]] wav_result write_wav_pcm16(const char* path, const i16* samples, i32 sample_rate,
                                         i64 sample_count, i32 channels);
[[nodiscard]] wav_result write_wav_float32(const char* path, const float* samples, i32 sample_rate,
                                           i64 sample_count, i32 channels);

// The destination of a writer: the file functions by default, anything in
// tests.
class wav_output {
 public:
  virtual ~wav_output() = default;
  // Returns the number of bytes written (less than asked on failure).
  virtual std::size_t write(const void* data, std::size_t size) = 0;
  // Moves to an absolute offset; false on failure.
  virtual bool seek(u64 offset) = 0;
  // Flushes and closes; false when anything written was lost.
  virtual bool close() = 0;
};

// The writer over an opened output, as the two functions use it: the header
// with placeholder sizes, the samples in one write, the padding byte of an
// odd data size, then both sizes rewritten and the output closed (also after
// a failure). `bytes_per_sample` is 2 (format tag 1) or 4 (format tag 3).
[[nodiscard]] wav_result write_wav(wav_output& output, const void* samples, i32 sample_rate,
                                   i64 sample_count, i32 channels, i32 bytes_per_sample);

}  // namespace orv::dsp
