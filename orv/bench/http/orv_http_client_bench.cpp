// HTTP client against nginx on loopback. Peer: the curl command line
// against the same server in the same run.
//   Download: one large file (256 MiB, identity with Content-Length) into
//   a sink that counts the bytes (curl: -o /dev/null).
//   KeepAliveGets: 10,000 GETs of a 2-byte file on one kept connection
//   (curl: one process with a 10,000-URL glob, which reuses its
//   connection).
// Run pinned to one core (taskset -c N) in the Release build; nginx runs
// on the same core, for both sides.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "orv_http_client.h"
#include "orv_message_loop.h"
#include "orv_net_platform_communicator2.h"
#include "orv_test_nginx.h"
#include "orv_test_ports.h"

namespace {

using namespace orv;
using namespace orv::network;

constexpr i64 kDownloadBytes = i64{256} << 20;
constexpr int kSmallGets = 10000;

// nginx over a folder with big.bin (sparse, zeros) and small.bin ("x\n"),
// started once for the whole run.
struct bench_nginx_server {
  bench_nginx_server() {
    char pattern[] = "/tmp/orv-http-bench-XXXXXX";
    folder = mkdtemp(pattern);
    const std::string www = folder + "/www";
    ::mkdir(www.c_str(), 0700);
    const int big = ::open((www + "/big.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (big < 0 || ::ftruncate(big, kDownloadBytes) != 0) std::abort();
    ::close(big);
    testing_support::write_peer_file(www + "/small.bin", "x\n");
    port = testing_support::unused_loopback_tcp_port();
    nginx = std::make_unique<testing_support::nginx_peer>(folder, www, port);
    ready = nginx->answering();
  }
  ~bench_nginx_server() {
    nginx.reset();
    (void)std::system(("rm -rf " + folder).c_str());
  }
  std::string url(const char* path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

  std::string folder;
  u16 port = 0;
  std::unique_ptr<testing_support::nginx_peer> nginx;
  bool ready = false;
};

bench_nginx_server& bench_server() {
  static bench_nginx_server server;
  return server;
}

class bench_counting_sink final : public serializer {
 public:
  explicit bench_counting_sink(i64& count) : count_(count) {}
  orv::seekable* seekable() override { return nullptr; }
  u64 write(array_const_ref<u8> bytes) override {
    count_ += bytes.size();
    return static_cast<u64>(bytes.size());
  }

 private:
  i64& count_;
};

// One request on `web`, run to its end; false when it failed.
bool bench_fetch(http::client& web, const std::string& url, http::response_body&& response) {
  bool finished = false;
  if (!web.request("GET", string_const_ref(url.data(), static_cast<i32>(url.size())), {}, {}, std::move(response),
                   [&finished](http::client&) { finished = true; })) {
    return false;
  }
  while (!finished) message_loop::wait_and_dispatch_one(1000);
  return web.state() == http::client::done && web.status_code() == "200";
}

// Runs curl with `arguments`; its standard output's byte count (-1 when it
// failed).
i64 bench_curl(const std::string& arguments) {
  std::FILE* pipe = ::popen(("curl -s " + arguments).c_str(), "r");
  if (pipe == nullptr) return -1;
  char buffer[65536];
  i64 total = 0;
  for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) total += static_cast<i64>(got);
  return ::pclose(pipe) == 0 ? total : -1;
}

void BM_HttpDownload_Orv(benchmark::State& state) {
  bench_nginx_server& server = bench_server();
  if (!server.ready) return state.SkipWithError("nginx did not start");
  message_loop loop;
  platform::communicator2 comm;
  http::client web(comm, http::client_options::with_request_defaults(), "Bench");
  for (auto _ : state) {
    i64 count = 0;
    http::response_body response;
    response.sink = make_auto<bench_counting_sink>(count);
    if (!bench_fetch(web, server.url("/big.bin"), std::move(response)) || count != kDownloadBytes) {
      return state.SkipWithError("download failed");
    }
  }
  state.SetBytesProcessed(state.iterations() * kDownloadBytes);
}
BENCHMARK(BM_HttpDownload_Orv)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_HttpDownload_Curl(benchmark::State& state) {
  bench_nginx_server& server = bench_server();
  if (!server.ready) return state.SkipWithError("nginx did not start");
  for (auto _ : state) {
    if (bench_curl(server.url("/big.bin")) != kDownloadBytes) return state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(state.iterations() * kDownloadBytes);
}
BENCHMARK(BM_HttpDownload_Curl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_HttpKeepAliveGets_Orv(benchmark::State& state) {
  bench_nginx_server& server = bench_server();
  if (!server.ready) return state.SkipWithError("nginx did not start");
  message_loop loop;
  platform::communicator2 comm;
  http::client web(comm, http::client_options::with_request_defaults(), "Bench");
  const std::string url = server.url("/small.bin");
  for (auto _ : state) {
    for (int i = 0; i < kSmallGets; ++i) {
      if (!bench_fetch(web, url, {}) || web.body().size() != 2) return state.SkipWithError("GET failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * kSmallGets);
}
BENCHMARK(BM_HttpKeepAliveGets_Orv)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_HttpKeepAliveGets_Curl(benchmark::State& state) {
  bench_nginx_server& server = bench_server();
  if (!server.ready) return state.SkipWithError("nginx did not start");
  const std::string glob = "'" + server.url("/small.bin") + "?[1-" + std::to_string(kSmallGets) + "]'";
  for (auto _ : state) {
    if (bench_curl(glob) != 2 * kSmallGets) return state.SkipWithError("curl failed");
  }
  state.SetItemsProcessed(state.iterations() * kSmallGets);
}
BENCHMARK(BM_HttpKeepAliveGets_Curl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
