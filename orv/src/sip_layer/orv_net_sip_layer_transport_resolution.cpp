// orv_net_sip_layer_transport_resolution.cpp: how transport2 turns a host
// name into the destinations of a channel (RFC 3263 section 4.2, RFC 2782).
//
// A resolution passes through three lists: srv_resolutions_ while its SRV
// query runs, a_resolutions_ while an A query for its current host name
// runs, aaaa_resolutions_ while the AAAA query runs. It alternates between
// the last two until no destination of its target is unresolved (IPv4 0 and
// IPv6 unspecified); dns_finished() ends it. Only the first resolution
// waiting for a name asks; the others in the same list wait for its answer,
// which serves them all.
// Invariants: a resolution is in at most one list; its `request` is set
// only while it asks (the others wait without one); every completion finds
// its resolution by the request's context and does nothing when it is gone
// (the lists were cleared).
// Ordering: the DNS client hands SRV records in their RFC 2782 order
// (priority, then a weighted draw) and they are kept; for one host name the
// IPv4 addresses come first, then the IPv6 ones, each in answer order.
#include <algorithm>
#include <cstdint>

#include "orv_format.h"
#include "orv_incident.h"
#include "orv_net_dns_client.h"
#include "orv_net_sip_layer_transaction.h"
#include "orv_net_sip_layer_transport.h"
#include "orv_net_sip_layer_transport_channel.h"
#include "orv_net_sip_layer_transport_stream_channel.h"
#include "orv_net_socket_error.h"
#include "orv_sip_error.h"
#include "orv_sip_tree.h"

