// orv_net_sip_layer_transport_stream_channel.h: `stream_channel1`, SIP over
// TCP or TLS (RFC 3261 section 18) to the current destination of its target
// through one stream connection (orv_net_sip_layer_stream_connection.h).
//
// Connection state table (conn_state_changed), first match wins:
//   Not Connected, first do_send        restart, connect; message stays queued
//   Connecting -> Connected             store the local address, report it,
//                                       start reading, flush the queue
//   Connected from a local IPv6 to an   skip to the first IPv6 destination
//     IPv4 peer, IPv6 alternative left  and reconnect
//   Not Connected, Error 1/2/4, bound   retry once from any local port
//     to a port (port not required)
//   Not Connected, Error 8, IPv6 on,    wait for the NAT64 detector, then
//     IPv4 peer, no IPv6 alternative    reconnect to the synthesized address
//   Not Connected, Error 4/8/7,         next destination (remembered as
//     alternative left                  failed), reconnect
//   Not Connected, Error (5: the peer   post_error (5 and by-peer also mark
//     reset), by peer, by us            the destination failed and add
//                                       "Transport Disconnected")
// A do_send after an "Error" end drops its message (the failure was
// posted); after any other end it reconnects.
//
// Framing: the SIP reader's stream mode and limits (orv_sip_reader.h): a
// missing Content-Length means 0, empty lines between messages (RFC 5626
// keep-alives) give nothing, and an ill-formed message or one past a limit
// (head 64 KiB, body 4 MiB) fails the channel with the reader's errors; a
// well-framed message with a field the printer refuses is refused alone
// (channel base) and reading goes on.
// Reads take 16 KiB at a time and yield to the loop after 50 ms.
// Writes: a message the connection takes only in part keeps its rest; the
// queue waits until the connection has taken all of it, so messages never
// interleave on the stream.
// TLS (socket kind 3): the transport's tls_context; the server certificate
// is checked against the SIP domain the destination came from (its
// certificate name, RFC 5922 section 7.2), else its host name; with
// connect_without_domain the connection sends no server name (SNI), the
// check is the same.
// Keep-alive: "\r\n\r\n" (RFC 5626 section 3.5.1) when connected and idle.
// Owns: its connection, reader, unsent bytes and NAT64 subscription.
// Thread: loop-bound; every report is posted (channel base).
// Errors: none thrown for network failures; post_error() reports them.
#pragma once

#include "orv_net_sip_layer_stream_connection.h"
#include "orv_net_sip_layer_transport_channel.h"

namespace orv::network::sip::layer {

class stream_channel1 final : public channel {
 public:
  enum socket_kind_value : u32 { kind_tcp = 2, kind_tls = 3 };
  // One read from the connection.
  static constexpr i32 read_size = 16 * 1024;
  // A read pass yields to the loop after this long.
  static constexpr i64 read_budget_ms = 50;

  // 2 for "tcp", 3 for "tls" and "tls+sip:", 0 for anything else (a
  // connection that cannot be built).
  static u32 socket_kind_of(string_const_ref token) noexcept;

  stream_channel1(transport2& owner, auto_ptr<target>&& goal, u32 socket_kind, const address& local,
                  bool port_required);
  ~stream_channel1() override;

  void send_keep_alive() override;
  u32 socket_kind() const noexcept { return socket_kind_; }
  const address& bind_address() const noexcept { return bind_address_; }
  // The connection's state (connection2's numbers).
  u32 connection_state() const noexcept;

 protected:
  bool do_send(const xml::tree& message) override;

 private:
  void connect();
  void restart();
  void arm_state();
  void conn_state_changed();
  void conn_connected();
  void conn_not_connected();
  void conn_can_read(int tag);
  void conn_can_write(int tag);
  // Writes what is left of the current message; true when all has gone.
  bool flush_unsent();
  void nat64_detector_state_changed();
  // True when the detector is ready; otherwise subscribes to its change.
  bool wait_for_nat64();
  // "remote [identical destinations]" for the logs.
  string destination_text() const;
  // Hands the reader's finished messages on; false when the channel failed.
  bool deliver_received();
  // The Debug incident (credentials masked) and the traffic record of one
  // printed message sent or received.
  void log_message(bool sent, string_const_ref text) const;

  u32 socket_kind_;
  u16 desired_local_port_;
  bool port_required_;
  address bind_address_;
  auto_ptr<stream_connection> connection_;
  message::reader framer_{message::framing::stream};
  message::received_queue received_;
  auto_ptr<handle> nat64_wait_;
  array<u8> read_buffer_;
  string unsent_;
  i32 unsent_offset_ = 0;
  // Posts the continuation of a read pass that used up its time.
  notifier read_again_;
};

}  // namespace orv::network::sip::layer
