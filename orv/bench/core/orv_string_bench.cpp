// String append, find and replace_all.
// peer: std::string (libstdc++) on the same inputs.
#include <benchmark/benchmark.h>

#include <string>

#include "orv_string.h"

namespace {

constexpr const char* kWords[] = {"INVITE", " sip:", "alice", "@", "example.com", " SIP/2.0", "\r\n"};

void BM_OrvStringAppend(benchmark::State& state) {
  std::string reference;
  for (int i = 0; i < 64; ++i) reference.append(kWords[i % 7]);
  const orv::i32 expected = static_cast<orv::i32>(reference.size());
  for (auto _ : state) {
    orv::string s;
    for (int i = 0; i < 64; ++i) s.append(kWords[i % 7]);
    benchmark::DoNotOptimize(s.data());
    if (s.size() != expected) state.SkipWithError("wrong size");
  }
}
BENCHMARK(BM_OrvStringAppend);

void BM_StdStringAppend(benchmark::State& state) {
  for (auto _ : state) {
    std::string s;
    for (int i = 0; i < 64; ++i) s.append(kWords[i % 7]);
    benchmark::DoNotOptimize(s.data());
  }
}
BENCHMARK(BM_StdStringAppend);

std::string haystack() {
  std::string text;
  for (int i = 0; i < 200; ++i) text += "Via: SIP/2.0/UDP host" + std::to_string(i) + ";branch=z9hG4bK\r\n";
  return text + "Call-ID: needle@example\r\n";
}

void BM_OrvStringFind(benchmark::State& state) {
  const std::string text = haystack();
  const orv::string s(orv::string_const_ref(text.data(), static_cast<orv::i32>(text.size())));
  const orv::i32 expected = static_cast<orv::i32>(text.find("Call-ID"));
  for (auto _ : state) {
    const orv::i32 at = s.find("Call-ID");
    if (at != expected) state.SkipWithError("wrong position");
    benchmark::DoNotOptimize(at);
  }
}
BENCHMARK(BM_OrvStringFind);

void BM_StdStringFind(benchmark::State& state) {
  const std::string text = haystack();
  for (auto _ : state) benchmark::DoNotOptimize(text.find("Call-ID"));
}
BENCHMARK(BM_StdStringFind);

void BM_OrvStringReplaceAll(benchmark::State& state) {
  const std::string text = haystack();
  const orv::string_const_ref source(text.data(), static_cast<orv::i32>(text.size()));
  for (auto _ : state) {
    orv::string s(source);
    s.replace_all("\r\n", "\n");
    if (s.size() != source.size() - 201) state.SkipWithError("wrong result");
    benchmark::DoNotOptimize(s.data());
  }
}
BENCHMARK(BM_OrvStringReplaceAll);

void BM_StdStringReplaceAll(benchmark::State& state) {
  const std::string text = haystack();
  for (auto _ : state) {
    std::string s(text);
    for (std::size_t at = s.find("\r\n"); at != std::string::npos; at = s.find("\r\n", at + 1)) s.replace(at, 2, "\n");
    benchmark::DoNotOptimize(s.data());
  }
}
BENCHMARK(BM_StdStringReplaceAll);

}  // namespace
