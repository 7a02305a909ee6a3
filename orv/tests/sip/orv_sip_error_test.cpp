/*
 * Checks that the SIP error and incident domains turn codes into fixed texts, with "!!!" for an
 * unknown code, and that an incident is recognized by its domain and not by its number alone.
 */
#include "orv_sip_error.h"

#include <gtest/gtest.h>

#include "orv_test_support.h"

namespace orv::network::sip {
namespace {

using testing_support::std_text;

TEST(SipError, DomainNamesAndCodeTexts) {
  EXPECT_EQ(std_text(error::domain().name()), "SIP");
  // Domains are passed by address, as in the next test, so each call has to return the same
  // object.
  EXPECT_EQ(&error::domain(), &error::domain());
  const char* const texts[] = {"General",
                               "Protocol Violation",
                               "Transport Dead Channel",
                               "Transport Disconnected",
                               "Transaction Timed Out",
                               "Redirection Failure",
                               "!!!"};
  // Code 6 is the first one past the known texts.
  for (i32 code = 0; code <= 6; ++code) {
    string out;
    EXPECT_EQ(std_text(error::domain().code_text(out, code)), texts[code]);
  }
  string negative;
  EXPECT_EQ(std_text(error::domain().code_text(negative, -1)), "!!!");

  error_stack stack;
  stack.add(error::domain(), error::transaction_timed_out, location("orv_sip_transaction.cpp", 23, 7));
  string text;
  // Of the location's two numbers the second, 7, is printed and 23 is not.
  EXPECT_EQ(std_text(stack.format(text)), "SIP(4): Transaction Timed Out\nIn orv_sip_transaction.cpp:7");
}

TEST(SipError, IncidentDomain) {
  const orv::incident::domain& domain = incident::domain();
  EXPECT_EQ(std_text(domain.name()), "SIP");
  const std::pair<i32, const char*> texts[] = {{0, "SIP: Unspecified"}, {1, "SIP: Message"}, {2, "SIP: !!!"}};
  for (const auto& [code, text] : texts) {
    string out;
    EXPECT_EQ(std_text(domain.code_text(out, code)), text);
  }

  // The 77 shows whether code was written: a match overwrites it, a foreign domain leaves it
  // alone.
  u32 code = 77;
  EXPECT_TRUE(incident::is_sip_incident(code, {incident::message_code, &incident::domain()}));
  EXPECT_EQ(code, u32{incident::message_code});
  code = 77;
  EXPECT_FALSE(incident::is_sip_incident(code, {incident::message_code, &orv::incident::general::domain()}));
  EXPECT_EQ(code, 77u);
}

}  // namespace
}  // namespace orv::network::sip
