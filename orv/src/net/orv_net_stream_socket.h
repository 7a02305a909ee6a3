// orv_net_stream_socket.h: the TCP sockets behind
// `orv::network::low_latency::stream_socket` and its listener: how they are
// made (address family and type of service as for datagram sockets, see
// orv_net_datagram_socket.h), connected, listened on and accepted, and how
// they read, write and shut down.
//
// Making one (connect_stream, listen_stream): a TCP socket with keep-alive
// on, lingering off (closing returns at once; what is queued is still sent)
// and a 30-second limit on unacknowledged data; each of these steps is
// required, a failure makes no socket. Then bind (a local address or port
// given) and connect or listen; their failures yield a socket whose error
// bit is set. A connect normally waits: the socket starts with
// write_would_block set and its first callback says whether it connected
// (error bit clear) or not ({ORV-SOCKET, 4 "Cannot Connect"} for a refused
// connection). Buffered mode and protocols other than TCP make no socket.
// Failures to make a socket are Debug incidents "Cannot create stream
// socket." (or "Cannot create listening stream socket.") with "Reason".
//
// A listener is served by its own group's thread (the communicator gives it
// the group with the empty name) and hands each accepted connection to the
// group named for accepted sockets, whose thread then serves it. Accepted
// sockets get keep-alive, lingering off and the listener's type of service;
// a connection that cannot be set up is closed and reported, and the
// listener goes on.
//
// Reading returns end_of_stream (and sets read_end_closed, for good) once
// the peer finished sending; read, write and shutdown failures fail the
// socket. would_block is never a failure: it arms the watch, and the
// callback comes when the socket can make progress.
// Thread: see orv_net_low_latency_socket.h.
#pragma once

#include "orv_net_grouped_socket.h"
#include "orv_net_low_latency_socket.h"
#include "orv_net_socket_group.h"

namespace orv::network::low_latency::platform {

class stream_socket final : public grouped_socket<low_latency::stream_socket::abstract_concept> {
 public:
  class listener;

  // The identifier query_platform_socket() answers to:
  // {9801FD49-26F6-4B04-BFFC-7990E159B2AC}, its bytes in text order.
  static constexpr u8 type_id[16] = {0x98, 0x01, 0xFD, 0x49, 0x26, 0xF6, 0x4B, 0x04,
                                     0xBF, 0xFC, 0x79, 0x90, 0xE1, 0x59, 0xB2, 0xAC};
  // How long transmitted data may wait for its acknowledgement before the
  // connection fails.
  static constexpr i32 kRetransmissionLimitSeconds = 30;

  // A socket connecting to `remote`; none when no socket could be made.
  static auto_ptr<stream_socket> connect(const shared_ptr<socket_group_manager::shared>& group,
                                         const optional<address>& local, const optional<address>& remote,
                                         const stream_options& options, u8 type_of_service);

  ~stream_socket() override { close(); }

  void* query_platform_socket(const u8 (&type_id)[16]) override;
  io_result read(array_ref<u8> buffer) override;
  io_result write(array_const_ref<u8> bytes) override;
  stream_socket_flags finish_write() override;
  void request_flags(u32 bits) override;
  low_latency::endpoints endpoints() override;
  void add_traffic_counter(const shared_ptr<traffic_counter>& counter) override;
  void remove_traffic_counter(const shared_ptr<traffic_counter>& counter) override;

  // The system's descriptor (tools and tests).
  win::network::socket_handle handle() const noexcept { return record_->handle; }

 private:
  friend class listener;
  stream_socket(shared_ptr<socket_group_manager::shared> group, socket_record* record);
};

class stream_socket::listener final : public grouped_socket<low_latency::stream_socket::listener::abstract_concept> {
 public:
  // A socket listening on `local`, served by `listening_group`; accepted
  // sockets go to `accepted_group` with the type of service byte. None when
  // no socket could be made.
  static auto_ptr<listener> listen(const shared_ptr<socket_group_manager::shared>& listening_group,
                                   const optional<address>& local, const stream_options& options,
                                   shared_ptr<socket_group_manager::shared> accepted_group, u8 type_of_service);

  ~listener() override { close(); }

  accept_result accept() override;
  void request_accept() override;
  listener_endpoint endpoint() override;

 private:
  listener(shared_ptr<socket_group_manager::shared> group, socket_record* record,
           shared_ptr<socket_group_manager::shared> accepted_group, u8 type_of_service);

  shared_ptr<socket_group_manager::shared> accepted_group_;
  u8 type_of_service_;
};

}  // namespace orv::network::low_latency::platform
