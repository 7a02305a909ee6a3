// orv_net_sip_layer_transport_channel_socket.cpp: the socket start of
// udp_channel2 (see orv_net_sip_layer_transport_channel.h): opening the
// socket towards the current destination, its notifications while it starts
// and runs, and the recovery of a failed start: any port for a bind port in
// use, an IPv6 alternative destination or the NAT64 detector for an
// unreachable network, the next destination for an unreachable host.
//
// States (state_): stopped -> starting (socket_start made a socket) ->
// running (socket_flags_changed_in_starting: a local address and port, and
// the NAT64 prefix first when the socket is IPv6) or error (posted).
// A recovery goes starting -> stopped -> starting at once. Invariant: a
// start failure that waits for the NAT64 detector is parked (failure_parked_)
// and the socket's notifications leave it alone until the detector is ready.
#include "orv_format.h"
#include "orv_incident.h"
#include "orv_net_sip_layer_transport_channel.h"
#include "orv_net_sip_layer_transport_channel_detail.h"
#include "orv_net_socket_error.h"

namespace orv::network::sip::layer {
namespace {

using detail::decimal;

}  // namespace

void udp_channel2::socket_start() {
  address local = adjust_desired_local_ip_address_if_necessary(bind_address_);
  if (local.ipv4 == 0 && !local.has_ipv6()) {
    const address routed = network_.local_address_for(remote_address_);
    local.ipv4 = routed.ipv4;
    for (i32 i = 0; i < 8; ++i) local.ipv6[i] = routed.ipv6[i];
  }
  low_latency::datagram_socket made = network_.open_datagram(local);
  if (auto log = orv::incident::debug(ORV_HERE, log_name_)) {
    log.append_message("orv::network::sip::layer::transport::udp_channel2::socket_start");
    log.append_message(made.is_null() ? "\nFailed to start socket." : "\nStarting socket.");
    log.set_string_attribute("Desired Local Address", local.format());
  }
  if (made.is_null()) return;
  socket_ = std::move(made);
  state_ = starting;
  readiness_ = low_latency::simple_flags_changed::notify_flags_changed(
      socket_, transport_.dispatcher(), callback<void()>(this, &udp_channel2::socket_flags_changed));
  if (local.ipv4 == 0 && !local.has_ipv6()) {
    // No route towards the peer from any local address.
    error_stack unreachable;
    unreachable.add(socket_error::domain(), socket_error::network_unreachable, ORV_HERE);
    socket_start_failed(unreachable);
  }
}

void udp_channel2::socket_flags_changed() {
  // Not logged while running: every datagram notifies, and even a filtered
  // incident costs a measurable share of the OPTIONS rate there.
  if (state_ != running) {
    if (auto log = orv::incident::debug(ORV_HERE, log_name_)) {
      log.append_message("orv::network::sip::layer::transport::udp_channel2::socket_flags_changed");
      log.set_string_attribute("Desired Local Address", bind_address_.format())
          .set_string_attribute("Desired Local Port", decimal(desired_local_port_))
          .set_attribute("Enforce Local Port", port_required_ ? "Yes" : "No")
          .set_attribute("State", state_name(state_))
          .set_string_attribute("Socket Flags", socket_.is_null() ? string("(no socket)")
                                                                  : low_latency::socket_flags_text(socket_.flags()));
    }
  }
  if (state_ == starting) {
    socket_flags_changed_in_starting();
  } else if (state_ == running) {
    try_send();
    if (state_ == running) socket_read();
  } else {
    return;
  }
  if ((state_ == starting || state_ == running) && !socket_.is_null()) {
    if ((socket_.flags() & low_latency::socket_flag::error) != 0) {
      error_stack failures;
      socket_.errors(failures);
      socket_start_failed(failures);
    } else {
      // Writability only matters for a queue that a would-block write
      // holds: asked while the probe or the NAT64 wait holds the queue, a
      // writable socket would call back at once, again and again.
      u32 bits = low_latency::socket_flag::read_would_block;
      if (state_ == running && !pending_.empty() && probe_.attempts >= stun_probe::over) {
        bits |= low_latency::socket_flag::write_would_block;
      }
      socket_.request_flags(bits);
    }
  }
}

void udp_channel2::socket_flags_changed_in_starting() {
  if (socket_.is_null() || failure_parked_) return;
  const u32 flags = socket_.flags();
  if ((flags & (low_latency::socket_flag::error | low_latency::socket_flag::write_would_block)) != 0) return;
  const low_latency::endpoints ends = socket_.endpoints();
  const address local = ends.local.has_value() ? *ends.local : address();
  if (auto log = orv::incident::debug(ORV_HERE, log_name_)) {
    log.append_message("orv::network::sip::layer::transport::udp_channel2::socket_flags_changed_in_starting\n"
                       "Socket endpoints.");
    log.set_string_attribute("Local Address", local.format())
        .set_string_attribute("Remote Address", ends.remote.has_value() ? ends.remote->format() : string());
  }
  if (local.has_ipv6() && remote_address_.ipv4 != 0 && has_ipv6_alternative()) {
    // An IPv6 socket towards an IPv4 peer: an IPv6 destination of the same
    // peer is the better road than translation.
    while (!target_->destinations[0].where.has_ipv6() && fail_current_and_select_alternative_address()) {
    }
    socket_stop();
    remote_address_ = target_->destinations[0].where;
    bind_address_.port = desired_local_port_;
    socket_start();
    return;
  }
  if (local.ipv4 == 0 && !local.has_ipv6()) {
    error_stack failure;
    failure.add(socket_error::domain(), socket_error::general, ORV_HERE, "Failed to obtain valid local address.");
    state_ = error;
    post_error(failure);
    return;
  }
  if (local.port == 0) return;
  // IPv4 destinations leave an IPv6 socket translated: the prefix must be
  // known first.
  if (local.has_ipv6() && !wait_for_nat64()) return;
  local_address_ = local;
  state_ = running;
  report_addresses();
  if (auto log = orv::incident::debug(ORV_HERE, log_name_)) {
    log.append_message("orv::network::sip::layer::transport::udp_channel2::socket_flags_changed_in_starting\n"
                       "Socket ready.");
    log.set_string_attribute("Local Address", local_address_.format());
  }
  start_mapped_address_discovery();
  if (state_ == running) socket_read();
}

void udp_channel2::socket_start_failed(error_stack& errors) {
  bool in_use = false;
  bool network_unreachable = false;
  bool host_unreachable = false;
  for (const error_stack::entry& each : errors.entries()) {
    if (each.domain != &socket_error::domain()) continue;
    in_use = in_use || each.code == socket_error::address_in_use || each.code == socket_error::address_not_available;
    network_unreachable = network_unreachable || each.code == socket_error::network_unreachable;
    host_unreachable = host_unreachable || each.code == socket_error::host_unreachable;
  }
  if (state_ == starting && !port_required_ && bind_address_.port != 0 && in_use) {
    socket_stop();
    bind_address_.port = 0;
    socket_start();
    return;
  }
  if (state_ == starting && transport_.settings().ipv6_enabled && network_unreachable &&
      remote_address_.ipv4 != 0 && !has_ipv6_alternative()) {
    if (!wait_for_nat64()) {
      // Run again when the detector is ready.
      parked_failure_ = errors;
      failure_parked_ = true;
      return;
    }
    socket_stop();
    bind_address_.port = desired_local_port_;
    network_.nat64().synthesize_ipv6(remote_address_.ipv4, remote_address_.ipv6);
    remote_address_.ipv4 = 0;
    socket_start();
    return;
  }
  if (state_ == starting && (network_unreachable || host_unreachable) &&
      fail_current_and_select_alternative_address()) {
    socket_stop();
    bind_address_.port = desired_local_port_;
    remote_address_ = target_->destinations[0].where;
    socket_start();
    return;
  }
  state_ = error;
  post_error(errors);
}

bool udp_channel2::wait_for_nat64() {
  nat64_detector& detector = network_.nat64();
  if (detector.state() == nat64_detector::default_state) detector.start();
  if (detector.state() == nat64_detector::ready) {
    stop_waiting_for_nat64();
    return true;
  }
  if (nat64_wait_.get() == nullptr) {
    // Subscriptions fire once, on the process loop; the change reaches the
    // channel as a message of its own dispatcher, never inside the
    // detector's call.
    nat64_wait_ = detector.notify_state_changed(make_fun_message(ORV_HERE, callback<void()>([this] {
      notifier_.post(make_fun_message(ORV_HERE, callback<void()>(this, &udp_channel2::nat64_detector_state_changed)));
    })));
  }
  return false;
}

void udp_channel2::stop_waiting_for_nat64() { nat64_wait_.reset(); }

void udp_channel2::nat64_detector_state_changed() {
  nat64_detector& detector = network_.nat64();
  if (auto log = orv::incident::debug(ORV_HERE, log_name_)) {
    log.append_message("orv::network::sip::layer::transport::udp_channel2::nat64_detector_state_changed");
    log.set_string_attribute("NAT64 Detector State", nat64_detector::state_name(detector.state()));
  }
  // The subscription has fired: wait_for_nat64 subscribes again while the
  // detector is not ready.
  nat64_wait_.reset();
  if (!wait_for_nat64()) return;
  if (failure_parked_) {
    failure_parked_ = false;
    error_stack parked = std::move(parked_failure_);
    parked_failure_ = error_stack();
    socket_start_failed(parked);
    return;
  }
  socket_flags_changed();
}

void udp_channel2::log_nat64_synthesis(const address& ipv4, const address& ipv6) {
  if (auto log = orv::incident::debug(ORV_HERE, log_name_)) {
    const nat64_detector& detector = network_.nat64();
    address prefix;
    for (i32 i = 0; i < 8; ++i) prefix.ipv6[i] = detector.rule().words[i];
    string rule = prefix.ip_text();
    rule.append_format("/%{}", detector.rule().prefix_length);
    log.append_message("orv::network::sip::layer::transport::udp_channel2::socket_write\n"
                       "Synthesizing IPv6 embedded-IPv4 address.");
    log.set_string_attribute("NAT64 Detector State", nat64_detector::state_name(detector.state()))
        .set_string_attribute("NAT64 Translation Rule", rule)
        .set_string_attribute("IPv4 Address", ipv4.ip_text())
        .set_string_attribute("IPv6 Embedded-IPv4 Address", ipv6.ip_text());
  }
}

}  // namespace orv::network::sip::layer
