// orv_net_sip_layer_transport.cpp: transport2, its network adapter and the
// log masking; see
// orv_net_sip_layer_transport.h. The channels are in
// orv_net_sip_layer_transport_channel.cpp.
#include "orv_net_sip_layer_transport.h"

#include <atomic>

#include "orv_format.h"
#include "orv_incident.h"
#include "orv_message_loop.h"
#include "orv_net_sip_layer_transaction.h"
#include "orv_net_sip_layer_transport_channel.h"
#include "orv_net_sip_layer_transport_stream_channel.h"
#include "orv_net_socket_error.h"
#include "orv_sip_error.h"
#include "orv_sip_tree.h"

namespace orv::network {

u32 sip_network::watch_desire(callback<void()> changed) {
  const u32 id = next_watch_++;
  desire_watchers_.set(id, std::move(changed));
  return id;
}

void sip_network::unwatch_desire(u32 id) noexcept { desire_watchers_.erase_key(id); }

auto_ptr<sip::layer::stream_connection> sip_network::open_stream() {
  if (streams_ == nullptr) return {};
  return sip::layer::make_stream_connection(*streams_);
}

void sip_network::set_communication_desired(bool desired) {
  if (desired_ == desired) return;
  desired_ = desired;
  desire_changed();
}

platform_sip_network::platform_sip_network(low_latency::communicator& sockets,
                                               shared_ptr<message::dispatcher> dispatcher)
    : sockets_(sockets), dispatcher_(std::move(dispatcher)), notifier_(dispatcher_) {}

platform_sip_network::platform_sip_network(low_latency::communicator& sockets, nat64_detector& lent,
                                           shared_ptr<message::dispatcher> dispatcher)
    : sockets_(sockets), dispatcher_(std::move(dispatcher)), nat64_(&lent), notifier_(dispatcher_) {}

void platform_sip_network::desire_changed() {
  // One posted message per watcher, so a watcher may unwatch in its handler.
  for (const auto& each : desire_watchers_) {
    const u32 id = each.key;
    notifier_.post(make_fun_message(ORV_HERE, callback<void()>([this, id] {
                                      callback<void()>* target = desire_watchers_.find(id);
                                      if (target != nullptr && *target) {
                                        callback<void()> copy = *target;
                                        copy();
                                      }
                                    })));
  }
}

address platform_sip_network::local_address_for(const address& remote) {
  address local;
  if (!route_source_address(remote, local)) return address();
  return local;
}

low_latency::datagram_socket platform_sip_network::open_datagram(const address& local) {
  low_latency::datagram_options options;
  options.protocol = low_latency::datagram_udp;
  return sockets_.listen_datagram(optional<address>(local), options, "sip");
}

}  // namespace orv::network

namespace orv::network::sip::layer {
namespace {

std::atomic<u32> next_transport_number{1};

// Carries one error_info to a copy of the error callback.
class error_message final : public orv::message {
 public:
  error_message(abstract_transport::error_callback target, auto_ptr<abstract_transport::error_info>&& info)
      : target_(std::move(target)), info_(std::move(info)) {}
  void handle() override {
    if (target_) target_(std::move(info_));
  }

 private:
  abstract_transport::error_callback target_;
  auto_ptr<abstract_transport::error_info> info_;
};

bool is_ip_address(const address& where) noexcept { return where.ipv4 != 0 || where.has_ipv6(); }

// Bytes of `text` from `at` up to the end of its line.
i32 line_end(string_const_ref text, i32 at) noexcept {
  while (at < text.size() && text[at] != '\r' && text[at] != '\n') ++at;
  return at;
}

bool starts_with_nocase(string_const_ref text, i32 at, string_const_ref prefix) noexcept {
  if (text.size() - at < prefix.size()) return false;
  for (i32 i = 0; i < prefix.size(); ++i) {
    char a = text[at + i];
    char b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a + 32);
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b + 32);
    if (a != b) return false;
  }
  return true;
}

bool is_wsp(char c) noexcept { return c == ' ' || c == '\t'; }
// Linear white space as it stands in a header that may be folded.
bool is_lws(char c) noexcept { return is_wsp(c) || c == '\r' || c == '\n'; }

// The end of the header whose first line starts at `at`: its line and each
// continuation line after it (one starting with SP or HTAB, RFC 3261
// section 7.3.1), without the last line break.
i32 header_end(string_const_ref text, i32 at) noexcept {
  i32 end = line_end(text, at);
  for (;;) {
    i32 next = end;
    if (next < text.size() && text[next] == '\r') ++next;
    if (next < text.size() && text[next] == '\n') ++next;
    if (next == end || next >= text.size() || !is_wsp(text[next])) return end;
    end = line_end(text, next);
  }
}

