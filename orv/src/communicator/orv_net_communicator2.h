// orv_net_communicator2.h: `orv::network::communicator2`, the owner of every
// connection-oriented socket of the foundation. Owners hold small integer
// ids, never sockets: they create a socket, connect it by address or host
// name, read, write and ask for readiness by id, and hear of every change
// through a callback posted to the communicator's dispatcher, called with
// the id one turn of the loop later.
//
//   i32 id = comm.create_socket(stream_socket_options{});
//   comm.connect(id, remote, callback<void(int)>(this, &owner::connected));
//   ... owner::connected(int id): comm.get_socket_state(id) == 4
//   comm.notify_can_read(id, ...); comm.read(id, buffer); comm.close_socket(id);
//
// Registry: records live in slots; a closed socket's slot is reused, but
// ids count up from 0 and are never reused while the communicator lives. An
// id is unknown once its record is gone or closing.
// Socket states are the socket interface's (orv_net_socket.h), except that
// get_socket_state() reports 2 while a name lookup runs and 7 once the
// interface constraint dropped the socket ("ORV-SOCKET" 10 in errors()).
//
// Name queries (dns_query_*) answer from, in order: the query observer (told
// only), the preprocessor, the hosts file (A and AAAA), then the system
// resolver (platform subclass, when no DNS servers are set) or the
// communicator's DNS client. Every answer is posted; a null answer means no
// records; releasing the handle cancels the answer.
//
// Certificates: a TLS socket of a chain asks make_certificate_async_callback's
// callback for a verdict. An installed certificate_verifier decides alone;
// otherwise the certificate store decides, and when it rejects (or there is
// none) certificate_verification_failed decides; with neither a store nor
// that callback the chain is rejected unless the insecure test fallback was
// chosen (set_certificate_fallback).
//
// Owns: its socket records (and their chains), the DNS client, the NAT64
//   detector, the hosts table; shares the low-latency engine, the interface
//   detector, the preprocessor and the certificate store.
// Thread: loop-bound: everything on the dispatcher's thread (the process
//   message loop by default).
// Errors: sockets report, they do not throw: unknown ids give -1, 0, false
//   or the "Bad socket id." error; only allocation failures throw.
#pragma once

#include "orv_array.h"
#include "orv_auto_ptr.h"
#include "orv_callback.h"
#include "orv_certificate_async_operation.h"
#include "orv_certificate_store.h"
#include "orv_critical_section.h"
#include "orv_error.h"
#include "orv_message.h"
#include "orv_net_address.h"
#include "orv_net_communicator2_legacy_socket.h"
#include "orv_net_dns_client.h"
#include "orv_net_dns_preprocessor.h"
#include "orv_net_dns_records.h"
#include "orv_net_hosts_file_reader.h"
#include "orv_net_interface_detector.h"
#include "orv_net_low_latency_communicator.h"
#include "orv_net_nat64_detector.h"
#include "orv_net_socket.h"
#include "orv_net_tls_options.h"
#include "orv_pem.h"
#include "orv_string.h"
#include "orv_tls_socket.h"
#include "orv_types.h"

namespace orv::network {

// How a stream socket is built.
struct stream_socket_options {
  enum security_kind : u32 {
    // TLS whose handshake start_sasl_handshake() starts later (STARTTLS).
    security_tls_deferred = 1,
    security_plain = 2,
    // TLS from the start.
    security_tls = 3,
  };

