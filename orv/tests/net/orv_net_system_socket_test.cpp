/*
 * Checks the conversions between the program's address and the system's socket address records in
 * both directions, and the translation of errno values into socket error codes. IPv4 travels
 * inside an IPv6 record as a mapped address and comes back as plain IPv4. The tests build and read
 * the records in memory, so no socket is opened.
 */
#include "orv_net_system_socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>

#include "orv_test_support.h"

namespace orv::win::network {
namespace {

using testing_support::std_text;

sockaddr_storage in6_record(const char* text, u16 port, u32 scope_id = 0) {
  sockaddr_storage record{};
  auto& in6 = reinterpret_cast<sockaddr_in6&>(record);
  // Port and address are stored in network byte order, the scope as the host's own number. Text
  // that inet_pton rejects is reported by EXPECT_EQ, which does not stop the test.
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(port);
  in6.sin6_scope_id = scope_id;
  EXPECT_EQ(inet_pton(AF_INET6, text, &in6.sin6_addr), 1) << text;
  return record;
}

TEST(SystemSocket, ReadsSocketAddressRecords) {
  // An IPv4-mapped sender reads as IPv4.
  u32 scope = 99;
  address a = address_from_sockaddr(in6_record("::ffff:192.0.2.1", 5060), &scope);
  EXPECT_EQ(a.ipv4, 0xC0000201u);
  EXPECT_FALSE(a.has_ipv6());
  EXPECT_EQ(a.port, 5060);
  EXPECT_EQ(scope, 0u);
  // The scope is handed out beside the address, never inside it.
  a = address_from_sockaddr(in6_record("fe80::1", 7, 3), &scope);
  EXPECT_EQ(std_text(a.format()), "[FE80:0:0:0:0:0:0:1]:7");
  EXPECT_EQ(scope, 3u);
  // Any other family is the empty address.
  sockaddr_storage unix_family{};
  unix_family.ss_family = AF_UNIX;
  EXPECT_EQ(std_text(address_from_sockaddr(unix_family).format()), "(unspecified)");
}

TEST(SystemSocket, WritesSocketAddressRecords) {
  address ipv4_only = address::parse("10.0.0.1:80", 0);
  sockaddr_storage record = sockaddr_from_ipv6(ipv4_only);
  char text[64];
  // `in6` refers to `record` itself, so it shows every record assigned below without being bound
  // again.
  const auto& in6 = reinterpret_cast<const sockaddr_in6&>(record);
  ASSERT_EQ(in6.sin6_family, AF_INET6);
  EXPECT_STREQ(inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text), "::ffff:10.0.0.1");
  EXPECT_EQ(ntohs(in6.sin6_port), 80);
  EXPECT_EQ(sockaddr_length(record), sizeof(sockaddr_in6));

  record = sockaddr_from_ipv6(address());
  EXPECT_STREQ(inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text), "::");
  EXPECT_EQ(in6.sin6_port, 0);

  // The scope goes only to link-local destinations.
  record = sockaddr_from_ipv6(address::parse("fe80::9", 0), 4);
  EXPECT_EQ(in6.sin6_scope_id, 4u);
  record = sockaddr_from_ipv6(address::parse("2001:db8::9", 0), 4);
  EXPECT_EQ(in6.sin6_scope_id, 0u);

  record = sockaddr_from_ipv4(address::parse("192.0.2.7:5061", 0));
  const auto& in = reinterpret_cast<const sockaddr_in&>(record);
  ASSERT_EQ(in.sin_family, AF_INET);
  EXPECT_EQ(ntohl(in.sin_addr.s_addr), 0xC0000207u);
  EXPECT_EQ(ntohs(in.sin_port), 5061);
  EXPECT_EQ(sockaddr_length(record), sizeof(sockaddr_in));
}

TEST(SystemSocket, MapsTheErrorsCallersActOn) {
  struct mapping {
    i32 error_number;
    i32 code;  // -1: none
  };
  const mapping kMappings[] = {
      {EADDRINUSE, 1}, {EADDRNOTAVAIL, 2}, {ECONNREFUSED, 4}, {ECONNRESET, 5},
      {EHOSTUNREACH, 7}, {ENETUNREACH, 8}, {ETIMEDOUT, -1}, {EAGAIN, -1}, {0, -1},
  };
  for (const mapping& m : kMappings) {
    SCOPED_TRACE(m.error_number);
    // An error without a mapping must return false and leave this -1 untouched: EADDRINUSE gives
    // true and 1, ETIMEDOUT false and -1.
    i32 code = -1;
    EXPECT_EQ(to_socket_error(m.error_number, code), m.code >= 0);
    EXPECT_EQ(code, m.code);
  }
}

}  // namespace
}  // namespace orv::win::network
