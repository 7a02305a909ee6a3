/*
 * Queues written bytes in buffer_ and pushes them on to the wrapped socket: write() and
 * finish_write() lead to write_space(), which calls write_out() and, while bytes remain, registers
 * itself as the wrapped socket's can-write callback. waiting_for_write_ says that such a
 * registration is outstanding, finishing_ that a close waits for the drain. Bytes before start_
 * have been passed on already, and those from start_ to the end still wait. An orderly close ends
 * in finish_now(), reached from write_space() once the buffer is empty or from the drain timer.
 */
#include "orv_net_buffered_socket.h"

#include <cstring>
#include <utility>

#include "orv_net_socket_error.h"

namespace orv::network {

buffered_socket::buffered_socket(auto_ptr<socket>&& wrapped)
    : socket_(std::move(wrapped)), notifier_(socket_->dispatcher()), drain_timer_(socket_->dispatcher()) {}

buffered_socket::~buffered_socket() {
  // The drain timer's message holds `this`, so both notifiers are cancelled before anything it
  // would touch is taken down.
  notifier_.cancel();
  drain_timer_.cancel();
  drop_buffer();
  socket_.reset();
}

socket::create_result::type buffered_socket::create(callback<void(int)> state_changed, i32 tag) {
  return socket_->create(std::move(state_changed), tag);
}

void buffered_socket::set_connect_parameters(const address& local) {
  socket_->set_connect_parameters(local);
}

void buffered_socket::connect(const address& remote) {
  socket_->connect(remote);
}

void buffered_socket::notify_can_read(callback<void(int)> ready) {
  socket_->notify_can_read(std::move(ready));
}

i32 buffered_socket::read(array_ref<u8> buffer) {
  return socket_->read(buffer);
}

shared_ptr<message::dispatcher> buffered_socket::dispatcher() {
  return socket_->dispatcher();
}

u32 buffered_socket::state() {
  const u32 wrapped = socket_->state();
  return finishing_ && wrapped == socket_state_connected ? socket_state_disconnecting : wrapped;
}

void buffered_socket::errors(error_stack& out) {
  socket_->errors(out);
}

i32 buffered_socket::flags() {
  return socket_->flags();
}

bool buffered_socket::get_local_host(address& local) {
  return socket_->get_local_host(local);
}

void buffered_socket::set_traffic_callback(callback<void(int, int)> traffic) {
  socket_->set_traffic_callback(std::move(traffic));
}

// ---------------------------------------------------------------------------
// Writing

i32 buffered_socket::write(array_const_ref<u8> bytes) {
  if (socket_->state() != socket_state_connected || finishing_ || bytes.empty()) return 0;
  // With 4194304 bytes allowed and 4194000 waiting, a write of 1000 bytes takes 304, and the
  // caller must keep the other 696.
  const i32 room = kLimitBytes - buffered_bytes();
  const i32 taken = bytes.size() < room ? bytes.size() : room;
  if (taken <= 0) return 0;
  // What was sent is dropped from the front once it is the larger part, so
  // each byte is moved at most once on average.
  if (start_ > 0 && start_ >= buffer_.size() - start_) {
    // With 1000 bytes stored and 600 of them sent, the 400 left move to the front; with only 400
    // sent nothing moves yet.
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(bytes.data(), taken);
  // A request is already registered here, and a socket such as legacy_socket fails on a second
  // one, so this only tries a direct write and leaves the registration in place.
  if (waiting_for_write_) {
    write_out();
  } else {
    write_space(socket_->flags());
  }
  return taken;
}

void buffered_socket::write_out() {
  const i32 written = socket_->write(buffer_.ref().sub(start_));
  if (written > 0) {
    start_ += written;
    // A close gives up only on a drain that stalls, not on a slow one.
    if (finishing_ && start_ != buffer_.size()) arm_drain_limit();
  }
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
    if (buffer_.capacity() > kKeptStorageBytes) buffer_ = array<u8>();
  }
  // An owner that found the buffer full waits until half of it drained, so
  // that it writes in large pieces again.
  if (notifier_.has_pending() && buffered_bytes() <= kResumeBytes) notifier_.post();
}

void buffered_socket::write_space(int) {
  waiting_for_write_ = false;
  if (buffered_bytes() != 0) write_out();
  if (buffered_bytes() != 0) {
    socket_->notify_can_write(callback<void(int)>(this, &buffered_socket::write_space));
    waiting_for_write_ = true;
    return;
  }
  if (finishing_) finish_now();
}

void buffered_socket::notify_can_write(callback<void(int)> ready) {
  if (socket_->state() != socket_state_connected || finishing_) return;
  notifier_.set_pending(make_auto<notify_msg>(std::move(ready), socket_->flags(), ORV_HERE));
  if (buffered_bytes() < kLimitBytes) notifier_.post();
}

// ---------------------------------------------------------------------------
// Closing

void buffered_socket::finish_write() {
  // A can-write notification not yet delivered is dropped.
  notifier_.cancel();
  if (finishing_) return;
  if (buffered_bytes() == 0 || socket_->state() != socket_state_connected) {
    drop_buffer();
    socket_->finish_write();
    return;
  }
  // Set before write_space(), which may drain everything at once and calls finish_now() only if it
  // sees this flag. The timer is armed before it too, so that finish_now() can cancel it.
  finishing_ = true;
  arm_drain_limit();
  if (!waiting_for_write_) write_space(socket_->flags());
}

void buffered_socket::arm_drain_limit() {
  drain_timer_.cancel();
  drain_timer_.post_after(make_fun_message(ORV_HERE,
                                           [this] {
                                             drop_buffer();
                                             finish_now();
                                           }),
                          kDrainLimitMs);
}

void buffered_socket::abort() {
  notifier_.cancel();
  drain_timer_.cancel();
  drop_buffer();
  // A write_space() callback still registered then finds an empty buffer and no close to end, so
  // it does nothing more.
  finishing_ = false;
  socket_->finish_write();
}

void buffered_socket::finish_now() {
  finishing_ = false;
  drain_timer_.cancel();
  // The state may have changed during the drain, and legacy_socket treats finish_write() outside
  // the connected state as a failure.
  if (socket_->state() == socket_state_connected) socket_->finish_write();
}

void buffered_socket::drop_buffer() noexcept {
  // Without storage start_ is 0 already, as write_out() resets it before it releases the storage.
  if (buffer_.capacity() == 0) return;
  // What was sent and erased still lies beyond the end: clear it all.
  buffer_.resize(buffer_.capacity());
  std::memset(buffer_.data(), 0, static_cast<size_t>(buffer_.size()));
  buffer_ = array<u8>();
  start_ = 0;
}

}  // namespace orv::network
