/*
 * Turns interface records into text, looks them up by address, and chooses or orders them by a
 * list of allowed kinds. The record functions work on the arrays the caller passes in and keep no
 * state between calls. A concrete detector supplies the full listing and the local address towards
 * a peer; the base class narrows that listing to active records, finds the local address among
 * them and derives the default interface and its kind. Position in the allowed list is the
 * preference, both for bind addresses and for the sorted records.
 */
#include "orv_net_interface_detector.h"

#include <utility>

#include "orv_format.h"

namespace orv::network {
namespace {

struct kind_texts {
  const char* name;
  const char* key;
};
// Indexed by the value of interface_kind, so the entries must stay in the enumeration's order;
// parse_interface_kind casts a matching index straight back to the enumeration.
constexpr kind_texts kKinds[] = {
    {"Unspecified", "unspecified"}, {"Loopback", "loopback"}, {"Wi-Fi", "wifi"},   {"Access Point", "ap"},
    {"Cellular", "cellular"},       {"Cable", "cable"},       {"VPN", "vpn"},      {"Tunnel", "tunnel"},
};
constexpr i32 kKindCount = static_cast<i32>(sizeof kKinds / sizeof kKinds[0]);

bool is_ipv6_loopback(const ipv6_groups& groups) noexcept {
  for (i32 g = 0; g < 7; ++g) {
    if (groups[g] != 0) return false;
  }
  return groups[7] == 1;
}

bool is_empty(const address& a) noexcept {
  return a.host_name.empty() && a.ipv4 == 0 && !a.has_ipv6();
}

// An IPv4 address in `ipv4_net` whose IPv6 part is unset or passes
// `ipv6_test`, or no IPv4 address and an IPv6 part that passes it.
template <class Ipv6Test>
bool is_address_of(const address& a, u32 ipv4_mask, u32 ipv4_net, Ipv6Test ipv6_test) noexcept {
  if (a.ipv4 != 0) return (a.ipv4 & ipv4_mask) == ipv4_net && (!a.has_ipv6() || ipv6_test(a.ipv6));
  return a.has_ipv6() && ipv6_test(a.ipv6);
}

bool is_link_local(const address& a) noexcept {
  return is_address_of(a, 0xFFFF0000u, 0xA9FE0000u, [](const ipv6_groups& g) { return is_link_local_ipv6(g); });
}

bool is_loopback(const address& a) noexcept {
  return is_address_of(a, 0xFF000000u, 0x7F000000u, [](const ipv6_groups& g) { return is_ipv6_loopback(g); });
}

// The record has the family of `other` (any family when `other` is empty).
bool fits_family(const interface_info& record, const address& other) noexcept {
  if (other.ipv4 != 0) return record.address.ipv4 != 0;
  if (other.has_ipv6()) return record.address.has_ipv6();
  return true;
}

bool contains(const array<interface_kind>& kinds, interface_kind kind) noexcept {
  for (const interface_kind k : kinds) {
    if (k == kind) return true;
  }
  return false;
}

i32 rank_of(const array<interface_kind>& kinds, interface_kind kind) noexcept {
  for (i32 i = 0; i < kinds.size(); ++i) {
    if (kinds[i] == kind) return i;
  }
  return kinds.size();
}

bool is_virtual(interface_kind kind) noexcept {
  return kind == interface_kind::vpn || kind == interface_kind::tunnel;
}

}  // namespace

// ---------------------------------------------------------------------------
// Kinds

string_const_ref interface_kind_name(interface_kind kind) noexcept {
  const u32 value = static_cast<u32>(kind);
  return value < static_cast<u32>(kKindCount) ? string_const_ref(kKinds[value].name) : string_const_ref("!!!");
}

string& interface_kind_name(interface_kind kind, string& out) {
  return out.append(interface_kind_name(kind));
}

string_const_ref interface_kind_key(interface_kind kind) noexcept {
  const u32 value = static_cast<u32>(kind);
  return string_const_ref(kKinds[value < static_cast<u32>(kKindCount) ? value : 0].key);
}

bool parse_interface_kind(string_const_ref text, interface_kind& kind) noexcept {
  for (i32 i = 0; i < kKindCount; ++i) {
    if (!string::equals_nocase(text, kKinds[i].key)) continue;
    kind = static_cast<interface_kind>(i);
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Records

string& interface_info::format(string& out) const {
  string words;
  static constexpr struct {
    u32 bit;
    const char* word;
  } kWords[] = {{interface_flags::up, "up"},
                {interface_flags::loopback, "loopback"},
                {interface_flags::point_to_point, "point-to-point"},
                {interface_flags::multicast, "multicast"}};
  for (const auto& w : kWords) {
    // Flags 0x9 (up and multicast) give "up,multicast"; the comma goes in only once a word is
    // present, and no flags leave the text empty.
    if ((flags & w.bit) == 0) continue;
    if (!words.empty()) words.append(",");
    words.append(w.word);
  }
  return out.append_format("%{} (%{}/%{d} %{} %{} %{})", name, address.ip_text(), prefix_length,
                           interface_kind_name(kind), interface_kind_name(underlying_kind), words);
}

string interface_info::format_brief() const {
  return orv::format("%{} [%{}]", name, address.ip_text());
}

string& format_interfaces(const array<interface_info>& interfaces, string& out) {
  for (const interface_info& record : interfaces) record.format(out).append("\n");
  return out;
}

const interface_info* find_interface_by_address(const array<interface_info>& interfaces, const address& query) {
  for (const interface_info& record : interfaces) {
    // Both tests need a part set in the query, so an empty query matches nothing rather than the
    // first record whose part is also unset.
    if (query.ipv4 != 0 && query.ipv4 == record.address.ipv4) return &record;
    if (query.has_ipv6() && equal_ipv6(query.ipv6, record.address.ipv6)) return &record;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// The detector's own operations

void interface_detector_base::get_active_interfaces(array<interface_info>& out) {
  do_get_all_interfaces(out);
  // Compacts in place: `kept` is the next slot to fill and never passes `i`, so the order survives
  // and no unread record is overwritten. The test before the move avoids moving a record onto
  // itself.
  i32 kept = 0;
  for (i32 i = 0; i < out.size(); ++i) {
    if ((out[i].flags & interface_flags::up) == 0) continue;
    if (kept != i) out[kept] = std::move(out[i]);
    ++kept;
  }
  out.pop_back_n(out.size() - kept);
}

optional<interface_info> interface_detector_base::get_default_interface(const address& remote) {
  array<interface_info> active;
  get_active_interfaces(active);
  if (active.empty()) return {};
  const address local = get_local_address(remote);
  const interface_info* found = find_interface_by_address(active, local);
  if (found == nullptr) return {};
  return optional<interface_info>(*found);
}

optional<interface_kind> interface_detector_base::get_default_interface_kind(const address& remote) {
  const optional<interface_info> found = get_default_interface(remote);
  if (!found.has_value()) return {};
  // A VPN known to be carried by Wi-Fi is reported as wifi; with an unknown carrier it stays vpn.
  return optional<interface_kind>(found->underlying_kind != interface_kind::unspecified ? found->underlying_kind
                                                                                       : found->kind);
}

// ---------------------------------------------------------------------------
// Choosing and ordering interfaces

bool select_bind_addresses(const array<interface_kind>& allowed, array<address>& out, const address& bind,
                           const address& remote, const array<interface_info>& interfaces) {
  out.clear();
  if (allowed.empty()) {
    out.push_back(bind);
    return true;
  }
  if (bind.ipv4 != 0 || bind.has_ipv6()) {
    const interface_info* owner = nullptr;
    for (const interface_info& record : interfaces) {
      // Only the IPv4 part is compared when `bind` has one; the IPv6 part matters for an IPv6-only
      // `bind`. The first holder decides, whether or not it is up.
      const bool same = bind.ipv4 != 0 ? record.address.ipv4 == bind.ipv4 : equal_ipv6(record.address.ipv6, bind.ipv6);
      if (same) {
        owner = &record;
        break;
      }
    }
    if (owner == nullptr || !contains(allowed, owner->kind)) return false;
    out.push_back(bind);
    return true;
  }
  // Kinds form the outer loop so that the result follows the preference list: with wifi before
  // cellular, the Wi-Fi addresses precede the cellular ones whatever the listing order. A kind
  // listed twice yields its addresses twice.
  for (const interface_kind kind : allowed) {
    for (const interface_info& record : interfaces) {
      if ((record.flags & interface_flags::up) == 0 || record.kind != kind) continue;
      if (is_empty(record.address) || is_link_local(record.address) || is_loopback(record.address)) continue;
      if (!fits_family(record, remote)) continue;
      address chosen = bind;
      chosen.ipv4 = record.address.ipv4;
      for (i32 g = 0; g < 8; ++g) chosen.ipv6[g] = record.address.ipv6[g];
      out.push_back(std::move(chosen));
    }
  }
  return !out.empty();
}

bool select_bind_addresses(const array<interface_kind>& allowed, array<address>& out, const address& bind,
                           const address& remote, interface_detector_base& detector) {
  // With no allowed kinds the listing would go unused, so the detector is not asked; the empty
  // array only fills the parameter.
  if (allowed.empty()) return select_bind_addresses(allowed, out, bind, remote, array<interface_info>());
  array<interface_info> interfaces;
  detector.do_get_all_interfaces(interfaces);
  return select_bind_addresses(allowed, out, bind, remote, interfaces);
}

void filter_interfaces_by_kind(const array<interface_kind>& allowed, array<interface_info>& interfaces,
                               const address& family_hint) {
  // The kind every active physical interface shares, if they share one.
  interface_kind common = interface_kind::unspecified;
  // Tells "no physical interface yet" from "the first one has kind unspecified", which `common`
  // alone cannot: an unspecified link followed by Wi-Fi must count as a mix.
  bool seen = false;
  for (const interface_info& record : interfaces) {
    if (is_virtual(record.kind) || (record.flags & interface_flags::up) == 0 ||
        (record.flags & interface_flags::loopback) != 0) {
      continue;
    }
    if (!seen) {
      common = record.kind;
      seen = true;
    } else if (record.kind != common) {
      common = interface_kind::unspecified;
      break;
    }
  }
  i32 kept = 0;
  for (i32 i = 0; i < interfaces.size(); ++i) {
    const interface_info& record = interfaces[i];
    // A virtual record must pass under both kinds. With vpn and wifi allowed and cellular as the
    // only active physical kind, a VPN record is dropped because it counts as cellular; with Wi-Fi
    // and cellular both up there is no shared kind and it is judged as vpn alone.
    const interface_kind effective =
        is_virtual(record.kind) && common != interface_kind::unspecified ? common : record.kind;
    if (!contains(allowed, record.kind) || !contains(allowed, effective) || !fits_family(record, family_hint)) {
      continue;
    }
    if (kept != i) interfaces[kept] = std::move(interfaces[i]);
    ++kept;
  }
  interfaces.pop_back_n(interfaces.size() - kept);

  // Heap sort by rank: a max-heap, its root swapped to the end each round. A
  // child replaces its parent only when its rank is strictly greater, the
  // right child wins over the left only when strictly greater.
  const auto rank = [&](i32 at) { return rank_of(allowed, interfaces[at].kind); };
  const auto sift_down = [&](i32 root, i32 end) {
    while (true) {
      const i32 left = 2 * root + 1;
      if (left >= end) return;
      i32 child = left;
      if (left + 1 < end && rank(left + 1) > rank(left)) child = left + 1;
      if (rank(child) <= rank(root)) return;
      std::swap(interfaces[root], interfaces[child]);
      root = child;
    }
  };
  const i32 count = interfaces.size();
  // Slots from count / 2 on have no child, so building starts at the last parent: with 5 records
  // that is slot 1, then slot 0. With one record or none the start is -1 and neither loop runs.
  for (i32 start = count / 2 - 1; start >= 0; --start) sift_down(start, count);
  for (i32 end = count - 1; end > 0; --end) {
    // The root has the greatest rank, so the least preferred record goes last and the array ends
    // up in ascending rank.
    std::swap(interfaces[0], interfaces[end]);
    sift_down(0, end);
  }
}

}  // namespace orv::network
