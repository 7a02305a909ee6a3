#include "orv_tls_alert.h"

#include "orv_array.h"
#include "orv_convert.h"
#include "orv_string.h"

namespace orv::protocol::tls {

namespace {

constinit orv::hidden::immortal<alert_description::_domain> g_domain;

const char* description_name(u8 description) noexcept {
  switch (description) {
    case alert_description::close_notify:
      return "Close Notify ";
    case alert_description::unexpected_message:
      return "Unexpected Message ";
    case alert_description::bad_record_mac:
      return "Bad Record MAC ";
    case alert_description::decryption_failed:
      return "Decryption Failed ";
    case alert_description::record_overflow:
      return "Record Overflow ";
    case alert_description::decompression_failure:
      return "Decompression Failure ";
    case alert_description::handshake_failure:
      return "Handshake Failure ";
    case alert_description::no_certificate:
      return "No Certificate ";
    case alert_description::bad_certificate:
      return "Bad Certificate ";
    case alert_description::unsupported_certificate:
      return "Unsupported Certificate ";
    case alert_description::certificate_revoked:
      return "Certificate Revoked ";
    case alert_description::certificate_expired:
      return "Certificate Expired ";
    case alert_description::certificate_unknown:
      return "Certificate Unknown ";
    case alert_description::illegal_parameter:
      return "Illegal Parameter ";
    case alert_description::unknown_ca:
      return "Unknown CA ";
    case alert_description::access_denied:
      return "Access Denied ";
    case alert_description::decode_error:
      return "Decode Error ";
    case alert_description::decrypt_error:
      return "Decrypt Error ";
    case alert_description::export_restriction:
      return "Export Restriction ";
    case alert_description::protocol_version:
      return "Protocol Version ";
    case alert_description::insufficient_security:
      return "Insufficient Security ";
    case alert_description::internal_error:
      return "Internal Error ";
    case alert_description::user_canceled:
      return "User Canceled ";
    case alert_description::no_renegotiation:
      return "No Renegotiation ";
    case alert_description::unsupported_extension:
      return "Unsupported Extension ";
    case alert_description::no_application_protocol:
      return "No Application Protocol ";
    default:
      return "";
  }
}

}  // namespace

string_const_ref alert_description::_domain::name() const noexcept {
  return "TLS-ALERT";
}

string& alert_description::_domain::code_text(string& out, i32 code) const {
  if (code >= 0 && code <= 255) return out.append(alert_description_text(static_cast<u8>(code)));
  // Not a description byte (no sender records one): only the number.
  const orv::hidden::decimal_buffer digits(code);
  return out.append("(").append(digits.ref()).append(")");
}

const error_domain& alert_description::domain() noexcept {
  return g_domain.value;
}

fixed_text<32> alert_description_text(u8 description) noexcept {
  fixed_text<32> text;
  text.append(description_name(description));
  text.append_parenthesised(description);
  return text;
}

error_value alert_error(u8 description) noexcept {
  return {description, &alert_description::domain()};
}

bool is_error_when_sent(const alert& sent) noexcept {
  return !(sent.level == alert::warning && sent.description == alert_description::close_notify);
}

bool is_error_when_received(const alert& received) noexcept {
  return received.level != alert::warning;
}

bool read_alert(array_const_ref<u8> body, alert& out) noexcept {
  if (body.size() != 2) return false;
  out.level = body[0];
  out.description = body[1];
  return true;
}

array<u8>& write_alert(const alert& value, array<u8>& out) {
  const u8 bytes[2] = {value.level, value.description};
  out.append(bytes, 2);
  return out;
}

}  // namespace orv::protocol::tls
