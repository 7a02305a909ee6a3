// orv_tls_client.h: the client side of TLS 1.0-1.2 (RFC 5246) and DTLS 1.0
// and 1.2 (RFC 6347), one object per connection, between four pipes of its
// owner: protected bytes in and out on the network side, plaintext in and
// out on the application side. It owns no socket and no thread; inside it
// drives a handshake transport and a record layer for the client role.
//
// The handshake is the full one (no resumption, no renegotiation: a
// HelloRequest is answered with a warning no_renegotiation) with RSA,
// DHE_RSA, ECDHE_RSA and ECDHE_ECDSA and an optional client certificate.
// After the server's hello flight the engine stops in Received Server Hello
// Done: the owner judges server_certificates() and then calls
// continue_handshake(), or refuses with send_alert(bad_certificate). The
// key exchange (and the server's ServerKeyExchange signature check) already
// runs on a pool thread meanwhile; the CertificateVerify signature runs on
// one too.
//
// States: 0 Not Started, 1 Inactive (pass-through), 2 Waiting for Server
// Hello Done, 3 Received Server Hello Done, 4 Connecting, 5 Connected,
// 6 Disconnecting, 7 Disconnected, 8 Error. The handshake timer (15 s) runs
// in 2 and 4; in 3 the engine waits for its owner without limit.
//
// Behaviour chosen for safety:
// - a ServerHello version below the configured minimum is a fatal
//   protocol_version (record-header versions stay lenient);
// - an extension in ServerHello that the ClientHello did not offer is a
//   fatal unsupported_extension (RFC 5246 section 7.4.1.4), a repeated one
//   a fatal decode_error;
// - the server's certificate key must fit the key exchange (RFC 4492
//   section 2: ECDHE_ECDSA an EC key, RSA/DHE_RSA/ECDHE_RSA an RSA key),
//   else handshake_failure;
// - a wrong server Finished is a fatal decrypt_error (RFC 5246 section
//   7.4.9), compared in constant time;
// - application data before Connected never reaches the owner: a stream
//   connection ends with a fatal unexpected_message; a datagram is dropped
//   (RFC 6347 section 4.1.2.7: invalid records are discarded), as are
//   malformed alerts and unknown record types in datagram mode;
// - a use_srtp answer must hold exactly one offered profile and our MKI
//   (RFC 5764 section 4.1.1), an ALPN answer exactly one offered name
//   (RFC 7301 section 3.1), else a fatal illegal_parameter;
// - no server_name is sent for a numeric address (RFC 6066 section 3):
//   options::set_server_name() leaves IPv4 and IPv6 literals out.
// Owns: its pipes, record layer, transport, handshake context and works.
// Thread: the owner's loop thread; the works touch only their copies.
// Errors: failures end in Error with an entry in errors(); exceptions only
//   for exhausted memory.
#pragma once

#include "orv_array.h"
#include "orv_auto_ptr.h"
#include "orv_background_work.h"
#include "orv_error.h"
#include "orv_message.h"
#include "orv_string.h"
#include "orv_tls_alert.h"
#include "orv_tls_flight.h"
#include "orv_tls_handshake_codec.h"
#include "orv_tls_handshake_transport.h"
#include "orv_tls_hello.h"
#include "orv_tls_pipe.h"
#include "orv_tls_public_key_cryptography.h"
#include "orv_tls_record_layer.h"
#include "orv_tls_security_parameters.h"
#include "orv_tls_transcript.h"

namespace orv::protocol::tls::client {

// The local certificate chain and key offered when a server asks for one.
using client_credentials = private_certificate;

inline constexpr u32 handshake_timeout_ms = 15000;

struct options {
  protocol_version min_version = tls_1_0;
  protocol_version max_version = tls_1_2;
  array<cipher_suite> cipher_suites;  // in the order offered
  array<named_curve> named_curves;    // offered for ECDHE
  array<hello::server_name> server_names;
  array<u16> srtp_profiles;  // datagram users
  array<u8> srtp_mki;
  // ALPN protocol names (RFC 7301), in the order offered; none: no
  // extension.
  array<array<u8>> alpn_protocols;
  u32 min_rsa_modulus_bits = 1024;
  u32 min_dh_prime_bits = 1024;
  u32 dh_prime_test_rounds = 0;

  // One host_name entry for `host`, none when it is an IPv4 or IPv6
  // literal (RFC 6066 section 3 forbids them) or empty.
  void set_server_name(string_const_ref host);
};

void swap(options& a, options& b) noexcept;

// True for a dotted-quad IPv4 or an IPv6 literal (with or without
// brackets).
[[nodiscard]] bool is_numeric_host(string_const_ref host) noexcept;

// What the hello flight's readers gather for the key exchange.
struct key_exchange_inputs {
  peer_public_key server_key;
  bool has_dh = false;
  handshake_codec::server_dh_params dh;
  bool has_ecdh = false;
  handshake_codec::server_ecdh_params ecdh;
  array<u8> raw_parameters;  // ServerDHParams or ServerECDHParams as received
  tls::signature parameters_signature;
};

// The key-exchange work's result.
struct final_security_parameters {
  security_parameters parameters;
  alert result;
  array<u8> client_key_exchange;  // the whole message: type 16, length, body
};

class engine;

// Everything of one handshake; dropped on entering Connected.
struct handshake_context {
  handshake_context(const options& settings, mode kind, shared_ptr<message::dispatcher> dispatcher);

