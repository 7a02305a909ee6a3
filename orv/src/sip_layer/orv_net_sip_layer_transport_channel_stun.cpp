// orv_net_sip_layer_transport_channel_stun.cpp: the mapped-address
// discovery of udp_channel2 (see orv_net_sip_layer_transport_channel.h):
// STUN Binding requests over the SIP socket (RFC 5389 section 7) to the SIP
// server and the STUN server, the start-up probe, the judging of Binding
// responses, the RFC 3489 changed-address test and the rebinding check.
//
// Probe states (probe_.attempts): 0 idle until the socket runs, or while
// the STUN server's name is looked up (probe_.dns_request: A, then AAAA;
// a name without an address leaves the server out); 1..4 the start-up
// probe, one tick every 200 ms (start_binding_probe); 5 over (the SIP server
// answered, the fifth tick came, the socket failed, or there is nothing to
// ask). Invariants:
//  1. while attempts < 5 the probe timer is armed and do_send holds SIP;
//  2. a response counts only with an outstanding transaction id, which it
//     then consumes, so a replayed or forged response is ignored;
//  3. reflexive_address is set only by a response classed primary.
#include "orv_incident.h"
#include "orv_net_sip_layer_transport_channel.h"
#include "orv_net_sip_layer_transport_channel_detail.h"
#include "orv_sip_error.h"

