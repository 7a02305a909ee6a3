// orv_net_communicator2.cpp: the communicator's construction, its socket
// registry and operations by id, network parameters, the interface
// constraint and certificate decisions; see orv_net_communicator2.h. Name
// queries are in orv_net_communicator2_dns.cpp, connecting in
// orv_net_communicator2_connect.cpp.
#include "orv_net_communicator2.h"

#include <algorithm>
#include "orv_format.h"

#include "orv_incident.h"
#include "orv_message_loop.h"
#include "orv_net_interface_detector_platform.h"
#include "orv_net_socket_error.h"
#include "orv_random_fortuna.h"
#include "orv_time.h"
#include "orv_x509_verify.h"

namespace orv::network {
namespace {

void append_lines(string& out, const array<address>& addresses) {
  for (i32 i = 0; i < addresses.size(); ++i) {
    if (i > 0) out.append("\n");
    addresses[i].format(out);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Records and subscriptions

communicator2::common_socket_info::common_socket_info(const shared_ptr<message::dispatcher>& target)
    : connect_notifier(target),
      write_notifier(target),
      read_notifier(target),
      last_event_time(time::hidden::performance_counter()) {}

// The chain goes before the notifiers (its own messages are its own), the
// lookup with the members.
communicator2::common_socket_info::~common_socket_info() = default;

communicator2::event_subscription::event_subscription(communicator2& owner)
    : network_notifier(owner.dispatcher_),
      constraint_notifier(owner.dispatcher_),
      third_notifier(owner.dispatcher_),
      owner_(&owner) {
  owner.event_subscriptions_.push_back(this);
}

communicator2::event_subscription::~event_subscription() {
  if (owner_ == nullptr) return;
  array<event_subscription*>& list = owner_->event_subscriptions_;
  auto* found = std::find(list.begin(), list.end(), this);
  if (found != list.end()) list.erase(static_cast<i32>(found - list.begin()), 1);
}

// ---------------------------------------------------------------------------
// Construction

communicator2::communicator2(shared_ptr<message::dispatcher> target, construction_options chosen)
    : dispatcher_(std::move(target)),
      engine_(std::move(chosen.engine)),
      detector_(std::move(chosen.detector)),
      preprocessor_(std::move(chosen.preprocessor)),
      tls_options_(network::default_tls_options()),
      root_hints_(dns::client::iana_root_hints()),
      change_notifier_(dispatcher_) {
  if (!engine_) engine_ = make_shared<low_latency::platform::communicator>();
  if (!detector_) detector_ = make_shared<interface_detector>();
  dns_client_ = make_auto<dns::client>(*engine_, dispatcher_);
  nat64_detector_ = make_auto<network::nat64_detector>(*this);
  detector_->do_enable_notify_network_parameters_changed(detect_network_changes_);
  arm_change_message();
  hand_servers_to_dns_client(dns_servers_);
}

communicator2::~communicator2() {
  detector_->cancel_network_parameters_changed_message();
  for (auto_ptr<common_socket_info>& record : sockets_) record.reset();
  nat64_detector_.reset();
  dns_client_.reset();
  for (event_subscription* each : event_subscriptions_) each->owner_ = nullptr;
}

void communicator2::arm_change_message() {
  detector_->set_network_parameters_changed_message(
      make_fun_message(ORV_HERE, callback<void()>(this, &communicator2::network_parameters_changed)));
}

// ---------------------------------------------------------------------------
// The registry

communicator2::common_socket_info* communicator2::find_record(i32 id) noexcept {
  const i32 slot = find_slot(id);
  return slot < 0 ? nullptr : sockets_[slot].get();
}

i32 communicator2::find_slot(i32 id) const noexcept {
  for (i32 i = 0; i < sockets_.size(); ++i) {
    const common_socket_info* record = sockets_[i].get();
    if (record != nullptr && record->id == id && !record->closing) return i;
  }
  return -1;
}

communicator2::common_socket_info* communicator2::record_at(i32 slot) noexcept {
  if (slot < 0 || slot >= sockets_.size()) return nullptr;
  return sockets_[slot].get();
}

u32 communicator2::chain_state(const common_socket_info& record) {
  return record.socket ? record.socket->state() : socket_state_invalid;
}

namespace {

// The first free slot, appended when there is none.
template <class Records>
i32 free_slot(Records& records) {
  for (i32 i = 0; i < records.size(); ++i) {
    if (!records[i]) return i;
  }
  records.push_back({});
  return records.size() - 1;
}

}  // namespace

i32 communicator2::register_socket(auto_ptr<common_socket_info>&& made) {
  const i32 slot = free_slot(sockets_);
  sockets_[slot] = std::move(made);
  if (!build_chain(*sockets_[slot], slot)) {
    sockets_[slot].reset();
    return -1;
  }
  sockets_[slot]->id = next_socket_id_++;
  return sockets_[slot]->id;
}

i32 communicator2::create_socket(const stream_socket_options& chosen) {
  return register_socket(make_auto<stream_socket_info>(dispatcher_, chosen));
}

i32 communicator2::create_socket(const datagram_socket_options& chosen) {
  return register_socket(make_auto<datagram_socket_info>(dispatcher_, chosen));
}

void communicator2::set_local_address(i32 id, const address& local) {
  common_socket_info* record = find_record(id);
  if (record != nullptr && chain_state(*record) == socket_state_not_connected) record->desired_local_address = local;
}

bool communicator2::start_sasl_handshake(i32 id, callback<void(int)> done) {
  common_socket_info* record = find_record(id);
  if (record == nullptr || chain_state(*record) != socket_state_connected) return false;
  stream_socket_info* stream = record->as_stream();
  if (stream == nullptr || stream->options.security != stream_socket_options::security_tls_deferred) return false;
  auto* tls = dynamic_cast<tls_socket*>(record->socket.get());
  if (tls == nullptr) return false;
  record->connect_notifier.set_pending(make_auto<notify_message>(std::move(done), id, ORV_HERE));
  tls->start_tls();
  return true;
}

bool communicator2::request_readiness(i32 id, callback<void(int)>&& ready, readiness kind) {
  const i32 slot = find_slot(id);
  if (slot < 0) return false;
  common_socket_info& record = *sockets_[slot];
  if (chain_state(record) != socket_state_connected) return false;
  (kind == readiness::read ? record.read_notifier : record.write_notifier)
      .set_pending(make_auto<notify_message>(std::move(ready), id, ORV_HERE));
  if (kind == readiness::read) {
    record.socket->notify_can_read(callback<void(int)>(this, &communicator2::socket_can_read));
  } else {
    record.socket->notify_can_write(callback<void(int)>(this, &communicator2::socket_can_write));
  }
  return true;
}

bool communicator2::notify_can_read(i32 id, callback<void(int)> ready) {
  return request_readiness(id, std::move(ready), readiness::read);
}

bool communicator2::notify_can_write(i32 id, callback<void(int)> ready) {
  return request_readiness(id, std::move(ready), readiness::write);
}

void communicator2::socket_can_read(int slot) {
  common_socket_info* record = record_at(slot);
  if (record != nullptr && !record->closing) record->read_notifier.post();
}

void communicator2::socket_can_write(int slot) {
  common_socket_info* record = record_at(slot);
  if (record != nullptr && !record->closing) record->write_notifier.post();
}

i32 communicator2::read(i32 id, array_ref<u8> buffer) {
  common_socket_info* record = find_record(id);
  if (record == nullptr || !record->socket) return -1;
  const i32 got = record->socket->read(buffer);
  if (buffer.size() > 1 && got >= 1) feed_random(*record);
  return got;
}

i32 communicator2::write(i32 id, array_const_ref<u8> bytes) {
  common_socket_info* record = find_record(id);
  if (record == nullptr || !record->socket) return -1;
  const i32 put = record->socket->write(bytes);
  if (put >= 1) feed_random(*record);
  return put;
}

u32 communicator2::get_socket_state(i32 id) {
  common_socket_info* record = find_record(id);
  if (record == nullptr) return socket_state_invalid;
  if (record->constraint_violated) return socket_state_error;
  const u32 state = chain_state(*record);
  if (state == socket_state_not_connected && record->lookup) return socket_state_looking_up;
  return state;
}

void communicator2::errors(i32 id, error_stack& out) {
  common_socket_info* record = find_record(id);
  if (record == nullptr) {
    out.add(generic_error::domain(), generic_error::precondition_violation, ORV_HERE, "Bad socket id.");
    return;
  }
  if (record->constraint_violated) {
    out.add(socket_error::domain(), socket_error::unsatisfiable_interface_constraint, ORV_HERE);
    return;
  }
  if (record->socket) record->socket->errors(out);
}

bool communicator2::get_local_host(i32 id, address& local) {
  common_socket_info* record = find_record(id);
  return record != nullptr && record->socket && record->socket->get_local_host(local);
}

bool communicator2::set_traffic_callback(i32 id, callback<void(int, int)> traffic) {
  common_socket_info* record = find_record(id);
  if (record == nullptr) return false;
  if (record->socket) record->socket->set_traffic_callback(std::move(traffic));
  return true;
}

bool communicator2::close_socket(i32 id) {
  const i32 slot = find_slot(id);
  if (slot < 0) return false;
  common_socket_info& record = *sockets_[slot];
  if (record.socket) {
    record.socket->set_traffic_callback({});
    if (record.socket->state() == socket_state_connected) record.socket->finish_write();
  }
  if (chain_state(record) != socket_state_disconnecting) {
    sockets_[slot].reset();
    return true;
  }
  // An orderly close still under way: the record waits, invisible, for 6 or 7.
  record.closing = true;
  record.connect_notifier.cancel();
  record.read_notifier.cancel();
  record.write_notifier.cancel();
  return true;
}

void communicator2::socket_state_changed(int slot) {
  common_socket_info* record = record_at(slot);
  if (record == nullptr || !record->socket) return;
  const u32 state = record->socket->state();
  if (auto log = incident::debug(ORV_HERE)) {
    log.append_message("orv::network::communicator2::socket_state_changed");
    log.set_int_attribute("Socket Id", record->id);
    log.set_attribute("Socket State", socket_state_name(state));
    if (state == socket_state_error) {
      error_stack failures;
      record->socket->errors(failures);
      string text;
      failures.format(text);
      log.set_string_attribute("Socket Error", text);
    }
  }
  if (state == socket_state_connected) {
    record->first_failed_socket.reset();
    feed_random(*record);
    record->connect_notifier.post();
    if (!record->constraint_violated && !interface_constraint_.empty()) enforce_interface_constraint(*record);
    return;
  }
  if (state != socket_state_disconnected && state != socket_state_error) return;
  if (record->closing) {
    sockets_[slot].reset();
  } else if (record->connect_notifier.has_pending()) {
    connect_next(slot);
  } else if (record->read_notifier.has_pending()) {
    record->read_notifier.post();
    record->write_notifier.cancel();
  } else if (record->write_notifier.has_pending()) {
    record->write_notifier.post();
  }
}

void communicator2::feed_random(common_socket_info& record) {
  const i64 now = time::hidden::performance_counter();
  const u64 elapsed = static_cast<u64>(now - record.last_event_time);
  record.last_event_time = now;
  const u8 low[3] = {static_cast<u8>(elapsed), static_cast<u8>(elapsed >> 8), static_cast<u8>(elapsed >> 16)};
  entropy_pool_ =
      random::add_random_event(random::event_source_stream_sockets, entropy_pool_, array_const_ref<u8>(low, 3));
}

// ---------------------------------------------------------------------------
// Network parameters

void communicator2::push_network_parameters() {
  engine_->set_dns_servers(dns_servers_, qos_map_, tls_options_);
}

void communicator2::hand_servers_to_dns_client(const array<address>& servers) {
  dns::client::options chosen = dns_client_->current_options();
  chosen.nameservers = servers;
  dns_client_->set_options(chosen);
}

void communicator2::set_dns_servers(const array<address>& servers) {
  dns_servers_ = servers;
  for (address& each : dns_servers_) {
    if (each.port == 0) each.port = 53;
  }
  hand_servers_to_dns_client(dns_servers_);
  push_network_parameters();
}

void communicator2::set_qos_map(const array<low_latency::traffic_class_entry>& map) {
  qos_map_ = map;
  push_network_parameters();
}

void communicator2::set_tls_options(const network::tls_options& chosen) {
  tls_options_ = chosen;
  push_network_parameters();
}

void communicator2::set_certificate_store(shared_ptr<shared_certificate_store> store) {
  certificate_store_ = std::move(store);
}

void communicator2::set_hosts_file(wstring_const_ref path) {
  hosts_file_path_ = stable_wstring(path);
  reload_hosts_file();
}

void communicator2::reload_hosts_file() {
  try {
    (void)hosts_reader_.reload(hosts_table_, hosts_file_path_.ref());
  } catch (const exception& failure) {
    // "File too large." and read failures leave the table as it was.
    if (auto log = incident::error(ORV_HERE)) {
      log.append_message("orv::network::communicator2::reload_hosts_file");
      string reason;
      failure.what(reason);
      log.set_string_attribute("Reason", reason);
    }
  }
}

void communicator2::network_parameters_changed() {
  if (auto log = incident::debug(ORV_HERE))
    log.append_message("orv::network::communicator2::network_parameters_changed");
  arm_change_message();
  const array<event_subscription*> listeners = event_subscriptions_;
  for (event_subscription* each : listeners) each->network_notifier.post();
}

// ---------------------------------------------------------------------------
// The interface constraint

void communicator2::set_interface_constraint(const array<interface_kind>& kinds) {
  interface_constraint_ = kinds;
  const array<event_subscription*> listeners = event_subscriptions_;
  for (event_subscription* each : listeners) each->constraint_notifier.post();
  if (sockets_.empty()) return;
  array<interface_info> interfaces;
  detector_->do_get_all_interfaces(interfaces);
  for (i32 slot = sockets_.size() - 1; slot >= 0 && !interface_constraint_.empty(); --slot) {
    common_socket_info* record = sockets_[slot].get();
    if (record == nullptr || record->constraint_violated || record->closing) continue;
    if (chain_state(*record) != socket_state_connected) continue;
    enforce_interface_constraint(*record, interfaces);
  }
}

bool communicator2::apply_interface_constraint(common_socket_info& record) {
  const bool feasible = select_bind_addresses(interface_constraint_, record.feasible_local_addresses,
                                              record.desired_local_address, record.remote_address, *detector_);
  if (!feasible) record.feasible_local_addresses.clear();
  record.constraint_violated = !feasible;
  return feasible;
}

void communicator2::enforce_interface_constraint(common_socket_info& record) {
  array<interface_info> interfaces;
  detector_->do_get_all_interfaces(interfaces);
  enforce_interface_constraint(record, interfaces);
}

void communicator2::enforce_interface_constraint(common_socket_info& record, const array<interface_info>& interfaces) {
  address actual;
  array<address> feasible;
  const char* note = nullptr;
  if (!record.socket || !record.socket->get_local_host(actual)) {
    note = "!socket->get_local_host()";
  } else if (!select_bind_addresses(interface_constraint_, feasible, record.desired_local_address,
                                    record.remote_address, interfaces)) {
    note = "!_interface_constraint.apply()";
  } else {
    bool found = false;
    for (const address& each : feasible) {
      if (each.ipv4 == actual.ipv4 && equal_ipv6(each.ipv6, actual.ipv6)) found = true;
    }
    if (!found) note = "Actual local address not in feasible set.";
  }
  record.constraint_violated = note != nullptr;
  if (note == nullptr) return;
  if (auto log = incident::debug(ORV_HERE)) {
    log.append_message("orv::network::communicator2::enforce_interface_constaint_core");
    log.append_message("\nDisconnecting socket because of unsatisfiable interface constraint.");
    log.set_int_attribute("Socket Id", record.id);
    incident::set_address_attribute(log, "Actual Local Address", actual);
    incident::set_address_attribute(log, "Desired Local Address", record.desired_local_address);
    string lines;
    append_lines(lines, feasible);
    log.set_string_attribute("Feasible Local Addresses", lines);
    log.set_attribute("Note", note);
  }
  if (record.socket) record.socket->finish_write();
}

// ---------------------------------------------------------------------------
// Certificates

communicator2::certificate_callback communicator2::make_certificate_async_callback(
    const stream_socket_options& chosen) {
  shared_ptr<const public_key_cryptography::pem::binary_data> presented = chosen.client_certificate;
  return certificate_callback([this, presented](certificate_async_operation operation) mutable {
    certificate_async(std::move(operation), presented);
  });
}

void communicator2::certificate_async(certificate_async_operation operation,
                                      shared_ptr<const public_key_cryptography::pem::binary_data> presented) {
  if (!operation.is_pending()) return;
  if (certificate_verifier_) {
    certificate_verifier_(std::move(operation));
    return;
  }
  const certificate_async_operation::info& details = operation.details();
  const bool accepted = verify_chain(details);
  shared_ptr<const public_key_cryptography::pem::binary_data> client_certificate;
  if (accepted && details.client_certificate_requested) {
    client_certificate = presented;
    if (!client_certificate && client_certificate_provider_) {
      client_certificate =
          client_certificate_provider_(details.remote_address.has_value() ? *details.remote_address : address{});
    }
  }
  operation.complete(accepted, std::move(client_certificate));
}

bool communicator2::verify_chain(const certificate_async_operation::info& details) {
  static const array<array<u8>> kNoChain;
  const array<array<u8>>& chain = details.certificate_chain ? *details.certificate_chain : kNoChain;
  const address remote = details.remote_address.has_value() ? *details.remote_address : address{};
  if (certificate_store_) {
    array<array_const_ref<u8>> views;
    for (const array<u8>& each : chain) views.push_back(each.ref());
    bool accepted = false;
    {
      hidden::critical_section::scope held(certificate_store_->lock);
      using public_key_cryptography::certificate_store;
      const certificate_store& store = certificate_store_->store;
      const certificate_store::store* anchors[] = {
          store.find_store(certificate_store::trusted_certificates),
          store.find_store(certificate_store::trusted_tls_server_certificates)};
      public_key_cryptography::x509::chain_verification request;
      request.target = &remote;
      request.received = views.ref();
      request.completion = &store;
      request.anchors = array_const_ref<const certificate_store::store*>(anchors, 2);
      request.at = time::parts::now();
      request.policy.min_rsa_modulus_bits = tls_options_.min_rsa_modulus_size_in_bits;
      accepted = public_key_cryptography::x509::verify_certificate_chain(request);
    }
    if (accepted) return true;
    return certificate_verification_failed_ ? certificate_verification_failed_(remote, chain) : false;
  }
  if (certificate_verification_failed_) return certificate_verification_failed_(remote, chain);
  // Neither a store nor a fallback verifier: nothing vouches for the chain.
  return certificate_fallback_ == certificate_fallback::accept_insecure;
}

// ---------------------------------------------------------------------------
// Platform hooks of the base: no platform.

bool communicator2::get_host_name(string&) {
  return false;
}

bool communicator2::get_dns_servers(array<address>&) {
  return false;
}

}  // namespace orv::network
