// orv_net_communicator2_dns.cpp: the communicator's name queries: observer,
// preprocessor, hosts file, then the system resolver or the DNS client;
// see orv_net_communicator2.h.
#include <type_traits>

#include "orv_incident.h"
#include "orv_net_communicator2.h"

namespace orv::network {
namespace {

// An answer that is already known, delivered on the next turn of the loop;
// destroying the handle takes the message back.
template <class Record>
class posted_answer final : public handle {
 public:
  using done_type = communicator2::dns_callback<Record>;

  // The message is posted from the constructor, so the handle stands for a pending delivery as
  // soon as it exists.
  posted_answer(const shared_ptr<message::dispatcher>& target, auto_ptr<dns::request>&& question,
                auto_ptr<array<Record>>&& answer, done_type&& done)
      : notifier_(target) {
    // Posting instead of calling `done` here lets the asker store the returned handle first:
    // connect() assigns record.lookup before dns_a_complete() can run.
    notifier_.post(make_auto<delivery>(std::move(question), std::move(answer), std::move(done)));
  }

 private:
  class delivery final : public message {
   public:
    delivery(auto_ptr<dns::request>&& question, auto_ptr<array<Record>>&& answer, done_type&& done)
        : message(ORV_HERE), question_(std::move(question)), answer_(std::move(answer)), done_(std::move(done)) {}
    void handle() override {
      // The callback is moved to a local first, so the callable that is running no longer sits in
      // a member of this message.
      done_type done = std::move(done_);
      // An empty callback is skipped; the question and the answer are then released together with
      // the message.
      if (done) done(std::move(question_), std::move(answer_));
    }

   private:
    auto_ptr<dns::request> question_;
    auto_ptr<array<Record>> answer_;
    done_type done_;
  };

