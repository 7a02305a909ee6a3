#include "orv_sip_flaws.h"

#include <gtest/gtest.h>

#include <string>

#include "orv_sip_test_messages.h"
#include "orv_test_support.h"

namespace orv::network::sip {
namespace {

using testing_support::std_text;

TEST(SipFlaws, MessageChecks) {
  struct flaw_case {
    const char* start_line;
    const char* headers;
    u32 flaws;
  };
  constexpr u32 none = 0;
  const flaw_case cases[] = {
      {"INVITE sip:bob@example.com SIP/2.0", "CSeq: 1 INVITE\nDate: Sat, 13 Nov 2010 23:29:00 GMT\n", none},
      {"invite sip:bob@example.com sip/2.0", "CSeq: 1 invite\n", none},
      {"!interesting-Method0123456789_*+`.%indeed'~ sip:1_unusual.URI~(to-be!sure)&isn't+it$/"
       "crazy?,/;;*:&it+has=1,weird!*pas$wo~d_too.(doesn't-it)@example.com SIP/2.0",
       "", none},
      {"OPTIONS soap.beep://192.0.2.103:3002 SIP/2.0", "", none},
      {"OPTIONS sip:a@b SIP/2.0", "CSeq: 2147483647 OPTIONS\n", none},
      // RFC 4475 section 3.1.2: the invalid start lines and CSeqs.
      {"INVITE <sip:user@example.com> SIP/2.0", "", static_cast<u32>(flaw::bad_request_uri)},
      {"INVITE sip:user@example.com; lr SIP/2.0", "",
       static_cast<u32>(flaw::bad_request_uri) | static_cast<u32>(flaw::bad_version)},
      {"INVITE sip:user@example.com?Route=%3Csip:example.com%3E SIP/2.0", "", static_cast<u32>(flaw::bad_request_uri)},
      {"INVITE sip:a@b@c SIP/2.0", "", static_cast<u32>(flaw::bad_request_uri)},
      {"OPTIONS sip:t.watson@example.org SIP/7.0", "", static_cast<u32>(flaw::bad_version)},
      {"OPTIONS sip:a@b SIP/2.0  ", "", static_cast<u32>(flaw::bad_version)},
      {"OPTIONS sip:a@b SIP/2.0", "CSeq: 2147483648 OPTIONS\n", static_cast<u32>(flaw::bad_cseq_number)},
      {"OPTIONS sip:a@b SIP/2.0", "CSeq: +5 OPTIONS\n", static_cast<u32>(flaw::bad_cseq_number)},
      {"OPTIONS sip:a@b SIP/2.0", "CSeq: 8 INVITE\n", static_cast<u32>(flaw::cseq_method_mismatch)},
      {"OPTIONS sip:a@b SIP/2.0", "Date: Fri, 01 Jan 2010 16:00:00 EST\n", static_cast<u32>(flaw::bad_date)},
      {"SIP/2.0 200 OK", "CSeq: 8 INVITE\n", none},
      {"SIP/2.0 503 Service Unavailable", "CSeq: 9292394834772304023312 OPTIONS\n",
       static_cast<u32>(flaw::bad_cseq_number)},
  };
  for (const flaw_case& c : cases) {
    SCOPED_TRACE(c.start_line);
    auto_ptr<layer::message::raw_message> message =
        testing::read_datagram(testing::crlf(std::string(c.start_line) + "\n" + c.headers + "Content-Length: 0\n\n"));
    ASSERT_TRUE(message && message->tree);
    string texts;
    message->flaws.append_texts(texts);
    EXPECT_EQ(message->flaws.bits(), c.flaws) << std_text(texts);
  }
}

// Every flaw has its text (a flaw added without one would print nothing).
TEST(SipFlaws, EveryFlawHasAText) {
  for (u32 bit = 1; bit <= static_cast<u32>(last_flaw); bit <<= 1) {
    EXPECT_FALSE(flaw_text(static_cast<flaw>(bit)).empty()) << bit;
  }
}

}  // namespace
}  // namespace orv::network::sip
