// Strict decimal integer parsing.
// peer: std::from_chars (libstdc++) on the same numbers.
#include <benchmark/benchmark.h>

#include <charconv>
#include <random>
#include <string>
#include <vector>

#include "orv_convert.h"

namespace {

std::vector<std::string> numbers() {
  std::mt19937_64 random(3);
  std::vector<std::string> out;
  for (int i = 0; i < 1024; ++i) out.push_back(std::to_string(static_cast<int64_t>(random()) >> (random() % 63)));
  return out;
}

int64_t expected_sum(const std::vector<std::string>& texts) {
  int64_t sum = 0;
  for (const std::string& t : texts) sum += std::stoll(t);
  return sum;
}

void BM_OrvParseInt(benchmark::State& state) {
  const std::vector<std::string> texts = numbers();
  const int64_t expected = expected_sum(texts);
  for (auto _ : state) {
    int64_t sum = 0;
    for (const std::string& t : texts) {
      orv::i64 value = 0;
      if (orv::parse_int(value, INT64_MIN, INT64_MAX,
                         orv::string_const_ref(t.data(), static_cast<orv::i32>(t.size())))) {
        sum += value;
      }
    }
    if (sum != expected) state.SkipWithError("wrong sum");
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 1024);
}
BENCHMARK(BM_OrvParseInt);

void BM_StdFromChars(benchmark::State& state) {
  const std::vector<std::string> texts = numbers();
  for (auto _ : state) {
    int64_t sum = 0;
    for (const std::string& t : texts) {
      int64_t value = 0;
      if (std::from_chars(t.data(), t.data() + t.size(), value).ec == std::errc()) sum += value;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 1024);
}
BENCHMARK(BM_StdFromChars);

}  // namespace
