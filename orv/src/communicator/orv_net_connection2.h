// orv_net_connection2.h: `orv::network::connection2`, the client-side view of
// one stream connection kept by the communicator (orv_net_communicator2.h).
// It hides the socket id, folds the socket states into four connection
// states, hands one-shot read and write readiness to its owner, collects
// errors and remembers why the connection ended.
//
// States (format_state()), each change announced by posting the message the
// owner left pending in state_notifier() (the owner arms it again after
// each announcement and then reads state() and end_reason()):
//   any     connect()                          -> 1 Connecting
//   1       the socket is connected            -> 2 Connected
//   2       start_sasl_handshake() accepted    -> 1
//   1, 2    disconnect()                       -> 0 Not Connected (reason kept)
//   1, 2    the peer finished (socket state 6) -> 0, reason 1 "Disconnected by Peer"
//   1, 2    any failure                        -> 0, reason 2 "Error"
//   any     reset()                            -> 0, not announced
// 3 "Disconnecting" has a name but nothing enters it. The first non-zero
// end reason after a connect stays until the next connect.
// Failures push {GENERIC 3 "Subcomponent Failure"} with a note naming what
// failed ("_comm.create_socket()", "_comm.connect()", "_comm.read()", ...,
// "Unexpected socket state.") and the socket's own errors, then end the
// connection with reason 2; in state 0 a failure records nothing.
// Owns: its socket id (closed by reset(), the next connect() and the
//   destructor) and the owner's pending messages.
// Thread: loop-bound: the communicator's dispatcher thread.
// Errors: never thrown; read the errors with copy_errors() on reason 2.
#pragma once

#include "orv_callback.h"
#include "orv_error.h"
#include "orv_message.h"
#include "orv_net_address.h"
#include "orv_net_communicator2.h"
#include "orv_string.h"
#include "orv_types.h"

namespace orv::network {

class connection2 : noncopyable {
 public:
  enum state_code : u32 { not_connected = 0, connecting = 1, connected = 2, disconnecting = 3 };
  enum disconnect_reason : u32 { disconnected = 0, disconnected_by_peer = 1, error = 2 };

  // "Not Connected", "Connecting", "Connected", "Disconnecting"; "!!!".
  static string_const_ref format_state(u32 state) noexcept;
  // "Disconnected", "Disconnected by Peer", "Error"; "!!!".
  static string_const_ref format_disconnect_reason(u32 reason) noexcept;

  // `tag` is handed to the read and write callbacks.
  explicit connection2(communicator2& owner, i32 tag = 0);
  // reset().
  ~connection2();

  // Connects a new socket built with `options` to `remote`, bound to `local`
  // when that has an address or a port.
  void connect(const address& local, const address& remote, const stream_socket_options& options);
  // Starts the deferred TLS handshake (STARTTLS) of a connected socket.
  void start_sasl_handshake();
  // One-shot: `ready` runs with the tag once the connection can be read
  // (written); a second request replaces the first.
  void notify_can_read(callback<void(int)> ready);
  void notify_can_write(callback<void(int)> ready);
  // In state 2 only (else 0).
  [[nodiscard]] i32 read(array_ref<u8> buffer);
  [[nodiscard]] i32 write(array_const_ref<u8> bytes);
  // From state 1 or 2: to state 0, announced; the socket stays open.
  void disconnect();
  // Closes the socket and forgets everything, silently.
  void reset();
  void copy_errors(error_stack& out) const { out.append(errors_.entries()); }
  [[nodiscard]] bool get_local_host(address& local);
  void set_traffic_callback(callback<void(int, int)> traffic);

  const shared_ptr<message::dispatcher>& dispatcher() const noexcept { return communicator_.dispatcher(); }
  // Where the owner leaves the message posted at each announced change.
  notifier& state_notifier() noexcept { return state_notifier_; }
  u32 state() const noexcept { return state_; }
  u32 end_reason() const noexcept { return end_reason_; }
  i32 socket_id() const noexcept { return socket_id_; }

 private:
  // Moves to `next`; announces it unless already there.
  void set_state(u32 next);
  // Records a failure and ends with reason 2 (nothing in state 0).
  void fail(string_const_ref note, const location& where);
  void end(u32 reason);
  void close_socket();
  void on_connected(int id);
  void on_can_read(int id);
  void on_can_write(int id);
  // The communicator's one-shot readiness for `owner_message`.
  void ready(notifier& owner_message, bool& requested);
  // The end of a read or write that returned `count`.
  i32 transferred(i32 count, string_const_ref note, const location& where);
  // The shared part of notify_can_read/notify_can_write.
  void request(bool& requested, bool reading);

  communicator2& communicator_;
  i32 tag_;
  u32 state_ = not_connected;
  u32 end_reason_ = disconnected;
  error_stack errors_;
  i32 socket_id_ = -1;
  notifier state_notifier_;
  notifier read_notifier_;
  bool read_requested_ = false;
  notifier write_notifier_;
  bool write_requested_ = false;
  callback<void(int, int)> traffic_;
};

}  // namespace orv::network
