/*
 * Lists the system's links and addresses, finds the local address towards a peer and turns the
 * system's network reports into one message for the owner. Listing joins what the system says of a
 * link with its facts from sysfs to classify it, then gives VPNs and tunnels a carrier taken from
 * the default routes. Change reports travel from a watch thread, which logs and posts, to the loop
 * thread, where a settling delay merges bursts before the armed message goes out. Both threads use
 * the watch object, so its thread must be stopped and joined before it is freed.
 */
#include "orv_net_interface_detector_platform.h"

#include <utility>

#include "orv_format.h"
#include "orv_incident.h"
#include "orv_message_loop.h"
#include "orv_net_socket_error.h"
#include "orv_net_system_socket.h"
#include "orv_win_error.h"

namespace orv::network {
namespace {

namespace os = win::network;
using interfaces::link_medium;

constexpr const char* kEnumerateFunction = "orv::network::interface_detector::do_get_all_interfaces";
constexpr const char* kLocalAddressFunction = "orv::network::interface_detector::get_local_address_from_socket";
constexpr const char* kEnableFunction = "orv::network::interface_detector::do_enable_notify_network_parameters_changed";

// Where the route of "anywhere" leads: addresses of a public DNS service
// (Quad9). Only a route is looked up; nothing is sent to them.
constexpr u32 kIpv4ProbeTarget = 0x09090909;                        // 9.9.9.9
constexpr u16 kIpv6ProbeTarget[8] = {0x2620, 0x00FE, 0, 0, 0, 0, 0, 0x00FE};  // 2620:fe::fe

bool is_loopback_address(const address& a) noexcept {
  if ((a.ipv4 >> 24) == 127) return true;
  for (i32 g = 0; g < 7; ++g) {
    if (a.ipv6[g] != 0) return false;
  }
  return a.ipv6[7] == 1;
}

bool is_virtual(interface_kind kind) noexcept {
  return kind == interface_kind::vpn || kind == interface_kind::tunnel;
}

void report_local_address_failure(const char* message, const address& remote, i32 error_number) {
  if (auto log = incident::debug(ORV_HERE)) {
    log.append_message(kLocalAddressFunction).append_message(message);
    incident::set_address_attribute(log, "Remote Address", remote);
    log.set_error_attribute("Error", error_value{error_number, &posix::error::domain()});
  }
}

string_const_ref notification_type_name(u32 type) noexcept {
  static constexpr const char* kNames[] = {"Parameter Change", "Addition", "Deletion", "Initial Notification"};
  return name_in(kNames, type);
}

// What the watch thread says of one report (Debug).
void report_change(const interfaces::network_change& change) {
  using interfaces::network_change;
  auto log = incident::debug(ORV_HERE);
  if (!log) return;
  switch (change.kind) {
    case network_change::interface_changed:
      log.append_message("orv::network::interface_detector::ip_interface_changed");
      log.set_attribute("Notification Type", notification_type_name(change.notification_type));
      log.set_uint_attribute("Address Family", change.family);
      break;
    case network_change::route_changed:
      log.append_message("orv::network::interface_detector::route_changed");
      log.set_attribute("Notification Type", notification_type_name(change.notification_type));
      log.set_string_attribute("Destination Prefix",
                               format("%{}/%{}", change.address.format(), change.prefix_length));
      incident::set_address_attribute(log, "Next Hop", change.next_hop);
      break;
    case network_change::address_changed:
      log.append_message("orv::network::interface_detector::unicast_ip_address_changed");
      log.set_attribute("Notification Type", notification_type_name(change.notification_type));
      incident::set_address_attribute(log, "Address", change.address);
      break;
    case network_change::changes_lost:
      log.append_message("orv::network::interface_detector::notifications_lost");
      return;
  }
  log.set_uint_attribute("Interface Index", change.interface_index);
}

}  // namespace

// The order of the tests decides. Wi-Fi links usually present an Ethernet medium, so the test for
// cable comes late, and a link with `tun` set becomes vpn even when its medium is Ethernet. A raw
// IP link is taken as cellular before the VPN tests. A link that matches nothing is unspecified.
interface_kind classify_link(const interfaces::link_facts& facts) noexcept {
  const string_const_ref type = facts.device_type.ref();
  if (facts.medium == link_medium::loopback) return interface_kind::loopback;
  if (facts.wireless || type == "wlan") return interface_kind::wifi;
  if (type == "wwan" || facts.medium == link_medium::raw_ip) return interface_kind::cellular;
  if (facts.medium == link_medium::ppp || facts.medium == link_medium::no_header || facts.tun || type == "wireguard") {
    return interface_kind::vpn;
  }
  if (facts.medium == link_medium::tunnel) return interface_kind::tunnel;
  if (facts.medium == link_medium::ethernet) return interface_kind::cable;
  return interface_kind::unspecified;
}

// ---------------------------------------------------------------------------
// The watch thread

// Receives the system's reports until stopped; logs each and posts one
// message per batch to the loop.
struct interface_detector::watch_thread {
  // `watch` is a plain pointer, so its owner must join this thread before freeing it. The detector
  // itself is reached only through the loop, by way of the weak handle.
  static void run(interfaces::change_watch* watch, shared_ptr<message::dispatcher::multi_thread_context> loop,
                  weak_ptr<interface_detector*> detector) {
    array<interfaces::network_change> changes;
    i32 failure = 0;
    while (watch->wait(changes, failure)) {
      if (changes.empty()) continue;
      for (const interfaces::network_change& change : changes) report_change(change);
      changes.clear();
      // One message goes out per batch, however many changes it holds. The weak handle is locked
      // when the message runs on the loop, so one that arrives after the destructor dropped self_
      // does nothing.
      loop->post(make_fun_message(ORV_HERE, [detector] {
        const shared_ptr<interface_detector*> alive = detector.lock();
        if (alive) (*alive)->post_network_parameters_changed_from_main_thread();
      }));
    }
    if (failure == 0) return;
    if (auto log = incident::error(ORV_HERE)) {
      log.append_message("orv::network::interface_detector::watch").append_message("\npoll() failed.");
      log.set_error_attribute("Error Code", error_value{failure, &posix::error::domain()});
    }
  }
};

// ---------------------------------------------------------------------------
// The detector

interface_detector::interface_detector(string_const_ref sysfs_root)
    : self_(make_shared<interface_detector*>(this)),
      loop_context_(message_loop::multi_thread_context()),
      sysfs_root_(sysfs_root) {}

// The order matters: joining first means no further batch can be posted, dropping self_ turns
// messages already queued into no-ops, and then the settling delay, whose message holds a plain
// `this`, and the notifier are cancelled.
interface_detector::~interface_detector() {
  if (watch_) {
    watch_->stop();
    watcher_.join();
    watch_.reset();
  }
  loop_context_.reset();
  self_.reset();
  settle_.cancel();
  change_notifier_.cancel();
}

void interface_detector::do_get_all_interfaces(array<interface_info>& out) {
  out.clear();
  array<interfaces::system_link> links;
  if (interfaces::list_links(links) != 0) return;
  // Runs parallel to `links`, with one entry per link even when the link has no address, so that
  // kinds[i] below describes links[i].
  array<interface_kind> kinds;
  for (const interfaces::system_link& link : links) {
    interfaces::link_facts facts = interfaces::read_link_facts(sysfs_root_, link.name);
    // An entry of another network namespace (same name, other index) says
    // nothing of this link.
    if (!facts.found || (facts.index != 0 && static_cast<u32>(facts.index) != link.index)) {
      facts = interfaces::link_facts();
    }
    // Discarded or incomplete facts fall back on the medium of the listing itself, so a link
    // without a usable sysfs entry can still be classified, Ethernet as cable for example.
    if (facts.medium == link_medium::unknown) facts.medium = link.medium;
    const interface_kind kind = classify_link(facts);
    kinds.push_back(kind);
    u32 flags = 0;
    // Both bits are required: a cable port that is switched on but has no carrier is up without
    // running and must not count as active.
    const u32 operational = interfaces::link_state::up | interfaces::link_state::running;
    if ((link.state & operational) == operational) flags |= interface_flags::up;
    if (kind == interface_kind::vpn) flags |= interface_flags::point_to_point;
    if ((link.state & interfaces::link_state::multicast) != 0) flags |= interface_flags::multicast;
    for (const interfaces::link_address& entry : link.addresses) {
      interface_info record;
      record.name = link.name;
      record.address = entry.address;
      record.prefix_length = entry.prefix_length;
      record.kind = kind;
      record.flags = flags;
      if (kind == interface_kind::loopback || is_loopback_address(entry.address)) {
        record.flags |= interface_flags::loopback;
      }
      out.push_back(std::move(record));
    }
  }

  // The carrier of VPNs and tunnels: the link of the best default route
  // that is neither.
  bool any_virtual = false;
  for (const interface_info& record : out) any_virtual = any_virtual || is_virtual(record.kind);
  array<interfaces::default_route> routes;
  if (any_virtual && interfaces::list_default_routes(routes) == 0) {
    interface_kind carrier = interface_kind::unspecified;
    u32 best_metric = 0;
    bool found = false;
    for (const interfaces::default_route& route : routes) {
      for (i32 i = 0; i < links.size(); ++i) {
        // Keeps the lowest metric: Wi-Fi at 600 followed by cable at 100 gives cable, and an equal
        // metric does not replace the earlier route. Links of unspecified kind are passed over,
        // since they would say nothing about the carrier.
        if (links[i].index != route.interface_index || is_virtual(kinds[i]) ||
            kinds[i] == interface_kind::unspecified || (found && route.metric >= best_metric)) {
          continue;
        }
        carrier = kinds[i];
        best_metric = route.metric;
        found = true;
      }
    }
    for (interface_info& record : out) {
      if (is_virtual(record.kind)) record.underlying_kind = carrier;
    }
  }

  if (auto log = incident::debug(ORV_HERE)) {
    log.append_message(kEnumerateFunction);
    string text;
    log.set_string_attribute("Discovered Interfaces", format_interfaces(out, text));
  }
}

address interface_detector::get_local_address(const address& remote) {
  return get_local_address_from_socket(remote);
}

// Connecting a UDP socket sends nothing but makes the system pick a route and with it a source
// address, which is then read back. A failure that no retry mends yields an empty address.
address interface_detector::get_local_address_from_socket(const address& remote) {
  address result;
  os::socket_handle socket = os::invalid_socket;
  bool has_ipv4_header = false;
  i32 failed = os::open_datagram_socket(os::socket_family::dual_stack, false, socket, has_ipv4_header);
  if (failed == 0) failed = os::set_dual_stack(socket, true);
  if (failed != 0) {
    report_local_address_failure("\nFailed to create UDP socket.", remote, failed);
    os::close_socket(socket);
    return result;
  }
  address target = remote;
  if (target.port == 0) target.port = kDefaultProbePort;
  // Only an empty remote is replaced by the probe targets. For a given remote a failed connect is
  // final, because another target could leave by a different interface.
  const bool default_target = target.ipv4 == 0 && !target.has_ipv6();
  if (default_target) target.ipv4 = kIpv4ProbeTarget;
  failed = os::connect_socket(socket, os::sockaddr_from_ipv6(target));
  if (failed != 0) {
    report_local_address_failure("\nFailed to connect UDP socket.", remote, failed);
    if (default_target) {
      // The IPv4 part is cleared so that the second attempt is purely IPv6, as a network without
      // IPv4 needs. `failed` takes the new result, so success here leads on to reading the local
      // address.
      target.ipv4 = 0;
      for (i32 g = 0; g < 8; ++g) target.ipv6[g] = kIpv6ProbeTarget[g];
      failed = os::connect_socket(socket, os::sockaddr_from_ipv6(target));
      if (failed != 0) report_local_address_failure("\nFailed to connect UDP socket.", remote, failed);
    }
  }
  if (failed == 0) {
    sockaddr_storage local;
    failed = os::local_address(socket, local);
    if (failed != 0) {
      report_local_address_failure("\nFailed to obtain UDP socket local address.", remote, failed);
    } else {
      result = os::address_from_sockaddr(local);
      // The port belongs to the temporary socket closed below and means nothing to the caller.
      result.port = 0;
    }
  }
  os::close_socket(socket);
  return result;
}

bool interface_detector::is_notify_network_parameters_changed_enabled() {
  return static_cast<bool>(watch_);
}

void interface_detector::do_enable_notify_network_parameters_changed(bool enable) {
  if (enable && !watch_) {
    auto_ptr<interfaces::change_watch> watch = make_auto<interfaces::change_watch>();
    const i32 failed = watch->open();
    if (failed != 0) {
      if (auto log = incident::error(ORV_HERE)) {
        log.append_message(kEnableFunction).append_message("\nsocket(AF_NETLINK, NETLINK_ROUTE) failed.");
        log.set_error_attribute("Error Code", error_value{failed, &posix::error::domain()});
      }
    } else {
      watcher_ = orv::thread(orv::thread::try_begin(&watch_thread::run, watch.get(), loop_context_,
                                                    weak_ptr<interface_detector*>(self_)),
                             ORV_HERE);
      // Stored only after a successful open, so that a failed one leaves notification off and a
      // later call can try again. The thread already holds the plain pointer; moving the owner
      // does not move the object.
      watch_ = std::move(watch);
    }
  } else if (!enable && watch_) {
    watch_->stop();
    watcher_.join();
    watch_.reset();
  }
  if (auto log = incident::debug(ORV_HERE)) {
    // One system watch serves interfaces, routes and addresses alike.
    const char* watching = watch_ ? "Yes" : "No";
    log.append_message(kEnableFunction);
    log.set_attribute("Enable", enable ? "Yes" : "No");
    log.set_attribute("Monitoring Ip Interface Changes", watching);
    log.set_attribute("Monitoring Route Changes", watching);
    log.set_attribute("Monitoring Unicast Ip Address Changes", watching);
  }
}

void interface_detector::set_network_parameters_changed_message(auto_ptr<message>&& armed) {
  change_notifier_.set_pending(std::move(armed));
}

void interface_detector::cancel_network_parameters_changed_message() {
  change_notifier_.cancel();
}

void interface_detector::post_network_parameters_changed_from_main_thread() {
  // Each batch restarts the delay, so a run of changes ends in one post, kSettleMs after the last
  // batch: with batches at 0 and at half the delay, it goes out at one and a half delays.
  settle_.cancel_all();
  settle_.post_after(make_fun_message(ORV_HERE, [this] { change_notifier_.post(); }), kSettleMs);
}

}  // namespace orv::network
