// orv_net_system_resolver.h: what the platform communicator asks of the
// operating system: name look-ups through the system resolver (answered on
// worker threads, so a slow look-up never stalls the loop), the name
// servers of the resolver configuration, and the machine's name.
//
// resolve_system() answers one A or AAAA question the way the worker does:
//   - a name in "[" "]" is tested as a literal without the brackets;
//   - an IPv4 literal (A) or IPv6 literal (AAAA) answers itself, without the
//     resolver; the unspecified address answers nothing;
//   - otherwise getaddrinfo() with the whole name, the service "0" and the
//     question's family; 0.0.0.0 and :: in its result are skipped.
// Records carry no expiry (-1).
// parse_resolv_conf() reads the "nameserver" lines of resolv.conf(5) ("#"
// and ";" start comments; an IPv6 zone after "%" is dropped) and orders
// them: every IPv4 server, then every IPv6 server except the site-local
// resolvers fec0:0:0:ffff::1, ::2 and ::3 (RFC 3879 deprecates site-local
// addresses), then those three. Ports stay 0.
// Thread: the functions are thread-safe (the resolver call is reentrant).
// Errors: none; a failed look-up gives no records.
#pragma once

#include "orv_array.h"
#include "orv_auto_ptr.h"
#include "orv_net_address.h"
#include "orv_net_dns_records.h"
#include "orv_string.h"
#include "orv_types.h"

namespace orv::network::system {

// The records of one question; both null when nothing was found.
struct resolved {
  auto_ptr<array<dns::a::record>> ipv4;
  auto_ptr<array<dns::aaaa::record>> ipv6;
};

enum class query_family : u32 { ipv4, ipv6 };

resolved resolve_system(string_const_ref name, query_family family);
void parse_resolv_conf(string_const_ref content, array<address>& out);

// Linux layer (linux/orv_net_system_resolver_platform.cpp).
// gethostname(2) into a 512-byte buffer, at most 511 bytes used; false when
// it fails.
[[nodiscard]] bool host_name(string& out);
// getaddrinfo(3) for one family: every address of the result in order,
// unfiltered, as records; false when it fails.
[[nodiscard]] bool getaddrinfo_addresses(const string& name, query_family family, array<dns::a::record>& ipv4,
                                         array<dns::aaaa::record>& ipv6);

}  // namespace orv::network::system
