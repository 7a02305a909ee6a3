// orv_tls_server2.h: the server side of TLS 1.0-1.2 (RFC 5246) and DTLS 1.0
// and 1.2 (RFC 6347), one object per peer, between four pipes of its owner:
// protected records in and out on the network side, plaintext in and out on
// the application side. Inside it drives a handshake transport (pipes) and a
// record layer (record2) for the server role.
//
// The handshake is the full one (no resumption, no renegotiation, no
// HelloVerifyRequest) with RSA, DHE_RSA, ECDHE_RSA and ECDHE_ECDSA, an
// optional client certificate that the owner judges in Received Client
// Finished, the certificate chosen by SNI, and use_srtp (RFC 5764). The
// three costly steps (ephemeral key with the signed ServerKeyExchange, the
// client's key exchange, the CertificateVerify check) run on pool threads
// with copied inputs and report back by a posted completion.
//
// States: 0 Not Started, 1 Inactive (reserved), 2 Waiting for Client Hello,
// 3 Waiting for Client Finished, 4 Received Client Finished, 5 Connected,
// 6 Disconnected, 7 Error. The handshake timer runs in 2 and 3 only; in 4
// the owner must call finish_handshake() or abort_handshake().
//
// Behaviour chosen for safety and interoperability:
// - the version is min(client's, max_version) when that is at least
//   min_version (RFC 5246 appendix E.1), not a refusal of newer clients;
// - an empty renegotiation_info is echoed when the client offers secure
//   renegotiation (RFC 5746); the server never renegotiates;
// - a wrong client Finished is answered with decrypt_error (RFC 5246
//   section 7.4.9);
// - application data before Connected is a fatal unexpected_message in
//   stream mode and is dropped in datagram mode;
// - in datagram mode the records behind the client's ChangeCipherSpec wait
//   (a bounded number of datagrams) until its key exchange has been
//   computed, rather than being dropped and costing a retransmission.
// Owns: its pipes, record layer, transport, handshake state and works.
// Thread: the owner's loop thread; the works touch only their copies.
// Errors: failures end in Error with an entry in errors(); exceptions only
//   for exhausted memory.
#pragma once

#include "orv_array.h"
#include "orv_auto_ptr.h"
#include "orv_background_work.h"
#include "orv_dh.h"
#include "orv_error.h"
#include "orv_tls_flight.h"
#include "orv_message.h"
#include "orv_string.h"
#include "orv_tls_alert.h"
#include "orv_tls_handshake_transport.h"
#include "orv_tls_hello.h"
#include "orv_tls_pipe.h"
#include "orv_tls_public_key_cryptography.h"
#include "orv_tls_record_layer.h"
#include "orv_tls_security_parameters.h"
#include "orv_tls_transcript.h"

namespace orv::protocol::tls {

class server2 : noncopyable {
 public:
  enum class state_code : u32 {
    not_started = 0,
    inactive = 1,
    waiting_for_client_hello = 2,
    waiting_for_client_finished = 3,
    received_client_finished = 4,
    connected = 5,
    disconnected = 6,
    error = 7,
  };

  struct certificate_entry {
    string host_name;  // "*" the default, "*.domain" a wildcard
    shared_ptr<private_certificate> certificate;  // used when is_valid()
  };

  struct options {
    protocol_version min_version = tls_1_0;
    protocol_version max_version = tls_1_2;
    array<cipher_suite> cipher_suites;  // most preferred first
    array<named_curve> curves;          // most preferred first
    array<certificate_entry> certificates;
    bool request_client_certificate = false;
    array<array<u8>> certificate_authorities;  // DER names for CertificateRequest
    array<u16> srtp_profiles;  // RFC 5764 protection profiles; empty: no use_srtp
    u32 min_rsa_modulus_bits = 1024;
    u32 dh_modulus_bits = 1024;
    u32 max_client_response_time = 15000;  // ms
  };

  // The server's ephemeral key and the ServerKeyExchange signed with it.
  struct ephemeral_private_key {
    bool is_ec = false;
    public_key_cryptography::dh::key_pair dh;
    public_key_cryptography::ecc::private_key ec;
    array<u8> server_key_exchange;  // type, 24-bit length, body
  };

  struct final_security_parameters {
    security_parameters parameters;
    alert result;
  };

