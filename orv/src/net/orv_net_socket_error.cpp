/*
 * Turns the socket layer's numbers into text for logs and error stacks. State and protocol names
 * come from tables indexed by the value itself and read through one bounds-checked lookup, while
 * socket error codes are listed with their texts in rows that a constant-initialised domain object
 * refers to. TLS versions are handled apart: one function knows three named versions, the other
 * computes its text from the two bytes.
 */
#include "orv_net_socket_error.h"

#include "orv_format.h"

namespace orv::network {
namespace {

constexpr code_text_row kSocketTexts[] = {
    {socket_error::general, "General"},
    {socket_error::address_in_use, "Address In Use"},
    {socket_error::address_not_available, "Address Not Available"},
    {socket_error::bad_server_certificate, "Bad Server Certificate"},
    {socket_error::cannot_connect, "Cannot Connect"},
    {socket_error::connection_reset, "Connection Reset"},
    {socket_error::host_name_not_found, "Host Name Not Found"},
    {socket_error::host_unreachable, "Host Unreachable"},
    {socket_error::network_unreachable, "Network Unreachable"},
    {socket_error::unacceptable_security_level, "Unacceptable Security Level"},
    {socket_error::unsatisfiable_interface_constraint, "Unsatisfiable Interface Constraint"},
};
constinit hidden::immortal<socket_error::_domain> g_socket_domain{"ORV-SOCKET", kSocketTexts};

}  // namespace

string_const_ref name_in(array_const_ref<const char*> names, u32 value) noexcept {
  // The test is made on the unsigned value, before the cast to a signed index: 0xFFFFFFFF would
  // become -1, but fails here and gives "!!!".
  return value < static_cast<u32>(names.size()) ? string_const_ref(names[static_cast<i32>(value)])
                                                : string_const_ref("!!!");
}

const error_domain& socket_error::domain() noexcept {
  return g_socket_domain.value;
}

string_const_ref socket_state_name(u32 state) noexcept {
  // The position is the state number, so entry 4 must stay "Connected"; a name inserted in the
  // middle shifts those after it.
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
  // Both bytes fold into one decimal number: {3, 3} gives 33, and {3, 4} gives 34, which has no
  // name here.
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
  // There is no range check: {3, 4} prints "1.3" although tls_version_name() has no name for it.
  text.append_format("%{d}.%{d}", static_cast<i32>(version.major) - 2, static_cast<i32>(version.minor) - 1);
  return text;
}

}  // namespace orv::network