  // Read only by the stream adapter (the low-latency socket's options).
  u32 traffic_class = 0;
  u32 protocol = low_latency::stream_tcp;
  // Never through the SOCKS4 proxy.
  bool no_proxy = false;
  // A security_kind; any other value makes creation fail.
  u32 security = security_plain;
  // Empty: the communicator's own TLS options.
  shared_ptr<const network::tls_options> tls_options;
  // PEM data to present when a server asks; empty: the communicator's
  // client-certificate provider decides.
  shared_ptr<const public_key_cryptography::pem::binary_data> client_certificate;
  // Put a write buffer in the chain.
  bool buffered = false;
  // TLS without the server name indication (RFC 6066 section 3); the
  // certificate is checked against the remote address's name all the same.
  bool omit_server_name = false;
};

// How a datagram socket is built; only plain security exists.
struct datagram_socket_options {
  u32 traffic_class = 0;
  u32 protocol = low_latency::datagram_udp;
  u32 security = stream_socket_options::security_plain;
  bool fail_on_error = false;
};

// A certificate store and the lock that guards it for every whole operation
// (chain verification included).
struct shared_certificate_store {
  hidden::critical_section lock;
  public_key_cryptography::certificate_store store;
};

class communicator2 : noncopyable {
 public:
  // Calls its callback with its value (a socket id or a registry slot) when
  // handled; the same shape as the sockets' own notifications.
  using notify_message = socket::notify_msg;
  // The adapters over low-latency stream and datagram sockets.
  using tcp_socket = legacy_tcp_socket;
  using udp_socket = legacy_udp_socket;

  template <class Record>
  using dns_callback = dns::client::result_callback<Record>;

  // The low-latency group of the communicator's sockets.
  static constexpr const char* socket_group = "communicator";
  // Time to live of an answer from the hosts file.
  static constexpr i64 hosts_file_ttl_ms = 300000;

  struct construction_options {
    // Empty: the communicator makes its own platform engine.
    shared_ptr<low_latency::communicator> engine;
    // Empty: the communicator makes the platform interface detector.
    shared_ptr<interface_detector_base> detector;
    // May stay empty.
    shared_ptr<dns::preprocessor> preprocessor;
  };

  struct stream_socket_info;
  struct datagram_socket_info;

  // The record of one socket.
  struct common_socket_info : noncopyable {
    explicit common_socket_info(const shared_ptr<message::dispatcher>& target);
    virtual ~common_socket_info();
    virtual stream_socket_info* as_stream() noexcept { return nullptr; }
    virtual datagram_socket_info* as_datagram() noexcept { return nullptr; }

    i32 id = -1;
    // The name lookup in flight; releasing it cancels the lookup.
    auto_ptr<handle> lookup;
    auto_ptr<array<dns::a::record>> ipv4_answers;  // not yet tried
    auto_ptr<array<dns::aaaa::record>> ipv6_answers;
    bool a_queried = false;
    bool aaaa_queried = false;
    // The chain holds a SOCKS4 proxy, which gets the host name unresolved.
    bool no_name_lookup = false;
    bool constraint_violated = false;
    // The local addresses the interface constraint allows, next first.
    array<address> feasible_local_addresses;
    address desired_local_address;
    address remote_address;
    // The current chain (the type is named in full: the member is `socket`).
    auto_ptr<network::socket> first_failed_socket;  // of the first failed attempt
    auto_ptr<network::socket> socket;
    bool closing = false;
    notifier connect_notifier;
    notifier write_notifier;
    notifier read_notifier;
    i64 last_event_time = 0;  // performance counter
  };

  struct stream_socket_info final : common_socket_info {
    stream_socket_info(const shared_ptr<message::dispatcher>& target, const stream_socket_options& chosen)
        : common_socket_info(target), options(chosen) {}
    stream_socket_info* as_stream() noexcept override { return this; }
    stream_socket_options options;
  };

  struct datagram_socket_info final : common_socket_info {
    datagram_socket_info(const shared_ptr<message::dispatcher>& target, const datagram_socket_options& chosen)
        : common_socket_info(target), options(chosen) {}
    datagram_socket_info* as_datagram() noexcept override { return this; }
    datagram_socket_options options;
  };

  // A listener of network changes and constraint changes: the owner leaves
  // a message pending in a notifier; the communicator posts it once at the
  // next such change. The third notifier is never posted.
  class event_subscription : noncopyable {
   public:
    explicit event_subscription(communicator2& owner);
    ~event_subscription();

    notifier network_notifier;
    notifier constraint_notifier;
    notifier third_notifier;

