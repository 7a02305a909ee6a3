// orv_net_sip_layer_transport.h: `transport2`, the SIP transport beneath
// the transaction layer (orv_net_sip_layer_transaction.h): RFC 3261
// section 18 over UDP, TCP and TLS channels, one channel per peer and
// transport ("udp", "tcp", "tls", "tls+sip:", compared ignoring case; the
// stream channels: orv_net_sip_layer_transport_stream_channel.h).
//
// A message names its peer by the root attributes "host", "port",
// "transport" (and "host-name"). An IP-literal host goes to a channel at
// once (found by its identical destinations, or created); an IPv4 literal
// (or one under 64:ff9b::/96) is sent over an existing channel of its
// NAT64-translated form when the detector knows a prefix (RFC 6052). A host
// name is resolved by RFC 3263 section 4.2 (orv_net_sip_layer_transport_resolution.cpp):
// an SRV query when the message names no port (a "tls+sip:" name falls back
// from "_sip._tls" to "_sips._tcp"), then A and AAAA queries for every
// target still without an address (one query per name shared by every
// resolution waiting for it; AAAA skipped unless ipv6_enabled); messages
// wait in the resolution meanwhile (an equal one once) and go to the
// channel it ends with. A name without any address is reported as the
// socket error "Host Name Not Found". A REGISTER over a channel older than
// its refresh interval (the smallest ttl, 600..86400 s) resolves the
// destination again; when the channel's address is gone from the answer the
// channel ends with "Transport Disconnected" ("Detected major change in DNS
// records.") and a new one takes over.
//
// Each channel completes a copy of every message (top Via with rport,
// Max-Forwards 70, Contact host and port, Warning agents, User-Agent;
// RFC 3581), prints it and writes one datagram. Received datagrams are
// told apart into STUN (orv_net_stun.h) and SIP; SIP messages get the
// source attributes ("host", "port", "transport", "localhost",
// "localport", "host-name"), "IdenticalDestinations", and received/rport
// by RFC 3261 section 18.2.1 and RFC 3581 section 4, and are posted to
// the layer's callbacks. A 503 from the destination to a REGISTER the
// channel sent and saw no final answer to fails the channel instead; a
// message with a field the printer refuses is answered 400 or dropped
// (orv_net_sip_layer_transport_channel.h).
//
// Limits: a channel queues at most 256 messages or 1 MiB; past that, and
// whenever queued messages are dropped, the layer gets an error_info
// ("Transport Disconnected") for each destination. Datagrams are read up to
// 65,535 bytes. Remote-host records exist only for hosts whose message was
// accepted, at most 1,024 (least recently used goes).
// Keep-alive: a 3000 ms ticker counts ticks per channel; after the
// configured number of quiet ticks the channel sends a STUN Binding
// request (RFC 5389) to its peer.
// Logs: Debug incidents under "<prefix>SipTransport[n]" and
// "...SipTransportChannel[n]" (n from a counter, never an address); each
// datagram, and each stream message that prints, is also a "Request Only"
// SIP incident of code 1 (the user's traffic record). SDP "inline:" keys and Digest "rspauth" values are
// masked in both; Authorization credentials are masked whole in the Debug
// texts, and in the traffic records down to what allows guessing a
// password offline (a Digest "response", any other scheme's credentials).
//
// Owns: its channels, resolutions, keep-alive entry; not the communicator
//   or the remote-host table.
// Thread: loop-bound: everything on the dispatcher's thread.
// Errors: do_send never throws for a bad destination; failures arrive as
//   error_info through the error callback.
#pragma once

#include "orv_array.h"
#include "orv_array_map.h"
#include "orv_auto_ptr.h"
#include "orv_callback.h"
#include "orv_error.h"
#include "orv_message.h"
#include "orv_net_address.h"
#include "orv_net_dns_records.h"
#include "orv_net_low_latency_communicator.h"
#include "orv_net_low_latency_socket.h"
#include "orv_net_nat64_detector.h"
#include "orv_net_simple_flags_changed.h"
#include "orv_net_sip_failed_targets.h"
#include "orv_net_sip_layer_stream_connection.h"
#include "orv_net_sip_layer_abstract_transport.h"
#include "orv_net_sip_request_counter.h"
#include "orv_net_stun.h"
#include "orv_net_tls_options.h"
#include "orv_sip_printer.h"
#include "orv_sip_reader.h"
#include "orv_string.h"
#include "orv_ticker.h"
#include "orv_xml_tree.h"

