/*
 * Opens datagram sockets and moves one datagram per call between them and the caller's buffers.
 * Connecting and listening share one creation path: pick a family, open the handle, mark its
 * traffic, bind, then connect or join a multicast group, and hand the record to the group last.
 * The object returned keeps a pointer to that record, whose flags carry its state. Reads and
 * writes call the system directly; when it would block they leave a flag and a wish for the
 * network thread, and other failures are reported and may put the socket into its error state.
 */
#include "orv_net_datagram_socket.h"

#include <utility>

#include "orv_format.h"
#include "orv_incident.h"
#include "orv_win_error.h"

namespace orv::network::low_latency::platform {
namespace {

namespace os = win::network;

constexpr const char* kConnectFunction =
    "orv::network::low_latency::platform::socket_group_manager::connect_datagram";
constexpr const char* kListenFunction = "orv::network::low_latency::platform::socket_group_manager::listen_datagram";
constexpr const char* kReadFunction = "orv::network::low_latency::platform::datagram_socket::do_read";
constexpr const char* kWriteFunction = "orv::network::low_latency::platform::datagram_socket::do_write";
constexpr const char* kEndpointsFunction = "orv::network::low_latency::platform::datagram_socket::do_endpoints";

}  // namespace

// ---------------------------------------------------------------------------
// Making sockets

auto_ptr<datagram_socket> datagram_socket::connect(const shared_ptr<socket_group_manager::shared>& group,
                                                   const optional<address>& local, const optional<address>& remote,
                                                   const datagram_options& options, u8 type_of_service) {
  return make(kConnectFunction, group, local, &remote, options, type_of_service);
}

auto_ptr<datagram_socket> datagram_socket::listen(const shared_ptr<socket_group_manager::shared>& group,
                                                  const optional<address>& local, const datagram_options& options,
                                                  u8 type_of_service) {
  return make(kListenFunction, group, local, nullptr, options, type_of_service);
}

// A null `remote` pointer means an unconnected socket. A pointer to an empty optional means a
// connect without a destination, which still yields a socket, but one in the error state. Failures
// before the record exists return an empty result; later ones are kept in the record.
auto_ptr<datagram_socket> datagram_socket::make(const char* function,
                                                const shared_ptr<socket_group_manager::shared>& group,
                                                const optional<address>& local, const optional<address>* remote,
                                                const datagram_options& options, u8 type_of_service) {
  report_type_of_service(function, type_of_service);
  creation_report failure;
  failure.function = function;
  failure.message = "\nCannot create datagram socket.";

  // The socket.
  const bool icmp = options.protocol == datagram_icmp;
  // Checked before any handle is opened, so there is nothing to close. Filling in `protocol` makes
  // the report name the protocol in place of an error code.
  if (options.protocol != datagram_udp && !icmp) {
    failure.reason = "The desired socket protocol is not supported.";
    failure.protocol = datagram_protocol_name(options.protocol);
    failure.emit();
    return {};
  }
  os::socket_family family = choose_family(local, remote);
  if (icmp && family == os::socket_family::dual_stack) family = os::socket_family::ipv4;
  os::socket_handle handle = os::invalid_socket;
  bool has_ipv4_header = false;
  const char* step = icmp ? "try_create_socket(AF_INET6, SOCK_RAW, IPPROTO_ICMP)"
                          : "try_create_socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP)";
  i32 refused = os::open_datagram_socket(family, icmp, handle, has_ipv4_header);
  // An IPv6 handle is told explicitly whether it also carries IPv4, since the system default for
  // this is configurable. `step` moves along with the calls so that the reason names the one that
  // was refused.
  if (refused == 0 && family != os::socket_family::ipv4) {
    const bool dual_stack = family == os::socket_family::dual_stack;
    step = dual_stack ? "enable_ipv6_dual_stack()" : "enable_ipv6_only()";
    refused = os::set_dual_stack(handle, dual_stack);
  }
  if (refused != 0) {
    failure.reason.append_format("%{} failed", step);
    failure.error_code = refused;
    failure.emit();
    os::close_socket(handle);
    return {};
  }
  auto_ptr<socket_record> made = make_auto<socket_record>(handle, socket_kind::datagram, family);
  made->fail_on_error = options.fail_on_error;
  made->has_ipv4_header = has_ipv4_header;

  mark_traffic(handle, family, type_of_service, "datagram", true);
  // The plain pointer is taken now because `made` is moved into the group at the end, while the
  // record is still needed for the socket object.
  socket_record* record = made.get();

  if (local.has_value()) record->learn_scope(*local, options.scope_id);
  bind_record(*record, local, failure);

  // Connect, or join a multicast group.
  if (remote != nullptr) {
    // Kept even if the connect fails. For a multicast group it is the only source of the remote
    // endpoint, because joining gives the socket no peer the system could name.
    record->remote = remote->has_value() ? **remote : address();
    const char* call = "connect()";
    i32 failed = 0;
    // A failed bind has already filled in `failure`; going on to connect could overwrite its
    // reason and error code.
    if ((record->flags & socket_flag::error) != 0) {
      // A socket that failed to bind stays as it is.
    } else if (remote->is_null()) {
      failed = os::error_numbers::no_destination;
    } else if (is_multicast(**remote)) {
      const bool ipv6 = family != os::socket_family::ipv4;
      sockaddr_storage bound;
      // If the local address cannot be read the index is 0, which leaves the choice of interface
      // to the system.
      const u32 index = os::local_address(handle, bound) == 0 ? os::interface_index_of(bound) : 0;
      call = ipv6 ? "setsockopt(IPPROTO_IPV6, MCAST_JOIN_GROUP)" : "setsockopt(IPPROTO_IP, MCAST_JOIN_GROUP)";
      failed = os::join_multicast_group(handle, ipv6, index, record->destination_record(**remote));
      // The hop limit is set only once the join has succeeded, and `call` changes first so that a
      // failure here is not blamed on the join.
      if (failed == 0) {
        call = ipv6 ? "setsockopt(IPPROTO_IPV6, IPV6_MULTICAST_HOPS = 3)" : "setsockopt(IPPROTO_IP, IP_MULTICAST_TTL = 3)";
        failed = os::set_multicast_hops(handle, ipv6, 3);
      }
    } else {
      failed = os::connect_socket(handle, record->destination_record(**remote));
      // A connect still in progress is no failure. The socket starts out as not writable, the
      // thread flags record what it is waiting for, and clearing `failed` skips the error branch.
      if (os::is_would_block(failed)) {
        record->flags |= socket_flag::write_would_block | thread_flag::want_write | thread_flag::connect_in_progress;
        failed = 0;
      }
    }
    if (failed != 0) {
      if (remote->has_value()) failure.remote = **remote;
      failure.reason = string();
      failure.reason.append_format("%{} failed", call);
      failure.error_code = failed;
      // No lock is held although the name asks for one: until add_created() no other thread can
      // reach this record. The same holds for the flag changes above.
      record->record_failure_locked(failed, {}, call, ORV_HERE);
    }
  }

  // One report covers both a failed bind and a failed connect, since at most one of them has
  // filled in `failure`.
  if ((record->flags & socket_flag::error) != 0) failure.emit();
  // Comes after every change to the record made here, because from this point the group holds it
  // and other threads may use it.
  group->add_created(std::move(made));
  return auto_ptr<datagram_socket>(new datagram_socket(group, record));
}

datagram_socket::datagram_socket(shared_ptr<socket_group_manager::shared> group, socket_record* record)
    : grouped_socket(std::move(group), record) {}

// ---------------------------------------------------------------------------
// Reading and writing

io_result datagram_socket::read(array_ref<u8> buffer, address* sender) {
  sockaddr_storage origin;
  i32 length = 0;
  i32 failed;
  // An ICMP report about an earlier send surfaces as ECONNREFUSED once and
  // is consumed by the call that reports it: read on.
  i32 tries = 0;
  // At most four receives are made. If all four report a refusal, `tries` reaches 4, the loop ends
  // and the call is treated below as having nothing to read, so a run of reports cannot hold the
  // caller here.
  do {
    failed = os::receive_from(record_->handle, buffer, sender != nullptr ? &origin : nullptr, length,
                              record_->has_ipv4_header);
  } while (failed == os::error_numbers::connection_refused && ++tries < 4);
  // `length` is the full size of the datagram, not the part that fitted: 1500 bytes read into a
  // 1200-byte buffer arrive here. This returns before the fail_on_error step, so an oversized
  // datagram leaves the socket usable, and it is not counted as traffic.
  if (failed == 0 && length > buffer.size()) {
    report_call(kReadFunction, "\nrecvfrom() failed.", record_->handle, os::error_numbers::message_too_long);
    return io_result{0, datagram_read_error::message_too_long};
  }
  // An empty datagram is a success with 0 bytes; callers must look at the code, not the length, to
  // tell it from would_block.
  if (failed == 0) {
    // The origin is requested only when the caller wants the sender, so a read without `sender`
    // teaches the record no scope.
    if (sender != nullptr) {
      u32 scope_id = 0;
      *sender = os::address_from_sockaddr(origin, &scope_id);
      record_->learn_scope(*sender, scope_id);
    }
    counters_.count(length, false, true);
    return io_result{static_cast<u32>(length), datagram_read_error::no_error};
  }
  if (os::is_would_block(failed) || failed == os::error_numbers::connection_refused) {
    wait_for(socket_flag::read_would_block, thread_flag::want_read);
    return io_result{0, datagram_read_error::would_block};
  }
  report_call(kReadFunction, "\nrecvfrom() failed.", record_->handle, failed);
  // The lock covers only the change to the record; the report above is written without it. The
  // caller gets `general` whether or not the socket itself fails.
  hidden::critical_section::scope held(record_->lock);
  fails_on_error_locked(failed, "recvfrom()");
  return io_result{0, datagram_read_error::general};
}

// A null `destination` sends to the connected peer. A destination without an IP address never
// reaches the system: it becomes a no_destination failure and takes the same path as a refused
// send, ending in `general`.
io_result datagram_socket::write(array_const_ref<u8> bytes, const address* destination) {
  const char* call = destination != nullptr ? "sendto()" : "send()";
  i32 sent = 0;
  i32 failed;
  if (destination != nullptr && !has_ip(*destination)) {
    failed = os::error_numbers::no_destination;
  } else {
    sockaddr_storage target;
    if (destination != nullptr) target = record_->destination_record(*destination);
    i32 tries = 0;
    // A refusal may belong to an earlier datagram, in which case this one was not sent, so it is
    // tried once more. A second refusal in a row is handled as a real failure.
    do {
      failed = os::send_to(record_->handle, bytes, destination != nullptr ? &target : nullptr, sent);
    } while (failed == os::error_numbers::connection_refused && ++tries < 2);
  }
  if (failed == 0) {
    counters_.count(sent, true, true);
    return io_result{static_cast<u32>(sent), datagram_write_error::no_error};
  }
  if (os::is_would_block(failed)) {
    wait_for(socket_flag::write_would_block, thread_flag::want_write);
    return io_result{0, datagram_write_error::would_block};
  }
  string message;
  message.append_format("\n%{} failed.", call);
  report_call(kWriteFunction, message, record_->handle, failed);
  // Returns before the fail_on_error step: a datagram that is too long says nothing about the
  // socket's health, and a shorter one can still be sent.
  if (failed == os::error_numbers::message_too_long) return io_result{0, datagram_write_error::message_too_long};
  {
    hidden::critical_section::scope held(record_->lock);
    fails_on_error_locked(failed, call);
  }
  if (failed == os::error_numbers::network_unreachable) return io_result{0, datagram_write_error::network_unreachable};
  if (failed == os::error_numbers::host_unreachable) return io_result{0, datagram_write_error::host_unreachable};
  return io_result{0, datagram_write_error::general};
}

// The caller must hold the record's lock. Without fail_on_error the short circuit leaves the
// record untouched, so the error is seen only in the returned code.
bool datagram_socket::fails_on_error_locked(i32 error_number, string_const_ref call_text) {
  return record_->fail_on_error && record_->record_failure_locked(error_number, {}, call_text, ORV_HERE);
}

low_latency::endpoints datagram_socket::endpoints() {
  return endpoints_of(*record_, kEndpointsFunction);
}

void datagram_socket::request_flags(u32 bits) {
  group_->request_flags(*record_, bits);
}

void datagram_socket::add_traffic_counter(const shared_ptr<traffic_counter>& counter) {
  counters_.add(counter);
}

void datagram_socket::remove_traffic_counter(const shared_ptr<traffic_counter>& counter) {
  counters_.remove(counter);
}

}  // namespace orv::network::low_latency::platform
