// Sorted array map: building and looking up 1000 string keys.
// peer: std::map<std::string, int> (libstdc++) on the same keys.
#include <benchmark/benchmark.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "orv_array_map.h"
#include "orv_string.h"

namespace {

std::vector<std::string> keys() {
  std::mt19937 random(1);
  std::vector<std::string> out;
  for (int i = 0; i < 1000; ++i) out.push_back("param-" + std::to_string(random() % 100000));
  return out;
}

orv::string_const_ref view(const std::string& s) {
  return orv::string_const_ref(s.data(), static_cast<orv::i32>(s.size()));
}

void BM_ArrayMapBuild(benchmark::State& state) {
  const std::vector<std::string> list = keys();
  const std::size_t expected = std::map<std::string, int>([&] {
                                 std::map<std::string, int> m;
                                 for (const auto& k : list) m[k] = 1;
                                 return m;
                               }())
                                   .size();
  for (auto _ : state) {
    orv::array_map<orv::string, int> m;
    for (const std::string& k : list) m[view(k)] = 1;
    if (static_cast<std::size_t>(m.size()) != expected) state.SkipWithError("wrong size");
    benchmark::DoNotOptimize(m.begin());
  }
}
BENCHMARK(BM_ArrayMapBuild);

void BM_StdMapBuild(benchmark::State& state) {
  const std::vector<std::string> list = keys();
  for (auto _ : state) {
    std::map<std::string, int> m;
    for (const std::string& k : list) m[k] = 1;
    benchmark::DoNotOptimize(m.begin());
  }
}
BENCHMARK(BM_StdMapBuild);

void BM_ArrayMapFind(benchmark::State& state) {
  const std::vector<std::string> list = keys();
  orv::array_map<orv::string, int> m;
  for (std::size_t i = 0; i < list.size(); ++i) m.set(view(list[i]), static_cast<int>(i));
  const int expected = [&] {
    int found = 0;
    for (const auto& k : list) found += m.find(view(k)) != nullptr;
    return found;
  }();
  if (expected != static_cast<int>(list.size())) state.SkipWithError("missing keys");
  for (auto _ : state) {
    int sum = 0;
    for (const std::string& k : list) sum += *m.find(view(k));
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_ArrayMapFind);

void BM_StdMapFind(benchmark::State& state) {
  const std::vector<std::string> list = keys();
  std::map<std::string, int> m;
  for (std::size_t i = 0; i < list.size(); ++i) m[list[i]] = static_cast<int>(i);
  for (auto _ : state) {
    int sum = 0;
    for (const std::string& k : list) sum += m.find(k)->second;
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_StdMapFind);

}  // namespace
