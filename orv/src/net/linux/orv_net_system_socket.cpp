// The socket layer's system calls on Linux, in place of Winsock:
// - no start-up or clean-up is needed;
// - sockets are made non-blocking and close-on-exec in one call;
// - sends pass MSG_NOSIGNAL, so a closed peer fails the call instead of
//   raising SIGPIPE;
// - an oversize datagram is detected with MSG_TRUNC (the real length comes
//   back) where Winsock reports WSAEMSGSIZE;
// - ICMP uses an unprivileged ping socket (SOCK_DGRAM, IPPROTO_ICMP or
//   IPPROTO_ICMPV6) when the system allows it (net.ipv4.ping_group_range),
//   else a raw socket; both deliver the ICMP message alone (the IPv4 header
//   a raw socket adds is cut off);
// - TCP: Winsock's TCP_MAXRT (seconds of unanswered retransmissions)
//   becomes TCP_USER_TIMEOUT (milliseconds of unacknowledged data);
//   SO_EXCLUSIVEADDRUSE has no counterpart (Linux refuses a second bind of a
//   port in use unless both sides ask for SO_REUSEADDR/SO_REUSEPORT); the
//   listen backlog is SOMAXCONN; accept4() makes accepted sockets
//   non-blocking and close-on-exec at once, and the network errors it
//   passes on from a connection that went before it was taken (which
//   Winsock does not report) move on to the next connection instead of
//   failing the listener;
// - the interface index for multicast comes from getifaddrs() and
//   if_nametoindex() in place of the adapter list.
#include "orv_net_system_socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "orv_word_access.h"

