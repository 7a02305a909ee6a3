// RSA-2048: signing (CRT, blinded, checked), verification (e = 65537) and
// key generation, on the portable path (arg 0), with MULX/ADX (arg 1) and
// with AVX-512 IFMA (arg 2; each skipped where missing). The signing key is
// a 2048-bit key with two 1024-bit primes, made once by openssl, as the
// peer's test keys are; our own keys split 1061:987 bits (measured too).
// peer: OpenSSL 3 `openssl speed rsa2048` (sign/s, verify/s) on the same
// pinned core; key generation against `openssl genpkey -algorithm RSA
// -pkeyopt rsa_keygen_bits:2048` timed the same way.
#include <benchmark/benchmark.h>

#include <vector>

#include "orv_cpu.h"
#include "orv_rsa.h"

namespace {

namespace pkc = orv::public_key_cryptography;
namespace rsa = pkc::rsa;
using orv::u8;

// Hex text of the key's DER encoding, two lower-case digits per byte, split over adjacent literals
// that the compiler joins. bench_key decodes it, so an edit must keep an even number of digits and
// add no spaces, prefixes or capitals.
const char kKey[] =
    "308204a302010002820101009072bf2c98cbf6bb8ff15520adc0885e9f0c4ee6b6976feab1597cbc5d7c8c2331c0d650"
    "508ea5adaa3a3d4265414761c661d252a42d6c996819d2f661c2462a11f8928b2aa7d6efbf03d999dd7f8c2da5b37810"
    "c9072f5f6c369c10a5a19d4f9c07d0055a077e9f5ce25e717601b87e93ba2ee1f0ef528953f7bde7081eac695fbada0c"
    "ba7bc231526b3b88220312d77359edb0489e36639fabdbf15edf0ed090f5e8ef215ffe9e0aa4c96eeaa182704acee36b"
    "649f45d3812ab006b1204d02eb3f3f46168dc334fdc5eeaafbba8328b4ebc6ac4cf7649ad128262111c19462db8e376c"
    "d7b8f17b964c3b821f7fd3757cd09a335f3e7e96204e727eee8d2c5d02030100010282010026dd90fdad6117d290a0d5"
    "10555fdbf165a6f8a5d014400b2c4bd1299797d6d6f36098e9843b556dbc432e4f6a921d643bedff1ab84cf68ef2391c"
    "8fa96f0dd4ecffee621e888966f984ce2c3db23f63dad546a571898ae0086c4b2299863a1efcf307302170a9cbb440be"
    "3b960e5177514543af0c5640656ddfd74b4dde7ef1f5be63a6e3337a8c40534c70962f25e21f0832b57dbb3330549795"
    "a37d1f91686d4caa73fc87fb06c6b33a848c49c81b8ce104ce67d90ff83ed158d23e5255d39f465f71dd2315affd282b"
    "76deeadab3bfa0d9f76f03a73781c0b300fec91cd77283cdf95082ea31fdcda9d7148df14a58925ab229358371f2cd1b"
    "5e2607487b02818100c7dd1a5722c49f226ed4088ab86680b787e4513a3f8034a3effbe143367dcbfc132e6d1253ae3c"
    "a5f3a46c4869ea3b9714ae6d443c66cb13c00832e8be95a7723b416de7d87704e4c7e60ac9892ded589856eaa95ec22b"
    "4ed2fc2e26c52b56bf6205e6c0911d572bcab4d2a8fee2316a094415f22c3c6b6b75d155c9af14167302818100b90514"
    "43ae4198d85ca76d1ef44495a60b3bfaabf68285aa1db0afef2a2c0ba7b7216b06e23561f75e308251bb80452e6e6599"
    "9790fd2b6974d209454d9c595c9c4e2d94f75db3a9d6a65e6914f8a5997da56c41a21c8a483d8db6a330233c6b0f8153"
    "30a8229d92830ee39f303522ce6d7df743bf9e30a549842109b13e2def02818048d7273b6c9b7657e946739a831c307b"
    "33169e17f97eb330b04cff4b2cb7ea3903909f05d7e39f8ce7e01beac4572ec2a031f5f6b180d13070834c7290cb200c"
    "bcd5dac56d99eaf9aa7507a76dcc843d0ec056a3c5ba446864f2adab499ec2eddb3ec55b9747b73669993f51821b53e1"
    "0e6177121cd7245b34c4475ccae72a4b028181009868e8b27fff254b45b7dd99dc1a0b344698d7fb840b2cd45fb4c698"
    "bb22a14f3cf9d8524951342c3378be4159b56647c3450a6ae252caca0a2362e3a5f51f5fbc9a61ce0e9f2f7abe8939c8"
    "52302929f168ad6ebb7dcb238b210bcc0dc158e9d051f61764c96f07dbd20e0b7a08ab6d64a099694395a9f8de406b7e"
    "b274c81d02818019bde7d862d0271b87b36f6ffb74703e3887db80576214aed6af50f50c96ed3b9ff0f93f423cb54068"
    "4363ead908d9d4ac805d283d39105559d06b1f6d9e4fde4e19b58bfa45ec16c9c5a6e1e44d5bc5a3d6f1f0e9209156f1"
    "9797b708d27a6cbeb1e5e7b362d681d32af907566f9a356ff4d1117062e81e49bdf67f4c248fbe";

// Gives the signing and verifying benchmarks one shared fixed key, so their results on different
// paths are comparable. Decoding happens on the first call, which both callers make before their
// timed loops.
const pkc::rsa_private_key& bench_key() {
  // The static is a pointer and the key is never deleted, so references to it stay valid until the
  // process ends and no destructor runs at exit.
  static pkc::rsa_private_key* key = [] {
    // sizeof counts the terminating NUL: n bytes take 2n digits plus 1, and (2n + 1) / 2 rounds
    // down to n.
    std::vector<u8> der(sizeof(kKey) / 2);
    for (std::size_t i = 0; i < der.size(); ++i) {
      // Handles 0-9 and a-f only: 'a' gives 10 and 'f' gives 15, while a capital 'A' lies below
      // 'a' and would give a negative number before the cast.
      auto digit = [](char c) { return static_cast<u8>(c <= '9' ? c - '0' : c - 'a' + 10); };
      // The first digit is the high half, and the shift binds tighter than the or: the pair "a3"
      // gives 10 << 4 | 3 = 0xa3.
      der[i] = static_cast<u8>(digit(kKey[2 * i]) << 4 | digit(kKey[2 * i + 1]));
    }
    auto* decoded = new pkc::rsa_private_key();
    orv::asn1::input contents;
    // The decoder is given what is inside the outer SEQUENCE, so its tag and length are taken off
    // first.
    if (!orv::asn1::read_contents(orv::asn1::tag_sequence,
                                  orv::array_const_ref<u8>(der.data(), static_cast<orv::i32>(der.size())), contents,
                                  nullptr) ||
        !rsa::decode_private_key(*decoded, contents)) {
      return static_cast<pkc::rsa_private_key*>(nullptr);
    }
    return decoded;
  }();
  return *key;
}

// Arg 0: the portable path; 1: MULX/ADX alone; 2: everything the
// processor has (AVX-512 IFMA). A path the processor lacks is skipped.
bool select_path(benchmark::State& state) {
  // Benchmarks call this before anything else, so the key work and the checks ahead of the loop
  // run on the chosen path too.
  const auto path = state.range(0);
  // Checked before the switch below, so a skipped run leaves the previous acceleration setting as
  // it was.
  if ((path == 1 && !orv::cpu::processor_has_mulx()) || (path == 2 && !orv::cpu::processor_has_ifma())) {
    state.SkipWithError(path == 1 ? "no MULX/ADX on this processor" : "no AVX-512 IFMA on this processor");
    return false;
  }
  // This setting is global and outlives the benchmark. Nothing here puts it back; each benchmark
  // in this file selects its own path at the start instead.
  orv::cpu::set_acceleration(path == 0   ? orv::cpu::acceleration::portable_only
                             : path == 1 ? orv::cpu::acceleration::scalar_only
                                         : orv::cpu::acceleration::automatic);
  state.SetLabel(path == 0 ? "portable" : path == 1 ? "mulx" : "ifma");
  return true;
}

// Spelled as single characters so that there is no terminating NUL: exactly nine bytes are signed
// and verified.
const u8 kMessage[] = {'b', 'e', 'n', 'c', 'h', 'm', 'a', 'r', 'k'};

// Signs and verifies once on the selected path before timing, so a path that gives a bad signature
// reports an error instead of a speed.
void BM_RsaSign2048(benchmark::State& state) {
  if (!select_path(state)) return;
  const pkc::rsa_private_key& key = bench_key();
  // Verification takes the message as a list of pieces, whereas signing takes it whole; here the
  // list has a single piece.
  const orv::array_const_ref<u8> pieces[] = {kMessage};
  if (rsa::verify(key, {}, rsa::sign_sha256(key, kMessage).ref(), pieces) != rsa::valid) {
    state.SkipWithError("the signature does not verify");
    return;
  }
  for (auto _ : state) {
    // The result buffer is created and released inside the loop, so its cost is part of the
    // signing time.
    orv::buffer<u8> signature = rsa::sign_sha256(key, kMessage);
    benchmark::DoNotOptimize(signature.data());
  }
}
BENCHMARK(BM_RsaSign2048)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

void BM_RsaVerify2048(benchmark::State& state) {
  if (!select_path(state)) return;
  const pkc::rsa_private_key& key = bench_key();
  // Signed once, outside the loop, so that only verification is timed. The same signature serves
  // for the check and for every iteration.
  const orv::buffer<u8> signature = rsa::sign_sha256(key, kMessage);
  const orv::array_const_ref<u8> pieces[] = {kMessage};
  if (rsa::verify(key, {}, signature.ref(), pieces) != rsa::valid) {
    state.SkipWithError("the signature does not verify");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(rsa::verify(key, {}, signature.ref(), pieces));
}
BENCHMARK(BM_RsaVerify2048)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// Our own 1061:987-bit keys: the longer prime costs one limb more.
void BM_RsaSign2048OwnKey(benchmark::State& state) {
  if (!select_path(state)) return;
  // Both statics are set up on the first call that gets past select_path. Later calls, including
  // the other path's, reuse the key, so generation is not repeated and both paths sign with the
  // same primes. The flag keeps the outcome, so a failed generation is not tried again.
  static pkc::rsa_private_key own;
  static const bool made = rsa::generate_private_key(own, 2048, 65537, {});
  const orv::array_const_ref<u8> pieces[] = {kMessage};
  // Testing the flag first keeps a key whose generation failed from being used to sign.
  if (!made || rsa::verify(own, {}, rsa::sign_sha256(own, kMessage).ref(), pieces) != rsa::valid) {
    state.SkipWithError("no key");
    return;
  }
  for (auto _ : state) {
    orv::buffer<u8> signature = rsa::sign_sha256(own, kMessage);
    benchmark::DoNotOptimize(signature.data());
  }
}
BENCHMARK(BM_RsaSign2048OwnKey)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// Times whole key generations, with the key object built and destroyed in the loop.
void BM_RsaGenerate2048(benchmark::State& state) {
  if (!select_path(state)) return;
  for (auto _ : state) {
    pkc::rsa_private_key key;
    // A 2048-bit modulus fills 2048 / 8 = 256 bytes; any other size counts as a failure.
    if (!rsa::generate_private_key(key, 2048, 65537, {}) || key.modulus.size() != 256) {
      state.SkipWithError("generation failed");
      return;
    }
  }
}
// The search for primes is random, so single times vary widely. Each of the ten repetitions makes
// one key, and only the aggregates (mean, median, deviation) are reported.
BENCHMARK(BM_RsaGenerate2048)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(1)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

}  // namespace
