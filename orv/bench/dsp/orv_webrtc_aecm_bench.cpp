// Echo cancellation of one 10 ms block at 16 kHz (far-end block buffered,
// near-end block processed), per block: 0 the wrapper (block queues, taps
// off), 1 webrtc-audio-processing's AECM called directly.
// peer: the library itself (WebRtcAecm_BufferFarend + WebRtcAecm_Process),
// on the same noise with a 100 ms delayed echo; the ratio is the wrapper's
// overhead. Each run checks once that the output is not silent.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "orv_webrtc_aecm.h"
#include "orv_webrtc_aecm_library.h"

namespace {

constexpr int kRate = 16000;
constexpr int kBlock = 160;
constexpr int kBlocks = 200;

struct signals {
  std::vector<int16_t> far, near;
  signals() {
    std::mt19937 random(1);
    std::normal_distribution<double> gauss(0, 3000);
    for (int i = 0; i < kBlock * kBlocks; ++i) far.push_back(static_cast<int16_t>(gauss(random)));
    for (int i = 0; i < kBlock * kBlocks; ++i) near.push_back(i >= 1600 ? static_cast<int16_t>(far[i - 1600] / 2) : 0);
  }
};

void BM_Aecm(benchmark::State& state) {
  static const signals input;
  const bool direct = state.range(0) == 1;
  orv::WebRTC::AECM wrapper(kRate, false);
  wrapper.configureEchoMode(3);
  void* library = WebRtcAecm_Create();
  WebRtcAecm_Init(library, kRate);
  WebRtcAecm_set_config(library, AecmConfig{1, 3});
  orv::buffer<int16_t> out;
  std::vector<int16_t> block(kBlock);
  int b = 0;
  bool checked = false;
  for (auto _ : state) {
    const int16_t* far = input.far.data() + b * kBlock;
    const int16_t* near = input.near.data() + b * kBlock;
    const int16_t* result;
    if (direct) {
      WebRtcAecm_BufferFarend(library, far, kBlock);
      WebRtcAecm_Process(library, near, nullptr, block.data(), kBlock, 100);
      result = block.data();
    } else {
      wrapper.bufferSpeaker(far, kBlock);
      wrapper.process(near, kBlock, nullptr, 0, out, 100, nullptr);
      result = out.data();
    }
    benchmark::DoNotOptimize(result);
    if (!checked && b == 20) {
      long energy = 0;
      for (int i = 0; i < kBlock; ++i) energy += std::abs(result[i]);
      if (energy == 0) state.SkipWithError("silent output");
      checked = true;
    }
    b = (b + 1) % kBlocks;
  }
  WebRtcAecm_Free(library);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Aecm)->Arg(0)->Arg(1);

}  // namespace
