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
constexpr const char* kCreateFunction = "orv::network::low_latency::platform::socket_group_manager::create_socket";
constexpr const char* kReadFunction = "orv::network::low_latency::platform::datagram_socket::do_read";
constexpr const char* kWriteFunction = "orv::network::low_latency::platform::datagram_socket::do_write";
constexpr const char* kEndpointsFunction = "orv::network::low_latency::platform::datagram_socket::do_endpoints";

// A report about one socket's failed call.
void report_call(const char* function, string_const_ref message, os::socket_handle socket, i32 error_number) {
  if (auto log = incident::debug(ORV_HERE)) {
    log.append_message(function).append_message(message);
    log.set_int_attribute("Socket", socket).set_int_attribute("Error Code", error_number);
  }
}

bool has_ip(const address& a) noexcept {
  return a.ipv4 != 0 || a.has_ipv6();
}

// The family a local or remote address asks for, when it asks.
bool decides_family(const optional<address>& a, os::socket_family& family) noexcept {
  if (a.is_null()) return false;
  if (a->ipv4 != 0) {
    family = os::socket_family::ipv4;
    return true;
  }
  if (a->has_ipv6()) {
    family = os::socket_family::ipv6;
    return true;
  }
  return false;
}

// What "Cannot create datagram socket." reports, gathered while the socket is
// made and emitted only when no socket, or a failed one, came out.
struct creation_report {
  const char* function = nullptr;
  string reason;
  string protocol;  // "Desired Socket Protocol"
  i32 error_code = 0;
  optional<address> local;   // "Local Address"
  optional<address> remote;  // "Remote Address"

  void emit() const {
    auto log = incident::debug(ORV_HERE);
    if (!log) return;
    log.append_message(function).append_message("\nCannot create datagram socket.");
    if (local.has_value()) incident::set_address_attribute(log, "Local Address", *local);
    if (remote.has_value()) incident::set_address_attribute(log, "Remote Address", *remote);
    log.set_string_attribute("Reason", reason);
    if (!protocol.empty()) log.set_string_attribute("Desired Socket Protocol", protocol);
    if (protocol.empty()) log.set_int_attribute("Error Code", error_code);
  }
};

// The queueing priority (SO_PRIORITY) standing in for a QoS flow of the
// traffic type; 0 leaves the default.
i32 priority_of(u32 traffic_type) noexcept {
  switch (traffic_type) {
    case 1:
      return 1;
    case 3:
      return 5;
    case 5:
      return 6;
    default:
      return 0;
  }
}

}  // namespace

u32 traffic_type_of(u8 type_of_service) noexcept {
  switch (type_of_service & 0xE0) {
    case 0x00:
      return 0;
    case 0x20:
      return 1;
    case 0xC0:
    case 0xE0:
      return 5;
    default:
      return 3;
  }
}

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

