// The client's judgement of a finished transaction: fail-over to the next
// name server, referrals (the client is its own iterative resolver), holding
// a transaction while a name server's name is looked up, and resubmission.
#include <utility>

#include "orv_format.h"
#include "orv_incident.h"
#include "orv_net_dns_client.h"
#include "orv_net_dns_message.h"

namespace orv::network::dns {
namespace {

// The i-th address found for a held transaction's name server goes into its
// i-th server entry (the entry is added, named and on port 53, when the
// other family found fewer).
template <class Record, class Set>
void add_nameserver_addresses(transaction& held, const request& question, const array<Record>* records, Set set) {
  if (records == nullptr) return;
  for (i32 i = 0; i < records->size(); ++i) {
    if (held.nameservers.size() <= i) {
      address& added = held.nameservers.emplace_back();
      added.host_name = question.name.ref();
      added.port = default_dns_port;
    }
    set(held.nameservers[i], (*records)[i]);
  }
}

constexpr u32 class_in = 1;

bool contains_nocase(const array<string>& names, string_const_ref name) {
  for (const string& each : names) {
    if (string::equals_nocase(each, name)) return true;
  }
  return false;
}

// Whether `name` is `zone` or lies below it ("" is the root).
bool is_within(string_const_ref name, string_const_ref zone) {
  if (zone.empty()) return true;
  if (name.size() == zone.size()) return string::equals_nocase(name, zone);
  // The dot test keeps the match on a label boundary: "a.example.com" (13) in "example.com" (11)
  // has a dot at index 1 and passes, while "badexample.com" (14) has 'd' at index 2 and fails.
  return name.size() > zone.size() && name[name.size() - zone.size() - 1] == '.' &&
         string::equals_nocase(name.sub(name.size() - zone.size()), zone);
}

const char* yes_no(bool value) { return value ? "Yes" : "No"; }

void log_query(incident::hidden::log& log, const transaction& t) {
  log.set_stable_string_attribute("Query Name", t.query_name).set_attribute("Query Type", to_string(t.query_type));
}

}  // namespace

// Takes a transaction back from the transport, parses its response and passes both to judge.
// `parsed` stays owned here until judge returns, so judge and what it calls only borrow it.
void client::transaction_complete(auto_ptr<transaction> finished) {
  auto_ptr<message> parsed;
  if (finished->outcome == result::success) {
    parsed = parse(finished->response.ref());
    // After this, judge gets a null message and goes straight to process_answer, without trying
    // another server first.
    if (!parsed) finished->outcome = result::invalid_answer;
  }
  if (auto log = incident::debug(ORV_HERE)) {
    log.append_message("orv::network::dns::client::transaction_complete");
    log_query(log, *finished);
    log.set_string_attribute("Responding Nameserver", finished->responding_server.format())
        .set_attribute("Result", to_string(finished->outcome));
    if (parsed) {
      const message& m = *parsed;
      log.set_uint_attribute("Id", m.id)
          .set_attribute("Type", m.is_query ? "Query" : "Answer")
          .set_uint_attribute("Opcode", m.opcode)
          .set_attribute("Is Authoritative Answer", yes_no(m.authoritative))
          .set_attribute("Is Truncated", yes_no(m.truncated))
          .set_attribute("Is Recursion Desired", yes_no(m.recursion_desired))
          .set_attribute("Is Recursion Available", yes_no(m.recursion_available))
          .set_uint_attribute("Response Code", m.rcode)
          .set_int_attribute("Query Count", m.questions.size())
          .set_int_attribute("Answer Count", m.answers.size())
          .set_int_attribute("Authority Count", m.authority.size())
          .set_int_attribute("Additional Count", m.additional.size());
    }
  }
  judge(std::move(finished), parsed.get());
}

// Picks the next step, and the order of the tests matters. An error reply is tested as a referral
// only when is_nameserver_error found no alternative server. A timeout leads to another try only
// while there are name server names not yet looked up; otherwise process_answer gets it.
void client::judge(auto_ptr<transaction>&& finished, const message* parsed) {
  const bool answered = finished->outcome == result::success && parsed != nullptr;
  if (answered && is_nameserver_error(*finished, *parsed)) {
    try_again(std::move(finished));
  } else if (finished->outcome == result::timeout && !finished->nameserver_names.empty()) {
    try_again(std::move(finished));
  } else if (answered && recurse(*finished, *parsed)) {
    try_again(std::move(finished));
  } else if (!process_answer(*finished, parsed)) {
    try_again(std::move(finished));  // restarted for a CNAME target
  }
}

void client::try_again(auto_ptr<transaction>&& finished) {
  // A timeout gives up the whole current server list. Emptying it makes the test further down look
  // up the next server name instead of asking the same servers again.
  if (finished->outcome == result::timeout) {
    finished->nameservers.clear();
    finished->outcome = result::success;
  }
  if (finished->submissions >= max_submissions) {
    // Bounded work per question: a chain of referrals, fail-overs and CNAME
    // restarts ends here.
    if (auto log = incident::debug(ORV_HERE)) {
      log.append_message("orv::network::dns::client::try_again\nGiving up after too many queries.");
      log_query(log, *finished);
    }
    finished->outcome = result::timeout;
    (void)process_answer(*finished, nullptr);
    return;
  }
  if (finished->nameservers.empty()) {
    resolve_nameserver_name(std::move(finished));
    return;
  }
  resubmit(std::move(finished));
}

void client::resubmit(auto_ptr<transaction>&& finished) {
  if (auto log = incident::debug(ORV_HERE)) {
    log.append_message("orv::network::dns::client::resubmit\nResubmitting modified transaction.");
    log_query(log, *finished);
  }
  // Ownership goes to the transport here and comes back through transaction_complete, so the log
  // is written before this and `finished` must not be used after it.
  transport_->start(std::move(finished), transport::completion(this, &client::transaction_complete));
  transport_->tick_now();
}

// Drops the responder from the server list and tells whether another server or server name is
// left. A non-zero rcode is enough, so 3 (no such name) counts too. On false, judge goes on with
// the reply, though the list may have become shorter.
bool client::is_nameserver_error(transaction& finished, const message& parsed) {
  if (parsed.rcode == 0) return false;
  const address& responder = finished.responding_server;
  i32 removed = 0;
  for (i32 i = finished.nameservers.size(); i-- > 0;) {
    const address& server = finished.nameservers[i];
    // Zero means "no IPv4 address"; without this test an IPv6 responder would match every server
    // that lacks one. A match in one family drops the whole entry, its other address included.
    const bool same_ipv4 = server.ipv4 != 0 && server.ipv4 == responder.ipv4;
    const bool same_ipv6 = !is_unspecified_ipv6(server.ipv6) && equal_ipv6(server.ipv6, responder.ipv6);
    if (same_ipv4 || same_ipv6) {
      finished.nameservers.erase(i, 1);
      ++removed;
    }
  }
  // If the responder was not in the list, nothing was removed and a retry would face the same
  // servers, so that counts as no alternative.
  const bool alternatives = removed > 0 && (!finished.nameservers.empty() || !finished.nameserver_names.empty());
  if (auto log = incident::debug(ORV_HERE)) {
    log.append_message("orv::network::dns::client::is_nameserver_error\nNameserver reported error condition.")
        .set_attribute("Alternative Nameservers Available", yes_no(alternatives));
  }
  return alternatives;
}

bool client::recurse(transaction& finished, const message& parsed) {
  // A referral has authority records but no answers. A negative reply with only an SOA record gets
  // past this test and ends at the empty `names` below.
  if (!parsed.answers.empty() || parsed.authority.empty()) return false;
  if (finished.referrals >= max_referrals) {
    if (auto log = incident::debug(ORV_HERE)) {
      log.append_message("orv::network::dns::client::recurse\nReferral limit reached.");
      log_query(log, finished);
    }
    return false;
  }
  // Bailiwick: the referred zone must hold the question and lie strictly
  // below the zone whose server referred us; only its NS records count.
  string zone;
  bool found_zone = false;
  array<string> names;
  string name;
  for (const message_record& rr : parsed.authority) {
    if (rr.type != qtype::ns || rr.klass != class_in) continue;
    if (!found_zone) {
      if (!is_within(finished.query_name, rr.name) || rr.name.size() <= finished.zone.size() ||
          !is_within(rr.name, finished.zone)) {
        continue;
      }
      zone = rr.name;
      found_zone = true;
    } else if (!string::equals_nocase(rr.name, zone)) {
      continue;
    }
    i32 at = 0;
    if (parsed.read_data_name(rr, at, name)) names.push_back(name);
  }
  if (names.empty()) return false;

  // Glue only for the listed names and only from inside the referred zone.
  array<address> servers;
  for (const message_record& rr : parsed.additional) {
    if (rr.type != qtype::a && rr.type != qtype::aaaa) continue;
    // For the zone "example.com", glue for "ns1.example.com" is used, while a listed
    // "ns.example.net" gets no entry here and is left to be looked up by name.
    if (!contains_nocase(names, rr.name) || !is_within(rr.name, zone)) continue;
    address glue;
    const array_const_ref<u8> data = parsed.rdata(rr);
    if (rr.type == qtype::a) {
      if (data.size() != 4) continue;
      glue.ipv4 = (static_cast<u32>(data[0]) << 24) | (static_cast<u32>(data[1]) << 16) |
                  (static_cast<u32>(data[2]) << 8) | data[3];
    } else {
      if (data.size() != 16) continue;
      for (i32 g = 0; g < 8; ++g) glue.ipv6[g] = static_cast<u16>((data[2 * g] << 8) | data[2 * g + 1]);
    }
    // If this leaves a name without an entry, the name goes to the lookup list, and
    // nameserver_query_complete applies the same test to the addresses found.
    if (finished.has_answered(glue)) continue;
    if (glue.ipv4 == 0 && is_unspecified_ipv6(glue.ipv6)) {
      if (auto log = incident::debug(ORV_HERE)) {
        string bytes;
        bytes.append_format("%{}", data);
        log.append_message(
               "orv::network::dns::client::recurse\nThe additional section of the answer contains invalid address "
               "for a nameserver.")
            .set_string_attribute("Name", rr.name)
            .set_attribute("Type", to_string(qtype{rr.type}))
            .set_string_attribute("Data", bytes);
      }
      continue;
    }
    address* entry = nullptr;
    for (address& server : servers) {
      if (string::equals_nocase(server.host_name, rr.name)) entry = &server;
    }
    if (entry == nullptr) {
      entry = &servers.emplace_back();
      entry->host_name = rr.name;
      entry->port = default_dns_port;
    }
    if (glue.ipv4 != 0 && entry->ipv4 == 0) entry->ipv4 = glue.ipv4;
    // All-zero addresses were skipped above, so a zero glue.ipv4 means an AAAA record here. The
    // first address of each family wins.
    if (glue.ipv4 == 0 && is_unspecified_ipv6(entry->ipv6)) {
      for (i32 g = 0; g < 8; ++g) entry->ipv6[g] = glue.ipv6[g];
    }
  }
  // The referral is accepted from here on. The transaction's servers and zone were left alone
  // until now, so after a false return judge still finds them as they were.
  finished.nameservers = std::move(servers);
  finished.nameserver_names.clear();
  for (const string& each : names) {
    bool has_entry = false;
    for (const address& server : finished.nameservers) has_entry = has_entry || string::equals_nocase(server.host_name, each);
    // Names without usable glue are the fallback: they are looked up one at a time when the
    // servers with addresses have failed.
    if (!has_entry && !contains_nocase(finished.nameserver_names, each)) finished.nameserver_names.push_back(each);
  }
  finished.zone = std::move(zone);
  ++finished.referrals;
  if (auto log = incident::debug(ORV_HERE)) {
    string listed;
    for (const address& server : finished.nameservers) {
      if (!listed.empty()) listed.append("\n");
      server.format(listed);
    }
    for (const string& each : finished.nameserver_names) {
      if (!listed.empty()) listed.append("\n");
      listed.append(each);
    }
    log.append_message("orv::network::dns::client::recurse\nRecursing.");
    log_query(log, finished);
    log.set_string_attribute("Nameservers", listed);
  }
  return true;
}

// Takes the next name off the list and parks the transaction in held_ until both address lookups
// have ended. With no name left, the question ends as a timeout.
void client::resolve_nameserver_name(auto_ptr<transaction>&& held) {
  if (held->nameserver_names.empty()) {
    held->response.clear();
    held->outcome = result::timeout;
    (void)process_answer(*held, nullptr);
    return;
  }
  const string name = held->nameserver_names[0];
  auto_ptr<request> for_a = make_auto<request>();
  for_a->name = stable_string(name.ref());
  // The serial links the result to the held transaction; an index would not do, because positions
  // in held_ shift when another transaction is resumed.
  for_a->context = held->serial;
  auto_ptr<request> for_aaaa = make_auto<request>(*for_a);
  if (auto log = incident::debug(ORV_HERE)) {
    log.append_message(
        "orv::network::dns::client::resolve_nameserver_name\nPutting transaction on hold while resolving a "
        "nameserver's name.");
    log_query(log, *held);
    log.set_string_attribute("Nameserver Name", name);
  }
  held->nameserver_names.erase(0, 1);
  transaction& waiting = *held;
  held_.push_back(std::move(held));
  // Results come from posted messages, so both handles are set before either callback runs, and
  // the first result can't resume the transaction early.
  waiting.pending_a = query_a(std::move(for_a), result_callback<a::record>(this, &client::on_nameserver_a));
  waiting.pending_aaaa =
      query_aaaa(std::move(for_aaaa), result_callback<aaaa::record>(this, &client::on_nameserver_aaaa));
}

i32 client::held_index(u64 serial) const noexcept {
  for (i32 i = 0; i < held_.size(); ++i) {
    if (held_[i]->serial == serial) return i;
  }
  return -1;
}

void client::on_nameserver_a(auto_ptr<request> question, auto_ptr<array<a::record>> records) {
  const i32 index = held_index(question->context);
  if (index < 0) return;
  transaction& held = *held_[index];
  add_nameserver_addresses(held, *question, records.get(),
                           [](address& server, const a::record& found) { server.ipv4 = found.address; });
  // A null handle marks this family as finished, so the reset must come before
  // nameserver_query_complete looks at it. `held` may be gone when that call returns.
  held.pending_a.reset();
  nameserver_query_complete(index);
}

void client::on_nameserver_aaaa(auto_ptr<request> question, auto_ptr<array<aaaa::record>> records) {
  const i32 index = held_index(question->context);
  if (index < 0) return;
  transaction& held = *held_[index];
  add_nameserver_addresses(held, *question, records.get(), [](address& server, const aaaa::record& found) {
    for (i32 g = 0; g < 8; ++g) server.ipv6[g] = found.address[g];
  });
  held.pending_aaaa.reset();
  nameserver_query_complete(index);
}

void client::nameserver_query_complete(i32 index) {
  // The first family to finish stops here; the second resumes the transaction with the addresses
  // of both.
  if (held_[index]->pending_a || held_[index]->pending_aaaa) return;
  // Moved out first, since the erase would otherwise destroy the transaction. `index` no longer
  // refers to it afterwards.
  auto_ptr<transaction> resumed = std::move(held_[index]);
  held_.erase(index, 1);
  array<address>& servers = resumed->nameservers;
  for (i32 i = servers.size(); i-- > 0;) {
    address& server = servers[i];
    // Each family is tested by itself, so a server whose IPv4 address is ruled out can still be
    // asked over IPv6.
    if (server.ipv4 != 0 && resumed->has_answered(address{string(), server.ipv4, {}, 0, string()})) server.ipv4 = 0;
    if (!is_unspecified_ipv6(server.ipv6)) {
      address v6;
      for (i32 g = 0; g < 8; ++g) v6.ipv6[g] = server.ipv6[g];
      if (resumed->has_answered(v6)) {
        for (u16& g : server.ipv6) g = 0;
      }
    }
    if (server.ipv4 == 0 && is_unspecified_ipv6(server.ipv6)) servers.erase(i, 1);
  }
  if (servers.empty()) {
    // A name without a usable address is treated like a timeout. With ns1 and ns2 listed and
    // nothing found for ns1, judge and try_again go on to look up ns2; with no name left,
    // process_answer gets the timeout.
    resumed->outcome = result::timeout;
    judge(std::move(resumed), nullptr);
    return;
  }
  resubmit(std::move(resumed));
}

}  // namespace orv::network::dns
