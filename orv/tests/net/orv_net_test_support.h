// orv_net_test_support.h: fixtures of the network tests: address and byte
// helpers, a manual clock for the network threads' timers, a fake socket
// owner that records the flag-change callbacks its socket receives on the
// network thread, and socat as a TCP peer on loopback.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>
#include <thread>

#include "orv_net_low_latency_socket.h"
#include "orv_net_message_dispatcher.h"
#include "orv_test_files.h"
#include "orv_test_incidents.h"
#include "orv_test_ports.h"

namespace orv::network::testing {

// An address from its text (no default port).
inline optional<address> at(const char* text) {
  return optional<address>(address::parse(text, 0));
}

inline address with_port(const char* text, u16 port) {
  address a = address::parse(text, 0);
  a.port = port;
  return a;
}

inline array_const_ref<u8> bytes_of(const char* text) {
  return array_const_ref<u8>(reinterpret_cast<const u8*>(text), static_cast<i32>(std::strlen(text)));
}

inline array_const_ref<u8> bytes_of(const std::string& text) {
  return array_const_ref<u8>(reinterpret_cast<const u8*>(text.data()), static_cast<i32>(text.size()));
}

inline std::string text_of(const u8* data, u32 count) {
  return std::string(reinterpret_cast<const char*>(data), count);
}

// A network thread's clock that moves only when the test moves it (the
// process loop keeps its own clock).
class manual_clock final : public low_latency::clock {
 public:
  static constexpr i64 kNanosecondsPerMillisecond = 1000000;

  i64 now_ns() override { return now_.load(); }
  void advance(i64 milliseconds) { now_.fetch_add(milliseconds * kNanosecondsPerMillisecond); }
  void set(i64 milliseconds) { now_.store(milliseconds * kNanosecondsPerMillisecond); }

 private:
  std::atomic<i64> now_{0};
};

// Waits on a condition with a generous real-time limit: the events come
// from other threads, the limit only keeps a broken test from hanging.
constexpr std::chrono::seconds kPatience{10};

// Receives a socket's flag-change callbacks (on the network thread).
class fake_owner {
 public:
  // Called inside each callback, on the network thread, before it is counted.
  std::function<void()> on_call;

  low_latency::flags_callback callback() {
    return low_latency::flags_callback([this](const low_latency::flags_changed_parameters&) { called(); });
  }

  // Waits until at least `count` callbacks came.
  bool wait_for_calls(int count) {
    std::unique_lock<std::mutex> held(lock_);
    return changed_.wait_for(held, kPatience, [&] { return calls_ >= count; });
  }
  int calls() {
    std::lock_guard<std::mutex> held(lock_);
    return calls_;
  }
  std::set<pid_t> threads() {
    std::lock_guard<std::mutex> held(lock_);
    return threads_;
  }

 private:
  void called() {
    if (on_call) on_call();
    std::lock_guard<std::mutex> held(lock_);
    ++calls_;
    threads_.insert(::gettid());
    changed_.notify_all();
  }

  std::mutex lock_;
  std::condition_variable changed_;
  int calls_ = 0;
  std::set<pid_t> threads_;
};

// Waits until `done` holds, for conditions that other threads change
// without notice (a descriptor closed by a network thread).
inline bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Delivers incidents until one whose message contains `text` arrived
// (reports of network threads reach the log when those threads get there).
inline std::vector<shared_ptr<incident::entry>> wait_for_incident(testing_support::incident_log& log,
                                                                  const std::string& text) {
  std::vector<shared_ptr<incident::entry>> found;
  eventually([&] {
    log.deliver();
    found = log.with_message(text);
    return !found.empty();
  });
  return found;
}

// socat listening on 127.0.0.1 for one connection, whose bytes it joins to
// `far_end` (a socat address such as "PIPE" or "CREATE:file"; a write-only
// one needs `one_way`: socat then only carries what it receives). It is
// started in the constructor and ended by its process id at the latest in
// the destructor. started() says whether it listens.
class socat_peer {
 public:
  enum direction { both_ways, one_way };

  // `listen_options` are added to socat's listening address (",rcvbuf=4096"
  // makes a slow reader).
  explicit socat_peer(const std::string& far_end, direction carried = both_ways, const std::string& listen_options = "")
      : port_(testing_support::unused_loopback_tcp_port()) {
    const std::string log = folder_.at("socat.log");
    const std::string listen = "TCP-LISTEN:" + std::to_string(port_) + ",bind=127.0.0.1,reuseaddr" + listen_options;
    std::vector<const char*> argv = {"socat", "-d", "-d"};
    if (carried == one_way) argv.push_back("-u");
    argv.insert(argv.end(), {listen.c_str(), far_end.c_str(), nullptr});
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawnp(&pid_, "socat", &actions, nullptr, const_cast<char* const*>(argv.data()), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // It says so on its log once it listens.
    listening_ = pid_ > 0 && poll([&] {
      std::ifstream in(log);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      return text.find("listening on") != std::string::npos || exited();
    }) && !exited();
  }
  ~socat_peer() {
    if (pid_ > 0 && !exited()) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return listening_; }
  address target() const { return with_port("127.0.0.1", port_); }
  // A file of the peer's own folder.
  std::string file(const std::string& name) const { return folder_.at(name); }
  // Waits until socat ended by itself (its connection closed); true when it
  // exited with 0.
  bool wait_for_exit() {
    if (!poll([&] { return exited(); })) return false;
    return WIFEXITED(status_) && WEXITSTATUS(status_) == 0;
  }

 private:
  // Checks `done` every few milliseconds, kPatience at most (the peer is
  // another process: nothing tells when it got there).
  static bool poll(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  bool exited() {
    if (pid_ <= 0) return true;
    if (ended_) return true;
    ended_ = ::waitpid(pid_, &status_, WNOHANG) == pid_;
    return ended_;
  }

  testing_support::temp_folder folder_;
  u16 port_;
  pid_t pid_ = -1;
  int status_ = 0;
  bool ended_ = false;
  bool listening_ = false;
};

}  // namespace orv::network::testing