   private:
    friend class communicator2;
    communicator2* owner_;
  };

  struct socks4_proxy_settings {
    address proxy;
    string user_id;
    u32 enabled = 0;
  };

  // What decides a chain when nothing else does (no store, no
  // certificate_verification_failed): reject; accepting is for tests only.
  enum class certificate_fallback { reject, accept_insecure };

  using verification_failed_callback = callback<bool(const address&, const array<array<u8>>&)>;
  using client_certificate_callback =
      callback<shared_ptr<const public_key_cryptography::pem::binary_data>(const address&)>;
  using certificate_callback = callback<void(certificate_async_operation)>;

  // `target` empty: the process message loop.
  explicit communicator2(shared_ptr<message::dispatcher> target = {}, construction_options chosen = {});
  virtual ~communicator2();

  // --- Sockets by id -----------------------------------------------------
  // A new socket in state 1; -1 when no chain could be built.
  [[nodiscard]] i32 create_socket(const stream_socket_options& chosen);
  [[nodiscard]] i32 create_socket(const datagram_socket_options& chosen);
  // In state 1: the local address the connection binds to.
  void set_local_address(i32 id, const address& local);
  // Connects by address or host name (IPv4 first); `done` runs once with
  // the id when connected or when the last attempt failed. False: nothing
  // started (unknown id, not in state 1, or a lookup already made).
  bool connect(i32 id, const address& remote, callback<void(int)> done);
  // Starts the deferred TLS handshake of a connected security-1 socket;
  // `done` runs when it ends.
  bool start_sasl_handshake(i32 id, callback<void(int)> done);
  // One-shot readiness in state 4; a second request replaces the first.
  bool notify_can_read(i32 id, callback<void(int)> ready);
  bool notify_can_write(i32 id, callback<void(int)> ready);
  // -1 for an unknown id.
  [[nodiscard]] i32 read(i32 id, array_ref<u8> buffer);
  [[nodiscard]] i32 write(i32 id, array_const_ref<u8> bytes);
  // 0 for an unknown id.
  u32 get_socket_state(i32 id);
  void errors(i32 id, error_stack& out);
  [[nodiscard]] bool get_local_host(i32 id, address& local);
  bool set_traffic_callback(i32 id, callback<void(int, int)> traffic);
  // Closes the socket (an orderly close of a connected one); false for an
  // unknown id.
  bool close_socket(i32 id);

  // --- Name queries -------------------------------------------------------
  [[nodiscard]] auto_ptr<handle> dns_query_a(auto_ptr<dns::request>&& question, dns_callback<dns::a::record> done);
  [[nodiscard]] auto_ptr<handle> dns_query_aaaa(auto_ptr<dns::request>&& question,
                                                dns_callback<dns::aaaa::record> done);
  [[nodiscard]] auto_ptr<handle> dns_query_naptr(auto_ptr<dns::request>&& question,
                                                 dns_callback<dns::naptr::record> done);
  [[nodiscard]] auto_ptr<handle> dns_query_srv(auto_ptr<dns::request>&& question, dns_callback<dns::srv::record> done);

  // --- Network parameters -------------------------------------------------
  // Port 0 becomes 53; the DNS client asks these servers; empty: the system
  // resolver again.
  void set_dns_servers(const array<address>& servers);
  void set_qos_map(const array<low_latency::traffic_class_entry>& map);
  void set_tls_options(const network::tls_options& chosen);
  // Interface kinds sockets may use, preferred first; empty: no constraint.
  void set_interface_constraint(const array<interface_kind>& kinds);
  void set_certificate_store(shared_ptr<shared_certificate_store> store);
  // Stores the path and loads the hosts table from it.
  void set_hosts_file(wstring_const_ref path);
  void set_preprocessor(shared_ptr<dns::preprocessor> chosen) { preprocessor_ = std::move(chosen); }
  void set_query_observer(shared_ptr<dns::query_observer> chosen) { query_observer_ = std::move(chosen); }
  // The servers appended after the system's when the DNS client falls back
  // (the IANA root hints by default).
  void set_root_hints(array<address> hints) { root_hints_ = std::move(hints); }
  void set_socks4_proxy(const socks4_proxy_settings& chosen) { socks4_proxy_ = chosen; }

