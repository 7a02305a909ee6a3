// orv_net_socket_error.h: the words the socket layer reports with: the
// "ORV-SOCKET" error domain and its codes, the names of socket states and
// socket protocols as they appear in logs, and the names of TLS versions.
//
// A failed socket keeps an error stack whose first entry is an "ORV-SOCKET"
// error when the system's error number has a meaning callers act on
// (to_socket_error in orv_net_system_socket.h), followed by the system's own
// error ("POSIX" domain, errno) naming the failed call.
// Texts of values outside a table are "!!!".
// Thread: constant tables and a stateless domain; callable from any thread.
// Errors: none beyond string growth.
#pragma once

#include "orv_array_ref.h"
#include "orv_error.h"
#include "orv_string.h"
#include "orv_types.h"

namespace orv::network {

// The entry of `names` at `value`; "!!!" past its end. Every name table of
// the socket layer prints this way.
string_const_ref name_in(array_const_ref<const char*> names, u32 value) noexcept;

struct socket_error {
  enum code : i32 {
    general = 0,
    address_in_use = 1,
    address_not_available = 2,
    bad_server_certificate = 3,
    cannot_connect = 4,
    connection_reset = 5,
    host_name_not_found = 6,
    host_unreachable = 7,
    network_unreachable = 8,
    unacceptable_security_level = 9,
    unsatisfiable_interface_constraint = 10,
  };

  // "ORV-SOCKET"; code texts "General", "Address In Use", ...
  using _domain = data_error_domain;

  static const error_domain& domain() noexcept;
  static error_value make(i32 code) noexcept { return error_value{code, &domain()}; }
};

// The state of a socket in the communicator, logged under "Socket State".
enum socket_state : u32 {
  socket_state_invalid = 0,
  socket_state_not_connected = 1,
  socket_state_looking_up = 2,
  socket_state_connecting = 3,
  socket_state_connected = 4,
  socket_state_disconnecting = 5,
  socket_state_disconnected = 6,
  socket_state_error = 7,
};
// "Invalid", "Not Connected", "Looking Up", "Connecting", "Connected",
// "Disconnecting", "Disconnected", "Error".
string_const_ref socket_state_name(u32 state) noexcept;

namespace low_latency {

// Logged under "Desired Socket Protocol".
enum datagram_protocol : u32 { datagram_unspecified = 0, datagram_icmp = 1, datagram_udp = 2 };
enum stream_protocol : u32 { stream_unspecified = 0, stream_sasl = 1, stream_tcp = 2, stream_tls = 3 };
// "Unspecified", "ICMP", "UDP".
string_const_ref datagram_protocol_name(u32 protocol) noexcept;
// "Unspecified", "SASL", "TCP", "TLS".
string_const_ref stream_protocol_name(u32 protocol) noexcept;

}  // namespace low_latency

// A TLS protocol version as on the wire: TLS 1.0 is {3, 1}, 1.2 is {3, 3}.
struct tls_version {
  u8 major = 3;
  u8 minor = 1;

  bool operator==(const tls_version&) const noexcept = default;
};
// "TLS 1.0", "TLS 1.1", "TLS 1.2"; "!!!" for any other version.
string_const_ref tls_version_name(tls_version version) noexcept;
// "%{d}.%{d}" of major - 2 and minor - 1: {3, 1} gives "1.0", {3, 3} "1.2".
string tls_version_text(tls_version version);

}  // namespace orv::network
