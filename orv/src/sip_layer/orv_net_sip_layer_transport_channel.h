// orv_net_sip_layer_transport_channel.h: the channels of `transport2`
// (orv_net_sip_layer_transport.h): the base `channel` with its send queue,
// counters, receive rules (RFC 3261 section 18.2.1, RFC 3581) and reports,
// and `udp_channel2`, SIP over one UDP socket with STUN Binding keep-alives
// and mapped-address discovery (RFC 5389 Binding requests to the SIP server
// and a STUN server; the RFC 3489 changed-address test for a symmetric NAT).
//
// Socket start (udp_channel2): a bind port in use is retried on any port;
// "Network Unreachable" towards an IPv4 peer moves to an IPv6 alternative
// destination, else (with ipv6_enabled) waits for the NAT64 detector and
// retries towards the synthesized IPv6 address (RFC 6052); each datagram to
// an IPv4 address leaves an IPv6 socket under its synthesized address.
// Mapped address: while the STUN server's name is looked up (through
// sip_network::resolver()) and the start-up probe runs (at most 800 ms,
// ticks every 200 ms) SIP messages stay queued. Every Binding request carries a fresh
// transaction id from the secure generator; only responses to an
// outstanding id count. A new mapped address from the responder that gave
// the old one (a NAT rebinding) fails the channel.
//
// The queue holds at most 256 messages or 1 MiB of printed text; a message
// past that fails the channel with "Transport Disconnected" so the layer
// learns of it at once. A write that would block keeps the message queued
// until the socket is writable. A message the printer refuses (a field with
// CR, LF or NUL) is dropped alone with a Warning incident; the queue and
// the channel go on.
// Received messages the reader flags `unprintable_field` never reach the
// layer: a request (not an ACK) is answered "400 Bad Request" when that
// answer prints, anything else is dropped (RFC 3261 section 18.3 answers a
// request the transport cannot take with 400 and discards such a
// response).
// A 503 (Service Unavailable) to REGISTER ends the channel ("Transport
// Disconnected", the destination marked failed) only when it comes from the
// destination's address and port and answers a REGISTER this channel sent
// whose final response has not come (its top Via branch); any other 503 is
// delivered like every response.
// Owns: its target, queue, socket and parser.
// Thread: loop-bound. Reports go up as posted messages, so the transport
//   may delete the channel inside its handler.
// Errors: none thrown for network failures; post_error() reports them.
#pragma once

