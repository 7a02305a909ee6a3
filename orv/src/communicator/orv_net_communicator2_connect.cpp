// orv_net_communicator2_connect.cpp: socket chains and connecting by address
// or host name; see orv_net_communicator2.h.
//
// A record's chain, outermost first ([ ] when asked for):
//   stream, security 2   [buffered] -> [socks4] -> tcp
//   stream, security 3   [buffered] -> tls -> [socks4] -> tcp
//   stream, security 1   tls (handshake deferred) -> [buffered] -> [socks4] -> tcp
//   datagram, security 2 udp
// socks4 is there when the proxy is enabled and the options allow it; the
// proxy then gets the host name unresolved (no look-up here).
//
// The attempt loop of one record (connect_next, run again whenever the
// chain ends in 6 or 7 while the owner's connect callback waits):
//   - the A answers are tried in order, each on every feasible local
//     address; AAAA is asked only when there was no A answer or every IPv4
//     address failed; then the AAAA answers in order;
//   - an attempt is followed by another only when it failed with an
//     "ORV-SOCKET" error 3, 4, 7 or 8 (bad certificate, cannot connect, host
//     or network unreachable) or the interface constraint ruled it out; any
//     other end (a reset, a security level refused) ends the loop;
//   - each new attempt gets a fresh chain; the first failed chain is kept,
//     so that when every attempt failed the owner sees its state and errors.
// The communicator sets no time limit: a hanging attempt ends by the TCP
// adapter's connect timer (ORV-SOCKET 4), and the next address is tried.
#include "orv_incident.h"
#include "orv_net_buffered_socket.h"
#include "orv_net_communicator2.h"
#include "orv_net_socket_error.h"
#include "orv_net_socks4_socket.h"

