#include "orv_tls_handshake_transport.h"

#include <cstring>

#include "orv_word_access.h"

namespace orv::protocol::tls::handshake {

namespace {

constexpr u8 handshake_record = static_cast<u8>(content_type::handshake);
constexpr u8 change_cipher_spec_record = static_cast<u8>(content_type::change_cipher_spec);
constexpr u8 finished_type = static_cast<u8>(handshake_type::finished);

u32 load_be24(const u8* p) noexcept {
  return static_cast<u32>(p[0]) << 16 | static_cast<u32>(p[1]) << 8 | p[2];
}

void append_be24(array<u8>& out, u32 value) {
  const u8 bytes[3] = {static_cast<u8>(value >> 16), static_cast<u8>(value >> 8), static_cast<u8>(value)};
  out.append(bytes, 3);
}

i32 body_limit(u8 type) noexcept {
  return type == static_cast<u8>(handshake_type::certificate) ? max_certificate_body : max_message_body;
}

// Removes [begin, end) from the sorted, disjoint missing ranges; false (and
// nothing changed) when that would leave more ranges than allowed.
bool remove_range(array<message_range>& missing, i32 begin, i32 end) {
  if (begin >= end) return true;
  for (i32 i = 0; i < missing.size(); ++i) {
    const message_range range = missing[i];
    if (begin > range.begin && end < range.end && missing.size() >= max_missing_ranges) return false;
  }
  array<message_range> kept;
  for (const message_range& range : missing) {
    if (end <= range.begin || begin >= range.end) {
      kept.push_back(range);
      continue;
    }
    if (range.begin < begin) kept.push_back({range.begin, begin});
    if (end < range.end) kept.push_back({end, range.end});
  }
  missing = std::move(kept);
  return true;
}

}  // namespace

i32 flight_layout(record::role side, const u8* types, i32 count, bool change_cipher_spec_held, u8 (&layout)[5]) {
  auto fill = [&](i32 messages, bool with_change_cipher_spec) {
    i32 n = 0;
    for (i32 i = 0; i < messages; ++i) layout[n++] = handshake_record;
    if (with_change_cipher_spec) layout[n++] = change_cipher_spec_record;
    return n;
  };
  using type = handshake_type;
  if (side == record::role::client) {
    if (count == 0) return 0;
    if (types[0] == finished_type) {
      if (!change_cipher_spec_held) return 0;
      layout[0] = change_cipher_spec_record;
      layout[1] = handshake_record;
      return 2;
    }
    if (types[0] != static_cast<u8>(type::server_hello)) return fill(1, false);
    if (count == 1) return 0;
    if (types[1] == finished_type) {
      if (!change_cipher_spec_held) return 0;
      layout[0] = handshake_record;
      layout[1] = change_cipher_spec_record;
      layout[2] = handshake_record;
      return 3;
    }
    // server_hello, then certificate, server_key_exchange and
    // certificate_request each at most once in this order, then
    // server_hello_done.
    const u8 optional[3] = {static_cast<u8>(type::certificate), static_cast<u8>(type::server_key_exchange),
                            static_cast<u8>(type::certificate_request)};
    i32 next_optional = 0;
    for (i32 i = 1; i < count; ++i) {
      if (types[i] == static_cast<u8>(type::server_hello_done)) return fill(i + 1, false);
      while (next_optional < 3 && optional[next_optional] != types[i]) ++next_optional;
      if (next_optional == 3) return fill(1, false);
      ++next_optional;
    }
    return 0;
  }
  if (count == 0) {
    if (!change_cipher_spec_held) return 0;
    layout[0] = change_cipher_spec_record;
    return 1;
  }
  i32 i = 0;
  if (types[0] == static_cast<u8>(type::certificate)) {
    if (count == 1) return 0;
    i = 1;
  }
  if (types[i] != static_cast<u8>(type::client_key_exchange)) return fill(1, false);
  ++i;
  if (i < count && types[i] == static_cast<u8>(type::certificate_verify)) ++i;
  if (!change_cipher_spec_held) return 0;
  return fill(i, true);
}

// ---------------------------------------------------------------------------
// DTLS reassembly

void dtls_reassembler::empty_slots() noexcept {
  for (message_slot& slot : slots) slot = message_slot();
  change_cipher_spec = change_cipher_spec_slot();
}

void dtls_reassembler::reset(i32 start, i32 end, bool accept_change_cipher_spec) noexcept {
  window_start = start;
  window_end = end;
  ccs_acceptable = accept_change_cipher_spec;
  empty_slots();
}

bool dtls_reassembler::accept(const plaintext_record& record) {
  bool accepted = false;
  const array_const_ref<u8> bytes = record.fragment.ref();
  i32 at = 0;
  while (bytes.size() - at >= 12) {
    const u8* header = bytes.data() + at;
    const u8 type = header[0];
    const i32 length = static_cast<i32>(load_be24(header + 1));
    const i32 sequence = hidden::load_be16(header + 4);
    const i32 offset = static_cast<i32>(load_be24(header + 6));
    const i32 fragment_length = static_cast<i32>(load_be24(header + 9));
    if (offset > length || fragment_length > length - offset || fragment_length > bytes.size() - at - 12) break;
    if (sequence < window_start || sequence >= window_end) break;
    if (length > body_limit(type)) break;
    const u8* fragment = header + 12;
    at += 12 + fragment_length;
    message_slot& slot = slots[sequence - window_start];
    if (slot.content_type != no_type) {
      if (slot.message[0] != type || static_cast<i32>(load_be24(slot.message.data() + 1)) != length) continue;
    } else {
      slot.message_seq = sequence;
      slot.epoch = record.epoch;
      slot.content_type = handshake_record;
      slot.message.clear();
      slot.message.push_back(type);
      append_be24(slot.message, static_cast<u32>(length));
      slot.message.resize(4 + length);
      slot.missing.clear();
      if (length > 0) slot.missing.push_back({0, length});
    }
    if (!remove_range(slot.missing, offset, offset + fragment_length)) continue;
    if (fragment_length > 0) {
      std::memcpy(slot.message.data() + 4 + offset, fragment, static_cast<std::size_t>(fragment_length));
    }
    accepted = true;
  }
  return accepted;
}

i32 dtls_reassembler::complete_types(u8 (&types)[5]) const noexcept {
  i32 count = 0;
  while (count < 5 && count < window_end - window_start && slots[count].complete()) {
    types[count] = slots[count].message[0];
    ++count;
  }
  return count;
}

// ---------------------------------------------------------------------------
// The core

transport_core::transport_core(record::role side, client::mode kind, shared_ptr<message::dispatcher> dispatcher,
                               port& wiring)
    : side_(side), kind_(kind), port_(wiring), timer_(std::move(dispatcher)) {
  reset();
}

transport_core::~transport_core() = default;

void transport_core::reset() {
  timer_.cancel();
  complete_ = 0;
  for (client::flight_record& entry : entries_) entry = client::flight_record();
  tls_change_cipher_spec_ = change_cipher_spec_slot();
  oversized_ = false;
  current_timeout_ = initial_timeout_ms;
  flight_buffer_.clear();
  previous_.reset(0, 0, false);
  receiving_.reset(0, 5, true);
  peer_finished_ = false;
}

void transport_core::flight_acknowledged() {
  if (flight_buffer_.empty()) return;
  flight_buffer_.clear();
  timer_.cancel();
}

void transport_core::send_flight(flight&& sent) {
  if (!datagram()) {
    send_tls(sent);
    return;
  }
  flight_buffer_.clear();
  serialise_dtls(sent);
  current_timeout_ = initial_timeout_ms;
  bool final_flight = false;
  for (i32 i = 0; i < sent.size(); ++i) {
    if (sent.handshake_type(i) == finished_type && peer_finished_) final_flight = true;
  }
  timer_.cancel();
  if (final_flight) {
    // RFC 6347 section 4.2.4: the last flight is not retransmitted on a
    // timer; only a repeat of the peer's flight makes it go out again.
    if (port_.records_out_empty()) {
      for (const plaintext_record& record : flight_buffer_) port_.push_record_out(plaintext_record(record));
      port_.records_out_added();
    }
    return;
  }
  transmit();
}

void transport_core::send_tls(flight& sent) {
  bool added = false;
  i32 i = 0;
  while (i < sent.size()) {
    plaintext_record run;
    run.epoch = sent[i].epoch;
    run.content_type = sent[i].content_type;
    while (i < sent.size() && sent[i].epoch == run.epoch && sent[i].content_type == run.content_type) {
      run.fragment.append(sent[i].fragment.ref());
      ++i;
    }
    for (i32 at = 0; at < run.fragment.size() || (at == 0 && run.fragment.empty()); at += max_plaintext_fragment) {
      plaintext_record piece;
      piece.epoch = run.epoch;
      piece.content_type = run.content_type;
      piece.fragment.assign(run.fragment.ref().sub(at, max_plaintext_fragment));
      port_.push_record_out(std::move(piece));
      added = true;
      if (run.fragment.empty()) break;
    }
  }
  if (added) port_.records_out_added();
}

void transport_core::serialise_dtls(const flight& sent) {
  if (sent.empty()) return;
  plaintext_record current;
  current.epoch = sent[0].epoch;
  current.content_type = sent[0].content_type;
  for (i32 e = 0; e < sent.size(); ++e) {
    const client::flight_record& entry = sent[e];
    if (entry.epoch != current.epoch || entry.content_type != current.content_type) {
      flight_buffer_.push_back(std::move(current));
      current = plaintext_record();
      current.epoch = entry.epoch;
      current.content_type = entry.content_type;
    }
    if (entry.content_type != handshake_record || entry.fragment.size() < 4) {
      current.fragment.append(entry.fragment.ref());
      continue;
    }
    const array_const_ref<u8> body = entry.fragment.ref().sub(4);
    i32 offset = 0;
    for (;;) {
      const i32 room = current.fragment.size() < dtls_record_payload ? dtls_record_payload - current.fragment.size() : 0;
      if (!current.fragment.empty() && room < 24) {
        flight_buffer_.push_back(std::move(current));
        current = plaintext_record();
        current.epoch = entry.epoch;
        current.content_type = entry.content_type;
        continue;
      }
      const i32 piece = room < body.size() - offset ? room : body.size() - offset;
      current.fragment.append(entry.fragment.ref().sub(0, 4));
      current.fragment.append_uint16_be(static_cast<u16>(entry.message_sequence));
      append_be24(current.fragment, static_cast<u32>(offset));
      append_be24(current.fragment, static_cast<u32>(piece));
      current.fragment.append(body.sub(offset, piece));
      offset += piece;
      if (offset >= body.size()) break;
    }
  }
  flight_buffer_.push_back(std::move(current));
}

void transport_core::transmit() {
  timer_.cancel();
  timer_.post_after(make_fun_message(ORV_HERE, [this] { transmit(); }), current_timeout_);
  current_timeout_ = current_timeout_ * 2 < maximum_timeout_ms ? current_timeout_ * 2 : maximum_timeout_ms;
  if (!port_.records_out_empty()) return;
  for (const plaintext_record& record : flight_buffer_) port_.push_record_out(plaintext_record(record));
  if (!flight_buffer_.empty()) port_.records_out_added();
}

void transport_core::receive_record(plaintext_record&& record) {
  if (datagram()) {
    receive_dtls(record);
  } else {
    receive_tls(record);
  }
}

void transport_core::receive_tls(plaintext_record& record) {
  if (record.content_type == change_cipher_spec_record) {
    tls_change_cipher_spec_.epoch = record.epoch;
    tls_change_cipher_spec_.content_type = change_cipher_spec_record;
    tls_change_cipher_spec_.body = std::move(record.fragment);
    deliver_tls();
    return;
  }
  if (record.content_type != handshake_record || oversized_) return;
  const array_const_ref<u8> bytes = record.fragment.ref();
  bool completed = false;
  i32 at = 0;
  while (at < bytes.size() && complete_ < 5) {
    client::flight_record& entry = entries_[complete_];
    if (entry.fragment.size() < 4) {
      const i32 take = 4 - entry.fragment.size() < bytes.size() - at ? 4 - entry.fragment.size() : bytes.size() - at;
      entry.fragment.append(bytes.sub(at, take));
      entry.epoch = record.epoch;
      entry.content_type = handshake_record;
      at += take;
      if (entry.fragment.size() < 4) break;
      if (static_cast<i32>(load_be24(entry.fragment.data() + 1)) > body_limit(entry.fragment[0])) {
        // Too long to hold: handed up as its header alone (see the header
        // of this file); nothing more is read.
        oversized_ = true;
        ++complete_;
        completed = true;
        break;
      }
    }
    const i32 length = static_cast<i32>(load_be24(entry.fragment.data() + 1));
    const i32 need = 4 + length - entry.fragment.size();
    const i32 take = need < bytes.size() - at ? need : bytes.size() - at;
    entry.fragment.append(bytes.sub(at, take));
    at += take;
    if (entry.fragment.size() == 4 + length) {
      ++complete_;
      completed = true;
    }
  }
  if (completed) deliver_tls();
}

void transport_core::deliver_tls() {
  bool delivered = false;
  for (;;) {
    u8 types[5];
    for (i32 i = 0; i < complete_; ++i) types[i] = entries_[i].fragment[0];
    u8 layout[5];
    i32 n = oversized_ && complete_ > 0 ? 1 : 0;
    if (n == 1) {
      layout[0] = handshake_record;
    } else {
      n = flight_layout(side_, types, complete_, tls_change_cipher_spec_.content_type != no_type, layout);
    }
    if (n == 0) break;
    flight out;
    i32 taken = 0;
    for (i32 i = 0; i < n; ++i) {
      if (layout[i] == change_cipher_spec_record) {
        client::flight_record entry;
        entry.epoch = tls_change_cipher_spec_.epoch;
        entry.content_type = change_cipher_spec_record;
        entry.fragment = std::move(tls_change_cipher_spec_.body);
        tls_change_cipher_spec_ = change_cipher_spec_slot();
        out.push_back(std::move(entry));
      } else {
        out.push_back(std::move(entries_[taken++]));
      }
    }
    for (i32 i = 0; i < 5; ++i) {
      entries_[i] = i + taken < 5 ? std::move(entries_[i + taken]) : client::flight_record();
    }
    complete_ -= taken;
    note_delivered(out);
    port_.push_flight_in(std::move(out));
    delivered = true;
    if (oversized_ && complete_ == 0) break;
  }
  if (delivered) port_.flights_in_added();
}

void transport_core::note_delivered(const flight& delivered) {
  for (i32 i = 0; i < delivered.size(); ++i) {
    if (delivered.handshake_type(i) == finished_type) peer_finished_ = true;
  }
}

void transport_core::receive_dtls(plaintext_record& record) {
  if (record.content_type == handshake_record) {
    if (receiving_.accept(record)) {
      deliver_dtls();
    } else if (previous_.accept(record)) {
      check_previous_flight();
    }
  } else if (record.content_type == change_cipher_spec_record) {
    dtls_reassembler* target = receiving_.ccs_acceptable ? &receiving_ : previous_.ccs_acceptable ? &previous_ : nullptr;
    if (target == nullptr) return;
    target->change_cipher_spec.epoch = record.epoch;
    target->change_cipher_spec.content_type = change_cipher_spec_record;
    target->change_cipher_spec.body = std::move(record.fragment);
    if (target == &receiving_) {
      deliver_dtls();
    } else {
      check_previous_flight();
    }
  }
}

void transport_core::check_previous_flight() {
  u8 types[5];
  const i32 count = previous_.complete_types(types);
  u8 layout[5];
  if (flight_layout(side_, types, count, previous_.change_cipher_spec.content_type != no_type, layout) == 0) return;
  // The peer repeated its last flight: ours was lost, send it again now.
  previous_.empty_slots();
  if (flight_buffer_.empty()) return;
  if (!peer_finished_) {
    transmit();
    return;
  }
  // Our final flight: sent again, still without a timer.
  if (port_.records_out_empty()) {
    for (const plaintext_record& record : flight_buffer_) port_.push_record_out(plaintext_record(record));
    port_.records_out_added();
  }
}

void transport_core::deliver_dtls() {
  bool delivered = false;
  for (;;) {
    u8 types[5];
    const i32 count = receiving_.complete_types(types);
    u8 layout[5];
    const i32 n = flight_layout(side_, types, count, receiving_.change_cipher_spec.content_type != no_type, layout);
    if (n == 0) break;
    flight out;
    i32 taken = 0;
    bool carried_change_cipher_spec = false;
    for (i32 i = 0; i < n; ++i) {
      client::flight_record entry;
      if (layout[i] == change_cipher_spec_record) {
        entry.epoch = receiving_.change_cipher_spec.epoch;
        entry.content_type = change_cipher_spec_record;
        entry.fragment = std::move(receiving_.change_cipher_spec.body);
        receiving_.change_cipher_spec = change_cipher_spec_slot();
        receiving_.ccs_acceptable = false;
        carried_change_cipher_spec = true;
      } else {
        message_slot& slot = receiving_.slots[taken++];
        entry.message_sequence = static_cast<u32>(slot.message_seq);
        entry.epoch = slot.epoch;
        entry.content_type = handshake_record;
        entry.fragment = std::move(slot.message);
      }
      out.push_back(std::move(entry));
    }
    const i32 old_start = receiving_.window_start;
    for (i32 i = 0; i < 5; ++i) {
      receiving_.slots[i] = i + taken < 5 ? std::move(receiving_.slots[i + taken]) : message_slot();
    }
    receiving_.window_start += taken;
    receiving_.window_end += taken;
    const bool hello_request =
        out.size() == 1 && out.handshake_type(0) == static_cast<u8>(handshake_type::hello_request);
    if (!hello_request) previous_.reset(old_start, receiving_.window_start, carried_change_cipher_spec);
    note_delivered(out);
    port_.push_flight_in(std::move(out));
    delivered = true;
  }
  if (!delivered) return;
  // The peer's new flight acknowledges ours.
  flight_buffer_.clear();
  timer_.cancel();
  port_.flights_in_added();
}

// ---------------------------------------------------------------------------
// First generation

namespace transport {

queues::queues(record::role side, client::mode kind, shared_ptr<message::dispatcher> dispatcher)
    : flights_received_notifier(dispatcher),
      send_trigger(dispatcher),
      receive_trigger(dispatcher),
      records_to_send_notifier(dispatcher),
      core_(side, kind, dispatcher, *this) {}

void queues::start() {
  received_flights.clear();
  flights_to_send.clear();
  received_records.clear();
  records_to_send.clear();
  send_trigger.cancel();
  receive_trigger.cancel();
  core_.reset();
  send_step();
  receive_step();
}

void queues::stop() {
  received_flights.clear();
  flights_to_send.clear();
  received_records.clear();
  records_to_send.clear();
  flights_received_notifier.cancel();
  send_trigger.cancel();
  receive_trigger.cancel();
  records_to_send_notifier.cancel();
  core_.reset();
}

void queues::send_step() {
  if (!flights_to_send.empty()) {
    flight latest;
    while (!flights_to_send.empty()) latest = flights_to_send.take();
    core_.send_flight(std::move(latest));
  }
  send_trigger.set_pending(make_fun_message(ORV_HERE, [this] { send_step(); }));
}

void queues::receive_step() {
  while (!received_records.empty()) core_.receive_record(received_records.take());
  receive_trigger.set_pending(make_fun_message(ORV_HERE, [this] { receive_step(); }));
}

}  // namespace transport

// ---------------------------------------------------------------------------
// Second generation

namespace transport2 {

pipes::pipes(record::role side, client::mode kind, shared_ptr<message::dispatcher> dispatcher)
    : core_(side, kind, std::move(dispatcher), *this) {
  flights_to_send.on_push = [this] { send_step(); };
  received_records.on_push = [this] { receive_step(); };
}

void pipes::start() {
  flights_to_send.items.clear();
  received_records.items.clear();
  core_.reset();
}

void pipes::send_step() {
  const bool any = !flights_to_send.items.empty();
  flight latest;
  while (!flights_to_send.items.empty()) latest = flights_to_send.items.take();
  const bool stream = !core_.datagram() && records_sink != nullptr;
  if (stream) records_sink->ended = flights_to_send.ended;
  if (any) core_.send_flight(std::move(latest));
  if (stream && records_sink->ended && !any) records_sink->notify();
}

void pipes::receive_step() {
  const i32 before = received_flights_sink != nullptr ? received_flights_sink->items.size() : 0;
  while (!received_records.items.empty()) core_.receive_record(received_records.items.take());
  if (core_.datagram() || received_flights_sink == nullptr) return;
  received_flights_sink->ended = received_records.ended;
  if (received_flights_sink->ended && received_flights_sink->items.size() == before) received_flights_sink->notify();
}

}  // namespace transport2
}  // namespace orv::protocol::tls::handshake