namespace orv::win::network {
namespace {

// Gives the number of the call that just failed, and never 0, because 0 means success in this
// layer: a failure that left errno at 0 becomes EIO. Use it straight after the failing call,
// before another one can overwrite errno.
i32 last_error() noexcept {
  return errno != 0 ? errno : EIO;
}

i32 set_int_option(socket_handle socket, int level, int name, int value) noexcept {
  return setsockopt(socket, level, name, &value, sizeof value) == 0 ? 0 : last_error();
}

sockaddr_storage zeroed() noexcept {
  sockaddr_storage record;
  std::memset(&record, 0, sizeof record);
  return record;
}

void groups_to_bytes(const u16 (&groups)[8], u8* bytes) noexcept {
  for (i32 g = 0; g < 8; ++g) orv::hidden::store_be16(bytes + 2 * g, groups[g]);
}

}  // namespace

const i32 error_numbers::would_block = EAGAIN;
const i32 error_numbers::message_too_long = EMSGSIZE;
const i32 error_numbers::network_unreachable = ENETUNREACH;
const i32 error_numbers::host_unreachable = EHOSTUNREACH;
const i32 error_numbers::connection_refused = ECONNREFUSED;
const i32 error_numbers::not_connected = ENOTCONN;
const i32 error_numbers::no_destination = EDESTADDRREQ;
const i32 error_numbers::not_supported = EPROTONOSUPPORT;
const i32 error_numbers::connection_aborted = ECONNABORTED;

bool to_socket_error(i32 error_number, i32& code) noexcept {
  switch (error_number) {
    case EADDRINUSE:
      code = 1;
      return true;
    case EADDRNOTAVAIL:
      code = 2;
      return true;
    case ECONNREFUSED:
      code = 4;
      return true;
    case ECONNRESET:
      code = 5;
      return true;
    case EHOSTUNREACH:
      code = 7;
      return true;
    case ENETUNREACH:
      code = 8;
      return true;
    default:
      return false;
  }
}

// EINPROGRESS belongs here because a non-blocking connect() reports a handshake under way with it:
// the caller has to wait, not give up.
bool is_would_block(i32 error_number) noexcept {
  return error_number == EAGAIN || error_number == EWOULDBLOCK || error_number == EINPROGRESS;
}

address address_from_sockaddr(const sockaddr_storage& record, u32* scope_id) {
  address result;
  if (scope_id != nullptr) *scope_id = 0;
  if (record.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(record);
    const u8* bytes = in6.sin6_addr.s6_addr;
    for (i32 g = 0; g < 8; ++g) result.ipv6[g] = orv::hidden::load_be16(bytes + 2 * g);
    result.port = ntohs(in6.sin6_port);
    u32 embedded;
    if (orv::network::is_ipv4_mapped(result.ipv6, embedded)) {
      result.ipv4 = embedded;
      for (u16& g : result.ipv6) g = 0;
    } else if (scope_id != nullptr) {
      *scope_id = in6.sin6_scope_id;
    }
  } else if (record.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(record);
    result.ipv4 = ntohl(in.sin_addr.s_addr);
    result.port = ntohs(in.sin_port);
  }
  return result;
}

sockaddr_storage sockaddr_from_ipv4(const address& target) {
  sockaddr_storage record = zeroed();
  auto& in = reinterpret_cast<sockaddr_in&>(record);
  in.sin_family = AF_INET;
  in.sin_port = htons(target.port);
  in.sin_addr.s_addr = htonl(target.ipv4);
  return record;
}

// Real IPv6 groups win; an address with only IPv4 is written in mapped form, which a dual-stack
// socket can reach; with neither, the result is the wildcard ::.
sockaddr_storage sockaddr_from_ipv6(const address& target, u32 scope_id) {
  sockaddr_storage record = zeroed();
  auto& in6 = reinterpret_cast<sockaddr_in6&>(record);
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(target.port);
  u16 groups[8];
  if (!target.has_ipv6() && target.ipv4 != 0) {
    orv::network::make_ipv4_mapped(target.ipv4, groups);
  } else {
    for (i32 g = 0; g < 8; ++g) groups[g] = target.ipv6[g];
    // A link-local address can exist on several interfaces, so it needs the interface number; for
    // other addresses scope_id is ignored and the field stays 0.
    if (orv::network::is_link_local_ipv6(groups)) in6.sin6_scope_id = scope_id;
  }
  groups_to_bytes(groups, in6.sin6_addr.s6_addr);
  return record;
}

// Unlike in sockaddr_from_ipv4(), the value is stored as it comes, already in network order. The
// port stays 0, with which a bind lets the system pick one.
sockaddr_storage make_sockaddr_in(u32 ipv4_network_order) {
  sockaddr_storage record = zeroed();
  auto& in = reinterpret_cast<sockaddr_in&>(record);
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = ipv4_network_order;
  return record;
}

sockaddr_storage make_sockaddr_in6(const u8 (&bytes)[16]) {
  sockaddr_storage record = zeroed();
  auto& in6 = reinterpret_cast<sockaddr_in6&>(record);
  in6.sin6_family = AF_INET6;
  std::memcpy(in6.sin6_addr.s6_addr, bytes, 16);
  return record;
}

socklen_t sockaddr_length(const sockaddr_storage& record) noexcept {
  if (record.ss_family == AF_INET) return sizeof(sockaddr_in);
  if (record.ss_family == AF_INET6) return sizeof(sockaddr_in6);
  return sizeof(sockaddr_storage);
}

// Both outputs are written only on success. has_ipv4_header has to be remembered with the socket,
// since it tells what receive_from() needs as strip_ipv4_header.
i32 open_datagram_socket(socket_family family, bool icmp, socket_handle& result, bool& has_ipv4_header) noexcept {
  const int domain = family == socket_family::ipv4 ? AF_INET : AF_INET6;
  const int flags = SOCK_NONBLOCK | SOCK_CLOEXEC;
  socket_handle made;
  if (!icmp) {
    made = ::socket(domain, SOCK_DGRAM | flags, IPPROTO_UDP);
    if (made < 0) return last_error();
    has_ipv4_header = false;
    result = made;
    return 0;
  }
  const int protocol = domain == AF_INET ? static_cast<int>(IPPROTO_ICMP) : static_cast<int>(IPPROTO_ICMPV6);
  made = ::socket(domain, SOCK_DGRAM | flags, protocol);
  // The ping socket's error is dropped here; if the raw socket fails too, its error is the one
  // returned.
  if (made < 0) {
    made = ::socket(domain, SOCK_RAW | flags, protocol);
    if (made < 0) return last_error();
    // Raw IPv4 sockets deliver the IP header in front of the message; raw IPv6 sockets do not.
    has_ipv4_header = domain == AF_INET;
  } else {
    has_ipv4_header = false;
  }
  result = made;
  return 0;
}

i32 open_stream_socket(socket_family family, socket_handle& result) noexcept {
  const int domain = family == socket_family::ipv4 ? AF_INET : AF_INET6;
  const socket_handle made = ::socket(domain, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (made < 0) return last_error();
  result = made;
  return 0;
}

i32 set_keep_alive(socket_handle socket) noexcept {
  return set_int_option(socket, SOL_SOCKET, SO_KEEPALIVE, 1);
}

// A zeroed linger switches lingering off: close() returns at once and the system still tries to
// deliver queued data. Switched on with a time of 0, it would drop that data and reset the
// connection.
i32 set_linger_off(socket_handle socket) noexcept {
  linger off{};
  return setsockopt(socket, SOL_SOCKET, SO_LINGER, &off, sizeof off) == 0 ? 0 : last_error();
}

// 30 seconds become 30000 milliseconds; the product must fit an i32, so seconds may be at most
// 2147483. 0 restores the system's own limit.
i32 set_retransmission_limit(socket_handle socket, i32 seconds) noexcept {
  return set_int_option(socket, IPPROTO_TCP, TCP_USER_TIMEOUT, seconds * 1000);
}

i32 listen_socket(socket_handle socket) noexcept {
  return ::listen(socket, SOMAXCONN) == 0 ? 0 : last_error();
}

namespace {

// Errors accept4() reports about the waiting connection rather than the
// listener (accept(2)): that connection is gone, the next one may be taken.
bool is_error_of_the_connection(int error_number) noexcept {
  switch (error_number) {
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    // EAGAIN lands here, which is how accept_socket() leaves its loop on an empty queue.
    default:
      return false;
  }
}

}  // namespace

i32 accept_socket(socket_handle socket, socket_handle& accepted) noexcept {
  socket_handle made;
  do {
    made = ::accept4(socket, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  } while (made < 0 && (errno == EINTR || is_error_of_the_connection(errno)));
  if (made < 0) return last_error();
  accepted = made;
  return 0;
}

// Success with a count of 0 on a non-empty buffer means that the peer has finished sending; having
// no data yet is the error EAGAIN instead.
i32 receive(socket_handle socket, array_ref<u8> buffer, i32& count) noexcept {
  ssize_t got;
  do {
    got = ::recv(socket, buffer.data(), static_cast<size_t>(buffer.size()), 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return last_error();
  count = static_cast<i32>(got);
  return 0;
}

i32 shutdown_write(socket_handle socket) noexcept {
  return ::shutdown(socket, SHUT_WR) == 0 ? 0 : last_error();
}

// The option is the inverse of the argument: IPV6_V6ONLY at 0 lets IPv4 in. Linux refuses the
// change once the socket is bound, so call this before bind_socket().
i32 set_dual_stack(socket_handle socket, bool dual_stack) noexcept {
  return set_int_option(socket, IPPROTO_IPV6, IPV6_V6ONLY, dual_stack ? 0 : 1);
}

i32 set_type_of_service(socket_handle socket, bool ipv6, u8 type_of_service) noexcept {
  return ipv6 ? set_int_option(socket, IPPROTO_IPV6, IPV6_TCLASS, type_of_service)
              : set_int_option(socket, IPPROTO_IP, IP_TOS, type_of_service);
}

// On Linux, setting IP_TOS also resets the socket's priority, so for IPv4 call
// set_type_of_service() first.
i32 set_priority(socket_handle socket, i32 priority) noexcept {
  return set_int_option(socket, SOL_SOCKET, SO_PRIORITY, priority);
}

i32 bind_socket(socket_handle socket, const sockaddr_storage& local) noexcept {
  return ::bind(socket, reinterpret_cast<const sockaddr*>(&local), sockaddr_length(local)) == 0 ? 0 : last_error();
}

// A non-blocking stream connect normally returns EINPROGRESS, which is_would_block() accepts; once
// the socket turns writable, pending_error() tells how it ended.
i32 connect_socket(socket_handle socket, const sockaddr_storage& remote) noexcept {
  int done;
  do {
    done = ::connect(socket, reinterpret_cast<const sockaddr*>(&remote), sockaddr_length(remote));
  } while (done != 0 && errno == EINTR);
  return done == 0 ? 0 : last_error();
}

// An interface_index of 0, which is also what interface_index_of() gives when it finds nothing,
// leaves the choice of interface to the system.
i32 join_multicast_group(socket_handle socket, bool ipv6, u32 interface_index,
                         const sockaddr_storage& group) noexcept {
  group_req request;
  std::memset(&request, 0, sizeof request);
  request.gr_interface = interface_index;
  std::memcpy(&request.gr_group, &group, sizeof group);
  const int level = ipv6 ? IPPROTO_IPV6 : IPPROTO_IP;
  return setsockopt(socket, level, MCAST_JOIN_GROUP, &request, sizeof request) == 0 ? 0 : last_error();
}

i32 set_multicast_hops(socket_handle socket, bool ipv6, i32 hops) noexcept {
  return ipv6 ? set_int_option(socket, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, hops)
              : set_int_option(socket, IPPROTO_IP, IP_MULTICAST_TTL, hops);
}

// length is the datagram's real size and may exceed the buffer, which then holds just the
// beginning: 1500 bytes into a buffer of 1200 give 1500. Compare the two before using the data. A
// length of 0 is a valid empty datagram.
i32 receive_from(socket_handle socket, array_ref<u8> buffer, sockaddr_storage* sender, i32& length,
                 bool strip_ipv4_header) noexcept {
  socklen_t sender_length = sizeof(sockaddr_storage);
  ssize_t got;
  do {
    got = ::recvfrom(socket, buffer.data(), static_cast<size_t>(buffer.size()), MSG_TRUNC,
                     reinterpret_cast<sockaddr*>(sender), sender != nullptr ? &sender_length : nullptr);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return last_error();
  length = static_cast<i32>(got);
  // A cut-off datagram keeps its header, so that its length still shows it as oversize: 1210 bytes
  // into 1200, less a 20-byte header, would pass for 1190.
  if (strip_ipv4_header && length <= buffer.size() && length >= 20) {
    // The low four bits of the first byte count the header in 32-bit words: 0x45 gives 5 * 4 = 20
    // bytes, 0x46 gives 24.
    const i32 header = (buffer[0] & 0x0F) * 4;
    if (header >= 20 && header <= length) {
      std::memmove(buffer.data(), buffer.data() + header, static_cast<size_t>(length - header));
      length -= header;
    }
  }
  return 0;
}

// A null destination sends to the connected peer. On a stream socket sent may be less than the
// size given, and the caller must send the rest.
i32 send_to(socket_handle socket, array_const_ref<u8> bytes, const sockaddr_storage* destination,
            i32& sent) noexcept {
  ssize_t done;
  do {
    done = ::sendto(socket, bytes.data(), static_cast<size_t>(bytes.size()), MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(destination),
                    destination != nullptr ? sockaddr_length(*destination) : 0);
  } while (done < 0 && errno == EINTR);
  if (done < 0) return last_error();
  sent = static_cast<i32>(done);
  return 0;
}

i32 local_address(socket_handle socket, sockaddr_storage& result) noexcept {
  result = zeroed();
  socklen_t length = sizeof result;
  return ::getsockname(socket, reinterpret_cast<sockaddr*>(&result), &length) == 0 ? 0 : last_error();
}

i32 peer_address(socket_handle socket, sockaddr_storage& result) noexcept {
  result = zeroed();
  socklen_t length = sizeof result;
  return ::getpeername(socket, reinterpret_cast<sockaddr*>(&result), &length) == 0 ? 0 : last_error();
}

// The return value tells whether the query worked, error_number what had happened to the socket, 0
// for nothing. Reading SO_ERROR clears it, so a second call does not see the same error.
i32 pending_error(socket_handle socket, i32& error_number) noexcept {
  int value = 0;
  socklen_t length = sizeof value;
  if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &value, &length) != 0) return last_error();
  error_number = value;
  return 0;
}

// Finds the interface that owns a local address; 0, which is no valid index, stands for a
// wildcard, an unknown address or a failed lookup. Port and scope play no part in the match.
u32 interface_index_of(const sockaddr_storage& local) noexcept {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return 0;
  u32 index = 0;
  for (const ifaddrs* entry = list; entry != nullptr && index == 0; entry = entry->ifa_next) {
    const sockaddr* found = entry->ifa_addr;
    // An interface entry may have a null ifa_addr, and the casts below hold only once the families
    // agree.
    if (found == nullptr || found->sa_family != local.ss_family || entry->ifa_name == nullptr) continue;
    bool same = false;
    if (local.ss_family == AF_INET) {
      const auto& a = reinterpret_cast<const sockaddr_in&>(local);
      const auto* b = reinterpret_cast<const sockaddr_in*>(found);
      same = a.sin_addr.s_addr != htonl(INADDR_ANY) && a.sin_addr.s_addr == b->sin_addr.s_addr;
    } else if (local.ss_family == AF_INET6) {
      const auto& a = reinterpret_cast<const sockaddr_in6&>(local);
      const auto* b = reinterpret_cast<const sockaddr_in6*>(found);
      same = !IN6_IS_ADDR_UNSPECIFIED(&a.sin6_addr) && std::memcmp(&a.sin6_addr, &b->sin6_addr, 16) == 0;
    }
    if (same) index = if_nametoindex(entry->ifa_name);
  }
  // The names passed to if_nametoindex() live in the list, so it is freed only after the search.
  freeifaddrs(list);
  return index;
}

// A negative number stands for no socket and is ignored. The caller has to forget its copy: the
// system may give the same number to the next descriptor opened.
void close_socket(socket_handle socket) noexcept {
  if (socket >= 0) ::close(socket);
}

}  // namespace orv::win::network
