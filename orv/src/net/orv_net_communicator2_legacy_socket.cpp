/*
 * Drives a low-latency stream or datagram socket behind the byte-stream socket interface as a
 * state machine: create() and connect() lead to connecting, flags_changed() to connected, and
 * finish_write() or the end of a stream to disconnected. Transitions after create() go through
 * set_state(), which releases what the old state needed and posts the owner's notification. Calls
 * in the wrong state and inner failures end in fail_with(), and the error state is final. Can-read
 * and can-write requests are one-shot messages, posted at once when the inner flags allow it or
 * later by flags_changed().
 */
#include "orv_net_communicator2_legacy_socket.h"

#include <utility>

#include "orv_net_socket_error.h"

namespace orv::network::detail {
namespace {

using low_latency::socket_flag;

// Set by the network thread's bookkeeping; among the bits that rule out
// writing on a stream, as the inner socket's flag word defines them.
constexpr u32 kReservedStreamBit = 0x10;

}  // namespace

// Holds what is needed up to the end of the connecting phase; set_state() destroys it, timer
// included, when that phase ends.
template <class Inner>
legacy_socket<Inner>::connect_info::connect_info(low_latency::communicator& used, const options_type& given,
                                                 const shared_ptr<message::dispatcher>& target,
                                                 string_const_ref group_name)
    : engine(used), options(given), group(group_name), timer(target) {}

// The later members are built from dispatcher_ because target has been moved from, so dispatcher_
// must stay declared before them.
template <class Inner>
legacy_socket<Inner>::legacy_socket(low_latency::communicator& engine, const options_type& options,
                                    shared_ptr<message::dispatcher> target, string_const_ref group)
    : dispatcher_(std::move(target)),
      state_notifier_(dispatcher_),
      io_notifier_(dispatcher_),
      connect_info_(make_auto<connect_info>(engine, options, dispatcher_, group)) {}

template <class Inner>
legacy_socket<Inner>::~legacy_socket() {
  connect_info_.reset();
  state_notifier_.cancel();
  io_notifier_.cancel();
  can_write_.reset();
  can_read_.reset();
  traffic_ = nullptr;
  state_message_.reset();
  // The subscription watches inner_ and calls back into this object, so it is dropped before the
  // inner socket.
  subscription_ = low_latency::simple_flags_changed::subscription();
  inner_ = Inner();
}

// ---------------------------------------------------------------------------
// States

template <class Inner>
bool legacy_socket<Inner>::set_state(u32 next) {
  if (next == state_) return true;
  if (state_ == socket_state_error) return false;
  // A state change not yet delivered is superseded: an owner that lags behind hears of the latest
  // change and reads the result from state().
  state_notifier_.cancel_all();
  if (state_ == socket_state_connecting) connect_info_.reset();
  // Leaving the connected state releases the inner socket, so callers must collect its errors or
  // shut it down before they come here.
  if (state_ == socket_state_connected) {
    io_notifier_.cancel_all();
    can_write_.reset();
    can_read_.reset();
    subscription_ = low_latency::simple_flags_changed::subscription();
    inner_ = Inner();
  }
  const u32 previous = state_;
  state_ = next;
  if (!state_message_) return true;
  // No state follows an error, so the original message itself is given away; otherwise a copy is
  // posted and the original is kept for the next change.
  if (previous == socket_state_invalid || next == socket_state_error) {
    state_notifier_.post(std::move(state_message_));
  } else {
    state_notifier_.post(make_auto<socket::notify_msg>(state_message_->callback, state_message_->value,
                                                                  state_message_->where));
  }
  return true;
}

template <class Inner>
void legacy_socket<Inner>::fail() {
  // Keeps repeated misuse after an error from piling up further entries.
  if (state_ == socket_state_error) return;
  fail_with(generic_error::domain(), generic_error::precondition_violation, {});
}

template <class Inner>
void legacy_socket<Inner>::fail_with(const error_domain& domain, i32 code, string_const_ref note) {
  errors_.add(domain, code, ORV_HERE, note);
  // Must precede set_state(), which empties inner_ when the socket was connected.
  if (inner_) inner_.errors(errors_);
  set_state(socket_state_error);
}

// ---------------------------------------------------------------------------
// Making and connecting

template <class Inner>
socket::create_result::type legacy_socket<Inner>::create(callback<void(int)> state_changed, i32 tag) {
  if (state_ != socket_state_invalid || tag < 0) {
    fail();
    return create_result::precondition_violation;
  }
  state_message_ = make_auto<socket::notify_msg>(std::move(state_changed), tag, ORV_HERE);
  tag_ = tag;
  // Assigned directly rather than through set_state(), so the owner gets no notification for its
  // own create() call.
  state_ = socket_state_not_connected;
  return create_result::success;
}

template <class Inner>
void legacy_socket<Inner>::set_connect_parameters(const address& local) {
  if (state_ != socket_state_not_connected) {
    fail();
    return;
  }
  connect_info_->local = local;
}

template <class Inner>
void legacy_socket<Inner>::connect(const address& remote) {
  if (state_ != socket_state_not_connected) {
    fail();
    return;
  }
  // Comes first so that a failure below leaves the connecting state and frees connect_info_. The
  // reference info dangles after that, so nothing may use it once fail_with() has run.
  set_state(socket_state_connecting);
  connect_info& info = *connect_info_;
  const optional<address> peer(remote);
  const char* call;
  if constexpr (is_stream) {
    inner_ = info.engine.connect_stream(info.local, peer, info.options, info.group);
    call = "_connect_info->comm.connect_stream()";
  } else {
    inner_ = info.engine.connect_datagram(info.local, peer, info.options, info.group);
    call = "_connect_info->comm.connect_datagram()";
  }
  if (!inner_) {
    fail_with(socket_error::domain(), socket_error::general, call);
    return;
  }
  subscription_ = low_latency::simple_flags_changed::notify_flags_changed(
      inner_, dispatcher_, callback<void()>(this, &legacy_socket::flags_changed));
  // The timer belongs to connect_info_, so it ends with the connecting state and needs no
  // cancelling on success.
  info.timer.post_after(make_fun_message(ORV_HERE, callback<void()>(this, &legacy_socket::connect_timed_out)),
                        kConnectTimeoutMs);
}

template <class Inner>
void legacy_socket<Inner>::connect_timed_out() {
  if (state_ == socket_state_error) return;
  fail_with(socket_error::domain(), socket_error::cannot_connect, "Timed out.");
}

template <class Inner>
void legacy_socket<Inner>::flags_changed() {
  if (state_ == socket_state_error || !inner_) return;
  const u32 inner_flags = inner_.flags();
  if ((inner_flags & socket_flag::error) != 0) {
    // Only a stream that was still connecting reports cannot_connect; a datagram socket, or a
    // stream already connected, reports a subcomponent failure.
    if (is_stream && state_ == socket_state_connecting) {
      fail_with(socket_error::domain(), socket_error::cannot_connect, {});
    } else {
      fail_with(generic_error::domain(), generic_error::subcomponent_failure, {});
    }
    return;
  }
  if (state_ == socket_state_connecting) {
    // The connection counts as made once the inner socket has room to write; until then the timer
    // keeps running.
    if ((inner_flags & socket_flag::write_would_block) != 0) return;
    set_state(socket_state_connected);
  }
  if (state_ != socket_state_connected) return;
  // Moving the message out empties can_read_, so one request gives one call and the owner may ask
  // again from within its callback.
  if (can_read_ && is_readable(inner_flags)) io_notifier_.post(std::move(can_read_));
  if (can_write_ && is_writable(inner_flags)) io_notifier_.post(std::move(can_write_));
}

template <class Inner>
bool legacy_socket<Inner>::is_readable(u32 inner_flags) const noexcept {
  u32 blocking = socket_flag::read_would_block | socket_flag::error;
  // A stream whose read end is closed is not reported as readable, even with read_would_block
  // clear; for datagrams that bit is not looked at.
  if (is_stream) blocking |= socket_flag::read_end_closed;
  return (inner_flags & blocking) == 0;
}

template <class Inner>
bool legacy_socket<Inner>::is_writable(u32 inner_flags) const noexcept {
  u32 blocking = socket_flag::write_would_block | socket_flag::error;
  if (is_stream) blocking |= socket_flag::write_end_closed | kReservedStreamBit;
  return (inner_flags & blocking) == 0;
}

// ---------------------------------------------------------------------------
// Reading, writing, closing

template <class Inner>
void legacy_socket<Inner>::finish_write() {
  if (state_ != socket_state_connected) {
    fail();
    return;
  }
  // Must run before set_state() releases inner_. Reading ends here as well, since read() is
  // refused once disconnected.
  if constexpr (is_stream) inner_.finish_write();
  set_state(socket_state_disconnected);
}

template <class Inner>
void legacy_socket<Inner>::notify_can_read(callback<void(int)> ready) {
  // One request at a time: a second one made before the first is posted is misuse and puts the
  // socket into the error state.
  if (state_ != socket_state_connected || can_read_) {
    fail();
    return;
  }
  can_read_ = make_auto<socket::notify_msg>(std::move(ready), tag_, ORV_HERE);
  if (is_readable(inner_.flags())) io_notifier_.post(std::move(can_read_));
}

template <class Inner>
void legacy_socket<Inner>::notify_can_write(callback<void(int)> ready) {
  if (state_ != socket_state_connected || can_write_) {
    fail();
    return;
  }
  can_write_ = make_auto<socket::notify_msg>(std::move(ready), tag_, ORV_HERE);
  // Posted now because flags that already allow writing may not change again, and then no
  // flags_changed() would come to post it.
  if (is_writable(inner_.flags())) io_notifier_.post(std::move(can_write_));
}

template <class Inner>
i32 legacy_socket<Inner>::write(array_const_ref<u8> bytes) {
  if (state_ != socket_state_connected) {
    fail();
    return 0;
  }
  const low_latency::io_result result = inner_.write(bytes);
  traffic(result.count, 0);
  // A full inner socket is normal and shows as a short count. Any other code asks for a flags
  // event, so that flags_changed() handles the failure and this call leaves the state alone.
  if (result.code != low_latency::stream_io_error::no_error && result.code != low_latency::stream_io_error::would_block) {
    inner_.post_flags_changed();
  }
  return static_cast<i32>(result.count);
}

template <class Inner>
i32 legacy_socket<Inner>::read(array_ref<u8> buffer) {
  if (state_ != socket_state_connected) {
    fail();
    return 0;
  }
  low_latency::io_result result{0, low_latency::stream_io_error::general};
  if (inner_) result = inner_.read(buffer);
  traffic(0, result.count);
  // The end of a stream leads to disconnected, not to the error state. set_state() drops inner_
  // here, but the count is held in the local result and is still returned.
  if (is_stream && result.code == low_latency::stream_io_error::end_of_stream) {
    set_state(socket_state_disconnected);
  } else if (result.code != low_latency::stream_io_error::no_error &&
             result.code != low_latency::stream_io_error::would_block) {
    inner_.post_flags_changed();
  }
  return static_cast<i32>(result.count);
}

template <class Inner>
void legacy_socket<Inner>::traffic(u32 written, u32 read) {
  if (!traffic_.empty()) traffic_(static_cast<int>(written), static_cast<int>(read));
}

// ---------------------------------------------------------------------------
// Queries

template <class Inner>
shared_ptr<message::dispatcher> legacy_socket<Inner>::dispatcher() {
  return dispatcher_;
}

template <class Inner>
u32 legacy_socket<Inner>::state() {
  return state_;
}

template <class Inner>
void legacy_socket<Inner>::errors(error_stack& out) {
  // The entries stay in errors_, so a second call appends them again.
  out.append(errors_.entries());
}

template <class Inner>
i32 legacy_socket<Inner>::flags() {
  // This is the owner's tag, not the inner flag word; buffered_socket passes it as the value of
  // its own can-write message.
  return tag_;
}

template <class Inner>
bool legacy_socket<Inner>::get_local_host(address& local) {
  // There is no inner socket before connect() or after leaving the connected state, and local is
  // then left untouched.
  if (!inner_) return false;
  const low_latency::endpoints found = inner_.endpoints();
  if (found.code != low_latency::endpoints_error::no_error || !found.local.has_value()) return false;
  local = *found.local;
  return true;
}

template <class Inner>
void legacy_socket<Inner>::set_traffic_callback(callback<void(int, int)> traffic) {
  traffic_ = std::move(traffic);
}

// The member definitions are visible only in this translation unit, so another inner type would
// need its own instantiation here.
template class legacy_socket<low_latency::stream_socket>;
template class legacy_socket<low_latency::datagram_socket>;

}  // namespace orv::network::detail
