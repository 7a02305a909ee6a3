// orv_net_dns_client.h: the asynchronous DNS resolver.
//
//   dns::client resolver(sockets);                       // a low-latency communicator
//   resolver.set_options({servers});                      // empty: iterate from the root hints
//   auto_ptr<handle> pending = resolver.query_srv(make_auto<dns::request>(dns::request{"_sip._udp.example.com"}),
//       dns::client::result_callback<dns::srv::record>(this, &caller::on_srv));
//
// A, AAAA, SRV and NAPTR questions are answered from a cache per type (the
// answer's own TTL; 120 s when it has none; 30 s for a failure, during which
// an expired answer is served again), merged with an equal question already
// in progress (names compare ignoring ASCII case), or sent as a transaction
// over the transport (orv_net_dns_transport.h) to the configured name
// servers, or iteratively from the root hints when none are configured.
// Answers follow CNAMEs; a name server that reports an error is left for
// the next one; referrals are followed within their zone (bailiwick: the
// referred zone must contain the question and lie below the zone asked, and
// glue counts only from inside it; at most 16 referrals and 32 sends per
// transaction); name servers named without glue are looked up first.
// "localhost" is 127.0.0.1 and ::1 without traffic.
//
// Every question ends exactly once, from a posted message, never inside the
// call that asked: with the records (sorted: SRV by priority, then randomly
// by weight; NAPTR by order and preference), or with none (no answer, an
// error, or no outcome within 20 s). Deliveries of one answer to several
// waiting questions are spaced 30 to 70 ms apart. Releasing the handle
// cancels: the callback never runs after it, even when its message was
// already queued; a callback may release its own handle.
// Destroying the client ends every open question with no records (those
// messages run after the client is gone) and drops running transactions.
//
// Owns: its caches, transactions, transport and held transactions; not the
//   requests' callbacks' targets.
// Thread: loop-bound: the thread of the transport's dispatcher.
// Errors: the query calls throw only as allocation does; failures reach the
//   callback as "no records" and are logged (Debug incidents).
#pragma once

#include "orv_array.h"
#include "orv_array_map.h"
#include "orv_auto_ptr.h"
#include "orv_callback.h"
#include "orv_message.h"
#include "orv_net_address.h"
#include "orv_net_dns_records.h"
#include "orv_net_dns_transport.h"
#include "orv_random_uniform.h"

namespace orv::network::dns {

class message;

class client : noncopyable {
 public:
  struct options {
    // The servers to ask, in order of preference; port 0 means 53. Empty:
    // resolve iteratively from the root hints.
    array<address> nameservers;
    // Non-zero: every query sets the DO bit (RFC 3225).
    u32 dnssec_ok = 0;
    // The root servers iteration starts from; empty: the IANA root hints.
    array<address> root_hints;
  };

  template <class Record>
  using result_callback = callback<void(auto_ptr<request>, auto_ptr<array<Record>>)>;

  // The fixed values of the client.
  static constexpr u32 deadline_ms = 20000;
  static constexpr i64 localhost_ttl_ms = 604800000;
  static constexpr i64 no_expiry_cache_ms = 120000;
  static constexpr i64 negative_cache_ms = 30000;
  static constexpr u32 delivery_spacing_ms = 30;
  static constexpr u32 delivery_jitter_ms = 40;
  static constexpr i32 max_referrals = 16;
  static constexpr i32 max_submissions = 32;

  // Sockets from `sockets` (which must outlive the client); messages on
  // `dispatcher` (null: the process message loop).
  explicit client(low_latency::communicator& sockets, shared_ptr<orv::message::dispatcher> dispatcher = {});
  // With a transport of the caller's (tests).
  explicit client(auto_ptr<transport>&& carrier);
  ~client();

  // Replaces the options, then ensure_valid_options().
  void set_options(const options& replacement);
  const options& current_options() const noexcept { return options_; }
  // Removes name servers that have no IP address (one Error incident lists
  // them); the client never looks up its own servers' names.
  void ensure_valid_options();

  [[nodiscard]] auto_ptr<handle> query_a(auto_ptr<request>&& question, result_callback<a::record> done);
  [[nodiscard]] auto_ptr<handle> query_aaaa(auto_ptr<request>&& question, result_callback<aaaa::record> done);
  [[nodiscard]] auto_ptr<handle> query_srv(auto_ptr<request>&& question, result_callback<srv::record> done);
  [[nodiscard]] auto_ptr<handle> query_naptr(auto_ptr<request>&& question, result_callback<naptr::record> done);

  transport& current_transport() noexcept { return *transport_; }

  // The IANA root hints (a.root-servers.net to m.root-servers.net, port 53).
  static array<address> iana_root_hints();

  template <class Record>
  class pending_request;
  template <class Record>
  struct tables;

 private:
  template <class Record>
  friend class pending_request;

  template <class Record>
  tables<Record>& tables_of() noexcept;
  template <class Record>
  auto_ptr<handle> query(auto_ptr<request>&& question, result_callback<Record>&& done);
  template <class Record>
  void add(pending_request<Record>& pending);
  template <class Record>
  void finish_transaction(const transaction& finished, const shared_ptr<array<Record>>& answer);
  template <class Record>
  void on_timeout(pending_request<Record>& pending);
  template <class Record>
  void detach(pending_request<Record>& pending) noexcept;
  template <class Record>
  void fail_all(u32& delay);
  u32 next_delay(u32 delay);

  // Answers (per type) and CNAMEs; true when the transaction is done,
  // false when it was restarted for a CNAME target.
  bool process_answer(transaction& finished, const message* parsed);
  template <class Record>
  bool process_records(transaction& finished, const message* parsed);
  template <class Record>
  i32 process_cname(transaction& finished, const string& target);
  void initial_nameservers(transaction& fresh);

  // Completion, fail-over and recursion.
  void transaction_complete(auto_ptr<transaction> finished);
  void judge(auto_ptr<transaction>&& finished, const message* parsed);
  void try_again(auto_ptr<transaction>&& finished);
  void resubmit(auto_ptr<transaction>&& finished);
  bool is_nameserver_error(transaction& finished, const message& parsed);
  bool recurse(transaction& finished, const message& parsed);
  void resolve_nameserver_name(auto_ptr<transaction>&& held);
  void on_nameserver_a(auto_ptr<request> question, auto_ptr<array<a::record>> records);
  void on_nameserver_aaaa(auto_ptr<request> question, auto_ptr<array<aaaa::record>> records);
  i32 held_index(u64 serial) const noexcept;
  void nameserver_query_complete(i32 index);

  auto_ptr<tables<a::record>> a_;
  auto_ptr<tables<aaaa::record>> aaaa_;
  auto_ptr<tables<srv::record>> srv_;
  auto_ptr<tables<naptr::record>> naptr_;
  auto_ptr<transport> transport_;
  array<auto_ptr<transaction>> held_;
  random::uniform::generator_handle random_;
  options options_;
  u32 next_serial_ = 0;
};

}  // namespace orv::network::dns
