// The interfaces as Linux tells of them, in place of the IP Helper and
// remote-access calls:
// - the adapter list (GetAdaptersAddresses) is getifaddrs(): its link
//   entries give index, name, state and hardware type (SIOCGIFHWADDR for
//   links without hardware address, which getifaddrs() lists without one),
//   its address entries the unicast addresses with their prefix length
//   (from the netmask);
// - the interface row (GetIfEntry2) is the device's sysfs entry: hardware
//   type, the wireless directory, the tun driver's flags, the device type of
//   its uevent;
// - the routes (for the carrier of a VPN, which Windows finds through its
//   remote-access connection list) are an RTM_GETROUTE dump of NETLINK_ROUTE;
// - the three change notifications (interfaces, routes, unicast addresses)
//   are one NETLINK_ROUTE socket subscribed to the link, IPv4 and IPv6
//   address and IPv4 and IPv6 route groups; a full receive queue (ENOBUFS)
//   means reports were lost, which counts as a change.
#include "orv_net_interface_system.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace orv::network::interfaces {
namespace {

i32 last_error() noexcept {
  return errno != 0 ? errno : EIO;
}

// NLMSG_OK without the macro's comparison of the unsigned length with the
// signed remainder (an error under clang's -Wsign-compare).
bool message_fits(const nlmsghdr* message, int remaining) noexcept {
  return remaining >= static_cast<int>(sizeof(nlmsghdr)) && message->nlmsg_len >= sizeof(nlmsghdr) &&
         message->nlmsg_len <= static_cast<u32>(remaining);
}

// Hardware types of <linux/if_arp.h> (ARPHRD_*) the detector tells apart.
struct hardware_type {
  u32 number;
  link_medium medium;
};
constexpr hardware_type kHardwareTypes[] = {
    {1, link_medium::ethernet},     // ARPHRD_ETHER
    {512, link_medium::ppp},        // ARPHRD_PPP
    {519, link_medium::raw_ip},     // ARPHRD_RAWIP
    {768, link_medium::tunnel},     // ARPHRD_TUNNEL (ipip)
    {769, link_medium::tunnel},     // ARPHRD_TUNNEL6 (ip6tnl)
    {772, link_medium::loopback},   // ARPHRD_LOOPBACK
    {776, link_medium::tunnel},     // ARPHRD_SIT
    {778, link_medium::tunnel},     // ARPHRD_IPGRE
    {823, link_medium::tunnel},     // ARPHRD_IP6GRE
    {65534, link_medium::no_header},  // ARPHRD_NONE (tun, WireGuard)
};

link_medium medium_of(u32 number) noexcept {
  for (const hardware_type& known : kHardwareTypes) {
    if (known.number == number) return known.medium;
  }
  return link_medium::other;
}

u32 state_of(unsigned int flags) noexcept {
  u32 state = 0;
  if ((flags & IFF_UP) != 0) state |= link_state::up;
  if ((flags & IFF_RUNNING) != 0) state |= link_state::running;
  if ((flags & IFF_LOOPBACK) != 0) state |= link_state::loopback;
  if ((flags & IFF_POINTOPOINT) != 0) state |= link_state::point_to_point;
  if ((flags & IFF_MULTICAST) != 0) state |= link_state::multicast;
  return state;
}

// An address from its bytes in network order (4 or 16 of them).
address address_of(const void* bytes, size_t length) {
  address result;
  const auto* b = static_cast<const u8*>(bytes);
  if (length == 4) {
    result.ipv4 = static_cast<u32>(b[0]) << 24 | static_cast<u32>(b[1]) << 16 | static_cast<u32>(b[2]) << 8 | b[3];
  } else if (length == 16) {
    for (i32 g = 0; g < 8; ++g) result.ipv6[g] = static_cast<u16>(b[2 * g] << 8 | b[2 * g + 1]);
  }
  return result;
}

i32 prefix_of(const sockaddr* netmask) noexcept {
  if (netmask == nullptr) return 0;
  const u8* bytes;
  i32 length;
  if (netmask->sa_family == AF_INET) {
    bytes = reinterpret_cast<const u8*>(&reinterpret_cast<const sockaddr_in*>(netmask)->sin_addr);
    length = 4;
  } else if (netmask->sa_family == AF_INET6) {
    bytes = reinterpret_cast<const sockaddr_in6*>(netmask)->sin6_addr.s6_addr;
    length = 16;
  } else {
    return 0;
  }
  i32 bits = 0;
  for (i32 i = 0; i < length; ++i) bits += __builtin_popcount(bytes[i]);
  return bits;
}

system_link* find_link(array<system_link>& links, string_const_ref name) {
  for (system_link& link : links) {
    if (link.name.ref() == name) return &link;
  }
  return nullptr;
}

// The whole of a small sysfs file, without its line end; false when absent.
bool read_small_file(const string& path, string& text) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char chunk[512];
  const ssize_t got = ::read(fd, chunk, sizeof chunk);
  ::close(fd);
  if (got < 0) return false;
  i32 length = static_cast<i32>(got);
  while (length > 0 && (chunk[length - 1] == '\n' || chunk[length - 1] == ' ')) --length;
  text = string_const_ref(chunk, length);
  return true;
}

