// AMR-WB encoder analysis, one 20 ms frame (320 samples at 16 kHz) per
// iteration over the checked-in espeak-ng clip (testdata/amrwb/speech.pcm):
// down-sampling, 50 Hz high-pass, pre-emphasis, voice activity detection,
// LP analysis, ISPs and ISFs, 46-bit ISF quantisation and the quantised
// filters of the four subframes - the per-frame work outside the
// excitation search.
// peer: vo-amrwbenc's E_IF_encode of a whole frame at 12.65 kbit/s, run in
// the same binary on the same samples; it exposes no single stage, so the
// ratio is our analysis stage against the peer's whole frame. Reference
// figure for the peer's whole frame: 170 us per 20 ms at 23.85 kbit/s.
// The benchmark first checks its VAD decisions on the clip (speech in the
// first 44 frames, none in the rest).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <vo-amrwbenc/enc_if.h>
}

#include "orv_amrwb_encoder_lpc.h"
#include "orv_amrwb_encoder_vad.h"

namespace {

using orv::i16;
using orv::i32;
using orv::u8;
namespace enc = orv::amrwb_enc;

std::vector<i16> amrwb_enc_bench_clip() {
  std::vector<i16> samples;
  const std::string path = std::string(ORV_TESTDATA_DIR) + "/amrwb/speech.pcm";
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    u8 pair[2];
    while (std::fread(pair, 1, 2, f) == 2) samples.push_back(static_cast<i16>(pair[0] | (pair[1] << 8)));
    std::fclose(f);
  }
  return samples;
}

struct amrwb_enc_bench_analysis {
  float decimator[enc::kDecimatorMemory] = {};
  float high_pass[4] = {};
  float emphasis = 0.0f;
  float window[enc::kWindow] = {};
  float isp_old[enc::kOrder];
  i16 isp_q_old[enc::kOrder];
  i16 past[enc::kOrder] = {};
  enc::amrwb_vad_state vad;
  amrwb_enc_bench_analysis() {
    std::memcpy(isp_old, enc::kInitialIsp, sizeof isp_old);
    std::memcpy(isp_q_old, enc::kInitialIspQ, sizeof isp_q_old);
    enc::amrwb_vad_reset(vad);
  }
  // The frame's VAD flag; `a_q` gets the four quantised filters.
  i16 frame(const i16* samples, i16* indices, i16* a_q) {
    float in[320];
    for (int i = 0; i < 320; ++i) in[i] = samples[i];
    std::memmove(window, window + 256, 128 * sizeof(float));
    float* fresh = window + 128;
    enc::decimate_12k8(in, 320, fresh, decimator);
    enc::high_pass_50(fresh, 256, high_pass);
    enc::preemphasis(fresh, 0.68f, 256, emphasis);
    const i16 flag = enc::amrwb_vad(vad, fresh);
    float r[17];
    float a[17];
    enc::autocorrelation(window, r);
    enc::lag_window(r);
    enc::levinson(r, a);
    float isp[16];
    enc::lp_to_isp(a, isp, isp_old);
    float a_sub[4 * 17];
    enc::interpolate_isp(isp_old, isp, a_sub);
    std::memcpy(isp_old, isp, sizeof isp_old);
    float isf[16];
    enc::isp_to_isf(isp, isf);
    i16 isf_q[16];
    i16 isp_q[16];
    enc::quantise_isf_46(isf, past, isf_q, indices, enc::kSurvivors);
    enc::isf_to_isp_q(isf_q, isp_q);
    enc::interpolate_isp_q(isp_q_old, isp_q, a_q);
    std::memcpy(isp_q_old, isp_q, sizeof isp_q_old);
    return flag;
  }
};

bool amrwb_enc_bench_vad_as_expected(const std::vector<i16>& clip) {
  amrwb_enc_bench_analysis analysis;
  std::string decisions;
  i16 indices[7];
  i16 a_q[4 * 17];
  for (std::size_t at = 0; at + 320 <= clip.size(); at += 320) {
    decisions += analysis.frame(clip.data() + at, indices, a_q) != 0 ? '1' : '0';
  }
  return decisions == std::string(44, '1') + std::string(26, '0');
}

void BM_AmrwbEncoderAnalysisOurs(benchmark::State& state) {
  const auto clip = amrwb_enc_bench_clip();
  if (!amrwb_enc_bench_vad_as_expected(clip)) {
    state.SkipWithError("VAD decisions on the clip changed");
    return;
  }
  amrwb_enc_bench_analysis analysis;
  i16 indices[7];
  i16 a_q[4 * 17];
  std::size_t at = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(analysis.frame(clip.data() + at, indices, a_q));
    benchmark::DoNotOptimize(a_q);
    at += 320;
    if (at + 320 > clip.size()) at = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_AmrwbEncoderWholeFramePeer(benchmark::State& state) {
  const auto clip = amrwb_enc_bench_clip();
  void* encoder = E_IF_init();
  u8 out[64];
  std::size_t at = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(E_IF_encode(encoder, static_cast<int>(state.range(0)), clip.data() + at, out, 0));
    at += 320;
    if (at + 320 > clip.size()) at = 0;
  }
  E_IF_exit(encoder);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_AmrwbEncoderAnalysisOurs);
BENCHMARK(BM_AmrwbEncoderWholeFramePeer)->Arg(2)->Arg(8);

}  // namespace
