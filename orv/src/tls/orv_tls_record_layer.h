// orv_tls_record_layer.h: the TLS and DTLS record layer (RFC 5246 section
// 6.2, RFC 6347 section 4.1): framing, epochs, connection states switched at
// change_cipher_spec, header checks and the fatal alert a failing layer
// sends; in two wirings over one core of rules:
// - `record::queues` (first generation): four queues and posted messages;
//   the owner posts `send_trigger` / `receive_trigger` after pushing, and is
//   told through `records_received_notifier`, `data_to_send_notifier` and
//   `state_notifier` (each holds the owner's message; a notifier's message
//   is posted once, and the owner installs it again when it runs);
// - `record2` (second generation): pipes whose callbacks run the next stage
//   at once, an explicit version setter, and end of stream carried by the
//   pipes' `ended` flags.
//
// States (both wirings): 0 stopped (nothing held; made by construction and
// stop()), 1 active (start()), 2 failed (fail(), by the layer itself on a bad
// record or by the owner); only stop() leaves 2.
//
// Rules of the core (`record::record_core`):
// - a record is cut when its header is complete; a fragment above 2^14 +
//   2048 bytes is decode_error at once; before a client has seen the
//   ServerHello's record version any version up to the maximum passes,
//   afterwards only that version;
// - outgoing records are protected by the state of their epoch (current,
//   previous, pending); none gives internal_error;
// - each direction switches to the pending state at its change_cipher_spec
//   record; the epoch grows when both have switched; a TLS change_cipher_spec
//   that arrives before the pending keys pauses reading until they come;
// - DTLS drops bad datagrams and records silently (RFC 6347 section 4.1.2.7),
//   TLS fails with the alert;
// - TLS 1.0 CBC application data goes out split 1/n-1 (the first byte in a
//   record of its own), so the chained IV of the next record is not known to
//   an attacker choosing the rest (BEAST).
// Owns: its connection states, queues and stream buffer.
// Thread: loop-bound (the dispatcher's thread); nothing is locked.
// Errors: alerts become entries of `errors()` (domain "TLS-ALERT");
//   making a connection state can throw (out of memory, "Unsupported TLS
//   cipher algorithm") out of start() and set_pending_security_parameters().
#pragma once

#include <memory>

#include "orv_array.h"
#include "orv_error.h"
#include "orv_message.h"
#include "orv_string.h"
#include "orv_tls_alert.h"
#include "orv_tls_pipe.h"
#include "orv_tls_protocol.h"
#include "orv_tls_record_protection.h"
#include "orv_tls_security_parameters.h"

namespace orv::protocol::tls {

// A record without its protection: the epoch whose keys protect (protected)
// it, its content type and its fragment.
struct plaintext_record {
  u32 epoch = 0;
  u8 content_type = no_type;
  array<u8> fragment;
};

// The largest fragment the owner may queue (RFC 5246 section 6.2.1).
inline constexpr i32 max_plaintext_fragment = 16384;
// The largest fragment accepted from the peer: 2^14 + 2048 (section 6.2.3).
inline constexpr i32 max_protected_fragment = 18432;

namespace record {

enum class layer_state : u32 { stopped = 0, active = 1, failed = 2 };

class record_core {
 public:
  record_core(role side, client::mode kind) noexcept : side_(side), kind_(kind) {}
  ~record_core();
  record_core(const record_core&) = delete;
  record_core& operator=(const record_core&) = delete;

  bool datagram() const noexcept { return kind_ == client::mode::datagram; }
  role side() const noexcept { return side_; }
  u32 epoch() const noexcept { return epoch_; }
  // epoch + 1 while outgoing records already use the pending state.
  u32 write_epoch() const noexcept;
  protocol_version record_version() const noexcept { return record_version_; }
  protocol_version maximum_version() const noexcept { return maximum_version_; }
  bool version_fixed() const noexcept { return version_fixed_; }
  bool has_read_state() const noexcept { return read_state_ != nullptr; }
  bool stream_buffer_empty() const noexcept { return stream_buffer_.size() == stream_start_; }
  const error_stack& errors() const noexcept { return errors_; }

  // The current state from the initial parameters (everything null).
  void begin(protocol_version record_version, protocol_version maximum_version);
  // Back to nothing: states destroyed, buffers wiped, errors cleared.
  void clear() noexcept;
  // Write and read state become the current state.
  void activate() noexcept;
  // Creates the state of epoch + 1; true when reading had paused for it.
  bool set_pending(const security_parameters& parameters);
  void set_version(protocol_version version) noexcept {
    record_version_ = version;
    version_fixed_ = true;
  }
  void add_error(const alert& raised, const location& where, string_const_ref text);

