// orv_communicator_peers.h: peers of the communicator tests on loopback: a
// loopback TCP listener that echoes, a SOCKS4/4A proxy that records each
// request's bytes and answers as told, openssl s_server reversing lines, and
// a DNS answer posted later through a cancellable handle (the shape of every
// query of the communicator).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "orv_array.h"
#include "orv_auto_ptr.h"
#include "orv_message.h"
#include "orv_net_address.h"
#include "orv_net_dns_records.h"
#include "orv_test_ports.h"

namespace orv::network::testing {

// An address from its text, with a port.
inline address address_at(const char* text, u16 port) {
  address made = address::parse(text, 0);
  made.port = port;
  return made;
}

// A listening TCP socket on `ip` (an IPv4 or IPv6 literal) at `port` (0:
// the system chooses; the port is written back); -1 when it cannot listen.
inline int listen_at(const char* ip, u16& port, int backlog = 16) {
  sockaddr_storage local{};
  socklen_t length;
  const bool ipv6 = std::strchr(ip, ':') != nullptr;
  if (ipv6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&local);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    ::inet_pton(AF_INET6, ip, &v6->sin6_addr);
    length = sizeof(sockaddr_in6);
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&local);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &v4->sin_addr);
    length = sizeof(sockaddr_in);
  }
  const int fd = ::socket(local.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  if (ipv6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), length) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port
                    : reinterpret_cast<sockaddr_in*>(&local)->sin_port);
  return fd;
}

