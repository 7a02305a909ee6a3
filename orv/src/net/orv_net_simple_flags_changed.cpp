#include "orv_net_simple_flags_changed.h"

#include <utility>

#include "orv_message_loop.h"

namespace orv::network::low_latency::simple_flags_changed {
namespace hidden {

bool wrapper::close(value_type value) noexcept {
  (*value)->cancelled.store(true);
  delete value;
  return true;
}

void post(const shared_ptr<shared_info>& info, const location& at) {
  shared_ptr<shared_info> held = info;
  info->context->post(make_fun_message(at, [held] {
    if (!held->cancelled.load()) held->owner_callback();
  }));
}

}  // namespace hidden

namespace {

template <class Socket>
subscription subscribe(Socket& socket, const shared_ptr<message::dispatcher>& dispatcher,
                       callback<void()> owner_callback) {
  shared_ptr<hidden::shared_info> info = make_shared<hidden::shared_info>();
  info->owner_callback = std::move(owner_callback);
  info->context = dispatcher ? dispatcher->get_multi_thread_context() : message_loop::multi_thread_context();
  const u32 flags = socket.flags(flags_callback([info](const flags_changed_parameters&) {
    hidden::post(info, ORV_HERE);
  }));
  if ((flags & 0x7F) != (socket_flag::read_would_block | socket_flag::write_would_block)) hidden::post(info, ORV_HERE);
  return subscription(new shared_ptr<hidden::shared_info>(std::move(info)));
}

}  // namespace

subscription notify_flags_changed(datagram_socket& socket, const shared_ptr<message::dispatcher>& dispatcher,
                                  callback<void()> owner_callback) {
  return subscribe(socket, dispatcher, std::move(owner_callback));
}

subscription notify_flags_changed(stream_socket& socket, const shared_ptr<message::dispatcher>& dispatcher,
                                  callback<void()> owner_callback) {
  return subscribe(socket, dispatcher, std::move(owner_callback));
}

}  // namespace orv::network::low_latency::simple_flags_changed
