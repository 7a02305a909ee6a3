// orv_net_socket.h: `orv::network::socket`, the byte-stream socket interface
// through which the communicator drives every connection it owns, whatever
// it is made of: the adapters over low-latency sockets
// (orv_net_communicator2_legacy_socket.h) and the decorators that wrap one
// socket in another (write buffering, orv_net_buffered_socket.h; SOCKS4;
// TLS). A decorator owns the socket it wraps and forwards most operations
// to it, so one owner-facing object may be a chain.
//
// A socket never calls its owner directly: every event reaches the owner as
// a `notify_msg` posted to the socket's dispatcher, which calls the owner's
// callback with the tag the owner gave to create(), so one callback may
// serve many sockets. The state callback is called (later, from the loop)
// after each state change; it reads the new state with state(). The
// readiness requests notify_can_read() and notify_can_write() are one-shot.
//
// States (socket_state in orv_net_socket_error.h owns their names):
//   0 invalid, 1 not connected (created), 2 looking up (the communicator
//   only), 3 connecting, 4 connected (reads and writes allowed),
//   5 disconnecting (sending side shut down, waiting), 6 disconnected,
//   7 error (final; errors() tells why).
// Owns: what each implementation says; destroying a socket cancels its
//   pending notifications (none of its callbacks runs afterwards).
// Thread: loop-bound (the thread of dispatcher()).
// Errors: sockets report, they do not throw: a failed socket moves to
//   state 7 and keeps its errors ("ORV-SOCKET" and "GENERIC" domains).
#pragma once

#include "orv_array_ref.h"
#include "orv_callback.h"
#include "orv_error.h"
#include "orv_message.h"
#include "orv_net_address.h"
#include "orv_types.h"

namespace orv::network {

class socket : noncopyable {
 public:
  struct create_result {
    enum type : i32 {
      success = 0,
      // create() was called twice, or with a negative tag.
      precondition_violation = 2,
    };
  };

  // The message of every notification: calls `callback` with `value` when
  // handled.
  class notify_msg final : public message {
   public:
    notify_msg(orv::callback<void(int)> called, i32 passed, const location& at)
        : message(at), callback(std::move(called)), value(passed) {}
    void handle() override {
      if (!callback.empty()) callback(value);
    }

    orv::callback<void(int)> callback;
    i32 value;
  };

  virtual ~socket() = default;

  // Prepares the socket (state 1); the state callback is called with `tag`
  // after every later state change. Anything but success means the socket
  // cannot be used.
  [[nodiscard]] virtual create_result::type create(callback<void(int)> state_changed, i32 tag) = 0;
  // In state 1: the local address the next connect() binds to.
  virtual void set_connect_parameters(const address& local) = 0;
  // Starts connecting (state 3); the outcome comes as a state change.
  virtual void connect(const address& remote) = 0;
  // Shuts the sending side of a connected socket down: state 5 until the
  // close completes, or 6 at once when nothing remains to wait for. Used
  // for an orderly close.
  virtual void finish_write() = 0;
  // One-shot: `ready` is called with the tag once the socket can accept data.
  virtual void notify_can_write(callback<void(int)> ready) = 0;
  // Writes up to the given bytes; returns how many were taken (0: none).
  [[nodiscard]] virtual i32 write(array_const_ref<u8> bytes) = 0;
  // One-shot: `ready` is called with the tag once data can be read.
  virtual void notify_can_read(callback<void(int)> ready) = 0;
  // Reads up to the view's length; returns the bytes read.
  [[nodiscard]] virtual i32 read(array_ref<u8> buffer) = 0;
  // Where notifications are posted; empty means the process message loop.
  // Decorators answer with the wrapped socket's.
  virtual shared_ptr<message::dispatcher> dispatcher() = 0;
  virtual u32 state() = 0;
  // Appends this socket's errors, then those of the socket it wraps.
  virtual void errors(error_stack& out) = 0;
  // The tag given to create().
  virtual i32 flags() = 0;
  // The local address the connection uses; false when unavailable.
  [[nodiscard]] virtual bool get_local_host(address& local) = 0;
  // Called with (bytes written, bytes read) after each write and read; an
  // empty callback removes it.
  virtual void set_traffic_callback(callback<void(int, int)> traffic) = 0;

 protected:
  socket() = default;
};

}  // namespace orv::network