bool exists(const string& path) {
  struct stat seen;
  return ::stat(path.c_str(), &seen) == 0;
}

bool read_number(const string& path, u32& value) {
  string text;
  if (!read_small_file(path, text) || text.empty()) return false;
  return parse_uint32(text, value);
}

// A NETLINK_ROUTE socket; `groups` are the multicast groups to join.
int open_route_socket(u32 groups, i32& failure) {
  const int made = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (made < 0) {
    failure = last_error();
    return -1;
  }
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = groups;
  if (::bind(made, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    failure = last_error();
    ::close(made);
    return -1;
  }
  return made;
}

// Walks the attributes of a netlink message after its fixed header.
template <class Visit>
void for_each_attribute(const nlmsghdr* message, size_t header_length, Visit visit) {
  const i32 length = static_cast<i32>(message->nlmsg_len) - static_cast<i32>(NLMSG_LENGTH(header_length));
  if (length < 0) return;
  i32 remaining = length;
  for (const rtattr* attribute = reinterpret_cast<const rtattr*>(
           reinterpret_cast<const char*>(NLMSG_DATA(message)) + NLMSG_ALIGN(header_length));
       RTA_OK(attribute, remaining); attribute = RTA_NEXT(attribute, remaining)) {
    visit(attribute->rta_type, RTA_DATA(attribute), RTA_PAYLOAD(attribute));
  }
}

u32 u32_of(const void* data, size_t length) {
  u32 value = 0;
  if (length >= sizeof value) std::memcpy(&value, data, sizeof value);
  return value;
}

// One report of the change groups, as a change record; false for other
// messages.
bool decode_change(const nlmsghdr* message, network_change& change) {
  const u16 type = message->nlmsg_type;
  const bool deleted = type == RTM_DELLINK || type == RTM_DELADDR || type == RTM_DELROUTE;
  if (type == RTM_NEWLINK || type == RTM_DELLINK) {
    if (message->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return false;
    const auto* link = static_cast<const ifinfomsg*>(NLMSG_DATA(message));
    change.kind = network_change::interface_changed;
    change.notification_type = deleted ? 2 : 0;
    change.family = link->ifi_family;
    change.interface_index = static_cast<u32>(link->ifi_index);
    return true;
  }
  if (type == RTM_NEWADDR || type == RTM_DELADDR) {
    if (message->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return false;
    const auto* entry = static_cast<const ifaddrmsg*>(NLMSG_DATA(message));
    change.kind = network_change::address_changed;
    change.notification_type = deleted ? 2 : 1;
    change.family = entry->ifa_family;
    change.interface_index = entry->ifa_index;
    change.prefix_length = entry->ifa_prefixlen;
    bool local_seen = false;
    for_each_attribute(message, sizeof(ifaddrmsg), [&](u16 kind, const void* data, size_t length) {
      // IFA_LOCAL is the interface's own address on point-to-point links.
      if (kind == IFA_LOCAL || (kind == IFA_ADDRESS && !local_seen)) change.address = address_of(data, length);
      if (kind == IFA_LOCAL) local_seen = true;
    });
    return true;
  }
  if (type == RTM_NEWROUTE || type == RTM_DELROUTE) {
    if (message->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return false;
    const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(message));
    change.kind = network_change::route_changed;
    change.notification_type = deleted ? 2 : 1;
    change.family = route->rtm_family;
    change.prefix_length = route->rtm_dst_len;
    for_each_attribute(message, sizeof(rtmsg), [&](u16 kind, const void* data, size_t length) {
      if (kind == RTA_DST) change.address = address_of(data, length);
      if (kind == RTA_GATEWAY) change.next_hop = address_of(data, length);
      if (kind == RTA_OIF) change.interface_index = u32_of(data, length);
    });
    return true;
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Links

i32 list_links(array<system_link>& out) {
  out.clear();
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return last_error();
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr) continue;
    // IPv4 addresses may carry a label ("eth0:1"); the link is before the colon.
    string_const_ref name(entry->ifa_name);
    for (i32 i = 0; i < name.size(); ++i) {
      if (name[i] == ':') {
        name = name.sub(0, i);
        break;
      }
    }
    // A link without hardware address (tun, WireGuard) comes without one.
    const int family = entry->ifa_addr != nullptr ? entry->ifa_addr->sa_family : AF_PACKET;
    system_link* link = find_link(out, name);
    if (link == nullptr) {
      out.push_back(system_link());
      link = &out.back();
      link->name = name;
      link->index = ::if_nametoindex(link->name.c_str());
      link->state = state_of(entry->ifa_flags);
    }
    if (family == AF_PACKET) {
      link->state = state_of(entry->ifa_flags);
      if (entry->ifa_addr != nullptr) {
        const auto* packet = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
        link->index = static_cast<u32>(packet->sll_ifindex);
        link->medium = medium_of(packet->sll_hatype);
      }
    } else if (family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      link->addresses.push_back(link_address{address_of(&in->sin_addr, 4), prefix_of(entry->ifa_netmask)});
    } else if (family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      link->addresses.push_back(link_address{address_of(in6->sin6_addr.s6_addr, 16), prefix_of(entry->ifa_netmask)});
    }
  }
  ::freeifaddrs(list);
  // getifaddrs() lists the families one after the other: IPv4 addresses
  // come before IPv6 ones on every link already. Links without hardware
  // address still have a hardware type.
  int probe = -1;
  for (system_link& link : out) {
    if (link.medium != link_medium::unknown) continue;
    if (probe < 0) probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, link.name.c_str(), IFNAMSIZ - 1);
    if (probe >= 0 && ::ioctl(probe, SIOCGIFHWADDR, &request) == 0) {
      link.medium = medium_of(static_cast<u16>(request.ifr_hwaddr.sa_family));
    }
  }
  if (probe >= 0) ::close(probe);
  return 0;
}

link_facts read_link_facts(string_const_ref sysfs_root, string_const_ref name) {
  link_facts facts;
  // A name is one path component.
  if (name.empty() || name == "." || name == "..") return facts;
  for (const char c : name) {
    if (c == '/') return facts;
  }
  string entry(sysfs_root);
  entry.append("/class/net/").append(name);
  if (!exists(entry)) return facts;
  facts.found = true;
  u32 number = 0;
  if (read_number(string(entry).append("/ifindex"), number)) facts.index = static_cast<i32>(number);
  if (read_number(string(entry).append("/type"), number)) facts.medium = medium_of(number);
  facts.wireless = exists(string(entry).append("/wireless")) || exists(string(entry).append("/phy80211"));
  facts.tun = exists(string(entry).append("/tun_flags"));
  string uevent;
  if (read_small_file(string(entry).append("/uevent"), uevent)) {
    i32 at = 0;
    while (at < uevent.size()) {
      i32 end = at;
      while (end < uevent.size() && uevent[end] != '\n') ++end;
      const string_const_ref line = uevent.ref().sub(at, end - at);
      constexpr string_const_ref kDeviceType = "DEVTYPE=";
      if (line.sub(0, kDeviceType.size()) == kDeviceType) facts.device_type = line.sub(kDeviceType.size());
      at = end + 1;
    }
  }
  return facts;
}

// ---------------------------------------------------------------------------
// Routes

i32 list_default_routes(array<default_route>& out) {
  out.clear();
  i32 failure = 0;
  const int fd = open_route_socket(0, failure);
  if (fd < 0) return failure;
  struct {
    nlmsghdr header;
    rtmsg route;
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  request.header.nlmsg_type = RTM_GETROUTE;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.route.rtm_family = AF_UNSPEC;
  if (::send(fd, &request, request.header.nlmsg_len, 0) < 0) {
    failure = last_error();
    ::close(fd);
    return failure;
  }
  alignas(nlmsghdr) char buffer[16384];
  bool done = false;
  while (!done) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      failure = got < 0 ? last_error() : EIO;
      break;
    }
    int remaining = static_cast<int>(got);
    for (const nlmsghdr* message = reinterpret_cast<const nlmsghdr*>(buffer); message_fits(message, remaining);
         message = NLMSG_NEXT(message, remaining)) {
      if (message->nlmsg_type == NLMSG_DONE) {
        done = true;
        break;
      }
      if (message->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
        failure = error->error != 0 ? -error->error : EIO;
        done = true;
        break;
      }
      if (message->nlmsg_type != RTM_NEWROUTE || message->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) continue;
      const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(message));
      if (route->rtm_dst_len != 0 || route->rtm_type != RTN_UNICAST) continue;
      u32 table = route->rtm_table;
      default_route found;
      bool has_interface = false;
      for_each_attribute(message, sizeof(rtmsg), [&](u16 kind, const void* data, size_t length) {
        if (kind == RTA_TABLE) table = u32_of(data, length);
        if (kind == RTA_PRIORITY) found.metric = u32_of(data, length);
        if (kind == RTA_OIF) {
          found.interface_index = u32_of(data, length);
          has_interface = true;
        }
      });
      if (table == RT_TABLE_MAIN && has_interface) out.push_back(found);
    }
  }
  ::close(fd);
  return done ? failure : (failure != 0 ? failure : EIO);
}

