// AMR-WB encoding, one 20 ms frame (320 samples at 16 kHz) per iteration,
// cycling through 1.4 s of espeak-ng speech and faint noise
// (testdata/amrwb/speech.pcm), DTX off: argument the mode, 2 (12.65 kbit/s)
// or 8 (23.85 kbit/s).
// peer: vo-amrwbenc's E_IF_encode, run in the same binary on the same
// samples. Reference figure: 170 us per 20 ms at 23.85 kbit/s.
// Each benchmark first checks that the encoder's frames of the whole clip
// have the mode's header and length and that opencore-amrwb decodes them
// to the speech (segmental SNR above 3 dB).
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

extern "C" {
#include <opencore-amrwb/dec_if.h>
#include <vo-amrwbenc/enc_if.h>
}

#include "orv_amrwb_encoder.h"
#include "orv_codec_bench_input.h"

namespace {

using orv::i16;
using orv::i32;
using orv::u8;

constexpr i32 kFrame = orv::kAmrwbFrameSamples;

struct ours {
  orv::amrwb_encoder* encoder = orv::amrwb_encoder_create();
  ~ours() { orv::amrwb_encoder_destroy(&encoder); }
  i32 encode(const i16* in, i32 mode, u8* out) {
    i16 frame[kFrame];
    std::copy(in, in + kFrame, frame);
    return orv::amrwb_encode(&encoder, orv::array_ref<u8>(out, 61), orv::array_ref<i16>(frame, kFrame),
                             static_cast<orv::u16>(mode), 0);
  }
};

struct peer {
  void* encoder = E_IF_init();
  ~peer() { E_IF_exit(encoder); }
  i32 encode(const i16* in, i32 mode, u8* out) { return E_IF_encode(encoder, mode, in, out, 0); }
};

template <typename Encoder>
bool codes_the_clip(const std::vector<i16>& clip, i32 mode) {
  Encoder encoder;
  void* decoder = D_IF_init();
  double snr = 0.0;
  i32 segments = 0;
  bool valid = !clip.empty();
  std::vector<i16> decoded(clip.size());
  for (std::size_t at = 0; at < clip.size(); at += kFrame) {
    u8 frame[64] = {};
    const i32 octets = encoder.encode(clip.data() + at, mode, frame);
    valid = valid && frame[0] == 0x04 + 8 * mode && octets == orv::amrwb_frame_octets(frame[0]);
    D_IF_decode(decoder, frame, decoded.data() + at, 0);
  }
  D_IF_exit(decoder);
  // The decoder's output lags the input; compare at the best lag.
  std::size_t delay = 0;
  double best = -1e300;
  for (std::size_t d = 0; d <= 200; ++d) {
    double sum = 0.0;
    for (std::size_t i = 0; i + d < clip.size(); ++i) sum += static_cast<double>(clip[i]) * decoded[i + d];
    if (sum > best) {
      best = sum;
      delay = d;
    }
  }
  for (std::size_t at = 0; at + kFrame + delay <= clip.size(); at += kFrame) {
    double signal = 0.0;
    double noise = 0.0;
    for (std::size_t i = at; i < at + kFrame; ++i) {
      signal += static_cast<double>(clip[i]) * clip[i];
      noise += std::pow(static_cast<double>(clip[i]) - decoded[i + delay], 2.0);
    }
    if (signal < 1e6) continue;
    snr += 10.0 * std::log10(signal / (noise + 1.0));
    ++segments;
  }
  return valid && segments > 0 && snr / segments > 3.0;
}

template <typename Encoder>
void encode_frames(benchmark::State& state) {
  const i32 mode = static_cast<i32>(state.range(0));
  const std::vector<i16> clip = orv_bench::read_pcm_frames("amrwb/speech.pcm", kFrame);
  if (!codes_the_clip<Encoder>(clip, mode)) {
    state.SkipWithError("the frames are not valid speech of the mode");
    return;
  }
  Encoder encoder;
  u8 out[64];
  std::size_t at = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(encoder.encode(clip.data() + at, mode, out));
    benchmark::DoNotOptimize(out);
    at += kFrame;
    if (at == clip.size()) at = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_AmrwbEncodeOurs(benchmark::State& state) { encode_frames<ours>(state); }
void BM_AmrwbEncodePeer(benchmark::State& state) { encode_frames<peer>(state); }

BENCHMARK(BM_AmrwbEncodeOurs)->Arg(2)->Arg(8);
BENCHMARK(BM_AmrwbEncodePeer)->Arg(2)->Arg(8);

}  // namespace
