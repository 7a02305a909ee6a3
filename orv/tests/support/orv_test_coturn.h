// orv_test_coturn.h: coturn's turnserver as a test peer on 127.0.0.1 (a free
// port, lt-cred-mech with the user "alice" / "wonderland" in the realm
// "example.org", its own database and log in a temporary folder, ended by
// its process id), coturn's turnutils_peer (a UDP echo on 127.0.0.1), and a
// blocking loopback UDP socket to talk to them.
// Thread: the test's.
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

#include <string>
#include <vector>

#include "orv_array.h"
#include "orv_net_stun.h"
#include "orv_test_files.h"
#include "orv_test_ports.h"

extern char** environ;

namespace orv::testing_support {

// A UDP socket on 127.0.0.1 with a free port.
struct coturn_socket {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  u16 port = 0;
  coturn_socket() {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof local;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
      port = ntohs(local.sin_port);
    }
  }
  ~coturn_socket() { ::close(fd); }
  coturn_socket(const coturn_socket&) = delete;
  coturn_socket& operator=(const coturn_socket&) = delete;
  void send_to(u16 to, const u8* bytes, size_t size) const {
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    peer.sin_port = htons(to);
    (void)::sendto(fd, bytes, size, 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
  }
  void send_to(u16 to, const array<u8>& bytes) const { send_to(to, bytes.data(), static_cast<size_t>(bytes.size())); }
  // One datagram within `ms`, or empty; `from_port` gets the sender's port.
  std::vector<u8> receive(int ms, u16* from_port = nullptr) const {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return {};
    std::vector<u8> buffer(65536);
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
    buffer.resize(n > 0 ? static_cast<size_t>(n) : 0);
    if (from_port != nullptr) *from_port = ntohs(from.sin_port);
    return buffer;
  }
};

// A program started with its output discarded, ended by its process id.
class coturn_process {
 public:
  coturn_process() = default;
  ~coturn_process() { stop(); }
  coturn_process(const coturn_process&) = delete;
  coturn_process& operator=(const coturn_process&) = delete;
  void start(std::vector<std::string> argv) {
    std::vector<char*> pointers;
    for (std::string& argument : argv) pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, pointers[0], &actions, nullptr, pointers.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  bool running() const { return pid_ > 0; }
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

class coturn_server {
 public:
  // Starts the server and waits until it answers a Binding request; a
  // server that never answers (its port, or the port above it that it also
  // opens, taken meanwhile by another test) is ended and started again on a
  // new port, at most three times. `extra` arguments follow the defaults
  // (for example "--allow-loopback-peers" to relay to turnutils_peer).
  explicit coturn_server(std::vector<std::string> extra = {}) {
    for (int attempt = 0; attempt < 3 && !ready_; ++attempt) {
      spawn(extra);
      ready_ = process_.running() && answers();
      if (!ready_) process_.stop();
    }
  }
  bool started() const { return ready_; }
  u16 port() const { return port_; }

 private:
  void spawn(const std::vector<std::string>& extra) {
    port_ = unused_loopback_udp_port();
    std::vector<std::string> argv = {"turnserver", "-n", "--no-cli", "--no-tls", "--no-dtls", "--no-tcp",
                                     "-L", "127.0.0.1", "--listening-port", std::to_string(port_),
                                     "--relay-ip", "127.0.0.1", "-a", "-u", "alice:wonderland", "-r",
                                     "example.org", "--pidfile", folder_.at("turn.pid"), "--db",
                                     folder_.at("turndb"), "--log-file", folder_.at("turn.log"), "--simple-log",
                                     "--no-stdout-log"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    process_.start(std::move(argv));
  }
  // Any STUN answer within three seconds.
  bool answers() const {
    const coturn_socket socket;
    network::stun::message request;
    for (int tries = 0; tries < 30; ++tries) {
      network::stun::new_transaction_id(request);
      array<u8> wire;
      network::stun::write_message(request, wire, true);
      socket.send_to(port_, wire);
      const std::vector<u8> answer = socket.receive(100);
      if (!answer.empty() && network::stun::is_message(answer.data(), static_cast<i32>(answer.size()))) return true;
    }
    return false;
  }

  temp_folder folder_;
  coturn_process process_;
  u16 port_ = 0;
  bool ready_ = false;
};

// turnutils_peer: echoes every UDP datagram back to its sender.
class coturn_echo_peer {
 public:
  coturn_echo_peer() {
    port_ = unused_loopback_udp_port();
    process_.start({"turnutils_peer", "-L", "127.0.0.1", "-p", std::to_string(port_)});
  }
  bool started() const { return process_.running(); }
  u16 port() const { return port_; }
  // Whether it echoes a datagram within three seconds.
  bool answers() const {
    const coturn_socket socket;
    const u8 probe[4] = {1, 2, 3, 4};
    for (int tries = 0; tries < 30; ++tries) {
      socket.send_to(port_, probe, sizeof probe);
      if (!socket.receive(100).empty()) return true;
    }
    return false;
  }

 private:
  coturn_process process_;
  u16 port_ = 0;
};

}  // namespace orv::testing_support
