#include "orv_net_socket_error.h"

#include "orv_format.h"

namespace orv::network {
namespace {

constinit hidden::immortal<socket_error::_domain> g_socket_domain;

}  // namespace

string_const_ref name_in(array_const_ref<const char*> names, u32 value) noexcept {
  return value < static_cast<u32>(names.size()) ? string_const_ref(names[static_cast<i32>(value)])
                                                : string_const_ref("!!!");
}

string_const_ref socket_error::_domain::name() const noexcept {
  return "ORV-SOCKET";
}

string& socket_error::_domain::code_text(string& out, i32 code) const {
  static constexpr const char* kTexts[] = {
      "General",           "Address In Use",     "Address Not Available", "Bad Server Certificate",
      "Cannot Connect",    "Connection Reset",   "Host Name Not Found",   "Host Unreachable",
      "Network Unreachable", "Unacceptable Security Level", "Unsatisfiable Interface Constraint",
  };
  return out.append(name_in(kTexts, static_cast<u32>(code)));
}

const error_domain& socket_error::domain() noexcept {
  return g_socket_domain.value;
}

string_const_ref socket_state_name(u32 state) noexcept {
  static constexpr const char* kNames[] = {
      "Invalid", "Not Connected", "Looking Up", "Connecting", "Connected", "Disconnecting", "Disconnected", "Error",
  };
  return name_in(kNames, state);
}

namespace low_latency {

string_const_ref datagram_protocol_name(u32 protocol) noexcept {
  static constexpr const char* kNames[] = {"Unspecified", "ICMP", "UDP"};
  return name_in(kNames, protocol);
}

string_const_ref stream_protocol_name(u32 protocol) noexcept {
  static constexpr const char* kNames[] = {"Unspecified", "SASL", "TCP", "TLS"};
  return name_in(kNames, protocol);
}

}  // namespace low_latency

string_const_ref tls_version_name(tls_version version) noexcept {
  switch (version.major * 10 + version.minor) {
    case 31:
      return "TLS 1.0";
    case 32:
      return "TLS 1.1";
    case 33:
      return "TLS 1.2";
    default:
      return "!!!";
  }
}

string tls_version_text(tls_version version) {
  string text;
  text.append_format("%{d}.%{d}", static_cast<i32>(version.major) - 2, static_cast<i32>(version.minor) - 1);
  return text;
}

}  // namespace orv::network
