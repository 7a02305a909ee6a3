#include "orv_net_sip_layer_targets.h"

#include "orv_sip_tree.h"

namespace orv::network::sip::layer {

namespace {

bool has_service(const dns::naptr::record& record, string_const_ref service) noexcept {
  for (const string& s : record.resolution_services) {
    if (string::equals_nocase(s, service)) return true;
  }
  return false;
}

// The transport of a NAPTR record, or an empty text when it is unusable.
string_const_ref naptr_transport(const dns::naptr::record& record) noexcept {
  if (!record.regexp.empty()) return {};
  if (string::equals_nocase(record.protocol, "SIP")) {
    if (has_service(record, "D2U")) return "udp";
    if (has_service(record, "D2T")) return "tcp";
    return {};
  }
  if (string::equals_nocase(record.protocol, "SIPS") && has_service(record, "D2T")) return "tls";
  return {};
}

}  // namespace

bool is_sips_uri(string_const_ref uri) noexcept { return string::equals_nocase(uri.sub(0, 5), "sips:"); }

void append_best_effort_targets(host_transports_entry& list, string_const_ref uri) {
  if (is_sips_uri(uri)) {
    list.choices.push_back(transport_target{"tls", {}});
    return;
  }
  for (const char* transport : {"udp", "tcp", "tls+sip:"}) list.choices.push_back(transport_target{transport, {}});
}

i64 append_naptr_targets(host_transports_entry& list, array_const_ref<dns::naptr::record> records) {
  i64 shortest_ttl = -1;
  for (const dns::naptr::record& record : records) {
    const string_const_ref transport = naptr_transport(record);
    if (transport.empty()) continue;
    // RFC 3263 section 4.1: a SIPS URI is only reached over TLS.
    if (list.secure && transport != string_const_ref("tls")) continue;
    list.choices.push_back(transport_target{transport, record.replacement});
    if (record.ttl >= 0 && (shortest_ttl < 0 || record.ttl < shortest_ttl)) shortest_ttl = record.ttl;
  }
  return shortest_ttl;
}

string naptr_log_lines(array_const_ref<dns::naptr::record> records) {
  string out;
  for (const dns::naptr::record& record : records) {
    out.append("\n").append(record.protocol);
    for (const string& service : record.resolution_services) out.append("+").append(service);
    out.append(": ").append(record.replacement);
  }
  return out;
}

void apply_transport_choice(const host_transports_entry& list, xml::tree& request) {
  const interned_names& n = interned_names::get();
  const transport_target& target = list.choices[static_cast<i32>(list.current)];
  attribute(request.attributes, n.transport).value = target.transport;
  const i32 at = request.attributes.find_index(n.dns_srv_name);
  if (!target.srv_name.empty()) {
    attribute(request.attributes, n.dns_srv_name).value = target.srv_name;
  } else if (at < request.attributes.size()) {
    request.attributes.erase(at);
  }
}

}  // namespace orv::network::sip::layer
