// orv_net_sip_layer_transaction.h: the RFC 3261 section 17 transaction layer
// between the SIP transport (orv_net_sip_layer_abstract_transport.h) and its
// user, the user agent.
//
// Client transactions (orv_net_sip_layer_transaction_client.cpp): requests
// are sent reliably, retransmitted over "udp" (Timers A and E from 2000 ms,
// E capped at 4000 ms), timed out after 32 s (B, F), ended after D (40 s)
// or K (5 s), with the "Accepted" state of RFC 6026 (Timer M, 32 s); a
// non-2xx final response to an INVITE is acknowledged by the layer; CANCEL
// requests are built for pending INVITEs. A request without transport goes
// over "udp" when its host is an IP literal, else over the targets of its
// domain's NAPTR records (orv_net_sip_layer_targets.h), failing over to the
// next target on a time-out or a dead channel.
// Server transactions (orv_net_sip_layer_transaction_server.cpp): every
// request is checked (a malformed one gets "400 Bad Request" and nothing
// else) and matched by the RFC 3261 rule (branch with the "z9hG4bK" cookie,
// sent-by host and port, method) or the RFC 2543 rule; an INVITE is answered
// with "100 Trying" at once; the last response is sent again to
// retransmitted requests and repeated over "udp" for failed INVITEs
// (Timer G) until the ACK or Timer H (32 s). Server transactions are found
// by branch, their number is capped (`options::max_server_transactions`;
// past it a new request gets "503 Service Unavailable" statelessly), and an
// unanswered non-INVITE one ends with a time-out after 32 s. Target lists
// are kept for at most `options::max_target_lists` domains.
//
// Deliveries to the user (requests, responses, errors) are posted messages,
// never calls from inside the layer; on_message_authenticate and
// on_message_pre_send are called synchronously so the user can change a
// message before it leaves. on_message_authenticate is the layer's request
// hook: every request that starts a client transaction or is sent
// statelessly, every ACK the layer builds and every response handed to
// send_server_response passes it once before it leaves. A transaction reports at most one error.
// Ids count up from 1 per side and are never reused while the layer lives;
// id 0 names no transaction (ACKs outside a transaction arrive with it).
//
// Owns: its transactions, target lists (and their DNS look-ups), counters;
//   shares the transport. Destruction ends every transaction silently and
//   cancels every pending delivery and timer.
// Thread: loop-bound: the thread of the transport's dispatcher.
// Errors: start_client_transaction() throws `orv::general_exception`
//   "sip::layer::transaction::start_client_transaction: Missing callback",
//   and passes on what the transport's first send throws (the transaction is
//   ended first); send_server_response() throws "sip::transaction:
//   Unexpected call to send_server_response" after the final response. A
//   server transaction whose start throws (its 100 Trying cannot be sent)
//   ends at once and its request is not delivered; its id is spent.
//   Time-outs report the SIP error "Transaction Timed Out".
#pragma once

#include <map>

#include "orv_array.h"
#include "orv_array_map.h"
#include "orv_auto_ptr.h"
#include "orv_callback.h"
#include "orv_error.h"
#include "orv_message.h"
#include "orv_net_dns_client.h"
#include "orv_net_sip_layer_abstract_transport.h"
#include "orv_net_sip_layer_targets.h"
#include "orv_net_sip_request_counter.h"
#include "orv_string.h"
#include "orv_xml_tree.h"

namespace orv::network::sip::layer {

struct transaction_options {
  // Live server transactions; a request past it gets 503 statelessly.
  i32 max_server_transactions = 4096;
  // Domains whose targets are kept; past it an unused list is dropped.
  i32 max_target_lists = 256;
};

class transaction : noncopyable {
 public:
  using message_callback = callback<void(unsigned long, auto_ptr<xml::tree>)>;
  using error_callback = callback<void(unsigned long, shared_ptr<const error_stack>)>;
  using message_hook = callback<void(xml::tree&)>;

  // Timer values (ms). The first retransmission waits 2000 ms, not the
  // 500 ms of RFC 3261's T1; T2 is 4000 ms.
  struct timers {
    static constexpr u32 first_retransmit = 2000;  // A, E, G
    static constexpr u32 t2 = 4000;                // E and G cap
    static constexpr u32 timeout = 32000;          // B, F, H, J, L, M
    static constexpr u32 d = 40000;
    static constexpr u32 k = 5000;
    static constexpr u32 i = 5000;
    static constexpr u32 unanswered_server = 32000;
  };

  using options = transaction_options;

  // Shares `carrier`, installs its five callbacks. `resolver` must outlive
  // the layer.
  transaction(dns::client& resolver, shared_ptr<abstract_transport> carrier, string_const_ref name,
              const options& limits = transaction_options());
  ~transaction();

  // The user's callbacks; on_request, on_request_error and
  // on_message_authenticate must be set before traffic starts (an empty one
  // drops what it would get).
  message_callback on_request;       // (server id, request); ACKs with id 0
  error_callback on_request_error;   // (server id, error)
  message_callback on_response;      // default of client transactions
  error_callback on_response_error;  // default of client transactions
  message_hook on_message_authenticate;
  message_hook on_message_pre_send;
  abstract_transport::error_callback on_transport_error;
  abstract_transport::addresses_callback on_channel_addresses;

