/*
 * Makes, connects, listens on, accepts and drives non-blocking TCP sockets. Connecting and
 * listening share one path: a configured descriptor is wrapped in a record, bound, then connected
 * or put to listening, and handed to a group, while the returned object keeps a plain pointer to
 * that record. Failures before a record exists give no socket; later ones set the record's error
 * bit and still give one. Each operation makes one system call and sorts its result into success,
 * would-block, which arms the network thread's watch, or failure, which is recorded in the record
 * under its lock.
 */
#include "orv_net_stream_socket.h"

#include <cstring>
#include <utility>

#include "orv_format.h"
#include "orv_incident.h"

namespace orv::network::low_latency::platform {
namespace {

namespace os = win::network;

// These texts go into the incident reports and need not match the C++ names: connect() reports
// itself as connect_stream, and listen() as listen_stream.
constexpr const char* kConnectFunction = "orv::network::low_latency::platform::socket_group_manager::connect_stream";
constexpr const char* kListenFunction = "orv::network::low_latency::platform::socket_group_manager::listen_stream";
constexpr const char* kReadFunction = "orv::network::low_latency::platform::stream_socket::do_read";
constexpr const char* kWriteFunction = "orv::network::low_latency::platform::stream_socket::do_write";
constexpr const char* kFinishWriteFunction = "orv::network::low_latency::platform::stream_socket::do_finish_write";
constexpr const char* kEndpointsFunction = "orv::network::low_latency::platform::stream_socket::do_endpoints";
constexpr const char* kAcceptFunction = "orv::network::low_latency::platform::stream_socket::listener::accept";
constexpr const char* kEndpointFunction = "orv::network::low_latency::platform::stream_socket::listener::do_endpoint";

// Shared by create_socket() and set_up_accepted(), so that a refused option reads the same for
// connecting, listening and accepted sockets.
constexpr const char* kKeepAliveStep = "setsockopt(SOL_SOCKET, SO_KEEPALIVE = 1)";
constexpr const char* kLingerStep = "setsockopt(SOL_SOCKET, SO_LINGER = {false, 0})";

// The stream form of socket creation: a TCP socket of the family with the
// options every stream socket needs, its traffic marked. None (reported
// through `failure`) when the protocol is not TCP or a step fails.
auto_ptr<socket_record> create_socket(creation_report& failure, const stream_options& options,
                                      os::socket_family family, u8 type_of_service) {
  // Both option checks come before a descriptor is opened, so these early returns have nothing to
  // close.
  if (options.buffered) {
    failure.reason = "Buffered mode of operation is not supported.";
    failure.emit();
    return {};
  }
  if (options.protocol != stream_tcp) {
    failure.reason = "The desired socket protocol is not supported.";
    failure.protocol = stream_protocol_name(options.protocol);
    failure.emit();
    return {};
  }
  os::socket_handle handle = os::invalid_socket;
  // `step` is set before each call and a later call runs only while `refused` is 0, so after a
  // failure it still names the call that was refused. A new step must keep this pattern, or the
  // report blames the wrong one.
  const char* step = "try_create_socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP)";
  i32 refused = os::open_stream_socket(family, handle);
  // The choice between dual stack and IPv6 only applies to IPv6 descriptors, so an ipv4 family
  // skips it.
  if (refused == 0 && family != os::socket_family::ipv4) {
    const bool dual_stack = family == os::socket_family::dual_stack;
    step = dual_stack ? "enable_ipv6_dual_stack()" : "enable_ipv6_only()";
    refused = os::set_dual_stack(handle, dual_stack);
  }
  if (refused == 0) {
    step = kKeepAliveStep;
    refused = os::set_keep_alive(handle);
  }
  if (refused == 0) {
    step = kLingerStep;
    refused = os::set_linger_off(handle);
  }
  if (refused == 0) {
    // The option counts milliseconds and the constant seconds: 30 * 1000 = 30000. The text is
    // fixed, so a change of kRetransmissionLimitSeconds must be made here too.
    step = "setsockopt(IPPROTO_TCP, TCP_USER_TIMEOUT = 30000)";
    refused = os::set_retransmission_limit(handle, stream_socket::kRetransmissionLimitSeconds);
  }
  if (refused != 0) {
    failure.reason = format("%{} failed", step);
    failure.error_code = refused;
    failure.emit();
    os::close_socket(handle);
    return {};
  }
  // No result is looked at: unlike the steps above, marking the traffic cannot stop the socket
  // from being made.
  mark_traffic(handle, family, type_of_service, "stream", true);
  // From here the record owns the descriptor, and its destructor closes it if nothing else did.
  return make_auto<socket_record>(handle, socket_kind::stream, family);
}

// Sets up an accepted connection; returns the failed step, or null.
const char* set_up_accepted(os::socket_handle accepted, os::socket_family family, u8 type_of_service,
                            i32& failed) {
  // `failed` carries the error code out and the return value names the step. The descriptor is
  // left open on failure; accept() closes it.
  failed = os::set_keep_alive(accepted);
  if (failed != 0) return kKeepAliveStep;
  failed = os::set_linger_off(accepted);
  if (failed != 0) return kLingerStep;
  mark_traffic(accepted, family, type_of_service, "stream", false);
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Stream sockets

auto_ptr<stream_socket> stream_socket::connect(const shared_ptr<socket_group_manager::shared>& group,
                                               const optional<address>& local, const optional<address>& remote,
                                               const stream_options& options, u8 type_of_service) {
  report_type_of_service(kConnectFunction, type_of_service);
  creation_report failure;
  failure.function = kConnectFunction;
  failure.message = "\nCannot create stream socket.";
  auto_ptr<socket_record> made = create_socket(failure, options, choose_family(local, &remote), type_of_service);
  if (!made) return {};
  // Kept because `made` gives up ownership to the group below, while the new socket object still
  // has to refer to the record.
  socket_record* record = made.get();
  bind_record(*record, local, failure);
  record->remote = remote.has_value() ? *remote : address();
  // Flags are read and changed here without the record's lock, which holds only because the record
  // is in no group yet and no other thread can see it. All of this must stay ahead of
  // add_created(). A failed bind skips the connect.
  if ((record->flags & socket_flag::error) == 0) {
    // A missing peer, or one without an IP, becomes an error number and takes the same path as a
    // refused connect: the caller gets a socket with its error bit set, not an empty pointer.
    i32 failed = remote.has_value() && has_ip(*remote)
                     ? os::connect_socket(record->handle, record->destination_record(*remote))
                     : os::error_numbers::no_destination;
    if (os::is_would_block(failed)) {
      // The thread learns the outcome when the socket becomes writable.
      record->flags |= socket_flag::write_would_block | thread_flag::want_write | thread_flag::connect_in_progress;
      // A connect still under way is no failure, so the block below must not record one. A connect
      // that succeeds at once also arrives here with 0, but without the three write bits.
      failed = 0;
    }
    if (failed != 0) {
      if (remote.has_value()) failure.remote = *remote;
      failure.reason = "connect() failed";
      failure.error_code = failed;
      record->record_failure_locked(failed, {}, "connect()", ORV_HERE);
    }
  }
  // Reports a failed bind as well as a failed connect, once for either.
  if ((record->flags & socket_flag::error) != 0) failure.emit();
  group->add_created(std::move(made));
  return auto_ptr<stream_socket>(new stream_socket(group, record));
}

stream_socket::stream_socket(shared_ptr<socket_group_manager::shared> group, socket_record* record)
    : grouped_socket(std::move(group), record) {}

void* stream_socket::query_platform_socket(const u8 (&wanted)[16]) {
  // `wanted` must not be renamed to type_id, as the header calls it: the parameter would hide the
  // class constant and the bytes would be compared with themselves. The result points to a
  // stream_socket, so the caller must cast it back to exactly that type.
  return std::memcmp(wanted, type_id, sizeof type_id) == 0 ? this : nullptr;
}

io_result stream_socket::read(array_ref<u8> buffer) {
  // recv() into nothing answers 0, which would read as the end of the stream.
  if (buffer.empty()) return io_result{0, stream_io_error::no_error};
  i32 count = 0;
  const i32 failed = os::receive(record_->handle, buffer, count);
  if (failed == 0 && count > 0) {
    counters_.count(count, false, false);
    return io_result{static_cast<u32>(count), stream_io_error::no_error};
  }
  // Success with a count of 0 is TCP's end of stream, as the empty buffer was ruled out above. The
  // lock is needed because the network thread changes the same flag word.
  if (failed == 0) {
    hidden::critical_section::scope held(record_->lock);
    record_->flags |= socket_flag::read_end_closed;
    return io_result{0, stream_io_error::end_of_stream};
  }
  if (os::is_would_block(failed)) {
    wait_for(socket_flag::read_would_block, thread_flag::want_read);
    return io_result{0, stream_io_error::would_block};
  }
  report_call(kReadFunction, "\nrecv() failed.", record_->handle, failed);
  {
    hidden::critical_section::scope held(record_->lock);
    // Only the first failure is kept: on a socket that already failed this changes nothing, though
    // the caller still gets `general`.
    record_->record_failure_locked(failed, {}, "recv()", ORV_HERE);
  }
  return io_result{0, stream_io_error::general};
}

io_result stream_socket::write(array_const_ref<u8> bytes) {
  i32 sent = 0;
  // The null destination means the connected peer. One send is tried and may take only part of the
  // bytes: if 4096 of 10000 are accepted, 4096 is returned and the caller must offer the remaining
  // 5904 again.
  const i32 failed = os::send_to(record_->handle, bytes, nullptr, sent);
  if (failed == 0) {
    counters_.count(sent, true, false);
    return io_result{static_cast<u32>(sent), stream_io_error::no_error};
  }
  if (os::is_would_block(failed)) {
    wait_for(socket_flag::write_would_block, thread_flag::want_write);
    return io_result{0, stream_io_error::would_block};
  }
  report_call(kWriteFunction, "\nsend() failed.", record_->handle, failed);
  {
    hidden::critical_section::scope held(record_->lock);
    record_->record_failure_locked(failed, {}, "send()", ORV_HERE);
  }
  return io_result{0, stream_io_error::general};
}

stream_socket_flags stream_socket::finish_write() {
  const i32 failed = os::shutdown_write(record_->handle);
  if (failed != 0) report_call(kFinishWriteFunction, "\nshutdown_write() failed.", record_->handle, failed);
  // Taken after the system call and held through the return, so the flags handed back include the
  // outcome just recorded. Reading goes on after a successful shutdown, since only the sending
  // half is closed.
  hidden::critical_section::scope held(record_->lock);
  if (failed == 0) {
    record_->flags |= socket_flag::write_end_closed;
  } else {
    record_->record_failure_locked(failed, {}, "shutdown_write()", ORV_HERE);
  }
  return record_->flags;
}

void stream_socket::request_flags(u32 bits) {
  group_->request_flags(*record_, bits);
}

low_latency::endpoints stream_socket::endpoints() {
  return endpoints_of(*record_, kEndpointsFunction);
}

void stream_socket::add_traffic_counter(const shared_ptr<traffic_counter>& counter) {
  counters_.add(counter);
}

void stream_socket::remove_traffic_counter(const shared_ptr<traffic_counter>& counter) {
  counters_.remove(counter);
}

// ---------------------------------------------------------------------------
// Listeners

auto_ptr<stream_socket::listener> stream_socket::listener::listen(
    const shared_ptr<socket_group_manager::shared>& listening_group, const optional<address>& local,
    const stream_options& options, shared_ptr<socket_group_manager::shared> accepted_group, u8 type_of_service) {
  report_type_of_service(kListenFunction, type_of_service);
  creation_report failure;
  failure.function = kListenFunction;
  failure.message = "\nCannot create listening stream socket.";
  // A listener has no peer, so the family is chosen from the local address alone.
  auto_ptr<socket_record> made = create_socket(failure, options, choose_family(local, nullptr), type_of_service);
  if (!made) return {};
  socket_record* record = made.get();
  bind_record(*record, local, failure);
  if ((record->flags & socket_flag::error) == 0) {
    const i32 failed = os::listen_socket(record->handle);
    if (failed != 0) {
      failure.reason = "listen() failed";
      failure.error_code = failed;
      record->record_failure_locked(failed, {}, "listen()", ORV_HERE);
    }
  }
  if ((record->flags & socket_flag::error) != 0) failure.emit();
  // The listener's record joins the listening group only. The accepted group is merely held by the
  // listener, which keeps that group alive even while it has no sockets.
  listening_group->add_created(std::move(made));
  return auto_ptr<listener>(new listener(listening_group, record, std::move(accepted_group), type_of_service));
}

stream_socket::listener::listener(shared_ptr<socket_group_manager::shared> group, socket_record* record,
                                  shared_ptr<socket_group_manager::shared> accepted_group, u8 type_of_service)
    : grouped_socket(std::move(group), record),
      accepted_group_(std::move(accepted_group)),
      type_of_service_(type_of_service) {}

// Takes at most one connection a call, so an owner that was called back should repeat it until
// would_block, which arms the watch for the next callback.
accept_result stream_socket::listener::accept() {
  accept_result result;
  os::socket_handle accepted = os::invalid_socket;
  i32 failed = os::accept_socket(record_->handle, accepted);
  if (os::is_would_block(failed)) {
    wait_for(socket_flag::read_would_block, thread_flag::want_read);
    result.code = stream_io_error::would_block;
    return result;
  }
  if (failed != 0) {
    report_call(kAcceptFunction, "\naccept() failed.", record_->handle, failed);
    // A failing accept fails the listener itself, unlike the failed setup below, which costs one
    // connection. Both return `general`, so only the listener's error bit tells them apart.
    hidden::critical_section::scope held(record_->lock);
    record_->record_failure_locked(failed, {}, "accept()", ORV_HERE);
    result.code = stream_io_error::general;
    return result;
  }
  const char* step = set_up_accepted(accepted, record_->family, type_of_service_, failed);
  if (step != nullptr) {
    if (auto log = incident::debug(ORV_HERE)) {
      log.append_message(kAcceptFunction).append_message("\nFailed to setup accepted socket.");
      log.set_int_attribute("Listening Socket", record_->handle).set_int_attribute("Accepted Socket", accepted);
      log.set_string_attribute("Reason", format("%{} failed", step));
      log.set_int_attribute("Error Code", failed);
    }
    // No record owns the descriptor yet, so it must be closed by hand here.
    os::close_socket(accepted);
    result.code = stream_io_error::general;
    return result;
  }
  // The new record starts with the default flags, waiting to read but not to write, as the
  // connection is already established. It takes the listener's family because the descriptor came
  // from that listener.
  socket_record* made =
      accepted_group_->add_created(make_auto<socket_record>(accepted, socket_kind::stream, record_->family));
  result.socket = low_latency::stream_socket(auto_ptr<stream_socket>(new stream_socket(accepted_group_, made)));
  return result;
}

void stream_socket::listener::request_accept() {
  // A waiting connection makes a listener readable, so accepting uses the read bit.
  group_->request_flags(*record_, socket_flag::read_would_block);
}

listener_endpoint stream_socket::listener::endpoint() {
  listener_endpoint result;
  sockaddr_storage local;
  // Asking the system gives the address really bound, including the port it picked when port 0 was
  // asked for. A failure is reported and returned but does not set the listener's error bit.
  const i32 failed = os::local_address(record_->handle, local);
  if (failed != 0) {
    report_call(kEndpointFunction, "\ngetsockname() failed.", record_->handle, failed);
    result.code = endpoints_error::general;
    return result;
  }
  result.local = os::address_from_sockaddr(local);
  return result;
}

}  // namespace orv::network::low_latency::platform
