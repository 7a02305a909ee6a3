// orv_net_sip_layer_transport_channel.cpp: the channel base and the UDP
// channel; see orv_net_sip_layer_transport_channel.h.
#include "orv_net_sip_layer_transport_channel.h"

#include <atomic>

#include "orv_format.h"
#include "orv_incident.h"
#include "orv_message_loop.h"
#include "orv_net_sip_layer_transaction.h"
#include "orv_net_sip_layer_transaction_detail.h"
#include "orv_net_sip_layer_transport_channel_detail.h"
#include "orv_net_socket_error.h"
#include "orv_random_fortuna.h"
#include "orv_sip_derived_messages.h"
#include "orv_sip_error.h"
#include "orv_sip_tree.h"
#include "orv_time.h"

namespace orv::network::sip::layer {
namespace {

std::atomic<u32> next_channel_number{1};

using detail::decimal;
using detail::has_host;
using detail::same_endpoint;
using detail::same_host;

// The printed text of an address for a traffic record: host text and
// ":" port when set.
string host_port_text(const address& where) {
  string out = where.bracketed_ip_text();
  if (where.port != 0) append_port(out.append(':', 1), where.port);
  return out;
}

const stable_string& value_of(const small_string_map& map, string_const_ref key) { return map.get(key); }

bool has_key(const small_string_map& map, string_const_ref key) { return map.find_index(key) < map.size(); }

void set_value(small_string_map& map, string_const_ref key, string_const_ref value) {
  stable_string held{value};
  map.set(key, held);
}

// About the printed size of a message: every name, text, key and value
// with a few bytes of punctuation each; what the queue's byte cap counts.
i32 queued_size(const xml::tree& node) noexcept {
  i32 size = node.name.size() + node.data.size() + 4;
  for (i32 i = 0; i < node.attributes.size(); ++i) {
    const small_string_map::entry& pair = node.attributes.pair(i);
    size += pair.key.size() + pair.value.size() + 2;
  }
  for (const xml::tree* each : node.children) size += queued_size(*each);
  return size;
}

// A message posted by a channel to its transport.
class failed_message final : public orv::message {
 public:
  failed_message(transport2& owner, channel* failed) : owner_(owner), failed_(failed) {}
  void handle() override { owner_.channel_failed(failed_); }

 private:
  transport2& owner_;
  channel* failed_;
};

class deliver_message final : public orv::message {
 public:
  deliver_message(abstract_transport::message_callback target, auto_ptr<xml::tree>&& message)
      : target_(std::move(target)), message_(std::move(message)) {}
  void handle() override {
    if (target_) target_(std::move(message_));
  }

 private:
  abstract_transport::message_callback target_;
  auto_ptr<xml::tree> message_;
};

class addresses_message final : public orv::message {
 public:
  addresses_message(abstract_transport::addresses_callback target, auto_ptr<channel_addresses_report>&& report)
      : target_(std::move(target)), report_(std::move(report)) {}
  void handle() override {
    if (target_) target_(auto_ptr<abstract_transport::channel_addresses_info>(std::move(report_)));
  }

