// The media backend's receive path: cost per datagram from the socket
// group's epoll wake-up to the sink, beside the peer: a plain blocking
// recvfrom() loop on its own thread. Both receive the same 172-byte
// datagrams (an RTP packet of 20 ms G.711) sent over loopback in bursts of
// 64 and hand each to a counting sink; the sending is part of both.
// peer: POSIX recvfrom() loop
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "Rtp_UdpSocketLowLatencyBackend.h"
#include "orv_message_loop.h"

namespace {

using orv::network::address;

constexpr int kBurst = 64;
constexpr int kDatagramSize = 172;

// Counts deliveries and wakes the sender when a burst is complete.
struct BenchCounter {
  std::mutex lock;
  std::condition_variable done;
  std::atomic<long> count{0};
  std::atomic<long> bytes{0};
  void add(long size) {
    bytes += size;
    if (++count % kBurst == 0) {
      std::lock_guard<std::mutex> hold(lock);
      done.notify_all();
    }
  }
  bool waitFor(long target) {
    std::unique_lock<std::mutex> hold(lock);
    return done.wait_for(hold, std::chrono::seconds(5), [&] { return count.load() >= target; });
  }
};

class BenchSink final : public Rtp::Bridge::IIncomingUdpDataSink {
 public:
  explicit BenchSink(BenchCounter& counter) : m_counter(counter) {}
  void incomingUdpDataSinkWrite(const address&, const address&, const orv::u8*, orv::i32 length) override {
    m_counter.add(length);
  }

 private:
  BenchCounter& m_counter;
};

int benchUdpSocket(orv::u16 port, sockaddr_in& where) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  where = sockaddr_in{};
  where.sin_family = AF_INET;
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  where.sin_port = htons(port);
  ::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where);
  socklen_t length = sizeof where;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&where), &length);
  return fd;
}

void benchSendBurst(int sender, const sockaddr_in& to) {
  char datagram[kDatagramSize];
  std::memset(datagram, 0x80, sizeof datagram);
  for (int i = 0; i < kBurst; ++i) {
    ::sendto(sender, datagram, sizeof datagram, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
}

void BM_BackendReceive(benchmark::State& state) {
  orv::message_loop loop;
  orv::network::low_latency::platform::communicator socketLayer;
  BenchCounter counter;
  BenchSink sink(counter);
  sockaddr_in probe;
  const int holder = benchUdpSocket(0, probe);
  const orv::u16 port = ntohs(probe.sin_port);
  ::close(holder);
  orv::array<orv::network::interface_info> interfaces;
  orv::network::interface_info lo;
  lo.name = orv::string("lo");
  lo.address.ipv4 = 0x7F000001;
  interfaces.push_back(lo);
  orv::u32 error = 0;
  Rtp::Private::UdpSocket::LowLatencyBackend backend(nullptr, socketLayer, 1, interfaces, port, sink, error, "Bench");
  if (error != 0) {
    state.SkipWithError("no loopback socket");
    return;
  }
  backend.udpSocketStart();
  sockaddr_in from;
  const int sender = benchUdpSocket(0, from);
  long target = 0;
  for (auto _ : state) {
    benchSendBurst(sender, probe);
    target += kBurst;
    if (!counter.waitFor(target)) {
      state.SkipWithError("datagrams lost");
      break;
    }
  }
  ::close(sender);
  if (counter.bytes.load() != counter.count.load() * kDatagramSize) state.SkipWithError("wrong sizes");
  state.SetItemsProcessed(counter.count.load());
}
BENCHMARK(BM_BackendReceive)->UseRealTime();

void BM_PlainRecvfromLoop(benchmark::State& state) {
  BenchCounter counter;
  sockaddr_in where;
  const int receiver = benchUdpSocket(0, where);
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    char buffer[2048];
    while (!stop.load()) {
      const ssize_t n = ::recv(receiver, buffer, sizeof buffer, 0);
      if (n > 0) counter.add(n);
    }
  });
  sockaddr_in from;
  const int sender = benchUdpSocket(0, from);
  long target = 0;
  for (auto _ : state) {
    benchSendBurst(sender, where);
    target += kBurst;
    if (!counter.waitFor(target)) {
      state.SkipWithError("datagrams lost");
      break;
    }
  }
  stop = true;
  ::shutdown(receiver, SHUT_RDWR);
  char wake = 0;
  ::sendto(sender, &wake, 1, 0, reinterpret_cast<const sockaddr*>(&where), sizeof where);
  reader.join();
  ::close(sender);
  ::close(receiver);
  state.SetItemsProcessed(counter.count.load());
}
BENCHMARK(BM_PlainRecvfromLoop)->UseRealTime();

}  // namespace
