// Chain verification of a three-certificate RSA-2048 path (leaf and
// intermediate received, the root a trust anchor; testdata/x509-trust),
// from DER bytes to the verdict, host check included. Peer: OpenSSL's
// X509_verify_cert over the same certificates (parsed once outside the
// loop, as a TLS stack holds them; its store and context made per round).
#include <benchmark/benchmark.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "orv_certificate_store.h"
#include "orv_pem.h"
#include "orv_x509_verify.h"

namespace {

namespace pkc = orv::public_key_cryptography;

std::string verify_bench_file(const std::string& name) {
  std::ifstream in(std::string(ORV_TESTDATA_DIR) + "/x509-trust/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<orv::u8> verify_bench_der(const std::string& name) {
  const std::string text = verify_bench_file(name);
  const pkc::pem::binary_data items =
      pkc::pem::decode(orv::string_const_ref(text.data(), static_cast<orv::i32>(text.size())));
  if (items.items.empty()) std::abort();
  const auto& data = items.items[0].data;
  return std::vector<orv::u8>(data.begin(), data.end());
}

// 2026-06-01T00:00:00Z.
constexpr long verify_bench_time = 1780272000;

void BM_X509VerifyChainRsa2048(benchmark::State& state) {
  const std::vector<orv::u8> leaf = verify_bench_der("rsaleaf.pem");
  const std::vector<orv::u8> intermediate = verify_bench_der("rsaint.pem");
  const std::vector<orv::u8> root = verify_bench_der("root.pem");
  pkc::certificate_store store;
  pkc::certificate_store::store& anchors = store.get_or_create_store("Trusted Certificates");
  if (!anchors.add_der(orv::array_const_ref<orv::u8>(root.data(), static_cast<orv::i32>(root.size())))) std::abort();
  const orv::array_const_ref<orv::u8> received[] = {
      {leaf.data(), static_cast<orv::i32>(leaf.size())},
      {intermediate.data(), static_cast<orv::i32>(intermediate.size())}};
  orv::network::address target;
  target.host_name = orv::string("sip.example.com");
  const pkc::certificate_store::store* anchor_list[] = {&anchors};
  pkc::x509::chain_verification request;
  request.target = &target;
  request.received = orv::array_const_ref<orv::array_const_ref<orv::u8>>(received, 2);
  request.completion = &store;
  request.anchors = orv::array_const_ref<const pkc::certificate_store::store*>(anchor_list, 1);
  request.at = orv::time::parts(orv::time::unix_timestamp64(verify_bench_time));
  if (!pkc::x509::verify_certificate_chain(request)) state.SkipWithError("the chain does not verify");
  for (auto _ : state) benchmark::DoNotOptimize(pkc::x509::verify_certificate_chain(request));
}
BENCHMARK(BM_X509VerifyChainRsa2048)->Unit(benchmark::kMicrosecond);

X509* verify_bench_openssl_certificate(const std::string& name) {
  const std::string text = verify_bench_file(name);
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  X509* out = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (out == nullptr) std::abort();
  return out;
}

void BM_X509VerifyChainRsa2048OpenSsl(benchmark::State& state) {
  X509* leaf = verify_bench_openssl_certificate("rsaleaf.pem");
  X509* intermediate = verify_bench_openssl_certificate("rsaint.pem");
  X509* root = verify_bench_openssl_certificate("root.pem");
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  sk_X509_push(untrusted, intermediate);
  const auto verify_once = [&] {
    X509_STORE* store = X509_STORE_new();
    X509_STORE_add_cert(store, root);
    X509_STORE_CTX* context = X509_STORE_CTX_new();
    X509_STORE_CTX_init(context, store, leaf, untrusted);
    X509_VERIFY_PARAM* parameters = X509_STORE_CTX_get0_param(context);
    X509_VERIFY_PARAM_set_time(parameters, verify_bench_time);
    X509_VERIFY_PARAM_set1_host(parameters, "sip.example.com", 0);
    X509_VERIFY_PARAM_set_purpose(parameters, X509_PURPOSE_SSL_SERVER);
    const int verdict = X509_verify_cert(context);
    X509_STORE_CTX_free(context);
    X509_STORE_free(store);
    return verdict;
  };
  if (verify_once() != 1) state.SkipWithError("openssl does not verify the chain");
  for (auto _ : state) benchmark::DoNotOptimize(verify_once());
  sk_X509_free(untrusted);
  X509_free(leaf);
  X509_free(intermediate);
  X509_free(root);
}
BENCHMARK(BM_X509VerifyChainRsa2048OpenSsl)->Unit(benchmark::kMicrosecond);

}  // namespace
