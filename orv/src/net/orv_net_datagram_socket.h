// orv_net_datagram_socket.h: the datagram socket behind
// `orv::network::low_latency::datagram_socket`: how a UDP or ICMP socket is
// made (address family, type-of-service byte, bind, connect, multicast
// membership) and how it reads, writes and names its endpoints.
//
// Making one (connect_datagram, listen_datagram):
//   - family: IPv4 when the local address has an IPv4 part, IPv6-only when it
//     has an IPv6 part; else the same test on the remote address; else one
//     dual-stack IPv6 socket that also reaches IPv4 peers (written
//     IPv4-mapped). ICMP has no dual stack: an undecided ICMP socket is IPv4;
//   - a type-of-service byte (from the traffic class) is set with IP_TOS
//     and/or IPV6_TCLASS with its two ECN bits cleared (RFC 3168 section 5:
//     ECN belongs to the transport, not to a socket's fixed marking), and
//     the socket's queueing priority follows its precedence bits;
//   - bind when a local address or port is given; a remote address connects,
//     except a multicast group (224.0.0.0/4, ff00::/8), which the socket joins
//     on the interface of its local address with a hop limit of 3.
// No socket at all (protocol not supported, the system refused the socket)
// is an empty result with a Debug incident "Cannot create datagram socket."
// carrying "Reason" and "Error Code"; a failed bind or connect yields a
// socket whose error bit is set, seen in its first notification, with
// {ORV-SOCKET, 1} {POSIX, EADDRINUSE} "bind()" and the like in errors().
//
// Reading: one datagram per read; a datagram larger than the buffer is lost
// and reported as message_too_long (never cut silently); an ICMP "port
// unreachable" report about an earlier send is not a failure of this socket.
// With fail_on_error a failed read or write also fails the socket; the
// returned code is always exact. Link-local IPv6 peers are answered on the
// interface they came from.
// Thread: see orv_net_low_latency_socket.h; reads and writes run on the
//   caller's thread and take the socket's lock only to change its flags.
#pragma once

#include "orv_net_grouped_socket.h"
#include "orv_net_low_latency_socket.h"
#include "orv_net_socket_group.h"

namespace orv::network::low_latency::platform {

class datagram_socket final : public grouped_socket<low_latency::datagram_socket::abstract_concept> {
 public:
  // A socket connected to `remote` (or joined to the multicast group it
  // names); none when no socket could be made.
  static auto_ptr<datagram_socket> connect(const shared_ptr<socket_group_manager::shared>& group,
                                           const optional<address>& local, const optional<address>& remote,
                                           const datagram_options& options, u8 type_of_service);
  // An unconnected socket.
  static auto_ptr<datagram_socket> listen(const shared_ptr<socket_group_manager::shared>& group,
                                          const optional<address>& local, const datagram_options& options,
                                          u8 type_of_service);

  ~datagram_socket() override { close(); }

  io_result read(array_ref<u8> buffer, address* sender) override;
  io_result write(array_const_ref<u8> bytes, const address* destination) override;
  void request_flags(u32 bits) override;
  low_latency::endpoints endpoints() override;
  void add_traffic_counter(const shared_ptr<traffic_counter>& counter) override;
  void remove_traffic_counter(const shared_ptr<traffic_counter>& counter) override;

 private:
  datagram_socket(shared_ptr<socket_group_manager::shared> group, socket_record* record);

  static auto_ptr<datagram_socket> make(const char* function, const shared_ptr<socket_group_manager::shared>& group,
                                        const optional<address>& local, const optional<address>* remote,
                                        const datagram_options& options, u8 type_of_service);
  bool fails_on_error_locked(i32 error_number, string_const_ref call_text);
};

}  // namespace orv::network::low_latency::platform
