// Diffie-Hellman in the RFC 3526 2048-bit group: one shared secret (the
// peer's value raised to our 512-bit exponent) and one key-pair generation
// (2^X and the record), on the portable path (arg 0) and with MULX/ADX
// (arg 1, skipped on processors without them).
// peer: OpenSSL 3 `openssl speed ffdh2048` (its derive of a shared secret
// in the ffdhe2048 group) on the same pinned core.
#include <benchmark/benchmark.h>

#include "orv_cpu.h"
#include "orv_dh.h"
#include "orv_math_integer.h"
#include "orv_math_words.h"

namespace {

namespace dh = orv::public_key_cryptography::dh;
using group = dh::modp_group<64>;

bool select_path(benchmark::State& state) {
  const bool accelerated = state.range(0) != 0;
  if (accelerated && !orv::cpu::processor_has_mulx()) {
    state.SkipWithError("no MULX/ADX on this processor");
    return false;
  }
  orv::cpu::set_acceleration(accelerated ? orv::cpu::acceleration::automatic : orv::cpu::acceleration::portable_only);
  state.SetLabel(accelerated ? "mulx" : "portable");
  return true;
}

void BM_DhSharedSecret2048(benchmark::State& state) {
  if (!select_path(state)) return;
  group::element m;
  (void)orv::math::assign(m.ref(), group::prime());
  group::element peer;
  for (orv::i32 i = 1; i <= 64; ++i) peer.words[i] = 0x9e3779b9u * static_cast<orv::u32>(i);
  peer.words[1] &= 0x7fffffff;
  orv::u32 exponent[16];
  for (orv::i32 i = 0; i < 16; ++i) exponent[i] = 0x85ebca6bu * static_cast<orv::u32>(i + 1);
  // Checked once against the generic exponentiation.
  group::element check = peer;
  group::power(m, check, exponent);
  orv::math::unbounded_unsigned_integer expected;
  expected.assign(peer.ref()).power_modulo(group::prime(), exponent);
  if (orv::math::compare(check.ref(), expected.words()) != 0) {
    state.SkipWithError("wrong result");
    return;
  }
  for (auto _ : state) {
    group::element x = peer;
    group::power(m, x, exponent);
    benchmark::DoNotOptimize(x.words);
  }
}
BENCHMARK(BM_DhSharedSecret2048)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_DhKeyPair2048(benchmark::State& state) {
  if (!select_path(state)) return;
  dh::key_pair pair;
  for (auto _ : state) {
    if (!group::generate(pair, 2048)) {
      state.SkipWithError("no key pair");
      return;
    }
  }
}
BENCHMARK(BM_DhKeyPair2048)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