auto_ptr<datagram_socket> datagram_socket::make(const char* function,
                                                const shared_ptr<socket_group_manager::shared>& group,
                                                const optional<address>& local, const optional<address>* remote,
                                                const datagram_options& options, u8 type_of_service) {
  if (type_of_service != 0) {
    if (auto log = incident::debug(ORV_HERE)) {
      log.append_message(function).append_message("\nCreating socket with non-zero TOS byte.");
      log.set_uint_attribute("Type of Service", type_of_service);
    }
  }
  creation_report failure;
  failure.function = function;

  // The socket.
  const bool icmp = options.protocol == datagram_icmp;
  if (options.protocol != datagram_udp && !icmp) {
    failure.reason = "The desired socket protocol is not supported.";
    failure.protocol = datagram_protocol_name(options.protocol);
    failure.emit();
    return {};
  }
  os::socket_family family = os::socket_family::dual_stack;
  if (!decides_family(local, family) && remote != nullptr) decides_family(*remote, family);
  if (icmp && family == os::socket_family::dual_stack) family = os::socket_family::ipv4;
  os::socket_handle handle = os::invalid_socket;
  bool has_ipv4_header = false;
  const char* step = icmp ? "try_create_socket(AF_INET6, SOCK_RAW, IPPROTO_ICMP)"
                          : "try_create_socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP)";
  i32 refused = os::open_datagram_socket(family, icmp, handle, has_ipv4_header);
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

  // Type of service, ECN bits cleared; failures are only reported.
  const u8 marking = static_cast<u8>(type_of_service & 0xFC);
  if (marking != 0) {
    const bool v4 = family != os::socket_family::ipv6;
    const bool v6 = family != os::socket_family::ipv4;
    for (const bool ipv6 : {false, true}) {
      if ((ipv6 && !v6) || (!ipv6 && !v4)) continue;
      const i32 failed = os::set_type_of_service(handle, ipv6, marking);
      if (failed == 0) continue;
      if (auto log = incident::debug(ORV_HERE)) {
        log.append_message(kCreateFunction).append_message("\nFailed to set TOS byte for datagram socket.");
        log.set_uint_attribute("Type of Service", marking);
        log.set_attribute("Reason", ipv6 ? "setsockopt(IPPROTO_IPV6, IPV6_TCLASS) failed"
                                         : "setsockopt(IPPROTO_IP, IP_TOS) failed");
        log.set_int_attribute("Error Code", failed);
      }
    }
    const i32 priority = priority_of(traffic_type_of(marking));
    const i32 failed = priority != 0 ? os::set_priority(handle, priority) : 0;
    if (failed != 0) {
      if (auto log = incident::debug(ORV_HERE)) {
        log.append_message(kCreateFunction).append_message("\nFailed to set TOS byte for socket.");
        log.set_uint_attribute("Type of Service", marking);
        log.set_attribute("Reason", "setsockopt(SOL_SOCKET, SO_PRIORITY) failed");
        log.set_int_attribute("Error Code", failed);
      }
    }
  }
  socket_record* record = made.get();

  // Bind.
  if (local.has_value() && (!local->host_name.empty() || has_ip(*local) || local->port != 0)) {
    const i32 failed = os::bind_socket(handle, record->destination_record(*local));
    if (failed != 0) {
      failure.local = *local;
      failure.reason = "bind() failed";
      failure.error_code = failed;
      record->record_failure_locked(failed, {}, "bind()", ORV_HERE);
    }
  }

  // Connect, or join a multicast group.
  if (remote != nullptr) {
    record->remote = remote->has_value() ? **remote : address();
    const char* call = "connect()";
    i32 failed = 0;
    if ((record->flags & socket_flag::error) != 0) {
      // A socket that failed to bind stays as it is.
    } else if (remote->is_null()) {
      failed = os::error_numbers::no_destination;
    } else if (is_multicast(**remote)) {
      const bool ipv6 = family != os::socket_family::ipv4;
      sockaddr_storage bound;
      const u32 index = os::local_address(handle, bound) == 0 ? os::interface_index_of(bound) : 0;
      call = ipv6 ? "setsockopt(IPPROTO_IPV6, MCAST_JOIN_GROUP)" : "setsockopt(IPPROTO_IP, MCAST_JOIN_GROUP)";
      failed = os::join_multicast_group(handle, ipv6, index, record->destination_record(**remote));
      if (failed == 0) {
        call = ipv6 ? "setsockopt(IPPROTO_IPV6, IPV6_MULTICAST_HOPS = 3)" : "setsockopt(IPPROTO_IP, IP_MULTICAST_TTL = 3)";
        failed = os::set_multicast_hops(handle, ipv6, 3);
      }
    } else {
      failed = os::connect_socket(handle, record->destination_record(**remote));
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
      record->record_failure_locked(failed, {}, call, ORV_HERE);
    }
  }

  if ((record->flags & socket_flag::error) != 0) failure.emit();
  group->add_created(std::move(made));
  return auto_ptr<datagram_socket>(new datagram_socket(group, record));
}

datagram_socket::datagram_socket(shared_ptr<socket_group_manager::shared> group, socket_record* record)
    : group_(std::move(group)), record_(record) {}

datagram_socket::~datagram_socket() {
  group_->close_socket(record_);
}

// ---------------------------------------------------------------------------
// Reading and writing

io_result datagram_socket::read(array_ref<u8> buffer, address* sender) {
  sockaddr_storage origin;
  i32 length = 0;
  i32 failed;
  // An ICMP report about an earlier send surfaces as ECONNREFUSED once and
  // is consumed by the call that reports it: read on.
  i32 tries = 0;
  do {
    failed = os::receive_from(record_->handle, buffer, sender != nullptr ? &origin : nullptr, length,
                              record_->has_ipv4_header);
  } while (failed == os::error_numbers::connection_refused && ++tries < 4);
  if (failed == 0 && length > buffer.size()) {
    report_call(kReadFunction, "\nrecvfrom() failed.", record_->handle, os::error_numbers::message_too_long);
    return io_result{0, datagram_read_error::message_too_long};
  }
  if (failed == 0) {
    if (sender != nullptr) {
      u32 scope_id = 0;
      *sender = os::address_from_sockaddr(origin, &scope_id);
      record_->learn_scope(*sender, scope_id);
    }
    count(length, false);
    return io_result{static_cast<u32>(length), datagram_read_error::no_error};
  }
  if (os::is_would_block(failed) || failed == os::error_numbers::connection_refused) {
    wait_for(socket_flag::read_would_block, thread_flag::want_read);
    return io_result{0, datagram_read_error::would_block};
  }
  report_call(kReadFunction, "\nrecvfrom() failed.", record_->handle, failed);
  hidden::critical_section::scope held(record_->lock);
  fails_on_error_locked(failed, "recvfrom()");
  return io_result{0, datagram_read_error::general};
}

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
    do {
      failed = os::send_to(record_->handle, bytes, destination != nullptr ? &target : nullptr, sent);
    } while (failed == os::error_numbers::connection_refused && ++tries < 2);
  }
  if (failed == 0) {
    count(sent, true);
    return io_result{static_cast<u32>(sent), datagram_write_error::no_error};
  }
  if (os::is_would_block(failed)) {
    wait_for(socket_flag::write_would_block, thread_flag::want_write);
    return io_result{0, datagram_write_error::would_block};
  }
  string message;
  message.append_format("\n%{} failed.", call);
  report_call(kWriteFunction, message, record_->handle, failed);
  if (failed == os::error_numbers::message_too_long) return io_result{0, datagram_write_error::message_too_long};
  {
    hidden::critical_section::scope held(record_->lock);
    fails_on_error_locked(failed, call);
  }
  if (failed == os::error_numbers::network_unreachable) return io_result{0, datagram_write_error::network_unreachable};
  if (failed == os::error_numbers::host_unreachable) return io_result{0, datagram_write_error::host_unreachable};
  return io_result{0, datagram_write_error::general};
}

