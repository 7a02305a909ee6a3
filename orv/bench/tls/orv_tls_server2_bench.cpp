// Benchmark: a DTLS 1.2 ECDHE-ECDSA P-256 handshake (TLS_ECDHE_ECDSA_WITH_
// AES_128_GCM_SHA256, no client certificate) against our server2 and against
// OpenSSL's libssl server (the engine of `openssl s_server`). Peer: OpenSSL
// libssl. Both servers face the same in-process libssl client over memory
// BIOs, so the client's share of each handshake is the same on both sides;
// our server's public-key steps run as background work and report back
// through the message loop, as in the product.
// Reported per run: median and p95 of the handshake time (µs) of one
// handshake alone (`_alone`) and of each of 20 interleaved at once
// (`_parallel20`). The result is checked once: both sides export the same
// EXTRACTOR-dtls_srtp keying material.
#include <benchmark/benchmark.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "orv_message_loop.h"
#include "orv_test_openssl_peer.h"
#include "orv_tls_prf.h"
#include "orv_tls_server2.h"

namespace {

using namespace orv;
using namespace orv::protocol::tls;
using bench_clock = std::chrono::steady_clock;

[[noreturn]] void bench_fail(const char* what) {
  std::fprintf(stderr, "orv_tls_server2_bench: %s\n", what);
  std::abort();
}

using testing_support::openssl_endpoint;
using testing_support::openssl_identity;

openssl_identity& identity() {
  static openssl_identity* made = new openssl_identity("bench");
  return *made;
}

SSL_CTX* client_context() {
  static SSL_CTX* context = [] {
    SSL_CTX* c = SSL_CTX_new(DTLS_client_method());
    SSL_CTX_set_min_proto_version(c, DTLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(c, DTLS1_2_VERSION);
    SSL_CTX_set_cipher_list(c, "ECDHE-ECDSA-AES128-GCM-SHA256");
    SSL_CTX_set1_groups_list(c, "P-256");
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_options(c, SSL_OP_NO_TICKET);
    return c;
  }();
  return context;
}

SSL_CTX* server_context() {
  static SSL_CTX* context = [] {
    SSL_CTX* c = SSL_CTX_new(DTLS_server_method());
    SSL_CTX_set_min_proto_version(c, DTLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(c, DTLS1_2_VERSION);
    SSL_CTX_set_cipher_list(c, "ECDHE-ECDSA-AES128-GCM-SHA256");
    SSL_CTX_set1_groups_list(c, "P-256");
    SSL_CTX_use_certificate(c, identity().certificate);
    SSL_CTX_use_PrivateKey(c, identity().key);
    SSL_CTX_set_options(c, SSL_OP_NO_TICKET);
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
    return c;
  }();
  return context;
}

server2::options our_options() {
  server2::options settings;
  settings.min_version = tls_1_2;
  settings.max_version = tls_1_2;
  settings.cipher_suites.push_back(cipher_suite{0xC0, 0x2B});
  settings.curves.push_back(named_curve::secp256r1);
  server2::certificate_entry entry;
  entry.host_name = "*";
  entry.certificate = identity().ours;
  settings.certificates.push_back(std::move(entry));
  return settings;
}

// One handshake in progress against our server.
struct our_handshake {
  openssl_endpoint client{client_context(), true, true};
  orv::pipe<array<u8>> input;
  orv::pipe<array<u8>> output;
  server2 server{client::mode::datagram};
  bool client_done = false;
  bench_clock::time_point started = bench_clock::now();

  our_handshake() {
    server.application_input = &input;
    server.network_output = &output;
    server.start(our_options());
  }
  bool done() const { return client_done && server.state() == server2::state_code::connected; }
  // Moves what each side has written to the other; true when anything moved.
  bool exchange() {
    bool moved = false;
    client_done = client_done || client.handshake();
    const std::vector<u8> to_server = client.take();
    if (!to_server.empty()) {
      array<u8> datagram;
      datagram.append(array_const_ref<u8>(to_server.data(), static_cast<i32>(to_server.size())));
      server.network_input.push(std::move(datagram));
      server.network_input.notify();
      moved = true;
    }
    if (server.state() == server2::state_code::received_client_finished) server.finish_handshake();
    std::vector<u8> to_client;
    while (!output.items.empty()) {
      const array<u8> item = output.items.take();
      to_client.insert(to_client.end(), item.begin(), item.end());
    }
    if (!to_client.empty()) {
      client.give(to_client);
      moved = true;
    }
    if (server.state() == server2::state_code::error) bench_fail("our server failed");
    return moved;
  }
};

struct openssl_handshake {
  openssl_endpoint client{client_context(), true, true};
  openssl_endpoint server{server_context(), false, true};
  bool client_done = false;
  bool server_done = false;
  bench_clock::time_point started = bench_clock::now();

  bool done() const { return client_done && server_done; }
  bool exchange() {
    client_done = client_done || client.handshake();
    const std::vector<u8> to_server = client.take();
    server.give(to_server);
    server_done = server_done || server.handshake();
    const std::vector<u8> to_client = server.take();
    client.give(to_client);
    return !to_server.empty() || !to_client.empty();
  }
};

// Runs `count` handshakes interleaved until all are done; records each
// one's duration.
template <class Handshake>
void run_handshakes(int count, std::vector<double>& durations) {
  std::vector<std::unique_ptr<Handshake>> running;
  for (int i = 0; i < count; ++i) running.push_back(std::make_unique<Handshake>());
  std::vector<bool> finished(static_cast<std::size_t>(count), false);
  int left = count;
  while (left > 0) {
    bool moved = false;
    for (int i = 0; i < count; ++i) {
      if (finished[static_cast<std::size_t>(i)]) continue;
      moved = running[static_cast<std::size_t>(i)]->exchange() || moved;
      if (running[static_cast<std::size_t>(i)]->done()) {
        finished[static_cast<std::size_t>(i)] = true;
        --left;
        durations.push_back(
            std::chrono::duration<double, std::micro>(bench_clock::now() - running[static_cast<std::size_t>(i)]->started)
                .count());
      }
    }
    // Our server's public-key steps complete through the message loop.
    if (left > 0 && !moved && !message_loop::wait_and_dispatch_one(1000)) {
      // Nothing came within a second: a stuck handshake.
      bench_fail("handshake stalled");
    }
    while (message_loop::dispatch_one()) {
    }
  }
}

void report(benchmark::State& state, std::vector<double>& durations) {
  std::sort(durations.begin(), durations.end());
  state.counters["median_us"] = durations[durations.size() / 2];
  state.counters["p95_us"] = durations[durations.size() * 95 / 100];
}

// The check: both endpoints of one handshake against our server export the
// same DTLS-SRTP keying material.
void check_exported_keys_once() {
  static bool checked = false;
  if (checked) return;
  checked = true;
  std::vector<double> ignored;
  our_handshake one;
  while (!one.done()) {
    if (!one.exchange()) (void)message_loop::wait_and_dispatch_one(1000);
    while (message_loop::dispatch_one()) {
    }
  }
  unsigned char theirs[60];
  static constexpr char label[] = "EXTRACTOR-dtls_srtp";
  SSL_export_keying_material(one.client.ssl(), theirs, sizeof theirs, label, sizeof label - 1, nullptr, 0, 0);
  u8 ours[60];
  array_ref<u8> outputs[] = {array_ref<u8>(ours, 60)};
  keying_material_exporter(one.server.parameters())
      .export_keying_material(outputs, array_const_ref<u8>(reinterpret_cast<const u8*>(label), sizeof label - 1));
  if (std::memcmp(theirs, ours, sizeof ours) != 0) bench_fail("exported keys differ");
}

template <class Handshake>
void bm_handshake(benchmark::State& state) {
  static message_loop loop;
  check_exported_keys_once();
  const int parallel = static_cast<int>(state.range(0));
  std::vector<double> durations;
  for (auto _ : state) run_handshakes<Handshake>(parallel, durations);
  state.SetItemsProcessed(state.iterations() * parallel);
  report(state, durations);
}

void bm_dtls12_handshake_ours(benchmark::State& state) { bm_handshake<our_handshake>(state); }
void bm_dtls12_handshake_openssl(benchmark::State& state) { bm_handshake<openssl_handshake>(state); }

BENCHMARK(bm_dtls12_handshake_ours)->Arg(1)->Arg(20)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(bm_dtls12_handshake_openssl)->Arg(1)->Arg(20)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
