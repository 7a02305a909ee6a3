// Elliptic curves: ECDSA signing and verification (SHA-256 digest) and ECDH
// (one shared secret from a fixed private key and peer point, including the
// peer point's checks), on P-256, P-384 and the two brainpool curves TLS
// offers first; key-pair generation on P-256.
// peer: OpenSSL 3's libcrypto through EVP (EVP_PKEY_sign, EVP_PKEY_verify,
// EVP_PKEY_derive, EVP_PKEY_keygen) on the same curves, in the same run; the
// figures of `openssl speed ecdsap256 ecdhp256 ...` are of the same calls.
#include <benchmark/benchmark.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <vector>

#include "orv_ecc.h"

namespace {

namespace ecc = orv::public_key_cryptography::ecc;
using orv::u8;

struct curve_case {
  ecc::curve_id id;
  int openssl_nid;
};
constexpr curve_case kCurves[] = {{ecc::secp256r1, NID_X9_62_prime256v1},
                                  {ecc::secp384r1, NID_secp384r1},
                                  {ecc::brainpool_p256r1, NID_brainpoolP256r1},
                                  {ecc::brainpool_p384r1, NID_brainpoolP384r1}};

const std::vector<u8> kDigest(32, 0x5a);

struct our_keys {
  ecc::curve_pointer curve;
  orv::hidden::secret_bytes key;
  orv::buffer<u8> public_key;
  orv::buffer<u8> peer;
};

void make_ours(our_keys& keys, ecc::curve_id id) {
  keys.curve = ecc::make_curve(ecc::domain_parameters(id));
  orv::hidden::secret_bytes peer_key;
  (void)ecc::generate_key_pair(keys.key, keys.public_key, keys.curve);
  (void)ecc::generate_key_pair(peer_key, keys.peer, keys.curve);
}

EVP_PKEY* openssl_key(int nid) {
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_keygen_init(context);
  EVP_PKEY_CTX_set_ec_paramgen_curve_nid(context, nid);
  EVP_PKEY_keygen(context, &key);
  EVP_PKEY_CTX_free(context);
  return key;
}

void BM_EcdsaSign(benchmark::State& state) {
  const curve_case& c = kCurves[state.range(0)];
  our_keys keys;
  make_ours(keys, c.id);
  ecc::signature sig;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ecc::sign(sig, orv::array_const_ref<u8>(kDigest.data(), 32), keys.key, keys.curve));
  }
  if (ecc::verify(sig, orv::array_const_ref<u8>(kDigest.data(), 32), keys.public_key.ref(), keys.curve) !=
      ecc::codes::valid) {
    state.SkipWithError("wrong signature");
  }
  state.SetLabel(ecc::describe(c.id)->name);
}

void BM_EcdsaVerify(benchmark::State& state) {
  const curve_case& c = kCurves[state.range(0)];
  our_keys keys;
  make_ours(keys, c.id);
  ecc::signature sig;
  (void)ecc::sign(sig, orv::array_const_ref<u8>(kDigest.data(), 32), keys.key, keys.curve);
  orv::u32 result = 0;
  for (auto _ : state) {
    result = ecc::verify(sig, orv::array_const_ref<u8>(kDigest.data(), 32), keys.public_key.ref(), keys.curve);
    benchmark::DoNotOptimize(result);
  }
  if (result != ecc::codes::valid) state.SkipWithError("signature refused");
  state.SetLabel(ecc::describe(c.id)->name);
}

void BM_Ecdh(benchmark::State& state) {
  const curve_case& c = kCurves[state.range(0)];
  our_keys keys;
  make_ours(keys, c.id);
  orv::hidden::secret_bytes shared;
  orv::u32 result = 0;
  for (auto _ : state) {
    result = ecc::compute_shared_secret(shared, keys.key, keys.peer.ref(), keys.curve);
    benchmark::DoNotOptimize(result);
  }
  if (result != ecc::codes::done) state.SkipWithError("no shared secret");
  state.SetLabel(ecc::describe(c.id)->name);
}