void datagram_socket::wait_for(u32 flag, u32 want) {
  // A read blocked on the network thread (inside the callback) needs no
  // pass: the watch reports the next arrival. Elsewhere the arrival may have
  // been reported already, so the thread looks afresh; a blocked write
  // changes what the thread watches.
  const bool elsewhere = !group_->is_network_thread();
  bool schedule;
  {
    hidden::critical_section::scope held(record_->lock);
    const bool waiting = (record_->flags & want) != 0;
    record_->flags |= flag | want;
    schedule = !waiting && (record_->flags & thread_flag::registered) != 0 &&
               (elsewhere || want == thread_flag::want_write);
    if (schedule && elsewhere) record_->repoll = true;
  }
  if (schedule) group_->schedule_update(record_);
}

bool datagram_socket::fails_on_error_locked(i32 error_number, string_const_ref call_text) {
  return record_->fail_on_error && record_->record_failure_locked(error_number, {}, call_text, ORV_HERE);
}

void datagram_socket::count(i32 bytes, bool sent) {
  hidden::critical_section::scope held(counters_lock_);
  i32 kept = 0;
  for (i32 i = 0; i < counters_.size(); ++i) {
    // A counter that only this list holds any more is dropped.
    if (counters_[i].use_count() == 1) continue;
    traffic_counter& counter = *counters_[i];
    {
      hidden::critical_section::scope tally(counter.lock);
      if (sent) {
        counter.datagram_bytes_sent += static_cast<u64>(bytes);
        ++counter.datagrams_sent;
      } else {
        counter.datagram_bytes_received += static_cast<u64>(bytes);
        ++counter.datagrams_received;
      }
    }
    if (kept != i) counters_[kept] = std::move(counters_[i]);
    ++kept;
  }
  counters_.pop_back_n(counters_.size() - kept);
}

low_latency::endpoints datagram_socket::endpoints() {
  low_latency::endpoints result;
  sockaddr_storage local;
  const i32 local_failed = os::local_address(record_->handle, local);
  if (local_failed != 0) {
    report_call(kEndpointsFunction, "\ngetsockname() failed.", record_->handle, local_failed);
    result.code = endpoints_error::general;
    return result;
  }
  address remote;
  if (record_->remote.has_value() && has_ip(*record_->remote)) {
    remote = *record_->remote;
  } else {
    sockaddr_storage peer;
    const i32 peer_failed = os::peer_address(record_->handle, peer);
    if (peer_failed == 0) {
      remote = os::address_from_sockaddr(peer);
    } else if (peer_failed != os::error_numbers::not_connected) {
      report_call(kEndpointsFunction, "\ngetpeername() failed.", record_->handle, peer_failed);
      result.code = endpoints_error::general;
      return result;
    }
  }
  result.local = os::address_from_sockaddr(local);
  result.remote = std::move(remote);
  return result;
}

// ---------------------------------------------------------------------------
// The operations every socket kind shares

datagram_socket_flags datagram_socket::flags() {
  return group_->flags(*record_);
}

datagram_socket_flags datagram_socket::flags(flags_callback&& changed) {
  return group_->install_callback(*record_, std::move(changed));
}

void datagram_socket::request_flags(u32 bits) {
  group_->request_flags(*record_, bits);
}

void datagram_socket::errors(error_stack& out) {
  group_->errors(*record_, out);
}

void datagram_socket::fail(error_stack&& failures) {
  group_->fail(*record_, std::move(failures));
}

void datagram_socket::post_flags_changed() {
  group_->post_flags_changed(*record_);
}

void datagram_socket::construct_object(background_object::holder& object) {
  group_->construct_object(group_, object);
}

void datagram_socket::add_traffic_counter(const shared_ptr<traffic_counter>& counter) {
  hidden::critical_section::scope held(counters_lock_);
  counters_.push_back(counter);
}

void datagram_socket::remove_traffic_counter(const shared_ptr<traffic_counter>& counter) {
  hidden::critical_section::scope held(counters_lock_);
  i32 kept = 0;
  for (i32 i = 0; i < counters_.size(); ++i) {
    if (counters_[i] == counter || counters_[i].use_count() == 1) continue;
    if (kept != i) counters_[kept] = std::move(counters_[i]);
    ++kept;
  }
  counters_.pop_back_n(counters_.size() - kept);
}

}  // namespace orv::network::low_latency::platform
