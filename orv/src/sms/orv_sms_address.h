// orv_sms_address.h: the two field codecs shared by the SMS-over-IP relay
// layer (3GPP TS 24.011, orv_sms_relay.h) and transfer layer (3GPP TS 23.040,
// orv_sms_transfer.h): the semi-octet address (TS 23.040 clause 9.1.2.5, and
// the RP-Originator/RP-Destination address of TS 24.011 clause 8.2.5) and the
// seven-octet service-centre time stamp (TS 23.040 clause 9.2.3.11). It also
// states the convention that every reader of the codec follows.
//
// Reader convention (every `read_*` of orv_sms_*.h): a reader takes its
// output record, the input byte view, which it advances, an optional second
// view (`rest`, may be null) that receives the bytes left after the element,
// and an error text. Before each check it points the error text at that
// check's message, so that after a failure the text names the check that
// failed; after a success the error text holds a stale message that callers
// ignore. The output record is replaced only on success; after a failure the
// caller abandons the whole message (the input view's position is then of no
// further use). Error texts are static: they stay valid for ever.
// Writers append to a byte array and cannot fail (growth may throw like
// `orv::array`).
//
// Thread: pure functions.
#pragma once

#include "orv_array.h"
#include "orv_array_ref.h"
#include "orv_string.h"
#include "orv_time.h"
#include "orv_types.h"

namespace orv::protocol::umts_sms {

using byte_view = array_const_ref<u8>;

// One telephone address.
struct address {
  // Type of number 5 (alphanumeric): the sender name decoded from GSM 7-bit
  // septets (UTF-8, at most 11 characters). Any other type: at most 20 of
  // the characters "0"-"9", "*", "#", "A", "B" and "C".
  string digits;
  u8 type_of_number = 0;  // 0-7: 1 international, 2 national, 5 alphanumeric
  u8 numbering_plan = 0;  // 0-15: 1 ISDN/telephone

  bool operator==(const address&) const = default;
};

inline constexpr u8 alphanumeric_type = 5;

// A local date and time with its offset from UTC.
struct timestamp {
  time::parts time;  // millisecond always 0; fields as received, unchecked
  i32 utc_offset_minutes = 0;  // east of UTC, a multiple of 15

  bool operator==(const timestamp&) const = default;
};

// The length rule of an address field: TP addresses (TP-OA, TP-DA, TP-RA)
// count useful semi-octets, RP addresses count the octets after the length
// octet (the type octet included).
enum class length_rule : u8 { semi_octets, octets };

// True for "0"-"9", "*", "#", "a"-"c" and "A"-"C": the characters a dialled
// number keeps when it becomes an address.
[[nodiscard]] bool is_address_char(char c) noexcept;

// Appends one address field: the length octet, the type octet
// 0x80 | (type & 7) << 4 | plan, then the address characters two to an
// octet, first in the low nibble ("a"-"c" count as "A"-"C"; other
// characters such as "+" are skipped), an odd last one with the filler 0xF
// in the high nibble.
void write_address(const address& value, array<u8>& out, length_rule rule);

// Reads one address field. An alphanumeric address (type of number 5) is
// decoded as packed GSM 7-bit septets of the default alphabet (TS 23.040
// clause 9.1.2.5). With the semi-octet rule every nibble of the
// (length + 1) / 2 digit octets is decoded, the filler 0xF skipped wherever
// it stands. Errors: "Address: Unexpected end of data",
// "Address: Invalid address type field (bit7 == 0)",
// "Address: Invalid address length" (an RP length of 0, or more than ten
// digit octets or more than the input holds).
[[nodiscard]] bool read_address(address& out, length_rule rule, byte_view& input, byte_view* rest,
                                string_const_ref& error);

// Reads a service-centre time stamp: year (2000 + two digits) to second as
// swapped-nibble decimal octets, then the time zone in quarter hours (bit 3
// of the last octet set means west of UTC). Errors:
// "Timestamp: Unexpected end of data", "Timestamp: Invalid <field> encoding"
// (year, month, day, hour, minute, second), "Timestamp: Invalid time-zone
// encoding".
[[nodiscard]] bool read_timestamp(timestamp& out, byte_view& input, byte_view* rest, string_const_ref& error);

}  // namespace orv::protocol::umts_sms