enum class secret_header : u8 { none, authorization, authentication_info };

// What the header line at `at` (up to `end`) carries, by its name (ASCII
// case ignored, white space allowed before the colon: RFC 3261 HCOLON);
// `value_at` is set after the colon.
secret_header classify_header(string_const_ref text, i32 at, i32 end, i32& value_at) noexcept {
  if (at >= end || is_wsp(text[at])) return secret_header::none;
  i32 colon = at;
  while (colon < end && text[colon] != ':') ++colon;
  if (colon == end) return secret_header::none;
  i32 name_end = colon;
  while (name_end > at && is_wsp(text[name_end - 1])) --name_end;
  const string_const_ref name = text.sub(at, name_end - at);
  value_at = colon + 1;
  for (string_const_ref each : {string_const_ref("authorization"), string_const_ref("proxy-authorization")}) {
    if (name.size() == each.size() && starts_with_nocase(name, 0, each)) return secret_header::authorization;
  }
  for (string_const_ref each :
       {string_const_ref("authentication-info"), string_const_ref("proxy-authentication-info")}) {
    if (name.size() == each.size() && starts_with_nocase(name, 0, each)) return secret_header::authentication_info;
  }
  return secret_header::none;
}

// Appends the "name=value" list of `text` from `from` to `end` with the
// value of each parameter named `secret` replaced by "*****" (its quotes
// kept). Quoted strings are skipped whole, so a quoted value that holds
// "response=" hides nothing and reveals nothing.
void append_masking_parameter(string& out, string_const_ref text, i32 from, i32 end, string_const_ref secret) {
  i32 copied = from;
  i32 at = from;
  while (at < end) {
    while (at < end && (is_lws(text[at]) || text[at] == ',')) ++at;
    const i32 name_at = at;
    while (at < end && !is_lws(text[at]) && text[at] != '=' && text[at] != ',') ++at;
    const string_const_ref name = text.sub(name_at, at - name_at);
    i32 value_at = at;
    while (value_at < end && is_lws(text[value_at])) ++value_at;
    if (value_at >= end || text[value_at] != '=') {
      at = value_at;
      continue;
    }
    ++value_at;
    while (value_at < end && is_lws(text[value_at])) ++value_at;
    i32 value_end = value_at;
    const bool quoted = value_end < end && text[value_end] == '"';
    if (quoted) {
      ++value_end;
      while (value_end < end && text[value_end] != '"') value_end += text[value_end] == '\\' ? 2 : 1;
      value_end = value_end < end ? value_end + 1 : end;
    } else {
      while (value_end < end && !is_lws(text[value_end]) && text[value_end] != ',') ++value_end;
    }
    if (name.size() == secret.size() && starts_with_nocase(name, 0, secret) && value_end > value_at) {
      out.append(text.sub(copied, value_at - copied)).append(quoted ? string_const_ref("\"*****\"") : "*****");
      copied = value_end;
    }
    at = value_end;
  }
  out.append(text.sub(copied, end - copied));
}

}  // namespace

string_const_ref via_transport_name(string_const_ref token) noexcept {
  if (token == "tcp") return "TCP";
  if (token == "tls+sip:" || token == "tls") return "TLS";
  return "UDP";
}

string_const_ref uri_transport_name(string_const_ref token) noexcept {
  if (token == "tcp" || token == "tls") return "tcp";
  if (token == "tls+sip:") return "tls";
  return "udp";
}

bool transport_settings::channel_part_equal(const transport_settings& other) const noexcept {
  if (!(local_address == other.local_address)) return false;
  if ((tls_context.get() == nullptr) != (other.tls_context.get() == nullptr)) return false;
  if (tls_context.get() != nullptr && !protocol::tls::settings_equal(*tls_context, *other.tls_context)) return false;
  return connect_without_domain == other.connect_without_domain && accept_any_source == other.accept_any_source &&
         keep_alive_all_destinations == other.keep_alive_all_destinations && ipv6_enabled == other.ipv6_enabled;
}