// Joins two connected sockets until either side ends (10 s of silence at
// most); closes neither.
inline void splice_both_ways(int a, int b) {
  pollfd both[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  char buffer[16384];
  while (::poll(both, 2, 10000) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (both[i].revents == 0) continue;
      const ssize_t n = ::recv(both[i].fd, buffer, sizeof buffer, 0);
      if (n <= 0 || ::send(both[1 - i].fd, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
    }
  }
}

// A thread that accepts connections on `ip` one after the other and runs
// `serve` on each; ends (and joins) when destroyed.
class loopback_server {
 public:
  using server_function = std::function<void(int connection)>;

  explicit loopback_server(server_function serve, const char* ip = "127.0.0.1", u16 port = 0)
      : serve_(std::move(serve)), port_(port), fd_(listen_at(ip, port_)), thread_([this] { run(); }) {}
  bool listening() const { return fd_ >= 0; }
  ~loopback_server() {
    ::shutdown(fd_, SHUT_RDWR);  // wakes accept()
    thread_.join();
    ::close(fd_);
  }
  u16 port() const { return port_; }
  // Connections accepted so far.
  int accepted() {
    std::lock_guard<std::mutex> held(lock_);
    return accepted_;
  }

 private:
  void run() {
    while (true) {
      const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) return;
      {
        std::lock_guard<std::mutex> held(lock_);
        ++accepted_;
      }
      timeval limit{10, 0};
      setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      serve_(connection);
      ::close(connection);
    }
  }

  server_function serve_;
  u16 port_ = 0;
  int fd_;
  std::mutex lock_;
  int accepted_ = 0;
  std::thread thread_;
};

// Sends back what it receives until the peer ends.
inline void echo(int connection) {
  char buffer[16384];
  for (ssize_t n; (n = ::recv(connection, buffer, sizeof buffer, 0)) > 0;) {
    if (::send(connection, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
  }
}

// A SOCKS4/4A proxy on 127.0.0.1. It reads one CONNECT request per
// connection (recorded whole), answers with `reply` (its first
// `first_part` bytes at once, the rest after release_rest()), and, when
// the reply grants, connects to the destination on loopback (a 4A name
// through `names`, a port of 127.0.0.1) and joins the two connections.
class socks4_test_server {
 public:
  std::string reply = std::string("\x00\x5A\x00\x00\x00\x00\x00\x00", 8);
  std::size_t first_part = 8;
  std::map<std::string, u16> names;

  socks4_test_server() : server_([this](int connection) { serve(connection); }) {}
  ~socks4_test_server() { release_rest(); }

  address target() const {
    address proxy;
    proxy.ipv4 = 0x7F000001;
    proxy.port = server_.port();
    return proxy;
  }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> held(lock_);
    return requests_;
  }
  void release_rest() {
    std::lock_guard<std::mutex> held(lock_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  // Reads up to and including a zero byte.
  static bool read_text(int connection, std::string& into) {
    char c = 1;
    while (c != 0) {
      if (::recv(connection, &c, 1, 0) != 1) return false;
      into += c;
    }
    return true;
  }

  void serve(int connection) {
    std::string request(8, '\0');
    if (::recv(connection, request.data(), 8, MSG_WAITALL) != 8 || !read_text(connection, request)) return;
    const bool by_name = request[4] == 0 && request[5] == 0 && request[6] == 0 && request[7] != 0;
    std::string name;
    if (by_name && !read_text(connection, name)) return;
    {
      std::lock_guard<std::mutex> held(lock_);
      requests_.push_back(request + name);
    }
    ::send(connection, reply.data(), std::min(first_part, reply.size()), MSG_NOSIGNAL);
    if (first_part < reply.size()) {
      std::unique_lock<std::mutex> held(lock_);
      changed_.wait(held, [this] { return released_; });
      held.unlock();
      ::send(connection, reply.data() + first_part, reply.size() - first_part, MSG_NOSIGNAL);
    }
    if (reply.size() != 8 || reply[1] != 0x5A) return;
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    std::memcpy(&destination.sin_port, request.data() + 2, 2);
    std::memcpy(&destination.sin_addr, request.data() + 4, 4);
    if (by_name) {
      name.pop_back();
      destination.sin_port = htons(names.count(name) != 0 ? names[name] : 0);
      destination.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    const int onward = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(onward, reinterpret_cast<sockaddr*>(&destination), sizeof destination) == 0) {
      splice_both_ways(connection, onward);
    }
    ::close(onward);
  }

  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> requests_;
  bool released_ = false;
  loopback_server server_;  // last: its thread uses the members above
};

// `openssl s_server` on 127.0.0.1 with a certificate chain, answering each
// line with the line reversed (-rev); started by the constructor, ended by
// its process id. started() says whether it accepts connections.
class openssl_line_reverser {
 public:
  openssl_line_reverser(const std::string& certificate, const std::string& key, const std::string& chain)
      : port_(testing_support::unused_loopback_tcp_port()) {
    const std::string accept = "127.0.0.1:" + std::to_string(port_);
    const char* argv[] = {"openssl", "s_server",  "-accept",     accept.c_str(), "-cert", certificate.c_str(),
                          "-key",    key.c_str(), "-cert_chain", chain.c_str(),  "-rev",  "-quiet",
                          nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, "openssl", &actions, nullptr, const_cast<char* const*>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // It listens once a connection is taken (the probe ends at once; the
    // server goes on to the next connection).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pid_ > 0 && !started_ && std::chrono::steady_clock::now() < deadline) {
      const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in target{};
      target.sin_family = AF_INET;
      target.sin_port = htons(port_);
      target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      started_ = ::connect(probe, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0;
      ::close(probe);
      if (!started_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~openssl_line_reverser() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  bool started() const { return started_; }
  u16 port() const { return port_; }

 private:
  u16 port_;
  pid_t pid_ = -1;
  bool started_ = false;
};

// A DNS answer posted on the loop's next turn; destroying the handle before
// then cancels it (the callback never runs).
template <class Record>
class posted_answer final : public handle {
 public:
  using answer_callback = callback<void(auto_ptr<dns::request>, auto_ptr<array<Record>>)>;

  posted_answer(auto_ptr<dns::request>&& asked, answer_callback done, auto_ptr<array<Record>>&& answer)
      : asked_(std::move(asked)), done_(std::move(done)), answer_(std::move(answer)) {
    notifier_.post(make_fun_message(ORV_HERE, callback<void()>(this, &posted_answer::deliver)));
  }

 private:
  void deliver() { done_(std::move(asked_), std::move(answer_)); }

  auto_ptr<dns::request> asked_;
  answer_callback done_;
  auto_ptr<array<Record>> answer_;
  notifier notifier_;
};

// An answer of A records (first octet in the top byte); empty: no records.
inline auto_ptr<array<dns::a::record>> a_records(std::initializer_list<u32> addresses) {
  if (addresses.size() == 0) return {};
  auto_ptr<array<dns::a::record>> made = make_auto<array<dns::a::record>>();
  for (const u32 value : addresses) {
    dns::a::record added;
    added.address = value;
    made->push_back(std::move(added));
  }
  return made;
}

}  // namespace orv::network::testing
