#include "orv_tls_flight.h"

#include <gtest/gtest.h>

#include "orv_test_support.h"

namespace orv::protocol::tls::handshake {
namespace {

using testing_support::failure_message;

client::flight_record handshake_record(u8 type) {
  client::flight_record record;
  record.content_type = static_cast<u8>(content_type::handshake);
  record.fragment = {type, 0, 0, 0};
  return record;
}

TEST(TlsFlight, HoldsFiveRecordsAndRefusesASixth) {
  flight messages;
  client::flight_record change_cipher_spec;
  change_cipher_spec.content_type = static_cast<u8>(content_type::change_cipher_spec);
  change_cipher_spec.fragment = {1};
  messages.push_back(handshake_record(11));
  messages.push_back(handshake_record(16));
  messages.push_back(handshake_record(15));
  messages.push_back(std::move(change_cipher_spec));
  messages.push_back(handshake_record(20));
  EXPECT_EQ(failure_message([&] { messages.push_back(handshake_record(20)); }), "Requested capacity too large");
  EXPECT_EQ(failure_message([&] { messages.resize(6); }), "Requested capacity too large");
  ASSERT_EQ(messages.size(), 5);

  const u8 content[] = {22, 22, 22, 20, 22, no_type};
  const u8 handshake[] = {11, 16, 15, no_type, 20, no_type};
  for (i32 i = 0; i < 6; ++i) {
    EXPECT_EQ(messages.content_type(i), content[i]) << i;
    EXPECT_EQ(messages.handshake_type(i), handshake[i]) << i;
  }
  EXPECT_EQ(messages.content_type(-1), no_type);
}

TEST(TlsFlight, RecordsComeBackFreshAfterShrinking) {
  flight messages;
  messages.push_back(handshake_record(1));
  messages[0].message_sequence = 3;
  messages[0].epoch = 1;
  messages.resize(0);
  messages.resize(2);
  for (i32 i = 0; i < 2; ++i) {
    EXPECT_EQ(messages[i].message_sequence, 0u);
    EXPECT_EQ(messages[i].epoch, 0u);
    EXPECT_EQ(messages[i].content_type, no_type);
    EXPECT_TRUE(messages[i].fragment.empty());
  }
}

}  // namespace
}  // namespace orv::protocol::tls::handshake
