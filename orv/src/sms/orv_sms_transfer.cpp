/*
 * Converts received transfer-layer PDUs from octets to structs, outgoing structs to octets, and
 * user data to and from the text_part that the text codec works on. A reader takes fields off the
 * front of a byte_view in wire order, fills a local struct and hands it over only once the whole
 * PDU has parsed. On the way in, part_from_deliver or part_from_status_report then builds the
 * segment to decode; on the way out, part_to_submit copies an encoded segment into a submit before
 * write_submit serialises it. The functions share no mutable state.
 */
#include "orv_sms_transfer.h"

#include <utility>

namespace orv::protocol::umts_sms {
namespace {

// First-octet bits shared by the PDUs (TS 23.040 clause 9.2.3).
constexpr u8 kMoreMessagesBit = 0x04;
constexpr u8 kLoopPreventionBit = 0x08;
constexpr u8 kStatusReportBit = 0x20;  // TP-SRI, TP-SRR, TP-SRQ
constexpr u8 kHeaderBit = 0x40;
constexpr u8 kReplyPathBit = 0x80;
// Same bit as kMoreMessagesBit: its meaning depends on the message type, here that of a submit.
constexpr u8 kRejectDuplicatesBit = 0x04;
constexpr u8 kMtiSubmit = 0x01;

// User-data header elements with concatenation values.
constexpr u8 kConcatenation8 = 0x00;
constexpr u8 kConcatenation16 = 0x08;

// Rounds septets * 7 / 8 up, because (n + 1) * 7 equals 7n + 7: 160 septets give 1127 / 8 = 140
// octets, and 1 septet gives 1.
u32 seven_bit_octets(u32 septets) noexcept {
  return (septets + 1) * 7 / 8;
}

// The first octet, when the view has one and its TP-MTI is `type`.
bool read_first_octet(byte_view& input, u8 type, string_const_ref end_error, string_const_ref type_error,
                      string_const_ref& error, u8& first) {
  // Each error text is stored before the check it belongs to, so a false return already carries
  // the right one. After success the last text stays behind, so only the return value tells
  // whether there was an error.
  error = end_error;
  if (input.empty()) return false;
  first = input[0];
  error = type_error;
  if ((first & 3) != type) return false;
  input = input.sub(1);
  return true;
}

// TP-UDL and the user-data octets it stands for under the coding scheme;
// false when they are not all there.
bool read_user_data(byte_view& input, u8 data_coding_scheme, u32& length, array<u8>& out) {
  if (input.empty()) return false;
  length = input[0];
  const u32 octets = user_data_octets(length, data_coding_scheme);
  // The length octet is not part of the count, hence size - 1. On failure the view does not move.
  if (octets > static_cast<u32>(input.size() - 1)) return false;
  out.assign(input.sub(1, static_cast<i32>(octets)));
  input = input.sub(1 + static_cast<i32>(octets));
  return true;
}

}  // namespace

// The length counts septets for 7-bit text and octets otherwise. Reserved alphabet 3 and groups 4
// to 0xB are sized as septets, although is_gsm7() rejects them for decoding.
u32 user_data_octets(u32 user_data_length, u8 data_coding_scheme) noexcept {
  const u32 group = data_coding_scheme >> 4;
  if (group < 4) {
    const u32 alphabet = data_coding_scheme >> 2 & 3;
    const bool compressed = (data_coding_scheme & 0x20) != 0;
    return compressed || alphabet == 1 || alphabet == 2 ? user_data_length : seven_bit_octets(user_data_length);
  }
  if (group == 0xE || (group == 0xF && (data_coding_scheme & 0x04) != 0)) return user_data_length;
  return seven_bit_octets(user_data_length);
}

bool read_tp_message_type(byte_view input, u8& type) noexcept {
  if (input.empty()) return false;
  type = static_cast<u8>(input[0] & 3);
  return true;
}

// On failure `out` keeps its old value, but `input` may already have moved past the fields that
// were read.
bool read_deliver(deliver& out, byte_view& input, byte_view* rest, string_const_ref& error) {
  static constexpr const char* kEnd = "Deliver: Unexpected end of data.";
  u8 first = 0;
  if (!read_first_octet(input, tp_deliver, kEnd, "Deliver: Not a Deliver message.", error, first)) return false;
  deliver parsed;
  parsed.more_messages_to_send = (first & kMoreMessagesBit) != 0;
  parsed.loop_prevention = (first & kLoopPreventionBit) != 0;
  parsed.status_report_indication = (first & kStatusReportBit) != 0;
  parsed.has_header = (first & kHeaderBit) != 0;
  parsed.reply_path = (first & kReplyPathBit) != 0;
  if (!read_address(parsed.originator, length_rule::semi_octets, input, nullptr, error)) return false;
  // Set again because the address reader was given the same error reference; the same is done
  // after the timestamp.
  error = kEnd;
  if (input.size() < 2) return false;
  parsed.protocol_identifier = input[0];
  parsed.data_coding_scheme = input[1];
  input = input.sub(2);
  if (!read_timestamp(parsed.service_centre_time, input, nullptr, error)) return false;
  error = kEnd;
  if (!read_user_data(input, parsed.data_coding_scheme, parsed.user_data_length, parsed.user_data)) return false;
  out = std::move(parsed);
  if (rest != nullptr) *rest = input;
  return true;
}

bool read_status_report(status_report& out, byte_view& input, byte_view* rest, string_const_ref& error) {
  static constexpr const char* kEnd = "Status Report: Unexpected end of data.";
  u8 first = 0;
  if (!read_first_octet(input, tp_status_report, kEnd, "Status Report: Not a Status Report message.", error, first)) {
    return false;
  }
  status_report parsed;
  parsed.more_messages_to_send = (first & kMoreMessagesBit) != 0;
  parsed.loop_prevention = (first & kLoopPreventionBit) != 0;
  parsed.status_report_qualifier = (first & kStatusReportBit) != 0;
  parsed.has_header = (first & kHeaderBit) != 0;
  error = kEnd;
  if (input.empty()) return false;
  parsed.message_reference = input[0];
  input = input.sub(1);
  if (!read_address(parsed.recipient, length_rule::semi_octets, input, nullptr, error)) return false;
  if (!read_timestamp(parsed.service_centre_time, input, nullptr, error)) return false;
  if (!read_timestamp(parsed.discharge_time, input, nullptr, error)) return false;
  // This text also serves the optional fields below, none of which sets another one.
  error = kEnd;
  if (input.empty()) return false;
  parsed.status = input[0];
  input = input.sub(1);

  // TP-PI (TS 23.040 clause 9.2.3.27): octets with bit 7 set extend it, the
  // first octet with bit 7 clear ends it. Only the first octet's bits 2-0
  // have a meaning. An indicator that never ends is taken as absent and
  // left unread.
  i32 end = 0;
  while (end < input.size() && (input[end] & 0x80) != 0) ++end;
  // For 0x87 0x00, end is 1, so the indicator becomes 7 and both octets are skipped. A report that
  // stops right after the status is accepted too, with no optional fields.
  if (end < input.size()) {
    parsed.parameter_indicator = static_cast<u8>(input[0] & 7);
    input = input.sub(end + 1);
  }
  if ((parsed.parameter_indicator & parameter_pid) != 0) {
    if (input.empty()) return false;
    parsed.protocol_identifier = input[0];
    input = input.sub(1);
  }
  // Must come before the user data, whose size in octets depends on the coding scheme.
  if ((parsed.parameter_indicator & parameter_dcs) != 0) {
    if (input.empty()) return false;
    parsed.data_coding_scheme = input[0];
    input = input.sub(1);
  }
  if ((parsed.parameter_indicator & parameter_user_data) != 0 &&
      !read_user_data(input, parsed.data_coding_scheme, parsed.user_data_length, parsed.user_data)) {
    return false;
  }
  out = std::move(parsed);
  if (rest != nullptr) *rest = input;
  return true;
}

// Appends to `out`. The user-data length is written as given, not derived from user_data, so the
// caller must keep the two consistent.
void write_submit(const submit& value, array<u8>& out) {
  // The validity format goes into bits 4-3 and tells the receiver how many validity octets follow
  // the coding scheme.
  u8 first = kMtiSubmit | static_cast<u8>((value.validity_period.format & 3) << 3);
  if (value.reject_duplicates) first |= kRejectDuplicatesBit;
  if (value.status_report_request) first |= kStatusReportBit;
  if (value.has_header) first |= kHeaderBit;
  if (value.reply_path) first |= kReplyPathBit;
  out.push_back(first);
  out.push_back(value.message_reference);
  write_address(value.destination, out, length_rule::semi_octets);
  out.push_back(value.protocol_identifier);
  out.push_back(value.data_coding_scheme);
  if (value.validity_period.format == validity_relative) {
    out.push_back(value.validity_period.value[0]);
  } else if (value.validity_period.format == validity_absolute) {
    out.append(value.validity_period.value, 7);
  }
  out.push_back(value.user_data_length);
  out.append(value.user_data);
}

// The parameter indicator decides which optional fields follow, and the header bit is set only if
// user data is really written. The failure cause exists only in the error kind.
void write_deliver_report(const deliver_report& value, array<u8>& out, report_kind kind) {
  const bool with_user_data = (value.parameter_indicator & parameter_user_data) != 0;
  out.push_back(with_user_data && value.has_header ? kHeaderBit : 0);
  if (kind == report_kind::error) out.push_back(value.failure_cause);
  out.push_back(value.parameter_indicator);
  if ((value.parameter_indicator & parameter_pid) != 0) out.push_back(value.protocol_identifier);
  if ((value.parameter_indicator & parameter_dcs) != 0) out.push_back(value.data_coding_scheme);
  if (with_user_data) {
    out.push_back(value.user_data_length);
    out.append(value.user_data);
  }
}

// Rounds up to the next step the field can express, and caps anything above 63 weeks at 255.
validity relative_validity(u32 minutes) noexcept {
  // TS 23.040 clause 9.2.3.12.1: 0-143 in 5-minute steps up to 12 hours,
  // 144-167 in 30-minute steps up to 24 hours, 168-196 in days up to 30
  // days, 197-255 in weeks up to 63 weeks.
  u32 value;
  if (minutes <= 720) {
    // Zero needs the guard: 4 / 5 - 1 would wrap in unsigned arithmetic. 6 minutes give 10 / 5 - 1
    // = 1, which stands for 10 minutes.
    value = minutes <= 5 ? 0 : (minutes + 4) / 5 - 1;
  } else if (minutes <= 1440) {
    // 691 is 720 - 29, which makes the division round up: 721 gives 30 / 30 + 143 = 144 (12.5
    // hours), 1440 gives 167.
    value = (minutes - 691) / 30 + 143;
  } else if (minutes <= 43200) {
    value = (minutes + 1439) / 1440 + 166;
  } else if (minutes <= 635040) {
    value = (minutes + 10079) / 10080 + 192;
  } else {
    value = 255;
  }
  validity v;
  v.format = validity_relative;
  v.value[0] = static_cast<u8>(value);
  return v;
}

// Strips the header from the view and stores any concatenation values in `part`. For 05 00 03 2A
// 02 01 it stores reference 0x2A, total 2, sequence 1 and moves the view by 6 octets. False, with
// nothing changed, when the header does not fit.
bool read_concatenation(byte_view& user_data, byte_view* rest, text_part& part) {
  if (user_data.empty() || user_data.size() <= user_data[0]) return false;
  const byte_view header = user_data.sub(1, user_data[0]);
  i32 at = 0;
  // The second test keeps an element's data inside the header; a truncated element ends the walk,
  // and values found earlier stand.
  while (header.size() - at >= 2 && header[at + 1] <= header.size() - at - 2) {
    const u8 identifier = header[at];
    const u8 size = header[at + 1];
    const byte_view data = header.sub(at + 2, size);
    u32 reference = 0;
    u32 total = 0;
    u32 sequence = 0;
    if (identifier == kConcatenation8 && size == 3) {
      reference = data[0];
      total = data[1];
      sequence = data[2];
    } else if (identifier == kConcatenation16 && size == 4) {
      reference = static_cast<u32>(data[0]) << 8 | data[1];
      total = data[2];
      sequence = data[3];
    }
    // Unknown elements leave total at 0 and so are ignored, as are impossible positions such as 3
    // of 2. If several elements are valid, the last one wins.
    if (total != 0 && sequence != 0 && sequence <= total) {
      part.reference = reference;
      part.total = total;
      part.sequence = sequence;
    }
    at += 2 + size;
  }
  user_data = user_data.sub(1 + user_data[0]);
  if (rest != nullptr) *rest = user_data;
  return true;
}

namespace {

// One segment of a received PDU's user data, with the concatenation values
// of its header when it has a well-formed one.
text_part received_part(u32 user_data_length, const array<u8>& user_data, u8 data_coding_scheme, bool has_header) {
  text_part part;
  // Defaults to segment 1 of 1, which decode_parts() accepts as a complete message; only valid
  // concatenation values replace it.
  part.total = 1;
  part.sequence = 1;
  part.user_data_length = user_data_length;
  part.user_data = user_data;
  part.data_coding_scheme = data_coding_scheme;
  part.has_header = has_header;
  if (part.has_header) {
    // A separate view, so part.user_data keeps its header, which the decoder parses again. The
    // result can be ignored because decode_part() reports the same misfit as invalid_header.
    byte_view view = part.user_data;
    (void)read_concatenation(view, nullptr, part);
  }
  return part;
}

}  // namespace

bool part_from_deliver(text_part& out, const deliver& pdu) {
  out = received_part(pdu.user_data_length, pdu.user_data, pdu.data_coding_scheme, pdu.has_header);
  return true;
}

// False, leaving `out` alone, when the report carries no user data.
bool part_from_status_report(text_part& out, const status_report& pdu) {
  if ((pdu.parameter_indicator & parameter_user_data) == 0) return false;
  // Without its own coding scheme the text is taken as 0, the GSM 7-bit alphabet.
  const u8 dcs = (pdu.parameter_indicator & parameter_dcs) != 0 ? pdu.data_coding_scheme : 0;
  out = received_part(pdu.user_data_length, pdu.user_data, dcs, pdu.has_header);
  return true;
}

// Reference, total and sequence are not copied: encode_text() has already put them into the header
// inside user_data. Its lengths never exceed 160, so the cast loses nothing for them. The other
// submit fields remain the caller's to fill.
void part_to_submit(const text_part& part, submit& pdu) {
  pdu.user_data_length = static_cast<u8>(part.user_data_length);
  pdu.user_data = part.user_data;
  pdu.data_coding_scheme = part.data_coding_scheme;
  pdu.has_header = part.has_header;
}

}  // namespace orv::protocol::umts_sms