string mask_secrets(string_const_ref text, masking mode) {
  string out;
  i32 at = 0;
  while (at < text.size()) {
    i32 end = line_end(text, at);
    const i32 keep = end;
    i32 value_at = 0;
    const secret_header kind = classify_header(text, at, end, value_at);
    if (kind == secret_header::authorization) {
      // Keep the header name and the scheme; a folded header is one.
      end = header_end(text, at);
      i32 scheme_at = value_at;
      while (scheme_at < end && is_lws(text[scheme_at])) ++scheme_at;
      i32 scheme_end = scheme_at;
      while (scheme_end < end && !is_lws(text[scheme_end]) && text[scheme_end] != ',') ++scheme_end;
      const string_const_ref scheme = text.sub(scheme_at, scheme_end - scheme_at);
      const bool digest = scheme.size() == 6 && starts_with_nocase(scheme, 0, "digest");
      if (mode == masking::credential_secrets && digest) {
        // RFC 7616 section 3.4: the response is the digest of the password.
        append_masking_parameter(out.append(text.sub(at, scheme_end - at)), text, scheme_end, end, "response");
      } else {
        // Basic (RFC 7617) is the password itself; another scheme's token
        // is as good as one.
        out.append(text.sub(at, scheme_end - at)).append(" *****");
      }
      at = end;
      continue;
    }
    if (kind == secret_header::authentication_info) {
      // RFC 7616 section 3.5: "rspauth" is a digest of the password too.
      end = header_end(text, at);
      append_masking_parameter(out.append(text.sub(at, value_at - at)), text, value_at, end, "rspauth");
      at = end;
      continue;
    }
    // SDES keys (RFC 4568 section 9.1): "inline:" up to '|' or the line end.
    i32 from = at;
    for (i32 i = at; i + 7 <= keep; ++i) {
      if (!starts_with_nocase(text, i, "inline:")) continue;
      out.append(text.sub(from, i + 7 - from)).append("*****");
      i32 stop = i + 7;
      while (stop < keep && text[stop] != '|' && text[stop] != ' ' && text[stop] != ';') ++stop;
      from = stop;
      i = stop - 1;
    }
    out.append(text.sub(from, end - from));
    at = end;
    while (at < text.size() && (text[at] == '\r' || text[at] == '\n')) {
      out.append(text[at], 1);
      ++at;
    }
  }
  return out;
}

string remote_host_table::key_of(const address& where) {
  string key;
  if (where.has_ipv6()) {
    key.append('6', 1);
    for (u16 group : where.ipv6) key.append(static_cast<char>(group >> 8), 1).append(static_cast<char>(group), 1);
  } else {
    key.append('4', 1);
    for (i32 shift = 24; shift >= 0; shift -= 8) key.append(static_cast<char>(where.ipv4 >> shift), 1);
  }
  return key;
}

remote_host& remote_host_table::touch(const address& where, i64 now_ms) {
  const string key = key_of(where);
  if (auto_ptr<remote_host>* found = hosts_.find(key)) {
    (*found)->last_used_ms = now_ms;
    return **found;
  }
  if (hosts_.size() >= capacity) {
    i32 oldest = 0;
    for (i32 i = 1; i < hosts_.size(); ++i) {
      if (hosts_.at_index(i).value->last_used_ms < hosts_.at_index(oldest).value->last_used_ms) oldest = i;
    }
    hosts_.erase(oldest);
  }
  auto_ptr<remote_host>& made = hosts_.set(key, make_auto<remote_host>());
  made->last_used_ms = now_ms;
  return *made;
}

remote_host* remote_host_table::find(const address& where) noexcept {
  auto_ptr<remote_host>* found = hosts_.find(key_of(where));
  return found == nullptr ? nullptr : found->get();
}

transport2::transport2(sip_network& network, remote_host_table& hosts, const transport_settings& settings,
                       string_const_ref log_prefix)
    : network_(network), hosts_(hosts), settings_(settings), notifier_(network.dispatcher()) {
  log_name_.append(log_prefix).append_format("SipTransport[%{}]", next_transport_number.fetch_add(1));
  ticker_ = &ticker::instance(services_);
  desire_watch_ = network_.watch_desire(callback<void()>(this, &transport2::communication_desired_changed));
}

transport2::~transport2() {
  notifier_.cancel();
  network_.unwatch_desire(desire_watch_);
  keep_alive_timer_.reset();
  channels_.clear();
  aaaa_resolutions_.clear();
  a_resolutions_.clear();
  srv_resolutions_.clear();
  ticker::release_shared(services_);
}

bool transport2::is_tls(string_const_ref token) noexcept { return token == "tls+sip:" || token == "tls"; }

void transport2::send(auto_ptr<xml::tree>&& message) {
  do_send(std::move(message));
  message.reset();
}

