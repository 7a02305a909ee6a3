// Diffie-Hellman in the RFC 3526 2048-bit group: one shared secret (the
// peer's value raised to our 512-bit exponent) and one key-pair generation
// (2^X and the record), on the portable path (arg 0), with MULX/ADX
// (arg 1) and with AVX-512 IFMA (arg 2; each skipped where missing).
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

// Arg 0: the portable path; 1: MULX/ADX alone; 2: everything the
// processor has (AVX-512 IFMA). A path the processor lacks is skipped.
bool select_path(benchmark::State& state) {
  const auto path = state.range(0);
  if ((path == 1 && !orv::cpu::processor_has_mulx()) || (path == 2 && !orv::cpu::processor_has_ifma())) {
    state.SkipWithError(path == 1 ? "no MULX/ADX on this processor" : "no AVX-512 IFMA on this processor");
    return false;
  }
  orv::cpu::set_acceleration(path == 0   ? orv::cpu::acceleration::portable_only
                             : path == 1 ? orv::cpu::acceleration::scalar_only
                                         : orv::cpu::acceleration::automatic);
  state.SetLabel(path == 0 ? "portable" : path == 1 ? "mulx" : "ifma");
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
BENCHMARK(BM_DhSharedSecret2048)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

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
BENCHMARK(BM_DhKeyPair2048)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

}  // namespace
