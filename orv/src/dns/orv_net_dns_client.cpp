/*
 * Answers A, AAAA, SRV and NAPTR questions from a cache or by handing transactions to the
 * transport. query() registers a request and add() answers it at once, lets it wait for a running
 * transaction, or starts a new one. A reply goes through process_answer(), which extracts records
 * or follows a CNAME, and finish_transaction() then fills the cache and answers the waiting
 * requests by name. Results travel as posted messages, so callbacks do not run inside query().
 * Client and handles point at each other without ownership, so whichever goes first must cut the
 * link.
 */
#include "orv_net_dns_client.h"

#include <utility>

#include "orv_format.h"
#include "orv_incident.h"
#include "orv_net_dns_message.h"

namespace orv::network::dns {

// A cached answer: its lifetime and the records (shared with the other
// names and requests that got the same answer; empty for a negative entry).
template <class Record>
struct cache_entry : record_lifetime {
  shared_ptr<array<Record>> records;
};

// The per-type state of the client. Several names may carry the same serial in in_progress: the
// queried name, the CNAME targets met on the way, and names taken over from another transaction.
// Finishing a serial therefore settles all of its names together.
template <class Record>
struct client::tables {
  array_map<stable_string, cache_entry<Record>, nocase_compare_functor> cache;
  // The pointers are not owned: callers hold the handles. An answered request stays listed, with a
  // null question(), until its handle is released or the client ends.
  array<pending_request<Record>*> requests;  // attached, in the order added
  array_map<stable_string, u32, nocase_compare_functor> in_progress;  // name -> serial
};

// The handle of one question; releasing it cancels.
template <class Record>
class client::pending_request final : public handle {
 public:
  pending_request(client* owner, auto_ptr<request>&& question, result_callback<Record>&& done,
                  const shared_ptr<orv::message::dispatcher>& dispatcher)
      : owner_(owner), question_(std::move(question)), done_(std::move(done)), notifier_(dispatcher) {}
  // A request that is still attached must leave the client's list here, or the list would keep a
  // dangling pointer.
  ~pending_request() override {
    if (owner_ != nullptr) owner_->detach(*this);
  }

  // Null once deliver() has moved the request out. The client's loops and the deadline use this as
  // the sign that the request is already answered.
  const request* question() const noexcept { return question_.get(); }

  // Hands the request back with a copy of the records (or none) after the
  // delay, from a message that dies with this handle.
  void deliver(const array<Record>* records, u32 delay_ms) {
    // The caller gets its own copy because the source array may be shared with the cache and other
    // requests.
    auto_ptr<array<Record>> copy;
    if (records != nullptr) copy = make_auto<array<Record>>(*records);
    // Moving question_ into the message is what marks this handle as answered, so callers of
    // deliver() must not use the request afterwards.
    auto_ptr<orv::message> result = make_auto<result_message>(done_, std::move(question_), std::move(copy));
    if (delay_ms == 0) {
      notifier_.post(std::move(result));
    } else {
      notifier_.post_after(std::move(result), delay_ms);
    }
  }
  // The deadline message is not withdrawn when an answer arrives; on_deadline() then finds no
  // question and does nothing.
  void arm_deadline() {
    notifier_.post_after(make_fun_message(ORV_HERE, callback<void()>(this, &pending_request::on_deadline)),
                         deadline_ms);
  }
  void orphan() noexcept { owner_ = nullptr; }

 private:
  struct result_message final : orv::message {
    result_message(const result_callback<Record>& done, auto_ptr<request>&& question, auto_ptr<array<Record>>&& found)
        : orv::message(ORV_HERE), call(done), handed_back(std::move(question)), records(std::move(found)) {}
    void handle() override { call(std::move(handed_back), std::move(records)); }
    result_callback<Record> call;
    auto_ptr<request> handed_back;
    auto_ptr<array<Record>> records;
  };

  void on_deadline() {
    if (owner_ != nullptr && question_) owner_->on_timeout(*this);
  }

