/*
 * Checks the relay layer that carries SMS transfer units: reading data messages from the network,
 * telling message types apart, and writing data, acknowledgement and error messages. Hex strings
 * become octets; a reader then fills a struct and moves its input view on, while a writer appends
 * to an array that is compared as hex. The last test joins the two directions by rebuilding a
 * written message in the layout the reader expects.
 */
#include "orv_sms_relay.h"

#include <gtest/gtest.h>

#include <string>

#include "orv_test_support.h"

namespace orv::protocol::umts_sms {
namespace {

using testing_support::bytes_of;
using testing_support::from_hex;
using testing_support::std_text;
using testing_support::to_hex;

array<u8> octets(const char* hex) {
  return array<u8>(bytes_of(from_hex(hex)));
}

TEST(SmsRelay, ReadsDataFromTheNetwork) {
  struct Case {
    const char* hex;
    bool ok;
    const char* error;
  };
  // The accepted message is type 01, reference 05, an address of 03 octets (type 91, then 567 with
  // its digits swapped in each octet and f as filler), an empty destination 00, length 02 and the
  // data aa bb.
  const Case cases[] = {
      {"01 05 03 91 65 f7 00 02 aa bb", true, ""},
      // Octets after the user data are left for the caller.
      {"01 05 03 91 65 f7 00 02 aa bb cc dd", true, ""},
      // Only the low three bits name the type.
      {"09 05 03 91 65 f7 00 02 aa bb", true, ""},
      {"00 05 03 91 65 f7 00 02 aa bb", false, "MT Data: Not an MT Data message."},
      {"03 05 03 91 65 f7 00 02 aa bb", false, "MT Data: Not an MT Data message."},
      {"01 05 03 91 65 f7 01 02 aa bb", false, "MT Data: Unexpected destination address length (not 0)."},
      {"01 05 03 91 65 f7 00 03 aa bb", false, "MT Data: Invalid user data length."},
      {"01 05 03 91 65 f7", false, "MT Data: Unexpected end of data."},
      {"01 05 03 91 65 f7 00", false, "MT Data: Unexpected end of data."},
      {"01", false, "MT Data: Unexpected end of data."},
      {"", false, "MT Data: Unexpected end of data."},
      {"01 05 03 11 65 f7 00 02 aa bb", false, "Address: Invalid address type field (bit7 == 0)"},
      {"01 05 00 91 00 02 aa bb", false, "Address: Invalid address length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    const array<u8> bytes = octets(c.hex);
    byte_view input = bytes;
    byte_view rest;
    rp_data out;
    // Marks the output so that the failing cases can show a refused message leaves the reference
    // as it was.
    out.message_reference = 99;
    string_const_ref error;
    ASSERT_EQ(read_rp_data(out, input, &rest, error), c.ok) << std_text(error);
    if (!c.ok) {
      EXPECT_EQ(std_text(error), c.error);
      EXPECT_EQ(out.message_reference, 99u);
      continue;
    }
    EXPECT_EQ(out.message_reference, 5u);
    EXPECT_EQ(out.address, (address{"567", 1, 1}));
    EXPECT_EQ(to_hex(out.user_data), "aabb");
    // Ten octets are taken: type, reference, four for the address, the empty destination, the
    // length and two of data. Both rest and the advanced input start after them.
    EXPECT_EQ(to_hex(rest), to_hex(bytes.ref().sub(10)));
    EXPECT_EQ(rest.data(), input.data());
  }
}

TEST(SmsRelay, MessageType) {
  u8 type = 0xFF;
  EXPECT_FALSE(read_rp_message_type(byte_view(), type));
  EXPECT_EQ(type, 0xFF);
  // The low three bits of 0xFD are 101, which is type 5.
  const u8 first[] = {0xFD};
  ASSERT_TRUE(read_rp_message_type(first, type));
  EXPECT_EQ(type, rp_error_to_terminal);
}

TEST(SmsRelay, Writing) {
  array<u8> out;
  write_rp_data(rp_data{9, address{"567", 1, 1}, octets("0a 0b 0c")}, out);
  EXPECT_EQ(to_hex(out), "0009000391" "65f7" "03" "0a0b0c");

  out.clear();
  write_rp_ack(rp_ack{5, {}}, out, rp_ack_to_network);
  EXPECT_EQ(to_hex(out), "0205");
  out.clear();
  write_rp_ack(rp_ack{5, octets("00 00")}, out, rp_ack_to_network);
  EXPECT_EQ(to_hex(out), "0205" "4102" "0000");

  out.clear();
  write_rp_error(rp_error{5, 111, 0, false, {}}, out, rp_error_to_network);
  EXPECT_EQ(to_hex(out), "0405016f");
  out.clear();
  // The cause length counts the diagnostic: 02 29 07 here for cause 41 with diagnostic 7, but 01
  // 6f above for cause 111 without one. User data follows as element 41 with its own length, and
  // is left out entirely when empty.
  write_rp_error(rp_error{5, 41, 7, true, octets("00 d3 00")}, out, rp_error_to_network);
  EXPECT_EQ(to_hex(out), "0405" "022907" "4103" "00d300");
}

// What a terminal writes reads back when the network side turns it into a
// network-to-terminal message (the same layout with type 1 and the
// addresses swapped).
TEST(SmsRelay, DataRoundTrip) {
  array<u8> sent;
  write_rp_data(rp_data{200, address{"4915112345678", 1, 1}, octets("01 02 03 04")}, sent);
  // 00 MR 00 <destination> ... becomes 01 MR <originator> 00 ...
  array<u8> received;
  received.push_back(rp_data_to_terminal);
  received.push_back(sent[1]);
  // sent[3] counts the address octets after itself, here 8: the type and seven octets for 13
  // digits. So nine octets from index 3 are the whole address, and index 12 holds the user-data
  // length.
  received.append(sent.ref().sub(3, 1 + sent[3]));
  received.push_back(0);
  received.append(sent.ref().sub(4 + sent[3]));
  byte_view input = received;
  rp_data back;
  string_const_ref error;
  ASSERT_TRUE(read_rp_data(back, input, nullptr, error)) << std_text(error);
  EXPECT_EQ(back.message_reference, 200u);
  EXPECT_EQ(back.address, (address{"4915112345678", 1, 1}));
  EXPECT_EQ(to_hex(back.user_data), "01020304");
  EXPECT_TRUE(input.empty());
}

}  // namespace
}  // namespace orv::protocol::umts_sms
