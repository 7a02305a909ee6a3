// The jitter buffer on the audio path: one put() and one get() per 20 ms
// packet in steady state, on a seeded trace of 160-byte packets arriving with
// adjacent pairs swapped now and then. 0 ours, 1 speexdsp.
// peer: speexdsp jitter_buffer_put / jitter_buffer_get (with
// jitter_buffer_tick per frame), the same trace, the same binary.
// Each run checks once that at least 95% of the packets play, and reports
// the heap allocations per packet in its counters (counted through malloc
// in builds without AddressSanitizer, whose allocator cannot be wrapped).
// Ours must allocate nothing in steady state.
#include <benchmark/benchmark.h>

#include <speex/speex_jitter.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <vector>

#include "Rtp_AdaptiveJitterBuffer.h"

#if defined(__SANITIZE_ADDRESS__)
#define SIPLIB_BENCH_COUNTS_MALLOC 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SIPLIB_BENCH_COUNTS_MALLOC 0
#endif
#endif
#ifndef SIPLIB_BENCH_COUNTS_MALLOC
#define SIPLIB_BENCH_COUNTS_MALLOC 1
#endif

namespace {
std::atomic<long> g_mallocs{0};
}  // namespace

#if SIPLIB_BENCH_COUNTS_MALLOC
// glibc's allocator entry points; the wrappers below count every call.
extern "C" void* __libc_malloc(std::size_t size);
extern "C" void* __libc_calloc(std::size_t count, std::size_t size);
extern "C" void* __libc_realloc(void* block, std::size_t size);
extern "C" void* malloc(std::size_t size) {
  g_mallocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}
extern "C" void* calloc(std::size_t count, std::size_t size) {
  g_mallocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(count, size);
}
extern "C" void* realloc(void* block, std::size_t size) {
  g_mallocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(block, size);
}
#endif

namespace {

using orv::u32;
using orv::u8;

constexpr u32 kFrame = 160;
constexpr int kTrace = 4096;

struct TracePacket {
  u32 sequence;
};

// Arrival order: 1, 2, 3 ... with 5% of adjacent pairs swapped.
const std::vector<TracePacket>& trace() {
  static const std::vector<TracePacket> packets = [] {
    std::vector<TracePacket> out;
    std::mt19937 random(2026);
    for (u32 i = 0; i < kTrace; ++i) out.push_back({i});
    for (int i = 0; i + 1 < kTrace; ++i) {
      if (random() % 20 == 0) {
        std::swap(out[static_cast<std::size_t>(i)], out[static_cast<std::size_t>(i) + 1]);
        ++i;
      }
    }
    return out;
  }();
  return packets;
}

class Ours {
 public:
  Ours() : m_buffer(m_slot, {8000, 8000, 2 * kFrame, 20 * kFrame}) {
    m_slot.install(orv::auto_ptr<Rtp::Private::Rtcp::LossStatistics>(new Rtp::Private::Rtcp::LossStatistics(1, 20)));
  }
  // Returns whether a packet played.
  bool step(u32 sequence, const u8* payload) {
    m_buffer.put(orv::array_const_ref<u8>(payload, 160), 0, sequence * kFrame, kFrame, sequence);
    u32 status = 0;
    return m_buffer.get(status) != nullptr;
  }

 private:
  Rtp::Private::Rtcp::LossStatisticsSlot m_slot;
  Rtp::AdaptiveJitterBuffer m_buffer;
};

class Speex {
 public:
  Speex() : m_jitter(jitter_buffer_init(static_cast<int>(kFrame))) {}
  ~Speex() { jitter_buffer_destroy(m_jitter); }
  Speex(const Speex&) = delete;
  Speex& operator=(const Speex&) = delete;

  bool step(u32 sequence, const u8* payload) {
    JitterBufferPacket in{};
    in.data = reinterpret_cast<char*>(const_cast<u8*>(payload));
    in.len = 160;
    in.timestamp = sequence * kFrame;
    in.span = kFrame;
    in.sequence = static_cast<spx_uint16_t>(sequence);
    jitter_buffer_put(m_jitter, &in);
    JitterBufferPacket out{};
    out.data = m_out;
    out.len = sizeof m_out;
    const int result = jitter_buffer_get(m_jitter, &out, static_cast<spx_int32_t>(kFrame), nullptr);
    jitter_buffer_tick(m_jitter);
    return result == JITTER_BUFFER_OK;
  }

 private:
  JitterBuffer* m_jitter;
  char m_out[2048];
};

template <class Buffer>
void run(benchmark::State& state, const char* label) {
  const std::vector<TracePacket>& packets = trace();
  u8 payload[160] = {};
  {
    Buffer check;
    int played = 0;
    for (int i = 0; i < kTrace; ++i) played += check.step(packets[static_cast<std::size_t>(i)].sequence + 1, payload) ? 1 : 0;
    if (played < kTrace * 95 / 100) {
      state.SkipWithError("fewer than 95% of the packets played");
      return;
    }
  }
  Buffer timed;
  u32 base = 1;
  // Warm up: one pass of the trace fills the buffer and its spare records.
  for (int i = 0; i < kTrace; ++i) (void)timed.step(base + packets[static_cast<std::size_t>(i)].sequence, payload);
  base += kTrace;
  int at = 0;
  const long mallocsBefore = g_mallocs.load(std::memory_order_relaxed);
  for (auto _ : state) {
    benchmark::DoNotOptimize(timed.step(base + packets[static_cast<std::size_t>(at)].sequence, payload));
    if (++at == kTrace) {
      at = 0;
      base += kTrace;
    }
  }
  const long mallocs = g_mallocs.load(std::memory_order_relaxed) - mallocsBefore;
  state.counters["mallocs_per_packet"] =
      SIPLIB_BENCH_COUNTS_MALLOC ? static_cast<double>(mallocs) / static_cast<double>(state.iterations()) : -1;
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(label);
}

void BM_JitterBufferPutGet(benchmark::State& state) {
  if (state.range(0) == 0) {
    run<Ours>(state, "ours");
    if (SIPLIB_BENCH_COUNTS_MALLOC && state.counters["mallocs_per_packet"] != 0) {
      state.SkipWithError("the steady state allocated");
    }
  } else {
    run<Speex>(state, "speexdsp");
  }
}
BENCHMARK(BM_JitterBufferPutGet)->Arg(0)->Arg(1);

}  // namespace
