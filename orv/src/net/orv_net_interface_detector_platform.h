// orv_net_interface_detector_platform.h: `orv::network::interface_detector`,
// the interface detector of this machine (orv_net_interface_detector.h).
//
// Listing: one record per address of every link, links in the system's
// order, IPv4 addresses before IPv6 ones. A record's kind comes from
// classify_link() over what the system says of the device; `up` means
// switched on and operational, `multicast` that the link supports it,
// `point_to_point` that it is a VPN, `loopback` a loopback link or address.
// A VPN or tunnel record's underlying kind is the kind of the link that
// carries the default route of lowest metric among the links that are
// neither VPNs nor tunnels. Each listing is logged (Debug, "Discovered
// Interfaces").
//
// Local address: the system's choice of source address towards the remote
// address (port 5060 when it has none), found by connecting an unbound UDP
// socket, which sends nothing. With an empty remote address it asks for the
// route to a public DNS service, over IPv4, else IPv6.
//
// Change notification: while enabled, a thread of the detector receives
// the system's reports of link, address and route changes; it only logs
// each one and posts to the loop. There each report restarts a wait of
// kSettleMs, and when a wait ends the armed message is posted once. So a
// burst of changes gives one message, kSettleMs after its last report
// reached the loop; a report while nothing is armed is not remembered.
// Owns: the watch thread (stopped and joined by disabling and by the
//   destructor), the armed message and the settle messages it posted.
// Thread: loop-bound (the process message loop); the watch thread touches
//   nothing but its system handles and the loop's thread-safe post.
// Errors: see orv_net_interface_detector.h; a failure to watch is an Error
//   incident and leaves notification off.
#pragma once

#include "orv_auto_ptr.h"
#include "orv_message.h"
#include "orv_net_interface_detector.h"
#include "orv_net_interface_system.h"
#include "orv_string.h"
#include "orv_thread.h"

namespace orv::network {

// The kind of a link from the facts about its device:
//   loopback medium -> loopback; a wireless device or device type "wlan" ->
//   wifi; device type "wwan" or a raw-IP medium -> cellular; a PPP medium,
//   a link without header (tun, WireGuard), a tun/tap device or device type
//   "wireguard" -> vpn; an IP-in-IP, GRE or 6in4 medium -> tunnel; other
//   Ethernet -> cable; else unspecified.
interface_kind classify_link(const interfaces::link_facts& facts) noexcept;

class interface_detector final : public interface_detector_base {
 public:
  static constexpr u32 kSettleMs = 250;
  // The port asked for when the remote address has none.
  static constexpr u16 kDefaultProbePort = 5060;

  // Device facts are read under `sysfs_root` ("/sys"; tests give a fake
  // tree).
  explicit interface_detector(string_const_ref sysfs_root = "/sys");
  ~interface_detector() override;

  void do_get_all_interfaces(array<interface_info>& out) override;
  address get_local_address(const address& remote) override;
  bool is_notify_network_parameters_changed_enabled() override;
  void do_enable_notify_network_parameters_changed(bool enable) override;
  void set_network_parameters_changed_message(auto_ptr<message>&& armed) override;
  void cancel_network_parameters_changed_message() override;

  // The local address towards `remote` as the system chooses it; empty
  // (and a Debug incident) when it cannot tell.
  static address get_local_address_from_socket(const address& remote);

 private:
  struct watch_thread;

  // On the loop: a report arrived; (re)starts the settle wait.
  void post_network_parameters_changed_from_main_thread();

  notifier change_notifier_;  // holds the armed message
  notifier settle_;           // the kSettleMs waits
  // Reports leaving the watch thread hold a weak reference to this cell.
  shared_ptr<interface_detector*> self_;
  shared_ptr<message::dispatcher::multi_thread_context> loop_context_;
  auto_ptr<interfaces::change_watch> watch_;
  orv::thread watcher_;
  string sysfs_root_;
};

}  // namespace orv::network