  protocol_version min_version;
  protocol_version max_version;
  u32 min_rsa_modulus_bits;
  u32 min_dh_prime_bits;
  u32 dh_prime_test_rounds;
  u32 message_counter = 0;
  handshake::transcript messages;
  shared_ptr<client_credentials> client_certificate;
  auto_ptr<key_exchange_inputs> inputs;
  handshake::flight outgoing;
  auto_ptr<orv::hidden::background_work_launcher<final_security_parameters>> key_exchange_work;
  auto_ptr<orv::hidden::background_work_launcher<tls::signature>> signature_work;
  hello::client_hello hello;
  auto_ptr<hello::server_hello> server_hello;
  auto_ptr<array<array<u8>>> server_chain;
  auto_ptr<handshake_codec::certificate_request> request;
  notifier timer;
};

class engine : noncopyable {
 public:
  enum class state_code : u32 {
    not_started = 0,
    inactive = 1,
    waiting_for_server_hello_done = 2,
    received_server_hello_done = 3,
    connecting = 4,
    connected = 5,
    disconnecting = 6,
    disconnected = 7,
    error = 8,
  };

  // The owner's pipes: it sets the two pointers before start().
  pipe<array<u8>>* application_input = nullptr;  // decrypted data for the owner
  pipe<array<u8>> application_output;            // plaintext from the owner; ended = close
  pipe<array<u8>> network_input;                 // received bytes
  pipe<array<u8>>* network_output = nullptr;     // bytes to transmit
  notifier state_notifier;                       // posted on every state change

  explicit engine(mode kind, shared_ptr<message::dispatcher> dispatcher = {});
  ~engine();

  // Only in Not Started or Inactive; the outcome shows in the state.
  void start(const options& settings);
  // Only in Not Started: bytes pass through unchanged until start().
  void start_inactive();
  state_code state() const noexcept { return state_; }
  static string_const_ref state_name(u32 value) noexcept;

  // In Received Server Hello Done: the server's chain (DER, leaf first) and
  // its CertificateRequest; null otherwise or when absent.
  const array<array<u8>>* server_certificates() const noexcept;
  const handshake_codec::certificate_request* certificate_request() const noexcept;
  // The server's hello (its use_srtp and ALPN answers) while the handshake
  // runs; null before it arrived and from Connected on.
  const hello::server_hello* server_hello() const noexcept;
  // Only in Received Server Hello Done after a CertificateRequest, with a
  // usable certificate.
  void set_client_certificate(shared_ptr<client_credentials> certificate);
  // Only in Received Server Hello Done: sends the client's flight.
  void continue_handshake();
  // A fatal alert ends in Error, close_notify (a warning) closes cleanly.
  void send_alert(const alert& sent, const location& where, string_const_ref note);
  void close() { send_alert(alert{alert::warning, alert_description::close_notify}, ORV_HERE, {}); }

  const security_parameters& parameters() const noexcept { return parameters_; }
  protocol_version version() const noexcept { return record_.core().record_version(); }
  // The suite the server chose; {0, 0} before its ServerHello.
  cipher_suite negotiated_suite() const noexcept { return suite_; }
  // The negotiated curve (ECDHE), 0 otherwise.
  u16 curve() const noexcept { return curve_; }
  const error_stack& errors() const noexcept { return errors_; }
  const alert& received_alert() const noexcept { return received_alert_; }
  const alert& sent_alert() const noexcept { return sent_alert_; }

 private:
  void set_state(state_code next);
  void set_state_error(error_value failure, const location& where, string_const_ref note);
  void fail(const alert& sent, const location& where);
  void push_alert(const alert& sent);
  void flush();
  void stop_works();
  void finish_disconnecting();

  void network_data_received();
  void application_data_written();
  void record_output_ready();
  void records_received();
  void record_layer_state_changed();
  void handshake_timed_out();

  void process_flights();
  void send_message(u8 type, array_const_ref<u8> body, u32 epoch);
  void send_client_hello();
  void handle_server_hello_flight(handshake::flight& received);
  void handle_hello_verify_request(handshake::flight& received);
  void handle_server_finished(handshake::flight& received);
  alert read_server_hello(handshake::flight& received, i32& index);
  alert read_certificate(handshake::flight& received, i32& index);
  alert read_server_key_exchange(handshake::flight& received, i32& index);
  alert read_certificate_request(handshake::flight& received, i32& index);
  alert read_server_hello_done(handshake::flight& received, i32& index);
  alert generate_final_security_parameters();
  void generate_final_security_parameters_complete();
  void send_change_cipher_spec_and_finished();

  mode kind_;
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
  alert sent_alert_;
  cipher_suite suite_{};
  u16 curve_ = 0;
  auto_ptr<handshake_context> context_;
};

}  // namespace orv::protocol::tls::client
