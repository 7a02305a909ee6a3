/*
 * Makes low-latency sockets inside named socket groups and keeps the network parameters. The base
 * class guards the DNS servers, TLS options and traffic-class table with one lock; the platform
 * class guards its registry of groups with another. Each socket call first turns its traffic class
 * into a marking byte, then finds or starts the group and passes both to the platform socket. The
 * two locks are taken one after the other, not nested.
 */
#include "orv_net_low_latency_communicator.h"

#include <utility>

#include "orv_incident.h"
#include "orv_net_datagram_socket.h"
#include "orv_net_stream_socket.h"
#include "orv_net_socket_group.h"

namespace orv::network::low_latency {

void communicator::set_dns_servers(const array<address>& dns_servers, const array<traffic_class_entry>& traffic_classes,
                                   const tls_options& tls) {
  array<traffic_class_entry> sorted(traffic_classes);
  // Insertion sort by class, which the binary search in type_of_service() relies on. The strict
  // comparison keeps equal classes in their given order: 5, 2, 5 becomes 2, 5, 5 with the first 5
  // still ahead.
  for (i32 i = 1; i < sorted.size(); ++i) {
    const traffic_class_entry held = sorted[i];
    i32 j = i;
    while (j > 0 && sorted[j - 1].traffic_class > held.traffic_class) {
      sorted[j] = sorted[j - 1];
      --j;
    }
    sorted[j] = held;
  }
  array<address> servers(dns_servers);
  tls_options options(tls);
  // Copying and sorting are done by now, so the lock covers only swaps. This scope is declared
  // last and ends first, so the old values, now in the locals, are destroyed after the lock is
  // released.
  hidden::critical_section::scope held(lock_);
  std::swap(dns_servers_, servers);
  std::swap(traffic_classes_, sorted);
  tls_options_.swap(options);
}

array<address> communicator::dns_servers() {
  hidden::critical_section::scope held(lock_);
  return dns_servers_;
}

u32 communicator::type_of_service(u32 traffic_class) {
  hidden::critical_section::scope held(lock_);
  i32 low = 0;
  i32 high = traffic_classes_.size();
  const i32 wanted = static_cast<i32>(traffic_class);
  // Searches the half-open range from low to high. With classes 1, 4, 9 and 9 wanted, middle 1
  // finds 4, low becomes 2, and middle 2 finds 9. An empty table skips the loop and gives 0.
  while (low < high) {
    const i32 middle = low + (high - low) / 2;
    const i32 found = traffic_classes_[middle].traffic_class;
    if (found == wanted) return static_cast<u32>(traffic_classes_[middle].type_of_service);
    if (found < wanted) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return 0;
}

namespace platform {

communicator::communicator(clock* time_source) : clock_(time_source) {}

communicator::~communicator() {
  array<auto_ptr<socket_group_manager>> going;
  {
    hidden::critical_section::scope held(groups_lock_);
    // Only pointers move under the lock, so no thread is stopped while the registry is held.
    std::swap(going, groups_);
  }
  // Each group stops its thread once its last socket is gone.
  for (i32 i = going.size(); i-- > 0;) going[i].reset();
}

shared_ptr<socket_group_manager::shared> communicator::group(string_const_ref name, string_const_ref spared) {
  array<auto_ptr<socket_group_manager>> idle;
  shared_ptr<socket_group_manager::shared> found;
  {
    hidden::critical_section::scope held(groups_lock_);
    i32 kept = 0;
    // Compacts the array in place; kept groups move down in order, so the registry stays sorted.
    // With a, b, c where a and c are idle and b is asked for, b moves to slot 0, kept ends at 1
    // and the two emptied slots are cut off.
    for (i32 i = 0; i < groups_.size(); ++i) {
      const string_const_ref other = groups_[i]->name().ref();
      if (other != name && other != spared && groups_[i]->is_idle()) {
        idle.push_back(std::move(groups_[i]));
        continue;
      }
      if (kept != i) groups_[kept] = std::move(groups_[i]);
      ++kept;
    }
    groups_.pop_back_n(groups_.size() - kept);
    i32 at = 0;
    while (at < groups_.size() && string::compare(groups_[at]->name().ref(), name) < 0) ++at;
    if (at < groups_.size() && groups_[at]->name().ref() == name) {
      // Callers get the shared state, not the manager, because a later lookup may take an idle
      // manager out of the registry.
      found = groups_[at]->state();
    } else {
      groups_.insert(at, make_auto<socket_group_manager>(name, clock_));
      found = groups_[at]->state();
    }
  }
  // Stopping the idle groups' threads happens outside the registry's lock.
  for (i32 i = idle.size(); i-- > 0;) idle[i].reset();
  return found;
}

i32 communicator::group_count() {
  hidden::critical_section::scope held(groups_lock_);
  return groups_.size();
}

low_latency::stream_socket communicator::connect_stream(const optional<address>& local, const optional<address>& remote,
                                           const stream_options& options, string_const_ref name) {
  // Only the low eight bits of the table's value survive the cast: 300 would become 44.
  const u8 marking = static_cast<u8>(type_of_service(options.traffic_class));
  auto_ptr<platform::stream_socket> made =
      platform::stream_socket::connect(group(name, name), local, remote, options, marking);
  return low_latency::stream_socket(std::move(made));
}

low_latency::stream_socket::listener communicator::listen_stream(const optional<address>& local,
                                                                 const stream_options& options, string_const_ref name) {
  const u8 marking = static_cast<u8>(type_of_service(options.traffic_class));
  // The listening socket lives in the group with the empty name, what it
  // accepts in the named group; neither lookup reaps the other.
  shared_ptr<socket_group_manager::shared> accepted = group(name, string_const_ref());
  // With an empty name both lookups give the same group, which then serves the listener and its
  // accepted connections.
  shared_ptr<socket_group_manager::shared> listening = group(string_const_ref(), name);
  auto_ptr<platform::stream_socket::listener> made =
      platform::stream_socket::listener::listen(listening, local, options, std::move(accepted), marking);
  return low_latency::stream_socket::listener(std::move(made));
}

low_latency::datagram_socket communicator::connect_datagram(const optional<address>& local, const optional<address>& remote,
                                               const datagram_options& options, string_const_ref name) {
  const u8 marking = static_cast<u8>(type_of_service(options.traffic_class));
  auto_ptr<platform::datagram_socket> made =
      platform::datagram_socket::connect(group(name, name), local, remote, options, marking);
  return low_latency::datagram_socket(std::move(made));
}

low_latency::datagram_socket communicator::listen_datagram(const optional<address>& local, const datagram_options& options,
                                              string_const_ref name) {
  const u8 marking = static_cast<u8>(type_of_service(options.traffic_class));
  auto_ptr<platform::datagram_socket> made = platform::datagram_socket::listen(group(name, name), local, options, marking);
  return low_latency::datagram_socket(std::move(made));
}

void communicator::construct_object(background_object::holder& object, string_const_ref name) {
  const shared_ptr<socket_group_manager::shared> state = group(name, name);
  // The state goes to its own method as a shared pointer too, so the callee can keep a reference
  // to it.
  state->construct_object(state, object);
}

}  // namespace platform
}  // namespace orv::network::low_latency
