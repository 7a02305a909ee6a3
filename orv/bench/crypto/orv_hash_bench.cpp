// Digest throughput over 16 KiB messages (and 64-byte messages, where the
// padding block dominates), on the portable path (arg 0) and with the SHA
// extensions (arg 1, skipped on processors without them).
// peer: OpenSSL 3 `openssl speed -evp md5 / sha1 / sha256 / sha512` on the same
// machine (its 16384- and 64-byte columns).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "orv_cpu.h"
#include "orv_hash_md5.h"
#include "orv_hash_sha1.h"
#include "orv_hash_sha2.h"

namespace {

std::string hex(orv::array_const_ref<orv::u8> bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (const orv::u8 b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

// Selects the path; false (and the benchmark skipped) when the processor
// lacks the instructions.
bool select_path(benchmark::State& state) {
  const bool accelerated = state.range(0) != 0;
  if (accelerated && !orv::cpu::processor_has_sha()) {
    state.SkipWithError("no SHA extensions on this processor");
    return false;
  }
  orv::cpu::set_acceleration(accelerated ? orv::cpu::acceleration::automatic : orv::cpu::acceleration::portable_only);
  state.SetLabel(accelerated ? "accelerated" : "portable");
  return true;
}

// The digests of 64 and 16384 zero bytes (Python hashlib).
struct zeros_digests {
  const char* of_64;
  const char* of_16384;
};

template <class Engine>
void run_digest(benchmark::State& state, zeros_digests expected) {
  if (!select_path(state)) return;
  const std::size_t size = static_cast<std::size_t>(state.range(1));
  const std::vector<orv::u8> message(size, 0);
  const orv::array_const_ref<orv::u8> view(message.data(), static_cast<orv::i32>(size));
  Engine engine;
  if (hex(engine.put(view).finish().ref()) != (size == 64 ? expected.of_64 : expected.of_16384)) {
    state.SkipWithError("wrong digest");
    return;
  }
  for (auto _ : state) {
    const auto digest = engine.put(view).finish();
    benchmark::DoNotOptimize(digest.bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  orv::cpu::set_acceleration(orv::cpu::acceleration::automatic);
}

void BM_Md5(benchmark::State& state) {
  run_digest<orv::hash::md5::computer_optimized>(
      state, {"3b5d3c7d207e37dceeedd301e35e2e58", "ce338fe6899778aacfc28414f2d9498b"});
}
void BM_Sha1(benchmark::State& state) {
  run_digest<orv::hash::sha1::computer_optimized>(
      state, {"c8d7d0ef0eedfa82d2ea1aa592845b9a6d4b02b7", "897256b6709e1a4da9daba92b6bde39ccfccd8c1"});
}
void BM_Sha256(benchmark::State& state) {
  run_digest<orv::hash::sha256::computer_optimized>(
      state, {"f5a5fd42d16a20302798ef6ed309979b43003d2320d9f0e8ea9831a92759fb4b",
              "4fe7b59af6de3b665b67788cc2f99892ab827efae3a467342b3bb4e3bc8e5bfe"});
}
void BM_Sha512(benchmark::State& state) {
  run_digest<orv::hash::sha512::computer_optimized>(
      state,
      {"7be9fda48f4179e611c698a73cff09faf72869431efee6eaad14de0cb44bbf66503f752b7a8eb17083355f3ce6eb7d2806f236b25af9"
       "6a24e22b887405c20081",
       "6eb7f16cf7afcabe9bdea88bdab0469a7937eb715ada9dfd8f428d9d38d86133945f5f2f2688ddd96062223a39b5d47f07afc3c48d9d"
       "b1d5ee3f41c8d274dccf"});
}

BENCHMARK(BM_Md5)->Args({0, 64})->Args({0, 16384});
BENCHMARK(BM_Sha1)->Args({0, 64})->Args({0, 16384})->Args({1, 64})->Args({1, 16384});
BENCHMARK(BM_Sha256)->Args({0, 64})->Args({0, 16384})->Args({1, 64})->Args({1, 16384});
BENCHMARK(BM_Sha512)->Args({0, 64})->Args({0, 16384});

}  // namespace