#include "orv_net_dns_client.h"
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
  // The receive rules, then the posted delivery; `flaws` are the reader's.
  void receive(const address* mapped, const address& local, address source, auto_ptr<xml::tree>&& message,
               const flaw_set& flaws);
  // Completes the message (the caller's copy) for the wire and prints it;
  // empty when the printer refuses it (a Warning incident says why): the
  // caller drops that message.
  string prepare_message(xml::tree& message, const address& local);
  // The REGISTER requests sent without a final response yet that a 503 may
  // answer: the newest this many.
  static constexpr i32 max_pending_registers = 16;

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
  i32 alternatives_left() const noexcept { return alternatives_left_; }

  // Renewal of the destination's resolution (RFC 3263 results age): the
  // interval is 1000 x the smallest destination ttl, clamped to 600..86400
  // seconds; a REGISTER through a channel older than it resolves the
  // destination again while the flag keeps a second renewal from starting.
  static i64 refresh_interval_for(array_const_ref<destination> destinations) noexcept;
  i64 refresh_interval_ms() const noexcept { return refresh_interval_ms_; }
  void set_refresh_interval_ms(i64 value) noexcept { refresh_interval_ms_ = value; }
  // On the message loop's clock, so the age follows a test's virtual time.
  i64 age_ms() const noexcept;
  void restart_age() noexcept;
  bool is_renewing() const noexcept { return renewal_; }
  void set_renewing(bool renewing) noexcept { renewal_ = renewing; }

  virtual void send_keep_alive() = 0;

  // The channels' clock: milliseconds of the monotonic counter (failure
  // times, bans, the dead-channel check).
  static i64 now_ms() noexcept;

  // Failover among the destinations (one try each): whether a destination
  // after the first, among those not tried yet, has an IPv6 address.
  bool has_ipv6_alternative() const noexcept;
  // Records destination 0 as failed now.
  void mark_current_failed();
  // Records destination 0 as failed and rotates the list so the next
  // untried destination is first; false when none was left.
  bool fail_current_and_select_alternative_address();
  // `desired` without the IP part that cannot reach remote_address (an IPv6
  // part towards an IPv4 peer and the other way round).
  address adjust_desired_local_ip_address_if_necessary(address desired) const;
  // Fails the channel with "Transport Dead Channel" when at least two
  // requests (ACK not counted) are unanswered and nothing arrived for
  // dead_after_ms since the first of them. Run after every request sent
  // and on every keep-alive tick.
  static constexpr i64 dead_after_ms = 41000;
  void dead_channel_check();

 protected:
  // True when the message is finished with (sent or refused for good).
  virtual bool do_send(const xml::tree& message) = 0;
  // The user's traffic record of one message written or read: a "Request
  // Only" SIP incident of code 1, secrets masked (masking::credential_secrets).
  void write_traffic_record(bool sent, const address& remote, string_const_ref bytes) const;

  transport2& transport_;
  auto_ptr<target> target_;
  array<auto_ptr<xml::tree>> pending_;  // index 0 newest
  i32 pending_bytes_ = 0;
  i32 keep_alive_ticks_ = 0;
  u32 outstanding_requests_ = 0;
  i64 first_outstanding_ms_ = 0;
  i64 created_ms_ = 0;
  i64 refresh_interval_ms_ = -1;
  i64 age_started_ms_ = 0;
  bool renewal_ = false;
  i32 alternatives_left_ = 0;
  address local_address_;
  address reflexive_address_;
  address remote_address_;
  string log_name_;
  bool failed_ = false;
  notifier notifier_;

 private:
  // A received message flagged unprintable: answered 400 or dropped.
  void refuse_unprintable(auto_ptr<xml::tree>&& message);
  // The REGISTER bookkeeping of the 503 rule: a sent REGISTER's branch is
  // noted; a final response to it ends it. True when `response` (a final
  // one to REGISTER from the destination) answered a noted branch.
  void note_sent_register(const xml::tree& request);
  bool ends_pending_register(const xml::tree& response);

  // The top Via branches of the REGISTER requests sent whose final response
  // has not come, oldest first, at most max_pending_registers.
  array<string> pending_registers_;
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

  // The mapped-address discovery of one channel (RFC 5389 Binding).
  struct stun_probe {
    // `attempts` at this value: the start-up probe is over.
    static constexpr i32 over = 5;
    // Unanswered requests whose ids are kept for matching; the oldest goes
    // past this.
    static constexpr i32 max_outstanding = 32;
    struct transaction_id {
      u8 bytes[12];
    };

    // The transport's STUN server and, set, the flag that skips the
    // changed-address test.
    address server;
    bool skip_change_test = false;
    // The server's other address from CHANGED-ADDRESS (RFC 3489 section
    // 11.2.3) while the changed-address test runs.
    address changed_server;
    i32 attempts = 0;
    // Who sent the response the mapped address came from.
    address responder;
    // The pending A or AAAA question for the server's name.
    auto_ptr<handle> dns_request;
    array<transaction_id> outstanding;  // oldest first

    void reset(const transport_settings& settings);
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
  // A Binding request with FINGERPRINT under a fresh transaction id, which
  // joins the outstanding ids.
  datagram make_binding_datagram(const address& to);
  const stun_probe& probe() const noexcept { return probe_; }
  // The decoded STUN datagram from `sender` (the last sender): mapped
  // address, changed-address test and rebinding check.
  void receive_stun(const stun::message& response, const address& sender);
  void clear_reflexive_address() noexcept { reflexive_address_ = address(); }
  // The mapped and the local address.
  void clear_addresses() noexcept {
    clear_reflexive_address();
    local_address_ = address();
  }
  // The detector's notification while the channel waits for it.
  void nat64_detector_state_changed();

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
  // True when the NAT64 detector is ready; otherwise starts it when idle
  // and subscribes to its changes.
  bool wait_for_nat64();
  void stop_waiting_for_nat64();
  // Runs the first tick now and then one every 200 ms until the probe is over.
  void start_binding_probe();
  void start_mapped_address_discovery();
  void stun_dns_a_done(auto_ptr<dns::request> question, auto_ptr<array<dns::a::record>> records);
  void stun_dns_aaaa_done(auto_ptr<dns::request> question, auto_ptr<array<dns::aaaa::record>> records);
  // After the name's look-up: probe the address found, or leave the server
  // out when none was.
  void stun_name_resolved();
  // Ends the probe; the queue leaves unless the socket failed.
  void finish_probe(bool socket_failed);
  bool socket_has_error() noexcept;
  void log_nat64_synthesis(const address& ipv4, const address& ipv6);
  auto_ptr<xml::tree> parse_datagram(string_const_ref bytes, flaw_set& flaws);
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
  flaw_set cached_flaws_;
  stun_probe probe_;
  notifier probe_timer_;
  auto_ptr<handle> nat64_wait_;  // the detector's one-shot subscription
  // The start failure that waits for the NAT64 detector, run again when it
  // is ready.
  error_stack parked_failure_;
  bool failure_parked_ = false;
};

}  // namespace orv::network::sip::layer
