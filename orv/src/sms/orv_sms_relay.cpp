#include "orv_sms_relay.h"

#include <utility>

namespace orv::protocol::umts_sms {
namespace {

// The RP-User-Data information element identifier (TS 24.011 clause 8.2.5.3)
// of RP-ACK and RP-ERROR.
constexpr u8 kUserDataElement = 0x41;

void append_user_data_element(array<u8>& out, const array<u8>& user_data) {
  if (user_data.empty()) return;
  out.push_back(kUserDataElement);
  out.push_back(static_cast<u8>(user_data.size()));
  out.append(user_data);
}

}  // namespace

bool read_rp_message_type(byte_view input, u8& type) noexcept {
  if (input.empty()) return false;
  type = static_cast<u8>(input[0] & 7);
  return true;
}

bool read_rp_data(rp_data& out, byte_view& input, byte_view* rest, string_const_ref& error) {
  error = "MT Data: Unexpected end of data.";
  if (input.empty()) return false;
  error = "MT Data: Not an MT Data message.";
  if ((input[0] & 7) != rp_data_to_terminal) return false;
  error = "MT Data: Unexpected end of data.";
  if (input.size() < 2) return false;
  rp_data parsed;
  parsed.message_reference = input[1];
  input = input.sub(2);
  if (!read_address(parsed.address, length_rule::octets, input, nullptr, error)) return false;
  error = "MT Data: Unexpected end of data.";
  if (input.empty()) return false;
  error = "MT Data: Unexpected destination address length (not 0).";
  if (input[0] != 0) return false;
  input = input.sub(1);
  error = "MT Data: Unexpected end of data.";
  if (input.empty()) return false;
  const i32 length = input[0];
  error = "MT Data: Invalid user data length.";
  if (length > input.size() - 1) return false;
  parsed.user_data.assign(input.sub(1, length));
  input = input.sub(1 + length);
  out = std::move(parsed);
  if (rest != nullptr) *rest = input;
  return true;
}

void write_rp_data(const rp_data& value, array<u8>& out) {
  out.push_back(rp_data_to_network);
  out.push_back(static_cast<u8>(value.message_reference));
  out.push_back(0);  // RP-Originator: empty from the terminal
  write_address(value.address, out, length_rule::octets);
  out.push_back(static_cast<u8>(value.user_data.size()));
  out.append(value.user_data);
}

void write_rp_ack(const rp_ack& value, array<u8>& out, u8 message_type) {
  out.push_back(static_cast<u8>(message_type & 7));
  out.push_back(value.message_reference);
  append_user_data_element(out, value.user_data);
}

void write_rp_error(const rp_error& value, array<u8>& out, u8 message_type) {
  out.push_back(static_cast<u8>(message_type & 7));
  out.push_back(value.message_reference);
  out.push_back(value.has_diagnostic ? 2 : 1);
  out.push_back(value.cause);
  if (value.has_diagnostic) out.push_back(value.diagnostic);
  append_user_data_element(out, value.user_data);
}

}  // namespace orv::protocol::umts_sms
