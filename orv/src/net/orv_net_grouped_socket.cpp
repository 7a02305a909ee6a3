/*
 * Supplies the steps that sockets of a group have in common, from choosing an address family to
 * tallying bytes. During creation, a failed bind is written both to the record, which puts the
 * socket in error, and to a report that the creator emits later. Once a socket is running, a
 * blocked call leaves its flags in the record under the record's lock and, where needed, wakes the
 * network thread. Traffic counters live in a list with its own lock, which sheds counters nobody
 * else holds.
 */
#include "orv_net_grouped_socket.h"

#include <utility>

#include "orv_format.h"
#include "orv_incident.h"

namespace orv::network::low_latency::platform {
namespace {

namespace os = win::network;

// Writes `family` only when it returns true, so the caller's default survives an undecided
// address. IPv4 is tested first and wins when an address has both parts.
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

// The queueing priority (SO_PRIORITY) standing in for a QoS flow of the
// traffic type; 0 leaves the default.
i32 priority_of(u32 type) noexcept {
  // Linux lets an unprivileged process set priorities 0 to 6, so the highest value used here needs
  // no special rights.
  switch (type) {
    case traffic_type::background:
      return 1;
    case traffic_type::audio_video:
      return 5;
    case traffic_type::control:
      return 6;
    default:
      return 0;
  }
}

}  // namespace

// A port or a host name alone does not count as an IP address.
bool has_ip(const address& a) noexcept {
  return a.ipv4 != 0 || a.has_ipv6();
}

// The local address has precedence, and `remote` is null for sockets that have none. A local
// address with only a port decides nothing, so an IPv4 remote then gives an IPv4 socket; if
// neither decides, the result stays dual-stack.
os::socket_family choose_family(const optional<address>& local, const optional<address>* remote) noexcept {
  os::socket_family family = os::socket_family::dual_stack;
  if (!decides_family(local, family) && remote != nullptr) decides_family(*remote, family);
  return family;
}

void report_call(const char* function, string_const_ref message, os::socket_handle socket, i32 error_number) {
  if (auto log = incident::debug(ORV_HERE)) {
    log.append_message(function).append_message(message);
    log.set_int_attribute("Socket", socket).set_int_attribute("Error Code", error_number);
  }
}

void creation_report::emit() const {
  auto log = incident::debug(ORV_HERE);
  if (!log) return;
  log.append_message(function).append_message(message);
  if (local.has_value()) incident::set_address_attribute(log, "Local Address", *local);
  if (remote.has_value()) incident::set_address_attribute(log, "Remote Address", *remote);
  log.set_string_attribute("Reason", reason);
  // A report carries either the protocol or the error code, never both: an unsupported protocol is
  // rejected before any system call could produce a code.
  if (!protocol.empty()) log.set_string_attribute("Desired Socket Protocol", protocol);
  if (protocol.empty()) log.set_int_attribute("Error Code", error_code);
}

void report_type_of_service(const char* function, u8 type_of_service) {
  if (type_of_service == 0) return;
  if (auto log = incident::debug(ORV_HERE)) {
    log.append_message(function).append_message("\nCreating socket with non-zero TOS byte.");
    log.set_uint_attribute("Type of Service", type_of_service);
  }
}

// Marking is best effort: each failure is logged and the socket stays usable. The two low bits are
// cleared first, so 0xB9 is set as 0xB8, while 0x03 becomes 0 and nothing is set at all.
void mark_traffic(os::socket_handle socket, os::socket_family family, u8 type_of_service, const char* kind,
                  bool with_priority) {
  const u8 marking = static_cast<u8>(type_of_service & 0xFC);
  if (marking == 0) return;
  const char* function = "orv::network::low_latency::platform::socket_group_manager::create_socket";
  const bool v4 = family != os::socket_family::ipv6;
  const bool v6 = family != os::socket_family::ipv4;
  // A dual-stack socket passes both tests and gets both options, since its IPv4-mapped traffic
  // takes its marking from the IPv4 one. A failure of one does not stop the other.
  for (const bool ipv6 : {false, true}) {
    if ((ipv6 && !v6) || (!ipv6 && !v4)) continue;
    const i32 failed = os::set_type_of_service(socket, ipv6, marking);
    if (failed == 0) continue;
    if (auto log = incident::debug(ORV_HERE)) {
      log.append_message(function).append_message(format("\nFailed to set TOS byte for %{} socket.", kind));
      log.set_uint_attribute("Type of Service", marking);
      log.set_attribute("Reason", ipv6 ? "setsockopt(IPPROTO_IPV6, IPV6_TCLASS) failed"
                                       : "setsockopt(IPPROTO_IP, IP_TOS) failed");
      log.set_int_attribute("Error Code", failed);
    }
  }
  if (!with_priority) return;
  // Must follow the loop above, because on Linux setting IP_TOS also changes the socket's
  // priority. Marking 0xB8 is audio_video and gives 5; marking 0x04 is best_effort and gives 0, so
  // no call is made.
  const i32 priority = priority_of(traffic_type_of(marking));
  const i32 failed = priority != 0 ? os::set_priority(socket, priority) : 0;
  if (failed == 0) return;
  if (auto log = incident::debug(ORV_HERE)) {
    log.append_message(function).append_message("\nFailed to set TOS byte for socket.");
    log.set_uint_attribute("Type of Service", marking);
    log.set_attribute("Reason", "setsockopt(SOL_SOCKET, SO_PRIORITY) failed");
    log.set_int_attribute("Error Code", failed);
  }
}

void bind_record(socket_record& record, const optional<address>& local, creation_report& failure) {
  // A local address that names no host, IP or port asks for nothing, and the system picks one
  // later. A port alone is enough to bind.
  if (!local.has_value() || (local->host_name.empty() && !has_ip(*local) && local->port == 0)) return;
  const i32 failed = os::bind_socket(record.handle, record.destination_record(*local));
  if (failed == 0) return;
  failure.local = *local;
  failure.reason = "bind() failed";
  failure.error_code = failed;
  // Needs the record's lock, or a record no other thread can reach yet. The caller learns of the
  // failure from the record's error flag and has to emit `failure` itself.
  record.record_failure_locked(failed, {}, "bind()", ORV_HERE);
}

u32 traffic_type_of(u8 type_of_service) noexcept {
  // Only the top three bits count: 0xB8 & 0xE0 is 0xA0, which falls to the default. The values
  // 0x40, 0x60, 0x80 and 0xA0 all end there.
  switch (type_of_service & 0xE0) {
    case 0x00:
      return traffic_type::best_effort;
    case 0x20:
      return traffic_type::background;
    case 0xC0:
    case 0xE0:
      return traffic_type::control;
    default:
      return traffic_type::audio_video;
  }
}

void wait_for(socket_group_manager::shared& group, socket_record& record, u32 flag, u32 want) {
  // A read blocked on the network thread (inside the callback) needs no
  // pass: the watch reports the next arrival. Elsewhere the arrival may have
  // been reported already, so the thread looks afresh; a blocked write
  // changes what the thread watches.
  const bool elsewhere = !group.is_network_thread();
  bool schedule;
  {
    hidden::critical_section::scope held(record.lock);
    // Read before the flags are set, so that a second blocked call of the same kind does not
    // schedule another pass. An unregistered record gets its flags but no pass.
    const bool waiting = (record.flags & want) != 0;
    record.flags |= flag | want;
    schedule = !waiting && (record.flags & thread_flag::registered) != 0 &&
               (elsewhere || want == thread_flag::want_write);
    // On the network thread a blocked read schedules nothing and a blocked write schedules a pass
    // without a fresh look; from another thread both ask for one.
    if (schedule && elsewhere) record.repoll = true;
  }
  // Called after the record's lock is released, so the group is never entered from here with that
  // lock held.
  if (schedule) group.schedule_update(&record);
}

low_latency::endpoints endpoints_of(socket_record& record, const char* function) {
  low_latency::endpoints result;
  sockaddr_storage local;
  const i32 local_failed = os::local_address(record.handle, local);
  if (local_failed != 0) {
    report_call(function, "\ngetsockname() failed.", record.handle, local_failed);
    result.code = endpoints_error::general;
    return result;
  }
  address remote;
  // The recorded remote comes first because a socket that joined a multicast group has no peer to
  // ask for.
  if (record.remote.has_value() && has_ip(*record.remote)) {
    remote = *record.remote;
  } else {
    sockaddr_storage peer;
    const i32 peer_failed = os::peer_address(record.handle, peer);
    // Having no peer is normal for an unconnected socket: the remote stays empty and the result is
    // still a success. Other errors discard the local address too.
    if (peer_failed == 0) {
      remote = os::address_from_sockaddr(peer);
    } else if (peer_failed != os::error_numbers::not_connected) {
      report_call(function, "\ngetpeername() failed.", record.handle, peer_failed);
      result.code = endpoints_error::general;
      return result;
    }
  }
  result.local = os::address_from_sockaddr(local);
  result.remote = std::move(remote);
  return result;
}

// The list shares ownership of the counter. Adding one twice counts its traffic twice, and a
// single remove() drops both entries.
void traffic_counter_list::add(const shared_ptr<traffic_counter>& counter) {
  hidden::critical_section::scope held(lock_);
  counters_.push_back(counter);
}

void traffic_counter_list::remove(const shared_ptr<traffic_counter>& counter) {
  hidden::critical_section::scope held(lock_);
  i32 kept = 0;
  // Closes the gaps in place and keeps the order: removing B from A, B, C moves C to index 1,
  // leaves `kept` at 2 and pops one entry.
  for (i32 i = 0; i < counters_.size(); ++i) {
    if (counters_[i] == counter || counters_[i].use_count() == 1) continue;
    if (kept != i) counters_[kept] = std::move(counters_[i]);
    ++kept;
  }
  counters_.pop_back_n(counters_.size() - kept);
}

void traffic_counter_list::count(i32 bytes, bool sent, bool datagram) {
  hidden::critical_section::scope held(lock_);
  i32 kept = 0;
  for (i32 i = 0; i < counters_.size(); ++i) {
    // A counter that only this list holds any more is dropped.
    if (counters_[i].use_count() == 1) continue;
    traffic_counter& counter = *counters_[i];
    {
      // The counter has its own lock because it can be shared with other lists. It is taken inside
      // the list's lock, so code holding a counter's lock must not call into a list.
      hidden::critical_section::scope tally(counter.lock);
      const u64 amount = static_cast<u64>(bytes);
      if (datagram && sent) {
        counter.datagram_bytes_sent += amount;
        ++counter.datagrams_sent;
      } else if (datagram) {
        counter.datagram_bytes_received += amount;
        ++counter.datagrams_received;
      } else if (sent) {
        counter.stream_bytes_sent += amount;
      } else {
        counter.stream_bytes_received += amount;
      }
    }
    if (kept != i) counters_[kept] = std::move(counters_[i]);
    ++kept;
  }
  // Cuts off the slots left behind by dropped counters; when none were dropped this removes 0
  // entries.
  counters_.pop_back_n(counters_.size() - kept);
}

}  // namespace orv::network::low_latency::platform
