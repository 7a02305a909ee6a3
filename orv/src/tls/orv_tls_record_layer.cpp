#include "orv_tls_record_layer.h"

#include <cstring>

#include "orv_tls_hello.h"
#include "orv_word_access.h"

namespace orv::protocol::tls {
namespace record {

namespace {

constexpr u8 change_cipher_spec = static_cast<u8>(content_type::change_cipher_spec);
constexpr u8 application_data = static_cast<u8>(content_type::application_data);
constexpr u8 alert_type = static_cast<u8>(content_type::alert);

alert fatal(u8 description) noexcept {
  return alert{alert::fatal, description};
}

}  // namespace

record_core::~record_core() {
  clear();
}

u32 record_core::write_epoch() const noexcept {
  return write_state_ != nullptr && write_state_ == pending_state_.get() ? epoch_ + 1 : epoch_;
}

void record_core::begin(protocol_version record_version, protocol_version maximum_version) {
  record_version_ = record_version;
  maximum_version_ = maximum_version;
  version_fixed_ = false;
  security_parameters initial;
  initial.reset();
  current_state_ = std::make_unique<connection_state>(side_, kind_, record_version_, epoch_, initial);
}

void record_core::clear() noexcept {
  errors_ = error_stack();
  epoch_ = 0;
  stream_buffer_ = array<u8>();
  stream_start_ = 0;
  write_state_ = read_state_ = nullptr;
  previous_state_.reset();
  current_state_.reset();
  pending_state_.reset();
}

void record_core::activate() noexcept {
  write_state_ = read_state_ = current_state_.get();
}

bool record_core::set_pending(const security_parameters& parameters) {
  pending_state_ = std::make_unique<connection_state>(side_, kind_, record_version_, epoch_ + 1, parameters);
  if (read_state_ != nullptr) return false;
  read_state_ = pending_state_.get();
  return true;
}

void record_core::add_error(const alert& raised, const location& where, string_const_ref text) {
  errors_.add(alert_description::domain(), raised.description, where, text);
}

connection_state* record_core::state_for_epoch(u32 record_epoch) const noexcept {
  if (record_epoch == epoch_) return current_state_.get();
  if (previous_state_ && record_epoch + 1 == epoch_) return previous_state_.get();
  if (pending_state_ && record_epoch == epoch_ + 1) return pending_state_.get();
  return nullptr;
}

void record_core::promote_pending() noexcept {
  if (!pending_state_ || write_state_ != pending_state_.get() || read_state_ != pending_state_.get()) return;
  ++epoch_;
  if (datagram()) {
    previous_state_ = std::move(current_state_);
  } else {
    current_state_.reset();
  }
  current_state_ = std::move(pending_state_);
}

alert record_core::protect_one(connection_state& state, u8 type, array<u8>& fragment, array<u8>& wire) {
  // Header in front of the fragment, in the fragment's own storage.
  wire = std::move(fragment);
  const i32 size = wire.size();
  wire.resize(size + 5);
  std::memmove(wire.data() + 5, wire.data(), static_cast<std::size_t>(size));
  wire[0] = type;
  hello::write_version(record_version_, kind_, array_ref<u8>(wire.data() + 1, 2));
  hidden::store_be16(wire.data() + 3, static_cast<u16>(size));
  return state.protect(wire);
}

alert record_core::send(plaintext_record& record, array<array<u8>>& wire) {
  connection_state* state = state_for_epoch(record.epoch);
  if (state == nullptr) return fatal(alert_description::internal_error);
  // 1/n-1 split of TLS 1.0 CBC application data (see the header).
  if (!datagram() && record_version_ == tls_1_0 && record.content_type == application_data && state->is_cbc() &&
      record.fragment.size() > 1) {
    array<u8> first(record.fragment.ref().sub(0, 1));
    array<u8> protected_first;
    const alert raised = protect_one(*state, application_data, first, protected_first);
    if (!raised.is_none()) return raised;
    wire.push_back(std::move(protected_first));
    record.fragment.erase(0, 1);
  }
  array<u8> out;
  const u8 type = record.content_type;
  const alert raised = protect_one(*state, type, record.fragment, out);
  if (!raised.is_none()) return fatal(alert_description::internal_error);
  wire.push_back(std::move(out));
  if (type == change_cipher_spec && record.epoch == epoch_) {
    write_state_ = pending_state_.get();
    promote_pending();
  }
  return alert{};
}

bool record_core::make_alert_record(const alert& raised, array<u8>& wire) {
  if (write_state_ == nullptr) return false;
  array<u8> body;
  write_alert(raised, body);
  return protect_one(*write_state_, alert_type, body, wire).is_none();
}

record_core::cut record_core::cut_record(array_const_ref<u8> bytes, i32& total, alert& raised) const noexcept {
  const i32 header = datagram() ? 13 : 5;
  if (bytes.size() < header) return cut::wait;
  protocol_version version;
  array_const_ref<u8> rest;
  (void)hello::read_version(version, kind_, bytes.sub(1, 2), rest);
  const i32 length = hidden::load_be16(bytes.data() + header - 2);
  total = header + length;
  if (length > max_protected_fragment) {
    raised = fatal(alert_description::decode_error);
    return cut::failed;
  }
  if (version_fixed_ ? version != record_version_ : version > maximum_version_) {
    raised = fatal(alert_description::protocol_version);
    return cut::failed;
  }
  if (bytes.size() < total) return cut::wait;
  return cut::record;
}

alert record_core::unprotect_one(connection_state& state, array<u8>& bytes, plaintext_record& out) {
  const alert raised = state.unprotect(bytes);
  if (!raised.is_none()) return raised;
  out.content_type = bytes[0];
  protocol_version version;
  array_const_ref<u8> rest;
  (void)hello::read_version(version, kind_, bytes.ref().sub(1, 2), rest);
  bytes.erase(0, 5);
  out.fragment = std::move(bytes);
  // A client learns the record version from the ServerHello's record.
  if (side_ == role::client && !version_fixed_ &&
      handshake_type_of(out.content_type, out.fragment) == static_cast<u8>(handshake_type::server_hello)) {
    version_fixed_ = true;
    record_version_ = version;
  }
  return alert{};
}

void record_core::take_stream_bytes(array<u8>&& chunk) {
  if (stream_buffer_empty() && chunk.capacity() >= stream_buffer_.capacity()) {
    stream_buffer_ = std::move(chunk);
    stream_start_ = 0;
    return;
  }
  stream_buffer_.append(chunk.ref());
}

alert record_core::receive_stream(array<plaintext_record>& received) {
  alert raised;
  while (read_state_ != nullptr) {
    i32 total = 0;
    const cut found = cut_record(stream_buffer_.ref().sub(stream_start_), total, raised);
    if (found == cut::failed) break;
    if (found == cut::wait) break;
    array<u8> bytes(stream_buffer_.ref().sub(stream_start_, total));
    stream_start_ += total;
    plaintext_record record;
    record.epoch = read_state_ == pending_state_.get() ? epoch_ + 1 : epoch_;
    raised = unprotect_one(*read_state_, bytes, record);
    if (!raised.is_none()) break;
    if (record.content_type == change_cipher_spec) {
      read_state_ = pending_state_.get();
      promote_pending();
    }
    received.push_back(std::move(record));
  }
  // Keep only the bytes behind the last record cut.
  if (stream_start_ == stream_buffer_.size()) {
    stream_buffer_.clear();
    stream_start_ = 0;
  } else if (stream_start_ > 0) {
    stream_buffer_.erase(0, stream_start_);
    stream_start_ = 0;
  }
  return raised;
}

void record_core::receive_datagram(array<u8>& datagram, array<plaintext_record>& received) {
  i32 at = 0;
  while (at < datagram.size()) {
    i32 total = 0;
    alert raised;
    const array_const_ref<u8> rest = datagram.ref().sub(at);
    if (cut_record(rest, total, raised) != cut::record) return;  // bad or short: the rest goes
    const u32 record_epoch = hidden::load_be16(rest.data() + 3);
    array<u8> bytes(rest.sub(0, total));
    at += total;
    connection_state* state = state_for_epoch(record_epoch);
    if (state == nullptr) continue;
    plaintext_record record;
    record.epoch = record_epoch;
    if (!unprotect_one(*state, bytes, record).is_none()) continue;
    if (record.content_type == change_cipher_spec && record_epoch == epoch_) {
      read_state_ = pending_state_.get();
      promote_pending();
    }
    received.push_back(std::move(record));
  }
}

// ---------------------------------------------------------------------------
// First generation

queues::queues(role side, client::mode kind, shared_ptr<message::dispatcher> dispatcher)
    : records_received_notifier(dispatcher),
      send_trigger(dispatcher),
      receive_trigger(dispatcher),
      data_to_send_notifier(dispatcher),
      state_notifier(dispatcher),
      core_(side, kind) {}

void queues::start(protocol_version record_version, protocol_version maximum_version) {
  if (state_ != layer_state::stopped) return;
  core_.begin(record_version, maximum_version);
  set_state(layer_state::active);
}

void queues::stop() {
  state_notifier.cancel();
  if (state_ == layer_state::stopped) return;
  state_ = layer_state::stopped;
  state_notifier.post();
  update();
}

void queues::set_pending_security_parameters(const security_parameters& parameters) {
  if (state_ != layer_state::active) return;
  if (core_.set_pending(parameters) && !core_.datagram()) receive_step();
}

void queues::fail(const alert& raised, const location& where, string_const_ref text) {
  if (state_ == layer_state::failed) return;
  if (state_ == layer_state::active) {
    array<u8> wire;
    if (core_.make_alert_record(raised, wire)) {
      // Ahead of anything still waiting in records_to_send.
      data_to_send.push(std::move(wire));
      data_to_send_notifier.post();
    }
  }
  core_.add_error(raised, where, text);
  set_state(layer_state::failed);
}

void queues::set_state(layer_state next) {
  if (next == state_) return;
  state_ = next;
  state_notifier.post();
  update();
}

void queues::update() {
  switch (state_) {
    case layer_state::stopped:
      received_records.clear();
      records_to_send.clear();
      received_data.clear();
      data_to_send.clear();
      records_received_notifier.cancel();
      send_trigger.cancel();
      receive_trigger.cancel();
      data_to_send_notifier.cancel();
      core_.clear();
      break;
    case layer_state::active:
      core_.activate();
      send_step();
      receive_step();
      break;
    case layer_state::failed:
      send_trigger.cancel();
      receive_trigger.cancel();
      records_to_send.clear();
      received_data.clear();
      send_trigger.set_pending(make_fun_message(ORV_HERE, [this] {
        records_to_send.clear();
        arm_send_trigger();
      }));
      receive_trigger.set_pending(make_fun_message(ORV_HERE, [this] {
        received_data.clear();
        arm_receive_trigger();
      }));
      break;
  }
}

void queues::arm_send_trigger() {
  if (state_ == layer_state::failed) {
    send_trigger.set_pending(make_fun_message(ORV_HERE, [this] {
      records_to_send.clear();
      arm_send_trigger();
    }));
    return;
  }
  send_trigger.set_pending(make_fun_message(ORV_HERE, [this] { send_step(); }));
}

void queues::arm_receive_trigger() {
  if (state_ == layer_state::failed) {
    receive_trigger.set_pending(make_fun_message(ORV_HERE, [this] {
      received_data.clear();
      arm_receive_trigger();
    }));
    return;
  }
  receive_trigger.set_pending(make_fun_message(ORV_HERE, [this] { receive_step(); }));
}

void queues::send_step() {
  if (state_ != layer_state::active) {
    arm_send_trigger();
    return;
  }
  bool added = false;
  while (!records_to_send.empty()) {
    array<array<u8>> wire;
    const alert raised = core_.send(records_to_send.front(), wire);
    for (array<u8>& bytes : wire) {
      data_to_send.push(std::move(bytes));
      added = true;
    }
    if (!raised.is_none()) {
      fail(raised, ORV_HERE, {});
      return;
    }
    records_to_send.pop();
  }
  if (added) data_to_send_notifier.post();
  arm_send_trigger();
}

void queues::receive_step() {
  if (state_ != layer_state::active) {
    arm_receive_trigger();
    return;
  }
  array<plaintext_record> received;
  alert raised;
  if (core_.datagram()) {
    while (!received_data.empty()) {
      array<u8> datagram = received_data.take();
      core_.receive_datagram(datagram, received);
    }
  } else {
    while (!received_data.empty()) core_.take_stream_bytes(received_data.take());
    raised = core_.receive_stream(received);
  }
  for (plaintext_record& record : received) received_records.push(std::move(record));
  if (!received.empty()) records_received_notifier.post();
  if (!raised.is_none()) {
    fail(raised, ORV_HERE, {});
    return;
  }
  // A TLS change_cipher_spec before the keys: reading pauses until
  // set_pending_security_parameters().
  if (!core_.datagram() && !core_.has_read_state()) return;
  arm_receive_trigger();
}

}  // namespace record

// ---------------------------------------------------------------------------
// Second generation

record2::record2(record::role side, client::mode kind, shared_ptr<message::dispatcher> dispatcher)
    : state_notifier(std::move(dispatcher)), core_(side, kind) {
  records_to_send.on_push = [this] { send_step(); };
  received_data.on_push = [this] { receive_step(); };
}

void record2::start(protocol_version record_version, protocol_version maximum_version) {
  if (state_ != record::layer_state::stopped) return;
  core_.begin(record_version, maximum_version);
  set_state(record::layer_state::active);
}

void record2::stop() {
  state_notifier.cancel();
  set_state(record::layer_state::stopped);
}

void record2::set_version(protocol_version version) {
  if (state_ == record::layer_state::active) core_.set_version(version);
}

void record2::set_pending_security_parameters(const security_parameters& parameters) {
  if (state_ != record::layer_state::active) return;
  if (core_.set_pending(parameters) && !core_.datagram()) received_data.notify();
}

void record2::fail(const alert& raised, const location& where, string_const_ref text) {
  if (state_ == record::layer_state::failed) return;
  if (state_ == record::layer_state::active && data_sink != nullptr && !data_sink->ended) {
    array<u8> wire;
    if (core_.make_alert_record(raised, wire)) data_sink->push(std::move(wire));
  }
  core_.add_error(raised, where, text);
  set_state(record::layer_state::failed);
}

void record2::set_state(record::layer_state next) {
  if (next == state_) return;
  state_ = next;
  state_notifier.post();
  if (next == record::layer_state::stopped) {
    records_to_send.items.clear();
    received_data.items.clear();
    core_.clear();
  } else if (next == record::layer_state::active) {
    core_.activate();
  }
}

void record2::send_step() {
  if (state_ != record::layer_state::active || data_sink == nullptr) return;
  bool added = false;
  while (!records_to_send.items.empty()) {
    array<array<u8>> wire;
    const alert raised = core_.send(records_to_send.items.front(), wire);
    for (array<u8>& bytes : wire) {
      data_sink->push(std::move(bytes));
      added = true;
    }
    if (!raised.is_none()) {
      fail(raised, ORV_HERE, {});
      added = true;
      break;
    }
    records_to_send.items.pop();
  }
  data_sink->ended = records_to_send.ended && records_to_send.items.empty();
  if (added || data_sink->ended) data_sink->notify();
}

bool record2::push_received(array<plaintext_record>& received) {
  if (received_records_sink == nullptr) return false;
  for (plaintext_record& record : received) received_records_sink->push(std::move(record));
  return !received.empty();
}

void record2::receive_step() {
  if (state_ != record::layer_state::active || received_records_sink == nullptr) return;
  array<plaintext_record> received;
  if (core_.datagram()) {
    while (!received_data.items.empty()) {
      array<u8> datagram = received_data.items.take();
      core_.receive_datagram(datagram, received);
    }
    const bool added = push_received(received);
    received_records_sink->ended = received_data.ended;
    if (added || received_records_sink->ended) received_records_sink->notify();
    return;
  }
  if (!core_.has_read_state()) return;
  while (!received_data.items.empty()) core_.take_stream_bytes(received_data.items.take());
  const alert raised = core_.receive_stream(received);
  bool alert_sent = false;
  if (!raised.is_none()) {
    const i32 before = data_sink != nullptr ? data_sink->items.size() : 0;
    fail(raised, ORV_HERE, {});
    alert_sent = data_sink != nullptr && data_sink->items.size() > before;
  } else if (received_data.ended && core_.has_read_state()) {
    if (!core_.stream_buffer_empty()) {
      const i32 before = data_sink != nullptr ? data_sink->items.size() : 0;
      fail(alert{alert::fatal, alert_description::decode_error}, ORV_HERE, "Unexpected end of stream");
      alert_sent = data_sink != nullptr && data_sink->items.size() > before;
    } else {
      received_records_sink->ended = true;
    }
  }
  const bool added = push_received(received);
  if (alert_sent) data_sink->notify();
  if (added || received_records_sink->ended) received_records_sink->notify();
}

}  // namespace orv::protocol::tls