void BM_KeyPair(benchmark::State& state) {
  const ecc::curve_pointer curve = ecc::make_curve(ecc::domain_parameters(ecc::secp256r1));
  orv::hidden::secret_bytes key;
  orv::buffer<u8> public_key;
  for (auto _ : state) benchmark::DoNotOptimize(ecc::generate_key_pair(key, public_key, curve));
  orv::buffer<u8> derived;
  if (!ecc::derive_public_key(derived, key, *curve) || derived.size() != public_key.size()) {
    state.SkipWithError("wrong key pair");
  }
}

void BM_OpensslEcdsaSign(benchmark::State& state) {
  const curve_case& c = kCurves[state.range(0)];
  EVP_PKEY* key = openssl_key(c.openssl_nid);
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key, nullptr);
  EVP_PKEY_sign_init(context);
  unsigned char sig[160];
  size_t length = 0;
  for (auto _ : state) {
    length = sizeof(sig);
    benchmark::DoNotOptimize(EVP_PKEY_sign(context, sig, &length, kDigest.data(), 32));
  }
  EVP_PKEY_CTX* check = EVP_PKEY_CTX_new(key, nullptr);
  EVP_PKEY_verify_init(check);
  if (EVP_PKEY_verify(check, sig, length, kDigest.data(), 32) != 1) state.SkipWithError("wrong signature");
  EVP_PKEY_CTX_free(check);
  EVP_PKEY_CTX_free(context);
  EVP_PKEY_free(key);
  state.SetLabel(ecc::describe(c.id)->name);
}

void BM_OpensslEcdsaVerify(benchmark::State& state) {
  const curve_case& c = kCurves[state.range(0)];
  EVP_PKEY* key = openssl_key(c.openssl_nid);
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key, nullptr);
  EVP_PKEY_sign_init(context);
  unsigned char sig[160];
  size_t length = sizeof(sig);
  EVP_PKEY_sign(context, sig, &length, kDigest.data(), 32);
  EVP_PKEY_verify_init(context);
  int result = 0;
  for (auto _ : state) {
    result = EVP_PKEY_verify(context, sig, length, kDigest.data(), 32);
    benchmark::DoNotOptimize(result);
  }
  if (result != 1) state.SkipWithError("signature refused");
  EVP_PKEY_CTX_free(context);
  EVP_PKEY_free(key);
  state.SetLabel(ecc::describe(c.id)->name);
}

void BM_OpensslEcdh(benchmark::State& state) {
  const curve_case& c = kCurves[state.range(0)];
  EVP_PKEY* key = openssl_key(c.openssl_nid);
  EVP_PKEY* peer = openssl_key(c.openssl_nid);
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key, nullptr);
  EVP_PKEY_derive_init(context);
  EVP_PKEY_derive_set_peer(context, peer);
  unsigned char secret[80];
  size_t length = 0;
  int result = 0;
  for (auto _ : state) {
    length = sizeof(secret);
    result = EVP_PKEY_derive(context, secret, &length);
    benchmark::DoNotOptimize(result);
  }
  if (result != 1) state.SkipWithError("no shared secret");
  EVP_PKEY_CTX_free(context);
  EVP_PKEY_free(peer);
  EVP_PKEY_free(key);
  state.SetLabel(ecc::describe(c.id)->name);
}

void BM_OpensslKeyPair(benchmark::State& state) {
  for (auto _ : state) {
    EVP_PKEY* key = openssl_key(NID_X9_62_prime256v1);
    benchmark::DoNotOptimize(key);
    EVP_PKEY_free(key);
  }
}

BENCHMARK(BM_EcdsaSign)->DenseRange(0, 3);
BENCHMARK(BM_OpensslEcdsaSign)->DenseRange(0, 3);
BENCHMARK(BM_EcdsaVerify)->DenseRange(0, 3);
BENCHMARK(BM_OpensslEcdsaVerify)->DenseRange(0, 3);
BENCHMARK(BM_Ecdh)->DenseRange(0, 3);
BENCHMARK(BM_OpensslEcdh)->DenseRange(0, 3);
BENCHMARK(BM_KeyPair);
BENCHMARK(BM_OpensslKeyPair);

}  // namespace
