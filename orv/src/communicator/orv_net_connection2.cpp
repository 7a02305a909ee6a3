/*
 * Runs one client connection on top of the communicator's socket ids and callbacks. connect()
 * opens a socket, and on_connected() completes both a connect still in progress and a later TLS
 * handshake, passing on read and write requests left in the meantime. Readiness callbacks and
 * transfers check the socket state again, which is how a close by the peer or an error is noticed.
 * Failures pass through fail() to end(), which leaves the socket open; close_socket() gives the id
 * back. Errors must therefore be collected before the socket is closed.
 */
#include "orv_net_connection2.h"

#include <utility>

#include "orv_net_socket_error.h"

namespace orv::network {
namespace {

constexpr const char* kStateNames[] = {"Not Connected", "Connecting", "Connected", "Disconnecting"};
constexpr const char* kReasonNames[] = {"Disconnected", "Disconnected by Peer", "Error"};

// A port alone is enough: with no address and port 5060 the socket still gets its local address
// set.
bool has_local_address(const address& local) noexcept {
  return local.ipv4 != 0 || local.has_ipv6() || local.port != 0;
}

}  // namespace

string_const_ref connection2::format_state(u32 state) noexcept {
  return name_in(kStateNames, state);
}

string_const_ref connection2::format_disconnect_reason(u32 reason) noexcept {
  return name_in(kReasonNames, reason);
}

connection2::connection2(communicator2& owner, i32 tag)
    : communicator_(owner),
      tag_(tag),
      state_notifier_(owner.dispatcher()),
      read_notifier_(owner.dispatcher()),
      write_notifier_(owner.dispatcher()) {}

connection2::~connection2() {
  reset();
}

// ---------------------------------------------------------------------------
// States and failures

void connection2::set_state(u32 next) {
  if (next == state_) return;
  state_ = next;
  state_notifier_.post();
}

// Copies the socket's errors while the id is still valid, so callers that also close the socket do
// so afterwards.
void connection2::fail(string_const_ref note, const location& where) {
  if (state_ == not_connected) return;
  errors_.add(generic_error::domain(), generic_error::subcomponent_failure, where, note);
  if (socket_id_ >= 0) communicator_.errors(socket_id_, errors_);
  end(error);
}

void connection2::end(u32 reason) {
  read_notifier_.cancel();
  write_notifier_.cancel();
  // Only the first reason is kept: once 1 (by peer) is recorded, a later end with 2 leaves it at
  // 1. It is stored before set_state() so that the owner finds it when told of the change.
  if (end_reason_ == disconnected) end_reason_ = reason;
  set_state(not_connected);
}

void connection2::close_socket() {
  if (socket_id_ < 0) return;
  communicator_.close_socket(socket_id_);
  socket_id_ = -1;
  // Closing destroyed the communicator's copies of our readiness callbacks:
  // nothing is outstanding any more, and the next connection must ask again.
  read_requested_ = false;
  write_requested_ = false;
}

// ---------------------------------------------------------------------------
// Connecting

void connection2::connect(const address& local, const address& remote, const stream_socket_options& options) {
  end_reason_ = disconnected;
  errors_ = error_stack();
  close_socket();
  // Has to come before create_socket(): fail() ignores everything in state 0, so a refused socket
  // would otherwise go unreported.
  set_state(connecting);
  socket_id_ = communicator_.create_socket(options);
  if (socket_id_ < 0) {
    fail("_comm.create_socket()", ORV_HERE);
    return;
  }
  communicator_.set_traffic_callback(socket_id_, traffic_);
  if (has_local_address(local)) communicator_.set_local_address(socket_id_, local);
  if (!communicator_.connect(socket_id_, remote, callback<void(int)>(this, &connection2::on_connected))) {
    fail("_comm.connect()", ORV_HERE);
    close_socket();
    return;
  }
  const u32 socket_state = communicator_.get_socket_state(socket_id_);
  // Still under way: the state stays at connecting until on_connected() settles it.
  if (socket_state == socket_state_looking_up || socket_state == socket_state_connecting) return;
  if (socket_state == socket_state_connected) {
    set_state(connected);
    return;
  }
  fail("Unexpected socket state.", ORV_HERE);
  close_socket();
}

void connection2::on_connected(int) {
  if (communicator_.get_socket_state(socket_id_) != socket_state_connected) {
    // The empty note leaves the explanation to the socket's own errors, which fail() appends.
    fail({}, ORV_HERE);
    return;
  }
  bool asked = true;
  // Requests made before the socket was connected exist only as pending messages, because
  // request() turned back early; they are passed to the communicator now.
  if (read_notifier_.has_pending()) {
    read_requested_ = true;
    asked = communicator_.notify_can_read(socket_id_, callback<void(int)>(this, &connection2::on_can_read));
  }
  if (asked && write_notifier_.has_pending()) {
    write_requested_ = true;
    asked = communicator_.notify_can_write(socket_id_, callback<void(int)>(this, &connection2::on_can_write));
  }
  if (!asked) {
    fail("_comm.want_read() or _comm.want_write()", ORV_HERE);
    return;
  }
  // Announced last, so a refused readiness request ends the connection without a "Connected"
  // first.
  set_state(connected);
}

void connection2::start_sasl_handshake() {
  if (!communicator_.start_sasl_handshake(socket_id_, callback<void(int)>(this, &connection2::on_connected))) {
    fail("_comm.start_sasl_handshake()", ORV_HERE);
    return;
  }
  // Back in connecting, read() and write() return 0 until on_connected() reports the end of the
  // handshake.
  set_state(connecting);
}

// ---------------------------------------------------------------------------
// Readiness, reading, writing

void connection2::notify_can_read(callback<void(int)> ready) {
  read_notifier_.set_pending(make_auto<communicator2::notify_message>(std::move(ready), tag_, ORV_HERE));
  request(read_requested_, true);
}

void connection2::notify_can_write(callback<void(int)> ready) {
  write_notifier_.set_pending(make_auto<communicator2::notify_message>(std::move(ready), tag_, ORV_HERE));
  request(write_requested_, false);
}

void connection2::request(bool& requested, bool reading) {
  // With a request already outstanding, replacing the pending message is enough, since the same
  // communicator callback will post the newer one. Without a connected socket the message simply
  // waits for on_connected().
  if (requested || socket_id_ < 0 || communicator_.get_socket_state(socket_id_) != socket_state_connected) return;
  const bool asked =
      reading ? communicator_.notify_can_read(socket_id_, callback<void(int)>(this, &connection2::on_can_read))
              : communicator_.notify_can_write(socket_id_, callback<void(int)>(this, &connection2::on_can_write));
  if (!asked) {
    fail(reading ? "_comm.notify_can_read()" : "_comm.notify_can_write()", ORV_HERE);
    return;
  }
  requested = true;
}

void connection2::on_can_read(int) {
  ready(read_notifier_, read_requested_);
}

void connection2::on_can_write(int) {
  ready(write_notifier_, write_requested_);
}

void connection2::ready(notifier& owner_message, bool& requested) {
  // The communicator's notice is used up, so the flag is cleared first; otherwise the owner's next
  // request would be taken for one still outstanding.
  requested = false;
  const u32 socket_state = communicator_.get_socket_state(socket_id_);
  if (socket_state == socket_state_connected) {
    owner_message.post();
  } else if (socket_state == socket_state_disconnected) {
    end(disconnected_by_peer);
  } else {
    fail({}, ORV_HERE);
  }
}

i32 connection2::read(array_ref<u8> buffer) {
  if (state_ != connected) return 0;
  return transferred(communicator_.read(socket_id_, buffer), "_comm.read()", ORV_HERE);
}

i32 connection2::write(array_const_ref<u8> bytes) {
  if (state_ != connected) return 0;
  return transferred(communicator_.write(socket_id_, bytes), "_comm.write()", ORV_HERE);
}

// Turns a negative count into a failure and a return of 0, so callers must look at state() to tell
// that from an idle transfer. A count of 10 on a socket the peer has just finished ends the
// connection with reason 1 but still returns 10, so the last bytes are not lost.
i32 connection2::transferred(i32 count, string_const_ref note, const location& where) {
  if (count < 0) {
    fail(note, where);
    return 0;
  }
  const u32 socket_state = communicator_.get_socket_state(socket_id_);
  if (socket_state == socket_state_disconnected) {
    end(disconnected_by_peer);
  } else if (socket_state != socket_state_connected) {
    fail("Unexpected socket state.", ORV_HERE);
  }
  return count;
}

// ---------------------------------------------------------------------------
// Ending

void connection2::disconnect() {
  if (state_ != connecting && state_ != connected) return;
  read_notifier_.cancel();
  write_notifier_.cancel();
  // Does not go through end(), so the end reason stays 0 unless one was already recorded.
  set_state(not_connected);
}

void connection2::reset() {
  traffic_ = nullptr;
  state_notifier_.cancel();
  read_notifier_.cancel();
  write_notifier_.cancel();
  close_socket();
  errors_ = error_stack();
  // Assigned directly because set_state() would post a message. The end reason is not touched
  // here; connect() clears it.
  state_ = not_connected;
}

bool connection2::get_local_host(address& local) {
  return communicator_.get_local_host(socket_id_, local);
}

void connection2::set_traffic_callback(callback<void(int, int)> traffic) {
  // Kept as a member so that each later connect() can give it to its new socket; reset() drops it.
  traffic_ = std::move(traffic);
  if (socket_id_ >= 0) communicator_.set_traffic_callback(socket_id_, traffic_);
}

}  // namespace orv::network
