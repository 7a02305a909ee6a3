// orv_net_interface_system.h: what the operating system tells about its
// network interfaces, as the interface detector
// (orv_net_interface_detector_platform.h) reads it: the links with their
// state and addresses, facts about each link's device (medium, wireless,
// tunnel driver, device type), the default routes, and a watch that reports
// every change of links, addresses and routes.
// Thread: the functions are reentrant and keep no state; a change_watch is
//   waited on by one thread, stop() may be called from any.
// Errors: the calls return 0 or the errno value of the failure.
#pragma once

#include "orv_array.h"
#include "orv_net_address.h"
#include "orv_string.h"
#include "orv_types.h"

namespace orv::network::interfaces {

// What a link's hardware type says of it.
enum class link_medium : u8 {
  unknown,
  other,
  loopback,
  ethernet,
  ppp,
  tunnel,     // IPv4 or IPv6 in IP, GRE, 6in4
  raw_ip,     // a modem handing over bare IP packets
  no_header,  // a device without link header: tun, WireGuard
};

// State bits of a link.
struct link_state {
  static constexpr u32 up = 0x1;       // switched on by its administrator
  static constexpr u32 running = 0x2;  // operational (carrier present)
  static constexpr u32 loopback = 0x4;
  static constexpr u32 point_to_point = 0x8;
  static constexpr u32 multicast = 0x10;
};

struct link_address {
  orv::network::address address;
  i32 prefix_length = 0;
};

struct system_link {
  u32 index = 0;
  string name;
  u32 state = 0;  // link_state bits
  link_medium medium = link_medium::unknown;
  array<link_address> addresses;  // IPv4 ones first, each family in the system's order
};

// Every link, in the system's order (also links without addresses).
i32 list_links(array<system_link>& out);

// What the device's entry under `<sysfs_root>/class/net/<name>` says.
struct link_facts {
  bool found = false;  // the entry exists
  i32 index = 0;       // its interface index (0: unknown)
  link_medium medium = link_medium::unknown;
  bool wireless = false;  // a Wi-Fi device
  bool tun = false;       // a tun or tap device
  string device_type;     // DEVTYPE of the device ("wlan", "wwan", "wireguard", ...); may be empty
};
link_facts read_link_facts(string_const_ref sysfs_root, string_const_ref name);

// A route to everywhere (0.0.0.0/0 or ::/0) of the main table.
struct default_route {
  u32 interface_index = 0;
  u32 metric = 0;
};
i32 list_default_routes(array<default_route>& out);

// One change the system reported.
struct network_change {
  enum kind_type : u8 {
    interface_changed,
    route_changed,
    address_changed,
    changes_lost,  // the system dropped reports (its queue was full)
  };
  kind_type kind = interface_changed;
  u32 notification_type = 0;  // 0 parameter change, 1 addition, 2 deletion
  u32 family = 0;             // the system's address family number
  orv::network::address address;  // the unicast address, or a route's destination
  i32 prefix_length = 0;          // a route's destination prefix
  orv::network::address next_hop;
  u32 interface_index = 0;
};

class change_watch : noncopyable {
 public:
  change_watch() = default;
  ~change_watch();

  // Starts receiving reports of link, address and route changes.
  i32 open();
  bool is_open() const noexcept { return socket_ >= 0; }
  // Waits for reports and appends them; false after stop() (or when the
  // wait failed: `failure` then holds the errno value).
  bool wait(array<network_change>& changes, i32& failure);
  // Ends a wait in progress and every later one.
  void stop();

 private:
  int socket_ = -1;
  int wake_up_ = -1;
};

}  // namespace orv::network::interfaces
