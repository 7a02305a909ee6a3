// orv_net_simple_flags_changed.h: carries a socket's flag changes from its
// network thread to the owner's thread.
//
//   handle_ = simple_flags_changed::notify_flags_changed(socket_, dispatcher,
//                                                        callback<void()>(this, &channel::on_flags));
//
// Every flag change of the socket posts one message to the dispatcher (the
// process message loop when the dispatcher is empty); each message calls
// `owner_callback` on the owner's thread, unless the handle was released
// first. Nothing is merged: n changes make n calls, and each call reads the
// socket's flags itself. A socket that can already make progress (its flags,
// masked with 0x7F, are not exactly read_would_block | write_would_block)
// gets a first call at once.
// Owns: the subscription, through the returned handle; releasing it (or
//   assigning another handle over it) stops the calls, including those
//   already queued.
// Thread: notify_flags_changed() and the handle belong to the owner's
//   thread; the socket's network thread only posts.
// Errors: posting fails only as the dispatcher fails.
#pragma once

#include <atomic>

#include "orv_auto_generic_handle.h"
#include "orv_callback.h"
#include "orv_message.h"
#include "orv_net_low_latency_socket.h"

namespace orv::network::low_latency::simple_flags_changed {
namespace hidden {

// What the socket's callback and the posted messages share.
struct shared_info {
  callback<void()> owner_callback;
  shared_ptr<message::dispatcher::multi_thread_context> context;
  std::atomic<bool> cancelled{false};
};

// The handle kind of a subscription: one reference to its shared part;
// closing it cancels the calls.
struct wrapper {
  using value_type = shared_ptr<shared_info>*;
  static constexpr value_type invalid = nullptr;
  static bool close(value_type value) noexcept;
};

// Posts one call of the owner's callback through the context.
void post(const shared_ptr<shared_info>& info, const location& at);

}  // namespace hidden

using subscription = auto_generic_handle<hidden::wrapper>;

[[nodiscard]] subscription notify_flags_changed(datagram_socket& socket, const shared_ptr<message::dispatcher>& dispatcher,
                                                callback<void()> owner_callback);
[[nodiscard]] subscription notify_flags_changed(stream_socket& socket, const shared_ptr<message::dispatcher>& dispatcher,
                                                callback<void()> owner_callback);

}  // namespace orv::network::low_latency::simple_flags_changed