  // Protects one outgoing record onto `wire` (two records for a split TLS
  // 1.0 CBC record); an alert when it cannot.
  [[nodiscard]] alert send(plaintext_record& record, array<array<u8>>& wire);
  // Frames and protects an alert record with the write state; false when
  // that fails.
  bool make_alert_record(const alert& raised, array<u8>& wire);

  // TLS: appends received bytes; then cuts and unprotects records while a
  // read state exists. An alert when a record is bad.
  void take_stream_bytes(array<u8>&& chunk);
  [[nodiscard]] alert receive_stream(array<plaintext_record>& received);
  // DTLS: every good record of one datagram (bad ones are dropped).
  void receive_datagram(array<u8>& datagram, array<plaintext_record>& received);

 private:
  enum class cut { wait, record, failed };
  cut cut_record(array_const_ref<u8> bytes, i32& total, alert& raised) const noexcept;
  connection_state* state_for_epoch(u32 record_epoch) const noexcept;
  [[nodiscard]] alert protect_one(connection_state& state, u8 type, array<u8>& fragment, array<u8>& wire);
  [[nodiscard]] alert unprotect_one(connection_state& state, array<u8>& bytes, plaintext_record& out);
  void promote_pending() noexcept;

  role side_;
  client::mode kind_;
  protocol_version maximum_version_;
  protocol_version record_version_;
  bool version_fixed_ = false;
  error_stack errors_;
  u32 epoch_ = 0;
  array<u8> stream_buffer_;
  i32 stream_start_ = 0;
  std::unique_ptr<connection_state> previous_state_;
  std::unique_ptr<connection_state> current_state_;
  std::unique_ptr<connection_state> pending_state_;
  connection_state* write_state_ = nullptr;
  connection_state* read_state_ = nullptr;
};

// First generation: queues and posted messages.
class queues {
 public:
  circular_queue<plaintext_record> received_records;
  circular_queue<plaintext_record> records_to_send;
  notifier records_received_notifier;
  notifier send_trigger;
  circular_queue<array<u8>> received_data;
  circular_queue<array<u8>> data_to_send;
  notifier receive_trigger;
  notifier data_to_send_notifier;
  notifier state_notifier;

  // A null dispatcher posts to the process message loop.
  queues(role side, client::mode kind, shared_ptr<message::dispatcher> dispatcher = {});
  queues(const queues&) = delete;
  queues& operator=(const queues&) = delete;

  layer_state state() const noexcept { return state_; }
  const record_core& core() const noexcept { return core_; }
  u32 write_epoch() const noexcept { return core_.write_epoch(); }

  // Only when stopped: versions stored, the null current state made, then
  // state 1 (which runs both steps once).
  void start(protocol_version record_version, protocol_version maximum_version);
  void stop();
  // Only when active.
  void set_pending_security_parameters(const security_parameters& parameters);
  void fail(const alert& raised, const location& where, string_const_ref text);

 private:
  void set_state(layer_state next);
  void update();
  void send_step();
  void receive_step();
  void arm_send_trigger();
  void arm_receive_trigger();

  record_core core_;
  layer_state state_ = layer_state::stopped;
};

}  // namespace record

// Second generation: pipes.
class record2 {
 public:
  // Unprotected records go here (set by the owner).
  pipe<plaintext_record>* received_records_sink = nullptr;
  // Its callback runs the send step.
  pipe<plaintext_record> records_to_send;
  // Its callback runs the receive step.
  pipe<array<u8>> received_data;
  // Protected records go here, one per item (set by the owner).
  pipe<array<u8>>* data_sink = nullptr;
  notifier state_notifier;

  record2(record::role side, client::mode kind, shared_ptr<message::dispatcher> dispatcher = {});
  record2(const record2&) = delete;
  record2& operator=(const record2&) = delete;

  record::layer_state state() const noexcept { return state_; }
  const record::record_core& core() const noexcept { return core_; }
  u32 write_epoch() const noexcept { return core_.write_epoch(); }

  // Only when stopped; no step runs (the owner's first push does).
  void start(protocol_version record_version, protocol_version maximum_version);
  void stop();
  // Only when active: the version the server chose; fixed from now on.
  void set_version(protocol_version version);
  void set_pending_security_parameters(const security_parameters& parameters);
  void fail(const alert& raised, const location& where, string_const_ref text);

 private:
  void set_state(record::layer_state next);
  void send_step();
  void receive_step();
  bool push_received(array<plaintext_record>& received);

  record::record_core core_;
  record::layer_state state_ = record::layer_state::stopped;
};

}  // namespace orv::protocol::tls
