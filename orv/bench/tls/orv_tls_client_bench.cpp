// Benchmark: full TLS 1.2 handshakes of our client engine against OpenSSL's
// libssl server (the engine of `openssl s_server`), beside libssl's own
// client (the engine of `openssl s_time -new`) against the same server.
// Peer: OpenSSL libssl. Both clients talk to the server in process over
// memory BIOs, so the server's share is the same on both sides and no
// socket noise enters; our client's public-key steps run as background
// work and report back through the message loop, as in the product.
// Suites: ECDHE-ECDSA-AES128-GCM-SHA256 (P-256 key and curve),
// ECDHE-RSA-AES128-GCM-SHA256 (RSA-2048, P-256), AES128-GCM-SHA256 (RSA
// key exchange). Reported: handshakes per second (items/s). Checked once:
// each handshake ends Connected with the suite asked for.
// Bulk: 1 MiB of plaintext sent per iteration with AES128-GCM-SHA256 by
// our client (records protected by the engine) and by libssl's client;
// the same libssl server reads both. Reported: bytes per second; checked
// once: the server read every byte.
#include <benchmark/benchmark.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "orv_message_loop.h"
#include "orv_test_openssl_peer.h"
#include "orv_tls_client.h"

// GCC 12 at -O2 sees the std::vector returned by openssl_endpoint::take()
// freed "at an offset" once it is inlined here: a false report.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
#endif

namespace {

using namespace orv;
using namespace orv::protocol::tls;
using testing_support::openssl_endpoint;
using testing_support::openssl_identity;

[[noreturn]] void client_bench_fail(const char* what) {
  std::fprintf(stderr, "orv_tls_client_bench: %s\n", what);
  std::abort();
}

struct client_bench_suite {
  const char* ciphers;
  bool rsa;
  key_exchange_algorithm kx;
};

const client_bench_suite client_bench_suites[] = {
    {"ECDHE-ECDSA-AES128-GCM-SHA256", false, key_exchange_algorithm::ecdhe_ecdsa},
    {"ECDHE-RSA-AES128-GCM-SHA256", true, key_exchange_algorithm::ecdhe_rsa},
    {"AES128-GCM-SHA256", true, key_exchange_algorithm::rsa},
};

SSL_CTX* client_bench_server_context(const client_bench_suite& suite) {
  static openssl_identity* ec = new openssl_identity("bench-ec");
  static EVP_PKEY* rsa_key = EVP_RSA_gen(2048);
  static X509* rsa_certificate = [] {
    X509* made = X509_new();
    X509_set_version(made, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(made), 3);
    X509_gmtime_adj(X509_getm_notBefore(made), 0);
    X509_gmtime_adj(X509_getm_notAfter(made), 86400);
    X509_set_pubkey(made, rsa_key);
    X509_set_issuer_name(made, X509_get_subject_name(made));
    if (X509_sign(made, rsa_key, EVP_sha256()) == 0) client_bench_fail("cannot sign");
    return made;
  }();
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_cipher_list(context, suite.ciphers);
  SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_set1_groups_list(context, "P-256");
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
  SSL_CTX_use_certificate(context, suite.rsa ? rsa_certificate : ec->certificate);
  SSL_CTX_use_PrivateKey(context, suite.rsa ? rsa_key : ec->key);
  return context;
}

void move_bytes(openssl_endpoint& from, client::engine& to) {
  std::vector<u8> bytes = from.take();
  if (bytes.empty()) return;
  array<u8> item;
  item.append(array_const_ref<u8>(bytes.data(), static_cast<i32>(bytes.size())));
  to.network_input.push(std::move(item));
  to.network_input.notify();
}

void BM_TlsClientHandshakeOurs(benchmark::State& state) {
  const client_bench_suite& suite = client_bench_suites[state.range(0)];
  message_loop loop;
  SSL_CTX* context = client_bench_server_context(suite);
  client::options settings;
  for (const default_cipher_suite& entry : default_cipher_suites()) {
    if (entry.enabled) settings.cipher_suites.push_back(entry.suite);
  }
  settings.named_curves.push_back(named_curve::secp256r1);
  bool checked = false;
  for (auto _ : state) {
    openssl_endpoint server(context, false, false);
    orv::pipe<array<u8>> input;
    orv::pipe<array<u8>> output;
    client::engine tls(client::mode::stream);
    tls.application_input = &input;
    tls.network_output = &output;
    tls.start(settings);
    while (tls.state() != client::engine::state_code::connected && tls.state() != client::engine::state_code::error) {
      std::vector<u8> to_server;
      while (!output.items.empty()) {
        const array<u8> item = output.items.take();
        to_server.insert(to_server.end(), item.begin(), item.end());
      }
      server.give(to_server);
      (void)server.handshake();
      move_bytes(server, tls);
      if (tls.state() == client::engine::state_code::received_server_hello_done) tls.continue_handshake();
      if (!message_loop::dispatch_one()) (void)message_loop::wait_and_dispatch_one(1);
    }
    if (!checked) {
      if (tls.state() != client::engine::state_code::connected || tls.parameters().suite.key_exchange != suite.kx) {
        client_bench_fail("our handshake did not connect with the suite");
      }
      checked = true;
    }
  }
  SSL_CTX_free(context);
  state.SetItemsProcessed(state.iterations());
}

void BM_TlsClientHandshakeOpenSsl(benchmark::State& state) {
  const client_bench_suite& suite = client_bench_suites[state.range(0)];
  SSL_CTX* context = client_bench_server_context(suite);
  SSL_CTX* client_context = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_max_proto_version(client_context, TLS1_2_VERSION);
  SSL_CTX_set1_groups_list(client_context, "P-256");
  SSL_CTX_set_session_cache_mode(client_context, SSL_SESS_CACHE_OFF);
  bool checked = false;
  for (auto _ : state) {
    openssl_endpoint server(context, false, false);
    openssl_endpoint peer(client_context, true, false);
    bool done = false;
    for (int round = 0; round < 20 && !done; ++round) {
      done = peer.handshake();
      server.give(peer.take());
      (void)server.handshake();
      peer.give(server.take());
    }
    if (!checked) {
      if (!done) client_bench_fail("libssl handshake did not finish");
      checked = true;
    }
  }
  SSL_CTX_free(client_context);
  SSL_CTX_free(context);
  state.SetItemsProcessed(state.iterations());
}

// A connected pair for the bulk runs.
struct client_bench_connected {
  message_loop loop;
  SSL_CTX* context = client_bench_server_context(client_bench_suites[2]);
  openssl_endpoint server{context, false, false};
  orv::pipe<array<u8>> input;
  orv::pipe<array<u8>> output;
  client::engine tls{client::mode::stream};

