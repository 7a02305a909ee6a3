// Benchmark: bulk AES-128-GCM (TLS_RSA_WITH_AES_128_GCM_SHA256, TLS 1.2)
// written through the TLS socket adapter, as its owners write: write() calls
// of whatever the socket takes (2048 bytes a call), each protected and
// handed to the wrapped socket at once.
// Peer: OpenSSL libssl's client, BM_TlsClientBulkOpenSsl of the engine's
// benchmark (orv/bench/tls; run both with --benchmark_filter=Bulk): the
// same libssl server, suite and 1 MiB, in process over memory; the wrapped
// socket here is a small in-memory socket, so no system calls enter.
// Reported: bytes per second; checked once: the server read every byte.
#include <benchmark/benchmark.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "orv_message_loop.h"
#include "orv_net_socket_error.h"
#include "orv_test_openssl_peer.h"
#include "orv_tls_socket.h"

// GCC 12 at -O2 sees the std::vector returned by openssl_endpoint::take()
// freed "at an offset" once it is inlined here: a false report.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
#endif

namespace {

using namespace orv;
using testing_support::openssl_endpoint;
using testing_support::openssl_identity;

[[noreturn]] void socket_bench_fail(const char* what) {
  std::fprintf(stderr, "orv_tls_socket_bench: %s\n", what);
  std::abort();
}

constexpr int socket_bench_bytes = 1 << 20;

// The wrapped socket: connected at once, writes gathered for the server,
// reads served from what the server wrote.
class socket_bench_memory final : public network::socket {
 public:
  std::vector<u8> to_server;
  std::vector<u8> from_server;

  create_result::type create(callback<void(int)> state_changed, i32 tag) override {
    changed_ = std::move(state_changed);
    tag_ = tag;
    return create_result::success;
  }
  void set_connect_parameters(const network::address&) override {}
  void connect(const network::address&) override {
    state_ = network::socket_state_connected;
    changed_(tag_);
  }
  void finish_write() override { state_ = network::socket_state_disconnected; }
  void notify_can_write(callback<void(int)> ready) override { ready(tag_); }
  i32 write(array_const_ref<u8> bytes) override {
    to_server.insert(to_server.end(), bytes.begin(), bytes.end());
    return bytes.size();
  }
  void notify_can_read(callback<void(int)> ready) override { can_read_ = std::move(ready); }
  i32 read(array_ref<u8> buffer) override {
    const i32 n = std::min(buffer.size(), static_cast<i32>(from_server.size() - read_at_));
    if (n > 0) std::memcpy(buffer.data(), from_server.data() + read_at_, static_cast<std::size_t>(n));
    read_at_ += static_cast<std::size_t>(n);
    return n;
  }
  shared_ptr<message::dispatcher> dispatcher() override { return {}; }
  u32 state() override { return state_; }
  void errors(error_stack&) override {}
  i32 flags() override { return tag_; }
  bool get_local_host(network::address&) override { return false; }
  void set_traffic_callback(callback<void(int, int)>) override {}

  // The server's new bytes become readable.
  void deliver(const std::vector<u8>& bytes) {
    if (bytes.empty()) return;
    from_server.insert(from_server.end(), bytes.begin(), bytes.end());
    callback<void(int)> ready = std::move(can_read_);
    can_read_ = {};
    if (ready) ready(tag_);
  }

 private:
  callback<void(int)> changed_;
  callback<void(int)> can_read_;
  i32 tag_ = 0;
  u32 state_ = network::socket_state_not_connected;
  std::size_t read_at_ = 0;
};

SSL_CTX* socket_bench_server_context() {
  static openssl_identity* rsa = new openssl_identity("bench-rsa", 2048);
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_cipher_list(context, "AES128-GCM-SHA256");
  SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_use_certificate(context, rsa->certificate);
  SSL_CTX_use_PrivateKey(context, rsa->key);
  return context;
}

void BM_TlsSocketBulkOurs(benchmark::State& state) {
  message_loop loop;
  SSL_CTX* context = socket_bench_server_context();
  openssl_endpoint server(context, false, false);
  auto_ptr<socket_bench_memory> made = make_auto<socket_bench_memory>();
  socket_bench_memory& wire = *made;
  network::tls_options configured = network::default_tls_options();
  for (network::tls_options::entry& e : configured.cipher_suites) {
    e.enabled = e.name == string_const_ref("TLS_RSA_WITH_AES_128_GCM_SHA256") ? 1 : 0;
  }
  network::tls_socket tls(auto_ptr<network::socket>(std::move(made)), configured,
                          [](network::certificate_async_operation operation) { operation.complete(true); }, false);
  if (tls.create([](int) {}, 1) != network::socket::create_result::success) socket_bench_fail("create");
  tls.connect(network::address::parse("127.0.0.1", 443));
  for (int round = 0; round < 10000 && tls.state() == network::socket_state_connecting; ++round) {
    server.give(wire.to_server);
    wire.to_server.clear();
    (void)server.handshake();
    wire.deliver(server.take());
    if (!message_loop::dispatch_one()) (void)message_loop::wait_and_dispatch_one(1);
  }
  if (tls.state() != network::socket_state_connected) socket_bench_fail("the handshake failed");
  server.give(wire.to_server);
  wire.to_server.clear();
  std::vector<u8> source(socket_bench_bytes);
  std::vector<u8> sink(socket_bench_bytes);
  bool checked = false;
  for (auto _ : state) {
    for (int sent = 0; sent < socket_bench_bytes;) {
      const i32 taken = tls.write(array_const_ref<u8>(source.data() + sent, socket_bench_bytes - sent));
      if (taken <= 0) socket_bench_fail("the socket took nothing");
      sent += taken;
    }
    server.give(wire.to_server);
    wire.to_server.clear();
    int read = 0;
    for (int got; read < socket_bench_bytes && (got = SSL_read(server.ssl(), sink.data(), socket_bench_bytes)) > 0;) read += got;
    if (!checked && read != socket_bench_bytes) socket_bench_fail("the server did not read every byte");
    checked = true;
  }
  SSL_CTX_free(context);
  state.SetBytesProcessed(state.iterations() * socket_bench_bytes);
}

BENCHMARK(BM_TlsSocketBulkOurs)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
