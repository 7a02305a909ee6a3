// orv_net_address.h: `orv::network::address`, the value of every network
// endpoint (a connect target, a DNS answer, a SIP target or Via address, an
// RTP candidate, a local interface address), its text forms, comparisons,
// and the NAT64 translation rules of RFC 6052 and RFC 7050.
//
// An address holds a host name, an IPv4 number (first octet in the most
// significant byte), an IPv6 address as eight 16-bit groups (group 0 first,
// each a number, not network-order bytes), a port and a certificate name;
// zero or empty means "not set". A parsed address holds exactly one of host
// name, IPv4 or IPv6; DNS results may fill a name along with a number.
//
// Text forms:
//   10.0.0.1:5060       IPv4 and port          [::1]:5061   IPv6 and port
//   host:abc            host name "host", the default port (a bad port is ignored)
//   a:b:c               host name "a:b:c" (two or more colons without brackets: no port)
//   fe80::1%eth0        host name: zone suffixes are not IPv6 text here; the
//                       socket layer keeps the scope of link-local peers itself
// IPv4 text is read the classic lenient way (inet_aton): one to four numbers,
// each decimal, octal after a leading 0 or hexadecimal after 0x, so 127.1 is
// 127.0.0.1 and 010.0.0.1 is 8.0.0.1. A sign is never part of an address
// number ("+1.2.3.4" is a host name), as inet_aton and inet_pton read it.
// IPv6 text follows RFC 4291 section 2.2 (with "::" and a dotted IPv4 tail);
// printing writes all eight groups in upper-case hexadecimal, uncompressed
// (64:FF9B:0:0:0:0:C000:AA), which is the log form the system has always used.
//
// Thread: pure values and functions; callable from any thread.
// Errors: the parsers return false and leave their output unchanged;
//   address::parse always yields an address. Printing throws only as string
//   growth does.
#pragma once

#include "orv_array_ref.h"
#include "orv_check.h"
#include "orv_memory.h"
#include "orv_string.h"
#include "orv_types.h"

namespace orv {
namespace incident::hidden {
class log;
}  // namespace incident::hidden

namespace network {

// Eight 16-bit groups of an IPv6 address, group 0 first.
using ipv6_groups = u16[8];

struct address {
  string host_name;       // empty when the address is numeric
  u32 ipv4 = 0;           // 0: not set
  u16 ipv6[8] = {};       // all zero (::): not set
  u16 port = 0;           // 0: not set
  string certificate_name;  // when set, TLS verifies the server against it instead of host_name

  // Reads "host", "host:port", "1.2.3.4[:port]", "[v6][:port]", "v6". A port
  // that is not 1..65535 leaves `default_port`.
  static address parse(string_const_ref text, u16 default_port);

  // The log form: host name, "/" IPv4, "/" "[" IPv6 "]" (each when set, "/"
  // only between two parts), "(unspecified)" when none is set, then ":" port
  // when set: pbx/192.0.2.7:5060, [2001:DB8:0:0:0:0:0:1]:443. Appends.
  string& format(string& out) const;
  string format() const;
  // The host name when set; else the IPv4 text (0.0.0.0 when unset) when the
  // IPv6 part is unset; else "[" IPv6 "]". Appends.
  string& format_host(string& out) const;
  // format_host(), then ":" port when set. Appends.
  string& format_host_port(string& out) const;
  // The host name when set; else the IPv6 text when set; else the IPv4 text
  // when set; else `default_text`.
  string host_text(string_const_ref default_text = {}) const;
  // host_text() ignoring the host name.
  string ip_text(string_const_ref default_text = {}) const;
  // ip_text() with an IPv6 text in brackets.
  string bracketed_ip_text(string_const_ref default_text = {}) const;

  bool has_ipv6() const noexcept;
  // Every field equal; names compared as bytes (case-sensitive).
  bool operator==(const address& other) const noexcept;
};

// A fixed-capacity counted text: the printed form of an IP address, made
// without allocating. Zeroed (and given an impossible count) when destroyed.
template <i32 N>
class fixed_text {
 public:
  static constexpr i32 capacity = N;  // characters, the terminator included

  fixed_text() noexcept { chars_[0] = 0; }
  fixed_text(const fixed_text& other) noexcept { *this = other; }
  fixed_text& operator=(const fixed_text& other) noexcept {
    count_ = other.count_;
    for (i32 i = 0; i < N; ++i) chars_[i] = other.chars_[i];
    return *this;
  }
  ~fixed_text() {
    hidden::wipe(chars_, sizeof chars_);
    count_ = 0x7fffffff;
    hidden::keep_stores(this);
  }

