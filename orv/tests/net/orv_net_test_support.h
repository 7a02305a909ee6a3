// orv_net_test_support.h: fixtures of the network tests: address and byte
// helpers, a manual clock for the network threads' timers, and a fake
// socket owner that records the flag-change callbacks its socket receives on
// the network thread.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>
#include <thread>

#include "orv_net_low_latency_socket.h"
#include "orv_net_message_dispatcher.h"
#include "orv_test_incidents.h"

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

}  // namespace orv::network::testing
