#include "Msrp_Shared.h"

#include <atomic>
#include <string.h>

#include "orv_format.h"
#include "orv_incident.h"
#include "orv_net_connection2.h"
#include "orv_net_socket_error.h"

namespace Msrp::Core {
namespace {

using Link = orv::network::connection2;

std::atomic<u64> g_nextIdentity{1};

bool hasSocketError(const orv::error_stack& errors, i32 code) noexcept {
  for (const orv::error_stack::entry& each : errors.entries()) {
    if (each.domain == &orv::network::socket_error::domain() && each.code == code) return true;
  }
  return false;
}

orv::array_const_ref<u8> bytesOf(const orv::string& text) noexcept {
  return orv::array_const_ref<u8>(reinterpret_cast<const u8*>(text.data()), text.size());
}

}  // namespace

orv::string_const_ref Shared::stateText(State state) noexcept {
  switch (state) {
    case State::NotConnected: return "Not Connected";
    case State::Connecting: return "Connecting";
    case State::ConnectingPause: return "Connecting Pause";
    case State::Connected: return "Connected";
    case State::Disconnecting: return "Disconnecting";
    case State::Error: return "Error";
  }
  return "!!!!";
}

// --- Observers ---

Shared::Observer::Observer(orv::shared_ptr<Shared> shared) : shared_(std::move(shared)) {
  shared_->observers_.push_back(this);
}

Shared::Observer::~Observer() {
  orv::array<Observer*>& list = shared_->observers_;
  for (i32 i = list.size(); i-- > 0;) {
    if (list[i] == this) list.erase(i, 1);
  }
}

void Shared::callObservers(orv::callback<void()> Observer::*which) {
  // An observer may go while another is called: call only those still here.
  const orv::array<Observer*> snapshot = observers_;
  for (i32 i = snapshot.size(); i-- > 0;) {
    Observer* observer = snapshot[i];
    bool present = false;
    for (Observer* each : observers_) present = present || each == observer;
    if (present && observer->*which) (observer->*which)();
  }
}

// --- Life ---

Shared::Shared(orv::auto_ptr<Connection> connection, RelaySettings settings, orv::string_const_ref channelPrefix)
    : connection_(std::move(connection)), settings_(std::move(settings)) {
  channel_.append(channelPrefix).append_format("MsrpUserAgent[%{}]", g_nextIdentity.fetch_add(1));
  if (!settings_.relays.empty()) remote_ = orv::network::address::parse(settings_.relays[0].address, kDefaultPort);
  sessionsNotifier_.set_pending(orv::make_fun_message(ORV_HERE, [this] { notifyObserversSessionStateChanged(); }));
}

Shared::~Shared() { clearQueue(); }

void Shared::add(Endpoint& endpoint) {
  sessions_.push_back(&endpoint);
  if (auto log = orv::incident::debug(ORV_HERE, channel_)) {
    log.append_message("Msrp::Core::Shared::add\nSession added.");
    log.set_int_attribute("Current Session Count", sessions_.size());
  }
  sessionsNotifier_.post();
}

void Shared::remove(Endpoint& endpoint) {
  for (i32 i = sessions_.size(); i-- > 0;) {
    if (sessions_[i] == &endpoint) sessions_.erase(i, 1);
  }
  if (auto log = orv::incident::debug(ORV_HERE, channel_)) {
    log.append_message("Msrp::Core::Shared::remove\nSession removed.");
    log.set_int_attribute("Current Session Count", sessions_.size());
  }
  sessionsNotifier_.post();
}

void Shared::notifySessionsChanged() { sessionsNotifier_.post(); }

void Shared::notifyObserversSessionStateChanged() {
  if (auto log = orv::incident::debug(ORV_HERE, channel_)) {
    log.append_message("Msrp::Core::Shared::notifyObserversSessionStateChanged");
  }
  sessionsNotifier_.set_pending(orv::make_fun_message(ORV_HERE, [this] { notifyObserversSessionStateChanged(); }));
  const orv::shared_ptr<Shared> keep = shared_from_this();
  callObservers(&Observer::sessionsChanged);
}

bool Shared::localAddress(orv::network::address& out) const { return connection_->get_local_host(out); }

// --- States ---

void Shared::setState(State next) {
  if (next == state_) return;
  if (auto log = orv::incident::debug(ORV_HERE, channel_)) {
    log.append_message("Msrp::Core::Shared::setState");
    log.set_attribute("Current State", stateText(state_));
    log.set_attribute("Next State", stateText(next));
  }
  const orv::shared_ptr<Shared> keep = shared_from_this();
  callObservers(&Observer::leavingState);
  state_ = next;
  if (next == State::NotConnected || next == State::Error) {
    connection_->reset();
    clearQueue();
    in_ = orv::string();
  } else if (next == State::Connected) {
    connectedTime_.start();
    connCanRead();
    if (state_ == State::Connected && !out_.empty()) connCanWrite();
  }
  callObservers(&Observer::enteredState);
}

void Shared::setStateError(orv::error_value error, const orv::location& where, orv::string_const_ref message) {
  if (state_ == State::Error) return;
  lastError_.error = error;
  lastError_.where = where;
  lastError_.message = message;
  if (auto log = orv::incident::debug(ORV_HERE, channel_)) {
    log.append_message("Msrp::Core::Shared::setStateError\n").append_message(message);
    log.set_error_attribute("Error", error);
  }
  setState(State::Error);
}

void Shared::revive() {
  connection_->reset();
  lastError_ = LastError();
  state_ = State::NotConnected;
  clearQueue();
  in_ = orv::string();
  retryNotifier_.cancel();
  const orv::shared_ptr<Shared> keep = shared_from_this();
  callObservers(&Observer::reset);
}

void Shared::clearQueue() noexcept {
  queue_.clear();
  queueHead_ = 0;
  queuedBytes_ = 0;
  out_ = orv::string();
}

// --- Connecting ---

void Shared::armStateNotification() {
  connection_->notify_state_changed([this] { connStateChanged(); });
}

void Shared::connConnect() {
  if (auto log = orv::incident::debug(ORV_HERE, channel_)) {
    log.append_message("Msrp::Core::Shared::connConnect");
    log.set_string_attribute("Remote Host", remote_.format());
  }
  retryNotifier_.cancel();
  if (settings_.relays.empty()) {
    setState(State::Error);
    return;
  }
  setState(State::Connecting);
  orv::network::stream_socket_options options;
  // TLS from the start for "msrps" (RFC 4976 section 5.1); the relay's
  // certificate is checked against its configured name or IP literal, and a
  // chain nothing vouches for is refused.
  options.security = settings_.relays[0].useTls ? orv::network::stream_socket_options::security_tls
                                                : orv::network::stream_socket_options::security_plain;
  armStateNotification();
  connection_->connect(orv::network::address(), remote_, options);
  connStateChanged();
}

void Shared::connStateChanged() {
  armStateNotification();
  const u32 link = connection_->state();
  if (auto log = orv::incident::debug(ORV_HERE, channel_)) {
    log.append_message("Msrp::Core::Shared::connStateChanged");
    log.set_string_attribute("Remote Host", remote_.format());
    log.set_attribute("State", Link::format_state(link));
    const bool ended = link == Link::not_connected;
    log.set_attribute("Not Connected Reason",
                      ended ? Link::format_disconnect_reason(connection_->end_reason()) : orv::string_const_ref("-"));
    orv::string error("-");
    if (ended && connection_->end_reason() == Link::error) {
      orv::error_stack errors;
      connection_->copy_errors(errors);
      error = orv::string();
      errors.format(error);
    }
    log.set_string_attribute("Error", error);
  }
  if (link != Link::not_connected && state_ != State::Connecting) return;
  switch (state_) {
    case State::Connecting:
      connStateChangedWhileConnecting();
      break;
    case State::Connected: {
      const bool stable = connectedTime_.elapsed_ms() >= kStableConnectionMs;
      setState(State::NotConnected);
      if (sessions_.empty() || state_ != State::NotConnected) break;
      if (stable) {
        connConnect();
        break;
      }
      if (auto log = orv::incident::debug(ORV_HERE, channel_)) {
        log.append_message("Msrp::Core::Shared::connStateChanged\nGoing to try again in a while.");
      }
      setState(State::ConnectingPause);
      retryNotifier_.post_after(orv::make_fun_message(ORV_HERE, [this] { connConnect(); }), kRetryDelayMs);
      break;
    }
    case State::Disconnecting:
      if (connection_->end_reason() != Link::disconnected) {
        setStateError({orv::generic_error::subcomponent_failure, &orv::generic_error::domain()}, ORV_HERE,
                      "Connection failure.");
      } else {
        setState(State::NotConnected);
      }
      break;
    default:
      break;
  }
}

void Shared::connStateChangedWhileConnecting() {
  const u32 link = connection_->state();
  if (link == Link::connected) {
    if (auto log = orv::incident::debug(ORV_HERE, channel_)) {
      log.append_message("Msrp::Core::Shared::connStateChangedWhileConnecting\nConnected.");
      log.set_string_attribute("Remote Host", remote_.format());
    }
    setState(State::Connected);
    return;
  }
  if (link != Link::not_connected) return;
  orv::error_stack errors;
  connection_->copy_errors(errors);
  if (connection_->end_reason() == Link::error &&
      hasSocketError(errors, orv::network::socket_error::cannot_connect)) {
    if (auto log = orv::incident::debug(ORV_HERE, channel_)) {
      log.append_message("Msrp::Core::Shared::connStateChangedWhileConnecting\nGoing to try again in a while.");
    }
    setState(State::ConnectingPause);
    connection_->reset();
    retryNotifier_.post_after(orv::make_fun_message(ORV_HERE, [this] { connConnect(); }), kRetryDelayMs);
    return;
  }
  setStateError({orv::generic_error::subcomponent_failure, &orv::generic_error::domain()}, ORV_HERE,
                "Connection failure.");
}

void Shared::close() {
  if (state_ != State::Connected) return;
  setState(State::Disconnecting);
  // The stream closes in order (FIN) when reset; nothing more is told.
  connection_->reset();
  setState(State::NotConnected);
}

// --- Writing ---

i64 Shared::queuedSize(const Message& message) const noexcept {
  const Request* request = message.asRequest();
  return request != nullptr ? request->body.size() : 0;
}

bool Shared::fits(i64 size) const noexcept {
  return queuedMessages() < kMaxQueuedMessages && queuedBytes_ + size <= kMaxQueuedBytes;
}

void Shared::send(orv::auto_ptr<Message> message) {
  if (state_ != State::Connected || !message) return;
  const i64 size = queuedSize(*message);
  if (!fits(size)) {
    setStateError({Msrp::Error::General, &Msrp::Error::domain()}, ORV_HERE, "Write queue overflow.");
    return;
  }
  // The written head leaves the array's front empty: reuse it once half of
  // the slots are spent.
  if (queueHead_ > 0 && queueHead_ * 2 >= queue_.size()) {
    queue_.erase(0, queueHead_);
    queueHead_ = 0;
  }
  queue_.push_back(std::move(message));
  queuedBytes_ += size;
  if (queuedMessages() == 1) {
    formatPacket();
    connCanWrite();
  }
}

void Shared::formatPacket() {
  const i32 from = out_.size();
  writeMessage(*queue_[queueHead_], out_);
  if (auto log = orv::incident::debug(ORV_HERE, channel_)) {
    log.append_message("Msrp::Core::Shared::formatPacket\nWriting packet.\n")
        .append_message(packetLogText(out_.ref().sub(from)));
  }
}

void Shared::connCanWrite() {
  while (state_ == State::Connected && !out_.empty()) {
    const i32 wrote = connection_->write(bytesOf(out_));
    if (auto log = orv::incident::debug(ORV_HERE, channel_)) {
      log.append_message("Msrp::Core::Shared::connCanWrite");
      log.set_string_attribute("Wrote", orv::format("%{} bytes", wrote));
    }
    if (wrote < 1) {
      if (state_ == State::Connected) connection_->notify_can_write([this](int) { connCanWrite(); });
      return;
    }
    out_.erase(0, wrote);
    if (!out_.empty()) continue;
    queuedBytes_ -= queuedSize(*queue_[queueHead_]);
    queue_[queueHead_].reset();
    ++queueHead_;
    if (auto log = orv::incident::debug(ORV_HERE, channel_)) {
      log.append_message("Msrp::Core::Shared::connCanWrite\nWrote a complete message.");
      log.set_int_attribute("Message Queue Size", queuedMessages());
    }
    if (queuedMessages() == 0) {
      clearQueue();
      return;
    }
    formatPacket();
  }
}

// --- Reading ---

void Shared::connCanRead() {
  const orv::shared_ptr<Shared> keep = shared_from_this();
  i32 total = 0;
  while (state_ == State::Connected) {
    // The rest waits for the next turn of the loop: one busy relay must not
    // hold the logic thread.
    if (total >= kMaxReadPerWakeUp) {
      connection_->notify_can_read([this](int) { connCanRead(); });
      return;
    }
    const i32 held = in_.size();
    in_.resize(held + kReadStep);
    const i32 count = connection_->read(orv::array_ref<u8>(reinterpret_cast<u8*>(in_.data() + held), kReadStep));
    in_.resize(held + (count > 0 ? count : 0));
    if (count <= 0) {
      if (state_ == State::Connected) connection_->notify_can_read([this](int) { connCanRead(); });
      return;
    }
    total += count;
    parsePacket();
  }
}

void Shared::parsePacket() {
  constexpr orv::string_const_ref kMagic = "MSRP ";
  i32 consumed = 0;
  while (in_.size() - consumed >= kMagic.size()) {
    const orv::string_const_ref rest = in_.ref().sub(consumed);
    if (memcmp(rest.data(), kMagic.data(), static_cast<size_t>(kMagic.size())) != 0) {
      setStateError({Msrp::Error::ProtocolViolation, &Msrp::Error::domain()}, ORV_HERE,
                    "Framing error. Received packet doesn't start with MSRP.");
      return;
    }
    const i32 length = findPacketEnd(rest);
    if (length == 0) {
      if (rest.size() < kMaxIncompletePacket) break;
      setStateError({Msrp::Error::ProtocolViolation, &Msrp::Error::domain()}, ORV_HERE,
                    "Framing error. Received packet is too large.");
      return;
    }
    const orv::string_const_ref packet = rest.sub(0, length);
    if (auto log = orv::incident::debug(ORV_HERE, channel_)) {
      log.append_message("Msrp::Core::Shared::parsePacket\nReceived packet.\n").append_message(packetLogText(packet));
    }
    orv::auto_ptr<Message> message = Message::parse(packet);
    consumed += length;
    orv::string_const_ref reason;
    if (!message) {
      reason = "The packet is ill-formed.";
    } else if (!routePacket(message)) {
      reason = "No local session matches the To-Path.";
    }
    if (!reason.empty()) {
      if (auto log = orv::incident::debug(ORV_HERE, channel_)) {
        log.append_message("Msrp::Core::Shared::parsePacket\nIgnoring received packet.");
        log.set_attribute("Reason", reason);
      }
    }
    // An endpoint's answer may have failed the connection, which emptied
    // the buffer.
    if (state_ != State::Connected) return;
  }
  in_.erase(0, consumed);
}

bool Shared::routePacket(orv::auto_ptr<Message>& message) {
  if (message->toPath.size() == 1) {
    for (i32 i = sessions_.size(); i-- > 0;) {
      if (sessions_[i]->ownUri().equals(message->toPath[0])) {
        sessions_[i]->receive(std::move(message));
        return true;
      }
    }
  }
  const Request* request = message->asRequest();
  if (request == nullptr || request->method.ref() != "SEND" || request->failureReport == ReportPolicy::No) {
    return false;
  }
  // RFC 4975 section 7.3.1: a SEND for a session that does not exist.
  if (!fits(0)) {
    if (auto log = orv::incident::debug(ORV_HERE, channel_)) {
      log.append_message("Msrp::Core::Shared::routePacket\nNot answering: the write queue is full.");
    }
    return false;
  }
  orv::auto_ptr<Response> response = orv::make_auto<Response>();
  response->toPath = request->fromPath;
  response->fromPath = request->toPath;
  response->transactionId = request->transactionId;
  response->messageId = request->messageId;
  response->statusCode = "481";
  response->reason = statusText(481);
  send(std::move(response));
  return false;
}

}  // namespace Msrp::Core
