// A ticker tick over 10,000 registered entries.
// peer: a plain std::vector of {period, phase, std::function} walked with
// the closed-form boundary count (two divisions per entry and tick).
#include <benchmark/benchmark.h>

#include <functional>
#include <vector>

#include "orv_message_loop.h"
#include "orv_ticker.h"
#include "orv_time.h"

namespace {

constexpr int kEntries = 10000;
constexpr orv::i64 kStepNanoseconds = 100 * 1000000;

orv::i64 g_counter = 0;
orv::i64 fake_counter() {
  return g_counter;
}

// Entry i has a period of 1 + i % spread ticks: spread 1 calls every entry
// on every tick; spread 300 (up to 30 s, keep-alive periods) calls a few.
int period_ticks(int i, int spread) {
  return 1 + i % spread;
}

void BM_TickerTick(benchmark::State& state) {
  const int spread = static_cast<int>(state.range(0));
  orv::time::hidden::set_performance_counter_source(fake_counter);
  g_counter = 0;
  long total = 0;
  long ticks = 0;
  {
    orv::message_loop loop;
    orv::ticker::user ticker;
    std::vector<orv::auto_ptr<orv::ticker::entry>> entries;
    for (int i = 0; i < kEntries; ++i) {
      entries.push_back(ticker->add(
          ORV_HERE, [&total](int n) { total += n; }, period_ticks(i, spread) * 100));
    }
    for (auto _ : state) {
      g_counter += kStepNanoseconds;
      ticker->on_tick();
      ++ticks;
    }
  }
  orv::time::hidden::set_performance_counter_source(nullptr);
  // Every entry of period p fires floor((ticks + phase) / p) times: count
  // the same with the plain formula.
  long expected = 0;
  for (int i = 0; i < kEntries; ++i) {
    const long p = period_ticks(i, spread);
    const long phase = i % p;
    expected += (ticks + phase) / p;
  }
  if (total != expected) state.SkipWithError("wrong call count");
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_TickerTick)->Arg(1)->Arg(300);

void BM_PlainVectorTick(benchmark::State& state) {
  const int spread = static_cast<int>(state.range(0));
  struct entry {
    unsigned period;
    unsigned phase;
    std::function<void(int)> call;
  };
  long total = 0;
  std::vector<entry> entries;
  for (int i = 0; i < kEntries; ++i) {
    const unsigned p = static_cast<unsigned>(period_ticks(i, spread));
    entries.push_back({p, static_cast<unsigned>(i) % p, [&total](int n) { total += n; }});
  }
  unsigned last = 0;
  long ticks = 0;
  for (auto _ : state) {
    const unsigned now = last + 1;
    for (const entry& e : entries) {
      const unsigned first = (e.period - e.phase % e.period) % e.period;
      auto up_to = [&](unsigned index) { return index < first ? 0u : (index - first) / e.period + 1; };
      const unsigned count = up_to(now) - up_to(last);
      if (count > 0) e.call(static_cast<int>(count));
    }
    last = now;
    ++ticks;
  }
  long expected = 0;
  for (int i = 0; i < kEntries; ++i) {
    const long p = period_ticks(i, spread);
    expected += (ticks + i % p) / p;
  }
  if (total != expected) state.SkipWithError("wrong call count");
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_PlainVectorTick)->Arg(1)->Arg(300);

}  // namespace
