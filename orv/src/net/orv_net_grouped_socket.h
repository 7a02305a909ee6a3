// orv_net_grouped_socket.h: what the socket kinds of a group (datagram
// sockets, stream sockets, listeners) share when they are made and used:
// the choice of address family, the type-of-service marking, bind, the
// report of a socket that could not be made, the operations every kind
// forwards to its group, the wait for a blocked read or write, the
// endpoints, and the traffic counters.
// Internal to the socket layer (orv_net_datagram_socket.h,
// orv_net_stream_socket.h).
// Thread: as the sockets (orv_net_low_latency_socket.h).
#pragma once

#include "orv_array.h"
#include "orv_critical_section.h"
#include "orv_net_low_latency_socket.h"
#include "orv_net_socket_group.h"
#include "orv_net_system_socket.h"
#include "orv_optional.h"
#include "orv_string.h"

namespace orv::network::low_latency::platform {

// An IPv4 or IPv6 part is set.
bool has_ip(const address& a) noexcept;

// The family of a new socket: IPv4 when the local address has an IPv4 part,
// IPv6-only when it has an IPv6 part; else the same test on the remote
// address (when given); else dual stack.
win::network::socket_family choose_family(const optional<address>& local, const optional<address>* remote) noexcept;

// A Debug report about one socket's failed call: the function, the message,
// "Socket" and "Error Code".
void report_call(const char* function, string_const_ref message, win::network::socket_handle socket,
                 i32 error_number);

// What "Cannot create ... socket." reports, gathered while a socket is made
// and emitted only when no socket, or a failed one, came out.
struct creation_report {
  const char* function = nullptr;
  const char* message = nullptr;  // "\nCannot create datagram socket." and the like
  string reason;
  string protocol;  // "Desired Socket Protocol"
  i32 error_code = 0;
  optional<address> local;   // "Local Address"
  optional<address> remote;  // "Remote Address"

  void emit() const;
};

// Debug "\nCreating socket with non-zero TOS byte." with "Type of Service"
// when the byte is not 0.
void report_type_of_service(const char* function, u8 type_of_service);

// Marks the socket's traffic with the type-of-service byte, its two ECN bits
// cleared (RFC 3168 section 5: ECN belongs to the transport, not to a
// socket's fixed marking): IP_TOS for IPv4 and dual-stack sockets,
// IPV6_TCLASS for IPv6 and dual-stack ones, and, with `with_priority`, the
// queueing priority of its precedence bits. Failures are only reported
// ("\nFailed to set TOS byte for <kind> socket.").
void mark_traffic(win::network::socket_handle socket, win::network::socket_family family, u8 type_of_service,
                  const char* kind, bool with_priority);

// Binds when a local address or port is given; a failure is recorded in the
// record ("bind()") and noted in the report.
void bind_record(socket_record& record, const optional<address>& local, creation_report& failure);

// The QoS traffic types a socket's flow can have (the values the settings
// and reports use).
struct traffic_type {
  enum code : u32 { best_effort = 0, background = 1, audio_video = 3, control = 5 };
};

// The `traffic_type` of a type-of-service byte's precedence bits
// (TOS & 0xE0): 0x00 best effort, 0x20 background, 0xC0 and 0xE0 control,
// every other value audio/video.
u32 traffic_type_of(u8 type_of_service) noexcept;

// Marks a read, write or accept that would block (`flag` and the thread's
// `want` bit) and asks the thread to watch.
void wait_for(socket_group_manager::shared& group, socket_record& record, u32 flag, u32 want);

// The local address and the peer (the address given to connect, else the
// system's peer, none for an unconnected socket).
low_latency::endpoints endpoints_of(socket_record& record, const char* function);

// The counters a socket adds its traffic to.
class traffic_counter_list : noncopyable {
 public:
  void add(const shared_ptr<traffic_counter>& counter);
  // Removes every entry of the counter.
  void remove(const shared_ptr<traffic_counter>& counter);
  // Adds the bytes (and, for datagrams, one datagram) to every counter;
  // drops counters nobody else holds any more.
  void count(i32 bytes, bool sent, bool datagram);

 private:
  hidden::critical_section lock_;  // guards counters_
  array<shared_ptr<traffic_counter>> counters_;
};

// The operations every socket kind forwards to its group, over its record.
// Closing goes through the group, which waits for a callback of the socket
// that is running; that callback may still call any operation of the
// socket, so the final class closes in its own destructor, while it is
// whole (close()).
template <class Concept>
class grouped_socket : public Concept {
 public:
  ~grouped_socket() override { close(); }

  u32 flags() override { return group_->flags(*record_); }
  u32 flags(flags_callback&& changed) override { return group_->install_callback(*record_, std::move(changed)); }
  void errors(error_stack& out) override { group_->errors(*record_, out); }
  void fail(error_stack&& failures) override { group_->fail(*record_, std::move(failures)); }
  void post_flags_changed() override { group_->post_flags_changed(*record_); }
  void construct_object(background_object::holder& object) override { group_->construct_object(group_, object); }

 protected:
  grouped_socket(shared_ptr<socket_group_manager::shared> group, socket_record* record)
      : group_(std::move(group)), record_(record) {}

  void wait_for(u32 flag, u32 want) { platform::wait_for(*group_, *record_, flag, want); }
  // Closes the socket once; the first statement of every final class's
  // destructor.
  void close() noexcept {
    if (record_ == nullptr) return;
    group_->close_socket(record_);
    record_ = nullptr;
  }

  shared_ptr<socket_group_manager::shared> group_;
  socket_record* record_;  // owned by the group
  traffic_counter_list counters_;
};

}  // namespace orv::network::low_latency::platform
