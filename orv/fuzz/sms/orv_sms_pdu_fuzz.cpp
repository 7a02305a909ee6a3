// Fuzz target of the SMS PDU readers: RP-DATA, SMS-DELIVER,
// SMS-STATUS-REPORT and the concatenation element, each given the whole
// input.
// Properties: a refused PDU leaves the output record untouched; an accepted
// one consumes a prefix of the input and hands the rest on; a DELIVER
// written again from its fields (address and time stamp re-encoded) reads
// back to the same fields; the user data taken is what TP-UDL stands for;
// the segment made from it decodes to valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "orv_fuzz_check.h"
#include "orv_fuzz_text.h"
#include "orv_sms_relay.h"
#include "orv_sms_transfer.h"

namespace {

using namespace orv;
using namespace orv::protocol::umts_sms;

// An accepted read consumed a prefix: the view moved forward inside the
// input and `rest` names the same remainder.
void check_advanced(byte_view input, byte_view after, byte_view rest) {
  ORV_FUZZ_CHECK(after.data() >= input.data() && after.data() + after.size() == input.data() + input.size());
  ORV_FUZZ_CHECK(rest.data() == after.data() && rest.size() == after.size());
}

u8 swapped_decimal(u32 value) {
  return static_cast<u8>((value % 100) / 10 | (value % 10) << 4);
}

void write_timestamp(const timestamp& stamp, array<u8>& out) {
  const time::parts& t = stamp.time;
  for (const u32 field : {u32(t.year - 2000), u32(t.month), u32(t.day), u32(t.hour), u32(t.minute), u32(t.second)}) {
    out.push_back(swapped_decimal(field));
  }
  const i32 quarters = (stamp.utc_offset_minutes < 0 ? -stamp.utc_offset_minutes : stamp.utc_offset_minutes) / 15;
  out.push_back(static_cast<u8>(quarters / 10 | (stamp.utc_offset_minutes < 0 ? 0x08 : 0) | (quarters % 10) << 4));
}

void check_segment_decodes(const text_part& part) {
  string text;
  const text_result result = decode_part(text, part);
  ORV_FUZZ_CHECK(result >= text_result::ok && result <= text_result::compressed);
  ORV_FUZZ_CHECK(fuzzing::is_utf8(text));
}

void fuzz_rp_data(byte_view input) {
  byte_view view = input;
  byte_view rest;
  rp_data out;
  out.message_reference = 0x1234;
  string_const_ref error;
  if (!read_rp_data(out, view, &rest, error)) {
    ORV_FUZZ_CHECK(out.message_reference == 0x1234 && out.user_data.empty() && !error.empty());
    return;
  }
  check_advanced(input, view, rest);
  ORV_FUZZ_CHECK(out.message_reference <= 0xFF && out.user_data.size() <= 0xFF);
  if (out.address.type_of_number == alphanumeric_type) return;
  // The service-centre address written again reads back the same.
  array<u8> written;
  write_address(out.address, written, length_rule::octets);
  byte_view again = written;
  address back;
  ORV_FUZZ_CHECK(read_address(back, length_rule::octets, again, nullptr, error));
  ORV_FUZZ_CHECK(back == out.address && again.empty());
}

void fuzz_deliver(byte_view input) {
  byte_view view = input;
  byte_view rest;
  deliver out;
  out.user_data_length = 0xFFFF;
  string_const_ref error;
  if (!read_deliver(out, view, &rest, error)) {
    ORV_FUZZ_CHECK(out.user_data_length == 0xFFFF && !error.empty());
    return;
  }
  check_advanced(input, view, rest);
  ORV_FUZZ_CHECK(static_cast<u32>(out.user_data.size()) == user_data_octets(out.user_data_length, out.data_coding_scheme));
  text_part part;
  ORV_FUZZ_CHECK(part_from_deliver(part, out));
  check_segment_decodes(part);
  if (out.originator.type_of_number == alphanumeric_type) return;

  array<u8> pdu;
  pdu.push_back(static_cast<u8>((out.more_messages_to_send ? 0x04 : 0) | (out.loop_prevention ? 0x08 : 0) |
                                (out.status_report_indication ? 0x20 : 0) | (out.has_header ? 0x40 : 0) |
                                (out.reply_path ? 0x80 : 0)));
  write_address(out.originator, pdu, length_rule::semi_octets);
  pdu.push_back(out.protocol_identifier);
  pdu.push_back(out.data_coding_scheme);
  write_timestamp(out.service_centre_time, pdu);
  pdu.push_back(static_cast<u8>(out.user_data_length));
  pdu.append(out.user_data);
  byte_view again = pdu;
  deliver back;
  ORV_FUZZ_CHECK(read_deliver(back, again, nullptr, error));
  ORV_FUZZ_CHECK(again.empty());
  ORV_FUZZ_CHECK(back.originator == out.originator && back.service_centre_time == out.service_centre_time);
  ORV_FUZZ_CHECK(back.user_data_length == out.user_data_length && back.user_data.size() == out.user_data.size());
  for (i32 i = 0; i < out.user_data.size(); ++i) ORV_FUZZ_CHECK(back.user_data[i] == out.user_data[i]);
  ORV_FUZZ_CHECK(back.protocol_identifier == out.protocol_identifier && back.data_coding_scheme == out.data_coding_scheme);
  ORV_FUZZ_CHECK(back.more_messages_to_send == out.more_messages_to_send && back.loop_prevention == out.loop_prevention &&
        back.status_report_indication == out.status_report_indication && back.has_header == out.has_header &&
        back.reply_path == out.reply_path);
}

void fuzz_status_report(byte_view input) {
  byte_view view = input;
  byte_view rest;
  status_report out;
  out.message_reference = 0x1234;
  string_const_ref error;
  if (!read_status_report(out, view, &rest, error)) {
    ORV_FUZZ_CHECK(out.message_reference == 0x1234 && !error.empty());
    return;
  }
  check_advanced(input, view, rest);
  ORV_FUZZ_CHECK(out.parameter_indicator <= 7);
  text_part part;
  if (part_from_status_report(part, out)) {
    ORV_FUZZ_CHECK(static_cast<u32>(out.user_data.size()) == user_data_octets(out.user_data_length, out.data_coding_scheme));
    check_segment_decodes(part);
  } else {
    ORV_FUZZ_CHECK(out.user_data.empty());
  }
}

void fuzz_concatenation(byte_view input) {
  byte_view view = input;
  byte_view rest;
  text_part part;
  part.total = 1;
  part.sequence = 1;
  if (!read_concatenation(view, &rest, part)) {
    ORV_FUZZ_CHECK(view.data() == input.data() && part.total == 1 && part.sequence == 1);
    return;
  }
  check_advanced(input, view, rest);
  ORV_FUZZ_CHECK(part.sequence >= 1 && part.sequence <= part.total && part.total <= 0xFF);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const byte_view input(data, static_cast<i32>(size));
  fuzz_rp_data(input);
  fuzz_deliver(input);
  fuzz_status_report(input);
  fuzz_concatenation(input);
  // RP user data is the TPDU: read the DELIVER inside an RP-DATA too.
  byte_view view = input;
  rp_data rp;
  string_const_ref error;
  if (read_rp_data(rp, view, nullptr, error)) {
    fuzz_deliver(rp.user_data);
    fuzz_status_report(rp.user_data);
  }
  return 0;
}