  // --- Certificates -------------------------------------------------------
  void set_certificate_verification_failed(verification_failed_callback decide) {
    certificate_verification_failed_ = std::move(decide);
  }
  void set_client_certificate_provider(client_certificate_callback provide) {
    client_certificate_provider_ = std::move(provide);
  }
  void set_certificate_verifier(certificate_callback verifier) { certificate_verifier_ = std::move(verifier); }
  void set_certificate_fallback(certificate_fallback chosen) noexcept { certificate_fallback_ = chosen; }
  // The callback given to the TLS socket of a chain built with `chosen`.
  certificate_callback make_certificate_async_callback(const stream_socket_options& chosen);

  // The interface detector's change message.
  void network_parameters_changed();

  // --- Read access --------------------------------------------------------
  const shared_ptr<message::dispatcher>& dispatcher() const noexcept { return dispatcher_; }
  low_latency::communicator& engine() noexcept { return *engine_; }
  interface_detector_base& detector() noexcept { return *detector_; }
  dns::client& dns_client() noexcept { return *dns_client_; }
  network::nat64_detector& nat64() noexcept { return *nat64_detector_; }
  const network::tls_options& tls_options() const noexcept { return tls_options_; }
  const array<address>& dns_servers() const noexcept { return dns_servers_; }
  const array<address>& effective_dns_servers() const noexcept { return effective_dns_servers_; }
  const array<interface_kind>& interface_constraint() const noexcept { return interface_constraint_; }
  const array<address>& hosts_table() const noexcept { return hosts_table_; }
  const socks4_proxy_settings& socks4_proxy() const noexcept { return socks4_proxy_; }

  // --- Platform hooks -----------------------------------------------------
  // The machine's name; false (output unchanged) when unknown.
  virtual bool get_host_name(string& out);
  // Appends the system's DNS servers; true when any was appended.
  virtual bool get_dns_servers(array<address>& out);
  // Asked before a literal address is connected.
  virtual bool connect_allowed() { return true; }
  // The system resolver; a null handle (callback dropped) when there is
  // none.
  virtual auto_ptr<handle> system_dns_query_naptr(auto_ptr<dns::request>&& question,
                                                  dns_callback<dns::naptr::record> done);
  virtual auto_ptr<handle> system_dns_query_mx(auto_ptr<dns::request>&& question, dns_callback<dns::mx::record> done);
  virtual auto_ptr<handle> system_dns_query_srv(auto_ptr<dns::request>&& question, dns_callback<dns::srv::record> done);
  virtual auto_ptr<handle> system_dns_query_aaaa(auto_ptr<dns::request>&& question,
                                                 dns_callback<dns::aaaa::record> done);
  virtual auto_ptr<handle> system_dns_query_a(auto_ptr<dns::request>&& question, dns_callback<dns::a::record> done);
  // Rereads the hosts table from the hosts-file path (unchanged file: kept).
  virtual void reload_hosts_file();

 protected:
  // Puts a new record in the first free slot with a chain and the next id;
  // -1 (slot left free) when no chain results.
  i32 register_socket(auto_ptr<common_socket_info>&& made);
  // The record of `id` (not closing); nullptr when unknown.
  common_socket_info* find_record(i32 id) noexcept;
  // Its slot; -1 when unknown.
  i32 find_slot(i32 id) const noexcept;
  common_socket_info* record_at(i32 slot) noexcept;
  // The state of a record's chain (0 without one).
  static u32 chain_state(const common_socket_info& record);

  // The state callback of every chain, with the slot.
  void socket_state_changed(int slot);
  // A readiness request of the owner (read or write) for a connected socket.
  enum class readiness { read, write };
  bool request_readiness(i32 id, callback<void(int)>&& ready, readiness kind);
  // The readiness callbacks of every chain, with the slot.
  void socket_can_read(int slot);
  void socket_can_write(int slot);
  // Adds the time since the record's last event to the random generator.
  void feed_random(common_socket_info& record);

