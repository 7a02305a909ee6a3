// orv_sms_relay.h: the relay-layer messages of 3GPP TS 24.011 that SMS over
// IP carries as SIP MESSAGE bodies: reading an RP-DATA from the network,
// writing an RP-DATA to the network, an RP-ACK and an RP-ERROR. The RP user
// data is a transfer-layer PDU (orv_sms_transfer.h) kept as opaque octets.
//
// Readers follow the convention of orv_sms_address.h; their error texts are
// "MT Data: Unexpected end of data.", "MT Data: Not an MT Data message.",
// "MT Data: Unexpected destination address length (not 0).",
// "MT Data: Invalid user data length." and those of the address reader.
// Writers put the low octet of a user-data length above 255 on the wire
// (the TPDUs of orv_sms_transfer.h stay well below it).
// Thread: pure functions.
#pragma once

#include "orv_array.h"
#include "orv_sms_address.h"
#include "orv_types.h"

namespace orv::protocol::umts_sms {

// RP message types (TS 24.011 table 8.3), the low three bits of the first
// octet.
inline constexpr u8 rp_data_to_network = 0;
inline constexpr u8 rp_data_to_terminal = 1;
inline constexpr u8 rp_ack_to_network = 2;
inline constexpr u8 rp_ack_to_terminal = 3;
inline constexpr u8 rp_error_to_network = 4;
inline constexpr u8 rp_error_to_terminal = 5;

struct rp_data {
  u32 message_reference = 0;  // RP-MR, one octet on the wire
  umts_sms::address address;  // read: the RP-Originator; written: the RP-Destination (the service centre)
  array<u8> user_data;        // the TPDU
};

struct rp_ack {
  u8 message_reference = 0;
  array<u8> user_data;  // empty: the RP-User-Data element is left out
};

struct rp_error {
  u8 message_reference = 0;
  u8 cause = 0;  // RP-Cause value
  u8 diagnostic = 0;
  bool has_diagnostic = false;
  array<u8> user_data;  // empty: left out
};

// The first octet & 7; false on an empty view.
[[nodiscard]] bool read_rp_message_type(byte_view input, u8& type) noexcept;

// Reads an RP-DATA network to terminal: type 1 (the upper five bits of the
// first octet are ignored), RP-MR, the originator address, an empty
// destination address and the user data; octets after it go to `rest`.
[[nodiscard]] bool read_rp_data(rp_data& out, byte_view& input, byte_view* rest, string_const_ref& error);

// Appends an RP-DATA terminal to network: 0x00, RP-MR, an empty originator
// address, the destination address, the user data with its length.
void write_rp_data(const rp_data& value, array<u8>& out);
// Append an RP-ACK or RP-ERROR of the message type given (the terminal
// sends types 2 and 4); user data goes into an RP-User-Data element (0x41).
void write_rp_ack(const rp_ack& value, array<u8>& out, u8 message_type);
void write_rp_error(const rp_error& value, array<u8>& out, u8 message_type);

}  // namespace orv::protocol::umts_sms
