// orv_sms_transfer.h: the transfer-layer PDUs of 3GPP TS 23.040 that an
// SMS-over-IP client handles: reading SMS-DELIVER and SMS-STATUS-REPORT,
// writing SMS-SUBMIT and SMS-DELIVER-REPORT, the relative validity period,
// the concatenation element of a user-data header, and moving user data
// between these PDUs and the segment record `text_part` (orv_sms_text.h).
// The PDUs travel as RP user data (orv_sms_relay.h).
//
// Readers follow the convention of orv_sms_address.h; their error texts are
// "Deliver: Unexpected end of data.", "Deliver: Not a Deliver message.",
// "Status Report: Unexpected end of data.", "Status Report: Not a Status
// Report message.", and those of the address and time-stamp readers.
// Thread: pure functions.
#pragma once

#include "orv_array.h"
#include "orv_sms_address.h"
#include "orv_sms_text.h"
#include "orv_types.h"

namespace orv::protocol::umts_sms {

// TP-MTI of a received PDU (the low two bits of its first octet).
inline constexpr u8 tp_deliver = 0;
inline constexpr u8 tp_status_report = 2;

struct deliver {
  address originator;                   // TP-OA
  timestamp service_centre_time;        // TP-SCTS
  u32 user_data_length = 0;             // TP-UDL as received
  array<u8> user_data;                  // TP-UD, header included
  u8 protocol_identifier = 0;           // TP-PID
  u8 data_coding_scheme = 0;            // TP-DCS
  bool more_messages_to_send = false;   // TP-MMS, bit 2 as it stands (not inverted)
  bool loop_prevention = false;         // TP-LP, bit 3
  bool reply_path = false;              // TP-RP, bit 7
  bool has_header = false;              // TP-UDHI, bit 6
  bool status_report_indication = false;  // TP-SRI, bit 5
};

struct status_report {
  u32 message_reference = 0;  // TP-MR
  address recipient;          // TP-RA
  timestamp service_centre_time;  // TP-SCTS
  timestamp discharge_time;       // TP-DT
  u32 user_data_length = 0;
  array<u8> user_data;
  u8 status = 0;               // TP-ST
  u8 parameter_indicator = 0;  // TP-PI, bits 2-0 (0 when absent)
  u8 protocol_identifier = 0;  // 0 when the indicator leaves it out
  u8 data_coding_scheme = 0;   // 0 when the indicator leaves it out
  bool has_header = false;               // bit 6
  bool more_messages_to_send = false;    // bit 2
  bool loop_prevention = false;          // bit 3
  bool status_report_qualifier = false;  // bit 5
};

// TP-VPF values.
inline constexpr u8 validity_none = 0;
inline constexpr u8 validity_enhanced = 1;  // written as format bits only
inline constexpr u8 validity_relative = 2;
inline constexpr u8 validity_absolute = 3;

struct validity {
  u8 format = validity_none;
  u8 value[7] = {};  // relative: value[0]; absolute: a time stamp's seven octets
};

struct submit {
  u8 message_reference = 0;  // TP-MR
  address destination;       // TP-DA
  validity validity_period;  // TP-VPF and TP-VP
  u8 user_data_length = 0;   // TP-UDL
  array<u8> user_data;
  u8 protocol_identifier = 0;
  u8 data_coding_scheme = 0;
  bool reject_duplicates = false;
  bool reply_path = false;
  bool has_header = false;
  bool status_report_request = false;
};

// TP-PI bits of a deliver report.
inline constexpr u8 parameter_pid = 0x01;
inline constexpr u8 parameter_dcs = 0x02;
inline constexpr u8 parameter_user_data = 0x04;

struct deliver_report {
  u8 user_data_length = 0;
  array<u8> user_data;
  u8 failure_cause = 0;  // TP-FCS, written only in an error report
  u8 parameter_indicator = 0;
  u8 protocol_identifier = 0;
  u8 data_coding_scheme = 0;
  bool has_header = false;
};

enum class report_kind : u8 { ack, error };

// The user-data octets that TP-UDL stands for under a coding scheme: UDL
// itself for 8-bit, UCS-2 and compressed data, ((UDL + 1) * 7) / 8 for
// 7-bit and reserved codings (TS 23.038 clause 4).
[[nodiscard]] u32 user_data_octets(u32 user_data_length, u8 data_coding_scheme) noexcept;

// The first octet's TP-MTI (& 3); false on an empty view.
[[nodiscard]] bool read_tp_message_type(byte_view input, u8& type) noexcept;

[[nodiscard]] bool read_deliver(deliver& out, byte_view& input, byte_view* rest, string_const_ref& error);
[[nodiscard]] bool read_status_report(status_report& out, byte_view& input, byte_view* rest,
                                      string_const_ref& error);

// Appends an SMS-SUBMIT. The enhanced validity format gets its format bits
// and no validity octets.
void write_submit(const submit& value, array<u8>& out);
// Appends an SMS-DELIVER-REPORT for an RP-ACK or (with TP-FCS) an RP-ERROR.
void write_deliver_report(const deliver_report& value, array<u8>& out, report_kind kind);

// The relative validity period covering `minutes`, rounded up to the next
// value TS 23.040 clause 9.2.3.12.1 can express (0 for 5 minutes or less,
// 255 for 63 weeks or more).
[[nodiscard]] validity relative_validity(u32 minutes) noexcept;

// Reads the user-data header at the start of `user_data` and takes the
// concatenation values of its last well-formed concatenation element (8- or
// 16-bit reference, 0 < sequence <= total) into `part`; other elements are
// skipped. False when the view has no room for its header; otherwise true,
// with the view advanced past the header (also into `rest`), even when no
// element matched.
[[nodiscard]] bool read_concatenation(byte_view& user_data, byte_view* rest, text_part& part);

// Segments from received PDUs: not concatenated unless the header says so.
// part_from_status_report() is false when the report carries no user data.
bool part_from_deliver(text_part& out, const deliver& pdu);
[[nodiscard]] bool part_from_status_report(text_part& out, const status_report& pdu);
// Copies a segment's user data, its length, coding scheme and header flag
// into a SUBMIT; the caller fills the rest.
void part_to_submit(const text_part& part, submit& pdu);

}  // namespace orv::protocol::umts_sms
