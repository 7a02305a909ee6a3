// Sample-rate conversion 48 -> 16 kHz and 44.1 -> 48 kHz of float samples
// in 10 ms blocks, per input sample: 0 ours (Kaiser polyphase, 80 dB
// design), 1 speexdsp quality 5, 2 speexdsp quality 10, 3 soxr HQ, 4
// libsamplerate SRC_SINC_MEDIUM_QUALITY.
// peers: speexdsp speex_resampler_process_float, soxr_process,
// libsamplerate src_process, in the same binary on the same 1 kHz tone.
// Each run checks once that the tone keeps its level (within 0.5 dB).
#include <benchmark/benchmark.h>

#include <samplerate.h>
#include <soxr.h>
#include <speex/speex_resampler.h>

#include <cmath>
#include <vector>

#include "orv_sample_rate_converter.h"

namespace {

class converter {
 public:
  converter(int impl, int from, int to) : impl_(impl) {
    int error = 0;
    switch (impl) {
      case 0:
        ours_ = orv::dsp::sample_rate_converter(orv::dsp::rate_ratio(to, from));
        break;
      case 1:
      case 2:
        speex_ = speex_resampler_init(1, static_cast<spx_uint32_t>(from), static_cast<spx_uint32_t>(to),
                                      impl == 1 ? 5 : 10, &error);
        speex_resampler_skip_zeros(speex_);
        break;
      case 3: {
        const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
        soxr_error_t soxr_error = nullptr;
        soxr_ = soxr_create(from, to, 1, &soxr_error, nullptr, &quality, nullptr);
        break;
      }
      default:
        src_ = src_new(SRC_SINC_MEDIUM_QUALITY, 1, &error);
        ratio_ = static_cast<double>(to) / from;
    }
  }
  ~converter() {
    if (speex_ != nullptr) speex_resampler_destroy(speex_);
    if (soxr_ != nullptr) soxr_delete(soxr_);
    if (src_ != nullptr) src_delete(src_);
  }
  converter(const converter&) = delete;
  converter& operator=(const converter&) = delete;

  // Converts the block; returns the samples written.
  int run(const float* in, int count, float* out, int room) {
    switch (impl_) {
      case 0:
        return ours_.process(orv::array_ref<float>(out, ours_.output_size_for(count) < room ? ours_.output_size_for(count) : room),
                             orv::array_const_ref<float>(in, count));
      case 1:
      case 2: {
        spx_uint32_t in_len = static_cast<spx_uint32_t>(count), out_len = static_cast<spx_uint32_t>(room);
        speex_resampler_process_float(speex_, 0, in, &in_len, out, &out_len);
        return static_cast<int>(out_len);
      }
      case 3: {
        size_t done_in = 0, done_out = 0;
        soxr_process(soxr_, in, static_cast<size_t>(count), &done_in, out, static_cast<size_t>(room), &done_out);
        return static_cast<int>(done_out);
      }
      default: {
        SRC_DATA data{};
        data.data_in = in;
        data.data_out = out;
        data.input_frames = count;
        data.output_frames = room;
        data.src_ratio = ratio_;
        src_process(src_, &data);
        return static_cast<int>(data.output_frames_gen);
      }
    }
  }

 private:
  int impl_;
  orv::dsp::sample_rate_converter ours_;
  SpeexResamplerState* speex_ = nullptr;
  soxr_t soxr_ = nullptr;
  SRC_STATE* src_ = nullptr;
  double ratio_ = 1;
};

void BM_Resample(benchmark::State& state) {
  const int impl = static_cast<int>(state.range(0));
  const int from = static_cast<int>(state.range(1));
  const int to = static_cast<int>(state.range(2));
  const int block = from / 100;
  std::vector<float> in(static_cast<std::size_t>(from));  // one second of 1 kHz at -6 dBFS
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 1000 * i / from));
  std::vector<float> out(static_cast<std::size_t>(block * 2 + 64));

  {
    converter check(impl, from, to);
    double sum = 0;
    long count = 0;
    for (int at = 0; at + block <= from; at += block) {
      const int n = check.run(in.data() + at, block, out.data(), static_cast<int>(out.size()));
      if (at < from / 4) continue;  // past every filter's start-up
      for (int i = 0; i < n; ++i) sum += static_cast<double>(out[static_cast<std::size_t>(i)]) * out[static_cast<std::size_t>(i)];
      count += n;
    }
    const double level = 20 * std::log10(std::sqrt(sum / static_cast<double>(count)) / (0.5 / std::sqrt(2.0)));
    if (count == 0 || std::fabs(level) > 0.5) {
      state.SkipWithError("the tone's level changed");
      return;
    }
  }

  converter timed(impl, from, to);
  int at = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(timed.run(in.data() + at, block, out.data(), static_cast<int>(out.size())));
    at = (at + block) % from;
  }
  state.SetItemsProcessed(state.iterations() * block);
  static const char* const names[] = {"ours", "speexdsp q5", "speexdsp q10", "soxr HQ", "libsamplerate sinc medium"};
  state.SetLabel(names[impl]);
}
BENCHMARK(BM_Resample)->ArgsProduct({{0, 1, 2, 3, 4}, {48000}, {16000}});
BENCHMARK(BM_Resample)->ArgsProduct({{0, 1, 2, 3, 4}, {44100}, {48000}});

}  // namespace
