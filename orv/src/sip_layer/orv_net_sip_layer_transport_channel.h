// orv_net_sip_layer_transport_channel.h: the channels of `transport2`
// (orv_net_sip_layer_transport.h): the base `channel` with its send queue,
// counters, receive rules (RFC 3261 section 18.2.1, RFC 3581) and reports,
// and `udp_channel2`, SIP over one UDP socket with STUN Binding keep-alives.
//
// The queue holds at most 256 messages or 1 MiB of printed text; a message
// past that fails the channel with "Transport Disconnected" so the layer
// learns of it at once. A write that would block keeps the message queued
// until the socket is writable.
// Owns: its target, queue, socket and parser.
// Thread: loop-bound. Reports go up as posted messages, so the transport
//   may delete the channel inside its handler.
// Errors: none thrown for network failures; post_error() reports them.
#pragma once

#include "orv_net_sip_layer_transport.h"

namespace orv::network::sip::layer {

class channel : noncopyable {
 public:
  static constexpr i32 max_queued_messages = 256;
  static constexpr i32 max_queued_bytes = 1024 * 1024;

  channel(transport2& owner, auto_ptr<target>&& goal);
  virtual ~channel();

  // Queues the message (header lists in printing order; an equal queued
  // message is dropped) and starts sending when the queue was empty.
  void send(auto_ptr<xml::tree>&& message);
  void try_send();
  void post_error(error_stack& error);
  void report_addresses();
  // Adds the triple unless present; reports the addresses when it was new
  // and the channel knows both ends.
  void note_identical_destination(const identical_destination& triple);
  void keep_alive_tick(i32 ticks, i32 threshold);
  // The receive rules, then the posted delivery.
  void receive(const address* mapped, const address& local, address source, auto_ptr<xml::tree>&& message);
  // Completes a copy of the message for the wire and prints it.
  string prepare_message(xml::tree& message, const address& local);

  // The destination a source address names (host name set) or false.
  bool find_destination_name(address& where) const;
  bool add_identical_destination(const address& where);
  static string describe_destinations(const array<identical_destination>& destinations);
  void dump_identical_destinations(xml::tree& message) const;

  const target& goal() const noexcept { return *target_; }
  auto_ptr<target> take_target() noexcept { return std::move(target_); }
  string_const_ref token() const noexcept { return target_->info->transport; }
  const string& log_name() const noexcept { return log_name_; }
  i32 queued() const noexcept { return pending_.size(); }
  u32 outstanding_requests() const noexcept { return outstanding_requests_; }
  i32 keep_alive_ticks() const noexcept { return keep_alive_ticks_; }
  const address& local_address() const noexcept { return local_address_; }
  const address& reflexive_address() const noexcept { return reflexive_address_; }
  const address& remote_address() const noexcept { return remote_address_; }

  virtual void send_keep_alive() = 0;

 protected:
  // True when the message is finished with (sent or refused for good).
  virtual bool do_send(const xml::tree& message) = 0;
  i64 now_ms() const noexcept;

  transport2& transport_;
  auto_ptr<target> target_;
  array<auto_ptr<xml::tree>> pending_;  // index 0 newest
  i32 pending_bytes_ = 0;
  i32 keep_alive_ticks_ = 0;
  u32 outstanding_requests_ = 0;
  i64 first_outstanding_ms_ = 0;
  i64 created_ms_ = 0;
  address local_address_;
  address reflexive_address_;
  address remote_address_;
  string log_name_;
  bool failed_ = false;
  notifier notifier_;
};

class udp_channel2 final : public channel {
 public:
  enum state_value : u32 { stopped = 0, starting = 1, running = 2, error = 3 };
  // Read size per datagram: the whole of the largest UDP payload.
  static constexpr i32 receive_buffer_size = 65535;

  struct datagram {
    address to;
    string payload;
  };

  udp_channel2(transport2& owner, sip_network& network, auto_ptr<target>&& goal, const address& local,
               bool port_required);
  ~udp_channel2() override;

  static string_const_ref state_name(u32 state) noexcept;
  u32 state() const noexcept { return state_; }
  void send_keep_alive() override;
  // Opens the socket when stopped.
  void start();
  // The datagram just read (receive_buffer_, last_sender_) as SIP.
  void receive_sip(string_const_ref bytes, const address& sender);
  datagram make_datagram(const xml::tree& message);
  datagram make_binding_datagram(const address& to);
  const stun::message& binding_request() const noexcept { return request_; }

 protected:
  bool do_send(const xml::tree& message) override;

 private:
  void socket_start();
  void socket_flags_changed();
  void socket_flags_changed_in_starting();
  void socket_start_failed(error_stack& errors);
  void socket_read();
  // 0 written, else the write status (2: would block).
  u32 socket_write(datagram&& out);
  void socket_stop();
  void receive_stun(string_const_ref bytes, const address& sender);
  auto_ptr<xml::tree> parse_datagram(string_const_ref bytes);
  void log_traffic(bool sent, const address& remote, string_const_ref bytes);

  sip_network& network_;
  u16 desired_local_port_;
  bool port_required_;
  address bind_address_;
  u32 state_ = stopped;
  low_latency::datagram_socket socket_;
  low_latency::simple_flags_changed::subscription readiness_;
  array<u8> receive_buffer_;
  message::reader framer_{message::framing::datagram};
  message::received_queue received_{1};
  // The one-datagram retransmission cache: the last datagram's sender and
  // bytes, whether they parsed, and their tree once the datagram came again
  // (the first arrival hands its own tree on, so only a repeat pays for a
  // kept copy).
  auto_ptr<xml::tree> cached_message_;
  address cached_sender_;
  string cached_bytes_;
  bool cached_well_formed_ = false;
  stun::message request_;
  address responder_;
};

}  // namespace orv::network::sip::layer