i32 transport2::waiting_for_names() const noexcept {
  i32 count = 0;
  for (const resolution_list* list : {&srv_resolutions_, &a_resolutions_, &aaaa_resolutions_}) {
    for (const auto& each : *list) count += each->queue.size();
  }
  return count;
}

void transport2::debug_send(string_const_ref text, const identical_destination& triple, string_const_ref token) const {
  if (auto log = orv::incident::debug(ORV_HERE, log_name_)) {
    log.append_message("orv::network::sip::layer::transport::do_send").append_message(text);
    log.set_string_attribute("Host Name", triple.host_name)
        .set_string_attribute("Host", triple.host)
        .set_string_attribute("Port", triple.port)
        .set_attribute("Transport", token);
  }
}

i32 transport2::find_channel(string_const_ref host, string_const_ref port, string_const_ref token) const noexcept {
  for (i32 i = 0; i < channels_.size(); ++i) {
    const target& goal = channels_[i]->goal();
    if (!string::equals_nocase(goal.info->transport, token)) continue;
    const array<identical_destination>& names = goal.info->addresses;
    for (i32 k = names.size() - 1; k >= 0; --k) {
      if ((names[k].host == host || names[k].host_name == host) && names[k].port == port) return i;
    }
  }
  return -1;
}

auto_ptr<target> transport2::make_target(const identical_destination& triple, const address& where,
                                         string_const_ref token) {
  auto_ptr<target> made = make_auto<target>();
  made->destinations.push_back(destination{where, 0, 0, 86400});
  made->info = make_auto<error_info>();
  made->info->addresses.push_back(triple);
  made->info->transport.assign(token);
  return made;
}

auto_ptr<channel> transport2::create_channel(auto_ptr<target>&& goal) {
  if (auto log = orv::incident::debug(ORV_HERE, log_name_)) {
    log.append_message("orv::network::sip::layer::transport::create_channel\nInitiating a new channel.");
  }
  if (goal->info->transport == "udp") {
    return auto_ptr<channel>(make_auto<udp_channel2>(*this, network_, std::move(goal), settings_.local_address, false));
  }
  const u32 kind = stream_channel1::socket_kind_of(goal->info->transport);
  return auto_ptr<channel>(make_auto<stream_channel1>(*this, std::move(goal), kind, settings_.local_address, false));
}

