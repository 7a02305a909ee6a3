/*
 * Checks the transfer units inside the relay messages: reading DELIVER and STATUS-REPORT, writing
 * SUBMIT and DELIVER-REPORT, and the helpers for user-data size, validity and concatenation
 * headers. Readers take a view, move it past what they used and report failures as text; writers
 * append octets to an array. Text parts connect this layer with the text coding: a part fills a
 * submit, and a received deliver gives a part. The last test runs that whole path, with a
 * hand-built DELIVER in place of the network.
 */
#include "orv_sms_transfer.h"

#include <gtest/gtest.h>

#include <string>

#include "orv_test_support.h"

namespace orv::protocol::umts_sms {
namespace {

using testing_support::bytes_of;
using testing_support::from_hex;
using testing_support::std_text;
using testing_support::to_hex;

array<u8> octets(const std::string& hex) {
  return array<u8>(bytes_of(from_hex(hex)));
}

// The seven time-stamp octets used below: 2020-12-31 14:35:07, UTC-2.
const std::string kStamp = " 02 21 13 41 53 70 88 ";

TEST(SmsTransfer, UserDataOctets) {
  struct Case {
    u8 dcs;
    u32 length;
    u32 octets;
  };
  // For 7-bit coding the length counts septets and is rounded up to octets: 160 * 7 / 8 = 140, and
  // 5 septets are 35 bits, so 5 octets. For 8-bit, UCS-2 and compressed data it already counts
  // octets. Scheme 0x0C counts as 7-bit, which shows at length 8 but not at 4, where both ways
  // give 4.
  const Case cases[] = {
      {0x00, 5, 5},   {0x00, 8, 7},   {0x00, 160, 140}, {0x04, 4, 4},   {0x08, 4, 4},
      {0x0C, 4, 4},   {0x0C, 8, 7},   {0x24, 9, 9},     {0x10, 8, 7},   {0x48, 8, 7},
      {0xC0, 8, 7},   {0xD8, 8, 7},   {0xE0, 8, 8},     {0xF0, 8, 7},   {0xF4, 8, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << int(c.dcs) << std::dec << " " << c.length);
    EXPECT_EQ(user_data_octets(c.length, c.dcs), c.octets);
  }
}

TEST(SmsTransfer, ReadsDeliver) {
  // A DELIVER from a widely used public example: originator +31641600986,
  // sent 2002-08-26 19:37:41, "How are you?" in 7-bit data.
  const array<u8> pdu = octets("04 0b 91 13 46 61 00 89 f6 00 00 20 80 62 91 73 14 08 0c c8 f7 1d 14 96 97 41 f9 77 fd 07");
  byte_view input = pdu;
  deliver out;
  string_const_ref error;
  ASSERT_TRUE(read_deliver(out, input, nullptr, error)) << std_text(error);
  EXPECT_EQ(out.originator, (address{"31641600986", 1, 1}));
  EXPECT_EQ(out.service_centre_time.time, (time::parts{2002, 8, 26, 19, 37, 41}));
  // Its zone octet 0x08 reads as zero quarter hours west of UTC.
  EXPECT_EQ(out.service_centre_time.utc_offset_minutes, 0);
  EXPECT_EQ(out.user_data_length, 12u);
  EXPECT_EQ(out.data_coding_scheme, 0);
  // True because bit 0x04 of the first octet is set.
  EXPECT_TRUE(out.more_messages_to_send);
  EXPECT_FALSE(out.has_header || out.reply_path || out.loop_prevention || out.status_report_indication);
  EXPECT_TRUE(input.empty());

  text_part part;
  ASSERT_TRUE(part_from_deliver(part, out));
  string text;
  EXPECT_EQ(decode_parts_with_ellipsis(text, array_const_ref<text_part>(&part, 1)), text_result::ok);
  EXPECT_EQ(std_text(text), "How are you?");
}

TEST(SmsTransfer, DeliverReadingRules) {
  struct Case {
    std::string hex;
    bool ok;
    const char* error;
    u32 octets;  // user data taken
  };
  // The low two bits of the first octet must be 0 for a DELIVER. The data length goes through the
  // coding scheme: 05 septets need five octets, while 08 under scheme 0c needs seven. Failures
  // inside the address or the time stamp keep the prefix of their own reader.
  const Case cases[] = {
      {"04 03 91 65 f7 00 00" + kStamp + "05 e8 32 9b fd 06", true, "", 5},
      {"04 03 91 65 f7 00 00" + kStamp + "05 e8 32 9b fd 06 ff", true, "", 5},
      {"04 03 91 65 f7 00 00" + kStamp + "05 e8 32 9b fd", false, "Deliver: Unexpected end of data.", 0},
      {"04 03 91 65 f7 00 08" + kStamp + "04 00 41 00 42", true, "", 4},
      {"04 03 91 65 f7 00 0c" + kStamp + "04 01 02 03 04", true, "", 4},
      {"04 03 91 65 f7 00 0c" + kStamp + "08 01 02 03 04 05 06 07", true, "", 7},
      // Flags: reply path, header, status report indication, loop
      // prevention, more messages.
      {"ec 03 91 65 f7 00 00" + kStamp + "00", true, "", 0},
      {"01 03 91 65 f7 00 00" + kStamp + "00", false, "Deliver: Not a Deliver message.", 0},
      {"", false, "Deliver: Unexpected end of data.", 0},
      {"04 03 91 65 f7 00", false, "Deliver: Unexpected end of data.", 0},
      {"04 03 91 65 f7 00 00" + kStamp, false, "Deliver: Unexpected end of data.", 0},
      {"04 03 91 65 f7 00 00 02 21 13", false, "Timestamp: Unexpected end of data", 0},
      {"04 03 11 65 f7 00 00" + kStamp + "00", false, "Address: Invalid address type field (bit7 == 0)", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    const array<u8> pdu = octets(c.hex);
    byte_view input = pdu;
    byte_view rest;
    deliver out;
    // A failed read must leave this value in place.
    out.user_data_length = 999;
    string_const_ref error;
    ASSERT_EQ(read_deliver(out, input, &rest, error), c.ok) << std_text(error);
    if (!c.ok) {
      EXPECT_EQ(std_text(error), c.error);
      EXPECT_EQ(out.user_data_length, 999u);
      continue;
    }
    EXPECT_EQ(out.originator.digits, string_const_ref("567"));
    EXPECT_EQ(out.user_data.size(), static_cast<i32>(c.octets));
    // Fifteen octets come before the user data: the first octet, four for the address, protocol
    // identifier, coding scheme, seven for the time stamp and the length.
    EXPECT_EQ(rest.size(), pdu.size() - 15 - static_cast<i32>(c.octets));
    // 0xEC is 80 + 40 + 20 + 08 + 04, one bit for each flag. The header flag is accepted with
    // empty user data, since reading the DELIVER does not look into the header.
    if (pdu[0] == 0xEC) {
      EXPECT_TRUE(out.reply_path && out.has_header && out.status_report_indication && out.loop_prevention &&
                  out.more_messages_to_send);
    }
  }
}

TEST(SmsTransfer, ReadsStatusReport) {
  struct Case {
    std::string hex;
    bool ok;
    const char* error;
    u8 indicator;
    u8 pid;
    u8 dcs;
    const char* user_data;
    i32 rest;
  };
  // First octet 06 (type 2 with bit 0x04 set), reference 2a, the recipient 567, two time stamps
  // and the status 00. The optional parameters follow.
  const std::string head = "06 2a 03 91 65 f7" + kStamp + kStamp + "00";
  // Indicator bits 1, 2 and 4 announce the protocol identifier, the coding scheme and the user
  // data, in that order, and bit 0x80 says that another indicator octet follows. So 07 3f 08 02 00
  // 41 sets all three and leaves 99 over. A parameter that is not announced stays zero, but an
  // announced one that is cut short fails the read.
  const Case cases[] = {
      {head, true, "", 0, 0, 0, "", 0},
      // The indicator's value is in its first octet; an extension octet
      // ends it.
      {head + " 84 04 05 e8 32 9b fd 06", true, "", 4, 0, 0, "e8329bfd06", 0},
      {head + " 07 3f 08 02 00 41 99", true, "", 7, 0x3f, 8, "0041", 1},
      {head + " 01 3f", true, "", 1, 0x3f, 0, "", 0},
      // An indicator that never ends is taken as absent.
      {head + " 84", true, "", 0, 0, 0, "", 1},
      {head + " 01", false, "Status Report: Unexpected end of data.", 0, 0, 0, "", 0},
      {head + " 04 05 e8 32", false, "Status Report: Unexpected end of data.", 0, 0, 0, "", 0},
      {"06 2a 03 91 65 f7" + kStamp + kStamp, false, "Status Report: Unexpected end of data.", 0, 0, 0, "", 0},
      {"06", false, "Status Report: Unexpected end of data.", 0, 0, 0, "", 0},
      {"04 2a 03 91 65 f7" + kStamp + kStamp + "00", false, "Status Report: Not a Status Report message.", 0, 0, 0,
       "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    const array<u8> pdu = octets(c.hex);
    byte_view input = pdu;
    byte_view rest;
    status_report out;
    string_const_ref error;
    ASSERT_EQ(read_status_report(out, input, &rest, error), c.ok) << std_text(error);
    if (!c.ok) {
      EXPECT_EQ(std_text(error), c.error);
      continue;
    }
    EXPECT_EQ(out.message_reference, 0x2Au);
    EXPECT_EQ(out.recipient.digits, string_const_ref("567"));
    EXPECT_EQ(out.discharge_time.utc_offset_minutes, -120);
    EXPECT_TRUE(out.more_messages_to_send);
    EXPECT_EQ(out.parameter_indicator, c.indicator);
    EXPECT_EQ(out.protocol_identifier, c.pid);
    EXPECT_EQ(out.data_coding_scheme, c.dcs);
    EXPECT_EQ(to_hex(out.user_data), c.user_data);
    EXPECT_EQ(rest.size(), c.rest);

    text_part part;
    // A text part can be made just when the indicator announces user data, even though the report
    // itself was read without error.
    EXPECT_EQ(part_from_status_report(part, out), (c.indicator & parameter_user_data) != 0);
  }
}

TEST(SmsTransfer, WritesSubmit) {
  submit pdu;
  pdu.message_reference = 7;
  pdu.destination = address{"567", 1, 1};
  pdu.validity_period = relative_validity(4320);
  pdu.status_report_request = true;
  pdu.user_data_length = 5;
  pdu.user_data = octets("e8 32 9b fd 06");
  array<u8> out;
  write_submit(pdu, out);
  // 31 is type 01 plus 10 for relative validity and 20 for the status report request. 4320 minutes
  // are three days, coded as 166 + 3 = 169 or a9.
  EXPECT_EQ(to_hex(out), "3107" "039165f7" "0000" "a9" "05e8329bfd06");

  // A widely used public example: to +46708251358, validity 0xAA,
  // "hellohello" (the example's leading 00, an empty service-centre field
  // for the modem, is not part of the TPDU).
  submit hello;
  hello.destination = address{"+46708251358", 1, 1};
  hello.validity_period = relative_validity(4 * 1440);
  array<text_part> parts;
  encode_text(parts, "hellohello", 0, 0);
  ASSERT_EQ(parts.size(), 1);
  // Adds the user data, its length and the coding to the submit and keeps the destination and
  // validity set before.
  part_to_submit(parts[0], hello);
  out.clear();
  write_submit(hello, out);
  // The plus sign is not counted as a digit: the length is 0b for 11 digits, and f fills the last
  // octet.
  EXPECT_EQ(to_hex(out), "11000b916407281553f80000aa0ae8329bfd4697d9ec37");

  // Flags and the other validity formats.
  submit flags;
  flags.reject_duplicates = flags.reply_path = flags.has_header = true;
  flags.validity_period.format = validity_absolute;
  for (u8 i = 0; i < 7; ++i) flags.validity_period.value[i] = static_cast<u8>(i + 1);
  out.clear();
  write_submit(flags, out);
  // dd is 80 for the reply path, 40 for the header, 18 for absolute validity, 04 for rejecting
  // duplicates and 01 for the type. An empty destination still takes two octets, 00 80, and
  // absolute validity writes all seven value octets.
  EXPECT_EQ(to_hex(out), "dd00" "0080" "0000" "01020304050607" "00");
  flags.validity_period.format = validity_enhanced;
  out.clear();
  write_submit(flags, out);
  EXPECT_EQ(to_hex(out), "cd00" "0080" "0000" "00");
}

TEST(SmsTransfer, WritesDeliverReport) {
  deliver_report report;
  array<u8> out;
  write_deliver_report(report, out, report_kind::ack);
  EXPECT_EQ(to_hex(out), "0000");
  out.clear();
  report.failure_cause = 0xD3;
  write_deliver_report(report, out, report_kind::error);
  EXPECT_EQ(to_hex(out), "00d300");

  report.parameter_indicator = parameter_pid | parameter_dcs | parameter_user_data;
  report.protocol_identifier = 0x3F;
  report.data_coding_scheme = 0x08;
  report.has_header = true;
  report.user_data_length = 2;
  report.user_data = octets("01 00");
  out.clear();
  // The failure cause is still set from the step above, but an acknowledgement does not write it:
  // 07 follows directly after the first octet 40.
  write_deliver_report(report, out, report_kind::ack);
  EXPECT_EQ(to_hex(out), "40073f08020100");
  // The header flag needs user data to stand for.
  report.parameter_indicator = parameter_pid;
  out.clear();
  write_deliver_report(report, out, report_kind::error);
  EXPECT_EQ(to_hex(out), "00d3013f");
}

TEST(SmsTransfer, RelativeValidity) {
  struct Case {
    u32 minutes;
    u8 value;
  };
  // The steps grow with the period, and times round up within them: up to 720 minutes ceil(m / 5)
  // - 1, up to a day 143 + ceil((m - 720) / 30), up to 30 days 166 plus days, then 192 plus weeks.
  // So 751 gives 143 + 2 = 145, and 43201 gives 192 + 5 = 197. Zero minutes give 0, and anything
  // above 63 weeks stays at 255.
  const Case cases[] = {{0, 0},       {1, 0},       {5, 0},       {6, 1},         {720, 143},
                        {721, 144},   {750, 144},   {751, 145},   {1440, 167},    {1441, 168},
                        {2880, 168},  {4320, 169},  {43200, 196}, {43201, 197},   {635040, 255},
                        {635041, 255}, {0xFFFFFFFF, 255}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.minutes);
    const validity v = relative_validity(c.minutes);
    EXPECT_EQ(v.format, validity_relative);
    EXPECT_EQ(v.value[0], c.value);
  }
}

TEST(SmsTransfer, ReadsConcatenation) {
  struct Case {
    const char* hex;
    bool ok;
    u32 reference;
    u32 total;
    u32 sequence;
    i32 rest;
  };
  // The first octet is the header length. Element 00 carries a one-octet reference and element 08
  // a two-octet one, each followed by total and sequence. A header longer than the input fails,
  // while a bad element inside a complete header is passed over and the read still succeeds.
  const Case cases[] = {
      {"05 00 03 2a 02 01 aa", true, 0x2A, 2, 1, 1},
      {"06 08 04 5a 3c 03 01", true, 0x5A3C, 3, 1, 0},
      // Sequence above total, zero total or sequence: not taken.
      {"05 00 03 2a 02 03", true, 0, 1, 1, 0},
      {"05 00 03 2a 00 00", true, 0, 1, 1, 0},
      // A later valid element wins; other elements are skipped.
      {"0d 24 01 01 00 03 01 02 01 00 03 02 03 02", true, 2, 3, 2, 0},
      // An element longer than the header ends the walk.
      {"05 00 04 2a 02 01", true, 0, 1, 1, 0},
      {"05 00 03 2a 02", false, 0, 1, 1, 0},
      {"", false, 0, 1, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    const array<u8> bytes = octets(c.hex);
    byte_view view = bytes;
    byte_view rest;
    text_part part;
    // Total and sequence start as a single whole message, and must stay so when no valid element
    // is found.
    part.total = 1;
    part.sequence = 1;
    ASSERT_EQ(read_concatenation(view, &rest, part), c.ok);
    EXPECT_EQ(part.reference, c.reference);
    EXPECT_EQ(part.total, c.total);
    EXPECT_EQ(part.sequence, c.sequence);
    if (c.ok) {
      EXPECT_EQ(view.size(), c.rest);
      EXPECT_EQ(rest.data(), view.data());
    }
  }
}

// A long text goes out as SUBMITs and comes back as DELIVERs carrying the
// same user data: the segments join into the text again.
TEST(SmsTransfer, LongMessageThroughSubmitAndDeliver) {
  const std::string text =
      "Grüße aus Köln! This message is longer than one segment, so it is cut into concatenated parts "
      "that each carry a user-data header with the reference, the total and the sequence number. {€}";
  array<text_part> parts;
  // The concatenation element has one octet for the reference, so 0x1F3 comes back as 0xF3 below.
  encode_text(parts, string_const_ref(text.data(), static_cast<i32>(text.size())), 0x1F3, 0);
  ASSERT_EQ(parts.size(), 2);

  array<text_part> received;
  for (const text_part& part : parts) {
    submit sent;
    part_to_submit(part, sent);
    array<u8> pdu;
    // The header flag 0x40 must follow the part; without it the concatenation octets would be read
    // as text and the segments could not be joined.
    pdu.push_back(sent.has_header ? 0x44 : 0x04);
    pdu.append(octets("03 91 65 f7 00"));
    pdu.push_back(sent.data_coding_scheme);
    pdu.append(octets(kStamp));
    pdu.push_back(sent.user_data_length);
    pdu.append(sent.user_data);
    byte_view input = pdu;
    deliver d;
    string_const_ref error;
    ASSERT_TRUE(read_deliver(d, input, nullptr, error)) << std_text(error);
    EXPECT_TRUE(input.empty());
    // Reference, total and sequence are not fields of the DELIVER; they are recovered here from
    // the header in its user data.
    ASSERT_TRUE(part_from_deliver(received.emplace_back(), d));
  }
  EXPECT_EQ(received[0].reference, 0xF3u);
  EXPECT_EQ(received[1].total, 2u);
  EXPECT_EQ(received[1].sequence, 2u);
  string back;
  EXPECT_EQ(decode_parts_with_ellipsis(back, received), text_result::ok);
  EXPECT_EQ(std_text(back), text);
}

}  // namespace
}  // namespace orv::protocol::umts_sms
