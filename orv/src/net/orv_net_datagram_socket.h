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

#include "orv_array.h"
#include "orv_critical_section.h"
#include "orv_net_low_latency_socket.h"
#include "orv_net_socket_group.h"

namespace orv::network::low_latency::platform {

class datagram_socket final : public low_latency::datagram_socket::abstract_concept {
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

  // Closes the socket through the group (orv_net_socket_group.h).
  ~datagram_socket() override;

  datagram_socket_flags flags() override;
  io_result read(array_ref<u8> buffer, address* sender) override;
  io_result write(array_const_ref<u8> bytes, const address* destination) override;
  datagram_socket_flags flags(flags_callback&& changed) override;
  void request_flags(u32 bits) override;
  low_latency::endpoints endpoints() override;
  void errors(error_stack& out) override;
  void fail(error_stack&& failures) override;
  void post_flags_changed() override;
  void construct_object(background_object::holder& object) override;
  void add_traffic_counter(const shared_ptr<traffic_counter>& counter) override;
  void remove_traffic_counter(const shared_ptr<traffic_counter>& counter) override;

 private:
  datagram_socket(shared_ptr<socket_group_manager::shared> group, socket_record* record);

  static auto_ptr<datagram_socket> make(const char* function, const shared_ptr<socket_group_manager::shared>& group,
                                        const optional<address>& local, const optional<address>* remote,
                                        const datagram_options& options, u8 type_of_service);
  // Marks a read or write that would block and asks the thread to watch.
  void wait_for(u32 flag, u32 want);
  void count(i32 bytes, bool sent);
  bool fails_on_error_locked(i32 error_number, string_const_ref call_text);

  shared_ptr<socket_group_manager::shared> group_;
  socket_record* record_;  // owned by the group
  hidden::critical_section counters_lock_;  // guards counters_
  array<shared_ptr<traffic_counter>> counters_;
};

// 0 best effort, 1 background, 3 audio/video, 5 control: the traffic type of
// a type-of-service byte's precedence bits (TOS & 0xE0).
u32 traffic_type_of(u8 type_of_service) noexcept;

}  // namespace orv::network::low_latency::platform
