// Loading the system's CA bundle (/etc/ssl/certs/ca-certificates.crt) per
// iteration: the file read, its PEM blocks decoded and every certificate
// parsed into a record (what a trust store does at start-up).
// peer: OpenSSL 3 libcrypto doing the same per iteration in the same
// program: the file read into a memory BIO, PEM_read_bio_X509 until the
// end, each X509 freed. (The command-line reference, `openssl crl2pkcs7
// -nocrl -certfile BUNDLE | openssl pkcs7 -print_certs -noout`, is timed by
// hand: it adds two process starts.)
#include <benchmark/benchmark.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "orv_pem.h"
#include "orv_x509_certificate.h"

namespace {

using namespace orv;
namespace pem = orv::public_key_cryptography::pem;
namespace x509 = orv::public_key_cryptography::x509;

constexpr const char* bundle_path = "/etc/ssl/certs/ca-certificates.crt";

std::string read_bundle() {
  std::ifstream file(bundle_path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Certificates parsed, -1 when one was refused.
i32 load_ours() {
  const std::string text = read_bundle();
  const pem::binary_data items = pem::decode(string_const_ref(text.data(), static_cast<i32>(text.size())));
  i32 count = 0;
  for (const pem::item& item : items.items) {
    x509::certificate cert;
    if (!cert.parse_element(item.data.ref())) return -1;
    ++count;
  }
  return count;
}

i32 load_openssl() {
  const std::string text = read_bundle();
  BIO* in = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  i32 count = 0;
  while (X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr)) {
    X509_free(cert);
    ++count;
  }
  BIO_free(in);
  return count;
}

void check_once(benchmark::State& state, i32 count, i32 expected) {
  if (count <= 0 || count != expected) state.SkipWithError("the bundle did not load whole");
}

void BM_X509BundleOrv(benchmark::State& state) {
  const i32 expected = load_openssl();
  check_once(state, load_ours(), expected);
  for (auto _ : state) benchmark::DoNotOptimize(load_ours());
  state.counters["certificates"] = expected;
}
BENCHMARK(BM_X509BundleOrv)->Unit(benchmark::kMillisecond);

void BM_X509BundleOpenssl(benchmark::State& state) {
  const i32 expected = load_openssl();
  check_once(state, expected, load_ours());
  for (auto _ : state) benchmark::DoNotOptimize(load_openssl());
  state.counters["certificates"] = expected;
}
BENCHMARK(BM_X509BundleOpenssl)->Unit(benchmark::kMillisecond);

}  // namespace
