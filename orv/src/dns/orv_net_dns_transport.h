// orv_net_dns_transport.h: carries the DNS client's transactions to name
// servers over UDP and brings the answers back.
//
// The client hands `start` a transaction (its query packet and name-server
// list filled) with a completion callback; the transport sends the packet to
// the name servers in priority order, retransmits on a fixed schedule, takes
// the first acceptable answer and hands the transaction back, from a posted
// message, with the response bytes and a result: success, timeout (no answer
// within 10 s, or every server dropped as unreachable) or logic_error (no
// packet or no name server).
//
// Schedule (a shared 100 ms ticker, plus tick_now() after starts): the best
// server gets the query at once and again at every 500 ms boundary; the
// second from 500 ms on, the third from 1000 ms, all others from 1500 ms;
// each copy expires 10 s after it was queued. One datagram per server per
// tick. Servers are ranked by their place in the list (1.0 for the first
// down to 0.8 for the last); an address with both families gives two servers
// of the same rank, IPv4 first.
//
// Spoofing defences (RFC 5452): every transaction gets a random id from the
// secure generator and its own UDP socket on a port the kernel picks at
// random, closed when the transaction ends. A datagram counts only when it
// arrives on that socket from one of the transaction's servers (address and
// port), with QR 1, opcode 0, the transaction's id and exactly its question
// (name ignoring ASCII case, type, class); anything else is logged and
// ignored, and the transaction keeps waiting.
// Truncation (RFC 7766 section 5): an accepted answer with TC=1 is asked
// again over TCP from the same server; its UDP copies to that server stop,
// the other servers keep their schedule, and the first complete answer wins.
// A failed TCP exchange counts as that server's failure.
//
// Owns: its sockets, their subscriptions, the running transactions and
//   their callbacks; destruction drops them without calling back.
// Thread: loop-bound: everything on the thread of the dispatcher given at
//   construction (the process message loop when none is given).
// Errors: nothing throws out of a tick; socket failures are logged (Debug)
//   and the socket is reopened; a server whose sends fail with network or
//   host unreachable is dropped from the transactions queued on it.
#pragma once

#include "orv_array.h"
#include "orv_auto_ptr.h"
#include "orv_callback.h"
#include "orv_message.h"
#include "orv_net_address.h"
#include "orv_net_dns_records.h"
#include "orv_net_low_latency_communicator.h"
#include "orv_net_simple_flags_changed.h"
#include "orv_stable_string.h"
#include "orv_ticker.h"
#include "orv_types.h"

namespace orv::network::dns {

class tcp_exchange;

// An IPv6 address as a sortable value (the answered-address sets).
struct ipv6_key {
  u16 groups[8] = {};
  friend bool operator<(const ipv6_key& a, const ipv6_key& b) noexcept { return compare_ipv6(a.groups, b.groups) < 0; }
  friend bool operator==(const ipv6_key& a, const ipv6_key& b) noexcept { return equal_ipv6(a.groups, b.groups); }
};

// One DNS exchange; owned by exactly one holder at a time (the client while
// it builds or judges it, the transport while it runs, the client's held
// list while it waits for a name server's address).
struct transaction {
  u32 serial = 0;
  stable_string query_name;
  qtype query_type;
  array<u8> query_packet;  // the transport writes the id into bytes 0-1
  array<u8> response;
  array<address> nameservers;         // still to ask, in order of preference
  array<string> nameserver_names;     // still needing an address
  array<u32> answered_ipv4;           // sorted, no duplicates
  array<ipv6_key> answered_ipv6;      // sorted, no duplicates
  address responding_server;
  auto_ptr<handle> pending_a;         // look-ups of a name server's name while held
  auto_ptr<handle> pending_aaaa;
  result outcome = result::success;
  // Iterative resolution: the zone whose servers are being asked ("" is the
  // root), the referrals followed and the times the transaction was started.
  string zone;
  i32 referrals = 0;
  i32 submissions = 0;

  // Whether an address answered this transaction before.
  bool has_answered(const address& server) const;
  void note_answered(const address& server);
};

// Port 53 stands in for a name server without a port.
inline constexpr u16 default_dns_port = 53;

class transport : noncopyable {
 public:
  using completion = callback<void(auto_ptr<transaction>)>;

  virtual ~transport() = default;
  // Where the transport posts; the client posts its own messages there.
  virtual const shared_ptr<orv::message::dispatcher>& dispatcher() const = 0;
  // Takes the transaction over; `done` runs later from a posted message,
  // exactly once unless the transport is destroyed first. An empty callback
  // drops the transaction.
  virtual void start(auto_ptr<transaction>&& running, completion&& done) = 0;
  // Runs one tick now (after starts, so the first packets leave at once).
  virtual void tick_now() = 0;
};

class transport2 final : public transport {
 public:
  // A retransmission level is one 500 ms period; copies expire after 10 s.
  static constexpr i32 retransmit_ms = 500;
  static constexpr i32 expiry_ms = 10000;
  static constexpr i32 tick_ms = 100;
  // Reading stops after this much work in one go.
  static constexpr i32 read_slice_ms = 50;
  static constexpr i32 receive_buffer_bytes = 2048;
  // The traffic class of the name-server sockets.
  static constexpr u32 traffic_class = 1;

  // `sockets` must outlive the transport. `group` names the socket group.
  transport2(low_latency::communicator& sockets, shared_ptr<orv::message::dispatcher> dispatcher = {},
             string_const_ref group = "dns");
  ~transport2() override;

  const shared_ptr<orv::message::dispatcher>& dispatcher() const override { return dispatcher_; }
  void start(auto_ptr<transaction>&& running, completion&& done) override;
  void tick_now() override;

  // While communication is not desired no socket is open: running
  // transactions send nothing and time out.
  void set_communication_desired(bool desired);
  bool is_communication_desired() const noexcept { return communication_desired_; }

 private:
  struct slot;
  struct nameserver_state;
  struct send_record {
    slot* owner;
    i64 enqueued_ms;
    i32 level;
  };
  struct order_entry {
    nameserver_state* server;
    float priority;
  };

  void tick(int periods);
  void build_order(const array<address>& servers);
  nameserver_state& server_for(const address& candidate);
  void remove_record(nameserver_state& server, i32 position);
  void drop_queue(nameserver_state& server);
  void remove_records_of(slot& finished, const nameserver_state* only);
  bool open_socket(slot& target);
  void close_socket(slot& target);
  void on_readable(i32 index);
  void read_socket(slot& source, i64 started_ms);
  void accept(slot& source, const address& sender, array_const_ref<u8> bytes);
  void start_tcp(slot& source, const address& server);
  void on_tcp_done(i32 index, bool ok, array<u8>&& response);
  void finish_transaction(slot& finished, array_const_ref<u8> response);
  static i64 now_ms();

  low_latency::communicator& sockets_;
  shared_ptr<orv::message::dispatcher> dispatcher_;
  string group_;
  ticker::user ticker_;
  auto_ptr<ticker::entry> tick_entry_;
  array<auto_ptr<nameserver_state>> servers_;  // only grows
  array<order_entry> order_;
  array<auto_ptr<slot>> slots_;  // a slot without transaction is free; never shrinks
  array<u8> receive_buffer_;
  notifier notifier_;
  u32 pool_index_ = 0;
  bool communication_desired_ = true;
};

}  // namespace orv::network::dns
