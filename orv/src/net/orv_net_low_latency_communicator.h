// orv_net_low_latency_communicator.h: the factory of low-latency sockets.
//
// `communicator` is the interface the layers above use (the SIP UDP
// channel, the DNS transport, the RTP media sockets, the socket registry);
// `platform::communicator` makes real sockets. Every socket is created in a
// named group; sockets of one group share one network thread
// (orv_net_socket_group.h). Listening stream sockets live in the group with
// the empty name, the connections they accept in the named group.
//
// Looking a group up (every socket creation and construct_object) first
// removes the idle groups of other names, which stops their threads, then
// finds or starts the requested one. Destroying the communicator releases
// its groups; a group whose sockets are still open keeps its thread until
// the last of them is closed.
//
// The traffic-class map gives each socket its type-of-service byte: a
// socket made with traffic class C gets the byte the map holds for C (0, no
// marking, when C is absent).
// Owns: its groups (shared with their sockets).
// Thread: thread-safe.
// Errors: creation failures yield an empty socket and a Debug incident
//   (orv_net_datagram_socket.h); a failing thread start throws.
#pragma once

#include "orv_array.h"
#include "orv_auto_ptr.h"
#include "orv_critical_section.h"
#include "orv_net_address.h"
#include "orv_net_low_latency_socket.h"
#include "orv_net_message_dispatcher.h"
#include "orv_net_socket_group.h"
#include "orv_net_tls_options.h"
#include "orv_optional.h"
#include "orv_string.h"

namespace orv::network::low_latency {

// One entry of the traffic-class map.
struct traffic_class_entry {
  i32 traffic_class = 0;
  i32 type_of_service = 0;
};

class communicator : noncopyable {
 public:
  virtual ~communicator() = default;

  virtual stream_socket connect_stream(const optional<address>& local, const optional<address>& remote,
                                       const stream_options& options, string_const_ref group) = 0;
  virtual stream_socket::listener listen_stream(const optional<address>& local, const stream_options& options,
                                                string_const_ref group) = 0;
  virtual datagram_socket connect_datagram(const optional<address>& local, const optional<address>& remote,
                                           const datagram_options& options, string_const_ref group) = 0;
  virtual datagram_socket listen_datagram(const optional<address>& local, const datagram_options& options,
                                          string_const_ref group) = 0;
  // Builds the object on the group's network thread.
  virtual void construct_object(background_object::holder& object, string_const_ref group) = 0;

  // The network parameters, replaced together under the lock: the DNS
  // servers (kept for the layers above), the traffic-class map (kept sorted
  // by class) and the TLS options.
  void set_dns_servers(const array<address>& dns_servers, const array<traffic_class_entry>& traffic_classes,
                       const tls_options& tls);
  array<address> dns_servers();
  // The TOS byte of a traffic class; 0 when the class is absent.
  u32 type_of_service(u32 traffic_class);

 protected:
  communicator() = default;

 private:
  hidden::critical_section lock_;  // guards the three fields below
  array<address> dns_servers_;
  array<traffic_class_entry> traffic_classes_;
  tls_options tls_options_;
};

namespace platform {

class communicator final : public low_latency::communicator {
 public:
  // The groups' timers run on `time_source` (null: the system's monotonic
  // clock), which must outlive the communicator and its sockets.
  explicit communicator(clock* time_source = nullptr);
  ~communicator() override;

  low_latency::stream_socket connect_stream(const optional<address>& local, const optional<address>& remote,
                               const stream_options& options, string_const_ref group) override;
  low_latency::stream_socket::listener listen_stream(const optional<address>& local, const stream_options& options,
                                        string_const_ref group) override;
  low_latency::datagram_socket connect_datagram(const optional<address>& local, const optional<address>& remote,
                                                const datagram_options& options, string_const_ref group) override;
  low_latency::datagram_socket listen_datagram(const optional<address>& local, const datagram_options& options,
                                               string_const_ref group) override;
  void construct_object(background_object::holder& object, string_const_ref group) override;

  // The number of groups the registry holds (tools and tests).
  i32 group_count();

 private:
  // The group's shared state, started when missing, after the registry
  // dropped the idle groups whose name is neither `name` nor `spared`.
  shared_ptr<socket_group_manager::shared> group(string_const_ref name, string_const_ref spared);

  clock* clock_;
  hidden::critical_section groups_lock_;  // guards groups_
  array<auto_ptr<socket_group_manager>> groups_;  // sorted by name
};

}  // namespace platform
}  // namespace orv::network::low_latency
