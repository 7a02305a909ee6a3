/*
 * Pins the texts that socket codes, states, protocols, TLS versions and flag words turn into.
 * Values without a name mostly give the marker "!!!" instead of failing.
 */
#include "orv_net_socket_error.h"

#include <gtest/gtest.h>

#include "orv_net_low_latency_socket.h"
#include "orv_test_support.h"

namespace orv::network {
namespace {

using testing_support::std_text;

TEST(SocketError, DomainNamesItsCodes) {
  string text;
  // The full format is the domain name, the code in brackets and then the text of the code;
  // code_text() below gives the last part alone.
  format_error_code(socket_error::domain(), text, socket_error::address_in_use);
  EXPECT_EQ(std_text(text), "ORV-SOCKET(1): Address In Use");
  const error_value made = socket_error::make(socket_error::unsatisfiable_interface_constraint);
  text = string();
  made.domain->code_text(text, made.code);
  EXPECT_EQ(std_text(text), "Unsatisfiable Interface Constraint");
  text = string();
  // Numbers above the named codes and negative ones end in the same marker.
  EXPECT_EQ(std_text(socket_error::domain().code_text(text, 11)), "!!!");
  text = string();
  EXPECT_EQ(std_text(socket_error::domain().code_text(text, -1)), "!!!");
}

TEST(SocketError, NamesStatesProtocolsAndVersions) {
  EXPECT_EQ(std_text(socket_state_name(socket_state_looking_up)), "Looking Up");
  EXPECT_EQ(std_text(socket_state_name(7)), "Error");
  EXPECT_EQ(std_text(socket_state_name(8)), "!!!");
  EXPECT_EQ(std_text(low_latency::datagram_protocol_name(2)), "UDP");
  EXPECT_EQ(std_text(low_latency::datagram_protocol_name(3)), "!!!");
  EXPECT_EQ(std_text(low_latency::stream_protocol_name(3)), "TLS");
  EXPECT_EQ(std_text(low_latency::stream_protocol_name(4)), "!!!");
  EXPECT_EQ(std_text(tls_version_name({3, 1})), "TLS 1.0");
  EXPECT_EQ(std_text(tls_version_name({3, 3})), "TLS 1.2");
  EXPECT_EQ(std_text(tls_version_name({3, 4})), "!!!");
  EXPECT_EQ(std_text(tls_version_text({3, 2})), "1.1");
  // The text is computed, not looked up: 2 is taken from the first number and 1 from the second.
  // So {3, 2} gives 1.1 and {254, 253} gives 252.252.
  EXPECT_EQ(std_text(tls_version_text({254, 253})), "252.252");
}

TEST(SocketError, PrintsFlagWordsAndResultCodes) {
  // 0x43 is 0x01 + 0x02 + 0x40, and the names follow from the lowest bit to the highest.
  EXPECT_EQ(std_text(low_latency::socket_flags_text(0x43)), "0x00000043:read_would_block,write_would_block,error");
  EXPECT_EQ(std_text(low_latency::socket_flags_text(0x100)), "0x00000100:custom_flags");
  EXPECT_EQ(std_text(low_latency::socket_flags_text(0)), "0x00000000");
  // Bits without a name show in the hex number only, and then the colon is left out too.
  EXPECT_EQ(std_text(low_latency::socket_flags_text(0x1C)), "0x0000001C");
  // 0x20 adds posted_flags_changed, while the high bit 0x04000000 prints as custom_flags, just as
  // 0x100 does above.
  EXPECT_EQ(std_text(low_latency::socket_flags_text(0x04000061)),
            "0x04000061:read_would_block,posted_flags_changed,error,custom_flags");
  EXPECT_EQ(std_text(low_latency::datagram_read_error_name(3)), "message_too_long");
  EXPECT_EQ(std_text(low_latency::datagram_read_error_name(4)), "!!!");
  EXPECT_EQ(std_text(low_latency::datagram_write_error_name(5)), "host_unreachable");
  EXPECT_EQ(std_text(low_latency::endpoints_error_name(2)), "!!!");
}

}  // namespace
}  // namespace orv::network