namespace orv::network::sip::layer {
namespace {

constexpr const char* kSrvDone = "orv::network::sip::layer::transport::dns_srv_done";
constexpr const char* kA = "orv::network::sip::layer::transport::dns_a";
constexpr const char* kADone = "orv::network::sip::layer::transport::dns_a_done";
constexpr const char* kAaaa = "orv::network::sip::layer::transport::dns_aaaa";
constexpr const char* kAaaaDone = "orv::network::sip::layer::transport::dns_aaaa_done";
constexpr const char* kFinished = "orv::network::sip::layer::transport::dns_finished";
constexpr const char* kDoSend = "orv::network::sip::layer::transport::do_send";

bool is_unresolved(const destination& each) noexcept { return each.where.ipv4 == 0 && !each.where.has_ipv6(); }

// The index of the last unresolved destination, or -1.
i32 last_unresolved(const array<destination>& list) noexcept {
  for (i32 i = list.size() - 1; i >= 0; --i) {
    if (is_unresolved(list[i])) return i;
  }
  return -1;
}

// The ttl (seconds) after taking a record's remaining lifetime into account:
// a record without a lifetime does not lower it.
i32 lowered_ttl(i32 ttl, const dns::record_lifetime& record) {
  if (record.ttl < 0) return ttl;
  const i64 remaining = record.remaining_seconds();
  return remaining < ttl ? static_cast<i32>(remaining) : ttl;
}

string lower_case(string_const_ref text) {
  string out(text);
  for (i32 i = 0; i < out.size(); ++i) out[i] = ascii::to_lower(out[i]);
  return out;
}

// The AAAA answer a transport without IPv6 gives itself: posted, so it
// arrives like a real one; releasing the handle cancels it.
class skipped_query final : public handle {
 public:
  explicit skipped_query(const shared_ptr<orv::message::dispatcher>& dispatcher) : notifier_(dispatcher) {}
  notifier notifier_;
};

}  // namespace

string transport2::srv_name(string_const_ref token, string_const_ref host, const xml::tree& message) {
  const stable_string& given = message.attributes.get(interned_names::get().dns_srv_name);
  if (!given.empty()) return string(given);
  string name;
  if (token == "tls") {
    name.append("_sips._tcp");
  } else {
    name.append("_sip._").append(token == "tls+sip:" ? string_const_ref("tls") : token);
  }
  return name.append(".").append(host);
}

bool transport2::has_channel_kind(string_const_ref token) noexcept {
  return token == "udp" || stream_channel1::socket_kind_of(token) != 0;
}

void transport2::post_unsupported(auto_ptr<error_info>&& info) {
  info->error.add(error::domain(), error::transport_disconnected, ORV_HERE, "Unsupported transport.");
  post_error_info(std::move(info));
}

void transport2::debug_step(const char* step, string_const_ref text) const {
  if (auto log = orv::incident::debug(ORV_HERE, log_name_)) log.append_message(step).append_message(text);
}

void transport2::add_triple(target& goal, const identical_destination& triple) {
  for (const identical_destination& each : goal.info->addresses) {
    if (each.host_name == triple.host_name && each.host == triple.host && each.port == triple.port) return;
  }
  goal.info->addresses.push_back(triple);
}

i32 transport2::find_resolution(const resolution_list& list, string_const_ref host, string_const_ref port,
                                string_const_ref token) noexcept {
  for (i32 i = 0; i < list.size(); ++i) {
    const error_info& info = *list[i]->goal->info;
    if (info.transport != token) continue;
    for (i32 k = info.addresses.size() - 1; k >= 0; --k) {
      if ((info.addresses[k].host == host || info.addresses[k].host_name == host) && info.addresses[k].port == port) {
        return i;
      }
    }
  }
  return -1;
}

void transport2::join(resolution& waiting, auto_ptr<xml::tree>&& message, const identical_destination& triple,
                      string_const_ref token) {
  // Retransmissions of a request waiting for its name are dropped, so they
  // do not pile up while DNS answers.
  for (const auto_ptr<xml::tree>& queued : waiting.queue) {
    if (*queued == *message) return;
  }
  if (waiting.queue.size() >= channel::max_queued_messages) {
    auto_ptr<error_info> info = make_auto<error_info>();
    info->addresses.push_back(triple);
    info->transport = token;
    info->error.add(error::domain(), error::transport_disconnected, ORV_HERE, "Send queue full.");
    post_error_info(std::move(info));
    return;
  }
  waiting.queue.insert(0, std::move(message));
}

auto_ptr<dns::request> transport2::question_for(const resolution& asking, string_const_ref name) const {
  auto_ptr<dns::request> question = make_auto<dns::request>();
  question->name = stable_string(name);
  question->context = reinterpret_cast<std::uintptr_t>(&asking);
  return question;
}

namespace {

// Takes the resolution the question was asked for out of `list`, then the
// others waiting there for the same name, in list order.
template <class List>
auto take_answered(List& list, u64 context, string_const_ref name) {
  List taken;
  for (i32 i = 0; i < list.size(); ++i) {
    if (reinterpret_cast<std::uintptr_t>(list[i].get()) != context) continue;
    taken.push_back(std::move(list[i]));
    list.erase(i, 1);
    break;
  }
  if (taken.empty()) return taken;
  for (i32 i = 0; i < list.size();) {
    if (list[i]->name == name) {
      taken.push_back(std::move(list[i]));
      list.erase(i, 1);
    } else {
      ++i;
    }
  }
  return taken;
}

}  // namespace

void transport2::start_srv(auto_ptr<resolution>&& made) {
  dns::client* resolver = network_.resolver();
  if (resolver != nullptr) {
    made->request = resolver->query_srv(question_for(*made, made->name),
                                        dns::client::result_callback<dns::srv::record>(this, &transport2::dns_srv_done));
  }
  if (made->request) {
    debug_step(kDoSend, format("\nQuerying DNS SRV record for '%{}'.", made->name));
    srv_resolutions_.push_back(std::move(made));
    return;
  }
  debug_step(kDoSend, format("\nCannot initiate DNS SRV query for '%{}'.", made->name));
  dns_a(std::move(made));
}

void transport2::dns_srv_done(auto_ptr<dns::request> question, auto_ptr<array<dns::srv::record>> records) {
  i32 at = -1;
  for (i32 i = 0; i < srv_resolutions_.size(); ++i) {
    if (reinterpret_cast<std::uintptr_t>(srv_resolutions_[i].get()) == question->context) at = i;
  }
  if (at < 0) return;
  auto_ptr<resolution> resolving = std::move(srv_resolutions_[at]);
  srv_resolutions_.erase(at, 1);
  auto_ptr<handle> done = std::move(resolving->request);
  array<destination>& list = resolving->goal->destinations;
  const string_const_ref asked = question->name;

  if (records && !records->empty()) {
    string text("\nDNS SRV query provided the following host:port pairs:");
    for (const dns::srv::record& record : *records) {
      text.append_format("\n%{}:%{}", record.target, record.port);
      for (const dns::a::record& glue : record.a_records) text.append_format("\n  IPv4: %{}", ipv4_to_text(glue.address));
      for (const dns::aaaa::record& glue : record.aaaa_records) {
        text.append_format("\n  IPv6: %{}", ipv6_to_text(glue.address));
      }
    }
    debug_step(kSrvDone, text);
    // The name the message addressed: TLS checks the peer against it
    // (RFC 5922 section 4.1), whatever host the SRV record names.
    const string domain(list.empty() ? string() : list[0].where.host_name);
    list.clear();
    for (dns::srv::record& record : *records) {
      if (!settings_.ipv6_enabled) record.aaaa_records.clear();
      destination made;
      made.where = address::parse(record.target, record.port);
      made.where.host_name = lower_case(made.where.host_name);
      made.where.certificate_name = domain;
      made.priority = record.priority;
      made.weight = record.weight;
      made.ttl = record.ttl >= 0 ? static_cast<i32>(record.remaining_seconds()) : 86400;
      if (!is_unresolved(made) || (record.a_records.empty() && record.aaaa_records.empty())) {
        list.push_back(made);
        continue;
      }
      // Glue: the target's addresses from the same answer.
      for (const dns::a::record& glue : record.a_records) {
        destination copy = made;
        copy.where.ipv4 = glue.address;
        copy.ttl = lowered_ttl(made.ttl, glue);
        list.push_back(copy);
      }
      for (const dns::aaaa::record& glue : record.aaaa_records) {
        destination copy = made;
        for (i32 g = 0; g < 8; ++g) copy.where.ipv6[g] = glue.address[g];
        copy.ttl = lowered_ttl(made.ttl, glue);
        list.push_back(copy);
      }
    }
    if (!settings_.ipv6_enabled) {
      for (i32 i = list.size() - 1; i >= 0; --i) {
        if (list[i].where.has_ipv6()) list.erase(i, 1);
      }
    }
    dns_a(std::move(resolving));
    return;
  }

  const string_const_ref host = list.empty() ? string_const_ref() : string_const_ref(list[0].where.host_name);
  const u16 port = list.empty() ? 0 : list[0].where.port;
  string text = format("\nDNS SRV record for '%{}' is unusable or not available.", asked);
  constexpr string_const_ref tls_prefix("_sip._tls.");
  if (asked.size() >= tls_prefix.size() && asked.sub(0, tls_prefix.size()) == tls_prefix) {
    // RFC 3263 section 4.2 names "_sips._tcp" for TLS; older servers
    // publish "_sip._tls", which is asked first.
    string alternative("_sips._tcp.");
    alternative.append(asked.sub(tls_prefix.size(), asked.size() - tls_prefix.size()));
    text.append_format("\nTrying alternative name: '%{}'.", alternative);
    dns::client* resolver = network_.resolver();
    if (resolver != nullptr) {
      resolving->request = resolver->query_srv(
          question_for(*resolving, alternative),
          dns::client::result_callback<dns::srv::record>(this, &transport2::dns_srv_done));
    }
    if (resolving->request) {
      text.append_format("\nQuerying DNS SRV record for '%{}'.", alternative);
      debug_step(kSrvDone, text);
      srv_resolutions_.push_back(std::move(resolving));  // still under the first name
      return;
    }
    text.append_format("\nCannot initiate DNS SRV query for '%{}'.", alternative);
  }
  text.append_format("\nUsing default address '%{}:%{}'.", host, port);
  debug_step(kSrvDone, text);
  dns_a(std::move(resolving));
}

bool transport2::enlist(resolution_list& list, auto_ptr<resolution>&& resolving, i32 at, const char* step,
                        const char* kind) {
  resolving->name = resolving->goal->destinations[at].where.host_name;
  bool shared = false;
  for (const auto_ptr<resolution>& each : list) shared = shared || each->name == resolving->name;
  resolution& added = *resolving;
  list.push_back(std::move(resolving));
  if (shared) debug_step(step, format("\nStill querying DNS %{} record for '%{}'.", kind, added.name));
  return shared;
}

void transport2::dns_a(auto_ptr<resolution>&& resolving) {
  const i32 at = last_unresolved(resolving->goal->destinations);
  if (at < 0) {
    dns_finished(std::move(resolving));
    return;
  }
  resolution& asking = *resolving;
  if (enlist(a_resolutions_, std::move(resolving), at, kA, "A")) return;
  dns::client* resolver = network_.resolver();
  if (resolver != nullptr) {
    asking.request = resolver->query_a(question_for(asking, asking.name),
                                       dns::client::result_callback<dns::a::record>(this, &transport2::dns_a_done));
  }
  if (asking.request) {
    debug_step(kA, format("\nQuerying DNS A record for '%{}'.", asking.name));
    return;
  }
  debug_step(kA, format("\nCannot initiate DNS A query for '%{}'.", asking.name));
  auto_ptr<resolution> back = std::move(a_resolutions_.back());
  a_resolutions_.erase(a_resolutions_.size() - 1, 1);
  dns_aaaa(std::move(back));
}

void transport2::dns_a_done(auto_ptr<dns::request> question, auto_ptr<array<dns::a::record>> records) {
  const string_const_ref name = question->name;
  if (auto log = orv::incident::debug(ORV_HERE, log_name_)) {
    string found;
    if (!records) {
      found.assign("-");
    } else {
      for (const dns::a::record& record : *records) found.append(found.empty() ? "" : "\n").append(ipv4_to_text(record.address));
    }
    log.append_message(kADone).append_message("\nDNS A query finished.");
    log.set_attribute("Name", name).set_string_attribute("IPv4", found);
  }
  resolution_list taken = take_answered(a_resolutions_, question->context, name);
  for (auto_ptr<resolution>& resolving : taken) {
    resolving->request.reset();
    array<destination>& list = resolving->goal->destinations;
    if (records && !records->empty()) {
      for (i32 i = list.size() - 1; i >= 0; --i) {
        if (!is_unresolved(list[i]) || list[i].where.host_name != name) continue;
        const destination unresolved = list[i];
        i32 ttl = unresolved.ttl;
        for (i32 k = 0; k < records->size(); ++k) {
          destination copy = unresolved;
          copy.where.ipv4 = (*records)[k].address;
          ttl = lowered_ttl(ttl, (*records)[k]);
          copy.ttl = ttl;
          list.insert(i + k, copy);
        }
      }
    }
    dns_aaaa(std::move(resolving));
  }
}

void transport2::dns_aaaa(auto_ptr<resolution>&& resolving) {
  for (;;) {
    const i32 at = last_unresolved(resolving->goal->destinations);
    if (at < 0) {
      dns_finished(std::move(resolving));
      return;
    }
    resolution& asking = *resolving;
    if (enlist(aaaa_resolutions_, std::move(resolving), at, kAaaa, "AAAA")) return;
    if (settings_.ipv6_enabled) {
      dns::client* resolver = network_.resolver();
      if (resolver != nullptr) {
        asking.request = resolver->query_aaaa(
            question_for(asking, asking.name),
            dns::client::result_callback<dns::aaaa::record>(this, &transport2::dns_aaaa_done));
      }
      if (asking.request) {
        debug_step(kAaaa, format("\nQuerying DNS AAAA record for '%{}'.", asking.name));
        return;
      }
    } else {
      auto_ptr<skipped_query> skip = make_auto<skipped_query>(dispatcher());
      const u64 context = reinterpret_cast<std::uintptr_t>(&asking);
      const stable_string name(asking.name);
      skip->notifier_.post(make_fun_message(ORV_HERE, [this, context, name] {
        auto_ptr<dns::request> answered = make_auto<dns::request>();
        answered->name = name;
        answered->context = context;
        dns_aaaa_done(std::move(answered), {});
      }));
      asking.request = std::move(skip);
      debug_step(kAaaa, format("\nSkipping DNS AAAA query for '%{}'.", asking.name));
      return;
    }
    debug_step(kAaaa, format("\nCannot initiate DNS AAAA query for '%{}'.", asking.name));
    resolving = std::move(aaaa_resolutions_.back());
    aaaa_resolutions_.erase(aaaa_resolutions_.size() - 1, 1);
    resolving->goal->destinations.erase(at, 1);
  }
}

void transport2::dns_aaaa_done(auto_ptr<dns::request> question, auto_ptr<array<dns::aaaa::record>> records) {
  const string name(question->name);
  if (auto log = orv::incident::debug(ORV_HERE, log_name_)) {
    string found;
    if (!records) {
      found.assign("-");
    } else {
      for (const dns::aaaa::record& record : *records) {
        found.append(found.empty() ? "" : "\n").append(ipv6_to_text(record.address));
      }
    }
    log.append_message(kAaaaDone).append_message("\nDNS AAAA query finished.");
    log.set_attribute("Name", name).set_string_attribute("IPv6", found);
  }
  resolution_list taken = take_answered(aaaa_resolutions_, question->context, name);
  for (auto_ptr<resolution>& resolving : taken) {
    // (for a skipped query this releases the notifier whose message runs
    // now; the message itself is already out of the queue)
    resolving->request.reset();
    array<destination>& list = resolving->goal->destinations;
    for (i32 i = list.size() - 1; i >= 0; --i) {
      if (!is_unresolved(list[i]) || list[i].where.host_name != name) continue;
      if (!records || records->empty()) {
        list.erase(i, 1);
        continue;
      }
      destination& first = list[i];
      for (i32 g = 0; g < 8; ++g) first.where.ipv6[g] = (*records)[0].address[g];
      first.ttl = lowered_ttl(first.ttl, (*records)[0]);
      i32 ttl = first.ttl;
      for (i32 k = 1; k < records->size(); ++k) {
        destination copy = list[i];
        for (i32 g = 0; g < 8; ++g) copy.where.ipv6[g] = (*records)[k].address[g];
        ttl = lowered_ttl(ttl, (*records)[k]);
        copy.ttl = ttl;
        list.insert(i + k, copy);
      }
    }
    dns_a(std::move(resolving));
  }
}

void transport2::dns_finished(auto_ptr<resolution>&& done) {
  target& goal = *done->goal;
  const string_const_ref token = goal.info->transport;
  if (goal.destinations.empty()) {
    debug_step(kFinished,
               string("\nCould not obtain any usable IP address for the following destination(s):\n")
                   .append(channel::describe_destinations(goal.info->addresses)));
    goal.info->error.add(socket_error::domain(), socket_error::host_name_not_found, ORV_HERE, done->name);
    post_error_info(std::move(goal.info));
    return;  // the queued messages go with the resolution
  }

  const identical_destination& first = goal.info->addresses[0];
  i32 found = find_channel(first.host, first.port, token);
  if (found >= 0 && channels_[found]->is_renewing()) {
    channel& renewed = *channels_[found];
    renewed.set_renewing(false);
    renewed.set_refresh_interval_ms(channel::refresh_interval_for(goal.destinations));
    renewed.restart_age();
    const address& current = renewed.goal().destinations[0].where;
    bool kept = false;
    for (const destination& each : goal.destinations) {
      const bool same_ip = (current.ipv4 != 0 && each.where.ipv4 == current.ipv4) ||
                           (current.has_ipv6() && each.where.has_ipv6() &&
                            std::equal(current.ipv6, current.ipv6 + 8, each.where.ipv6));
      kept = kept || (same_ip && each.where.port == current.port);
    }
    if (kept) return;
    debug_step(kFinished, "\nDetected major change in DNS records.");
    auto_ptr<channel> gone = std::move(channels_[found]);
    channels_.erase(found, 1);
    auto_ptr<target> old = gone->take_target();
    gone.reset();
    old->info->error.add(error::domain(), error::transport_disconnected, ORV_HERE,
                         "Detected major change in DNS records.");
    post_error_info(std::move(old->info));
    found = -1;
  }
  channel* chosen = found >= 0 ? channels_[found].get() : nullptr;
  if (chosen == nullptr) {
    for (const destination& each : goal.destinations) {
      identical_destination resolved;
      resolved.host = each.where.ip_text();
      append_port(resolved.port, each.where.port);
      const i32 at = find_channel(resolved.host, resolved.port, token);
      if (at < 0) continue;
      chosen = channels_[at].get();
      for (const identical_destination& triple : goal.info->addresses) chosen->note_identical_destination(triple);
      break;
    }
  }
  if (chosen == nullptr) {
    if (!has_channel_kind(token)) {
      post_unsupported(std::move(goal.info));
      return;
    }
    auto_ptr<channel> made = create_channel(std::move(done->goal));
    chosen = made.get();
    channels_.push_back(std::move(made));
  }
  // Oldest first: the queue holds the newest at index 0.
  for (i32 i = done->queue.size() - 1; i >= 0; --i) chosen->send(std::move(done->queue[i]));
}

}  // namespace orv::network::sip::layer
