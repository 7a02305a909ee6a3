/*
 * Runs DNS transactions over UDP, with TCP for truncated answers. start() places a transaction in
 * a free slot and queues one send record per nameserver; tick() then expires records, sends, reads
 * sockets and ends transactions that have nothing left to wait for. Datagrams pass through
 * accept(), and finish_transaction() posts a finished transaction back through its completion.
 * Queues belong to servers and are shared by the slots, while slot::queued counts a slot's records
 * in them, so records must leave through remove_record() to keep the two in step.
 */
#include "orv_net_dns_transport.h"

#include <algorithm>
#include <utility>

#include "orv_format.h"
#include "orv_incident.h"
#include "orv_net_dns_message.h"
#include "orv_net_dns_tcp_exchange.h"
#include "orv_optional.h"
#include "orv_random_fortuna.h"
#include "orv_time.h"

namespace orv::network::dns {
namespace {

// An unset family does not count as equal, so two addresses that both lack IPv4 must match by
// IPv6.
bool same_host(const address& a, const address& b) noexcept {
  if (a.ipv4 != 0 && a.ipv4 == b.ipv4) return true;
  return !is_unspecified_ipv6(a.ipv6) && equal_ipv6(a.ipv6, b.ipv6);
}

u16 port_of(const address& server) noexcept { return server.port != 0 ? server.port : default_dns_port; }

bool same_server(const address& a, const address& b) noexcept {
  return same_host(a, b) && port_of(a) == port_of(b);
}

ipv6_key key_of(const u16 (&groups)[8]) noexcept {
  ipv6_key key;
  for (i32 i = 0; i < 8; ++i) key.groups[i] = groups[i];
  return key;
}

// Keeps the set ordered and free of duplicates; the binary searches in has_answered() rely on the
// order.
template <class T>
void insert_sorted(array<T>& set, const T& value) {
  T* place = std::lower_bound(set.begin(), set.end(), value);
  if (place != set.end() && *place == value) return;
  set.insert(static_cast<i32>(place - set.begin()), value);
}

// Hands a transaction back to its completion callback.
struct completion_message final : orv::message {
  // Owning both the transaction and the callback lets the slot take a new transaction before this
  // message is handled.
  completion_message(auto_ptr<transaction>&& finished, transport::completion&& done)
      : orv::message(ORV_HERE), held(std::move(finished)), call(std::move(done)) {}
  void handle() override { call(std::move(held)); }
  auto_ptr<transaction> held;
  transport::completion call;
};

}  // namespace

bool transaction::has_answered(const address& server) const {
  if (server.ipv4 != 0 && std::binary_search(answered_ipv4.begin(), answered_ipv4.end(), server.ipv4)) return true;
  return !is_unspecified_ipv6(server.ipv6) &&
         std::binary_search(answered_ipv6.begin(), answered_ipv6.end(), key_of(server.ipv6));
}

void transaction::note_answered(const address& server) {
  if (server.ipv4 != 0) insert_sorted(answered_ipv4, server.ipv4);
  if (!is_unspecified_ipv6(server.ipv6)) insert_sorted(answered_ipv6, key_of(server.ipv6));
}

// Records in [0, next) are up for retransmission and those in [next, size) await their first copy.
// The cursor stays below next, or at 0 when next is 0.
struct transport2::nameserver_state {
  address server;  // one family only, with its port
  array<send_record> queue;
  i32 next = 0;    // records below it were sent at least once
  i32 cursor = 0;  // round-robin position among the sent records
};

// Held by pointer in slots_, so growth of that array does not move a slot and the owner pointers
// in send records stay valid.
struct transport2::slot {
  auto_ptr<transaction> running;  // empty: the slot is free
  completion done;
  i32 queued = 0;  // send records in all queues, plus one while TCP runs
  i64 started_ms = 0;
  i64 started_counter = 0;
  low_latency::datagram_socket socket;
  low_latency::simple_flags_changed::subscription readiness;
  i32 sends = 0;  // this tick
  i32 failed_sends = 0;
  auto_ptr<tcp_exchange> tcp;
  address tcp_server;
};

// notifier_ is built from the member because the parameter has been moved from, so dispatcher_
// must be declared ahead of it.
transport2::transport2(low_latency::communicator& sockets, shared_ptr<orv::message::dispatcher> dispatcher,
                       string_const_ref group)
    : sockets_(sockets), dispatcher_(std::move(dispatcher)), group_(group), notifier_(dispatcher_) {
  receive_buffer_.resize(receive_buffer_bytes);
}

// The ticker and socket callbacks point back to this object and have to end first. No completion
// is posted here for transactions still in their slots.
transport2::~transport2() {
  tick_entry_.reset();
  for (auto_ptr<slot>& each : slots_) close_socket(*each);
}

// Dividing the frequency first avoids a product that could overflow: at 10,000,000 counts a
// second, 10,000 counts make one millisecond. The frequency must be at least 1000, or the divisor
// is zero.
i64 transport2::now_ms() { return time::hidden::performance_counter() / (time::hidden::performance_frequency() / 1000); }

void transport2::set_communication_desired(bool desired) {
  if (auto log = incident::debug(ORV_HERE)) {
    log.append_message("orv::network::dns::client::transport2::communication_desired_changed")
        .set_attribute("Is Communication Desired", desired ? "Yes" : "No");
  }
  communication_desired_ = desired;
  // Queues and transactions stay. Ticks still expire their records, so they time out if this
  // lasts, or go on over new sockets once communication is wanted again.
  if (!desired) {
    for (auto_ptr<slot>& each : slots_) close_socket(*each);
  }
}

void transport2::start(auto_ptr<transaction>&& running, completion&& done) {
  if (!running) return;
  // Two bytes are the least that can take the id written below. The failure is posted, as other
  // outcomes are, so the callback does not run inside start().
  if (running->query_packet.size() < 2 || running->nameservers.empty()) {
    if (!done) return;
    running->response.clear();
    running->outcome = result::logic_error;
    notifier_.post(make_auto<completion_message>(std::move(running), std::move(done)));
    return;
  }
  if (!done) return;

  slot* free = nullptr;
  for (auto_ptr<slot>& each : slots_) {
    if (!each->running) {
      free = each.get();
      break;
    }
  }
  if (free == nullptr) free = slots_.emplace_back(make_auto<slot>()).get();

  build_order(running->nameservers);
  if (auto log = incident::debug(ORV_HERE)) {
    string table("      Priority = Index Pr.   Nameserver\n");
    for (i32 i = 0; i < order_.size(); ++i) {
      if (i > 0) table.append("\n");
      table.append_format("[%{3d}] %{8.3f} = %{9.3f}   %{}", i, order_[i].priority, order_[i].priority,
                          order_[i].server->server.format());
    }
    log.append_message("orv::network::dns::client::transport2::start")
        .set_stable_string_attribute("Query Name", running->query_name)
        .set_attribute("Query Type", to_string(running->query_type))
        .set_string_attribute("Nameservers", table);
  }

  // RFC 5452 section 9.2: an id nobody off the path can guess.
  u8 id[2];
  random::fill(array_ref<u8>(id, 2));
  running->query_packet[0] = id[0];
  running->query_packet[1] = id[1];
  running->responding_server = address();
  ++running->submissions;

  free->running = std::move(running);
  free->done = std::move(done);
  free->started_ms = now_ms();
  free->started_counter = time::hidden::performance_counter();
  free->queued = 0;
  for (i32 i = 0; i < order_.size(); ++i) {
    nameserver_state& server = *order_[i].server;
    // The last value is the level, the number of copies taken as sent. The first server starts at
    // 0 and gets a real first copy; the fourth and later ones start at 3 and so wait 1500 ms.
    const send_record record{free, free->started_ms, i < 3 ? i : 3};
    ++free->queued;
    if (i == 0) {
      server.queue.push_back(record);
    } else {
      // Counts as sent at its level: the retransmission rule sends the
      // second server its first copy after 500 ms, the third after 1000 ms.
      server.queue.insert(server.next, record);
      ++server.next;
    }
  }
  if (!tick_entry_) {
    tick_entry_ = ticker_->add(ORV_HERE, callback<void(int)>(this, &transport2::tick), tick_ms);
  }
}

void transport2::tick_now() {
  if (tick_entry_) tick(1);
}

// Servers are matched by host and effective port, so port 0 and the default port share one queue.
// Entries are held by pointer, which keeps the returned reference valid while servers_ grows.
transport2::nameserver_state& transport2::server_for(const address& candidate) {
  for (auto_ptr<nameserver_state>& each : servers_) {
    if (same_server(each->server, candidate)) return *each;
  }
  auto_ptr<nameserver_state>& made = servers_.emplace_back(make_auto<nameserver_state>());
  made->server = candidate;
  made->server.port = port_of(candidate);
  return *made;
}

void transport2::build_order(const array<address>& servers) {
  order_.clear();
  order_.reserve(2 * servers.size());
  const i32 n = servers.size();
  // At least 2 keeps the divisor m - 1 above zero. Three servers get 1.0, 0.9 and 0.8 in listed
  // order; a single one gets 1.0.
  const i32 m = n > 2 ? n : 2;
  constexpr float low = 0.8f;
  constexpr float high = 1.0f;
  for (i32 k = n - 1; k >= 0; --k) {
    const address& listed = servers[k];
    const float priority = low + (high - low) * static_cast<float>(m - 1 - k) / static_cast<float>(m - 1);
    address candidates[2];
    i32 count = 0;
    // An address with both families becomes two candidates, as each queue serves one family and
    // tick() judges reachability per family.
    if (!is_unspecified_ipv6(listed.ipv6)) {
      candidates[count] = listed;
      candidates[count++].ipv4 = 0;
    }
    if (listed.ipv4 != 0) {
      address& v4 = candidates[count++];
      v4 = listed;
      for (u16& group : v4.ipv6) group = 0;
    }
    for (i32 c = 0; c < count; ++c) {
      nameserver_state* server = &server_for(candidates[c]);
      bool merged = false;
      for (order_entry& entry : order_) {
        if (entry.server != server) continue;
        if (priority > entry.priority) entry.priority = priority;
        merged = true;
      }
      if (!merged) order_.push_back(order_entry{server, priority});
    }
  }
  // Highest priority first; on a tie IPv4 before IPv6; otherwise stable.
  std::stable_sort(order_.begin(), order_.end(), [](const order_entry& x, const order_entry& y) {
    if (x.priority != y.priority) return x.priority > y.priority;
    return x.server->server.ipv4 != 0 && y.server->server.ipv4 == 0;
  });
}

// Moves both indexes down with the records behind `position`, so they keep naming the same ones.
// With next 3 and cursor 2, removing position 2 leaves both at 2, past the sent block, so the
// cursor wraps to 0. The owner's count must drop before the erase, because the record that names
// the owner is gone afterwards.
void transport2::remove_record(nameserver_state& server, i32 position) {
  if (server.next > position) --server.next;
  if (server.cursor > position) --server.cursor;
  if (server.next == server.cursor) server.cursor = 0;
  --server.queue[position].owner->queued;
  server.queue.erase(position, 1);
}

void transport2::drop_queue(nameserver_state& server) {
  for (i32 p = server.queue.size(); p-- > 0;) remove_record(server, p);
}

void transport2::remove_records_of(slot& finished, const nameserver_state* only) {
  for (auto_ptr<nameserver_state>& server : servers_) {
    if (only != nullptr && server.get() != only) continue;
    for (i32 p = server->queue.size(); p-- > 0;) {
      if (server->queue[p].owner == &finished) remove_record(*server, p);
    }
  }
}

bool transport2::open_socket(slot& target) {
  if (!target.socket.is_null()) return true;
  low_latency::datagram_options options;
  options.traffic_class = traffic_class;
  // A new socket per transaction: the kernel binds it to a random port
  // (RFC 5452 section 9.2), and the unspecified address reaches both
  // families.
  target.socket = sockets_.listen_datagram(optional<address>(), options, group_);
  if (target.socket.is_null()) return false;
  const i32 index = static_cast<i32>(std::find_if(slots_.begin(), slots_.end(),
                                                  [&](const auto_ptr<slot>& s) { return s.get() == &target; }) -
                                     slots_.begin());
  target.readiness = low_latency::simple_flags_changed::notify_flags_changed(
      target.socket, dispatcher_, callback<void()>([this, index] { on_readable(index); }));
  return true;
}

void transport2::close_socket(slot& target) {
  target.readiness = low_latency::simple_flags_changed::subscription();
  target.socket = low_latency::datagram_socket();
}

// Works in order: expire and send for each server, read each socket, then end or reset slots.
// Reading before ending lets an answer that has already arrived win over a timeout in the same
// tick.
void transport2::tick(int) {
  const i64 now = now_ms();
  string sent_lines;
  string unreachable;
  bool ipv4_unreachable = false;
  bool ipv6_unreachable = false;
  for (auto_ptr<slot>& each : slots_) each->sends = each->failed_sends = 0;

  for (auto_ptr<nameserver_state>& held : servers_) {
    nameserver_state& server = *held;
    for (i32 p = server.queue.size(); p-- > 0;) {
      if (now - server.queue[p].enqueued_ms >= expiry_ms) remove_record(server, p);
    }
    if (!communication_desired_) continue;
    const bool has_ipv4 = server.server.ipv4 != 0;
    // An IPv4 address with first octet 0 is not a usable destination. After one server reports its
    // network unreachable, later servers of that family lose their queues in this tick without a
    // try.
    const bool blocked = (has_ipv4 && (server.server.ipv4 >> 24) == 0) || (has_ipv4 && ipv4_unreachable) ||
                         (!has_ipv4 && ipv6_unreachable);
    if (blocked) {
      if (!server.queue.empty()) {
        drop_queue(server);
        if (!unreachable.empty()) unreachable.append("\n");
        server.server.format(unreachable);
      }
      continue;
    }
    i32 chosen = -1;
    // First copies go ahead of retransmissions; a server gets at most one packet in a tick.
    if (server.next < server.queue.size()) {
      chosen = server.next++;
      ++server.queue[chosen].level;
    } else {
      // At most one turn of the circle, ending at the first record that is due. The cursor stays
      // just behind it, so the records after it get their turn in the next tick.
      for (i32 step = 0; step < server.next; ++step) {
        const i32 p = server.cursor;
        server.cursor = (server.cursor + 1) % server.next;
        send_record& record = server.queue[p];
        // At 1200 ms with an interval of 500 the due level is 3. Storing that value, instead of
        // adding one, skips copies missed meanwhile rather than sending them in a burst.
        const i32 due_level = static_cast<i32>((now - record.enqueued_ms) / retransmit_ms) + 1;
        if (due_level > record.level) {
          record.level = due_level;
          chosen = p;
          break;
        }
      }
    }
    if (chosen < 0) continue;
    slot& owner = *server.queue[chosen].owner;
    // Set for any queued record, because finish_transaction() removes a slot's records before it
    // gives the transaction away.
    const transaction& running = *owner.running;
    ++owner.sends;
    u32 status = low_latency::datagram_write_error::general;
    if (open_socket(owner)) {
      status = owner.socket.write(running.query_packet.ref(), &server.server).code;
    }
    if (status != low_latency::datagram_write_error::no_error) {
      ++owner.failed_sends;
      if (status == low_latency::datagram_write_error::network_unreachable) {
        (has_ipv4 ? ipv4_unreachable : ipv6_unreachable) = true;
      }
      // Other failures leave the record queued, so it is tried again when its next level falls
      // due.
      if (status == low_latency::datagram_write_error::network_unreachable ||
          status == low_latency::datagram_write_error::host_unreachable) {
        drop_queue(server);
        if (!unreachable.empty()) unreachable.append("\n");
        server.server.format(unreachable);
      }
    }
    if (!sent_lines.empty()) sent_lines.append("\n");
    sent_lines.append_format("%{} (%{} active transaction(s)) [%{d}] %{} %{}", server.server.format(),
                             server.queue.size(), packet_id(running.query_packet.ref()), to_string(running.query_type),
                             running.query_name.ref());
  }
  if (!sent_lines.empty() || !unreachable.empty()) {
    if (auto log = incident::debug(ORV_HERE)) {
      log.append_message("orv::network::dns::client::transport2::tick");
      if (!sent_lines.empty()) log.set_string_attribute("Sent Packets", sent_lines);
      if (!unreachable.empty()) log.set_string_attribute("Unreachable Nameservers", unreachable);
    }
  }

  for (i32 i = 0; i < slots_.size(); ++i) {
    slot& each = *slots_[i];
    if (each.running && !each.socket.is_null()) read_socket(each, now);
  }
  for (i32 i = 0; i < slots_.size(); ++i) {
    slot& each = *slots_[i];
    if (!each.running) continue;
    // Age is measured from the start of the transaction, not of the exchange. Destroying the
    // exchange cancels its callback, so its share of `queued` has to be released here.
    if (each.tcp && now - each.started_ms >= expiry_ms) {
      each.tcp.reset();
      --each.queued;
    }
    // Nothing is left to send or await, through expiry or because servers were unreachable; the
    // empty response stands for a timeout.
    if (each.queued == 0) {
      finish_transaction(each, array_const_ref<u8>());
      continue;
    }
    if (each.socket.is_null()) continue;
    // A slot that sent nothing in this tick does not count as failed. Queued records survive the
    // reset, and the next send opens a new socket.
    const bool all_failed = each.sends > 0 && each.sends == each.failed_sends;
    if (all_failed || (each.socket.flags() & low_latency::socket_flag::error) != 0) {
      if (auto log = incident::debug(ORV_HERE)) {
        error_stack errors;
        each.socket.errors(errors);
        log.append_message("orv::network::dns::client::transport2::tick\nResetting socket because of socket error.")
            .set_attribute("All Writes Failed", all_failed ? "Yes" : "No");
        if (!errors.empty()) {
          string text;
          log.set_string_attribute("Socket Error", errors.format(text));
        }
      }
      close_socket(each);
    }
  }
}

void transport2::on_readable(i32 index) {
  slot& source = *slots_[index];
  if (source.running && !source.socket.is_null()) read_socket(source, now_ms());
}

void transport2::read_socket(slot& source, i64 started_ms) {
  for (;;) {
    address sender;
    const low_latency::io_result got = source.socket.read(receive_buffer_.ref(), &sender);
    if (got.code == low_latency::datagram_read_error::would_block) return;
    if (got.code != low_latency::datagram_read_error::no_error) {
      // A datagram too large for the buffer is lost; go on with the next.
      if (got.code == low_latency::datagram_read_error::message_too_long) continue;
      return;
    }
    // A view into the buffer that all slots share, valid until the next read.
    const array_const_ref<u8> bytes = receive_buffer_.ref().sub(0, static_cast<i32>(got.count));
    accept(source, sender, bytes);
    if (!source.running || source.socket.is_null()) return;
    // During a tick all slots measure from the tick's start, so a busy socket can use up the slice
    // for the others; each still reads one datagram before this test.
    if (now_ms() - started_ms >= read_slice_ms) {
      // The rest waits for the next tick; ask for a call when more is there.
      source.socket.request_flags(low_latency::socket_flag::read_would_block);
      return;
    }
  }
}

void transport2::accept(slot& source, const address& sender, array_const_ref<u8> bytes) {
  transaction& running = *source.running;
  const char* reason = nullptr;
  bool with_id = false;
  if (sender.ipv4 == 0 && is_unspecified_ipv6(sender.ipv6)) {
    reason = "Unexpected remote address family.";
  } else if (bytes.size() < 2) {
    reason = "Malformed packet.";
  } else if (std::none_of(running.nameservers.begin(), running.nameservers.end(),
                          [&](const address& server) { return same_server(server, sender); })) {
    // Address and port (RFC 5452 section 9.1).
    reason = "Unexpected remote address.";
    with_id = true;
  } else if (!answers_query(running.query_packet.ref(), bytes)) {
    reason = "Answer does not match the query.";
    with_id = true;
  }
  if (auto log = incident::debug(ORV_HERE)) {
    string hex;
    hex.append_format("%{HEX}", bytes);
    log.append_message("orv::network::dns::client::transport2::process_incoming_messages\nProcessing incoming packet.")
        .set_string_attribute("Remote Address", sender.format())
        .append_details(hex);
  }
  // A rejected datagram changes nothing in the transaction, which goes on waiting for a matching
  // one.
  if (reason != nullptr) {
    if (auto log = incident::debug(ORV_HERE)) {
      log.append_message("orv::network::dns::client::transport2::process_incoming_messages\nIgnoring incoming packet.")
          .set_attribute("Reason", reason);
      if (with_id) log.set_uint_attribute("Packet Id", packet_id(bytes));
    }
    return;
  }
  running.note_answered(sender);
  running.responding_server.ipv4 = sender.ipv4;
  for (i32 i = 0; i < 8; ++i) running.responding_server.ipv6[i] = sender.ipv6[i];
  running.responding_server.port = sender.port;
  if (is_truncated(bytes)) {
    // One exchange at a time: further truncated answers start nothing while it runs.
    if (!source.tcp) start_tcp(source, sender);
    return;
  }
  const u16 id = packet_id(bytes);
  // `running` must not be used after this call, as the transaction has been handed to the posted
  // message.
  finish_transaction(source, bytes);
  if (auto log = incident::debug(ORV_HERE)) {
    log.append_message("orv::network::dns::client::transport2::process_incoming_messages\nTransaction finished.")
        .set_uint_attribute("Packet Id", id);
  }
}

void transport2::start_tcp(slot& source, const address& server) {
  if (auto log = incident::debug(ORV_HERE)) {
    log.append_message("orv::network::dns::client::transport2::start_tcp\nAnswer truncated; asking over TCP.")
        .set_stable_string_attribute("Query Name", source.running->query_name)
        .set_string_attribute("Nameserver", server.format());
  }
  // No more UDP copies to that server; the others keep their schedule.
  for (auto_ptr<nameserver_state>& each : servers_) {
    if (same_server(each->server, server)) remove_records_of(source, each.get());
  }
  // Stands for the exchange, so that tick() does not find the count at 0 and report a timeout.
  // With two servers it goes from 2 to 1 and back to 2.
  ++source.queued;
  source.tcp_server = server;
  const i32 index = static_cast<i32>(std::find_if(slots_.begin(), slots_.end(),
                                                  [&](const auto_ptr<slot>& s) { return s.get() == &source; }) -
                                     slots_.begin());
  source.tcp = make_auto<tcp_exchange>(
      sockets_, server, source.running->query_packet.ref(), dispatcher_, group_,
      tcp_exchange::completion([this, index](bool ok, array<u8>&& response) { on_tcp_done(index, ok, std::move(response)); }));
}

void transport2::on_tcp_done(i32 index, bool ok, array<u8>&& response) {
  slot& source = *slots_[index];
  if (!source.running) return;
  // Keeps the exchange alive until this function returns, since its deliver() is the caller, and
  // leaves the slot open for another exchange if this answer is refused.
  auto_ptr<tcp_exchange> finished = std::move(source.tcp);
  --source.queued;
  // The TCP answer passes the same checks as a UDP one.
  if (ok && answers_query(source.running->query_packet.ref(), response.ref())) {
    finish_transaction(source, response.ref());
    return;
  }
  if (auto log = incident::debug(ORV_HERE)) {
    log.append_message("orv::network::dns::client::transport2::on_tcp_done\nTCP exchange failed.")
        .set_string_attribute("Nameserver", source.tcp_server.format());
  }
  // A server that failed over TCP is that server's failure: the others go
  // on; with none left the next tick ends the transaction with a timeout.
}

void transport2::finish_transaction(slot& finished, array_const_ref<u8> response) {
  // A record left behind would lead tick() to a slot without a transaction.
  if (finished.queued != 0) remove_records_of(finished, nullptr);
  finished.tcp.reset();
  finished.queued = 0;
  close_socket(finished);
  transaction& running = *finished.running;
  running.response.assign(response);
  running.outcome = response.empty() ? result::timeout : result::success;
  if (auto log = incident::debug(ORV_HERE)) {
    log.append_message("orv::network::dns::client::transport2::finish_transaction")
        .set_stable_string_attribute("Query Name", running.query_name)
        .set_attribute("Query Type", to_string(running.query_type))
        .set_attribute("Result", to_string(running.outcome));
  }
  // Moving the transaction out marks the slot as free. Posting keeps the completion from running
  // inside the loops of tick().
  notifier_.post(make_auto<completion_message>(std::move(finished.running), std::move(finished.done)));
  // The answer's timing feeds the entropy pools (event source "DNS").
  const i64 elapsed = time::hidden::performance_counter() - finished.started_counter;
  // Takes the low 24 bits of the count, the part that changes fastest, least significant byte
  // first.
  const u8 timing[3] = {static_cast<u8>(elapsed), static_cast<u8>(elapsed >> 8), static_cast<u8>(elapsed >> 16)};
  pool_index_ = random::add_random_event(random::event_source_dns, pool_index_, array_const_ref<u8>(timing, 3));
}

}  // namespace orv::network::dns
