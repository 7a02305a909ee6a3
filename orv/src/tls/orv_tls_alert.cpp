/*
 * Gives a TLS alert its three forms: two bytes in a record, a readable text, and an error value.
 * The predicates decide which alerts count as failures for the sender or the receiver, and
 * alert_error() pairs a description with the domain whose code text is looked up in the name table
 * here.
 */
#include "orv_tls_alert.h"

#include "orv_array.h"
#include "orv_convert.h"
#include "orv_string.h"

namespace orv::protocol::tls {

namespace {

// The names of the descriptions, each with the blank before its number.
constexpr code_text_row kDescriptionNames[] = {
    {alert_description::close_notify, "Close Notify "},
    {alert_description::unexpected_message, "Unexpected Message "},
    {alert_description::bad_record_mac, "Bad Record MAC "},
    {alert_description::decryption_failed, "Decryption Failed "},
    {alert_description::record_overflow, "Record Overflow "},
    {alert_description::decompression_failure, "Decompression Failure "},
    {alert_description::handshake_failure, "Handshake Failure "},
    {alert_description::no_certificate, "No Certificate "},
    {alert_description::bad_certificate, "Bad Certificate "},
    {alert_description::unsupported_certificate, "Unsupported Certificate "},
    {alert_description::certificate_revoked, "Certificate Revoked "},
    {alert_description::certificate_expired, "Certificate Expired "},
    {alert_description::certificate_unknown, "Certificate Unknown "},
    {alert_description::illegal_parameter, "Illegal Parameter "},
    {alert_description::unknown_ca, "Unknown CA "},
    {alert_description::access_denied, "Access Denied "},
    {alert_description::decode_error, "Decode Error "},
    {alert_description::decrypt_error, "Decrypt Error "},
    {alert_description::export_restriction, "Export Restriction "},
    {alert_description::protocol_version, "Protocol Version "},
    {alert_description::insufficient_security, "Insufficient Security "},
    {alert_description::internal_error, "Internal Error "},
    {alert_description::user_canceled, "User Canceled "},
    {alert_description::no_renegotiation, "No Renegotiation "},
    {alert_description::unsupported_extension, "Unsupported Extension "},
    {alert_description::no_application_protocol, "No Application Protocol "},
};

// The range check has to come before the cast to u8: 40 gives "Handshake Failure (40)", but a cast
// of 296 would also yield 40 and borrow that name, where this gives "(296)".
string& description_code_text(string& out, i32 code) {
  if (code >= 0 && code <= 255) return out.append(alert_description_text(static_cast<u8>(code)));
  // Not a description byte (no sender records one): only the number.
  const orv::hidden::decimal_buffer digits(code);
  return out.append("(").append(digits.ref()).append(")");
}

// constinit demands constant initialization, so domain() can be used even from another file's
// static initializers.
constinit orv::hidden::immortal<alert_description::_domain> g_domain{"TLS-ALERT", description_code_text};

}  // namespace

const error_domain& alert_description::domain() noexcept {
  return g_domain.value;
}

// The longest result now is "No Application Protocol (120)" with 29 characters; a longer name in
// the table must be weighed against the capacity of 32.
fixed_text<32> alert_description_text(u8 description) noexcept {
  fixed_text<32> text;
  text.append(find_code_text(kDescriptionNames, description, ""));
  text.append_parenthesised(description);
  return text;
}

error_value alert_error(u8 description) noexcept {
  return {description, &alert_description::domain()};
}

// Both fields count: a close_notify sent at level fatal is still an error, and so is a warning
// such as no_renegotiation.
bool is_error_when_sent(const alert& sent) noexcept {
  return !(sent.level == alert::warning && sent.description == alert_description::close_notify);
}

// Compares with warning and not with fatal, so a level outside the two known ones, such as 0 or 3,
// is an error too.
bool is_error_when_received(const alert& received) noexcept {
  return received.level != alert::warning;
}

bool read_alert(array_const_ref<u8> body, alert& out) noexcept {
  if (body.size() != 2) return false;
  out.level = body[0];
  out.description = body[1];
  return true;
}

// Adds to what `out` already holds, and returns the same array for chaining.
array<u8>& write_alert(const alert& value, array<u8>& out) {
  const u8 bytes[2] = {value.level, value.description};
  out.append(bytes, 2);
  return out;
}

}  // namespace orv::protocol::tls
