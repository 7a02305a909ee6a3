#include "Msrp_TestSupport.h"

#include <unistd.h>

#include <cstdlib>

#include "orv_auto_ptr.h"
#include "orv_message.h"
#include "orv_message_loop.h"
#include "orv_net_connection2.h"
#include "orv_net_socket.h"
#include "orv_net_socket_error.h"
#include "orv_test_files.h"

namespace Msrp::Testing {

using Link = orv::network::connection2;

class MemoryStream final : public Core::Connection {
 public:
  explicit MemoryStream(std::shared_ptr<RelayEnd> relay) : relay_(std::move(relay)) { relay_->stream = this; }
  // Like the real connection, going closes the stream.
  ~MemoryStream() override {
    if (relay_->stream == this) relay_->stream = nullptr;
    relay_->state = Link::not_connected;
  }

  void connect(const orv::network::address&, const orv::network::address& remote,
               const orv::network::stream_socket_options& options) override {
    relay_->attempts.push_back({remote, options.security});
    relay_->incoming.clear();
    relay_->errors = orv::error_stack();
    relay_->reason = Link::disconnected;
    relay_->full = false;
    changeState(Link::connecting);
  }
  void reset() override {
    stateNotifier_.cancel();
    readNotifier_.cancel();
    writeNotifier_.cancel();
    relay_->state = Link::not_connected;
    relay_->incoming.clear();
  }
  void notify_state_changed(orv::callback<void()> changed) override {
    stateNotifier_.set_pending(orv::make_fun_message(ORV_HERE, std::move(changed)));
  }
  void notify_can_read(orv::callback<void(int)> ready) override {
    readNotifier_.set_pending(orv::make_auto<orv::network::socket::notify_msg>(std::move(ready), 0, ORV_HERE));
    readinessChanged();
  }
  void notify_can_write(orv::callback<void(int)> ready) override {
    writeNotifier_.set_pending(orv::make_auto<orv::network::socket::notify_msg>(std::move(ready), 0, ORV_HERE));
    readinessChanged();
  }
  orv::i32 read(orv::array_ref<orv::u8> buffer) override {
    if (relay_->state != Link::connected || relay_->incoming.empty()) return 0;
    std::string& next = relay_->incoming.front();
    const orv::i32 count = std::min(buffer.size(), static_cast<orv::i32>(next.size()));
    for (orv::i32 i = 0; i < count; ++i) buffer[i] = static_cast<orv::u8>(next[static_cast<size_t>(i)]);
    next.erase(0, static_cast<size_t>(count));
    if (next.empty()) relay_->incoming.pop_front();
    return count;
  }
  orv::i32 write(orv::array_const_ref<orv::u8> bytes) override {
    if (relay_->state != Link::connected || relay_->full) return 0;
    const orv::i32 count = relay_->writeLimit < 0 ? bytes.size() : std::min(bytes.size(), relay_->writeLimit);
    relay_->full = relay_->writeLimit >= 0;
    relay_->written.append(reinterpret_cast<const char*>(bytes.data()), static_cast<size_t>(count));
    return count;
  }
  orv::u32 state() const override { return relay_->state; }
  orv::u32 end_reason() const override { return relay_->reason; }
  orv::i32 tag() const override { return 0; }
  void copy_errors(orv::error_stack& out) const override { out.append(relay_->errors.entries()); }
  bool get_local_host(orv::network::address& local) override {
    local = relay_->local;
    return relay_->state == Link::connected;
  }
  void set_traffic_callback(orv::callback<void(int, int)>) override {}

  void changeState(orv::u32 next) {
    if (next == relay_->state) return;
    relay_->state = next;
    if (next == Link::not_connected) {
      readNotifier_.cancel();
      writeNotifier_.cancel();
    }
    stateNotifier_.post();
    readinessChanged();
  }
  // Level-triggered readiness: a waiting request is answered (posted) while
  // its condition holds.
  void readinessChanged() {
    if (relay_->state != Link::connected) return;
    if (!relay_->incoming.empty()) readNotifier_.post();
    if (!relay_->full) writeNotifier_.post();
  }