void transport2::do_send(auto_ptr<xml::tree>&& message) {
  const interned_names& n = interned_names::get();
  small_string_map& attributes = message->attributes;
  identical_destination triple;
  if (attributes.find_index(n.host_name) < attributes.size()) triple.host_name.assign(attributes.get(n.host_name));
  triple.host.assign(attribute(attributes, n.host).value);
  triple.port.assign(attribute(attributes, n.port).value);
  string token(attribute(attributes, n.transport).value);
  if (token.empty()) token.assign("udp");
  // Transport tokens compare ignoring case (RFC 3261 section 7.1).
  for (i32 i = 0; i < token.size(); ++i) token[i] = ascii::to_lower(token[i]);

  if (!network_.is_communication_desired()) {
    if (auto log = orv::incident::debug(ORV_HERE, log_name_)) {
      log.append_message("orv::network::sip::layer::transport::do_send\nNot sending SIP message.");
      log.set_attribute("Reason", "Network communication is not desired right now.")
          .set_string_attribute("Host Name", triple.host_name)
          .set_string_attribute("Host", triple.host)
          .set_string_attribute("Port", triple.port)
          .set_string_attribute("Transport", token);
    }
    return;
  }
  debug_send({}, triple, token);

  if (!has_channel_kind(token)) {
    // An unknown token is refused at once, never a channel.
    auto_ptr<error_info> info = make_auto<error_info>();
    info->addresses.push_back(triple);
    info->transport = token;
    post_unsupported(std::move(info));
    return;
  }

  i32 found = find_channel(triple.host, triple.port, token);
  if (found < 0) {
    string_const_ref bare = triple.host;
    if (bare.size() >= 2 && bare[0] == '[' && bare[bare.size() - 1] == ']') bare = bare.sub(1, bare.size() - 2);
    u32 ipv4 = 0;
    ipv6_groups groups = {};
    bool translated_in = false;
    bool literal = parse_ipv4(bare, ipv4);
    if (!literal && parse_ipv6(bare, groups) && is_well_known_nat64(groups, ipv4)) {
      literal = true;
      translated_in = true;
    }
    if (literal) {
      nat64_detector& nat64 = network_.nat64();
      if (nat64.state() == nat64_detector::ready) {
        ipv6_groups synthesized;
        nat64.synthesize_ipv6(ipv4, synthesized);
        triple.host.assign(ipv6_to_text(synthesized));
        debug_send("\nTrying IPv4 to IPv6 translation.", triple, token);
        found = find_channel(triple.host, triple.port, token);
      }
      if (found < 0) {
        triple.host.assign(ipv4_to_text(ipv4));
        if (translated_in) {
          debug_send("\nReversed IPv4 to IPv6 translation.", triple, token);
          found = find_channel(triple.host, triple.port, token);
        }
      }
      attribute(attributes, n.host).value = stable_string(triple.host);
    }
  }
  // A REGISTER over a channel whose resolution has aged resolves the
  // destination again while the message still goes over the channel.
  bool renew = false;
  if (found >= 0) {
    const channel& matched = *channels_[found];
    const i64 refresh = matched.refresh_interval_ms();
    renew = message->name == n.request && attributes.get(n.method) == string_const_ref("REGISTER") &&
            !matched.is_renewing() && (refresh == 0 || (refresh > 0 && refresh < matched.age_ms()));
    if (!renew) {
      channels_[found]->send(std::move(message));
      return;
    }
  }

  u16 port = 0;
  const bool explicit_port = parse_port(triple.port, port);
  if (!explicit_port) port = is_tls(token) ? 5061 : 5060;
  address where = address::parse(triple.host, port);
  where.port = port;
  if (where.host_name.empty()) where.host_name = triple.host_name;
  for (i32 i = 0; i < where.host_name.size(); ++i) {
    char& c = where.host_name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }

  if (is_ip_address(where)) {
    if (renew) {
      channels_[found]->send(std::move(message));  // an IP destination is never resolved again
      return;
    }
    identical_destination resolved;
    resolved.host = where.ip_text();
    append_port(resolved.port, where.port);
    found = find_channel(resolved.host, resolved.port, token);
    if (found >= 0) {
      channels_[found]->note_identical_destination(triple);
      channels_[found]->send(std::move(message));
      return;
    }
    where.host_name = string();
    if (!has_channel_kind(token)) {
      post_unsupported(std::move(make_target(triple, where, token)->info));
      return;
    }
    auto_ptr<channel> made = create_channel(make_target(triple, where, token));
    channel& added = *made;
    channels_.push_back(std::move(made));
    added.send(std::move(message));
    return;
  }

  // A host name (RFC 3263 section 4.2).
  debug_send(renew ? "\nGoing to check for changes in DNS records." : "\nNo matching channel found.", triple, token);
  resolution* waiting = nullptr;
  i32 at = find_resolution(a_resolutions_, triple.host, triple.port, token);
  if (at >= 0) {
    waiting = a_resolutions_[at].get();
  } else if ((at = find_resolution(aaaa_resolutions_, triple.host, triple.port, token)) >= 0) {
    waiting = aaaa_resolutions_[at].get();
  }
  if (waiting != nullptr) {
    debug_step("orv::network::sip::layer::transport::do_send",
               format("\nStill querying DNS A or AAAA record for '%{}'.", waiting->name));
    add_triple(*waiting->goal, triple);
  } else if (!explicit_port) {
    const string name = srv_name(token, where.host_name, *message);
    for (auto_ptr<resolution>& each : srv_resolutions_) {
      if (each->name == name) waiting = each.get();
    }
    if (waiting != nullptr) {
      debug_step("orv::network::sip::layer::transport::do_send",
                 format("\nStill querying DNS SRV record for '%{}'.", name));
      add_triple(*waiting->goal, triple);
    }
  }
  auto_ptr<resolution> made;
  if (waiting == nullptr) {
    made = make_auto<resolution>();
    made->name = explicit_port ? where.host_name : srv_name(token, where.host_name, *message);
    made->goal = make_target(triple, where, token);
    waiting = made.get();
  }
  if (renew) {
    channels_[found]->set_renewing(true);
    channels_[found]->send(std::move(message));
  } else {
    join(*waiting, std::move(message), triple, token);
  }
  if (!made) return;
  if (explicit_port) {
    dns_a(std::move(made));
  } else {
    start_srv(std::move(made));
  }
}

void transport2::open_channel(const address& peer) {
  identical_destination triple;
  triple.host = peer.ip_text();
  append_port(triple.port, peer.port);
  auto_ptr<channel> made = create_channel(make_target(triple, peer, "udp"));
  udp_channel2& opened = static_cast<udp_channel2&>(*made);
  channels_.push_back(std::move(made));
  opened.start();
}

