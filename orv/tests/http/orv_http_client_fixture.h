// orv_http_client_fixture.h: what the exchange, client and real-server tests
// share: a message loop on virtual time (the exchange's time-out moves only
// when a test moves it; socket events arrive in real time), the machine's
// communicator with injected hosts file and trust bundle, and helpers that
// run one request to its completion.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>

#include "orv_communicator_test_support.h"
#include "orv_http_client.h"
#include "orv_message_loop.h"
#include "orv_net_platform_communicator2.h"
#include "orv_test_clock.h"
#include "orv_test_files.h"
#include "orv_test_support.h"

namespace orv::network::http::http_testing {

// Real-time patience for socket events.
inline constexpr u32 kHttpPatienceMs = 10000;

inline std::string text_of_bytes(const array<u8>& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), static_cast<size_t>(bytes.size()));
}

inline array<u8> bytes_of_text(const std::string& text) {
  array<u8> out;
  out.append(reinterpret_cast<const u8*>(text.data()), static_cast<i32>(text.size()));
  return out;
}

inline request_body body_of(const std::string& text) {
  request_body body;
  body.bytes = bytes_of_text(text);
  return body;
}

// The client's and the exchange's errors as one text.
inline std::string error_text(const client& finished) {
  error_stack all;
  finished.add_errors(all);
  string text;
  return testing_support::std_text(all.format(text));
}

// A sink that keeps what it is given, accepting at most `limit` bytes per
// write.
class recording_sink final : public serializer {
 public:
  explicit recording_sink(std::string& kept, u64 limit = ~u64{0}) : kept_(kept), limit_(limit) {}
  orv::seekable* seekable() override { return nullptr; }
  u64 write(array_const_ref<u8> bytes) override {
    const u64 taken = std::min<u64>(limit_, static_cast<u64>(bytes.size()));
    kept_.append(reinterpret_cast<const char*>(bytes.data()), taken);
    return taken;
  }

 private:
  std::string& kept_;
  u64 limit_;
};

// A seekable body source over a text.
class client_memory_source final : public orv::seekable, public deserializer {
 public:
  explicit client_memory_source(std::string text) : text_(std::move(text)) {}
  orv::seekable* seekable() override { return this; }
  u64 read(array_ref<u8> buffer) override {
    const size_t count = std::min(static_cast<size_t>(buffer.size()), text_.size() - position_);
    std::copy_n(text_.data() + position_, count, buffer.data());
    position_ += count;
    return count;
  }
  u64 remaining() override { return text_.size() - position_; }
  i64 seek_set(i64 position) override { return static_cast<i64>(position_ = static_cast<size_t>(position)); }
  i64 seek_cur(i64 offset) override { return seek_set(static_cast<i64>(position_) + offset); }
  i64 seek_end(i64 offset) override { return seek_set(static_cast<i64>(text_.size()) + offset); }

 private:
  std::string text_;
  size_t position_ = 0;
};

class HttpExchangeTest : public ::testing::Test {
 protected:
  HttpExchangeTest() : comm_(settings()) {}

  platform::communicator2::settings settings() {
    platform::communicator2::settings chosen;
    chosen.base.detector = make_shared<communicator_testing::scripted_detector>();
    chosen.hosts_path = testing_support::view_of(folder_.at("hosts"));
    chosen.resolv_conf_path = testing_support::view_of(folder_.at("resolv.conf"));
    chosen.trust_bundle_path = testing_support::view_of(folder_.at("bundle.pem"));
    chosen.resolver_workers = 1;
    return chosen;
  }

  // Options without time-out surprises: the default 30 s on virtual time.
  static client_options quiet_options() {
    client_options options = client_options::with_request_defaults();
    return options;
  }

  // Runs one request to its completion (real time for the sockets).
  bool run(client& web, const std::string& method, const std::string& url, header_list headers = {},
           request_body body = {}, response_body response = {}) {
    bool finished = false;
    if (!web.request(testing_support::view_of(method), testing_support::view_of(url), std::move(headers),
                     std::move(body), std::move(response), [&finished](client&) { finished = true; })) {
      return false;
    }
    return message_loop::run_until([&finished] { return finished; }, kHttpPatienceMs);
  }

  // Waits (real time, bounded) for a flag the server thread raises; the loop
  // keeps running meanwhile. run_until() would sleep until the next loop
  // event, and the server's flag posts none.
  static bool wait_for(const std::atomic<bool>& flag) {
    for (int slice = 0; slice < 2000 && !flag.load(); ++slice) message_loop::pump_for(5);
    return flag.load();
  }

  message_loop loop_;
  testing_support::virtual_clock clock_;
  testing_support::temp_folder folder_;
  platform::communicator2 comm_;
};

}  // namespace orv::network::http::http_testing
