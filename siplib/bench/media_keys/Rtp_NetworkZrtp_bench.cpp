// ZRTP DH results: DH3k (3072-bit MODP, 256-bit exponent) and EC25 (P-256)
// as the endpoint computes them from our secret and the peer's public
// value, beside OpenSSL libcrypto's EVP_PKEY_derive on the same groups
// (what `openssl speed ffdh3072 ecdhp256` measures, less its key handling).
// peer: OpenSSL 3 libcrypto. Each run checks its result once: both sides
// of one agreement give the same secret.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "Rtp_NetworkZrtp.h"
#include "orv_random_fortuna.h"

namespace {

using Rtp::Private::NetworkZrtp;
using orv::u8;

std::vector<u8> randomBytes(std::size_t n) {
  std::vector<u8> out(n);
  orv::random::fill(orv::array_ref<u8>(out.data(), static_cast<orv::i32>(n)));
  out[0] &= 0x7F;  // below the P-256 order as well
  return out;
}

orv::array_const_ref<u8> view(const std::vector<u8>& v) {
  return orv::array_const_ref<u8>(v.data(), static_cast<orv::i32>(v.size()));
}

// Our public value: the generator raised to (multiplied by) the secret.
std::vector<u8> publicValue(NetworkZrtp::KeyAgreement type, const std::vector<u8>& secret) {
  orv::array<u8> out;
  if (type == NetworkZrtp::DH3k) {
    std::vector<u8> two(384, 0);
    two.back() = 2;
    if (!NetworkZrtp::computeDhResult(out, view(secret), view(two), type, NetworkZrtp::AES1)) std::abort();
    return std::vector<u8>(out.begin(), out.end());
  }
  std::vector<u8> gx(32), gy(32), x(32), y(32);
  NetworkZrtp::basePoint(type, orv::array_ref<u8>(gx.data(), 32), orv::array_ref<u8>(gy.data(), 32));
  if (!NetworkZrtp::multiplyPoint(type, orv::array_ref<u8>(x.data(), 32), orv::array_ref<u8>(y.data(), 32), view(gx),
                                  view(gy), view(secret))) {
    std::abort();
  }
  x.insert(x.end(), y.begin(), y.end());
  return x;
}

void ours(benchmark::State& state, NetworkZrtp::KeyAgreement type) {
  const std::vector<u8> a = randomBytes(32), b = randomBytes(32);
  const std::vector<u8> pa = publicValue(type, a), pb = publicValue(type, b);
  orv::array<u8> ab, ba;
  if (!NetworkZrtp::computeDhResult(ab, view(a), view(pb), type, NetworkZrtp::AES1) ||
      !NetworkZrtp::computeDhResult(ba, view(b), view(pa), type, NetworkZrtp::AES1) || ab.size() != ba.size() ||
      std::memcmp(ab.data(), ba.data(), static_cast<std::size_t>(ab.size())) != 0) {
    state.SkipWithError("our two sides disagree");
    return;
  }
  for (auto _ : state) {
    const bool done = NetworkZrtp::computeDhResult(ab, view(a), view(pb), type, NetworkZrtp::AES1);
    benchmark::DoNotOptimize(done);
  }
}

EVP_PKEY* opensslKey(bool dh) {
  if (!dh) return EVP_EC_gen("P-256");
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
  EVP_PKEY* key = nullptr;
  char group[] = "modp_3072";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
                               OSSL_PARAM_construct_end()};
  if (EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_CTX_set_params(ctx, params) != 1 || EVP_PKEY_generate(ctx, &key) != 1) {
    std::abort();
  }
  EVP_PKEY_CTX_free(ctx);
  return key;
}

std::vector<u8> opensslDerive(EVP_PKEY* mine, EVP_PKEY* peer) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(mine, nullptr);
  std::size_t length = 0;
  std::vector<u8> out(512);
  length = out.size();
  if (EVP_PKEY_derive_init(ctx) != 1 || EVP_PKEY_derive_set_peer(ctx, peer) != 1 ||
      EVP_PKEY_derive(ctx, out.data(), &length) != 1) {
    std::abort();
  }
  EVP_PKEY_CTX_free(ctx);
  out.resize(length);
  return out;
}

void peer(benchmark::State& state, bool dh) {
  EVP_PKEY* a = opensslKey(dh);
  EVP_PKEY* b = opensslKey(dh);
  if (opensslDerive(a, b) != opensslDerive(b, a)) state.SkipWithError("openssl's two sides disagree");
  for (auto _ : state) {
    // One derivation, including its context set-up as `openssl speed` does.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(a, nullptr);
    u8 out[512];
    std::size_t length = sizeof out;
    EVP_PKEY_derive_init(ctx);
    EVP_PKEY_derive_set_peer(ctx, b);
    EVP_PKEY_derive(ctx, out, &length);
    EVP_PKEY_CTX_free(ctx);
    benchmark::DoNotOptimize(out);
  }
  EVP_PKEY_free(a);
  EVP_PKEY_free(b);
}

void BM_ZrtpDh3kOurs(benchmark::State& state) { ours(state, NetworkZrtp::DH3k); }
void BM_ZrtpDh3kOpenssl(benchmark::State& state) { peer(state, true); }
void BM_ZrtpEc25Ours(benchmark::State& state) { ours(state, NetworkZrtp::EC25); }
void BM_ZrtpEc25Openssl(benchmark::State& state) { peer(state, false); }

BENCHMARK(BM_ZrtpDh3kOurs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ZrtpDh3kOpenssl)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ZrtpEc25Ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ZrtpEc25Openssl)->Unit(benchmark::kMicrosecond);

}  // namespace
