#include "Broadsoft_Xsi_EventChannel.h"

#include <gtest/gtest.h>

#include <string>

#include "Broadsoft_Xsi_Shared.h"
#include "orv_test_support.h"
#include "orv_xml_writer.h"

namespace Broadsoft::Xsi::Hidden {
namespace {

using orv::testing_support::std_text;
using orv::testing_support::view_of;
using Parser = EventChannel::BodyParser;

std::string queueText(const Parser& parser) {
  std::string text;
  for (const auto& document : parser.documents()) text += std_text(orv::xml::to_string(*document).ref()) + "|";
  return text;
}

// The documents a stream cuts into: own text trimmed and joined around
// children, white space between documents ignored, a stop keeping what was
// complete.
TEST(XsiEventParser, CutsAStreamIntoDocuments) {
  struct Case {
    const char* name;
    const char* stream;
    bool stops;
    const char* queue;
  };
  const Case cases[] = {
      {"text around a child", "<a> <b> x </b> y </a>\n <c/>", false, "<a>y<b>x</b></a>|<c/>|"},
      {"text interleaved", "<a>x<b>y</b>z</a>", false, "<a>xz<b>y</b></a>|"},
      {"attributes", "<e k=\"1\" j='2'><f k=\"3\"/></e>", false, "<e k=\"1\" j=\"2\"><f k=\"3\"/></e>|"},
      {"mismatched end tag", "<a></a><b></c><d/>", true, "<a/>|"},
      {"closing the wrapper", "<a/></StreamRoot><b/>", true, "<a/>|"},
      {"an unfinished document", "<a><b>", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parser parser;
    EXPECT_EQ(parser.feed(c.stream), !c.stops);
    EXPECT_EQ(queueText(parser), c.queue);
  }
}

// Cutting the stream anywhere gives the same queue.
TEST(XsiEventParser, AnySplitGivesTheSameQueue) {
  const std::string stream =
      "<Event xmlns=\"http://schema.broadsoft.com/xsi\"><eventID>1</eventID><eventData> <call>"
      "<state>Alerting</state></call> </eventData></Event>  <ChannelHeartBeat/><Event><eventID>2</eventID></Event>";
  Parser whole;
  ASSERT_TRUE(whole.feed(view_of(stream)));
  const std::string expected = queueText(whole);
  EXPECT_EQ(whole.documents().size(), 3);
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    Parser pieces;
    ASSERT_TRUE(pieces.feed(view_of(stream.substr(0, cut))));
    ASSERT_TRUE(pieces.feed(view_of(stream.substr(cut))));
    EXPECT_EQ(queueText(pieces), expected) << cut;
  }
}

// What a server can make the parser hold is bounded: depth, document size
// and queued documents.
TEST(XsiEventParser, StopsAtItsLimits) {
  std::string deep;
  for (int i = 1; i < EventChannel::kMaxDepth; ++i) deep += "<d>";
  Parser deepEnough;
  EXPECT_TRUE(deepEnough.feed(view_of(deep)));
  Parser tooDeep;
  EXPECT_FALSE(tooDeep.feed(view_of(deep + "<d>")));

  Parser large;
  const std::string text(static_cast<size_t>(EventChannel::kMaxDocumentBytes), 'x');
  EXPECT_FALSE(large.feed(view_of("<a/><b>" + text + "</b>")));
  EXPECT_EQ(large.documents().size(), 1);
  Parser fits;
  EXPECT_TRUE(fits.feed(view_of("<b>" + text.substr(0, text.size() - 16) + "</b>")));

  Parser many;
  std::string stream;
  for (int i = 0; i < EventChannel::kMaxQueuedDocuments; ++i) stream += "<e/>";
  EXPECT_TRUE(many.feed(view_of(stream)));
  EXPECT_FALSE(many.feed("<e/>"));
  EXPECT_EQ(many.documents().size(), EventChannel::kMaxQueuedDocuments);
}

// reset() drops the partial document and keeps the queue.
TEST(XsiEventParser, ResetKeepsTheQueue) {
  Parser parser;
  ASSERT_TRUE(parser.feed("<a/><b><c>half"));
  parser.reset();
  EXPECT_EQ(queueText(parser), "<a/>|");
}

TEST(XsiEventChannel, OptionsOfBothClients) {
  Settings settings;
  settings.userName = "u";
  settings.password = "p";
  settings.userAgent = "Agent/1";
  const auto streaming = EventChannel::channelOptions(settings, true);
  const auto keepAlive = EventChannel::channelOptions(settings, false);
  EXPECT_EQ(streaming.timeout_ms, 0u);
  EXPECT_EQ(keepAlive.timeout_ms, orv::network::http::client_options::default_timeout_ms);
  EXPECT_EQ(streaming.headers.size(), 0);
  ASSERT_EQ(keepAlive.headers.size(), 1);
  EXPECT_EQ(std_text(keepAlive.headers[0].name.ref()), "Connection");
  EXPECT_EQ(std_text(keepAlive.headers[0].value.ref()), "Keep-Alive");
  for (const auto* options : {&streaming, &keepAlive}) {
    EXPECT_EQ(options->max_redirects, 5u);
    EXPECT_EQ(options->credentials.auth_schemes, orv::network::http::client_credentials::digest |
                                                     orv::network::http::client_credentials::basic_over_https);
    EXPECT_EQ(std_text(options->credentials.user.ref()), "u");
  }
}

}  // namespace
}  // namespace Broadsoft::Xsi::Hidden
