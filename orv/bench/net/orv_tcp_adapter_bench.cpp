// TCP throughput on loopback through the byte-stream socket chain: the
// tcp_socket adapter over a low-latency stream socket on a network thread,
// with and without the write buffer, the owner writing on the loop thread
// after posted readiness notifications.
// peer: a plain non-blocking TCP socket written in a poll() loop, the same
// chunks to the same receiver (a thread draining the other end with
// blocking recv()).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "orv_message_loop.h"
#include "orv_net_buffered_socket.h"
#include "orv_net_communicator2_legacy_socket.h"
#include "orv_net_low_latency_communicator.h"

namespace {

using orv::i32;
using orv::u8;

constexpr std::size_t kChunk = 65536;
constexpr std::size_t kPerIteration = 16 * 1024 * 1024;

// A listening socket on 127.0.0.1 and a thread that drains what it accepts,
// summing the bytes it receives.
class receiver {
 public:
  receiver() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    socklen_t length = sizeof local;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&local), &length);
    port_ = ntohs(local.sin_port);
    ::listen(listener_, 4);
    thread_ = std::thread([this] {
      const int connection = ::accept(listener_, nullptr, nullptr);
      std::vector<char> buffer(262144);
      while (true) {
        const ssize_t n = ::recv(connection, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        std::size_t sum = 0;
        for (ssize_t i = 0; i < n; ++i) sum += static_cast<u8>(buffer[i]);
        checksum_.fetch_add(sum, std::memory_order_relaxed);
        received_.fetch_add(static_cast<std::size_t>(n), std::memory_order_release);
      }
      ::close(connection);
    });
  }
  ~receiver() {
    thread_.join();
    ::close(listener_);
  }
  orv::network::address target() const {
    orv::network::address a;
    a.ipv4 = 0x7F000001;
    a.port = port_;
    return a;
  }
  std::size_t received() const { return received_.load(std::memory_order_acquire); }
  std::size_t checksum() const { return checksum_.load(); }

 private:
  int listener_;
  orv::u16 port_ = 0;
  std::atomic<std::size_t> received_{0};
  std::atomic<std::size_t> checksum_{0};
  std::thread thread_;
};

// The bytes every run sends, and the receiver's sum over them.
const std::string& chunk() {
  static const std::string bytes = [] {
    std::string b(kChunk, 0);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>(i * 7 + 1);
    return b;
  }();
  return bytes;
}
// Every run sends the chunk over and over, whole: the receiver's sum of all
// bytes is known.
void check(benchmark::State& state, const receiver& peer, std::size_t total) {
  std::size_t chunk_sum = 0;
  for (const char c : chunk()) chunk_sum += static_cast<u8>(c);
  if (peer.received() != total || peer.checksum() != total / kChunk * chunk_sum) {
    state.SkipWithError("bytes lost or changed");
  }
}

void BM_TcpThroughputRawSocket(benchmark::State& state) {
  receiver peer;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  remote.sin_port = htons(peer.target().port);
  ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote);
  std::size_t total = 0;
  for (auto _ : state) {
    std::size_t sent = 0;
    std::size_t offset = 0;
    while (sent < kPerIteration) {
      const ssize_t n = ::send(fd, chunk().data() + offset, kChunk - offset, MSG_NOSIGNAL);
      if (n < 0) {
        pollfd writable{fd, POLLOUT, 0};
        ::poll(&writable, 1, -1);
        continue;
      }
      sent += static_cast<std::size_t>(n);
      offset = (offset + static_cast<std::size_t>(n)) % kChunk;
    }
    total += sent;
    while (peer.received() < total) std::this_thread::yield();
  }
  ::close(fd);
  check(state, peer, total);
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
}
BENCHMARK(BM_TcpThroughputRawSocket)->UseRealTime()->Unit(benchmark::kMillisecond);

// Writes through `chain` (connected) on the loop thread, waiting for a
// posted can-write notification whenever it takes less than offered.
void write_through(orv::network::socket& chain, receiver& peer, std::size_t total) {
  std::size_t offset = 0;
  std::size_t sent = 0;
  bool ready = true;
  while (sent < kPerIteration) {
    if (!ready) {
      orv::message_loop::wait_and_dispatch_one(-1);
      continue;
    }
    const std::size_t wanted = kChunk - offset;
    const i32 taken = chain.write(
        orv::array_const_ref<u8>(reinterpret_cast<const u8*>(chunk().data()) + offset, static_cast<i32>(wanted)));
    sent += static_cast<std::size_t>(taken);
    offset = (offset + static_cast<std::size_t>(taken)) % kChunk;
    if (static_cast<std::size_t>(taken) < wanted) {
      ready = false;
      chain.notify_can_write([&ready](int) { ready = true; });
    }
  }
  while (peer.received() < total) orv::message_loop::wait_and_dispatch_one(1);
}

template <bool Buffered>
void BM_TcpThroughputAdapter(benchmark::State& state) {
  orv::message_loop loop;
  orv::network::low_latency::platform::communicator engine;
  receiver peer;
  auto tcp = orv::make_auto<orv::network::legacy_tcp_socket>(
      engine, orv::network::low_latency::stream_options{}, orv::shared_ptr<orv::message::dispatcher>(), "bench");
  orv::auto_ptr<orv::network::socket> chain(std::move(tcp));
  if (Buffered) chain = orv::make_auto<orv::network::buffered_socket>(std::move(chain));
  (void)chain->create([](int) {}, 0);
  chain->connect(peer.target());
  while (chain->state() == orv::network::socket_state_connecting) orv::message_loop::wait_and_dispatch_one(100);
  if (chain->state() != orv::network::socket_state_connected) {
    state.SkipWithError("no connection");
    return;
  }
  std::size_t total = 0;
  for (auto _ : state) {
    total += kPerIteration;
    write_through(*chain, peer, total);
  }
  check(state, peer, total);
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
  chain.reset();
}
BENCHMARK_TEMPLATE(BM_TcpThroughputAdapter, false)->Name("BM_TcpThroughputAdapter")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_TcpThroughputAdapter, true)
    ->Name("BM_TcpThroughputBufferedAdapter")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
