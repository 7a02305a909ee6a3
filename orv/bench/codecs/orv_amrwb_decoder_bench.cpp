// AMR-WB decoding, one 20 ms frame (320 samples at 16 kHz) per iteration,
// cycling through vo-amrwbenc's frames of espeak-ng speech and the DTX
// silence after it (testdata/amrwb/speech_mode*.amr): argument the mode,
// 2 (12.65 kbit/s) or 8 (23.85 kbit/s).
// peer: opencore-amrwb's D_IF_decode, run in the same binary on the same
// frames. Reference figure: 31.5 us per 20 ms.
// Each benchmark first checks that our decoder gives the peer's samples for
// the whole stream.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <opencore-amrwb/dec_if.h>
}

#include "orv_amrwb_decoder.h"

namespace {

using orv::i16;
using orv::i32;
using orv::u8;

std::vector<std::vector<u8>> amrwb_frames(i32 mode) {
  std::vector<std::vector<u8>> frames;
  const std::string path = std::string(ORV_TESTDATA_DIR) + "/amrwb/speech_mode" + std::to_string(mode) + ".amr";
  std::vector<u8> data;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    u8 buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) data.insert(data.end(), buffer, buffer + n);
    std::fclose(f);
  }
  for (std::size_t at = 0; at < data.size();) {
    const std::size_t octets = static_cast<std::size_t>(orv::amrwb_frame_octets(data[at]));
    if (at + octets > data.size()) break;
    frames.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(at),
                        data.begin() + static_cast<std::ptrdiff_t>(at + octets));
    at += octets;
  }
  return frames;
}

struct ours {
  orv::amrwb_decoder* decoder = orv::amrwb_decoder_create();
  ~ours() { orv::amrwb_decoder_destroy(&decoder); }
  void decode(const std::vector<u8>& frame, i16* out) {
    orv::amrwb_decode(&decoder, orv::array_ref<i16>(out, orv::kAmrwbFrameSamples),
                      orv::array_const_ref<u8>(frame.data(), static_cast<i32>(frame.size())),
                      orv::amrwb_frame_indicator::good);
  }
};

struct peer {
  void* decoder = D_IF_init();
  ~peer() { D_IF_exit(decoder); }
  void decode(const std::vector<u8>& frame, i16* out) { D_IF_decode(decoder, frame.data(), out, 0); }
};

bool same_samples(const std::vector<std::vector<u8>>& frames) {
  ours a;
  peer b;
  for (const auto& frame : frames) {
    i16 x[orv::kAmrwbFrameSamples];
    i16 y[orv::kAmrwbFrameSamples];
    a.decode(frame, x);
    b.decode(frame, y);
    if (std::memcmp(x, y, sizeof x) != 0) return false;
  }
  return !frames.empty();
}

template <typename Decoder>
void decode_frames(benchmark::State& state) {
  const auto frames = amrwb_frames(static_cast<i32>(state.range(0)));
  if (!same_samples(frames)) {
    state.SkipWithError("our samples differ from the peer's");
    return;
  }
  Decoder decoder;
  i16 out[orv::kAmrwbFrameSamples];
  std::size_t k = 0;
  for (auto _ : state) {
    decoder.decode(frames[k], out);
    benchmark::DoNotOptimize(out);
    if (++k == frames.size()) k = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_AmrwbDecodeOurs(benchmark::State& state) { decode_frames<ours>(state); }
void BM_AmrwbDecodePeer(benchmark::State& state) { decode_frames<peer>(state); }

BENCHMARK(BM_AmrwbDecodeOurs)->Arg(2)->Arg(8);
BENCHMARK(BM_AmrwbDecodePeer)->Arg(2)->Arg(8);

}  // namespace
