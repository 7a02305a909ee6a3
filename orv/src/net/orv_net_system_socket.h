// orv_net_system_socket.h: the operating system's socket calls as the socket
// layer uses them: conversions between `orv::network::address` and the
// system's socket-address records, the translation of system error numbers
// into "ORV-SOCKET" codes, and one thin function per system call.
//
// Socket-address records are `sockaddr_storage`, zero-filled, holding a
// sockaddr_in or sockaddr_in6 in network byte order. An IPv4 destination of
// an IPv6 (dual-stack) socket is written IPv4-mapped (::ffff:a.b.c.d) and an
// IPv4-mapped sender is read back as IPv4. The address model has no scope
// (zone) identifier; address_from_sockaddr() hands a sender's scope out
// separately so the socket can keep it for answering link-local peers.
// Every socket is made non-blocking and close-on-exec; sends never raise
// SIGPIPE.
// The calls return 0 or the errno value of the failure (never throw) and keep
// no state of their own.
// Thread: reentrant.
#pragma once

#include <sys/socket.h>

#include "orv_net_address.h"
#include "orv_types.h"

namespace orv::win::network {

using orv::network::address;

using socket_handle = int;
inline constexpr socket_handle invalid_socket = -1;

// Address families as the socket layer chooses them.
enum class socket_family : u8 { ipv4, ipv6, dual_stack };

// errno -> "ORV-SOCKET" code: EADDRINUSE 1, EADDRNOTAVAIL 2, ECONNREFUSED 4,
// ECONNRESET 5, EHOSTUNREACH 7, ENETUNREACH 8; false for every other number.
[[nodiscard]] bool to_socket_error(i32 error_number, i32& code) noexcept;
// EAGAIN / EWOULDBLOCK, and EINPROGRESS of a connect.
bool is_would_block(i32 error_number) noexcept;
// The errno values the portable code names.
struct error_numbers {
  static const i32 would_block;          // EAGAIN
  static const i32 message_too_long;     // EMSGSIZE
  static const i32 network_unreachable;  // ENETUNREACH
  static const i32 host_unreachable;     // EHOSTUNREACH
  static const i32 connection_refused;   // ECONNREFUSED
  static const i32 not_connected;        // ENOTCONN
  static const i32 no_destination;       // EDESTADDRREQ: a connect or send without a peer
  static const i32 not_supported;        // EPROTONOSUPPORT
  static const i32 connection_aborted;   // ECONNABORTED: a connection went before accept() took it
};

// Conversions. `scope_id`, when given, receives the scope of an IPv6 record
// (0 for others).
address address_from_sockaddr(const sockaddr_storage& record, u32* scope_id = nullptr);
sockaddr_storage sockaddr_from_ipv4(const address& target);
// The IPv4-mapped form when the address holds only IPv4; `scope_id` is
// written for link-local destinations.
sockaddr_storage sockaddr_from_ipv6(const address& target, u32 scope_id = 0);
// An IPv4 address already in network byte order, port 0.
sockaddr_storage make_sockaddr_in(u32 ipv4_network_order);
// Sixteen address bytes in network order, port 0.
sockaddr_storage make_sockaddr_in6(const u8 (&bytes)[16]);
socklen_t sockaddr_length(const sockaddr_storage& record) noexcept;

// Socket calls.
// A TCP socket.
i32 open_stream_socket(socket_family family, socket_handle& result) noexcept;
// SO_KEEPALIVE on.
i32 set_keep_alive(socket_handle socket) noexcept;
// SO_LINGER off: closing returns at once and the system sends what is
// queued in the background.
i32 set_linger_off(socket_handle socket) noexcept;
// How long transmitted data may stay unacknowledged before the connection
// fails (TCP_USER_TIMEOUT).
i32 set_retransmission_limit(socket_handle socket, i32 seconds) noexcept;
// listen() with the system's largest backlog.
i32 listen_socket(socket_handle socket) noexcept;
// One waiting connection, already non-blocking and close-on-exec.
i32 accept_socket(socket_handle socket, socket_handle& accepted) noexcept;
// A stream read: `count` 0 means the peer finished sending.
i32 receive(socket_handle socket, array_ref<u8> buffer, i32& count) noexcept;
// Shuts the sending direction down.
i32 shutdown_write(socket_handle socket) noexcept;
// `has_ipv4_header` tells whether received datagrams start with the IPv4
// header (a raw ICMPv4 socket); receive_from() cuts it off when asked.
[[nodiscard]] i32 open_datagram_socket(socket_family family, bool icmp, socket_handle& result,
                                       bool& has_ipv4_header) noexcept;
// IPV6_V6ONLY = 0 (dual stack) or 1 (IPv6 only; Linux defaults to dual
// stack, Winsock to IPv6 only).
[[nodiscard]] i32 set_dual_stack(socket_handle socket, bool dual_stack) noexcept;
// IP_TOS (ipv4) or IPV6_TCLASS.
[[nodiscard]] i32 set_type_of_service(socket_handle socket, bool ipv6, u8 type_of_service) noexcept;
// SO_PRIORITY, the queueing class of the socket's packets (0..6 unprivileged).
[[nodiscard]] i32 set_priority(socket_handle socket, i32 priority) noexcept;
[[nodiscard]] i32 bind_socket(socket_handle socket, const sockaddr_storage& local) noexcept;
[[nodiscard]] i32 connect_socket(socket_handle socket, const sockaddr_storage& remote) noexcept;
// MCAST_JOIN_GROUP at IPPROTO_IP or IPPROTO_IPV6.
[[nodiscard]] i32 join_multicast_group(socket_handle socket, bool ipv6, u32 interface_index,
                                       const sockaddr_storage& group) noexcept;
// IP_MULTICAST_TTL or IPV6_MULTICAST_HOPS.
[[nodiscard]] i32 set_multicast_hops(socket_handle socket, bool ipv6, i32 hops) noexcept;
// One datagram. `length` receives the datagram's real length, which is
// larger than the buffer when it did not fit (MSG_TRUNC); `sender` may be
// null. `strip_ipv4_header` removes a raw socket's IPv4 header.
[[nodiscard]] i32 receive_from(socket_handle socket, array_ref<u8> buffer, sockaddr_storage* sender, i32& length,
                               bool strip_ipv4_header = false) noexcept;
// To `destination`, or to the connected peer when it is null.
[[nodiscard]] i32 send_to(socket_handle socket, array_const_ref<u8> bytes, const sockaddr_storage* destination,
                          i32& sent) noexcept;
[[nodiscard]] i32 local_address(socket_handle socket, sockaddr_storage& result) noexcept;
[[nodiscard]] i32 peer_address(socket_handle socket, sockaddr_storage& result) noexcept;
// SO_ERROR: the pending asynchronous error (reading clears it).
[[nodiscard]] i32 pending_error(socket_handle socket, i32& error_number) noexcept;
// The index of the interface that owns the socket's local address; 0 (any
// interface) for a wildcard address or when no interface owns it.
u32 interface_index_of(const sockaddr_storage& local) noexcept;
void close_socket(socket_handle socket) noexcept;

}  // namespace orv::win::network
