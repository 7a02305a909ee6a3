// orv_dtls_srtp_client.h: the client role of DTLS-SRTP (RFC 5764) for one
// media channel: a datagram-mode `client::engine` that offers use_srtp (and
// ALPN when asked), lets its owner judge the server's certificate (the SDP
// fingerprint check), and once connected exports the SRTP master keys and
// salts with the label "EXTRACTOR-dtls_srtp" in the lengths of the
// negotiated protection profile.
//
// The owner chains it by pipes: it pushes each received datagram into
// network_input() and sends every item that arrives in its own pipe given
// to set_network_output(); state changes post `state_notifier`. close()
// sends close_notify. The engine's retransmission timer runs on the
// dispatcher (the process loop by default).
//
// Rules (RFC 5764 section 4.1.1; checked by the engine on the ServerHello):
// the server's use_srtp must name exactly one offered profile and echo our
// MKI, else the handshake ends with a fatal illegal_parameter. A server
// that does not answer use_srtp at all still connects, but no SRTP keys
// exist: keys() stays null, srtp_negotiated() false, and the fact is
// recorded in errors() and reported as a warning incident. Application data
// that arrives before the handshake has finished is dropped.
//
// The exported keys live in byte arrays that are zero-filled when freed;
// the exporter wipes its copy of the master secret; neither is logged.
// Owns: its engine, the copied use_srtp/ALPN answers and the keys.
// Thread: the dispatcher's thread (the engine's).
// Errors: failures end in the engine's Error state; errors() holds the
//   engine's entries followed by this client's own.
#pragma once

#include "orv_array.h"
#include "orv_callback.h"
#include "orv_error.h"
#include "orv_message.h"
#include "orv_srtp_profile.h"
#include "orv_tls_client.h"

namespace orv::protocol::tls {

// The label of RFC 5764 section 4.2.
inline constexpr char dtls_srtp_exporter_label[] = "EXTRACTOR-dtls_srtp";

// The SRTP suite of a DTLS-SRTP protection profile (RFC 5764 section
// 4.1.2, RFC 7714 section 14.2); false for a profile this system lacks.
[[nodiscard]] bool srtp_suite_of_profile(u16 profile, srtp::crypto_suite& out) noexcept;

// RFC 5764 section 4.2: client key, server key, client salt, server salt.
struct srtp_master_keys {
  u16 profile = 0;
  srtp::crypto_suite suite = 0;
  array<u8> client_write_key;
  array<u8> server_write_key;
  array<u8> client_write_salt;
  array<u8> server_write_salt;
};

class dtls_srtp_client : noncopyable {
 public:
  using state_code = client::engine::state_code;

  struct options {
    protocol_version min_version = tls_1_1;  // DTLS 1.0
    protocol_version max_version = tls_1_2;  // DTLS 1.2
    array<cipher_suite> cipher_suites;
    array<named_curve> named_curves;
    array<u16> srtp_profiles;  // protection profiles, most preferred first
    array<u8> srtp_mki;
    array<array<u8>> alpn_protocols;
    // The smallest server RSA key and DHE prime accepted.
    u32 min_rsa_modulus_bits = 1024;
    u32 min_dh_prime_bits = 1024;
    // Offered when the server asks for a client certificate (DTLS-SRTP
    // servers do, to match it against the SDP fingerprint).
    shared_ptr<client::client_credentials> certificate;
    // The owner's judgement of the server's chain (DER, leaf first); the
    // handshake goes on only when it answers true, otherwise it ends with
    // bad_certificate. Without one, every server is refused.
    callback<bool(const array<array<u8>>&)> accept_server;
  };

  // Posted on every state change once the client has seen it.
  notifier state_notifier;

  explicit dtls_srtp_client(shared_ptr<message::dispatcher> dispatcher = {});
  ~dtls_srtp_client();

  // Received datagrams, one per item.
  pipe<array<u8>>& network_input() noexcept { return engine_.network_input; }
  // Where the protected datagrams go; set before start().
  void set_network_output(pipe<array<u8>>* output) noexcept { engine_.network_output = output; }
  // Application data received once connected (DTLS-SRTP itself sends
  // none); dropped while null.
  void set_application_input(pipe<array<u8>>* input) noexcept { engine_.application_input = input; }

  void start(const options& settings);
  // Sends close_notify: Disconnected once it is out.
  void close();

  // The engine's state as this client last saw it: Connected only once
  // the keys (if any) have been derived.
  state_code state() const noexcept { return seen_; }
  // From Connected: whether the server answered use_srtp, and the keys
  // (null without an answer and before Connected).
  bool srtp_negotiated() const noexcept { return static_cast<bool>(keys_); }
  const srtp_master_keys* keys() const noexcept { return keys_.get(); }
  // The ALPN name the server chose; empty without one.
  const array<u8>& alpn_protocol() const noexcept { return alpn_; }
  // The engine's errors, then this client's.
  void append_errors(error_stack& out) const;
  const client::engine& engine() const noexcept { return engine_; }

 private:
  void engine_state_changed();
  void judge_server();
  void derive_keys();

  client::engine engine_;
  callback<bool(const array<array<u8>>&)> accept_server_;
  shared_ptr<client::client_credentials> certificate_;
  u16 profile_ = 0;
  array<u8> alpn_;
  auto_ptr<srtp_master_keys> keys_;
  error_stack errors_;
  state_code seen_ = state_code::not_started;
};

}  // namespace orv::protocol::tls
