// orv_net_sip_layer_stream_connection.h: what a SIP stream channel (TCP or
// TLS, orv_net_sip_layer_transport_stream_channel.h) needs of its
// connection, as an interface: the channel's tests drive it with a
// scripted connection; the product uses `connection2` of the communicator
// (make_stream_connection()).
//
// States and end reasons are connection2's (orv_net_connection2.h): 0 "Not
// Connected" (with an end reason), 1 "Connecting", 2 "Connected", 3
// "Disconnecting"; reasons 0 "Disconnected", 1 "Disconnected by Peer", 2
// "Error" (copy_errors() then gives the socket's errors).
// Notifications are one-shot and posted: the owner arms the next state
// change (notify_state_changed) after each one and then reads state(); a
// readiness callback runs once with the tag.
// Owns: its socket and the owner's pending notifications; destruction
//   cancels them (none runs afterwards).
// Thread: loop-bound.
// Errors: never thrown; failures end the connection with reason 2.
#pragma once

#include "orv_auto_ptr.h"
#include "orv_callback.h"
#include "orv_error.h"
#include "orv_net_address.h"
#include "orv_net_communicator2.h"
#include "orv_types.h"

namespace orv::network::sip::layer {

class stream_connection : noncopyable {
 public:
  virtual ~stream_connection() = default;

  // Closes an earlier socket and connects a new one built with `options`
  // from `local` (when it has an address or a port) to `remote`.
  virtual void connect(const address& local, const address& remote, const stream_socket_options& options) = 0;
  // Back to "Not Connected", silently: socket closed, notifications
  // dropped, errors cleared.
  virtual void reset() = 0;
  // One-shot: `changed` runs (posted) at the next state change.
  virtual void notify_state_changed(callback<void()> changed) = 0;
  virtual void notify_can_read(callback<void(int)> ready) = 0;
  virtual void notify_can_write(callback<void(int)> ready) = 0;
  // Bytes read (at most the buffer's size) or written; 0 or less: none now.
  [[nodiscard]] virtual i32 read(array_ref<u8> buffer) = 0;
  [[nodiscard]] virtual i32 write(array_const_ref<u8> bytes) = 0;
  virtual u32 state() const = 0;
  virtual u32 end_reason() const = 0;
  virtual i32 tag() const = 0;
  virtual void copy_errors(error_stack& out) const = 0;
  [[nodiscard]] virtual bool get_local_host(address& local) = 0;
  // (bytes sent, bytes received) of every socket this connection makes.
  virtual void set_traffic_callback(callback<void(int, int)> traffic) = 0;
};

// A stream connection over `owner`'s sockets (connection2 with tag 0);
// `owner` must outlive it.
auto_ptr<stream_connection> make_stream_connection(communicator2& owner);

}  // namespace orv::network::sip::layer