  // The owner's pipes: it sets the two pointers before start().
  pipe<array<u8>>* application_input = nullptr;  // decrypted data for the owner
  pipe<array<u8>> application_output;            // plaintext from the owner; ended = close
  pipe<array<u8>> network_input;                 // received bytes (one datagram per item)
  pipe<array<u8>>* network_output = nullptr;     // records to transmit
  // The owner's state-change message (posted once per change while set).
  notifier state_notifier;

  explicit server2(client::mode kind, shared_ptr<message::dispatcher> dispatcher = {});
  ~server2();

  void start(const options& settings);
  state_code state() const noexcept { return state_; }
  static string_const_ref state_name(u32 value) noexcept;
  // Only in Received Client Finished: sends ChangeCipherSpec and Finished.
  void finish_handshake();
  // Only in Received Client Finished or Connected while the record layer
  // runs: the fatal alert, then Error.
  void abort_handshake(const alert& sent, const location& where, string_const_ref note);
  // The client's chain (DER, leaf first); null without a handshake state.
  const array<array<u8>>* client_certificate_chain() const noexcept;
  // The ServerHello sent; null without a handshake state.
  const hello::server_hello* negotiated_parameters() const noexcept;
  // The curve of the ECDHE key exchange; null without a handshake state or
  // when the chosen suite is not ECDHE.
  const named_curve* negotiated_curve() const noexcept;
  const security_parameters& parameters() const noexcept { return parameters_; }
  const error_stack& errors() const noexcept { return errors_; }
  const record2& record_layer() const noexcept { return record_; }

  // The common choice of two lists (suites, curves, SRTP profiles): the
  // index into `server` of the better of the server's first item the client
  // has and the client's first item the server has (smaller summed
  // position; ties to the server's), or server.size() when none.
  template <class T>
  static i32 choose_common(array_const_ref<T> server, array_const_ref<T> client) noexcept;

 private:
  struct handshake_state;
  template <class T>
  using work = auto_ptr<orv::hidden::background_work_launcher<T>>;

  void set_state(state_code next);
  void set_state_error(const alert& sent, const location& where, string_const_ref note);
  void set_state_error(error_value failure, const location& where, string_const_ref note);
  void send_alert(const alert& sent);
  void flush();
  void stop_works();

  // Data paths.
  void network_data_received();
  bool waiting_for_keys() const noexcept;
  void release_held_datagrams();
  void application_data_written();
  void record_output_ready();
  void records_received();
  void record_layer_state_changed();
  void check_disconnected();
  void handshake_timed_out();

  // Handshake.
  void process_incoming_flights();
  void handshake_client_hello(handshake::flight& received);
  bool select_certificate(const hello::client_hello& hello);
  void send_server_hello_flight();
  client::flight_record& add_message(handshake::flight& out, u8 type, array_const_ref<u8> body, u32 epoch);
  void handshake_client_flight(handshake::flight& received);
  alert handshake_client_certificate(handshake::flight& received, i32& index);
  alert handshake_client_key_exchange(handshake::flight& received, i32& index);
  alert handshake_client_certificate_verify(handshake::flight& received, i32& index);
  void handshake_client_finished(handshake::flight& received);

  // Background work.
  void generate_ephemeral_keys();
  void ephemeral_keys_generated();
  void client_certificate_verified();
  void client_key_exchange_completed();

  client::mode kind_;
  shared_ptr<message::dispatcher> dispatcher_;
  state_code state_ = state_code::not_started;
  error_stack errors_;
  security_parameters parameters_;
  pipe<handshake::flight> incoming_flights_;
  handshake::transport2::pipes transport_;
  pipe<plaintext_record> incoming_records_;
  pipe<array<u8>> record_output_;
  record2 record_;
  alert received_alert_;
  bool close_notify_received_ = false;
  // DTLS: datagrams held back while the client's key exchange is computed,
  // so that the records of the next epoch behind its ChangeCipherSpec are
  // read once the keys exist instead of being dropped (RFC 6347 section
  // 4.1 allows buffering them); at most max_held_datagrams.
  static constexpr i32 max_held_datagrams = 16;
  array<array<u8>> held_datagrams_;
  auto_ptr<handshake_state> handshake_;
};

template <class T>
i32 server2::choose_common(array_const_ref<T> server, array_const_ref<T> client) noexcept {
  return choose_common_item(server, client);
}

}  // namespace orv::protocol::tls
