// Benchmark: the DTLS-SRTP client's DTLS 1.2 handshake (ECDHE-ECDSA with a
// P-256 certificate, TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256, use_srtp
// SRTP_AES128_CM_HMAC_SHA1_80) in process over memory, against our server2
// and against OpenSSL's libssl server (the engine of `openssl s_server`).
// Peer: OpenSSL libssl's client against the same libssl server.
// Reported: the process CPU time (every thread: our key exchanges run on
// pool threads) of one whole handshake, both ends included, as the median
// of the repetitions. Against the same libssl server, the ratio ours/peer
// is `_ours_vs_libssl` over `_libssl_vs_libssl`; `_ours_vs_server2` is the
// all-our-own pair.
// The result is checked once: our client's SRTP keys equal the libssl
// server's EXTRACTOR-dtls_srtp export.
#include <benchmark/benchmark.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "orv_dtls_srtp_client.h"
#include "orv_message_loop.h"
#include "orv_test_openssl_peer.h"
#include "orv_tls_server2.h"

namespace {

using namespace orv;
using namespace orv::protocol::tls;
using testing_support::openssl_endpoint;
using testing_support::openssl_identity;

[[noreturn]] void dtls_client_bench_fail(const char* what) {
  std::fprintf(stderr, "orv_dtls_srtp_client_bench: %s\n", what);
  std::abort();
}

openssl_identity& dtls_client_bench_identity() {
  static openssl_identity* made = new openssl_identity("dtls-client-bench");
  return *made;
}

SSL_CTX* dtls_client_bench_context(bool server) {
  SSL_CTX* c = SSL_CTX_new(server ? DTLS_server_method() : DTLS_client_method());
  SSL_CTX_set_min_proto_version(c, DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(c, DTLS1_2_VERSION);
  SSL_CTX_set_cipher_list(c, "ECDHE-ECDSA-AES128-GCM-SHA256");
  SSL_CTX_set1_groups_list(c, "P-256");
  SSL_CTX_set_options(c, SSL_OP_NO_TICKET);
  SSL_CTX_set_tlsext_use_srtp(c, "SRTP_AES128_CM_SHA1_80");
  if (server) {
    SSL_CTX_use_certificate(c, dtls_client_bench_identity().certificate);
    SSL_CTX_use_PrivateKey(c, dtls_client_bench_identity().key);
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
  } else {
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
  }
  return c;
}

SSL_CTX* dtls_client_bench_server_context() {
  static SSL_CTX* context = dtls_client_bench_context(true);
  return context;
}

SSL_CTX* dtls_client_bench_client_context() {
  static SSL_CTX* context = dtls_client_bench_context(false);
  return context;
}

dtls_srtp_client::options dtls_client_bench_options() {
  dtls_srtp_client::options settings;
  settings.min_version = tls_1_2;
  settings.cipher_suites.push_back(cipher_suite{0xC0, 0x2B});
  settings.named_curves.push_back(named_curve::secp256r1);
  settings.srtp_profiles.push_back(1);
  settings.accept_server = [](const array<array<u8>>& chain) { return !chain.empty(); };
  return settings;
}

void dtls_client_bench_push(dtls_srtp_client& client, const std::vector<u8>& bytes) {
  if (bytes.empty()) return;
  array<u8> datagram;
  datagram.append(array_const_ref<u8>(bytes.data(), static_cast<i32>(bytes.size())));
  client.network_input().push(std::move(datagram));
  client.network_input().notify();
}

std::vector<u8> dtls_client_bench_drain(orv::pipe<array<u8>>& output) {
  std::vector<u8> bytes;
  while (!output.items.empty()) {
    const array<u8> item = output.items.take();
    bytes.insert(bytes.end(), item.begin(), item.end());
  }
  return bytes;
}

// Runs the loop until `done`; the public-key steps report back through it.
template <class Step>
void dtls_client_bench_drive(Step step) {
  while (true) {
    const int progress = step();
    if (progress > 0) return;
    if (progress < 0 && !message_loop::wait_and_dispatch_one(1000)) dtls_client_bench_fail("handshake stalled");
    while (message_loop::dispatch_one()) {
    }
  }
}

// Our client against the libssl server; returns the client.
struct dtls_client_bench_against_libssl {
  orv::pipe<array<u8>> output;
  dtls_srtp_client client;
  openssl_endpoint server{dtls_client_bench_server_context(), false, true};

  dtls_client_bench_against_libssl() {
    client.set_network_output(&output);
    client.start(dtls_client_bench_options());
    bool server_done = false;
    dtls_client_bench_drive([&] {
      const std::vector<u8> to_server = dtls_client_bench_drain(output);
      server.give(to_server);
      server_done = server_done || server.handshake();
      const std::vector<u8> to_client = server.take();
      dtls_client_bench_push(client, to_client);
      if (client.state() == dtls_srtp_client::state_code::error) dtls_client_bench_fail("our client failed");
      if (server_done && client.state() == dtls_srtp_client::state_code::connected) return 1;
      return to_server.empty() && to_client.empty() ? -1 : 0;
    });
  }
};

struct dtls_client_bench_against_ours {
  orv::pipe<array<u8>> client_out, server_in, server_out;
  dtls_srtp_client client;
  server2 server{client::mode::datagram};

  dtls_client_bench_against_ours() {
    client.set_network_output(&client_out);
    server.application_input = &server_in;
    server.network_output = &server_out;
    server2::options settings;
    settings.min_version = tls_1_2;
    settings.cipher_suites.push_back(cipher_suite{0xC0, 0x2B});
    settings.curves.push_back(named_curve::secp256r1);
    server2::certificate_entry entry;
    entry.host_name = "*";
    entry.certificate = dtls_client_bench_identity().ours;
    settings.certificates.push_back(std::move(entry));
    settings.srtp_profiles.push_back(1);
    server.start(settings);
    client.start(dtls_client_bench_options());
    dtls_client_bench_drive([&] {
      bool moved = false;
      while (!client_out.items.empty()) {
        server.network_input.push(client_out.items.take());
        moved = true;
      }
      if (moved) server.network_input.notify();
      if (server.state() == server2::state_code::received_client_finished) server.finish_handshake();
      bool delivered = false;
      while (!server_out.items.empty()) {
        client.network_input().push(server_out.items.take());
        delivered = true;
      }
      if (delivered) client.network_input().notify();
      if (client.state() == dtls_srtp_client::state_code::error || server.state() == server2::state_code::error) {
        dtls_client_bench_fail("a handshake against our server failed");
      }
      if (client.state() == dtls_srtp_client::state_code::connected &&
          server.state() == server2::state_code::connected) {
        return 1;
      }
      return moved || delivered ? 0 : -1;
    });
  }
};

struct dtls_client_bench_libssl_pair {
  openssl_endpoint client{dtls_client_bench_client_context(), true, true};
  openssl_endpoint server{dtls_client_bench_server_context(), false, true};

  dtls_client_bench_libssl_pair() {
    bool client_done = false;
    bool server_done = false;
    while (!client_done || !server_done) {
      client_done = client_done || client.handshake();
      server.give(client.take());
      server_done = server_done || server.handshake();
      client.give(server.take());
    }
  }
};

void dtls_client_bench_check_once() {
  static bool checked = false;
  if (checked) return;
  checked = true;
  dtls_client_bench_against_libssl one;
  const srtp_master_keys* keys = one.client.keys();
  if (keys == nullptr) dtls_client_bench_fail("no SRTP keys");
  unsigned char theirs[60];
  SSL_export_keying_material(one.server.ssl(), theirs, sizeof theirs, dtls_srtp_exporter_label,
                             sizeof dtls_srtp_exporter_label - 1, nullptr, 0, 0);
  array<u8> ours;
  ours.append(keys->client_write_key.ref());
  ours.append(keys->server_write_key.ref());
  ours.append(keys->client_write_salt.ref());
  ours.append(keys->server_write_salt.ref());
  if (ours.size() != 60 || std::memcmp(theirs, ours.data(), 60) != 0) dtls_client_bench_fail("exported keys differ");
}

template <class Handshake>
void dtls_client_bench_handshake(benchmark::State& state) {
  static message_loop loop;
  dtls_client_bench_check_once();
  for (auto _ : state) {
    Handshake one;
    benchmark::DoNotOptimize(&one);
  }
}

void bm_dtls12_client_handshake_ours_vs_server2(benchmark::State& state) {
  dtls_client_bench_handshake<dtls_client_bench_against_ours>(state);
}
void bm_dtls12_client_handshake_ours_vs_libssl(benchmark::State& state) {
  dtls_client_bench_handshake<dtls_client_bench_against_libssl>(state);
}
void bm_dtls12_client_handshake_libssl_vs_libssl(benchmark::State& state) {
  dtls_client_bench_handshake<dtls_client_bench_libssl_pair>(state);
}

BENCHMARK(bm_dtls12_client_handshake_ours_vs_server2)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(bm_dtls12_client_handshake_ours_vs_libssl)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(bm_dtls12_client_handshake_libssl_vs_libssl)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
