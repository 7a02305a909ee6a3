// udpbench: the cost of serving many UDP sockets from one network thread.
//
//   udpbench --sockets N --pps R --seconds S [--baseline | --compare [--repeat K]]
//
// N sockets on 127.0.0.1 each receive R datagrams a second from a traffic
// generator and echo every datagram to its sender, the way the RTP layer
// reads: inside the socket's flag-change callback, on the group's network
// thread, until the socket would block. With --baseline the same echo runs
// in a plain level-triggered epoll loop of its own (the peer); --compare
// runs the peer, then the group, in one process and prints the ratio; with
// --repeat it alternates K times and prints the median ratio, which is
// steadier on a busy machine.
//
// Printed per run: datagrams sent and echoed, loss, the delay from the send
// to the read in the callback (p50, p99; it includes the kernel's loopback
// path), and the serving thread's CPU time per datagram (its CPU clock over
// the datagrams it echoed). Run it pinned to one core (taskset -c N).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "orv_message_loop.h"
#include "orv_net_low_latency_communicator.h"

namespace {

using orv::i64;
using orv::u16;
using orv::u32;
using orv::u8;

struct settings {
  int sockets = 100;
  int pps = 50;
  int seconds = 10;
  bool baseline = false;
  bool compare = false;
  int repeat = 1;
};

i64 now_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<i64>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

i64 cpu_ns(clockid_t clock) {
  timespec t;
  clock_gettime(clock, &t);
  return static_cast<i64>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

sockaddr_in loopback(u16 port) {
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return at;
}

// What a serving thread measures. Written by that thread only while traffic
// runs; read after it stopped.
struct server_record {
  std::vector<i64> delays_ns;  // send -> read, one per echoed datagram
  std::atomic<long> echoed{0};
  std::atomic<bool> has_clock{false};
  clockid_t cpu_clock{};

  void note_thread() {
    if (has_clock.load()) return;
    pthread_getcpuclockid(pthread_self(), &cpu_clock);
    has_clock.store(true);
  }
  void note(const u8* payload, u32 length) {
    if (length >= sizeof(i64)) {
      i64 sent;
      std::memcpy(&sent, payload, sizeof sent);
      delays_ns.push_back(now_ns() - sent);
    }
    echoed.fetch_add(1, std::memory_order_relaxed);
  }
};

// The traffic generator: one socket sends R datagrams a second to each
// port, paced per millisecond, stamped with the send time; a second thread
// counts the echoes.
struct generator {
  int fd = -1;
  std::atomic<long> sent{0};
  std::atomic<long> received{0};
  std::atomic<bool> stopping{false};

  generator() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int big = 16 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
    const sockaddr_in any = loopback(0);
    ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any);
    const timeval tick{0, 100000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
  }
  ~generator() { ::close(fd); }

  void send_for(const std::vector<u16>& ports, int pps, int seconds) {
    const i64 start = now_ns();
    const i64 total = static_cast<i64>(ports.size()) * pps * seconds;
    i64 done = 0;
    std::vector<sockaddr_in> targets;
    for (const u16 port : ports) targets.push_back(loopback(port));
    u8 payload[172] = {};  // an RTP packet of 20 ms of G.711
    while (done < total) {
      const i64 due = (now_ns() - start) * static_cast<i64>(ports.size()) * pps / 1000000000;
      for (; done < due && done < total; ++done) {
        const i64 stamp = now_ns();
        std::memcpy(payload, &stamp, sizeof stamp);
        const sockaddr_in& to = targets[static_cast<std::size_t>(done % static_cast<i64>(targets.size()))];
        if (::sendto(fd, payload, sizeof payload, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) > 0) {
          sent.fetch_add(1, std::memory_order_relaxed);
        }
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

  void receive_until_stopped() {
    u8 buffer[2048];
    while (!stopping.load()) {
      if (::recv(fd, buffer, sizeof buffer, 0) > 0) received.fetch_add(1, std::memory_order_relaxed);
    }
  }
};

struct result {
  long sent;
  long echoed;
  long received;
  i64 p50_ns;
  i64 p99_ns;
  double cpu_us_per_datagram;
};

// Runs the traffic against the ports while the serving thread's CPU clock
// is read around it.
result run_traffic(const settings& s, const std::vector<u16>& ports, server_record& record) {
  generator traffic;
  std::thread counter([&] { traffic.receive_until_stopped(); });
  // The first datagrams make the serving thread known.
  const i64 cpu_start_wall = now_ns();
  i64 cpu_start = -1;
  std::thread sender([&] { traffic.send_for(ports, s.pps, s.seconds); });
  while (!record.has_clock.load() && now_ns() - cpu_start_wall < 5000000000) std::this_thread::yield();
  if (record.has_clock.load()) cpu_start = cpu_ns(record.cpu_clock);
  const long echoed_at_start = record.echoed.load();
  sender.join();
  // Let the last echoes arrive.
  const i64 settle = now_ns();
  while (traffic.received.load() < traffic.sent.load() && now_ns() - settle < 2000000000) std::this_thread::yield();
  const i64 cpu_used = cpu_start >= 0 ? cpu_ns(record.cpu_clock) - cpu_start : 0;
  const long echoed_measured = record.echoed.load() - echoed_at_start;
  traffic.stopping.store(true);
  counter.join();

  result r{};
  r.sent = traffic.sent.load();
  r.echoed = record.echoed.load();
  r.received = traffic.received.load();
  std::vector<i64> delays = record.delays_ns;
  std::sort(delays.begin(), delays.end());
  if (!delays.empty()) {
    r.p50_ns = delays[delays.size() / 2];
    r.p99_ns = delays[delays.size() * 99 / 100];
  }
  r.cpu_us_per_datagram = echoed_measured > 0 ? static_cast<double>(cpu_used) / 1000.0 / static_cast<double>(echoed_measured) : 0;
  return r;
}

void print(const char* name, const settings& s, const result& r) {
  const double loss = r.sent > 0 ? 100.0 * static_cast<double>(r.sent - r.received) / static_cast<double>(r.sent) : 0;
  std::printf("%-8s sockets=%d pps=%d seconds=%d sent=%ld echoed=%ld received=%ld loss=%.3f%% "
              "delay_p50_us=%.1f delay_p99_us=%.1f cpu_us_per_datagram=%.3f\n",
              name, s.sockets, s.pps, s.seconds, r.sent, r.echoed, r.received, loss,
              static_cast<double>(r.p50_ns) / 1000.0, static_cast<double>(r.p99_ns) / 1000.0, r.cpu_us_per_datagram);
  std::fflush(stdout);
}

// ---------------------------------------------------------------------------
// The peer: a plain level-triggered epoll loop, one datagram per report.

result run_baseline(const settings& s) {
  server_record record;
  record.delays_ns.reserve(static_cast<std::size_t>(s.sockets) * s.pps * s.seconds);
  const int epoll = epoll_create1(EPOLL_CLOEXEC);
  std::vector<int> fds;
  std::vector<u16> ports;
  for (int i = 0; i < s.sockets; ++i) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in at = loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
    socklen_t length = sizeof at;
    getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length);
    ports.push_back(ntohs(at.sin_port));
    epoll_event watch{};
    watch.events = EPOLLIN;
    watch.data.fd = fd;
    epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &watch);
    fds.push_back(fd);
  }
  std::atomic<bool> stop{false};
  std::thread loop([&] {
    record.note_thread();
    epoll_event ready[64];
    u8 buffer[2048];
    while (!stop.load(std::memory_order_relaxed)) {
      const int n = epoll_wait(epoll, ready, 64, 100);
      for (int i = 0; i < n; ++i) {
        sockaddr_in from;
        socklen_t length = sizeof from;
        const ssize_t got = ::recvfrom(ready[i].data.fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (got <= 0) continue;
        record.note(buffer, static_cast<u32>(got));
        ::sendto(ready[i].data.fd, buffer, static_cast<size_t>(got), 0, reinterpret_cast<sockaddr*>(&from), length);
      }
    }
  });
  const result r = run_traffic(s, ports, record);
  stop.store(true);
  loop.join();
  for (const int fd : fds) ::close(fd);
  ::close(epoll);
  return r;
}

// ---------------------------------------------------------------------------
// The group: low-latency datagram sockets on one network thread.

struct echo_socket {
  orv::network::low_latency::datagram_socket socket;
  server_record* record;

  void on_flags() {
    record->note_thread();
    u8 buffer[2048];
    while (true) {
      orv::network::address sender;
      const orv::network::low_latency::io_result got = socket.read(buffer, &sender);
      if (got.code != orv::network::low_latency::datagram_read_error::no_error) return;
      record->note(buffer, got.count);
      socket.write(orv::array_const_ref<u8>(buffer, static_cast<orv::i32>(got.count)), &sender);
    }
  }
};

result run_group(const settings& s) {
  using namespace orv::network::low_latency;
  server_record record;
  record.delays_ns.reserve(static_cast<std::size_t>(s.sockets) * s.pps * s.seconds);
  orv::message_loop loop;
  platform::communicator made_by;
  std::vector<std::unique_ptr<echo_socket>> sockets;
  std::vector<u16> ports;
  const orv::optional<orv::network::address> local(orv::network::address::parse("127.0.0.1", 0));
  for (int i = 0; i < s.sockets; ++i) {
    auto made = std::make_unique<echo_socket>();
    made->record = &record;
    made->socket = made_by.listen_datagram(local, datagram_options{}, "media");
    if (made->socket.is_null()) {
      std::fprintf(stderr, "udpbench: cannot make socket %d\n", i);
      std::exit(1);
    }
    ports.push_back(made->socket.endpoints().local->port);
    echo_socket* raw = made.get();
    made->socket.flags(flags_callback([raw](const flags_changed_parameters&) { raw->on_flags(); }));
    sockets.push_back(std::move(made));
  }
  const result r = run_traffic(s, ports, record);
  sockets.clear();
  return r;
}

int usage() {
  std::fprintf(stderr, "usage: udpbench --sockets N --pps R --seconds S [--baseline | --compare]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  settings s;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    const bool has_value = i + 1 < argc;
    if (option == "--sockets" && has_value) {
      s.sockets = std::atoi(argv[++i]);
    } else if (option == "--pps" && has_value) {
      s.pps = std::atoi(argv[++i]);
    } else if (option == "--seconds" && has_value) {
      s.seconds = std::atoi(argv[++i]);
    } else if (option == "--baseline") {
      s.baseline = true;
    } else if (option == "--compare") {
      s.compare = true;
    } else if (option == "--repeat" && has_value) {
      s.repeat = std::atoi(argv[++i]);
    } else {
      return usage();
    }
  }
  if (s.sockets <= 0 || s.pps <= 0 || s.seconds <= 0 || s.repeat <= 0) return usage();
  if (s.compare) {
    std::vector<double> ratios;
    for (int round = 0; round < s.repeat; ++round) {
      const result peer = run_baseline(s);
      print("baseline", s, peer);
      const result ours = run_group(s);
      print("group", s, ours);
      if (peer.cpu_us_per_datagram > 0) ratios.push_back(ours.cpu_us_per_datagram / peer.cpu_us_per_datagram);
    }
    std::sort(ratios.begin(), ratios.end());
    if (!ratios.empty()) {
      std::printf("ratio cpu_per_datagram group/baseline: median=%.2f min=%.2f max=%.2f of %zu\n",
                  ratios[ratios.size() / 2], ratios.front(), ratios.back(), ratios.size());
    }
    return 0;
  }
  if (s.baseline) {
    print("baseline", s, run_baseline(s));
    return 0;
  }
  print("group", s, run_group(s));
  return 0;
}
