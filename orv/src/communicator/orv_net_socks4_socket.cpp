/*
 * Opens a connection through a SOCKS4 or 4A proxy on top of another socket and then forwards
 * traffic to it. connect() reaches connect_to_proxy() directly or through proxy_resolved(); when
 * the wrapped socket reports that it is connected, send_request() writes the request and
 * read_reply() collects the answer, over several calls if need be. Only a granted reply opens the
 * object for read() and write(). create() must succeed before connect(), and the error state is
 * final. The state message is prepared one change ahead, so set_state() always has one to post
 * after create().
 */
#include "orv_net_socks4_socket.h"

#include <utility>

#include "orv_net_socket_error.h"

namespace orv::network {
namespace {

// SOCKS4A marks a destination the proxy resolves with an address 0.0.0.x,
// x non-zero.
constexpr u32 kResolveAtProxy = 1;

}  // namespace

// `wrapped` must not be null: the notifier takes its dispatcher from `wrapped_`, which therefore
// has to be declared before `state_notifier_`.
socks4_socket::socks4_socket(a_query query_a, auto_ptr<socket>&& wrapped, const address& proxy,
                             string_const_ref user_id)
    : query_a_(std::move(query_a)),
      wrapped_(std::move(wrapped)),
      proxy_(proxy),
      user_id_(user_id),
      state_notifier_(wrapped_->dispatcher()) {}

socks4_socket::~socks4_socket() {
  // The query's callback is bound to this object, so the query is cancelled before anything else
  // goes.
  query_.reset();
  state_notifier_.cancel();
  state_message_.reset();
  wrapped_.reset();
}

array<u8> socks4_socket::connect_request(const address& destination, string_const_ref user_id) {
  array<u8> request;
  request.push_back(kVersion);
  request.push_back(kConnectCommand);
  request.append_uint16_be(destination.port);
  const u32 ipv4 = destination.ipv4 != 0 ? destination.ipv4 : kResolveAtProxy;
  request.append_uint16_be(static_cast<u16>(ipv4 >> 16));
  request.append_uint16_be(static_cast<u16>(ipv4));
  request.append(reinterpret_cast<const u8*>(user_id.data()), user_id.size());
  request.push_back(0);
  if (destination.ipv4 == 0) {
    request.append(reinterpret_cast<const u8*>(destination.host_name.data()), destination.host_name.size());
    request.push_back(0);
  }
  return request;
}

// ---------------------------------------------------------------------------
// States

bool socks4_socket::set_state(u32 next) {
  if (next == state_) return true;
  // Nothing leaves the error state; the false result stops connect_to_proxy() from going on.
  if (state_ == socket_state_error) return false;
  state_notifier_.cancel_all();
  const u32 previous = state_;
  state_ = next;
  if (!state_message_) return true;
  // No further change can follow an error, so the last message is posted without a successor.
  if (previous == socket_state_invalid || next == socket_state_error) {
    state_notifier_.post(std::move(state_message_));
  } else {
    // Posting uses the message up, so the next one is made here, with the wrapped socket's flags()
    // where create() passed its tag.
    auto_ptr<notify_msg> following = make_auto<notify_msg>(state_changed_, wrapped_->flags(), ORV_HERE);
    state_notifier_.post(std::move(state_message_));
    state_message_ = std::move(following);
  }
  return true;
}

void socks4_socket::fail(const error_domain& domain, i32 code, string_const_ref note) {
  // The first error stays: later failures do not overwrite it. It is recorded before the state
  // changes, so a listener told of state 7 finds it in errors().
  if (state_ == socket_state_error) return;
  last_error_ = error_stack::entry{code, &domain, ORV_HERE, string(note)};
  set_state(socket_state_error);
}

void socks4_socket::bad_state() {
  fail(generic_error::domain(), generic_error::precondition_violation, "Bad state");
}

// ---------------------------------------------------------------------------
// Making and connecting

socket::create_result::type socks4_socket::create(callback<void(int)> state_changed, i32 tag) {
  auto_ptr<notify_msg> first = make_auto<notify_msg>(state_changed, tag, ORV_HERE);
  const create_result::type made =
      wrapped_->create(callback<void(int)>(this, &socks4_socket::wrapped_state_changed), tag);
  // State and callback are taken over only on success. `state_` is set directly because this
  // change is not announced. The wrapped socket reports to wrapped_state_changed(), so the caller
  // hears only of this object's states.
  if (made == create_result::success) {
    state_ = socket_state_not_connected;
    state_changed_ = std::move(state_changed);
    state_message_ = std::move(first);
  }
  return made;
}

void socks4_socket::set_connect_parameters(const address& local) {
  wrapped_->set_connect_parameters(local);
}

void socks4_socket::connect(const address& destination) {
  // A call in the wrong state is itself fatal: a repeated connect() takes even a working
  // connection to state 7.
  if (state_ != socket_state_not_connected) {
    bad_state();
    return;
  }
  // SOCKS4 carries an IPv4 address or (4A) a name, never an IPv6 address.
  if (destination.ipv4 == 0 && destination.host_name.empty()) {
    fail(socket_error::domain(), socket_error::general, "Unspecified IPv4 address");
    return;
  }
  destination_ = destination;
  if (proxy_.ipv4 != 0) {
    connect_to_proxy();
    return;
  }
  set_state(socket_state_looking_up);
  query_ = query_a_(make_auto<dns::request>(dns::request{stable_string(proxy_.host_name), 0}),
                    a_answer(this, &socks4_socket::proxy_resolved));
  if (!query_) fail(generic_error::domain(), generic_error::subcomponent_failure, "_comm.dns_query_a()");
}

void socks4_socket::connect_to_proxy() {
  if (!set_state(socket_state_connecting)) return;
  wrapped_->connect(proxy_);
}

void socks4_socket::proxy_resolved(auto_ptr<dns::request> asked, auto_ptr<array<dns::a::record>> answer) {
  query_.reset();
  if (!answer || answer->empty()) {
    fail(socket_error::domain(), socket_error::host_name_not_found, asked ? string_const_ref(asked->name) : "");
    return;
  }
  // Only the first address is tried. The port given to the constructor stays in `proxy_`.
  proxy_.ipv4 = (*answer)[0].address;
  connect_to_proxy();
}

void socks4_socket::wrapped_state_changed(int) {
  switch (wrapped_->state()) {
    case socket_state_connected:
      // Once part of the reply has arrived, another report of the connected state does not send
      // the request again.
      if (state_ == socket_state_connecting && reply_.empty()) send_request();
      break;
    case socket_state_disconnecting:
    case socket_state_disconnected:
      set_state(wrapped_->state());
      break;
    case socket_state_error:
      fail(generic_error::domain(), generic_error::subcomponent_failure, {});
      break;
    default:
      break;
  }
}

void socks4_socket::send_request() {
  const array<u8> request = connect_request(destination_, user_id_);
  // A short write is a failure because no remainder is kept for sending later.
  if (wrapped_->write(request.ref()) < request.size()) {
    fail(generic_error::domain(), generic_error::subcomponent_failure, "_s->write()");
    return;
  }
  read_reply();
}

void socks4_socket::read_reply(int) {
  if (state_ != socket_state_connecting) return;
  u8 part[kReplyBytes];
  // Asks only for the missing bytes: with 3 in hand it reads at most 5. Whatever follows the reply
  // belongs to the destination and is left for read().
  const i32 read = wrapped_->read(array_ref<u8>(part, kReplyBytes - reply_.size()));
  if (read > 0) reply_.append(part, read);
  if (reply_.size() == kReplyBytes) {
    // Only the first two bytes decide; the other six are read to get them out of the stream.
    if (reply_[0] == 0 && reply_[1] == kGranted) {
      set_state(socket_state_connected);
    } else {
      fail(socket_error::domain(), socket_error::cannot_connect, {});
    }
    return;
  }
  // The reply is still incomplete here: wait for more while the wrapped socket is connected,
  // otherwise the rest cannot come.
  if (wrapped_->state() == socket_state_connected) {
    wrapped_->notify_can_read(callback<void(int)>(this, &socks4_socket::read_reply));
  } else {
    fail(socket_error::domain(), socket_error::cannot_connect, {});
  }
}

// ---------------------------------------------------------------------------
// Passing through

void socks4_socket::finish_write() {
  if (wrapped_->state() == socket_state_connected) wrapped_->finish_write();
  // Takes over the wrapped socket's state at once; its own notification of the same state then has
  // no effect in set_state().
  set_state(wrapped_->state());
}

void socks4_socket::notify_can_read(callback<void(int)> ready) {
  if (state_ != socket_state_connected) {
    bad_state();
    return;
  }
  if (wrapped_->state() == socket_state_connected) wrapped_->notify_can_read(std::move(ready));
}

void socks4_socket::notify_can_write(callback<void(int)> ready) {
  if (state_ != socket_state_connected) {
    bad_state();
    return;
  }
  if (wrapped_->state() == socket_state_connected) wrapped_->notify_can_write(std::move(ready));
}

// Outside state 4 this returns 0 and also moves the object to the error state, so a caller has to
// look at state() to tell that from having no data.
i32 socks4_socket::read(array_ref<u8> buffer) {
  if (state_ != socket_state_connected) {
    bad_state();
    return 0;
  }
  return wrapped_->read(buffer);
}

i32 socks4_socket::write(array_const_ref<u8> bytes) {
  if (state_ != socket_state_connected) {
    bad_state();
    return 0;
  }
  return wrapped_->write(bytes);
}

shared_ptr<message::dispatcher> socks4_socket::dispatcher() {
  return wrapped_->dispatcher();
}

void socks4_socket::errors(error_stack& out) {
  // The domain is null until fail() has recorded something. The entry is copied, so repeated calls
  // report it again.
  if (last_error_.domain != nullptr &&
      !(last_error_.domain == &generic_error::domain() && last_error_.code == generic_error::no_error)) {
    error_stack::entry copy = last_error_;
    out.push_back(std::move(copy));
  }
  wrapped_->errors(out);
}

i32 socks4_socket::flags() {
  return wrapped_->flags();
}

// False until the proxy has granted the request; the address is the local end of the connection to
// the proxy.
bool socks4_socket::get_local_host(address& local) {
  return state_ == socket_state_connected && wrapped_->get_local_host(local);
}

void socks4_socket::set_traffic_callback(callback<void(int, int)> traffic) {
  wrapped_->set_traffic_callback(std::move(traffic));
}

}  // namespace orv::network
