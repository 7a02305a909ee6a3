// Callback copy and call.
// peer: std::function (libstdc++) holding the same lambda.
#include <benchmark/benchmark.h>

#include <functional>

#include "orv_callback.h"

namespace {

void BM_OrvCallbackCopyCall(benchmark::State& state) {
  long total = 0;
  long* sink = &total;
  int step = 3;
  const orv::callback<void(int)> source = [sink, step](int n) { *sink += n * step; };
  for (auto _ : state) {
    orv::callback<void(int)> copy = source;
    benchmark::DoNotOptimize(&copy);
    copy(1);
  }
  if (total != 3 * static_cast<long>(state.iterations())) state.SkipWithError("wrong total");
}
BENCHMARK(BM_OrvCallbackCopyCall);

void BM_StdFunctionCopyCall(benchmark::State& state) {
  long total = 0;
  long* sink = &total;
  int step = 3;
  const std::function<void(int)> source = [sink, step](int n) { *sink += n * step; };
  for (auto _ : state) {
    std::function<void(int)> copy = source;
    benchmark::DoNotOptimize(&copy);
    copy(1);
  }
  if (total != 3 * static_cast<long>(state.iterations())) state.SkipWithError("wrong total");
}
BENCHMARK(BM_StdFunctionCopyCall);

// A capture too large for std::function's small buffer but within the
// callback's 40 bytes: std::function allocates on every copy.
void BM_OrvCallbackCopyCallLargeCapture(benchmark::State& state) {
  long total = 0;
  long* sink = &total;
  long a = 1, b = 2, c = 3;
  const orv::callback<void(int)> source = [sink, a, b, c](int n) { *sink += n * (a + b + c); };
  for (auto _ : state) {
    orv::callback<void(int)> copy = source;
    benchmark::DoNotOptimize(&copy);
    copy(1);
  }
  if (total != 6 * static_cast<long>(state.iterations())) state.SkipWithError("wrong total");
}
BENCHMARK(BM_OrvCallbackCopyCallLargeCapture);

void BM_StdFunctionCopyCallLargeCapture(benchmark::State& state) {
  long total = 0;
  long* sink = &total;
  long a = 1, b = 2, c = 3;
  const std::function<void(int)> source = [sink, a, b, c](int n) { *sink += n * (a + b + c); };
  for (auto _ : state) {
    std::function<void(int)> copy = source;
    benchmark::DoNotOptimize(&copy);
    copy(1);
  }
  if (total != 6 * static_cast<long>(state.iterations())) state.SkipWithError("wrong total");
}
BENCHMARK(BM_StdFunctionCopyCallLargeCapture);

}  // namespace