  // Starts a client transaction with the request and returns its id. Every
  // request but a CANCEL gets a new branch.
  u32 start_client_transaction(auto_ptr<xml::tree>&& request, message_callback response, error_callback failure);
  // The same with on_response and on_response_error.
  u32 start_client_transaction(auto_ptr<xml::tree>&& request);
  // Sends a request or response outside any transaction (no retransmission,
  // no matching of what comes back): a request but a CANCEL gets a new
  // branch, then the request hook sees it. The caller's pointer is empty
  // afterwards; what the transport's send throws passes on.
  void send_stateless(auto_ptr<xml::tree>&& message);
  // Hands the user's response to a server transaction; an unknown id drops
  // it.
  void send_server_response(u32 id, auto_ptr<xml::tree>&& response);
  // End a transaction at once without telling the user; unknown ids do
  // nothing.
  void terminate_client_transaction(u32 id);
  void terminate_server_transaction(u32 id);
  // The CANCEL of a client transaction (RFC 3261 section 9.1), or null when
  // the id names none. Start it with start_client_transaction().
  [[nodiscard]] auto_ptr<xml::tree> create_cancel(u32 id) const;
  // "z9hG4bK" and 16 letters and digits from the secure generator: a branch
  // an off-path host cannot guess, so it cannot forge responses.
  [[nodiscard]] static string make_branch();
  // After a network change: every target list is asked for again by the
  // next transaction to its domain.
  void refresh_targets() noexcept;

  const string& log_name() const noexcept { return log_name_; }
  i32 client_count() const noexcept { return clients_.size(); }
  i32 server_count() const noexcept { return servers_.size(); }
  const request_counter& outgoing_requests() const noexcept { return outgoing_; }
  const request_counter& incoming_requests() const noexcept { return incoming_; }

  struct error_message;
  struct client_record;
  struct server_record;

 private:
  // Records found by the top Via branch, in creation order per branch.
  template <class Record>
  class branch_index {
   public:
    void add(Record* record);
    void remove(Record* record) noexcept;
    const array<Record*>* find(string_const_ref branch) const noexcept {
      const auto found = map_.find(branch);
      return found == map_.end() ? nullptr : &found->second;
    }

   private:
    struct branch_order {
      using is_transparent = void;
      bool operator()(string_const_ref a, string_const_ref b) const noexcept {
        return string_const_ref::compare(a, b) < 0;
      }
    };
    // A tree, not a sorted array: thousands of records linger in Completed
    // (RFC 3261 Timer K), and random branches would shift half of them on
    // every insertion and removal.
    std::map<string, array<Record*>, branch_order> map_;
  };

  // Layer core.
  // Sets the top Via's "branch" to make_branch(), creating the chain
  // Headers / Via-List / Via / Params where it is missing.
  static void set_new_branch(xml::tree& message);
  void deliver(const message_callback& target, u32 id, auto_ptr<xml::tree>&& message);
  void post_error(auto_ptr<error_message>& slot, shared_ptr<const error_stack> error);
  void debug(const char* handler, const xml::tree& request, u32 id) const;
  void send(const xml::tree& message);
  void on_transport_response(auto_ptr<xml::tree> response);
  void on_transport_request(auto_ptr<xml::tree> request);
  void on_transport_failure(auto_ptr<abstract_transport::error_info> info);
  void on_transport_pre_send(xml::tree& message);
  void on_transport_addresses(auto_ptr<abstract_transport::channel_addresses_info> info);

  // Client side.
  i32 client_index(u32 id) const noexcept;
  void client_send(i32 index, const xml::tree& request);
  bool fail_over(i32 index);
  void client_response(client_record& record, auto_ptr<xml::tree>&& response);
  void client_final_failure(client_record& record, auto_ptr<xml::tree>&& response);
  void client_retransmit(u32 id);
  void client_timeout(u32 id);
  void client_end(u32 id);
  void client_terminate(i32 index);
  void arm_client_timer(client_record& record, bool retransmit, u32 delay_ms, void (transaction::*handler)(u32));
  // Targets.
  host_transports_entry* find_list(string_const_ref name, bool secure) noexcept;
  host_transports_entry& add_list(string_const_ref name, bool secure);
  void query_naptr(host_transports_entry& list);
  void dns_naptr_done(auto_ptr<dns::request> question, auto_ptr<array<dns::naptr::record>> records);

  // Server side.
  i32 server_index(u32 id) const noexcept;
  server_record* match_server(const xml::tree& request) const;
  void server_request(server_record& record, auto_ptr<xml::tree>&& request);
  void server_response(i32 index, auto_ptr<xml::tree>&& response);
  void open_server(auto_ptr<xml::tree>&& request);
  void server_retransmit(u32 id);
  void server_timeout(u32 id);
  void server_end(u32 id);
  void server_terminate(i32 index);
  void arm_server_timer(server_record& record, bool retransmit, u32 delay_ms, void (transaction::*handler)(u32));
  void store_and_send(server_record& record, const xml::tree& response);

  dns::client& resolver_;
  string log_name_;
  shared_ptr<abstract_transport> transport_;
  options options_;
  array<auto_ptr<client_record>> clients_;
  branch_index<client_record> client_branches_;
  u32 next_client_id_ = 1;
  request_counter outgoing_;
  array<auto_ptr<server_record>> servers_;
  branch_index<server_record> server_branches_;
  u32 next_server_id_ = 1;
  request_counter incoming_;
  array<auto_ptr<host_transports_entry>> target_lists_;
  shared_ptr<const error_stack> timeout_error_;
  notifier notifier_;
};

// Milliseconds since the process started, on the monotonic counter.
[[nodiscard]] u64 uptime_ms() noexcept;

}  // namespace orv::network::sip::layer