  notifier notifier_;
};

// Per record type: the preprocessor's answer.
template <class Record>
auto_ptr<array<Record>> preprocess(dns::preprocessor& hook, string_const_ref name) {
  // The branch is picked at compile time. A record type outside these four would find no return
  // statement, so a new type needs its own branch here and in query_dns_client().
  if constexpr (std::is_same_v<Record, dns::a::record>) return hook.resolve_a(name);
  if constexpr (std::is_same_v<Record, dns::aaaa::record>) return hook.resolve_aaaa(name);
  if constexpr (std::is_same_v<Record, dns::srv::record>) return hook.resolve_srv(name);
  if constexpr (std::is_same_v<Record, dns::naptr::record>) return hook.resolve_naptr(name);
}

// The unnamed pointer only selects the overload for the record type; lookup_hosts_file() passes
// null and nobody reads it. An entry with just an IPv6 address is thus skipped by an A query and
// accepted by an AAAA query.
bool holds_address(const address& entry, const dns::a::record*) {
  return entry.ipv4 != 0;
}
bool holds_address(const address& entry, const dns::aaaa::record*) {
  return !is_unspecified_ipv6(entry.ipv6);
}

void copy_address(const address& entry, dns::a::record& out) {
  out.address = entry.ipv4;
}
void copy_address(const address& entry, dns::aaaa::record& out) {
  for (i32 g = 0; g < 8; ++g) out.address[g] = entry.ipv6[g];
}

void log_hosts_answer(const dns::a::record& found, string_const_ref name) {
  if (auto log = incident::debug(ORV_HERE)) {
    log.append_message("\nUsing hosts file to resolve DNS A query.");
    log.set_attribute("Name", name);
    log.set_attribute("IPv4", ipv4_to_text(found.address).ref());
  }
}
void log_hosts_answer(const dns::aaaa::record& found, string_const_ref name) {
  if (auto log = incident::debug(ORV_HERE)) {
    log.append_message("\nUsing hosts file to resolve DNS AAAA query.");
    log.set_attribute("Name", name);
    log.set_attribute("IPv6", ipv6_to_text(found.address).ref());
  }
}

}  // namespace

// Wraps an answer found locally in a handle, so that callers treat it like a query still on its
// way, including dropping the handle to cancel it.
template <class Record>
auto_ptr<handle> communicator2::post_answer(auto_ptr<dns::request>&& question, auto_ptr<array<Record>>&& answer,
                                            dns_callback<Record>&& done) {
  return make_auto<posted_answer<Record>>(dispatcher_, std::move(question), std::move(answer), std::move(done));
}

// Returns at most one record: the first entry in table order that has an address of the wanted
// family and the wanted name. If a name is listed twice with IPv4 addresses, the second is never
// returned.
template <class Record>
auto_ptr<array<Record>> communicator2::lookup_hosts_file(string_const_ref name) {
  // Runs on each look-up and before the scan, so the loop sees the table as the reload left it.
  reload_hosts_file();
  for (const address& entry : hosts_table_) {
    if (!holds_address(entry, static_cast<const Record*>(nullptr))) continue;
    if (!string::equals_nocase(entry.host_name, name)) continue;
    auto_ptr<array<Record>> answer = make_auto<array<Record>>();
    Record& found = answer->emplace_back();
    copy_address(entry, found);
    // The entry brings no lifetime of its own, so the record gets a fixed one, counted from this
    // moment by `received`.
    found.ttl = hosts_file_ttl_ms;
    found.received.start();
    log_hosts_answer(found, name);
    return answer;
  }
  // Null, not an empty array, means "not listed": answer_query() goes on to the next stage only on
  // null.
  return {};
}

// Consumes both the question and the callback, and needs dns_client_ to be set.
template <class Record>
auto_ptr<handle> communicator2::query_dns_client(auto_ptr<dns::request>&& question, dns_callback<Record>&& done) {
  if constexpr (std::is_same_v<Record, dns::a::record>)
    return dns_client_->query_a(std::move(question), std::move(done));
  if constexpr (std::is_same_v<Record, dns::aaaa::record>) {
    return dns_client_->query_aaaa(std::move(question), std::move(done));
  }
  if constexpr (std::is_same_v<Record, dns::srv::record>)
    return dns_client_->query_srv(std::move(question), std::move(done));
  if constexpr (std::is_same_v<Record, dns::naptr::record>) {
    return dns_client_->query_naptr(std::move(question), std::move(done));
  }
}

// Tries each source in turn and stops at the first that takes the query. The question and callback
// are moved only into the stage that answers, so the later stages still find them intact. A null
// question gives a null handle, which connect() reports as a failure.
template <class Record>
auto_ptr<handle> communicator2::answer_query(auto_ptr<dns::request>&& question, dns_callback<Record>&& done,
                                             system_query<Record> system) {
  if (!question) return {};
  const stable_string name = question->name;
  // Comes before all the sources, so the observer also sees names that are then answered locally.
  if (query_observer_) query_observer_->observe(name.ref(), Record::type);
  if (preprocessor_) {
    auto_ptr<array<Record>> answer = preprocess<Record>(*preprocessor_, name.ref());
    // An empty array that is not null counts as an answer and ends the search. For an A query from
    // connect(), dns_a_complete() then asks for AAAA.
    if (answer) return post_answer<Record>(std::move(question), std::move(answer), std::move(done));
  }
  // Must stay a compile-time test: holds_address() and copy_address() have no overloads for SRV
  // and NAPTR records, so the look-up would not compile for them.
  if constexpr (Record::type == dns::qtype::a || Record::type == dns::qtype::aaaa) {
    auto_ptr<array<Record>> answer = lookup_hosts_file<Record>(name.ref());
    if (answer) return post_answer<Record>(std::move(question), std::move(answer), std::move(done));
  }
  // Configured servers take precedence: the system resolver is not asked at all when there are
  // any.
  if (!dns_servers_.empty()) return query_dns_client<Record>(std::move(question), std::move(done));
  // The platform gets copies: without a resolver it drops them, and the
  // DNS client answers with the originals.
  auto_ptr<handle> pending = (this->*system)(make_auto<dns::request>(*question), dns_callback<Record>(done));
  if (pending) return pending;
  // Rebuilt on each query that gets this far, so nothing from an earlier list is left in it.
  effective_dns_servers_.clear();
  get_dns_servers(effective_dns_servers_);
  for (address& each : effective_dns_servers_) {
    // Port 0 means none was given and becomes the standard DNS port; a server listed with 5353
    // keeps it.
    if (each.port == 0) each.port = 53;
  }
  // Root hints only follow servers that were found: two servers and three hints make five entries,
  // but no servers and three hints leave the list empty. Added after the loop above, the hints
  // keep their ports as they are.
  if (!effective_dns_servers_.empty()) {
    for (const address& root : root_hints_) effective_dns_servers_.push_back(root);
  }
  // Has to precede the query, which the client should start with this list.
  hand_servers_to_dns_client(effective_dns_servers_);
  return query_dns_client<Record>(std::move(question), std::move(done));
}

auto_ptr<handle> communicator2::dns_query_a(auto_ptr<dns::request>&& question, dns_callback<dns::a::record> done) {
  return answer_query<dns::a::record>(std::move(question), std::move(done), &communicator2::system_dns_query_a);
}

auto_ptr<handle> communicator2::dns_query_aaaa(auto_ptr<dns::request>&& question,
                                               dns_callback<dns::aaaa::record> done) {
  return answer_query<dns::aaaa::record>(std::move(question), std::move(done), &communicator2::system_dns_query_aaaa);
}

auto_ptr<handle> communicator2::dns_query_srv(auto_ptr<dns::request>&& question, dns_callback<dns::srv::record> done) {
  return answer_query<dns::srv::record>(std::move(question), std::move(done), &communicator2::system_dns_query_srv);
}

auto_ptr<handle> communicator2::dns_query_naptr(auto_ptr<dns::request>&& question,
                                                dns_callback<dns::naptr::record> done) {
  return answer_query<dns::naptr::record>(std::move(question), std::move(done), &communicator2::system_dns_query_naptr);
}

// The base has no system resolver: no handle, and what it was given goes.
auto_ptr<handle> communicator2::system_dns_query_naptr(auto_ptr<dns::request>&&, dns_callback<dns::naptr::record>) {
  return {};
}
auto_ptr<handle> communicator2::system_dns_query_mx(auto_ptr<dns::request>&&, dns_callback<dns::mx::record>) {
  return {};
}
auto_ptr<handle> communicator2::system_dns_query_srv(auto_ptr<dns::request>&&, dns_callback<dns::srv::record>) {
  return {};
}
auto_ptr<handle> communicator2::system_dns_query_aaaa(auto_ptr<dns::request>&&, dns_callback<dns::aaaa::record>) {
  return {};
}
// The parameters merely bind to the copies made in answer_query(), and those temporaries die at
// the end of the calling statement. The null handle sends the query on to the DNS client.
auto_ptr<handle> communicator2::system_dns_query_a(auto_ptr<dns::request>&&, dns_callback<dns::a::record>) {
  return {};
}

}  // namespace orv::network
