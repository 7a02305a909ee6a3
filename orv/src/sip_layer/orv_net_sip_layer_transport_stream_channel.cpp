// orv_net_sip_layer_transport_stream_channel.cpp: the TCP and TLS channel
// and the stream connection over connection2; see
// orv_net_sip_layer_transport_stream_channel.h.
#include "orv_net_sip_layer_transport_stream_channel.h"

#include "orv_format.h"
#include "orv_incident.h"
#include "orv_net_connection2.h"
#include "orv_net_socket_error.h"
#include "orv_sip_error.h"
#include "orv_time.h"

namespace orv::network::sip::layer {
namespace {

// The stream connection as connection2 carries it.
class connection2_link final : public stream_connection {
 public:
  explicit connection2_link(communicator2& owner) : connection_(owner, 0) {}

  void connect(const address& local, const address& remote, const stream_socket_options& options) override {
    connection_.connect(local, remote, options);
  }
  void reset() override { connection_.reset(); }
  void notify_state_changed(callback<void()> changed) override {
    connection_.state_notifier().set_pending(make_fun_message(ORV_HERE, std::move(changed)));
  }
  void notify_can_read(callback<void(int)> ready) override { connection_.notify_can_read(std::move(ready)); }
  void notify_can_write(callback<void(int)> ready) override { connection_.notify_can_write(std::move(ready)); }
  i32 read(array_ref<u8> buffer) override { return connection_.read(buffer); }
  i32 write(array_const_ref<u8> bytes) override { return connection_.write(bytes); }
  u32 state() const override { return connection_.state(); }
  u32 end_reason() const override { return connection_.end_reason(); }
  i32 tag() const override { return 0; }
  void copy_errors(error_stack& out) const override { connection_.copy_errors(out); }
  bool get_local_host(address& local) override { return connection_.get_local_host(local); }
  void set_traffic_callback(callback<void(int, int)> traffic) override {
    connection_.set_traffic_callback(std::move(traffic));
  }