  // The feasible local addresses for the record's desired and remote
  // addresses under the constraint; sets constraint_violated when there is
  // none. True when some address is feasible.
  bool apply_interface_constraint(common_socket_info& record);
  // Checks a connected socket against the constraint; a socket outside it
  // is shut down and reported as failed.
  void enforce_interface_constraint(common_socket_info& record);
  void enforce_interface_constraint(common_socket_info& record, const array<interface_info>& interfaces);
  // Decides a server chain for a TLS socket (the certificate callback).
  void certificate_async(certificate_async_operation operation,
                         shared_ptr<const public_key_cryptography::pem::binary_data> client_certificate);
  bool verify_chain(const certificate_async_operation::info& details);

  // Connecting (orv_net_communicator2_connect.cpp).
  // Builds the record's socket chain in `slot`; false when none results.
  bool build_chain(common_socket_info& record, i32 slot);
  void dns_a_complete(auto_ptr<dns::request> question, auto_ptr<array<dns::a::record>> answers);
  void dns_aaaa_complete(auto_ptr<dns::request> question, auto_ptr<array<dns::aaaa::record>> answers);
  // The next attempt; on failure restores the first failed chain and posts
  // the connect notification.
  void connect_next(i32 slot);
  bool connect_socket(i32 slot);
  bool fresh_socket(common_socket_info& record, i32 slot);
  void connect_socket_without_constraint_check(common_socket_info& record);

  // Name queries through the DNS client (servers set, or the platform had
  // no resolver).
  template <class Record>
  using system_query = auto_ptr<handle> (communicator2::*)(auto_ptr<dns::request>&&, dns_callback<Record>);
  template <class Record>
  auto_ptr<handle> answer_query(auto_ptr<dns::request>&& question, dns_callback<Record>&& done,
                                system_query<Record> system);
  template <class Record>
  auto_ptr<handle> query_dns_client(auto_ptr<dns::request>&& question, dns_callback<Record>&& done);
  template <class Record>
  auto_ptr<handle> post_answer(auto_ptr<dns::request>&& question, auto_ptr<array<Record>>&& answer,
                               dns_callback<Record>&& done);
  template <class Record>
  auto_ptr<array<Record>> lookup_hosts_file(string_const_ref name);
  void hand_servers_to_dns_client(const array<address>& servers);
  void push_network_parameters();
  void arm_change_message();

  shared_ptr<message::dispatcher> dispatcher_;
  shared_ptr<low_latency::communicator> engine_;
  shared_ptr<interface_detector_base> detector_;
  shared_ptr<dns::preprocessor> preprocessor_;
  shared_ptr<dns::query_observer> query_observer_;

  array<auto_ptr<common_socket_info>> sockets_;
  i32 next_socket_id_ = 0;
  u32 entropy_pool_ = 0;

  array<event_subscription*> event_subscriptions_;
  array<address> dns_servers_;
  array<low_latency::traffic_class_entry> qos_map_;
  network::tls_options tls_options_;
  array<interface_kind> interface_constraint_;
  socks4_proxy_settings socks4_proxy_;

  verification_failed_callback certificate_verification_failed_;
  client_certificate_callback client_certificate_provider_;
  certificate_callback certificate_verifier_;
  certificate_fallback certificate_fallback_ = certificate_fallback::reject;
  shared_ptr<shared_certificate_store> certificate_store_;

  stable_wstring hosts_file_path_;
  hosts_file_reader hosts_reader_;
  array<address> hosts_table_;

  array<address> effective_dns_servers_;
  array<address> root_hints_;
  auto_ptr<dns::client> dns_client_;
  auto_ptr<network::nat64_detector> nat64_detector_;
  bool detect_network_changes_ = true;
  // Posts the detector's change message and the deferred work of this
  // communicator.
  notifier change_notifier_;
};

}  // namespace orv::network
