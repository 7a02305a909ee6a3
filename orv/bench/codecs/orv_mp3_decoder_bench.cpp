// MP3 decoding: one iteration decodes a whole lame-encoded file (MPEG-1
// joint stereo 128 kbit/s, 44.1 kHz, 6 frames) with a fresh decoder; the
// counter x_realtime is seconds of audio per second of decoding.
// peers: libmpg123 (mpg123_open_feed / mpg123_decode, 16-bit output) and
// libmad (mad_stream / mad_frame / mad_synth, fixed point, output left in
// its 28-bit fixed-point form), run in the same binary on the same bytes.
#include <benchmark/benchmark.h>
#include <mad.h>
#include <mpg123.h>

#include <cstdio>
#include <string>
#include <vector>

#include "orv_mp3_decoder.h"

namespace {

const std::string& file_bytes() {
  static const std::string bytes = [] {
    std::string out;
    const std::string path = std::string(ORV_TESTDATA_DIR) + "/fuzz/orv_mp3_decoder_fuzz/mpeg1_joint_stereo.mp3";
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
      char buffer[4096];
      std::size_t n = 0;
      while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, n);
      std::fclose(f);
    }
    return out;
  }();
  return bytes;
}

long decode_ours(const std::string& bytes, std::vector<orv::i16>& pcm) {
  orv::mp3::Mp3DecoderPtr decoder(orv::mp3::Mp3Decoder::create());
  const auto* data = reinterpret_cast<const orv::u8*>(bytes.data());
  const int size = static_cast<int>(bytes.size());
  int at = 0;
  long samples = 0;
  while (size - at >= 4) {
    orv::mp3::Mp3FrameInfo info;
    const int used = orv::mp3::Mp3Decoder::decodeFrame(decoder.get(), data + at, size - at, pcm.data(), &info);
    if (used == 0) {
      at += 4;
      continue;
    }
    if (info.audioBytes > 0) samples += info.audioBytes / 2 / info.channels;
    at += used;
  }
  return samples;
}

long decode_mpg123(const std::string& bytes, std::vector<orv::i16>& pcm) {
  mpg123_handle* h = mpg123_new(nullptr, nullptr);
  mpg123_param(h, MPG123_ADD_FLAGS, MPG123_QUIET | MPG123_IGNORE_INFOFRAME, 0);
  mpg123_format_none(h);
  mpg123_format(h, 44100, MPG123_STEREO, MPG123_ENC_SIGNED_16);
  mpg123_open_feed(h);
  long samples = 0;
  std::size_t done = 0;
  int result = mpg123_decode(h, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                             reinterpret_cast<unsigned char*>(pcm.data()), pcm.size() * 2, &done);
  for (;;) {
    samples += static_cast<long>(done / 4);
    if (result == MPG123_ERR || result == MPG123_NEED_MORE) break;
    result = mpg123_decode(h, nullptr, 0, reinterpret_cast<unsigned char*>(pcm.data()), pcm.size() * 2, &done);
  }
  mpg123_delete(h);
  return samples;
}

long decode_mad(const std::string& bytes) {
  mad_stream stream;
  mad_frame frame;
  mad_synth synth;
  mad_stream_init(&stream);
  mad_frame_init(&frame);
  mad_synth_init(&synth);
  std::string padded = bytes + std::string(MAD_BUFFER_GUARD, '\0');
  mad_stream_buffer(&stream, reinterpret_cast<const unsigned char*>(padded.data()), padded.size());
  long samples = 0;
  for (;;) {
    if (mad_frame_decode(&frame, &stream) != 0) {
      if (MAD_RECOVERABLE(stream.error)) continue;
      break;
    }
    mad_synth_frame(&synth, &frame);
    samples += synth.pcm.length;
    benchmark::DoNotOptimize(synth.pcm.samples[0][0]);
  }
  mad_synth_finish(&synth);
  mad_frame_finish(&frame);
  mad_stream_finish(&stream);
  return samples;
}

void set_counters(benchmark::State& state, long samples) {
  const double seconds = static_cast<double>(samples) / 44100.0;
  state.counters["x_realtime"] =
      benchmark::Counter(seconds, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Mp3Decode_Ours(benchmark::State& state) {
  const std::string& bytes = file_bytes();
  std::vector<orv::i16> pcm(orv::mp3::Mp3Decoder::kMaxSamples);
  const long samples = decode_ours(bytes, pcm);
  if (samples < 1152 * 4) state.SkipWithError("decoded too little");
  for (auto _ : state) benchmark::DoNotOptimize(decode_ours(bytes, pcm));
  set_counters(state, samples);
}
BENCHMARK(BM_Mp3Decode_Ours);

void BM_Mp3Decode_Mpg123(benchmark::State& state) {
  const std::string& bytes = file_bytes();
  std::vector<orv::i16> pcm(1 << 16);
  const long samples = decode_mpg123(bytes, pcm);
  if (samples < 1152 * 4) state.SkipWithError("decoded too little");
  for (auto _ : state) benchmark::DoNotOptimize(decode_mpg123(bytes, pcm));
  set_counters(state, samples);
}
BENCHMARK(BM_Mp3Decode_Mpg123);

void BM_Mp3Decode_Mad(benchmark::State& state) {
  const std::string& bytes = file_bytes();
  const long samples = decode_mad(bytes);
  if (samples < 1152 * 4) state.SkipWithError("decoded too little");
  for (auto _ : state) benchmark::DoNotOptimize(decode_mad(bytes));
  set_counters(state, samples);
}
BENCHMARK(BM_Mp3Decode_Mad);

}  // namespace