void transport2::set_channel_callback(callback<void(int, int)> counts) { channel_callback_ = std::move(counts); }

void transport2::set_keep_alive(bool enabled, u32 interval_ms) {
  configured_interval_ms_ = enabled ? interval_ms : 0;
  const u32 value = enabled && network_.is_communication_desired() ? interval_ms : 0;
  if (value == keep_alive_interval_ms_) return;
  keep_alive_interval_ms_ = value;
  keep_alive_timer_.reset();
  if (value == 0) return;
  const i64 ticks = (static_cast<i64>(value) + 2999) / 3000;
  keep_alive_ticks_ = static_cast<u32>(ticks < 1 ? 1 : ticks);
  keep_alive_timer_ = ticker_->add(ORV_HERE, callback<void(int)>(this, &transport2::keep_alive_tick), 3000);
}

void transport2::keep_alive_tick(int ticks) {
  for (i32 i = channels_.size() - 1; i >= 0; --i) {
    channels_[i]->keep_alive_tick(ticks, static_cast<i32>(keep_alive_ticks_));
  }
}

void transport2::clear_all(bool report) {
  // Every destination whose messages are dropped learns of it now, so its
  // transactions end without waiting for their timers.
  array<auto_ptr<error_info>> reports;
  if (report) {
    for (const auto_ptr<channel>& each : channels_) {
      if (each->queued() == 0) continue;
      auto_ptr<error_info> info = make_auto<error_info>(*each->goal().info);
      info->error = error_stack();
      info->error.add(error::domain(), error::transport_disconnected, ORV_HERE);
      reports.push_back(std::move(info));
    }
    for (const resolution_list* list : {&srv_resolutions_, &a_resolutions_, &aaaa_resolutions_}) {
      for (const auto_ptr<resolution>& each : *list) {
        if (each->queue.empty()) continue;
        auto_ptr<error_info> info = make_auto<error_info>(*each->goal->info);
        info->error = error_stack();
        info->error.add(error::domain(), error::transport_disconnected, ORV_HERE);
        reports.push_back(std::move(info));
      }
    }
  }
  channels_.clear();
  aaaa_resolutions_.clear();
  a_resolutions_.clear();
  srv_resolutions_.clear();
  for (auto_ptr<error_info>& each : reports) post_error_info(std::move(each));
}

void transport2::communication_desired_changed() {
  const bool desired = network_.is_communication_desired();
  if (auto log = orv::incident::debug(ORV_HERE, log_name_)) {
    log.append_message("orv::network::sip::layer::transport::communication_desired_changed");
    log.set_attribute("Is Communication Desired", desired ? "Yes" : "No");
  }
  if (!desired) {
    network_.nat64().reset();
    clear_all(true);
    const u32 kept = configured_interval_ms_;
    set_keep_alive(false, 0);
    configured_interval_ms_ = kept;
  } else {
    set_keep_alive(configured_interval_ms_ != 0, configured_interval_ms_);
  }
}

void transport2::do_network_parameters_changed() {
  if (auto log = orv::incident::debug(ORV_HERE, log_name_)) {
    log.append_message("orv::network::sip::layer::transport::do_network_parameters_changed");
  }
  network_.nat64().reset();
  clear_all(true);
}

void transport2::channel_failed(channel* failed) {
  i32 index = -1;
  for (i32 i = 0; i < channels_.size(); ++i) {
    if (channels_[i].get() == failed) index = i;
  }
  if (index < 0) return;
  auto_ptr<channel> gone = std::move(channels_[index]);
  channels_.erase(index, 1);
  auto_ptr<target> goal = gone->take_target();
  gone.reset();
  bool mark = false;
  for (const error_stack::entry& each : goal->info->error.entries()) {
    if ((each.domain == &error::domain() && each.code == error::transport_dead_channel) ||
        (each.domain == &socket_error::domain() &&
         (each.code == socket_error::host_unreachable || each.code == socket_error::network_unreachable))) {
      mark = true;
    }
  }
  if (mark) {
    for (const destination& each : goal->destinations) hosts_.failed.record(each.where, static_cast<u64>(channel::now_ms()));
  }
  post_error_info(std::move(goal->info));
}

void transport2::post_error_info(auto_ptr<error_info>&& info) {
  notifier_.post(make_auto<error_message>(error, std::move(info)));
}

}  // namespace orv::network::sip::layer
