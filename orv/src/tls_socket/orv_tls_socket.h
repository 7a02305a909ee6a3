// orv_tls_socket.h: `orv::network::tls_socket`, the socket decorator that
// puts the TLS client engine (orv_tls_client.h) in front of any byte-stream
// socket: the owner sees a socket whose reads and writes carry plaintext.
//
// Settings come as the connection's `tls_options` (make_client_options()
// turns them into the engine's start options; default_tls_options() is a
// value with the default suite and curve lists) or directly as the
// engine's options. connect() names the server (SNI) after the address:
// its certificate name, else its host name; numeric hosts get none.
// connect() connects the wrapped socket; once it is connected the engine
// starts (or, for STARTTLS, passes bytes through until start_tls()). The
// state stays "connecting" until the handshake ends: connected on success,
// error on failure. The server's chain goes to the owner's certificate
// callback as a `certificate_async_operation`; the handshake goes on only
// when the verdict is accepted. Without a callback the chain counts as
// rejected (fail closed); a rejection sends bad_certificate (42) and fails
// the socket with ORV-SOCKET "Bad Server Certificate". When the
// server asked for a client certificate, the verdict may carry one (PEM
// items: chain and key); a usable one is presented, else an empty
// Certificate message goes out and the server decides.
// finish_write() sends close_notify; the peer's close_notify ends reading.
// Flow control: write() takes at most 2048 bytes a call, and nothing while
// protected bytes still wait for the wrapped socket; notify_can_write()
// answers once they have all gone (only while connected). Reading from the
// wrapped socket pauses while 2048 bytes of plaintext wait for the owner.
// STARTTLS: built with start_inactive, the socket is connected in the clear
// until start_tls(), which (only then) makes it connecting again until the
// handshake ends; nothing more is written in the clear meanwhile.
// Owns: the wrapped socket, the engine and their buffers.
// Thread: loop-bound (the wrapped socket's dispatcher thread).
// Errors: as every socket: state 7 and errors(): the socket's own entries
//   (ORV-SOCKET "Cannot Connect" when the connection ends during the
//   handshake, GENERIC "Subcomponent Failure" later, GENERIC "Precondition
//   Violation" for a call in the wrong state; each first with the note
//   "Remote Address: <address>"), then the engine's ("TLS-ALERT" ...), then
//   the wrapped socket's.
#pragma once

#include "orv_array.h"
#include "orv_auto_ptr.h"
#include "orv_certificate_async_operation.h"
#include "orv_message.h"
#include "orv_net_socket.h"
#include "orv_net_tls_options.h"
#include "orv_tls_client.h"

namespace orv::network {

class tls_socket final : public socket {
 public:
  struct settings {
    protocol::tls::client::options tls;
    // Called on the loop with the server's chain; empty: rejected.
    callback<void(certificate_async_operation)> check_certificate;
    // Pass bytes through until start_tls() (STARTTLS).
    bool start_inactive = false;
    // Name the server in the hello (SNI); off, the certificate is still
    // checked against the address's name.
    bool send_server_name = true;
  };

  tls_socket(auto_ptr<socket>&& wrapped, settings chosen);
  tls_socket(auto_ptr<socket>&& wrapped, const tls_options& configured,
             callback<void(certificate_async_operation)> check_certificate, bool start_inactive);
  ~tls_socket() override;

  // The engine's start options from a connection's TLS options: the version
  // range and the three limits as they are; the enabled suites and curves
  // by name, in list order (unknown names skipped); without curves no ECDHE
  // suite, without ECDHE suites no curve. Server names stay empty.
  static protocol::tls::client::options make_client_options(const tls_options& configured);

  // Begins TLS on a pass-through connection; in any other state (or
  // without pass-through) it fails with "Bad state".
  void start_tls();
  // What one write() takes at most; also what one pass reads from the
  // wrapped socket, and the plaintext waiting for the owner that stops
  // reading.
  static constexpr i32 write_limit = 2048;
  static constexpr i32 read_limit = 2048;
  const protocol::tls::client::engine& engine() const noexcept { return engine_; }

  [[nodiscard]] create_result::type create(callback<void(int)> state_changed, i32 tag) override;
  void set_connect_parameters(const address& local) override;
  void connect(const address& remote) override;
  void finish_write() override;
  void notify_can_write(callback<void(int)> ready) override;
  [[nodiscard]] i32 write(array_const_ref<u8> bytes) override;
  void notify_can_read(callback<void(int)> ready) override;
  [[nodiscard]] i32 read(array_ref<u8> buffer) override;
  shared_ptr<message::dispatcher> dispatcher() override;
  u32 state() override { return state_; }
  void errors(error_stack& out) override;
  i32 flags() override { return tag_; }
  [[nodiscard]] bool get_local_host(address& local) override;
  void set_traffic_callback(callback<void(int, int)> traffic) override;

 private:
  void set_state(u32 next);
  void fail(error_value failure, const location& where, string_const_ref note);
  void transport_ended();
  void wrapped_state_changed();
  void engine_state_changed();
  void certificate_decided(shared_ptr<certificate_async_operation::info> decided);
  void pump_in();
  void arm_read();
  void pump_out();
  void shutdown_wrapped_if_done();
  void plaintext_arrived();
  bool readable() const noexcept;

  auto_ptr<socket> wrapped_;
  settings settings_;
  protocol::tls::client::engine engine_;
  pipe<array<u8>> plaintext_in_;
  pipe<array<u8>> protected_out_;
  array<u8> unsent_;
  i32 read_offset_ = 0;  // into the front of plaintext_in_
  u32 state_ = socket_state_invalid;
  error_stack errors_;
  i32 tag_ = -1;
  bool wrapped_ended_ = false;
  bool finish_in_clear_ = false;
  bool read_armed_ = false;
  callback<void(int)> state_changed_;
  notifier state_notifier_;
  notifier read_notifier_;
  notifier write_notifier_;
  optional<address> remote_;
  certificate_verdict_holder verdict_;
};

// TLS 1.0 to 1.2, limits 1024, 1024 and 0, and the vocabulary's default
// suite and curve lists (each entry's flag equal to its enabled byte).
tls_options default_tls_options();

}  // namespace orv::network