 private:
  abstract_transport::addresses_callback target_;
  auto_ptr<channel_addresses_report> report_;
};

}  // namespace

channel::channel(transport2& owner, auto_ptr<target>&& goal)
    : transport_(owner), target_(std::move(goal)), notifier_(owner.dispatcher()) {
  created_ms_ = now_ms();
  log_name_.append(owner.log_name()).append_format("SipTransportChannel[%{}]", next_channel_number.fetch_add(1));
  const i64 now = now_ms();
  array<destination>& list = target_->destinations;
  for (const destination& each : list) transport_.hosts().touch(each.where, now).is_destination = true;
  // Destinations that failed within 10 minutes go last, the oldest failure
  // first among them.
  array<destination> fresh;
  array<destination> failed;
  array<u64> ages;
  for (const destination& each : list) {
    u64 age = 0;
    if (transport_.hosts().failed.failed_recently(each.where, static_cast<u64>(now), &age)) {
      i32 at = 0;
      while (at < ages.size() && ages[at] >= age) ++at;
      failed.insert(at, each);
      ages.insert(at, age);
    } else {
      fresh.push_back(each);
    }
  }
  for (const destination& each : failed) fresh.push_back(each);
  list = std::move(fresh);
  alternatives_left_ = list.size() > 1 ? list.size() - 1 : 0;
  if (!list.empty()) {
    add_identical_destination(list[0].where);
    remote_address_ = list[0].where;
  }
  refresh_interval_ms_ = refresh_interval_for(list);
  restart_age();
}

i64 channel::age_ms() const noexcept { return message_loop::now_ns() / 1000000 - age_started_ms_; }

void channel::restart_age() noexcept { age_started_ms_ = message_loop::now_ns() / 1000000; }

i64 channel::refresh_interval_for(array_const_ref<destination> destinations) noexcept {
  i64 seconds = 86400;
  if (!destinations.empty()) {
    seconds = destinations[0].ttl;
    for (const destination& each : destinations) seconds = each.ttl < seconds ? each.ttl : seconds;
  }
  if (seconds < 600) seconds = 600;
  if (seconds > 86400) seconds = 86400;
  return seconds * 1000;
}

channel::~channel() { notifier_.cancel(); }

i64 channel::now_ms() noexcept {
  // The counter's own origin (boot, or a test's virtual clock), not the
  // process start: a virtual clock may lie before the start-up value, and
  // only differences count here.
  const i64 counts = time::hidden::performance_counter();
  const i64 frequency = time::hidden::performance_frequency();
  return counts / frequency * 1000 + counts % frequency * 1000 / frequency;
}

bool channel::add_identical_destination(const address& where) {
  identical_destination triple;
  triple.host = where.has_ipv6() || where.ipv4 != 0 ? where.ip_text() : where.host_name;
  if (where.port != 0) append_port(triple.port, where.port);
  for (const identical_destination& each : target_->info->addresses) {
    if (each.host_name == triple.host_name && each.host == triple.host && each.port == triple.port) return false;
  }
  target_->info->addresses.push_back(std::move(triple));
  return true;
}

void channel::note_identical_destination(const identical_destination& triple) {
  for (const identical_destination& each : target_->info->addresses) {
    if (each.host_name == triple.host_name && each.host == triple.host && each.port == triple.port) return;
  }
  target_->info->addresses.push_back(triple);
  if (has_host(local_address_) && has_host(remote_address_)) report_addresses();
}

string channel::describe_destinations(const array<identical_destination>& destinations) {
  string out;
  for (i32 i = 0; i < destinations.size(); ++i) {
    const identical_destination& each = destinations[i];
    if (i > 0) out.append("; ");
    if (!each.host_name.empty()) out.append(each.host_name).append('/', 1);
    out.append(each.host);
    if (!each.port.empty()) out.append(':', 1).append(each.port);
  }
  return out;
}

void channel::dump_identical_destinations(xml::tree& message) const {
  if (target_->info->addresses.empty()) return;
  xml::tree& list = message["IdenticalDestinations"];
  for (const identical_destination& each : target_->info->addresses) {
    xml::tree& node = list.children.emplace_back(stable_string("Destination"));
    set_value(node.attributes, "host-name", each.host_name);
    set_value(node.attributes, "host", each.host);
    set_value(node.attributes, "port", each.port);
  }
}

bool channel::find_destination_name(address& where) const {
  for (const destination& each : target_->destinations) {
    if (each.where.host_name.empty()) continue;
    if ((where.ipv4 != 0 && each.where.ipv4 == where.ipv4) ||
        (where.has_ipv6() && each.where.has_ipv6() && equal_ipv6(each.where.ipv6, where.ipv6))) {
      where.host_name = each.where.host_name;
      return true;
    }
  }
  return false;
}

bool channel::has_ipv6_alternative() const noexcept {
  const array<destination>& list = target_->destinations;
  for (i32 i = 1; i <= alternatives_left_ && i < list.size(); ++i) {
    if (list[i].where.has_ipv6()) return true;
  }
  return false;
}

void channel::mark_current_failed() {
  if (target_->destinations.empty()) return;
  transport_.hosts().failed.record(target_->destinations[0].where, static_cast<u64>(now_ms()));
}

bool channel::fail_current_and_select_alternative_address() {
  array<destination>& list = target_->destinations;
  if (list.empty()) return false;
  const address current = list[0].where;
  mark_current_failed();
  const bool selected = alternatives_left_ > 0 && list.size() > 1;
  if (selected) {
    --alternatives_left_;
    destination first = list[0];
    list.erase(0, 1);
    list.push_back(std::move(first));
    add_identical_destination(list[0].where);
  }
  if (auto log = orv::incident::debug(ORV_HERE, log_name_)) {
    log.append_message("orv::network::sip::layer::transport::channel::fail_current_and_select_alternative_address");
    log.set_string_attribute("Current Address", current.format())
        .set_string_attribute("Alternative Address",
                              selected ? list[0].where.format() : string("No more viable alternative addresses."));
  }
  return selected;
}

address channel::adjust_desired_local_ip_address_if_necessary(address desired) const {
  const bool drop_ipv6 = remote_address_.ipv4 != 0 && desired.has_ipv6();
  const bool drop_ipv4 = !drop_ipv6 && remote_address_.has_ipv6() && desired.ipv4 != 0;
  if (!drop_ipv6 && !drop_ipv4) return desired;
  if (auto log = orv::incident::debug(ORV_HERE, log_name_)) {
    log.append_message("orv::network::sip::layer::transport::channel::adjust_desired_local_ip_address_if_necessary");
    log.append_message(drop_ipv6 ? "\nIgnoring desired local IPv6 address." : "\nIgnoring desired local IPv4 address.");
    log.set_attribute("Reason", "It is not compatible with the current remote address.")
        .set_string_attribute("Desired Local Address", desired.format())
        .set_string_attribute("Remote Address", remote_address_.format());
  }
  if (drop_ipv6) {
    for (u16& group : desired.ipv6) group = 0;
  } else {
    desired.ipv4 = 0;
  }
  return desired;
}

void channel::send(auto_ptr<xml::tree>&& message) {
  if (failed_) return;
  const interned_names& n = interned_names::get();
  xml::tree& headers = child(*message, n.headers);
  // Via first, then Route, Record-Route and Contact, the order in which
  // the lists are printed.
  i32 next = 0;
  for (string_const_ref list : {string_const_ref("Via-List"), string_const_ref("Route-List"),
                                string_const_ref("Record-Route-List"), string_const_ref("Contact-List")}) {
    const i32 at = headers.children.find_next(list);
    if (at < 0) continue;
    headers.children.move_item(next, at);
    ++next;
  }
  for (const auto_ptr<xml::tree>& queued : pending_) {
    if (*queued == *message) return;
  }
  // Cap: a runaway queue fails the channel with a clear error instead of
  // eating memory; its transactions learn of it at once.
  const i32 size = queued_size(*message);
  if (pending_.size() >= max_queued_messages || pending_bytes_ + size > max_queued_bytes) {
    error_stack full;
    full.add(error::domain(), error::transport_disconnected, ORV_HERE, "Send queue full.");
    post_error(full);
    return;
  }
  pending_bytes_ += size;
  pending_.insert(0, std::move(message));
  if (auto log = orv::incident::debug(ORV_HERE, log_name_)) {
    log.append_message("orv::network::sip::layer::transport::channel::send\nMessage queued.");
    string where;
    remote_address_.format(where).append(" [").append(describe_destinations(target_->info->addresses)).append(']', 1);
    log.set_string_attribute("Destination", where).set_int_attribute("Queue Size", pending_.size());
  }
  if (pending_.size() == 1) try_send();
}

void channel::try_send() {
  const interned_names& n = interned_names::get();
  while (!pending_.empty() && !failed_) {
    xml::tree& oldest = *pending_.back();
    if (!do_send(oldest)) return;
    auto_ptr<xml::tree> sent = std::move(pending_.back());
    pending_.pop_back_n(1);
    pending_bytes_ -= queued_size(*sent);
    keep_alive_ticks_ = 0;
    const bool request = sent->name == n.request;
    const stable_string& method = value_of(sent->attributes, n.method);
    if (request && outstanding_requests_ != 0xFFFFFFFFu && !(method == n.ack)) {
      if (++outstanding_requests_ == 1) first_outstanding_ms_ = now_ms() - created_ms_;
    }
    if (request) note_sent_register(*sent);
    if (remote_host* host = transport_.hosts().find(remote_address_)) {
      host->last_used_ms = now_ms();
      if (request) host->outgoing.count(static_cast<u64>(now_ms()), method);
    }
    if (request) dead_channel_check();
  }
}

void channel::post_error(error_stack& error) {
  if (failed_) return;
  failed_ = true;
  if (auto log = orv::incident::debug(ORV_HERE, log_name_)) {
    string text;
    error.format(text);
    log.append_message("orv::network::sip::layer::transport::channel::post_error");
    log.set_string_attribute("Destination", describe_destinations(target_->info->addresses))
        .set_string_attribute("Error", text);
  }
  std::swap(error, target_->info->error);
  notifier_.post(make_auto<failed_message>(transport_, this));
}

void channel::report_addresses() {
  if (!transport_.channel_addresses) return;
  auto_ptr<channel_addresses_report> report = make_auto<channel_addresses_report>();
  report->destinations = target_->info->addresses;
  report->transport = target_->info->transport;
  report->local = local_address_;
  report->mapped = reflexive_address_;
  report->remote = remote_address_;
  notifier_.post(make_auto<addresses_message>(transport_.channel_addresses, std::move(report)));
}

void channel::keep_alive_tick(i32 ticks, i32 threshold) {
  keep_alive_ticks_ += ticks;
  if (keep_alive_ticks_ >= threshold) {
    send_keep_alive();
    keep_alive_ticks_ = 0;
  }
  dead_channel_check();
}

void channel::note_sent_register(const xml::tree& request) {
  static const stable_string register_method("REGISTER");
  if (!(detail::method_of(request) == register_method)) return;
  const string_const_ref branch = detail::top_branch(request);
  if (branch.empty()) return;
  for (const string& each : pending_registers_) {
    if (each.ref() == branch) return;  // a retransmission
  }
  if (pending_registers_.size() >= max_pending_registers) pending_registers_.erase(0, 1);
  pending_registers_.push_back(string(branch));
}

bool channel::ends_pending_register(const xml::tree& response) {
  const string_const_ref branch = detail::top_branch(response);
  for (i32 i = 0; i < pending_registers_.size(); ++i) {
    if (pending_registers_[i].ref() == branch) {
      pending_registers_.erase(i, 1);
      return true;
    }
  }
  return false;
}

void channel::refuse_unprintable(auto_ptr<xml::tree>&& message) {
  const interned_names& n = interned_names::get();
  auto_ptr<xml::tree> answer;
  if (message->name == n.request && !(value_of(message->attributes, n.method) == n.ack)) {
    make_response(answer, "400", "Bad Request", *message);
    // The answer copies From, To, Call-ID, CSeq and Via: with the field in
    // one of those it cannot be sent either.
    string printed;
    if (!try_print_message(printed, *answer, print_options())) answer.reset();
  }
  if (auto log = orv::incident::debug(ORV_HERE, log_name_)) {
    log.append_message("orv::network::sip::layer::transport::channel::receive");
    log.append_message(answer ? "\nAnswering 400 to a message with a field the printer refuses."
                              : "\nDropping a message with a field the printer refuses.");
    log.set_string_attribute("Remote Address", string(value_of(message->attributes, n.host))
                                                   .append(':', 1)
                                                   .append(value_of(message->attributes, n.port)));
  }
  if (answer) send(std::move(answer));
}

void channel::receive(const address* mapped, const address& local, address source, auto_ptr<xml::tree>&& message,
                      const flaw_set& flaws) {
  const interned_names& n = interned_names::get();
  const i64 now = now_ms();
  remote_host& host = transport_.hosts().touch(source, now);
  const bool request = message->name == n.request;
  if (request) host.incoming.count(static_cast<u64>(now), value_of(message->attributes, n.method));
  if (now < host.banned_until_ms) {
    if (auto log = orv::incident::debug(ORV_HERE, log_name_)) {
      log.append_message("orv::network::sip::layer::transport::channel::receive\n"
                         "Ignoring message from a banned remote address.");
      log.set_string_attribute("Remote Address", source.format())
          .set_string_attribute("Ban Reason", host.ban_reason)
          .set_string_attribute("Ban Expires In",
                                string().append_format("%{} seconds", (host.banned_until_ms - now + 999) / 1000));
    }
    return;
  }
  small_string_map& root = message->attributes;
  address named = source;
  if (find_destination_name(named)) set_value(root, n.host_name, named.host_name);
  const string source_host = source.bracketed_ip_text();
  const string source_ip = source.ip_text();
  set_value(root, n.host, source_host);
  set_value(root, n.port, decimal(source.port));
  set_value(root, n.transport, target_->info->transport);
  if (add_identical_destination(source) && has_host(local_address_) && has_host(remote_address_)) report_addresses();
  dump_identical_destinations(*message);
  set_value(root, "localhost", local.bracketed_ip_text());
  set_value(root, "localport", decimal(local.port));

  xml::tree& headers = child(*message, n.headers);
  for (string_const_ref list_name : {string_const_ref("Contact-List"), string_const_ref("Route-List"),
                                     string_const_ref("Record-Route-List")}) {
    const i32 at = headers.children.find_next(list_name);
    if (at < 0) continue;
    xml::tree& list = *headers.children[at];
    for (i32 i = list.children.size() - 1; i >= 0; --i) {
      xml::tree& element = *list.children[i];
      const i32 uri_at = element.children.find_next(n.uri);
      if (uri_at < 0) continue;
      xml::tree& uri = *element.children[uri_at];
      if (!has_key(uri.attributes, n.host)) continue;
      string_const_ref text = value_of(uri.attributes, n.host);
      if (text.size() >= 2 && text[0] == '[' && text[text.size() - 1] == ']') text = text.sub(1, text.size() - 2);
      address literal;
      if (!parse_ipv4(text, literal.ipv4) && !parse_ipv6(text, literal.ipv6)) continue;
      if (find_destination_name(literal)) set_value(uri.attributes, n.host_name, literal.host_name);
    }
  }

  xml::tree* via = headers.children.find_path2(n.via_list, n.via);
  if (request) {
    if (via != nullptr) {
      xml::tree& params = child(*via, n.params);
      if (has_key(params.attributes, n.rport)) {
        // RFC 3581 section 4.
        set_value(params.attributes, n.received, source_ip);
        set_value(params.attributes, n.rport, decimal(source.port));
      } else if (!(value_of(via->attributes, n.host) == value_of(root, n.host))) {
        // RFC 3261 section 18.2.1.
        set_value(params.attributes, n.received, source_ip);
      }
    }
  } else {
    if (mapped != nullptr && via != nullptr) {
      xml::tree& params = child(*via, n.params);
      if (value_of(params.attributes, n.received).empty() || value_of(params.attributes, n.rport).empty()) {
        set_value(params.attributes, n.received, mapped->ip_text());
        set_value(params.attributes, n.rport, decimal(mapped->port));
      }
    }
  }
  if (flaws.has(flaw::unprintable_field)) {
    refuse_unprintable(std::move(message));
    return;
  }
  // A registrar's 503 moves the registration to the next destination
  // (RFC 3263 section 4.3). Only the answer to a REGISTER this channel sent,
  // from the destination itself, may end the channel: a forged datagram from
  // another port, or one without a pending branch, is an ordinary response
  // that the transaction layer matches or drops.
  const string_const_ref code = value_of(root, n.code);
  const bool final_to_register = !request && !code.empty() && code[0] != '1' &&
                                 string_const_ref(value_of(headers.child(n.cseq).attributes, n.method)) == "REGISTER";
  // Any final answer from the destination ends its REGISTER's wait.
  const bool answered_ours = final_to_register && same_endpoint(source, remote_address_) &&
                             ends_pending_register(*message);
  if (answered_ours && code == "503") {
    transport_.hosts().failed.record(remote_address_, static_cast<u64>(now_ms()));
    error_stack down;
    down.add(error::domain(), error::transport_disconnected, ORV_HERE);
    post_error(down);
    return;
  }
  notifier_.post(make_auto<deliver_message>(request ? transport_.request_received : transport_.response_received,
                                            std::move(message)));
}

string channel::prepare_message(xml::tree& message, const address& local) {
  const interned_names& n = interned_names::get();
  const string host = local.has_ipv6() || local.ipv4 != 0 ? local.bracketed_ip_text() : string();
  const string port = local.port != 0 ? decimal(local.port) : string();
  string_const_ref token = target_->info->transport;
  xml::tree& headers = child(message, n.headers);
  const bool request = message.name == n.request;
  if (request) {
    child(headers, n.max_forwards).data = stable_string("70");
    xml::tree& via = child(child(headers, n.via_list), n.via);
    set_value(via.attributes, n.protocol, "SIP");
    set_value(via.attributes, n.version, "2.0");
    set_value(via.attributes, n.transport, via_transport_name(token));
    if (!has_key(via.attributes, n.host)) set_value(via.attributes, n.host, host);
    if (!has_key(via.attributes, n.port)) set_value(via.attributes, n.port, port);
    set_value(child(via, n.params).attributes, n.rport, {});
  }
  const i32 warnings = headers.children.find_next("Warning-List");
  if (warnings >= 0) {
    for (xml::tree* warning : headers.children[warnings]->children) {
      if (!has_key(warning->attributes, n.host)) set_value(warning->attributes, n.host, host);
    }
  }
  const i32 contacts = headers.children.find_next("Contact-List");
  const string_const_ref code = value_of(message.attributes, n.code);
  if (contacts >= 0 && (request || code.empty() || code[0] != '3')) {
    for (xml::tree* contact : headers.children[contacts]->children) {
      xml::tree& uri = child(*contact, n.uri);
      if (!has_key(uri.attributes, n.scheme)) {
        set_value(uri.attributes, n.scheme, string::equals_nocase(token, "tls") ? "sips" : "sip");
      }
      const stable_string& scheme = value_of(uri.attributes, n.scheme);
      if (scheme == n.sip || scheme == n.sips) {
        if (!has_key(uri.attributes, n.host)) set_value(uri.attributes, n.host, host);
        if (!has_key(uri.attributes, n.port)) set_value(uri.attributes, n.port, port);
      }
      xml::tree& params = child(uri, n.params);
      if (!has_key(params.attributes, n.transport) && !string::equals_nocase(token, "udp")) {
        set_value(params.attributes, n.transport, uri_transport_name(token));
      }
    }
  }
  if (!transport_.settings().user_agent.empty()) {
    xml::tree& agent = child(headers, stable_string("User-Agent"));
    if (agent.data.empty()) agent.data = stable_string(transport_.settings().user_agent);
  }
  if (transport_.message_pre_send) transport_.message_pre_send(message);
  string text;
  string refusal;
  if (try_print_message(text, message, print_options(), &refusal)) return text;
  // A field with CR, LF or NUL: this message cannot go out, the others can.
  if (auto log = orv::incident::warning(ORV_HERE, log_name_)) {
    log.append_message("orv::network::sip::layer::transport::channel::prepare_message\n"
                       "Dropping a message the printer refuses.");
    log.set_stable_string_attribute(request ? "Method" : "Status Code",
                                    value_of(message.attributes, request ? n.method : n.code))
        .set_string_attribute("Reason", refusal);
  }
  return string();
}

// ---------------------------------------------------------------------------

string_const_ref udp_channel2::state_name(u32 state) noexcept {
  switch (state) {
    case stopped: return "Stopped";
    case starting: return "Starting";
    case running: return "Running";
    case error: return "Error";
    default: return "!!!";
  }
}

udp_channel2::udp_channel2(transport2& owner, sip_network& network, auto_ptr<target>&& goal, const address& local,
                           bool port_required)
    : channel(owner, std::move(goal)),
      network_(network),
      desired_local_port_(local.port),
      port_required_(port_required),
      bind_address_(local),
      probe_timer_(owner.dispatcher()) {}

udp_channel2::~udp_channel2() {
  stop_waiting_for_nat64();
  socket_stop();
}

void udp_channel2::socket_stop() {
  probe_timer_.cancel_all();
  probe_.dns_request.reset();
  readiness_ = low_latency::simple_flags_changed::subscription();
  socket_ = low_latency::datagram_socket();
  clear_addresses();
  failure_parked_ = false;
  state_ = stopped;
}

void udp_channel2::start() {
  if (state_ != stopped) return;
  bind_address_.port = desired_local_port_;
  socket_start();
}

bool udp_channel2::do_send(const xml::tree& message) {
  if (state_ == stopped) {
    bind_address_.port = desired_local_port_;
    socket_start();
  }
  if (state_ == stopped || state_ == error) return true;
  if (state_ == starting) return false;
  // The start-up probe holds SIP messages until the mapped address is known
  // or the probe gave up.
  if (probe_.attempts < stun_probe::over) return false;
  datagram out = make_datagram(message);
  if (out.payload.empty()) return true;  // refused by the printer: dropped alone
  const u32 status = socket_write(std::move(out));
  // Would block: the message stays queued until the socket is writable.
  return status != low_latency::datagram_write_error::would_block;
}

udp_channel2::datagram udp_channel2::make_datagram(const xml::tree& message) {
  const interned_names& n = interned_names::get();
  datagram out;
  string where(value_of(message.attributes, n.host));
  where.append(':', 1).append(value_of(message.attributes, n.port));
  out.to = address::parse(where, 5060);
  if (out.to.ipv4 == 0 && !out.to.has_ipv6()) out.to = remote_address_;
  xml::tree copy(message);
  out.payload = prepare_message(copy, local_address_);
  return out;
}

u32 udp_channel2::socket_write(datagram&& out) {
  if (out.to.ipv4 != 0 && local_address_.has_ipv6() && !out.to.has_ipv6()) {
    // An IPv6 socket reaches IPv4 hosts through the NAT64 (RFC 6052
    // section 2.2).
    const address before = out.to;
    network_.nat64().synthesize_ipv6(out.to.ipv4, out.to.ipv6);
    out.to.ipv4 = 0;
    log_nat64_synthesis(before, out.to);
  }
  if (out.payload.size() > 0 && !stun::is_message(reinterpret_cast<const u8*>(out.payload.data()),
                                                  out.payload.size())) {
    log_traffic(true, out.to, out.payload);
  }
  low_latency::io_result result{0, low_latency::datagram_write_error::general};
  if (!socket_.is_null()) {
    result = socket_.write(array_const_ref<u8>(reinterpret_cast<const u8*>(out.payload.data()), out.payload.size()),
                           &out.to);
  }
  if (transport_.channel_callback()) transport_.channel_callback()(static_cast<int>(result.count), 0);
  if (result.code == 0 && static_cast<i32>(result.count) == out.payload.size()) return 0;
  if (result.code != low_latency::datagram_write_error::would_block) {
    if (auto log = orv::incident::debug(ORV_HERE, log_name_)) {
      log.append_message("orv::network::sip::layer::transport::udp_channel2::socket_write\nSocket write failed.");
      log.set_uint_attribute("Error Code", result.code)
          .set_int_attribute("Message Size", out.payload.size())
          .set_uint_attribute("Written Size", result.count);
    }
    if (result.code == 0) return low_latency::datagram_write_error::general;
  }
  return result.code;
}

void udp_channel2::socket_read() {
  const i64 start = now_ms();
  receive_buffer_.resize(receive_buffer_size);
  for (;;) {
    address sender;
    const low_latency::io_result got = socket_.read(receive_buffer_.ref(), &sender);
    if (got.code == 0 && transport_.channel_callback()) transport_.channel_callback()(0, static_cast<int>(got.count));
    if (got.code != 0) {
      if (got.code != low_latency::datagram_read_error::would_block) {
        if (auto log = orv::incident::debug(ORV_HERE, log_name_)) {
          log.append_message("orv::network::sip::layer::transport::udp_channel2::socket_read\nSocket read failed.");
          log.set_uint_attribute("Error Code", got.code).set_uint_attribute("Read Size", got.count);
        }
      }
      return;
    }
    outstanding_requests_ = 0;
    const string_const_ref bytes(reinterpret_cast<const char*>(receive_buffer_.data()), static_cast<i32>(got.count));
    log_traffic(false, sender, bytes);
    if (stun::is_message(receive_buffer_.data(), static_cast<i32>(got.count))) {
      stun::message response;
      array<u8> integrity;
      if (stun::parse_message(response, integrity, receive_buffer_.data(), static_cast<i32>(got.count))) {
        receive_stun(response, sender);
      }
    } else {
      receive_sip(bytes, sender);
    }
    if (state_ != running || socket_.is_null()) return;
    if (now_ms() - start >= 50) {
      // Yield to the loop; the next notification continues.
      socket_.post_flags_changed();
      return;
    }
  }
}

void udp_channel2::receive_sip(string_const_ref bytes, const address& sender) {
  if (!transport_.settings().accept_any_source && !same_host(sender, remote_address_)) {
    if (auto log = orv::incident::debug(ORV_HERE, log_name_)) {
      log.append_message("orv::network::sip::layer::transport::udp_channel2::receive_sip\n"
                         "Ignoring message from an unknown address.");
      log.set_string_attribute("Expected Remote Address", remote_address_.format())
          .set_string_attribute("Actual Remote Address", sender.format())
          .append_details(mask_secrets(bytes, masking::credentials));
    }
    return;
  }
  const address* reflexive = reflexive_address_.port != 0 ? &reflexive_address_ : nullptr;
  if (!(sender == cached_sender_) || !(string_const_ref(cached_bytes_) == bytes)) {
    cached_sender_ = sender;
    cached_bytes_.assign(bytes);
    cached_message_.reset();
    auto_ptr<xml::tree> parsed = parse_datagram(bytes, cached_flaws_);
    cached_well_formed_ = static_cast<bool>(parsed);
    if (parsed) {
      receive(reflexive, local_address_, sender, std::move(parsed), cached_flaws_);
      return;
    }
  } else if (cached_well_formed_ && !cached_message_) {
    // The same datagram again: parsing is deterministic, so this tree equals
    // the one delivered first; it stays for further repeats.
    cached_message_ = parse_datagram(bytes, cached_flaws_);
  }
  if (!cached_message_) {
    if (auto log = orv::incident::debug(ORV_HERE, log_name_)) {
      log.append_message("orv::network::sip::layer::transport::udp_channel2::receive_sip\nIgnoring ill-formed message.");
    }
    return;
  }
  receive(reflexive, local_address_, sender, cached_message_->clone(), cached_flaws_);
}

// The message one datagram holds and its flaws, or null when it is
// ill-formed.
auto_ptr<xml::tree> udp_channel2::parse_datagram(string_const_ref bytes, flaw_set& flaws) {
  framer_.reset();
  flaws.clear();
  (void)framer_.feed(received_, bytes);
  auto_ptr<message::raw_message> first = received_.pop();
  while (!received_.empty()) (void)received_.pop();
  if (!first || !first->tree) return auto_ptr<xml::tree>();
  flaws = first->flaws;
  return std::move(first->tree);
}

void udp_channel2::log_traffic(bool sent, const address& remote, string_const_ref bytes) {
  if (auto log = orv::incident::debug(ORV_HERE, log_name_)) {
    log.append_message("orv::network::sip::layer::transport::udp_channel2");
    log.append_message(sent ? "\nSent message." : "\nReceived message.");
    string where;
    remote.format(where).append(" [").append(describe_destinations(target_->info->addresses)).append(']', 1);
    log.set_string_attribute("Local Address", local_address_.format())
        .set_string_attribute("Remote Address", where)
        .set_int_attribute("Message Size", bytes.size())
        .append_details(mask_secrets(bytes, masking::credentials));
  }
  write_traffic_record(sent, remote, bytes);
}

void channel::write_traffic_record(bool sent, const address& remote, string_const_ref bytes) const {
  if (auto log = orv::incident::request_only(ORV_HERE, log_name_,
                                        orv::incident::code_and_domain{incident::message_code, &incident::domain()})) {
    log.set_string_attribute("Correlation Id", log_name_)
        .set_attribute("Direction", sent ? "Outgoing" : "Incoming")
        .set_string_attribute("Local Address", host_port_text(local_address_))
        .set_string_attribute("Remote Address", host_port_text(remote))
        .append_details(mask_secrets(bytes, masking::credential_secrets));
  }
}

}  // namespace orv::network::sip::layer