  // Null after the client has gone or the request has timed out; the destructor then has nothing
  // to detach from.
  client* owner_;
  auto_ptr<request> question_;
  result_callback<Record> done_;
  notifier notifier_;
};

namespace {

bool is_name(string_const_ref name, const char* literal) {
  return string::equals_nocase(name, string_const_ref(literal));
}

template <class Record>
void add_query_attributes(incident::hidden::log& log, const request& question) {
  log.set_stable_string_attribute("Query Name", question.name)
      .set_attribute("Query Type", to_string(qtype{Record::type}))
      .set_uint64_attribute("Context", question.context);
}

}  // namespace

// These specialisations map a record type to its member, so the templates below are written once
// for all four types. They must be declared before any code that would instantiate tables_of() for
// the same type.
template <>
client::tables<a::record>& client::tables_of<a::record>() noexcept {
  return *a_;
}
template <>
client::tables<aaaa::record>& client::tables_of<aaaa::record>() noexcept {
  return *aaaa_;
}
template <>
client::tables<srv::record>& client::tables_of<srv::record>() noexcept {
  return *srv_;
}
template <>
client::tables<naptr::record>& client::tables_of<naptr::record>() noexcept {
  return *naptr_;
}

client::client(low_latency::communicator& sockets, shared_ptr<orv::message::dispatcher> dispatcher)
    : client(auto_ptr<transport>(make_auto<transport2>(sockets, std::move(dispatcher)))) {}

client::client(auto_ptr<transport>&& carrier)
    : a_(make_auto<tables<a::record>>()),
      aaaa_(make_auto<tables<aaaa::record>>()),
      srv_(make_auto<tables<srv::record>>()),
      naptr_(make_auto<tables<naptr::record>>()),
      transport_(std::move(carrier)) {
  random::uniform::generator::acquire_shared(random_);
}

// Ends the open questions of one type. The first is delivered at the incoming delay and each later
// one is pushed further back by next_delay(). Answered requests get no second result, but they are
// orphaned too, because their handles may outlive the client and would otherwise call detach() on
// it.
template <class Record>
void client::fail_all(u32& delay) {
  bool first = true;
  for (pending_request<Record>* pending : tables_of<Record>().requests) {
    if (pending->question() != nullptr) {
      if (!first) delay = next_delay(delay);
      first = false;
      pending->deliver(nullptr, delay);
    }
    pending->orphan();
  }
  tables_of<Record>().requests.clear();
}

client::~client() {
  // Every open question ends with no records; the spacing restarts per type.
  u32 delay = 0;
  fail_all<a::record>(delay);
  delay = 0;
  fail_all<aaaa::record>(delay);
  delay = 0;
  fail_all<srv::record>(delay);
  delay = 0;
  fail_all<naptr::record>(delay);
  held_.clear();
  transport_.reset();
}

// The result builds on the previous delay, so repeated calls spread deliveries out instead of
// waking all receivers together; the random part varies the gaps.
u32 client::next_delay(u32 delay) { return delay + delivery_spacing_ms + random_->next(delivery_jitter_ms); }

// Running transactions keep the nameserver list and packet they already have; new transactions,
// and running ones that go on to a CNAME target, use the replacement.
void client::set_options(const options& replacement) {
  options_.nameservers = replacement.nameservers;
  options_.dnssec_ok = replacement.dnssec_ok;
  options_.root_hints = replacement.root_hints;
  ensure_valid_options();
}

void client::ensure_valid_options() {
  string removed;
  array<address> kept;
  for (const address& server : options_.nameservers) {
    // An entry needs at least one usable address; a host name alone is not enough to keep it. If
    // every entry is dropped, the list becomes empty and initial_nameservers() falls back to the
    // root servers.
    if (server.ipv4 == 0 && is_unspecified_ipv6(server.ipv6)) {
      removed.append("\n");
      server.format(removed);
    } else {
      kept.push_back(server);
    }
  }
  if (removed.empty()) return;
  options_.nameservers = std::move(kept);
  if (auto log = incident::error(ORV_HERE)) {
    log.append_message(
           "orv::network::dns::client::ensure_valid_options\nRemoved the following invalid nameserver entries "
           "without an IP address:")
        .append_message(removed);
  }
}

auto_ptr<handle> client::query_a(auto_ptr<request>&& question, result_callback<a::record> done) {
  return query<a::record>(std::move(question), std::move(done));
}
auto_ptr<handle> client::query_aaaa(auto_ptr<request>&& question, result_callback<aaaa::record> done) {
  return query<aaaa::record>(std::move(question), std::move(done));
}
auto_ptr<handle> client::query_srv(auto_ptr<request>&& question, result_callback<srv::record> done) {
  return query<srv::record>(std::move(question), std::move(done));
}
auto_ptr<handle> client::query_naptr(auto_ptr<request>&& question, result_callback<naptr::record> done) {
  return query<naptr::record>(std::move(question), std::move(done));
}

// Registers the request, wakes the transport and starts the deadline, in that order. The question
// must not be null, since add() dereferences it. The deadline is armed even if add() has already
// answered, which does no harm because on_deadline() checks for that. The returned handle must be
// kept: dropping it cancels the request.
template <class Record>
auto_ptr<handle> client::query(auto_ptr<request>&& question, result_callback<Record>&& done) {
  auto_ptr<pending_request<Record>> pending =
      make_auto<pending_request<Record>>(this, std::move(question), std::move(done), transport_->dispatcher());
  add(*pending);
  transport_->tick_now();
  pending->arm_deadline();
  return auto_ptr<handle>(std::move(pending));
}

// Tries the cheapest source first: the fixed localhost answer, then the cache, then a transaction
// already running for the name, and only then a new transaction. Each early exit either has
// delivered a result or leaves the request listed for finish_transaction() to find.
template <class Record>
void client::add(pending_request<Record>& pending) {
  tables<Record>& table = tables_of<Record>();
  table.requests.push_back(&pending);
  // This reference is used only before deliver(), which passes ownership of the request to the
  // message.
  const request& question = *pending.question();
  constexpr bool is_address = Record::type == qtype::a || Record::type == qtype::aaaa;
  if constexpr (is_address) {
    if (question.name.size() == 9 && is_name(question.name, "localhost")) {
      array<Record> loopback;
      Record& record = loopback.emplace_back();
      record.ttl = localhost_ttl_ms;
      record.received.start();
      if constexpr (Record::type == qtype::a) {
        record.address = 0x7F000001;
      } else {
        record.address[7] = 1;
      }
      pending.deliver(&loopback, 0);
      return;
    }
  }
  // RFC 7050: NAT64 discovery must see the network's current answer.
  const bool bypass_cache = Record::type == qtype::aaaa && is_name(question.name, "ipv4only.arpa");
  if (!bypass_cache) {
    const cache_entry<Record>* cached = table.cache.find(question.name);
    // A remembered failure is a hit as well: its records pointer is null, so the request ends
    // without records and no new query is sent until the entry expires.
    if (cached != nullptr && cached->ttl >= 0 && !cached->is_expired()) {
      if (auto log = incident::debug(ORV_HERE)) {
        log.append_message("orv::network::dns::client::add\nUsing cached response.");
        add_query_attributes<Record>(log, question);
        log.set_string_attribute("Expires In", format("%{} seconds", cached->remaining_seconds()));
      }
      pending.deliver(cached->records.get(), 0);
      return;
    }
  }
  // Nothing more is needed to join: the request is already in table.requests, and
  // finish_transaction() finds it there by comparing names.
  if (table.in_progress.find(question.name) != nullptr) {
    if (auto log = incident::debug(ORV_HERE)) {
      log.append_message("orv::network::dns::client::add\nA query for the same name is already in progress.");
      add_query_attributes<Record>(log, question);
    }
    return;
  }
  auto_ptr<transaction> fresh = make_auto<transaction>();
  fresh->query_name = question.name;
  fresh->query_type = qtype{Record::type};
  fresh->outcome = write_query(fresh->query_packet, question.name, Record::type, options_.dnssec_ok != 0);
  // A name that cannot be encoded fails here before anything is registered, so it leaves neither
  // an in-progress entry nor a cached failure.
  if (fresh->outcome != result::success) {
    if (auto log = incident::debug(ORV_HERE)) {
      log.append_message("orv::network::dns::client::add\nFailed to create DNS query packet.");
      add_query_attributes<Record>(log, question);
      log.set_attribute("Result", to_string(fresh->outcome));
    }
    pending.deliver(nullptr, 0);
    return;
  }
  // The serial has to be set before initial_nameservers(), which uses it to choose the first root
  // server, and before the name is entered in in_progress under it.
  fresh->serial = next_serial_++;
  initial_nameservers(*fresh);
  table.in_progress.set(question.name, u32(fresh->serial));
  // Logging comes before start(), which takes the transaction over and leaves `fresh` empty.
  if (auto log = incident::debug(ORV_HERE)) {
    log.append_message("orv::network::dns::client::add\nSubmitting transaction.")
        .set_stable_string_attribute("Query Name", fresh->query_name)
        .set_attribute("Query Type", to_string(fresh->query_type));
  }
  transport_->start(std::move(fresh), transport::completion(this, &client::transaction_complete));
}

template <class Record>
void client::finish_transaction(const transaction& finished, const shared_ptr<array<Record>>& answer) {
  tables<Record>& table = tables_of<Record>();
  string finished_names;
  u32 delay = 0;
  bool delivered_any = false;
  i32 finished_count = 0;
  for (i32 i = 0; i < table.in_progress.size(); ++i) {
    if (table.in_progress.at_index(i).value != finished.serial) continue;
    const stable_string name = table.in_progress.at_index(i).key;
    if (!finished_names.empty()) finished_names.append("\n");
    finished_names.append(name.ref());
    cache_entry<Record>& entry = table.cache[name];
    // A failure does not overwrite an entry that is still valid. An expired entry keeps its
    // records and only gets a new, short lifetime, while a newly created one has no records and so
    // becomes a negative entry.
    if (answer) {
      entry.ttl = (*answer)[0].ttl;
      entry.received = (*answer)[0].received;
      entry.records = answer;
      // A negative lifetime means no expiry for the records, but add() rejects such entries, so it
      // is replaced by a finite one counted from now.
      if (entry.ttl < 0) {
        entry.ttl = no_expiry_cache_ms;
        entry.received.start();
      }
    } else if (entry.ttl < 0 || entry.is_expired()) {
      // A failure is remembered for 30 s; an expired answer is served
      // again meanwhile.
      entry.ttl = negative_cache_ms;
      entry.received.start();
    }
    // deliver() only posts a message and leaves the list alone, so iterating over it here is
    // sound. The delay runs on across names: only the very first delivery is immediate.
    for (pending_request<Record>* pending : table.requests) {
      const request* question = pending->question();
      if (question == nullptr || !string::equals_nocase(question->name, name)) continue;
      ++finished_count;
      if (delivered_any) delay = next_delay(delay);
      delivered_any = true;
      // The entry's records are passed rather than `answer`, so that older records kept after a
      // failure still reach the requests.
      pending->deliver(entry.records.get(), delay);
    }
  }
  // Names are erased in a second pass, after the loop above has used their indices, and from the
  // back, so that an erase does not shift entries still to be visited.
  for (i32 i = table.in_progress.size(); i-- > 0;) {
    if (table.in_progress.at_index(i).value == finished.serial) table.in_progress.erase(i);
  }
  if (auto log = incident::debug(ORV_HERE)) {
    log.append_message("orv::network::dns::client::finish_transaction\nTransaction finished.")
        .set_attribute("Query Type", to_string(finished.query_type))
        .set_attribute("Result", to_string(finished.outcome))
        .set_string_attribute("Response", dump_records(answer.get()))
        .set_string_attribute("Finished Names", finished_names)
        .set_string_attribute("Finished Request Count", format("%{}", finished_count))
        .set_string_attribute("Max Delay", format("%{} ms", delay));
  }
}

// Ends one request without records and leaves the transaction running, so other requests for the
// name keep waiting and a late answer can still fill the cache. Detaching comes first so that
// finish_transaction() can no longer reach this request, and orphaning keeps its destructor from
// detaching again.
template <class Record>
void client::on_timeout(pending_request<Record>& pending) {
  detach(pending);
  pending.orphan();
  pending.deliver(nullptr, 0);
}

// Does nothing if the request is not listed. A request is added once, so the search can stop at
// the first match.
template <class Record>
void client::detach(pending_request<Record>& pending) noexcept {
  array<pending_request<Record>*>& requests = tables_of<Record>().requests;
  for (i32 i = 0; i < requests.size(); ++i) {
    if (requests[i] == &pending) {
      requests.erase(i, 1);
      return;
    }
  }
}

// ---------------------------------------------------------------------------
// Answers per type

void client::initial_nameservers(transaction& fresh) {
  // Each lookup starts without a known zone. Configured nameservers are taken in their given
  // order; without them, the lookup begins at the root servers.
  fresh.zone.resize(0);
  if (!options_.nameservers.empty()) {
    fresh.nameservers = options_.nameservers;
    return;
  }
  // The built-in list is held in a local so that `roots` can refer to it, and is only built when
  // no root hints are configured.
  const array<address> defaults = options_.root_hints.empty() ? iana_root_hints() : array<address>();
  const array<address>& roots = options_.root_hints.empty() ? defaults : options_.root_hints;
  fresh.nameservers.clear();
  // With 13 roots, serial 15 gives 15 % 13 = 2: the list starts at index 2, runs to 12 and wraps
  // round to 0 and 1. All roots stay available, only the starting point moves.
  const i32 count = roots.size();
  // Consecutive transactions start at consecutive root servers.
  for (i32 i = 0; i < count; ++i) fresh.nameservers.push_back(roots[(i + fresh.serial % count) % count]);
}

// Decides what follows when a reply held no wanted records but may have named a CNAME target. It
// returns 0 when the caller must finish the transaction without records, 1 when the transaction
// was rewritten and has to be sent again, and 2 when another transaction has taken over its names.
template <class Record>
i32 client::process_cname(transaction& finished, const string& target) {
  if (target.empty()) return 0;
  tables<Record>& table = tables_of<Record>();
  const u32* owner = table.in_progress.find(target);
  if (owner != nullptr && *owner != finished.serial) {
    const u32 other = *owner;
    for (auto& entry : table.in_progress) {
      if (entry.value == finished.serial) entry.value = other;
    }
    if (auto log = incident::debug(ORV_HERE)) {
      log.append_message(
             "orv::network::dns::client::process_cname\nQuery name maps to a cname for which a transaction is "
             "already in progress.")
          .set_stable_string_attribute("Query Name", finished.query_name)
          .set_string_attribute("Cname", target);
    }
    return 2;
  }
  // The target already belongs to this very transaction, as with a to b and back to a; asking
  // again would never end.
  if (owner != nullptr) {
    if (auto log = incident::debug(ORV_HERE)) {
      log.append_message("orv::network::dns::client::process_cname\nCNAME loop detected.")
          .set_stable_string_attribute("Query Name", finished.query_name)
          .set_string_attribute("Cname", target);
    }
    return 0;
  }
  if (auto log = incident::debug(ORV_HERE)) {
    log.append_message("orv::network::dns::client::process_cname\nQuery name maps to a CNAME.")
        .set_stable_string_attribute("Query Name", finished.query_name)
        .set_string_attribute("Cname", target);
  }
  finished.query_name = stable_string(target.ref());
  finished.outcome = write_query(finished.query_packet, target, Record::type, options_.dnssec_ok != 0);
  if (finished.outcome != result::success) return 0;
  // Earlier names keep their entries beside the new one. They are needed to answer the original
  // requests and to recognise a loop later on.
  table.in_progress.set(finished.query_name, u32(finished.serial));
  initial_nameservers(finished);
  // What was learnt for the old name does not carry over: the target is looked up from the start,
  // with a fresh referral count.
  finished.nameserver_names.clear();
  finished.answered_ipv4.clear();
  finished.answered_ipv6.clear();
  finished.referrals = 0;
  return 1;
}

namespace {

// RFC 2782: by priority, then a weighted random order in each priority.
void order_srv(array<srv::record>& records) {
  if (records.size() > 1) sort_answer(records);
  // Each pass handles one run of equal priority, which relies on the sort above. Priorities 10,
  // 10, 20 give the ranges [0, 2) and [2, 3), each ordered with its own weight total.
  for (i32 first = 0; first < records.size();) {
    i32 end = first;
    u32 total = 0;
    while (end < records.size() && records[end].priority == records[first].priority) total += records[end++].weight;
    weighted_order(records, first, end, total);
    first = end;
  }
}

// The SRV targets' addresses from the additional section: only for a listed
// target, never the unspecified address.
void attach_srv_addresses(const message& parsed, array<srv::record>& records) {
  const array_const_ref<message_record> section = parsed.additional.ref();
  for (i32 i = section.size(); i-- > 0;) {
    const message_record& rr = section[i];
    if (rr.type != qtype::a && rr.type != qtype::aaaa) continue;
    // The search goes on after a match, since several SRV records may name the same target, for
    // instance with different ports.
    for (i32 r = records.size(); r-- > 0;) {
      srv::record& target = records[r];
      if (!string::equals_nocase(target.target, rr.name)) continue;
      // The size is checked before the bytes are read; address records of any other length are
      // ignored.
      if (rr.type == qtype::a && rr.rdata_size == 4) {
        const array_const_ref<u8> data = parsed.rdata(rr);
        a::record address;
        // Network byte order: the bytes 127, 0, 0, 1 give 0x7F000001, the same form the localhost
        // answer uses.
        address.address = (static_cast<u32>(data[0]) << 24) | (static_cast<u32>(data[1]) << 16) |
                          (static_cast<u32>(data[2]) << 8) | data[3];
        if (address.address == 0) continue;
        // Seconds become milliseconds; widening to 64 bits first keeps a large TTL from
        // overflowing in the multiplication.
        address.ttl = static_cast<i64>(rr.ttl) * 1000;
        address.received.start();
        target.a_records.push_back(address);
      } else if (rr.type == qtype::aaaa && rr.rdata_size == 16) {
        const array_const_ref<u8> data = parsed.rdata(rr);
        aaaa::record address;
        for (i32 g = 0; g < 8; ++g) address.address[g] = static_cast<u16>((data[2 * g] << 8) | data[2 * g + 1]);
        if (is_unspecified_ipv6(address.address)) continue;
        address.ttl = static_cast<i64>(rr.ttl) * 1000;
        address.received.start();
        target.aaaa_records.push_back(address);
      }
    }
  }
}

}  // namespace

// Turns one reply into a result for the waiting requests. True means the transaction is over,
// either finished here or merged into another; false means process_cname() rewrote it for a
// further query. A failed outcome or a null message finishes it without records.
template <class Record>
bool client::process_records(transaction& finished, const message* parsed) {
  if (finished.outcome != result::success || parsed == nullptr) {
    finish_transaction<Record>(finished, shared_ptr<array<Record>>());
    return true;
  }
  // The list starts with the queried name, so more than one entry after the scan means that an
  // alias was followed, and the last entry is the name to ask for next.
  array<string> names;
  names.push_back(string(finished.query_name.ref()));
  shared_ptr<array<Record>> records = make_shared<array<Record>>();
  // A and AAAA come from the answer section only: an address in the
  // additional section is not authoritative for the name (RFC 2181 section
  // 5.4.1).
  scan_section(*parsed, parsed->answers.ref(), names, *records);
  if (!records->empty()) {
    if constexpr (Record::type == qtype::srv) {
      order_srv(*records);
      attach_srv_addresses(*parsed, *records);
    } else if constexpr (Record::type == qtype::naptr) {
      sort_answer(*records);
    }
    finish_transaction<Record>(finished, records);
    return true;
  }
  const string target = names.size() > 1 ? names.back() : string();
  switch (process_cname<Record>(finished, target)) {
    case 1:
      return false;
    // finish_transaction() must not run here: the names now carry the other transaction's serial
    // and will be settled with it.
    case 2:
      return true;
    default:
      finish_transaction<Record>(finished, shared_ptr<array<Record>>());
      return true;
  }
}

// Turns the query type known at run time into the record type the templates need; the result has
// the same meaning as that of process_records().
bool client::process_answer(transaction& finished, const message* parsed) {
  switch (finished.query_type.value) {
    case qtype::a:
      return process_records<a::record>(finished, parsed);
    case qtype::aaaa:
      return process_records<aaaa::record>(finished, parsed);
    case qtype::srv:
      return process_records<srv::record>(finished, parsed);
    case qtype::naptr:
      return process_records<naptr::record>(finished, parsed);
    default:
      return true;
  }
}

array<address> client::iana_root_hints() {
  // The IANA root hints (named.root), a to m.
  static constexpr const char* hints[][3] = {
      {"a.root-servers.net", "198.41.0.4", "2001:503:ba3e::2:30"},
      {"b.root-servers.net", "170.247.170.2", "2801:1b8:10::b"},
      {"c.root-servers.net", "192.33.4.12", "2001:500:2::c"},
      {"d.root-servers.net", "199.7.91.13", "2001:500:2d::d"},
      {"e.root-servers.net", "192.203.230.10", "2001:500:a8::e"},
      {"f.root-servers.net", "192.5.5.241", "2001:500:2f::f"},
      {"g.root-servers.net", "192.112.36.4", "2001:500:12::d0d"},
      {"h.root-servers.net", "198.97.190.53", "2001:500:1::53"},
      {"i.root-servers.net", "192.36.148.17", "2001:7fe::53"},
      {"j.root-servers.net", "192.58.128.30", "2001:503:c27::2:30"},
      {"k.root-servers.net", "193.0.14.129", "2001:7fd::1"},
      {"l.root-servers.net", "199.7.83.42", "2001:500:9f::42"},
      {"m.root-servers.net", "202.12.27.33", "2001:dc3::35"},
  };
  // Builds a new list on each call, giving every server both an IPv4 and an IPv6 address and the
  // default port.
  array<address> roots;
  for (const auto& hint : hints) {
    address& root = roots.emplace_back();
    root.host_name = hint[0];
    (void)parse_ipv4(string_const_ref(hint[1]), root.ipv4);
    (void)parse_ipv6(string_const_ref(hint[2]), root.ipv6);
    root.port = default_dns_port;
  }
  return roots;
}

}  // namespace orv::network::dns
