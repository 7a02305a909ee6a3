// orv_http_test_server.h: a scripted HTTP server on 127.0.0.1 for the
// exchange and client tests. It accepts connections on its own thread and
// hands the n-th one to the n-th script (the last script serves any further
// connection); a script reads requests and writes whatever bytes the test
// wants, well-formed or not, and may close or hold the connection.
//   scripted_http_server server({[](scripted_connection& c) {
//     c.read_request();
//     c.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
//   }});
// Every blocking read gives up after 10 s, so a broken client cannot hang
// the test. The destructor closes the listener and joins the thread.
// Thread: scripts run on the server thread; requests() and accepted() may
// be read from the test thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orv_types.h"

namespace orv::network::http::http_testing {

class scripted_connection {
 public:
  explicit scripted_connection(int fd) : fd_(fd) {
    timeval limit{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~scripted_connection() { close(); }
  scripted_connection(const scripted_connection&) = delete;
  scripted_connection& operator=(const scripted_connection&) = delete;

  // The request head up to and including the empty line, then as many body
  // bytes as its Content-Length says unless `with_body` is false; empty when
  // the client closed first.
  std::string read_request(bool with_body = true) {
    std::string head = read_until("\r\n\r\n");
    if (head.empty() || !with_body) return head;
    return head + read_exactly(content_length(head));
  }
  std::string read_until(const std::string& end) {
    std::string got;
    char byte = 0;
    while (got.size() < end.size() || got.compare(got.size() - end.size(), end.size(), end) != 0) {
      if (::recv(fd_, &byte, 1, 0) != 1) return {};
      got.push_back(byte);
    }
    return got;
  }
  std::string read_exactly(size_t count) {
    std::string got(count, '\0');
    size_t have = 0;
    while (have < count) {
      const ssize_t n = ::recv(fd_, got.data() + have, count - have, 0);
      if (n <= 0) return got.substr(0, have);
      have += static_cast<size_t>(n);
    }
    return got;
  }
  // Waits up to `ms` for bytes; whatever arrived (empty at the end of the
  // stream or when nothing came).
  std::string read_available(int ms) {
    timeval limit{ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    timeval restored{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &restored, sizeof restored);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  }
  // True at the end of the stream (the client closed).
  bool wait_for_close() {
    char byte = 0;
    return ::recv(fd_, &byte, 1, 0) == 0;
  }
  void send(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  static size_t content_length(const std::string& head) {
    const std::string name = "\r\ncontent-length:";
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const size_t at = lower.find(name);
    if (at == std::string::npos) return 0;
    return static_cast<size_t>(std::stoul(head.substr(at + name.size())));
  }

 private:
  int fd_;
};

class scripted_http_server {
 public:
  using script = std::function<void(scripted_connection&)>;

  explicit scripted_http_server(std::vector<script> scripts) : scripts_(std::move(scripts)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof local;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) == 0 && ::listen(fd_, 8) == 0) {
      port_ = ntohs(local.sin_port);
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~scripted_http_server() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    // A script waiting on its connection ends now, not at its time limit.
    const int serving = serving_.load();
    if (serving >= 0) ::shutdown(serving, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  scripted_http_server(const scripted_http_server&) = delete;
  scripted_http_server& operator=(const scripted_http_server&) = delete;

  u16 port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int accepted() const { return accepted_.load(); }

 private:
  void serve() {
    for (size_t index = 0; !stopping_; ++index) {
      const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) return;
      ++accepted_;
      serving_ = connection;
      if (stopping_) ::shutdown(connection, SHUT_RDWR);
      {
        scripted_connection served(connection);
        if (!scripts_.empty()) scripts_[index < scripts_.size() ? index : scripts_.size() - 1](served);
        serving_ = -1;
      }
    }
  }

  std::vector<script> scripts_;
  int fd_ = -1;
  u16 port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> serving_{-1};
  std::thread thread_;
};

}  // namespace orv::network::http::http_testing