namespace orv::network {
namespace {

bool is_unspecified(const address& local) noexcept {
  return local.ipv4 == 0 && !local.has_ipv6() && local.port == 0;
}

// The errors after which another address is worth a try.
bool allows_another_attempt(network::socket& failed) {
  error_stack found;
  failed.errors(found);
  for (const error_stack::entry& entry : found.entries()) {
    if (entry.domain != &socket_error::domain()) continue;
    switch (entry.code) {
      case socket_error::bad_server_certificate:
      case socket_error::cannot_connect:
      case socket_error::host_unreachable:
      case socket_error::network_unreachable:
        return true;
      default:
        break;
    }
  }
  return false;
}

template <class Record>
void append_answer_lines(string& out, const array<Record>* answers) {
  if (answers == nullptr || answers->empty()) {
    out.append("-");
    return;
  }
  for (i32 i = 0; i < answers->size(); ++i) {
    if (i > 0) out.append("\n");
    address shown;
    if constexpr (std::is_same_v<Record, dns::a::record>) {
      shown.ipv4 = (*answers)[i].address;
    } else {
      for (i32 g = 0; g < 8; ++g) shown.ipv6[g] = (*answers)[i].address[g];
    }
    shown.format(out);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Chains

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
    if (socks4_proxy_.enabled != 0 && !chosen.no_proxy) {
      chain = make_auto<socks4_socket>(
          socks4_socket::a_query([this](auto_ptr<dns::request> question, socks4_socket::a_answer done) {
            return dns_query_a(std::move(question), std::move(done));
          }),
          std::move(chain), socks4_proxy_.proxy, socks4_proxy_.user_id);
      record.no_name_lookup = true;
    }
    const bool tls = chosen.security != stream_socket_options::security_plain;
    const bool deferred = chosen.security == stream_socket_options::security_tls_deferred;
    // A deferred handshake starts on a connection that already carried
    // plaintext (STARTTLS): the buffer sits below TLS so that what was
    // written before the switch leaves first.
    if (chosen.buffered && deferred) chain = make_auto<buffered_socket>(std::move(chain));
    if (tls) {
      tls_socket::settings tls_settings{
          tls_socket::make_client_options(chosen.tls_options ? *chosen.tls_options : tls_options_),
          make_certificate_async_callback(chosen), deferred};
      tls_settings.send_server_name = !chosen.omit_server_name;
      chain = make_auto<tls_socket>(std::move(chain), std::move(tls_settings));
    }
    if (chosen.buffered && !deferred) chain = make_auto<buffered_socket>(std::move(chain));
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

// ---------------------------------------------------------------------------
// Connecting

bool communicator2::connect(i32 id, const address& remote, callback<void(int)> done) {
  if (auto log = incident::debug(ORV_HERE)) {
    log.append_message("orv::network::communicator2::connect");
    log.set_int_attribute("Socket Id", id);
    incident::set_address_attribute(log, "Remote Address", remote);
  }
  const i32 slot = find_slot(id);
  if (slot < 0) return false;
  common_socket_info& record = *sockets_[slot];
  if (chain_state(record) != socket_state_not_connected || record.lookup) return false;
  record.connect_notifier.set_pending(make_auto<notify_message>(std::move(done), id, ORV_HERE));
  record.remote_address = remote;
  if (remote.ipv4 == 0 && !remote.has_ipv6() && !record.no_name_lookup) {
    record.a_queried = true;
    record.lookup =
        dns_query_a(make_auto<dns::request>(dns::request{stable_string(remote.host_name), static_cast<u64>(id)}),
                    dns_callback<dns::a::record>(this, &communicator2::dns_a_complete));
    if (auto log = incident::debug(ORV_HERE)) {
      log.append_message("\nQuerying DNS A record.");
      log.set_int_attribute("Socket Id", id);
      log.set_attribute("Host Name", remote.host_name);
    }
    return static_cast<bool>(record.lookup);
  }
  if (!connect_allowed()) return false;
  connect_next(slot);
  return true;
}

void communicator2::dns_a_complete(auto_ptr<dns::request> question, auto_ptr<array<dns::a::record>> answers) {
  const i32 id = static_cast<i32>(question->context);
  if (auto log = incident::debug(ORV_HERE)) {
    log.append_message("orv::network::communicator2::dns_a_complete");
    log.set_int_attribute("Socket Id", id);
    log.set_attribute("Host Name", question->name);
    string lines;
    append_answer_lines(lines, answers.get());
    log.set_string_attribute("IPv4 Addresses", lines);
  }
  const i32 slot = find_slot(id);
  if (slot < 0) return;
  common_socket_info& record = *sockets_[slot];
  if (chain_state(record) != socket_state_not_connected) return;
  record.ipv4_answers = std::move(answers);
  if (!record.ipv4_answers || record.ipv4_answers->empty()) {
    record.aaaa_queried = true;
    record.lookup =
        dns_query_aaaa(std::move(question), dns_callback<dns::aaaa::record>(this, &communicator2::dns_aaaa_complete));
    if (record.lookup) {
      if (auto log = incident::debug(ORV_HERE)) {
        log.append_message("\nQuerying DNS AAAA record.");
        log.set_int_attribute("Socket Id", id);
        log.set_attribute("Host Name", record.remote_address.host_name);
      }
      return;
    }
  } else {
    record.remote_address.ipv4 = (*record.ipv4_answers)[0].address;
  }
  connect_next(slot);
}

void communicator2::dns_aaaa_complete(auto_ptr<dns::request> question, auto_ptr<array<dns::aaaa::record>> answers) {
  const i32 id = static_cast<i32>(question->context);
  if (auto log = incident::debug(ORV_HERE)) {
    log.append_message("orv::network::communicator2::dns_aaaa_complete");
    log.set_int_attribute("Socket Id", id);
    log.set_attribute("Host Name", question->name);
    string lines;
    append_answer_lines(lines, answers.get());
    log.set_string_attribute("IPv6 Addresses", lines);
  }
  const i32 slot = find_slot(id);
  if (slot < 0) return;
  common_socket_info& record = *sockets_[slot];
  if (chain_state(record) != socket_state_not_connected) return;
  record.ipv6_answers = std::move(answers);
  record.remote_address.ipv4 = 0;
  if (record.ipv6_answers && !record.ipv6_answers->empty()) {
    for (i32 g = 0; g < 8; ++g) record.remote_address.ipv6[g] = (*record.ipv6_answers)[0].address[g];
  }
  connect_next(slot);
}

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
  while (true) {
    if (chain_state(record) == socket_state_not_connected && apply_interface_constraint(record)) {
      connect_socket_without_constraint_check(record);
      return true;
    }
    if (!record.constraint_violated && !(record.socket && allows_another_attempt(*record.socket))) return false;
    // The same address from the next feasible local address.
    if (record.feasible_local_addresses.size() > 1) {
      if (!fresh_socket(record, slot)) return false;
      record.feasible_local_addresses.erase(0, 1);
      connect_socket_without_constraint_check(record);
      return true;
    }
    // The next address of the current family.
    bool next_ipv4 = false;
    bool next_ipv6 = false;
    if (record.a_queried && record.ipv4_answers && !record.ipv4_answers->empty()) {
      record.ipv4_answers->erase(0, 1);
      next_ipv4 = !record.ipv4_answers->empty();
    } else if (record.aaaa_queried && record.ipv6_answers && !record.ipv6_answers->empty()) {
      record.ipv6_answers->erase(0, 1);
      next_ipv6 = !record.ipv6_answers->empty();
    }
    if (!next_ipv4 && !next_ipv6) {
      // Every IPv4 address failed: only now ask for IPv6 ones.
      if (!record.a_queried || record.aaaa_queried) return false;
      if (!fresh_socket(record, slot)) return false;
      record.aaaa_queried = true;
      record.lookup = dns_query_aaaa(make_auto<dns::request>(dns::request{
                                         stable_string(record.remote_address.host_name), static_cast<u64>(record.id)}),
                                     dns_callback<dns::aaaa::record>(this, &communicator2::dns_aaaa_complete));
      if (auto log = incident::debug(ORV_HERE)) {
        log.append_message("orv::network::communicator2::connect_socket");
        log.append_message("\nQuerying DNS AAAA record.");
        log.set_int_attribute("Socket Id", record.id);
        log.set_attribute("Host Name", record.remote_address.host_name);
      }
      record.constraint_violated = false;
      return true;
    }
    if (!fresh_socket(record, slot)) return false;
    if (next_ipv4) {
      record.remote_address.ipv4 = (*record.ipv4_answers)[0].address;
    } else {
      for (i32 g = 0; g < 8; ++g) record.remote_address.ipv6[g] = (*record.ipv6_answers)[0].address[g];
    }
    record.constraint_violated = false;
  }
}

bool communicator2::fresh_socket(common_socket_info& record, i32 slot) {
  if (chain_state(record) == socket_state_not_connected) return true;
  if (!record.first_failed_socket) record.first_failed_socket = std::move(record.socket);
  return build_chain(record, slot) && chain_state(record) == socket_state_not_connected;
}

void communicator2::connect_socket_without_constraint_check(common_socket_info& record) {
  const address local = record.feasible_local_addresses.empty() ? address{} : record.feasible_local_addresses[0];
  if (auto log = incident::debug(ORV_HERE)) {
    log.append_message("orv::network::communicator2::connect_socket_without_constraint_check");
    log.append_message("\nConnecting socket.");
    log.set_int_attribute("Socket Id", record.id);
    incident::set_address_attribute(log, "Desired Local Address", record.desired_local_address);
    incident::set_address_attribute(log, "Feasible Local Address", local);
    incident::set_address_attribute(log, "Remote Address", record.remote_address);
  }
  if (!is_unspecified(local)) record.socket->set_connect_parameters(local);
  record.socket->connect(record.remote_address);
}

}  // namespace orv::network