 private:
  std::shared_ptr<RelayEnd> relay_;
  orv::notifier stateNotifier_;
  orv::notifier readNotifier_;
  orv::notifier writeNotifier_;
};

void RelayEnd::become(orv::u32 next, orv::u32 why) {
  reason = why;
  if (stream != nullptr) {
    stream->changeState(next);
  } else {
    state = next;
  }
}

void RelayEnd::accept() { become(Link::connected, Link::disconnected); }

void RelayEnd::failConnect(std::initializer_list<orv::i32> socketCodes) {
  errors = orv::error_stack();
  errors.add(orv::generic_error::domain(), orv::generic_error::subcomponent_failure, ORV_HERE);
  for (orv::i32 code : socketCodes) errors.add(orv::network::socket_error::domain(), code, ORV_HERE);
  become(Link::not_connected, Link::error);
}

void RelayEnd::closeByPeer() { become(Link::not_connected, Link::disconnected_by_peer); }

void RelayEnd::breakDown() {
  errors = orv::error_stack();
  errors.add(orv::generic_error::domain(), orv::generic_error::subcomponent_failure, ORV_HERE, "_comm.read()");
  become(Link::not_connected, Link::error);
}

void RelayEnd::send(std::string bytes) {
  if (!bytes.empty()) incoming.push_back(std::move(bytes));
  if (stream != nullptr) stream->readinessChanged();
}

void RelayEnd::send(std::initializer_list<std::string> pieces) {
  for (const std::string& piece : pieces) incoming.push_back(piece);
  if (stream != nullptr) stream->readinessChanged();
}

void RelayEnd::drain() {
  full = false;
  if (stream != nullptr) stream->readinessChanged();
}

std::string RelayEnd::takeWritten() {
  std::string taken;
  taken.swap(written);
  return taken;
}

orv::auto_ptr<Core::Connection> memoryStream(std::shared_ptr<RelayEnd> relay) {
  return orv::auto_ptr<Core::Connection>(orv::make_auto<MemoryStream>(std::move(relay)));
}

std::string pathText(const Core::Path& path) {
  orv::string text;
  Core::formatPath(path, text);
  return std::string(text.data(), static_cast<size_t>(text.size()));
}

Core::RelaySettings oneRelay(const char* address, bool useTls) {
  Core::RelaySettings settings;
  Core::Relay& relay = settings.relays.emplace_back();
  relay.address = address;
  relay.useTls = useTls;
  relay.userName = "alice";
  relay.password = "secret";
  return settings;
}

bool runUntil(const std::function<bool()>& done, orv::u32 timeoutMs) {
  // Nothing of the loop's own marks another process's progress: wake it.
  orv::notifier ticker;
  ticker.post_repeating(orv::make_fun_message(ORV_HERE, [] {}), 10);
  return orv::message_loop::run_until([&] { return done(); }, timeoutMs);
}

bool waitForFileText(const std::string& path, const std::string& text, orv::u32 timeoutMs) {
  return runUntil(
      [&] {
        return orv::testing_support::exists(path) &&
               orv::testing_support::file_content(path).find(text) != std::string::npos;
      },
      timeoutMs);
}

std::string pythonProgram() { return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

RecordingEndpoint::RecordingEndpoint(const char* text) {
  if (!uri.parse(text)) std::abort();
}

std::string sendPacket(const std::string& id, const std::string& to, const std::string& from,
                       const std::string& body, const std::string& extra) {
  return "MSRP " + id + " SEND\r\nTo-Path: " + to + "\r\nFrom-Path: " + from + "\r\nMessage-ID: m-" + id +
         "\r\n" + extra + "Byte-Range: 1-" + std::to_string(body.size()) + "/" + std::to_string(body.size()) +
         "\r\nContent-Type: text/plain\r\n\r\n" + body + "\r\n-------" + id + "$\r\n";
}

}  // namespace Msrp::Testing
