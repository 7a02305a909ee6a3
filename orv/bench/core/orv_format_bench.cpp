// The "%{}" format engine and float digits.
// peers: fmt::format (libfmt 9) and snprintf on the same arguments;
// std::to_chars and fmt::format("{}") for shortest float digits,
// fmt::format("{:.3f}") for fixed digits.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>

#include "orv_format.h"

namespace {

// A typical log line: a method name, a text, a number and a pointer.
void BM_OrvFormatLogLine(benchmark::State& state) {
  const orv::string name("orv::network::udp::on_read");
  int value = 0;
  for (auto _ : state) {
    orv::string line = orv::format("%{} - received %{} bytes from %{} (%{})", name, 1350 + (value++ & 7),
                                   "192.0.2.7:5060", static_cast<const void*>(&value));
    benchmark::DoNotOptimize(line.data());
    if (line.size() < 60) state.SkipWithError("short line");
  }
}
BENCHMARK(BM_OrvFormatLogLine);

void BM_FmtFormatLogLine(benchmark::State& state) {
  const std::string name("orv::network::udp::on_read");
  int value = 0;
  for (auto _ : state) {
    std::string line = fmt::format("{} - received {} bytes from {} ({})", name, 1350 + (value++ & 7),
                                   "192.0.2.7:5060", static_cast<const void*>(&value));
    benchmark::DoNotOptimize(line.data());
  }
}
BENCHMARK(BM_FmtFormatLogLine);

void BM_SnprintfLogLine(benchmark::State& state) {
  const char* name = "orv::network::udp::on_read";
  int value = 0;
  char line[256];
  for (auto _ : state) {
    const int n = std::snprintf(line, sizeof line, "%s - received %d bytes from %s (%p)", name, 1350 + (value++ & 7),
                                "192.0.2.7:5060", static_cast<const void*>(&value));
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_SnprintfLogLine);

void BM_OrvFormatIntegers(benchmark::State& state) {
  unsigned counter = 0;
  for (auto _ : state) {
    orv::string s = orv::format("%{} %{08X} %{-6d}|", counter, counter * 2654435761u, static_cast<int>(counter) - 5);
    ++counter;
    benchmark::DoNotOptimize(s.data());
  }
  if (orv::format("%{08X}", 255) != "000000FF") state.SkipWithError("wrong text");
}
BENCHMARK(BM_OrvFormatIntegers);

void BM_FmtFormatIntegers(benchmark::State& state) {
  unsigned counter = 0;
  for (auto _ : state) {
    std::string s = fmt::format("{} {:08X} {:<6d}|", counter, counter * 2654435761u, static_cast<int>(counter) - 5);
    ++counter;
    benchmark::DoNotOptimize(s.data());
  }
}
BENCHMARK(BM_FmtFormatIntegers);

// Values as they appear in logs and JSON: measurements, rates, ratios.
constexpr double kDoubles[] = {0.1, 123.456, 0.0625, 6.02214076e23, 2.718281828459045, 1.0 / 3.0, 100.0, 48000.5};
// The extremes, where the exact arithmetic works on numbers of 1000 bits.
constexpr double kExtremes[] = {1e-300, 5e-324, 1.7976931348623157e308, 2.2250738585072014e-308};

void BM_OrvFormatShortestDouble(benchmark::State& state) {
  std::size_t i = 0;
  for (auto _ : state) {
    orv::string s = orv::format("%{}", kDoubles[i++ & 7]);
    benchmark::DoNotOptimize(s.data());
  }
  if (orv::format("%{}", 0.1) != "1.0e-1") state.SkipWithError("wrong digits");
}
BENCHMARK(BM_OrvFormatShortestDouble);

void BM_ToCharsShortestDouble(benchmark::State& state) {
  std::size_t i = 0;
  char text[64];
  for (auto _ : state) {
    auto result = std::to_chars(text, text + sizeof text, kDoubles[i++ & 7], std::chars_format::scientific);
    benchmark::DoNotOptimize(result.ptr);
  }
}
BENCHMARK(BM_ToCharsShortestDouble);

void BM_FmtFormatShortestDouble(benchmark::State& state) {
  std::size_t i = 0;
  for (auto _ : state) {
    std::string s = fmt::format("{}", kDoubles[i++ & 7]);
    benchmark::DoNotOptimize(s.data());
  }
  if (fmt::format("{}", 0.1) != "0.1") state.SkipWithError("wrong digits");
}
BENCHMARK(BM_FmtFormatShortestDouble);

void BM_OrvFormatShortestExtremeDouble(benchmark::State& state) {
  std::size_t i = 0;
  for (auto _ : state) {
    orv::string s = orv::format("%{}", kExtremes[i++ & 3]);
    benchmark::DoNotOptimize(s.data());
  }
}
BENCHMARK(BM_OrvFormatShortestExtremeDouble);

void BM_ToCharsShortestExtremeDouble(benchmark::State& state) {
  std::size_t i = 0;
  char text[64];
  for (auto _ : state) {
    auto result = std::to_chars(text, text + sizeof text, kExtremes[i++ & 3], std::chars_format::scientific);
    benchmark::DoNotOptimize(result.ptr);
  }
}
BENCHMARK(BM_ToCharsShortestExtremeDouble);

void BM_FmtFormatShortestExtremeDouble(benchmark::State& state) {
  std::size_t i = 0;
  for (auto _ : state) {
    std::string s = fmt::format("{}", kExtremes[i++ & 3]);
    benchmark::DoNotOptimize(s.data());
  }
}
BENCHMARK(BM_FmtFormatShortestExtremeDouble);

void BM_OrvFormatFixedDouble(benchmark::State& state) {
  std::size_t i = 0;
  for (auto _ : state) {
    orv::string s = orv::format("%{.3f}", kDoubles[i++ & 7]);
    benchmark::DoNotOptimize(s.data());
  }
  if (orv::format("%{.3f}", 123.456) != "123.456") state.SkipWithError("wrong digits");
}
BENCHMARK(BM_OrvFormatFixedDouble);

void BM_FmtFormatFixedDouble(benchmark::State& state) {
  std::size_t i = 0;
  for (auto _ : state) {
    std::string s = fmt::format("{:.3f}", kDoubles[i++ & 7]);
    benchmark::DoNotOptimize(s.data());
  }
  if (fmt::format("{:.3f}", 123.456) != "123.456") state.SkipWithError("wrong digits");
}
BENCHMARK(BM_FmtFormatFixedDouble);

void BM_SnprintfFixedDouble(benchmark::State& state) {
  std::size_t i = 0;
  char text[400];
  for (auto _ : state) {
    const int n = std::snprintf(text, sizeof text, "%.3f", kDoubles[i++ & 7]);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_SnprintfFixedDouble);

}  // namespace