 private:
  connection2 connection_;
};

bool contains_socket_error(const error_stack& errors, std::initializer_list<i32> codes) noexcept {
  for (const error_stack::entry& each : errors.entries()) {
    if (each.domain != &socket_error::domain()) continue;
    for (i32 code : codes) {
      if (each.code == code) return true;
    }
  }
  return false;
}

string error_text(const error_stack& errors) {
  string text;
  errors.format(text);
  return text;
}

}  // namespace

auto_ptr<stream_connection> make_stream_connection(communicator2& owner) {
  return auto_ptr<stream_connection>(make_auto<connection2_link>(owner));
}

u32 stream_channel1::socket_kind_of(string_const_ref token) noexcept {
  if (string::equals_nocase(token, "tcp")) return kind_tcp;
  if (string::equals_nocase(token, "tls") || string::equals_nocase(token, "tls+sip:")) return kind_tls;
  return 0;
}

stream_channel1::stream_channel1(transport2& owner, auto_ptr<target>&& goal, u32 socket_kind, const address& local,
                                 bool port_required)
    : channel(owner, std::move(goal)),
      socket_kind_(socket_kind),
      desired_local_port_(local.port),
      port_required_(port_required),
      bind_address_(local),
      connection_(owner.network().open_stream()),
      read_again_(owner.dispatcher()) {
  arm_state();
}

stream_channel1::~stream_channel1() {
  read_again_.cancel();
  nat64_wait_.reset();
  connection_.reset();
}

u32 stream_channel1::connection_state() const noexcept {
  return connection_ ? connection_->state() : static_cast<u32>(connection2::not_connected);
}

string stream_channel1::destination_text() const {
  string where;
  remote_address_.format(where).append(" [").append(describe_destinations(target_->info->addresses)).append(']', 1);
  return where;
}

void stream_channel1::arm_state() {
  if (connection_) connection_->notify_state_changed(callback<void()>(this, &stream_channel1::conn_state_changed));
}

void stream_channel1::connect() {
  stream_socket_options options;
  options.security = socket_kind_;
  options.buffered = true;
  if (socket_kind_ == kind_tls) options.tls_options = transport_.settings().tls_context;
  address remote = remote_address_;
  if (socket_kind_ == kind_tls) {
    // RFC 5922 section 7.2: the certificate must match the SIP domain the
    // request was for; resolution names it as the destination's
    // certificate name. Without a domain the connection would check the
    // server's host name instead.
    if (remote.certificate_name.empty()) remote.certificate_name = remote.host_name;
    // Only the server name indication is left out (RFC 6066 section 3);
    // the check above stays.
    options.omit_server_name = transport_.settings().connect_without_domain;
  }
  const address local = adjust_desired_local_ip_address_if_necessary(bind_address_);
  connection_->connect(local, remote, options);
}

void stream_channel1::restart() {
  local_address_ = address();
  reflexive_address_ = address();
  read_again_.cancel_all();
  unsent_ = string();
  unsent_offset_ = 0;
  connection_->reset();
  connection_->set_traffic_callback(callback<void(int, int)>([this](int sent, int received) {
    if (transport_.channel_callback()) transport_.channel_callback()(sent, received);
  }));
  arm_state();
}

void stream_channel1::send_keep_alive() {
  if (connection_state() != connection2::connected || unsent_offset_ < unsent_.size()) return;
  static const u8 kDoubleCrlf[] = {'\r', '\n', '\r', '\n'};
  (void)connection_->write(array_const_ref<u8>(kDoubleCrlf, 4));
}

bool stream_channel1::do_send(const xml::tree& message) {
  if (!connection_) {
    error_stack none;
    none.add(error::domain(), error::transport_disconnected, ORV_HERE, "No stream connections on this network.");
    post_error(none);
    return true;
  }
  const u32 state = connection_->state();
  const u32 reason = connection_->end_reason();
  if (auto log = orv::incident::debug(ORV_HERE, log_name_)) {
    log.append_message("orv::network::sip::layer::transport::stream_channel1::do_send");
    error_stack errors;
    if (state == connection2::not_connected && reason == connection2::error) connection_->copy_errors(errors);
    log.set_string_attribute("Destination", destination_text())
        .set_attribute("Connection state", connection2::format_state(state))
        .set_attribute("Not Connected Reason",
                       state == connection2::not_connected ? connection2::format_disconnect_reason(reason) : "-")
        .set_string_attribute("Error", errors.empty() ? string("-") : error_text(errors));
  }
  switch (state) {
    case connection2::not_connected:
      // An Error end was reported by conn_state_changed already.
      if (reason == connection2::error) return true;
      framer_.reset();
      restart();
      connect();
      return false;
    case connection2::connected:
      break;
    default:
      return false;
  }
  // The rest of the previous message goes first.
  if (unsent_offset_ < unsent_.size()) return false;
  xml::tree copy(message);
  string text = prepare_message(copy, local_address_);
  if (text.empty()) return true;  // refused by the printer: dropped alone
  log_message(true, text);
  unsent_ = std::move(text);
  unsent_offset_ = 0;
  (void)flush_unsent();
  // Sent as far as the queue is concerned: the rest leaves before anything
  // else (do_send refuses while some is left).
  return true;
}

bool stream_channel1::flush_unsent() {
  while (unsent_offset_ < unsent_.size()) {
    const i32 written = connection_->write(array_const_ref<u8>(
        reinterpret_cast<const u8*>(unsent_.data()) + unsent_offset_, unsent_.size() - unsent_offset_));
    if (written <= 0) {
      // A failed connection reports through its state; a full one says when
      // it has room.
      if (connection_->state() == connection2::connected) {
        connection_->notify_can_write(callback<void(int)>(this, &stream_channel1::conn_can_write));
      }
      return false;
    }
    unsent_offset_ += written;
  }
  unsent_ = string();
  unsent_offset_ = 0;
  return true;
}

void stream_channel1::conn_can_write(int) {
  if (flush_unsent()) try_send();
}

void stream_channel1::conn_state_changed() {
  arm_state();
  const u32 state = connection_->state();
  if (state == connection2::connecting || state == connection2::disconnecting) {
    if (auto log = orv::incident::debug(ORV_HERE, log_name_)) {
      log.append_message("orv::network::sip::layer::transport::stream_channel1::conn_state_changed");
      log.set_string_attribute(state == connection2::connecting ? "Connecting To" : "Disconnecting From",
                               destination_text());
    }
    return;
  }
  if (state == connection2::connected) {
    conn_connected();
  } else {
    conn_not_connected();
  }
}

void stream_channel1::conn_connected() {
  if (auto log = orv::incident::debug(ORV_HERE, log_name_)) {
    log.append_message("orv::network::sip::layer::transport::stream_channel1::conn_state_changed");
    log.set_string_attribute("Connected To", destination_text());
  }
  address local;
  (void)connection_->get_local_host(local);
  if (local.has_ipv6() && remote_address_.ipv4 != 0 && has_ipv6_alternative()) {
    // The system chose IPv6: talk to the peer over IPv6 too.
    while (!target_->destinations[0].where.has_ipv6() && fail_current_and_select_alternative_address()) {
    }
    bind_address_.port = desired_local_port_;
    remote_address_ = target_->destinations[0].where;
    restart();
    connect();
    return;
  }
  local_address_ = local;
  report_addresses();
  connection_->notify_can_read(callback<void(int)>(this, &stream_channel1::conn_can_read));
  try_send();
}

void stream_channel1::conn_not_connected() {
  const u32 reason = connection_->end_reason();
  error_stack errors;
  if (reason == connection2::error) connection_->copy_errors(errors);
  if (auto log = orv::incident::debug(ORV_HERE, log_name_)) {
    log.append_message("orv::network::sip::layer::transport::stream_channel1::conn_state_changed");
    log.set_string_attribute("Not Connected To", destination_text())
        .set_attribute("Reason", connection2::format_disconnect_reason(reason))
        .set_string_attribute("Error", reason == connection2::error ? error_text(errors) : string("-"));
  }
  const bool failed = reason == connection2::error;
  // Retry from any port: the local port is taken or cannot be bound.
  if (failed && !port_required_ && bind_address_.port != 0 &&
      contains_socket_error(errors, {socket_error::address_in_use, socket_error::address_not_available,
                                     socket_error::cannot_connect})) {
    bind_address_.port = 0;
    restart();
    connect();
    return;
  }
  // An IPv4 peer on an IPv6-only network: through the NAT64 (RFC 6052).
  if (failed && transport_.settings().ipv6_enabled && contains_socket_error(errors, {socket_error::network_unreachable}) &&
      remote_address_.ipv4 != 0 && !has_ipv6_alternative()) {
    if (!wait_for_nat64()) {
      // Nothing of the failed attempt is left to report.
      connection_->reset();
      arm_state();
      return;
    }
    bind_address_.port = desired_local_port_;
    transport_.network().nat64().synthesize_ipv6(remote_address_.ipv4, remote_address_.ipv6);
    remote_address_.ipv4 = 0;
    restart();
    connect();
    return;
  }
  if (failed &&
      contains_socket_error(errors, {socket_error::cannot_connect, socket_error::network_unreachable,
                                     socket_error::host_unreachable}) &&
      fail_current_and_select_alternative_address()) {
    bind_address_.port = desired_local_port_;
    remote_address_ = target_->destinations[0].where;
    restart();
    connect();
    return;
  }
  bind_address_.port = desired_local_port_;
  if (failed) {
    if (contains_socket_error(errors, {socket_error::connection_reset})) {
      mark_current_failed();
      errors.add(error::domain(), error::transport_disconnected, ORV_HERE);
    }
    post_error(errors);
    return;
  }
  if (reason == connection2::disconnected_by_peer) mark_current_failed();
  error_stack closed;
  closed.add(error::domain(), error::transport_disconnected, ORV_HERE);
  post_error(closed);
}

bool stream_channel1::wait_for_nat64() {
  nat64_detector& detector = transport_.network().nat64();
  if (detector.state() == nat64_detector::default_state) detector.start();
  if (detector.state() == nat64_detector::ready) {
    nat64_wait_.reset();
    return true;
  }
  if (nat64_wait_.get() == nullptr) {
    nat64_wait_ = detector.notify_state_changed(make_fun_message(ORV_HERE, callback<void()>([this] {
      notifier_.post(make_fun_message(ORV_HERE, callback<void()>(this, &stream_channel1::nat64_detector_state_changed)));
    })));
  }
  return false;
}

void stream_channel1::nat64_detector_state_changed() {
  nat64_detector& detector = transport_.network().nat64();
  if (auto log = orv::incident::debug(ORV_HERE, log_name_)) {
    log.append_message("orv::network::sip::layer::transport::stream_channel1::nat64_detector_state_changed");
    log.set_string_attribute("NAT64 Detector State", nat64_detector::state_name(detector.state()));
  }
  nat64_wait_.reset();
  if (!wait_for_nat64()) return;
  bind_address_.port = desired_local_port_;
  detector.synthesize_ipv6(remote_address_.ipv4, remote_address_.ipv6);
  remote_address_.ipv4 = 0;
  restart();
  connect();
}

void stream_channel1::conn_can_read(int tag) {
  read_buffer_.resize(read_size);
  const i64 start = now_ms();
  for (;;) {
    const i32 got = connection_->read(read_buffer_.ref());
    if (got <= 0) break;
    outstanding_requests_ = 0;
    (void)framer_.feed(received_, string_const_ref(reinterpret_cast<const char*>(read_buffer_.data()), got));
    if (!deliver_received()) return;
    if (now_ms() - start >= read_budget_ms) {
      // Yield to the loop; the rest is read on the next turn.
      read_again_.post(make_fun_message(ORV_HERE, callback<void()>([this, tag] { conn_can_read(tag); })));
      return;
    }
  }
  if (tag == connection_->tag() && connection_->state() == connection2::connected) {
    connection_->notify_can_read(callback<void(int)>(this, &stream_channel1::conn_can_read));
  }
}

void stream_channel1::log_message(bool sent, string_const_ref text) const {
  if (auto log = orv::incident::debug(ORV_HERE, log_name_)) {
    log.append_message(sent ? "orv::network::sip::layer::transport::stream_channel1::do_send\nSending message."
                            : "orv::network::sip::layer::transport::stream_channel1::conn_can_read\nReceived message.");
    log.set_string_attribute("Local Address", local_address_.format())
        .set_string_attribute("Remote Address", destination_text())
        .set_int_attribute("Message Size", text.size())
        .append_details(mask_secrets(text, masking::credentials));
  }
  write_traffic_record(sent, remote_address_, text);
}

bool stream_channel1::deliver_received() {
  while (auto_ptr<message::raw_message> next = received_.pop()) {
    if (!next->tree) {
      write_traffic_record(false, remote_address_, string(next->head).append(next->body));
      if (auto log = orv::incident::debug(ORV_HERE, log_name_)) {
        log.append_message("orv::network::sip::layer::transport::stream_channel1::conn_can_read\n"
                           "Received ill-formed message; disconnecting.");
      }
      error_stack errors;
      errors.append(framer_.errors().entries());
      post_error(errors);
      return false;
    }
    // The logs show the message printed from its tree. One the printer
    // refuses has no such text: it is answered or dropped by receive(), and
    // the stream goes on with the next (the framing is sound).
    flaw_set flaws = next->flaws;
    string text;
    if (!flaws.has(flaw::unprintable_field) && !try_print_message(text, *next->tree, print_options())) {
      flaws.add(flaw::unprintable_field);
    }
    if (!flaws.has(flaw::unprintable_field)) log_message(false, text);
    receive(nullptr, local_address_, remote_address_, std::move(next->tree), flaws);
    if (failed_) return false;
  }
  return true;
}

}  // namespace orv::network::sip::layer
