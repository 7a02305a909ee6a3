// orv_tls_alert.h: TLS and DTLS alerts (RFC 5246 section 7.2, RFC 7301
// section 3.2) and the "TLS-ALERT" error domain.
// An alert is two bytes {level, description}, carried in a record of content
// type alert. Every alert that ends a connection is recorded as an error
// value {code = description byte, domain = "TLS-ALERT"}: an alert sent,
// unless it is the warning close_notify, and an alert received that is not a
// warning. The code text of such an error is the description's name with a
// trailing blank, then the number in parentheses: "Handshake Failure (40)";
// a description without a name gives only "(99)".
// Thread: thread-safe (the domain is stateless and lives until exit).
// Errors: none; read_alert() says false for a malformed body.
#pragma once

#include "orv_array_ref.h"
#include "orv_error.h"
#include "orv_tls_protocol.h"
#include "orv_types.h"

namespace orv::protocol::tls {

struct alert {
  enum level_byte : u8 { warning = 1, fatal = 2 };

  // {255, 255} stands for no alert (the last received or pending alert of a
  // client that has none).
  u8 level = 255;
  u8 description = 255;

  bool is_none() const noexcept { return level == 255 && description == 255; }
  friend constexpr bool operator==(const alert&, const alert&) = default;
};

struct alert_description {
  enum value : u8 {
    close_notify = 0,
    unexpected_message = 10,
    bad_record_mac = 20,
    decryption_failed = 21,
    record_overflow = 22,
    decompression_failure = 30,
    handshake_failure = 40,
    no_certificate = 41,
    bad_certificate = 42,
    unsupported_certificate = 43,
    certificate_revoked = 44,
    certificate_expired = 45,
    certificate_unknown = 46,
    illegal_parameter = 47,
    unknown_ca = 48,
    access_denied = 49,
    decode_error = 50,
    decrypt_error = 51,
    export_restriction = 60,
    protocol_version = 70,
    insufficient_security = 71,
    internal_error = 80,
    user_canceled = 90,
    no_renegotiation = 100,
    unsupported_extension = 110,
    no_application_protocol = 120,
  };

  // Name "TLS-ALERT"; the code text is alert_description_text(code).
  using _domain = data_error_domain;

  static const error_domain& domain() noexcept;
};

// The description's name with its trailing blank, "(", the number and ")".
[[nodiscard]] fixed_text<32> alert_description_text(u8 description) noexcept;

// The error value that records an alert of this description.
[[nodiscard]] error_value alert_error(u8 description) noexcept;

// Whether an alert ends the connection with an error on the side that sends
// it (all but the warning close_notify) and on the side that receives it
// (all but warnings).
[[nodiscard]] bool is_error_when_sent(const alert& sent) noexcept;
[[nodiscard]] bool is_error_when_received(const alert& received) noexcept;

// The alert of a record body: exactly two bytes, level then description;
// neither is compared with the known values. False, `out` untouched, for
// any other length.
[[nodiscard]] bool read_alert(array_const_ref<u8> body, alert& out) noexcept;

// Appends the two bytes of the alert.
array<u8>& write_alert(const alert& value, array<u8>& out);

}  // namespace orv::protocol::tls