  // Throws "Requested capacity too large" past the capacity; the texts of
  // this module never get there.
  void append(string_const_ref text) {
    if (text.size() > N - 1 - count_) hidden::throw_capacity_too_large(ORV_HERE);
    for (i32 i = 0; i < text.size(); ++i) chars_[count_ + i] = text[i];
    count_ += text.size();
    chars_[count_] = 0;
  }
  void append(char c) { append(string_const_ref(&c, 1)); }

  i32 size() const noexcept { return count_; }
  const char* c_str() const noexcept { return chars_; }
  string_const_ref ref() const noexcept { return string_const_ref(chars_, count_); }
  operator string_const_ref() const noexcept { return ref(); }  // NOLINT: implicit by design

 private:
  i32 count_ = 0;
  char chars_[N];
};

using ipv4_text = fixed_text<16>;  // 255.255.255.255 and the terminator
using ipv6_text = fixed_text<41>;  // eight groups of four digits, seven colons

// Parsers: the whole text must be read; false leaves the output unchanged.
[[nodiscard]] bool parse_ipv4(string_const_ref text, u32& result) noexcept;
[[nodiscard]] bool parse_ipv6(string_const_ref text, ipv6_groups& result) noexcept;
// Decimal 0..65535 by the foundation's number rules (an optional "+").
[[nodiscard]] bool parse_uint16(string_const_ref text, u16& result) noexcept;
// Decimal 1..65535; 0 is no port.
[[nodiscard]] bool parse_port(string_const_ref text, u16& result) noexcept;
[[nodiscard]] bool parse_uint32(string_const_ref text, u32& result) noexcept;

ipv4_text ipv4_to_text(u32 ipv4);
ipv6_text ipv6_to_text(const ipv6_groups& groups);
string& append_port(string& out, u16 port);

bool is_unspecified_ipv6(const ipv6_groups& groups) noexcept;
bool equal_ipv6(const ipv6_groups& a, const ipv6_groups& b) noexcept;
// -1, 0 or 1, group by group from group 0 (sorts DNS answers and SIP targets).
i32 compare_ipv6(const ipv6_groups& a, const ipv6_groups& b) noexcept;
// 64:ff9b::/96 (RFC 6052 section 2.1); `embedded` receives groups 6 and 7.
bool is_well_known_nat64(const ipv6_groups& groups, u32& embedded) noexcept;
// ::ffff:0:0/96; `embedded` receives groups 6 and 7.
bool is_ipv4_mapped(const ipv6_groups& groups, u32& embedded) noexcept;
void make_ipv4_mapped(u32 ipv4, ipv6_groups& groups) noexcept;
// IPv4 224.0.0.0/4 or IPv6 ff00::/8.
bool is_multicast(const address& target) noexcept;
// fe80::/10.
bool is_link_local_ipv6(const ipv6_groups& groups) noexcept;
// The two name one host: equal non-zero IPv4 parts or equal specified IPv6
// parts (ports and names not compared).
bool is_same_host(const address& a, const address& b) noexcept;

// A NAT64 prefix: the eight groups, one in the low 16 bits of each word, and
// its length in bits (32, 40, 48, 56, 64 or 96).
struct nat64_translation_rule {
  u32 words[8] = {};
  u32 prefix_length = 0;

  // RFC 7050 section 3: finds the well-known address 192.0.0.170 or .171 in
  // an AAAA answer for "ipv4only.arpa" at the RFC 6052 positions (the u octet,
  // bits 64-71, skipped), trying the lengths 32, 40, 48, 56, 64, 96 in that
  // order. The rule keeps the answer with exactly those 32 bits cleared.
  [[nodiscard]] static bool discover(const ipv6_groups& answer, nat64_translation_rule& rule) noexcept;
  // RFC 6052 section 2.2: the rule's words with the IPv4 octets written at
  // the positions of its length (the u octet skipped, every other bit kept);
  // an unknown length leaves the words as they are. Take the low 16 bits of
  // each word as the groups of the synthesized address.
  static nat64_translation_rule synthesize(nat64_translation_rule rule, u32 ipv4) noexcept;
  // The synthesized address as groups.
  void synthesize_groups(u32 ipv4, ipv6_groups& groups) const noexcept;
  // Appends the prefix's IPv6 text, "/" and the length: 64:FF9B:0:0:0:0:0:0/96.
  string& format(string& out) const;
};

}  // namespace network

namespace incident {
// Adds the attribute `name` with the address's log form (address::format,
// "(unspecified)" for an empty address) to a report. The setter lives here,
// beside the address, because incidents are a lower layer than addresses.
hidden::log& set_address_attribute(hidden::log& report, string_const_ref name, const network::address& value);
}  // namespace incident
}  // namespace orv