namespace orv::network {

namespace dns {
class client;
}

// What the SIP transport needs of the network layer: the dispatcher, the
// wish to communicate at all, the route to a peer, datagram sockets, the
// NAT64 detector and a DNS client for the STUN server's name.
class sip_network {
 public:
  virtual ~sip_network() = default;
  virtual const shared_ptr<message::dispatcher>& dispatcher() const = 0;
  virtual bool is_communication_desired() const { return desired_; }
  // The local address the system would use towards `remote` (no port); an
  // empty address when there is no route.
  virtual address local_address_for(const address& remote) = 0;
  virtual low_latency::datagram_socket open_datagram(const address& local) = 0;
  virtual nat64_detector& nat64() = 0;

  // Watchers of the communication wish; each change is posted once to each.
  u32 watch_desire(callback<void()> changed);
  void unwatch_desire(u32 id) noexcept;
  void set_communication_desired(bool desired);
  // The client that looks up a STUN server given by name (A, then AAAA);
  // null: such a server is left out. It must outlive the transports.
  dns::client* resolver() const noexcept { return resolver_; }
  void set_resolver(dns::client* resolver) noexcept { resolver_ = resolver; }
  // The connection of a TCP or TLS channel: over the stream communicator
  // when one is set, else null (such channels then fail at their first
  // message).
  virtual auto_ptr<sip::layer::stream_connection> open_stream();
  // `streams` must outlive the transports; null: no stream channels.
  void set_stream_communicator(communicator2* streams) noexcept { streams_ = streams; }

 protected:
  virtual void desire_changed() {}
  dns::client* resolver_ = nullptr;
  communicator2* streams_ = nullptr;
  array_map<u32, callback<void()>> desire_watchers_;
  u32 next_watch_ = 1;
  bool desired_ = true;
};

// sip_network over the low-latency socket service of this machine.
class platform_sip_network final : public sip_network {
 public:
  // `sockets` must outlive this object. Without a lent detector (the
  // communicator's, which queries DNS) the network keeps one that knows
  // only the well-known prefix.
  platform_sip_network(low_latency::communicator& sockets, shared_ptr<message::dispatcher> dispatcher = {});
  // `lent` must outlive this object too.
  platform_sip_network(low_latency::communicator& sockets, nat64_detector& lent,
                       shared_ptr<message::dispatcher> dispatcher = {});
  const shared_ptr<message::dispatcher>& dispatcher() const override { return dispatcher_; }
  address local_address_for(const address& remote) override;
  low_latency::datagram_socket open_datagram(const address& local) override;
  nat64_detector& nat64() override { return *nat64_; }

 protected:
  void desire_changed() override;

 private:
  low_latency::communicator& sockets_;
  shared_ptr<message::dispatcher> dispatcher_;
  nat64_detector own_nat64_;
  nat64_detector* nat64_ = &own_nat64_;
  notifier notifier_;
};

// Linux layer: the source address of a route to `remote` (connects a UDP
// socket and reads getsockname); false without a route.
[[nodiscard]] bool route_source_address(const address& remote, address& local);

}  // namespace orv::network

namespace orv::network::sip::layer {

struct transport_settings {
  bool print_flag = false;
  string user_agent;
  address stun_server;
  bool stun_no_change_test = false;
  address local_address;
  // The TLS settings TLS stream channels hand to their connections; shared
  // with every copy of these settings, never changed through them.
  shared_ptr<const tls_options> tls_context;
  bool connect_without_domain = false;
  bool accept_any_source = false;
  bool keep_alive_all_destinations = false;
  bool ipv6_enabled = false;

