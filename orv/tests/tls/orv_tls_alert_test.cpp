#include "orv_tls_alert.h"

#include <gtest/gtest.h>

#include "orv_test_support.h"
#include "orv_tls_captured_messages.h"

namespace orv::protocol::tls {
namespace {

using testing_support::std_text;

TEST(TlsAlert, DescriptionTextsAndTheErrorDomain) {
  const std::pair<i32, const char*> texts[] = {
      {0, "Close Notify (0)"},
      {10, "Unexpected Message (10)"},
      {20, "Bad Record MAC (20)"},
      {40, "Handshake Failure (40)"},
      {43, "Unsupported Certificate (43)"},
      {48, "Unknown CA (48)"},
      {50, "Decode Error (50)"},
      {70, "Protocol Version (70)"},
      {110, "Unsupported Extension (110)"},
      {120, "No Application Protocol (120)"},
      {1, "(1)"},
      {99, "(99)"},
      {255, "(255)"},
  };
  for (const auto& [code, text] : texts) {
    EXPECT_EQ(std_text(alert_description_text(static_cast<u8>(code))), text);
    string out("x");
    EXPECT_EQ(std_text(alert_description::domain().code_text(out, code)), std::string("x") + text);
  }
  string out;
  EXPECT_EQ(std_text(alert_description::domain().code_text(out, 256)), "(256)");
  EXPECT_EQ(std_text(alert_description::domain().name()), "TLS-ALERT");

  const error_value error = alert_error(alert_description::bad_certificate);
  EXPECT_EQ(error.code, 42);
  EXPECT_EQ(error.domain, &alert_description::domain());
  error_stack stack;
  stack.add(*error.domain, error.code, location("orv_tls_client.cpp", 18, 9));
  string formatted;
  EXPECT_EQ(std_text(stack.format(formatted)), "TLS-ALERT(42): Bad Certificate (42)\nIn orv_tls_client.cpp:9");
}

TEST(TlsAlert, ReadsExactlyTwoBytes) {
  const u8 fatal_bad_certificate[] = {2, 42};
  alert read;
  ASSERT_TRUE(read_alert(fatal_bad_certificate, read));
  EXPECT_EQ(read, (alert{alert::fatal, alert_description::bad_certificate}));

  const u8 three[] = {2, 42, 0};
  const u8 one[] = {2};
  alert untouched{1, 0};
  EXPECT_FALSE(read_alert(three, untouched));
  EXPECT_FALSE(read_alert(one, untouched));
  EXPECT_FALSE(read_alert({}, untouched));
  EXPECT_EQ(untouched, (alert{1, 0}));

  // What the peers sent reads back and writes the same two bytes.
  for (const captured::message& message : captured::messages("alert")) {
    alert value;
    ASSERT_TRUE(read_alert(message.bytes(), value)) << message.label();
    array<u8> written;
    EXPECT_EQ(testing_support::to_hex(write_alert(value, written)), testing_support::to_hex(message.bytes()));
  }
}

TEST(TlsAlert, OnlyAlertsThatEndAConnectionAreErrors) {
  struct Case {
    alert value;
    bool sent_is_error;
    bool received_is_error;
  };
  const Case cases[] = {
      {{alert::warning, alert_description::close_notify}, false, false},
      {{alert::fatal, alert_description::close_notify}, true, true},
      {{alert::warning, alert_description::no_renegotiation}, true, false},
      {{alert::fatal, alert_description::decode_error}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int{c.value.level} << "/" << int{c.value.description});
    EXPECT_EQ(is_error_when_sent(c.value), c.sent_is_error);
    EXPECT_EQ(is_error_when_received(c.value), c.received_is_error);
  }
  EXPECT_TRUE(alert().is_none());
}

}  // namespace
}  // namespace orv::protocol::tls