  client_bench_connected() {
    tls.application_input = &input;
    tls.network_output = &output;
    client::options settings;
    cipher_suite gcm{};
    if (!cipher_suite_from_name("TLS_RSA_WITH_AES_128_GCM_SHA256", gcm)) client_bench_fail("no suite");
    settings.cipher_suites.push_back(gcm);
    tls.start(settings);
    while (tls.state() != client::engine::state_code::connected && tls.state() != client::engine::state_code::error) {
      server.give(drain());
      (void)server.handshake();
      move_bytes(server, tls);
      if (tls.state() == client::engine::state_code::received_server_hello_done) tls.continue_handshake();
      if (!message_loop::dispatch_one()) (void)message_loop::wait_and_dispatch_one(1);
    }
    if (tls.state() != client::engine::state_code::connected) client_bench_fail("bulk handshake failed");
  }
  ~client_bench_connected() { SSL_CTX_free(context); }
  std::vector<u8> drain() {
    std::size_t total = 0;
    for (i32 i = 0; i < output.items.size(); ++i) total += static_cast<std::size_t>(output.items[i].size());
    std::vector<u8> bytes(total);
    std::size_t at = 0;
    while (!output.items.empty()) {
      const array<u8> item = output.items.take();
      if (!item.empty()) std::memcpy(bytes.data() + at, item.data(), static_cast<std::size_t>(item.size()));
      at += static_cast<std::size_t>(item.size());
    }
    return bytes;
  }
};

constexpr int client_bench_bulk_bytes = 1 << 20;

void BM_TlsClientBulkOurs(benchmark::State& state) {
  client_bench_connected pair;
  std::vector<u8> sink(client_bench_bulk_bytes);
  bool checked = false;
  for (auto _ : state) {
    for (int sent = 0; sent < client_bench_bulk_bytes; sent += 65536) {
      array<u8> chunk;
      chunk.resize(65536);
      pair.tls.application_output.push(std::move(chunk));
      pair.tls.application_output.notify();
    }
    pair.server.give(pair.drain());
    int read = 0;
    for (int got; read < client_bench_bulk_bytes && (got = SSL_read(pair.server.ssl(), sink.data(), client_bench_bulk_bytes)) > 0;) read += got;
    if (!checked && read != client_bench_bulk_bytes) client_bench_fail("the server did not read every byte");
    checked = true;
  }
  state.SetBytesProcessed(state.iterations() * client_bench_bulk_bytes);
}

void BM_TlsClientBulkOpenSsl(benchmark::State& state) {
  SSL_CTX* context = client_bench_server_context(client_bench_suites[2]);
  SSL_CTX* client_context = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_max_proto_version(client_context, TLS1_2_VERSION);
  SSL_CTX_set_cipher_list(client_context, "AES128-GCM-SHA256");
  {
    openssl_endpoint server(context, false, false);
    openssl_endpoint peer(client_context, true, false);
    for (int round = 0; round < 20 && !peer.handshake(); ++round) {
      server.give(peer.take());
      (void)server.handshake();
      peer.give(server.take());
    }
    std::vector<u8> source(65536);
    std::vector<u8> sink(client_bench_bulk_bytes);
    bool checked = false;
    for (auto _ : state) {
      for (int sent = 0; sent < client_bench_bulk_bytes; sent += 65536) {
        if (SSL_write(peer.ssl(), source.data(), 65536) != 65536) client_bench_fail("SSL_write");
      }
      server.give(peer.take());
      int read = 0;
      for (int got; read < client_bench_bulk_bytes && (got = SSL_read(server.ssl(), sink.data(), client_bench_bulk_bytes)) > 0;) read += got;
      if (!checked && read != client_bench_bulk_bytes) client_bench_fail("the server did not read every byte");
      checked = true;
    }
  }
  SSL_CTX_free(client_context);
  SSL_CTX_free(context);
  state.SetBytesProcessed(state.iterations() * client_bench_bulk_bytes);
}

BENCHMARK(BM_TlsClientBulkOurs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TlsClientBulkOpenSsl)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TlsClientHandshakeOurs)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TlsClientHandshakeOpenSsl)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