  // Whether channels opened under `other` would be opened alike: equal
  // local addresses, TLS contexts both absent or with equal settings, and
  // the four flags equal. The first four fields (printing and STUN) do not
  // take part: registration agents compare those on their own.
  [[nodiscard]] bool channel_part_equal(const transport_settings& other) const noexcept;
};

// The addresses of one channel as the layer's user sees them.
class channel_addresses_report final : public abstract_transport::channel_addresses_info {
 public:
  array<abstract_transport::error_info::address_entry> destinations;
  string transport;
  address local;
  address mapped;
  address remote;
};

// "TCP" for "tcp", "TLS" for "tls" and "tls+sip:", else "UDP".
string_const_ref via_transport_name(string_const_ref token) noexcept;
// "tcp" for "tcp" and "tls", "tls" for "tls+sip:", else "udp".
string_const_ref uri_transport_name(string_const_ref token) noexcept;
// What mask_secrets hides of Authorization and Proxy-Authorization (a
// folded header included): `credentials`, all but the scheme (the Debug
// texts); `credential_secrets`, what allows guessing the password offline
// (the traffic records): a Digest's "response" value, and every other
// scheme's credentials whole (Basic carries the password itself).
enum class masking : u8 { credentials, credential_secrets };
// The message text with the credentials masked by `mode`, the "rspauth"
// value of Authentication-Info and Proxy-Authentication-Info and every SDP
// "inline:" key replaced by "*****".
string mask_secrets(string_const_ref text, masking mode);

class transport2;

struct destination {
  address where;
  u16 priority = 0;
  u16 weight = 0;
  i32 ttl = 86400;
};

using identical_destination = abstract_transport::error_info::address_entry;

struct target {
  array<destination> destinations;
  auto_ptr<abstract_transport::error_info> info;
};

struct remote_host {
  i64 last_used_ms = 0;
  i64 banned_until_ms = 0;
  string ban_reason;
  request_counter incoming;
  request_counter outgoing;
  bool is_destination = false;
};

// Failed destinations and per-host records, shared by the transport and its
// owner. Host records are bounded: past `capacity` the least recently used
// record goes.
class remote_host_table : noncopyable {
 public:
  static constexpr i32 capacity = 1024;

  failed_targets failed;

  // The record of the host of `where`, made when missing (only for hosts
  // whose message was accepted, or destinations we send to).
  remote_host& touch(const address& where, i64 now_ms);
  remote_host* find(const address& where) noexcept;
  i32 size() const noexcept { return hosts_.size(); }

 private:
  // "4" and the IPv4 bytes, or "6" and the IPv6 bytes.
  static string key_of(const address& where);
  array_map<string, auto_ptr<remote_host>> hosts_;
};

class channel;

class transport2 final : public abstract_transport {
 public:
  transport2(sip_network& network, remote_host_table& hosts, const transport_settings& settings,
             string_const_ref log_prefix);
  ~transport2() override;

  const shared_ptr<orv::message::dispatcher>& dispatcher() const override { return network_.dispatcher(); }
  void do_send(auto_ptr<xml::tree>&& message) override;
  // Hands the message to do_send; the caller's pointer is empty afterwards.
  void send(auto_ptr<xml::tree>&& message);

  // (bytes sent, bytes received) of every datagram.
  void set_channel_callback(callback<void(int, int)> counts);
  // Opens the UDP channel to `peer` now, without a message: with
  // accept_any_source set, a server takes requests from anyone on the bound
  // local address.
  void open_channel(const address& peer);
  void set_keep_alive(bool enabled, u32 interval_ms);
  void do_network_parameters_changed();
  static bool is_tls(string_const_ref token) noexcept;

  const string& log_name() const noexcept { return log_name_; }
  const transport_settings& settings() const noexcept { return settings_; }
  sip_network& network() noexcept { return network_; }
  remote_host_table& hosts() noexcept { return hosts_; }
  const callback<void(int, int)>& channel_callback() const noexcept { return channel_callback_; }
  i32 channel_count() const noexcept { return channels_.size(); }
  channel& channel_at(i32 index) noexcept { return *channels_[index]; }
  u32 keep_alive_interval_ms() const noexcept { return keep_alive_interval_ms_; }
  u32 keep_alive_ticks() const noexcept { return keep_alive_ticks_; }
  // Messages waiting for a host name.
  i32 waiting_for_names() const noexcept;
  // Resolutions in progress: SRV queries, A answers, AAAA answers.
  i32 srv_resolution_count() const noexcept { return srv_resolutions_.size(); }
  i32 a_resolution_count() const noexcept { return a_resolutions_.size(); }
  i32 aaaa_resolution_count() const noexcept { return aaaa_resolutions_.size(); }
  // The SRV owner name of a message (RFC 3263 section 4.2): "dns-srv-name"
  // when set, else "_sips._tcp." for "tls", "_sip._tls." for "tls+sip:",
  // "_sip._" token "." otherwise, followed by the host.
  static string srv_name(string_const_ref token, string_const_ref host, const xml::tree& message);

