#include "orv_sdp_attributes.h"

#include <gtest/gtest.h>

#include <string>

#include "orv_sdp_test_documents.h"
#include "orv_test_support.h"

namespace orv::sdp {
namespace {

using testing::describe;
using testing::text;
using testing_support::view_of;

struct line_case {
  std::string line;
  std::string expected;
};

TEST(SdpAttributeValues, FormatParameters) {
  const line_case cases[] = {
      {"fmtp:96", ""},
      {"fmtp:96 ", "96="},
      {"fmtp: 96 profile-level-id=42e01f;packetization-mode=1", "96=profile-level-id=42e01f;packetization-mode=1"},
      {"fmtp:101 0-15 ", "101=0-15 "},
      {"fmtp:98  x", "98= x"},
      {"fmtp:", ""},
  };
  for (const line_case& c : cases) {
    SCOPED_TRACE(c.line);
    media_attributes a;
    parse_fmtp(a, view_of(c.line));
    EXPECT_EQ(describe(a.fmtp), c.expected);
  }
  media_attributes a;
  parse_rtpmap(a, "rtpmap:9 PCMU/8000");
  parse_rtpmap(a, "rtpmap:10 L16/44100/2");
  parse_rtpmap(a, "rtpmap:9 G722/8000");
  EXPECT_EQ(describe(a.rtpmap), "10=L16/44100/2|9=G722/8000") << "sorted by bytes; a later line replaces";
}

TEST(SdpAttributeValues, Groups) {
  const line_case cases[] = {
      {"group:BUNDLE 0 1", "BUNDLE:0,1"},
      {"group:BUNDLE 0  1", "BUNDLE:0,,1"},
      {"group:BUNDLE", ""},
      {"group:BUNDLE ", "BUNDLE:"},
      {"group: LS a b ", "LS:a,b,"},
  };
  for (const line_case& c : cases) {
    SCOPED_TRACE(c.line);
    group_map groups;
    parse_group(groups, view_of(c.line), "group:");
    EXPECT_EQ(describe(groups), c.expected);
  }
  group_map groups;
  parse_group(groups, "ssrc-group:FID 1 2", "ssrc-group:");
  parse_group(groups, "ssrc-group:fid 3", "ssrc-group:");
  parse_group(groups, "ssrc-group:FEC 4 5", "ssrc-group:");
  EXPECT_EQ(describe(groups), "FEC:4,5|FID:3") << "semantics match ignoring case; the first spelling stays";
}

TEST(SdpAttributeValues, MsidSemantics) {
  // Each case starts from a group "wms" holding "old": the line's semantics
  // finds it ignoring case, keeps its spelling and replaces its identifiers.
  const line_case cases[] = {
      {"msid-semantic: WMS", "wms:"},
      {"msid-semantic:WMS *", "wms:*"},
      {"msid-semantic:WMS ", "wms:"},
      {"msid-semantic:WMS a  b", "wms:a,,b"},
      {"msid-semantic:", ":|wms:old"},
  };
  for (const line_case& c : cases) {
    SCOPED_TRACE(c.line);
    group_map groups;
    groups.get("wms").push_back(string("old"));
    parse_msid_semantic(groups, view_of(c.line));
    EXPECT_EQ(describe(groups), c.expected);
  }
}

TEST(SdpAttributeValues, StreamIdentifiers) {
  const line_case cases[] = {
      {"msid:stream track", "stream=track"},
      {"msid: stream", "stream="},
      {"msid:stream a b", "stream=a b"},
      {"msid:", "="},
  };
  for (const line_case& c : cases) {
    SCOPED_TRACE(c.line);
    text_map msid;
    parse_msid_value(msid, view_of(c.line));
    EXPECT_EQ(describe(msid), c.expected);
  }
  media_attributes a;
  parse_mid(a, "mid: audio ");
  parse_maxptime(a, "maxptime:  40");
  EXPECT_EQ(text(a.mid), "audio ") << "trailing white space is kept";
  EXPECT_EQ(text(a.maxptime), "40");
}

TEST(SdpAttributeValues, MsrpPathAndAcceptTypes) {
  media_attributes a;
  a.path.push_back(string("old"));
  parse_path(a, "path:msrp://a:1/x;tcp  msrp://b:2/y;tcp");
  parse_accept_types(a, "accept-types: message/cpim text/plain");
  parse_accept_wrapped_types(a, "accept-wrapped-types:");
  EXPECT_EQ(describe(a.path), "msrp://a:1/x;tcp||msrp://b:2/y;tcp");
  EXPECT_EQ(describe(a.accept_types), "message/cpim|text/plain");
  EXPECT_EQ(a.accept_wrapped_types.size(), 1) << "an empty value is one empty word";
}

TEST(SdpAttributeValues, RtcpPortAndAddress) {
  struct rtcp_case {
    std::string line;
    std::string port;
    std::string address;  // "" when no connection
  };
  const rtcp_case cases[] = {
      {"rtcp:9 IN IP4 0.0.0.0", "9", "IN IP4 0.0.0.0"},
      {"rtcp:53020", "53020", "IN IP6 ::1"},  // keeps the earlier connection
      {"rtcp:9 IN IP4", "old", "IN IP6 ::1"},
      {"rtcp:", "old", "IN IP6 ::1"},
      {"rtcp:9  IN IP4 a", "old", "IN IP6 ::1"},
      {"rtcp:9 IN IP4 a b", "old", "IN IP6 ::1"},
  };
  for (const rtcp_case& c : cases) {
    SCOPED_TRACE(c.line);
    media_attributes a;
    a.rtcp_port = "old";
    a.rtcp_connection = new_connection();
    a.rtcp_connection->network_type = "IN";
    a.rtcp_connection->address_type = "IP6";
    a.rtcp_connection->address = "::1";
    parse_rtcp(a, view_of(c.line));
    EXPECT_EQ(text(a.rtcp_port), c.port);
    ASSERT_TRUE(a.rtcp_connection);
    EXPECT_EQ(text(a.rtcp_connection->network_type) + " " + text(a.rtcp_connection->address_type) + " " +
                  text(a.rtcp_connection->address),
              c.address);
  }
}

TEST(SdpAttributeValues, SourceAttributes) {
  ssrc_map ssrcs;
  parse_ssrc(ssrcs, "ssrc:42 cname: name");
  parse_ssrc(ssrcs, "ssrc:42 CNAME:upper");
  parse_ssrc(ssrcs, "ssrc:42 msid:s a");
  parse_ssrc(ssrcs, "ssrc:42 msid:s b");
  parse_ssrc(ssrcs, "ssrc:42  label:x");
  parse_ssrc(ssrcs, "ssrc:7");
  parse_ssrc(ssrcs, "ssrc:9 foo");
  parse_ssrc(ssrcs, "ssrc:10 cname:");
  ASSERT_EQ(ssrcs.size(), 3) << "a line without a space creates no entry";
  EXPECT_EQ(text(ssrcs.entries[0].ssrc), "10");
  EXPECT_EQ(text(ssrcs.entries[1].ssrc), "42");
  EXPECT_EQ(text(ssrcs.entries[2].ssrc), "9");
  const ssrc_description& d = *ssrcs.find("42");
  EXPECT_EQ(text(d.cname), "name");
  EXPECT_EQ(describe(d.msid), "s=b") << "one entry per identifier, the later data";
  EXPECT_EQ(describe(d.other), "CNAME:upper| label:x") << "prefixes compare case-sensitively; the rest is kept as written";
}

}  // namespace
}  // namespace orv::sdp
