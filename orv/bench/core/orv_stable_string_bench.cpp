// Interning recurring names from 1 and 8 threads.
// peer: std::unordered_set<std::string> behind one mutex (a plain global
// intern table) on the same names.
#include <benchmark/benchmark.h>

#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "orv_stable_string.h"

namespace {

// 256 header-like names, each interned over and over.
const std::vector<std::string>& names() {
  static const std::vector<std::string> list = [] {
    std::vector<std::string> out;
    for (int i = 0; i < 256; ++i) out.push_back("X-Header-Name-" + std::to_string(i * 7919));
    return out;
  }();
  return list;
}

void BM_OrvIntern(benchmark::State& state) {
  const std::vector<std::string>& list = names();
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 31;
  for (auto _ : state) {
    const std::string& name = list[i++ % list.size()];
    const orv::stable_string value(orv::string_const_ref(name.data(), static_cast<orv::i32>(name.size())));
    if (value.size() != static_cast<orv::i32>(name.size())) state.SkipWithError("wrong text");
    benchmark::DoNotOptimize(value.data());
  }
}
BENCHMARK(BM_OrvIntern)->Threads(1)->Threads(8);

std::mutex g_table_lock;
std::unordered_set<std::string> g_table;

void BM_MutexSetIntern(benchmark::State& state) {
  const std::vector<std::string>& list = names();
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 31;
  for (auto _ : state) {
    const std::string& name = list[i++ % list.size()];
    const std::string* interned;
    {
      std::lock_guard<std::mutex> guard(g_table_lock);
      interned = &*g_table.insert(name).first;
    }
    benchmark::DoNotOptimize(interned);
  }
}
BENCHMARK(BM_MutexSetIntern)->Threads(1)->Threads(8);

}  // namespace
