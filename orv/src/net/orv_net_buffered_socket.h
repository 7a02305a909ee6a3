// orv_net_buffered_socket.h: `orv::network::buffered_socket`, the decorator
// that makes writing never block: a connected buffered socket takes what it
// is given into its own buffer and passes it on to the wrapped socket as
// that socket finds room, so the owner may write a whole message at once.
//
// Everything but writing is the wrapped socket's: state changes reach the
// owner straight from it (with the owner's tag), reads, errors and the local
// address are its own. The buffered socket adds:
//   - write(): in state 4, appends to the buffer and answers how much it
//     took: everything, up to a limit of kLimitBytes buffered (a peer that
//     stops reading cannot make it grow without bound); at the limit it
//     takes 0 and a notify_can_write() waits until the buffer drained to
//     kResumeBytes;
//   - notify_can_write(): in state 4, calls back on the next turn of the
//     loop (room is there while the buffer is under its limit); in any
//     other state the request is dropped;
//   - finish_write(): an orderly close: what is buffered is sent first, then
//     the wrapped socket's sending side is shut down. Meanwhile the socket
//     reports state 5 and takes no more data. A drain that stalls for
//     kDrainLimitMs is given up (the rest is dropped) and the close goes on;
//   - abort(): drops what is buffered and shuts the sending side down at once.
// Storage that grew past kKeptStorageBytes is returned once the buffer
// drains.
// Owns: the wrapped socket and the buffered bytes (zero-filled when freed).
// Thread: loop-bound (the wrapped socket's dispatcher). Nothing is locked.
// Errors: none of its own; see orv_net_socket.h.
#pragma once

#include "orv_array.h"
#include "orv_auto_ptr.h"
#include "orv_message.h"
#include "orv_net_socket.h"

namespace orv::network {

class buffered_socket final : public socket {
 public:
  static constexpr i32 kLimitBytes = 4 * 1024 * 1024;
  static constexpr i32 kResumeBytes = kLimitBytes / 2;
  static constexpr i32 kKeptStorageBytes = 2048;
  static constexpr u32 kDrainLimitMs = 30000;

  // Takes the wrapped socket over (the caller's pointer is emptied).
  explicit buffered_socket(auto_ptr<socket>&& wrapped);
  // Cancels its notifications, zero-fills and frees the buffer, then
  // destroys the wrapped socket.
  ~buffered_socket() override;

  [[nodiscard]] create_result::type create(callback<void(int)> state_changed, i32 tag) override;
  void set_connect_parameters(const address& local) override;
  void connect(const address& remote) override;
  void finish_write() override;
  void notify_can_write(callback<void(int)> ready) override;
  [[nodiscard]] i32 write(array_const_ref<u8> bytes) override;
  void notify_can_read(callback<void(int)> ready) override;
  [[nodiscard]] i32 read(array_ref<u8> buffer) override;
  shared_ptr<message::dispatcher> dispatcher() override;
  u32 state() override;
  void errors(error_stack& out) override;
  i32 flags() override;
  [[nodiscard]] bool get_local_host(address& local) override;
  void set_traffic_callback(callback<void(int, int)> traffic) override;

  // Drops the buffered bytes and shuts the sending side down now.
  void abort();
  // Bytes waiting to be passed on.
  i32 buffered_bytes() const noexcept { return buffer_.size() - start_; }
  // The buffer's allocation (tests).
  i32 buffer_capacity() const noexcept { return buffer_.capacity(); }

 private:
  // Passes as much of the buffer on as the wrapped socket takes.
  void write_out();
  // The wrapped socket has room (also its notify_can_write callback).
  void write_space(int tag);
  // Ends an orderly close: shuts the wrapped socket's sending side down.
  void finish_now();
  void drop_buffer() noexcept;
  // (Re)starts the wait after which a stalled drain is given up.
  void arm_drain_limit();

  auto_ptr<socket> socket_;
  array<u8> buffer_;  // bytes from start_ on wait to be passed on
  i32 start_ = 0;
  notifier notifier_;     // the owner's can-write notifications
  notifier drain_timer_;  // the limit of an orderly close
  bool waiting_for_write_ = false;
  bool finishing_ = false;
};

}  // namespace orv::network