namespace orv::network::sip::layer {
namespace {

using detail::has_host;
using detail::same_endpoint;

bool is_empty(const address& where) noexcept { return !has_host(where); }

// The mapped address of a Binding success response: XOR-MAPPED-ADDRESS,
// its pre-standard twin 0x8020 (same encoding), else MAPPED-ADDRESS.
bool mapped_address_of(const stun::message& response, address& out) {
  const array_const_ref<u8> area = response.attributes.ref();
  for (u16 type : {stun::attribute_type::xor_mapped_address, stun::attribute_type::xor_mapped_address_obsolete}) {
    const stun::attribute_ref at = stun::find_attribute(area, type);
    address value;
    if (stun::parse_address_attribute(value, area, at.offset + 4, at.length) &&
        stun::xor_mapped_address(value, response.cookie_and_id)) {
      out = value;
      return true;
    }
  }
  const stun::attribute_ref at = stun::find_attribute(area, stun::attribute_type::mapped_address);
  return stun::parse_address_attribute(out, area, at.offset + 4, at.length);
}

}  // namespace

void udp_channel2::stun_probe::reset(const transport_settings& settings) {
  server = settings.stun_server;
  skip_change_test = settings.stun_no_change_test;
  changed_server = address();
  responder = address();
  attempts = 0;
  outstanding.clear();
  dns_request.reset();
}

void udp_channel2::start_mapped_address_discovery() {
  probe_timer_.cancel_all();
  probe_.reset(transport_.settings());
  if (!probe_.server.host_name.empty() && probe_.server.ipv4 == 0 && !probe_.server.has_ipv6()) {
    if (dns::client* resolver = network_.resolver()) {
      // The probe waits for the name (A first, then AAAA).
      probe_.dns_request = resolver->query_a(make_auto<dns::request>(dns::request{stable_string(probe_.server.host_name)}),
                                             dns::client::result_callback<dns::a::record>(this, &udp_channel2::stun_dns_a_done));
      return;
    }
    probe_.server = address();
    stun_name_resolved();
    return;
  }
  if (is_empty(probe_.server)) {
    // Nothing to probe: the queue leaves now; the SIP server's answers to
    // keep-alive requests still give the mapped address.
    finish_probe(false);
    return;
  }
  start_binding_probe();
}

void udp_channel2::stun_dns_a_done(auto_ptr<dns::request>, auto_ptr<array<dns::a::record>> records) {
  probe_.dns_request.reset();
  if (records && !records->empty()) {
    probe_.server.ipv4 = (*records)[0].address;
    stun_name_resolved();
    return;
  }
  probe_.dns_request =
      network_.resolver()->query_aaaa(make_auto<dns::request>(dns::request{stable_string(probe_.server.host_name)}),
                                      dns::client::result_callback<dns::aaaa::record>(this, &udp_channel2::stun_dns_aaaa_done));
}

void udp_channel2::stun_dns_aaaa_done(auto_ptr<dns::request>, auto_ptr<array<dns::aaaa::record>> records) {
  probe_.dns_request.reset();
  if (records && !records->empty()) {
    for (i32 i = 0; i < 8; ++i) probe_.server.ipv6[i] = (*records)[0].address[i];
  }
  stun_name_resolved();
}

void udp_channel2::stun_name_resolved() {
  if (probe_.server.ipv4 == 0 && !probe_.server.has_ipv6()) {
    // Never asked at an address it does not have: without one the server is
    // left out.
    if (auto log = orv::incident::debug(ORV_HERE, log_name_)) {
      log.append_message("orv::network::sip::layer::transport::udp_channel2::stun_name_resolved\n"
                         "STUN server name not resolved.");
      log.set_string_attribute("STUN Server Address", transport_.settings().stun_server.format());
    }
    probe_.server = address();
    finish_probe(false);
    return;
  }
  start_binding_probe();
}

void udp_channel2::start_binding_probe() {
  probe_timer_.post_repeating(make_fun_message(ORV_HERE, callback<void()>(this, &udp_channel2::send_keep_alive)), 200);
  send_keep_alive();
}

void udp_channel2::finish_probe(bool socket_failed) {
  probe_.attempts = stun_probe::over;
  probe_timer_.cancel_all();
  if (!socket_failed) try_send();
}

bool udp_channel2::socket_has_error() noexcept {
  return socket_.is_null() || (socket_.flags() & low_latency::socket_flag::error) != 0;
}

void udp_channel2::send_keep_alive() {
  if (state_ != running || probe_.dns_request) return;
  if (probe_.attempts < stun_probe::over) {
    ++probe_.attempts;
    const bool failed = socket_has_error();
    if (failed || probe_.attempts == stun_probe::over || same_endpoint(probe_.responder, remote_address_)) {
      finish_probe(failed);
      return;
    }
  }
  // The STUN server is asked until the SIP server itself gives the mapped
  // address.
  const bool ask_server =
      !is_empty(probe_.server) && (is_empty(reflexive_address_) || !same_endpoint(probe_.responder, remote_address_));
  (void)socket_write(make_binding_datagram(remote_address_));
  if (transport_.settings().keep_alive_all_destinations) {
    for (const destination& each : target_->destinations) {
      if (!(each.where == remote_address_)) (void)socket_write(make_binding_datagram(each.where));
    }
  }
  if (ask_server) {
    const bool changed_test = !is_empty(reflexive_address_) && !is_empty(probe_.changed_server);
    (void)socket_write(make_binding_datagram(changed_test ? probe_.changed_server : probe_.server));
  }
}

udp_channel2::datagram udp_channel2::make_binding_datagram(const address& to) {
  // A fresh id for every request (RFC 5389 section 6): one id shared by a
  // whole probe would let anyone who saw one request forge the answers.
  stun::message request;
  stun::new_transaction_id(request);
  if (probe_.outstanding.size() >= stun_probe::max_outstanding) probe_.outstanding.erase(0, 1);
  stun_probe::transaction_id& kept = probe_.outstanding.emplace_back();
  for (i32 i = 0; i < 12; ++i) kept.bytes[i] = request.transaction_id()[i];
  datagram out;
  out.to = to;
  array<u8> bytes;
  stun::write_message(request, bytes, true);
  out.payload.assign(string_const_ref(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  return out;
}

void udp_channel2::receive_stun(const stun::message& response, const address& sender) {
  if (response.type_class != stun::message_class::success || response.method != 1 ||
      response.cookie() != stun::magic_cookie) {
    return;
  }
  i32 matched = -1;
  for (i32 i = 0; i < probe_.outstanding.size() && matched < 0; ++i) {
    bool equal = true;
    for (i32 k = 0; k < 12; ++k) equal = equal && probe_.outstanding[i].bytes[k] == response.transaction_id()[k];
    if (equal) matched = i;
  }
  if (matched < 0) return;
  probe_.outstanding.erase(matched, 1);
  address mapped;
  if (!mapped_address_of(response, mapped)) return;
  mapped.host_name = string();

  const bool primary = is_empty(reflexive_address_) ||
                       (!same_endpoint(sender, probe_.responder) && same_endpoint(sender, remote_address_));
  const char* const function = "orv::network::sip::layer::transport::udp_channel2::receive_stun";
  if (primary) {
    reflexive_address_ = mapped;
    probe_.responder = sender;
    bool report = true;
    if (same_endpoint(probe_.responder, probe_.server) && !probe_.skip_change_test) {
      // RFC 3489 section 10.1 test II in short: the server's other address
      // must see the same mapping, else the NAT is symmetric.
      const stun::attribute_ref at = stun::find_attribute(response.attributes.ref(), stun::attribute_type::changed_address);
      address changed;
      if (stun::parse_address_attribute(changed, response.attributes.ref(), at.offset + 4, at.length) &&
          changed.ipv4 != 0 && changed.port != 0 &&
          (changed.ipv4 != probe_.server.ipv4 || changed.port != probe_.server.port)) {
        probe_.changed_server = changed;
        report = false;
      }
    }
    if (report) report_addresses();
    if (auto log = orv::incident::debug(ORV_HERE, log_name_)) {
      log.append_message(function).append_message("\nGot mapped address.");
      log.set_string_attribute("Mapped Address", reflexive_address_.format())
          .set_string_attribute("STUN Server Address", probe_.responder.format());
    }
    return;
  }
  if (same_endpoint(probe_.responder, probe_.server) && same_endpoint(sender, probe_.changed_server)) {
    if (same_endpoint(mapped, reflexive_address_)) {
      probe_.changed_server = address();
      report_addresses();
      return;
    }
    if (auto log = orv::incident::debug(ORV_HERE, log_name_)) {
      log.append_message(function).append_message("\nSymmetric NAT detected.");
      log.set_string_attribute("STUN Server Address", probe_.server.format())
          .set_string_attribute("Mapped Address", reflexive_address_.format())
          .set_string_attribute("STUN Server Changed Address", probe_.changed_server.format())
          .set_string_attribute("Mapped Address", mapped.format());
    }
    // The server's mapping is useless behind this NAT: not asked again.
    probe_.server = address();
    probe_.changed_server = address();
    clear_reflexive_address();
    return;
  }
  if (!same_endpoint(sender, probe_.responder) || same_endpoint(mapped, reflexive_address_)) return;
  if (auto log = orv::incident::debug(ORV_HERE, log_name_)) {
    log.append_message(function).append_message("\nDetected change in mapped address.");
    log.set_string_attribute("Old Mapped Address", reflexive_address_.format())
        .set_string_attribute("New Mapped Address", mapped.format())
        .set_string_attribute("STUN Server Address", probe_.responder.format());
  }
  // A NAT rebinding: the peer's records of our address are stale, so the
  // transport replaces the channel.
  error_stack changed;
  changed.add(error::domain(), error::transport_disconnected, ORV_HERE, "Detected change in mapped address.");
  post_error(changed);
}

}  // namespace orv::network::sip::layer
