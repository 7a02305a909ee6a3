// Array push_back and insert: the price of the growth rule and of wiping
// released storage.
// peer: std::vector (libstdc++) on the same inputs.
#include <benchmark/benchmark.h>

#include <vector>

#include "orv_array.h"

namespace {

void BM_OrvArrayPushBack(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    orv::array<int> a;
    for (int i = 0; i < n; ++i) a.push_back(i);
    if (a.size() != n || a[n - 1] != n - 1) state.SkipWithError("wrong contents");
    benchmark::DoNotOptimize(a.data());
  }
}
BENCHMARK(BM_OrvArrayPushBack)->Arg(16)->Arg(1024)->Arg(65536);

void BM_StdVectorPushBack(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::vector<int> v;
    for (int i = 0; i < n; ++i) v.push_back(i);
    benchmark::DoNotOptimize(v.data());
  }
}
BENCHMARK(BM_StdVectorPushBack)->Arg(16)->Arg(1024)->Arg(65536);

void BM_OrvArrayInsertFront(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    orv::array<int> a;
    for (int i = 0; i < n; ++i) a.insert(0, i);
    if (a[0] != n - 1) state.SkipWithError("wrong contents");
    benchmark::DoNotOptimize(a.data());
  }
}
BENCHMARK(BM_OrvArrayInsertFront)->Arg(16)->Arg(1024);

void BM_StdVectorInsertFront(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::vector<int> v;
    for (int i = 0; i < n; ++i) v.insert(v.begin(), i);
    benchmark::DoNotOptimize(v.data());
  }
}
BENCHMARK(BM_StdVectorInsertFront)->Arg(16)->Arg(1024);

}  // namespace
