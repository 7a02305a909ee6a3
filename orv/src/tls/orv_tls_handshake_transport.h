// orv_tls_handshake_transport.h: the handshake message transport between a
// handshake state machine and its record layer, in two wirings over one
// core of rules:
// - `handshake::transport::queues` (first generation): queues and posted
//   messages, beside `record::queues`;
// - `handshake::transport2::pipes` (second generation): pipes beside
//   `record2`.
//
// Going down, a flight (the messages one side sends in one go) becomes
// plaintext records: TLS concatenates runs of equal epoch and content type
// into records of at most 16384 bytes; DTLS gives each message its 12-byte
// handshake header (RFC 6347 section 4.2.2), cuts it into fragments that
// keep a record within 1200 bytes of fragment data plus one header, and
// keeps the flight for retransmission on a doubling timer (1 s up to 60 s,
// section 4.2.4.1). Going up, messages are reassembled (DTLS: from
// fragments in message_seq order in a window of five) and handed over in
// whole flights, judged complete by the expected shape of the peer's flight.
// A peer that repeats its previous flight makes us retransmit at once.
//
// Rules beyond the base protocol:
// - the final flight of a handshake (one holding Finished, sent after the
//   peer's Finished arrived) gets no retransmission timer (RFC 6347 section
//   4.2.4): it is kept and sent again only when the peer repeats its flight;
// - a message may announce at most 64 KiB of body (a Certificate 100 KiB)
//   and a partly received DTLS message at most 32 missing ranges: a DTLS
//   fragment beyond these is dropped; a TLS message beyond them is handed
//   up as its 4-byte header alone, which no body reader accepts, so the
//   state machine answers with decode_error; nothing more is read then.
// The transport raises no alert of its own.
// Owns: its queued flights and records, the reassembly buffers and (DTLS)
//   the flight buffer and its timer message.
// Thread: loop-bound (the dispatcher's thread; the timer posts back to it).
// Errors: none reported; pushes throw as `orv::array` growth does.
#pragma once

#include "orv_array.h"
#include "orv_message.h"
#include "orv_tls_flight.h"
#include "orv_tls_pipe.h"
#include "orv_tls_record_layer.h"

namespace orv::protocol::tls::handshake {

inline constexpr i32 max_message_body = 65536;
inline constexpr i32 max_certificate_body = 102400;
inline constexpr i32 max_missing_ranges = 32;
inline constexpr i32 dtls_record_payload = 1200;
inline constexpr u32 initial_timeout_ms = 1000;
inline constexpr u32 maximum_timeout_ms = 60000;

// The content types, in order, of a complete peer flight at the front of
// the complete messages `types` (and a held change_cipher_spec); 0 entries
// while the flight is not complete.
i32 flight_layout(record::role side, const u8* types, i32 count, bool change_cipher_spec_held, u8 (&layout)[5]);

struct message_range {
  i32 begin;
  i32 end;
};

struct message_slot {
  i32 message_seq = 0;
  u32 epoch = 0;
  u8 content_type = no_type;
  array<u8> message;  // type, length, body (zeros where nothing arrived)
  array<message_range> missing;

  bool complete() const noexcept { return content_type != no_type && missing.empty(); }
};

struct change_cipher_spec_slot {
  u32 epoch = 0;
  u8 content_type = no_type;
  array<u8> body;
};

class dtls_reassembler {
 public:
  i32 window_start = 0;
  i32 window_end = 0;
  bool ccs_acceptable = false;
  message_slot slots[5];
  change_cipher_spec_slot change_cipher_spec;

  void reset(i32 start, i32 end, bool accept_change_cipher_spec) noexcept;
  void empty_slots() noexcept;
  // Takes every acceptable fragment of a handshake record; true when at
  // least one was taken.
  bool accept(const plaintext_record& record);
  // The types of the complete slots from the window start on.
  i32 complete_types(u8 (&types)[5]) const noexcept;
};

class transport_core {
 public:
  // What the wiring offers the core.
  class port {
   public:
    virtual bool records_out_empty() = 0;
    virtual void push_record_out(plaintext_record&& record) = 0;
    virtual void records_out_added() = 0;
    virtual void push_flight_in(flight&& received) = 0;
    virtual void flights_in_added() = 0;

