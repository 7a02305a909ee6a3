// orv_net_interface_detector.h: the machine's network interfaces as the
// rest of the system sees them: one `interface_info` record per interface
// address with the interface's kind (Wi-Fi, cellular, cable, VPN, ...) and
// state; the abstract detector that lists them, finds the local address
// towards a peer and announces network changes; and the pure functions over
// records: kind names and keys, text forms for logs, lookup by address, the
// choice of bind addresses by allowed kinds and the ordering of interfaces
// by a kind preference list.
//
// Change notification contract (the communicator relies on it):
//   1. the owner switches notification on
//      (do_enable_notify_network_parameters_changed(true)) and arms it with
//      set_network_parameters_changed_message();
//   2. after the configuration changed and settled, the detector posts the
//      armed message once, on the loop thread; posting consumes it: nothing
//      more is posted until the owner arms again;
//   3. switching off stops the system's notifications; the owner also calls
//      cancel_network_parameters_changed_message() so that nothing queued
//      arrives afterwards.
// Thread: the record functions are pure (any thread); a detector is
//   loop-bound.
// Errors: none thrown beyond memory; a detector that cannot tell answers
//   with an empty list or an empty address.
#pragma once

#include "orv_array.h"
#include "orv_auto_ptr.h"
#include "orv_message.h"
#include "orv_net_address.h"
#include "orv_optional.h"
#include "orv_string.h"
#include "orv_types.h"

namespace orv::network {

enum class interface_kind : u32 {
  unspecified = 0,
  loopback = 1,
  wifi = 2,
  access_point = 3,
  cellular = 4,
  cable = 5,
  vpn = 6,
  tunnel = 7,
};

// Display texts "Unspecified", "Loopback", "Wi-Fi", "Access Point",
// "Cellular", "Cable", "VPN", "Tunnel"; "!!!" for other values.
string_const_ref interface_kind_name(interface_kind kind) noexcept;
string& interface_kind_name(interface_kind kind, string& out);
// Keys (settings) "unspecified", "loopback", "wifi", "ap", "cellular",
// "cable", "vpn", "tunnel"; "unspecified" for other values.
string_const_ref interface_kind_key(interface_kind kind) noexcept;
// Matches the keys ignoring ASCII case; false (kind unchanged) otherwise.
[[nodiscard]] bool parse_interface_kind(string_const_ref text, interface_kind& kind) noexcept;

// Bits of interface_info::flags; the words are those of the record's text.
struct interface_flags {
  static constexpr u32 up = 0x1;              // "up": operational
  static constexpr u32 loopback = 0x2;        // "loopback": a loopback address or interface
  static constexpr u32 point_to_point = 0x4;  // "point-to-point": a VPN
  static constexpr u32 multicast = 0x8;       // "multicast"
};

// One address of one interface (an interface with two addresses gives two
// records).
struct interface_info {
  string name;                    // the interface's name, UTF-8
  orv::network::address address;  // host name, port and certificate name stay empty
  i32 prefix_length = 0;          // on-link prefix length in bits
  interface_kind kind = interface_kind::unspecified;
  // For a vpn or tunnel record: the kind of the interface that carries it,
  // when known; else unspecified.
  interface_kind underlying_kind = interface_kind::unspecified;
  u32 flags = 0;

  // Appends "name (ip/prefix Kind UnderlyingKind flag,words)".
  string& format(string& out) const;
  // "name [ip]".
  string format_brief() const;
};

// Appends each record's line followed by "\n".
string& format_interfaces(const array<interface_info>& interfaces, string& out);
// The first record whose IPv4 part equals the query's non-zero IPv4 part, or
// whose IPv6 part equals the query's specified IPv6 part; null when none.
const interface_info* find_interface_by_address(const array<interface_info>& interfaces, const address& query);

class interface_detector_base : noncopyable {
 public:
  virtual ~interface_detector_base() = default;

  // Every address of every interface, active or not (`out` is cleared
  // first).
  virtual void do_get_all_interfaces(array<interface_info>& out) = 0;
  // The records with the `up` flag, in the same order.
  virtual void get_active_interfaces(array<interface_info>& out);
  // The local address the system would use towards `remote`; empty when
  // it cannot tell.
  virtual address get_local_address(const address& remote) = 0;
  // The active record that holds the local address towards `remote`; empty
  // when no interface is up (the local address is then not asked for) or
  // none holds it.
  virtual optional<interface_info> get_default_interface(const address& remote);
  virtual bool is_notify_network_parameters_changed_enabled() = 0;
  virtual void do_enable_notify_network_parameters_changed(bool enable) = 0;
  // The message to post on the next change, replacing (and deleting) any
  // message set before.
  virtual void set_network_parameters_changed_message(auto_ptr<message>&& armed) = 0;
  // Cancels change messages already queued and deletes the armed one.
  virtual void cancel_network_parameters_changed_message() = 0;

  // The default interface's underlying kind when known, else its kind;
  // empty when there is no default interface. With an empty remote address
  // this classifies the current network.
  optional<interface_kind> get_default_interface_kind(const address& remote);

 protected:
  interface_detector_base() = default;
};

// The local addresses to bind for `bind` (a copy of it with each chosen
// interface's IP put in) when only interfaces of the `allowed` kinds may be
// used:
//   - no allowed kinds: `bind` itself, always (true);
//   - `bind` has an IP: itself when an interface holds that IP and its kind
//     is allowed, else false;
//   - otherwise every interface address, allowed kinds in list order, that
//     is up, not link-local, not loopback and of the remote's family (any
//     family for an empty remote); false when there is none.
// `out` is cleared first. The detector form lists all interfaces of the
// detector.
[[nodiscard]] bool select_bind_addresses(const array<interface_kind>& allowed, array<address>& out,
                                         const address& bind, const address& remote,
                                         const array<interface_info>& interfaces);
[[nodiscard]] bool select_bind_addresses(const array<interface_kind>& allowed, array<address>& out,
                                         const address& bind, const address& remote,
                                         interface_detector_base& detector);

// Keeps the records that media may use and orders them by preference: a
// record stays when its kind is allowed, its effective kind is allowed (a
// vpn or tunnel record counts as the kind shared by every active physical
// interface, when they all share one) and it has the hint's family (any for
// an empty hint). The kept records are ordered by the position of their
// kind in `allowed` (equal kinds in no particular order).
void filter_interfaces_by_kind(const array<interface_kind>& allowed, array<interface_info>& interfaces,
                               const address& family_hint);

}  // namespace orv::network