// ---------------------------------------------------------------------------
// Change reports

change_watch::~change_watch() {
  if (socket_ >= 0) ::close(socket_);
  if (wake_up_ >= 0) ::close(wake_up_);
}

i32 change_watch::open() {
  if (socket_ >= 0) return 0;
  i32 failure = 0;
  if (wake_up_ < 0) {
    wake_up_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_up_ < 0) return last_error();
  }
  socket_ = open_route_socket(RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE |
                                  RTMGRP_IPV6_ROUTE,
                              failure);
  return socket_ >= 0 ? 0 : failure;
}

bool change_watch::wait(array<network_change>& changes, i32& failure) {
  failure = 0;
  pollfd watched[2] = {{wake_up_, POLLIN, 0}, {socket_, POLLIN, 0}};
  while (true) {
    const int ready = ::poll(watched, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      failure = last_error();
      return false;
    }
    if ((watched[0].revents & POLLIN) != 0) return false;
    if ((watched[1].revents & (POLLIN | POLLERR)) != 0) break;
  }
  alignas(nlmsghdr) char buffer[16384];
  while (true) {
    const ssize_t got = ::recv(socket_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == ENOBUFS) {
      network_change lost;
      lost.kind = network_change::changes_lost;
      changes.push_back(std::move(lost));
      continue;
    }
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (got <= 0) {
      failure = got < 0 ? last_error() : EIO;
      return false;
    }
    int remaining = static_cast<int>(got);
    for (const nlmsghdr* message = reinterpret_cast<const nlmsghdr*>(buffer); message_fits(message, remaining);
         message = NLMSG_NEXT(message, remaining)) {
      network_change change;
      if (decode_change(message, change)) changes.push_back(std::move(change));
    }
  }
}

void change_watch::stop() {
  if (wake_up_ < 0) return;
  const u64 one = 1;
  (void)::write(wake_up_, &one, sizeof one);
}

}  // namespace orv::network::interfaces