   protected:
    ~port() = default;
  };

  transport_core(record::role side, client::mode kind, shared_ptr<message::dispatcher> dispatcher, port& wiring);
  ~transport_core();
  transport_core(const transport_core&) = delete;
  transport_core& operator=(const transport_core&) = delete;

  bool datagram() const noexcept { return kind_ == client::mode::datagram; }
  void reset();
  void flight_acknowledged();
  // Sends the flight (TLS records at once; DTLS into the flight buffer and
  // out, with the timer unless it is the final flight).
  void send_flight(flight&& sent);
  // One record of the peer (handshake or change_cipher_spec).
  void receive_record(plaintext_record&& record);

  u32 current_timeout() const noexcept { return current_timeout_; }
  i32 buffered_records() const noexcept { return flight_buffer_.size(); }

 private:
  void send_tls(flight& sent);
  void serialise_dtls(const flight& sent);
  void transmit();
  void receive_tls(plaintext_record& record);
  void deliver_tls();
  void receive_dtls(plaintext_record& record);
  void deliver_dtls();
  void check_previous_flight();
  void note_delivered(const flight& delivered);

  record::role side_;
  client::mode kind_;
  port& port_;
  notifier timer_;
  // TLS
  i32 complete_ = 0;
  client::flight_record entries_[5];
  change_cipher_spec_slot tls_change_cipher_spec_;
  bool oversized_ = false;
  // DTLS
  u32 current_timeout_ = initial_timeout_ms;
  array<plaintext_record> flight_buffer_;
  dtls_reassembler previous_;
  dtls_reassembler receiving_;
  bool peer_finished_ = false;
};

namespace transport {

// First generation.
class queues final : private transport_core::port {
 public:
  circular_queue<flight> received_flights;
  circular_queue<flight> flights_to_send;
  notifier flights_received_notifier;
  notifier send_trigger;
  circular_queue<plaintext_record> received_records;
  circular_queue<plaintext_record> records_to_send;
  notifier receive_trigger;
  notifier records_to_send_notifier;

  queues(record::role side, client::mode kind, shared_ptr<message::dispatcher> dispatcher = {});

  void start();
  void flight_acknowledged() { core_.flight_acknowledged(); }
  void stop();
  const transport_core& core() const noexcept { return core_; }

 private:
  bool records_out_empty() override { return records_to_send.empty(); }
  void push_record_out(plaintext_record&& record) override { records_to_send.push(std::move(record)); }
  void records_out_added() override { records_to_send_notifier.post(); }
  void push_flight_in(flight&& received) override { received_flights.push(std::move(received)); }
  void flights_in_added() override { flights_received_notifier.post(); }
  void send_step();
  void receive_step();

  transport_core core_;
};

}  // namespace transport

namespace transport2 {

// Second generation.
class pipes final : private transport_core::port {
 public:
  pipe<flight>* received_flights_sink = nullptr;
  pipe<flight> flights_to_send;
  pipe<plaintext_record> received_records;
  pipe<plaintext_record>* records_sink = nullptr;

  pipes(record::role side, client::mode kind, shared_ptr<message::dispatcher> dispatcher = {});

  void start();
  void flight_acknowledged() { core_.flight_acknowledged(); }
  void stop() { start(); }
  const transport_core& core() const noexcept { return core_; }

 private:
  bool records_out_empty() override { return records_sink == nullptr || records_sink->items.empty(); }
  void push_record_out(plaintext_record&& record) override {
    if (records_sink != nullptr) records_sink->push(std::move(record));
  }
  void records_out_added() override {
    if (records_sink != nullptr) records_sink->notify();
  }
  void push_flight_in(flight&& received) override {
    if (received_flights_sink != nullptr) received_flights_sink->push(std::move(received));
  }
  void flights_in_added() override {
    if (received_flights_sink != nullptr) received_flights_sink->notify();
  }
  void send_step();
  void receive_step();

  transport_core core_;
};

}  // namespace transport2
}  // namespace orv::protocol::tls::handshake