  // Channel reports (posted by the channels).
  void channel_failed(channel* failed);
  // Posts `info` to the error callback.
  void post_error_info(auto_ptr<error_info>&& info);
  void keep_alive_tick(int ticks);

 private:
  struct resolution {
    // The SRV owner name while in srv_resolutions_, else the host name whose
    // A or AAAA answer it waits for.
    string name;
    auto_ptr<handle> request;  // the query in flight; releasing cancels it
    auto_ptr<target> goal;
    array<auto_ptr<xml::tree>> queue;  // newest first
  };
  using resolution_list = array<auto_ptr<resolution>>;

  void communication_desired_changed();
  void clear_all(bool report);
  i32 find_channel(string_const_ref host, string_const_ref port, string_const_ref token) const noexcept;
  auto_ptr<target> make_target(const identical_destination& triple, const address& where, string_const_ref token);
  auto_ptr<channel> create_channel(auto_ptr<target>&& goal);
  // Whether channels of this token exist; a message for another token fails
  // with "Unsupported transport." where its channel would be made.
  static bool has_channel_kind(string_const_ref token) noexcept;
  void post_unsupported(auto_ptr<error_info>&& info);
  // Queues the message in the resolution (front: newest) unless an equal
  // one waits there; a full queue reports "Send queue full.".
  void join(resolution& waiting, auto_ptr<xml::tree>&& message, const identical_destination& triple,
            string_const_ref token);
  static void add_triple(target& goal, const identical_destination& triple);
  // The resolution of `list` whose target matches like find_channel().
  static i32 find_resolution(const resolution_list& list, string_const_ref host, string_const_ref port,
                             string_const_ref token) noexcept;
  // RFC 3263 section 4.2 steps (orv_net_sip_layer_transport_resolution.cpp).
  void start_srv(auto_ptr<resolution>&& made);
  void dns_srv_done(auto_ptr<dns::request> question, auto_ptr<array<dns::srv::record>> records);
  // Names the resolution after the host of destination `at` and appends it
  // to `list`; true when another there already asks for that name (this
  // one then waits for that answer).
  bool enlist(resolution_list& list, auto_ptr<resolution>&& resolving, i32 at, const char* step, const char* kind);
  void dns_a(auto_ptr<resolution>&& resolving);
  void dns_a_done(auto_ptr<dns::request> question, auto_ptr<array<dns::a::record>> records);
  void dns_aaaa(auto_ptr<resolution>&& resolving);
  void dns_aaaa_done(auto_ptr<dns::request> question, auto_ptr<array<dns::aaaa::record>> records);
  void dns_finished(auto_ptr<resolution>&& done);
  auto_ptr<dns::request> question_for(const resolution& asking, string_const_ref name) const;
  void debug_step(const char* step, string_const_ref text) const;
  void debug_send(string_const_ref text, const identical_destination& triple, string_const_ref token) const;

  sip_network& network_;
  remote_host_table& hosts_;
  transport_settings settings_;
  string log_name_;
  resolution_list srv_resolutions_;
  resolution_list a_resolutions_;
  resolution_list aaaa_resolutions_;
  array<auto_ptr<channel>> channels_;
  service_provider services_;
  ticker* ticker_ = nullptr;
  auto_ptr<ticker::entry> keep_alive_timer_;
  u32 keep_alive_interval_ms_ = 0;
  // The interval the user asked for, kept while communication is not
  // desired so keep-alive resumes when it is again.
  u32 configured_interval_ms_ = 0;
  u32 keep_alive_ticks_ = 0;
  callback<void(int, int)> channel_callback_;
  u32 desire_watch_ = 0;
  notifier notifier_;
};

}  // namespace orv::network::sip::layer
