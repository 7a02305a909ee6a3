// orv_net_communicator2_connect.cpp: socket chains and connecting; see
// orv_net_communicator2.h. This first form builds plain chains (TCP, UDP
// and TLS over TCP) and makes one attempt: to a literal address, or to the
// first A answer of a host name. The attempt loop over every answer, IPv4
// first, comes with the SOCKS4 and buffered links.
#include "orv_incident.h"
#include "orv_net_communicator2.h"
#include "orv_net_socket_error.h"

namespace orv::network {

bool communicator2::build_chain(common_socket_info& record, i32 slot) {
  record.socket.reset();
  auto_ptr<network::socket> chain;
  if (stream_socket_info* stream = record.as_stream()) {
    const stream_socket_options& chosen = stream->options;
    if (chosen.security < stream_socket_options::security_tls_deferred ||
        chosen.security > stream_socket_options::security_tls) {
      return false;
    }
    low_latency::stream_options adapter;
    adapter.traffic_class = chosen.traffic_class;
    adapter.protocol = chosen.protocol;
    chain = make_auto<tcp_socket>(*engine_, adapter, dispatcher_, socket_group);
    if (chosen.security != stream_socket_options::security_plain) {
      tls_socket::settings tls;
      tls.check_certificate = make_certificate_async_callback(chosen);
      tls.start_inactive = chosen.security == stream_socket_options::security_tls_deferred;
      chain = make_auto<tls_socket>(std::move(chain), std::move(tls));
    }
  } else if (datagram_socket_info* datagram = record.as_datagram()) {
    if (datagram->options.security != stream_socket_options::security_plain) return false;
    low_latency::datagram_options adapter;
    adapter.traffic_class = datagram->options.traffic_class;
    adapter.protocol = datagram->options.protocol;
    adapter.fail_on_error = datagram->options.fail_on_error;
    chain = make_auto<udp_socket>(*engine_, adapter, dispatcher_, socket_group);
  } else {
    return false;
  }
  if (chain->create(callback<void(int)>(this, &communicator2::socket_state_changed), slot) !=
      network::socket::create_result::success) {
    return false;
  }
  record.socket = std::move(chain);
  return true;
}

bool communicator2::connect(i32 id, const address& remote, callback<void(int)> done) {
  const i32 slot = find_slot(id);
  if (slot < 0) return false;
  common_socket_info& record = *sockets_[slot];
  if (chain_state(record) != socket_state_not_connected || record.lookup) return false;
  record.connect_notifier.set_pending(make_auto<notify_message>(std::move(done), id, ORV_HERE));
  record.remote_address = remote;
  if (remote.ipv4 == 0 && is_unspecified_ipv6(remote.ipv6) && !record.no_name_lookup) {
    record.a_queried = true;
    auto_ptr<dns::request> question = make_auto<dns::request>();
    question->name = stable_string(remote.host_name.ref());
    question->context = static_cast<u64>(id);
    record.lookup =
        dns_query_a(std::move(question), dns_callback<dns::a::record>(this, &communicator2::dns_a_complete));
    return static_cast<bool>(record.lookup);
  }
  if (!connect_allowed()) return false;
  connect_next(slot);
  return true;
}

void communicator2::dns_a_complete(auto_ptr<dns::request> question, auto_ptr<array<dns::a::record>> answers) {
  const i32 slot = find_slot(static_cast<i32>(question->context));
  if (slot < 0) return;
  common_socket_info& record = *sockets_[slot];
  if (chain_state(record) != socket_state_not_connected) return;
  if (answers && !answers->empty()) record.remote_address.ipv4 = (*answers)[0].address;
  record.ipv4_answers = std::move(answers);
  connect_next(slot);
}

void communicator2::dns_aaaa_complete(auto_ptr<dns::request>, auto_ptr<array<dns::aaaa::record>>) {}

void communicator2::connect_next(i32 slot) {
  if (connect_socket(slot)) return;
  common_socket_info& record = *sockets_[slot];
  if (record.first_failed_socket) record.socket = std::move(record.first_failed_socket);
  record.connect_notifier.post();
  record.read_notifier.cancel();
  record.write_notifier.cancel();
}

bool communicator2::connect_socket(i32 slot) {
  common_socket_info& record = *sockets_[slot];
  if (chain_state(record) != socket_state_not_connected) return false;
  if (!apply_interface_constraint(record)) return false;
  connect_socket_without_constraint_check(record);
  return true;
}

bool communicator2::fresh_socket(common_socket_info& record, i32 slot) {
  if (chain_state(record) == socket_state_not_connected) return true;
  if (!record.first_failed_socket) record.first_failed_socket = std::move(record.socket);
  return build_chain(record, slot) && chain_state(record) == socket_state_not_connected;
}

void communicator2::connect_socket_without_constraint_check(common_socket_info& record) {
  const address local = record.feasible_local_addresses.empty() ? address{} : record.feasible_local_addresses[0];
  if (local.ipv4 != 0 || !is_unspecified_ipv6(local.ipv6) || local.port != 0) {
    record.socket->set_connect_parameters(local);
  }
  record.socket->connect(record.remote_address);
}

}  // namespace orv::network
