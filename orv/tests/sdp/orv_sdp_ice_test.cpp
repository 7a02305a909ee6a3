#include "orv_sdp_ice.h"

#include <gtest/gtest.h>

#include <string>

#include "orv_sdp_test_documents.h"
#include "orv_test_support.h"

namespace orv::sdp {
namespace {

using testing::describe;
using testing::text;
using testing_support::view_of;

std::string describe(const candidate& c) {
  return text(c.foundation) + " " + text(c.component) + " " + text(c.transport) + " " + text(c.priority) + " " +
         text(c.address) + " " + text(c.port) + " " + text(c.type) + " raddr=" + text(c.related_address) +
         " rport=" + text(c.related_port) + " ext=" + describe(c.extensions);
}

TEST(SdpIce, CandidateLines) {
  struct candidate_case {
    std::string line;
    bool ok;
    std::string expected;
  };
  const candidate_case cases[] = {
      {"candidate:1 1 UDP 2130706431 203.0.113.141 8998 typ host", true,
       "1 1 UDP 2130706431 203.0.113.141 8998 host raddr= rport= ext="},
      {"candidate:2 1 UDP 1694498815 192.0.2.3 45664 typ srflx rport 8998 raddr 203.0.113.141 generation 0", true,
       "2 1 UDP 1694498815 192.0.2.3 45664 srflx raddr=203.0.113.141 rport=8998 ext=generation=0"},
      {"candidate:3 1 TCP 1 a 9 typ host tcptype active generation 0 tcptype passive network-id", true,
       "3 1 TCP 1 a 9 host raddr= rport= ext=tcptype=passive|generation=0"},
      {"candidate:1 1 UDP 1 a 9 host x y", false, ""},
      {"candidate:1 1 UDP 1 a 9 TYP host", false, ""},
      {"candidate:1 1 UDP 1 a  9 typ host", false, ""},
      {"candidate:1 1 UDP 1 a 9 typ", false, ""},
      {"candidate:", false, ""},
      {"Candidate:1 1 UDP 1 a 9 typ host", false, ""},
  };
  for (const candidate_case& c : cases) {
    SCOPED_TRACE(c.line);
    candidate target;
    target.foundation = "old";
    ASSERT_EQ(parse_candidate(target, view_of(c.line)), c.ok);
    if (c.ok) {
      EXPECT_EQ(describe(target), c.expected);
    } else {
      EXPECT_EQ(text(target.foundation), "old");
    }
  }
}

TEST(SdpIce, CandidateWrittenWithRelatedPartsFirst) {
  candidate c;
  ASSERT_TRUE(parse_candidate(c, "candidate:4 1 TCP 7 192.0.2.3 9 typ srflx generation 0 rport 9 tcptype active"));
  string out;
  append_candidate(out, c);
  EXPECT_EQ(text(out), "a=candidate:4 1 TCP 7 192.0.2.3 9 typ srflx rport 9 generation 0 tcptype active\r\n")
      << "rport without raddr writes no raddr part";
}

TEST(SdpIce, RemoteAndLegacyCandidates) {
  struct list_case {
    std::string line;
    i32 count;
  };
  const list_case remote[] = {
      {"remote-candidates:1 a 1 2 b 2", 2},
      {"remote-candidates: 1 a 1", 1},
      {"remote-candidates:1 a 1 2 b 2 3", 0},
      {"remote-candidates:", 0},
  };
  for (const list_case& c : remote) {
    SCOPED_TRACE(c.line);
    media_ice ice;
    parse_remote_candidates(ice, view_of(c.line));
    EXPECT_EQ(ice.remote_candidates.size(), c.count);
  }
  const list_case legacy[] = {
      {"legacy-candidate:1 2 3 4 5 6 7 8 9 10", 1},
      {"legacy-candidate:1 2 3 4 5 6 7 8 9", 0},
      {"legacy-candidate:1 2 3 4 5 6 7 8 9  10", 0},
  };
  for (const list_case& c : legacy) {
    SCOPED_TRACE(c.line);
    array<legacy_candidate> list;
    parse_legacy_candidate(list, view_of(c.line));
    EXPECT_EQ(list.size(), c.count);
  }

  media_ice ice;
  parse_remote_candidates(ice, "remote-candidates:1 a 1 2 b 2 3 c 3");
  string out;
  append_remote_candidates(out, ice.remote_candidates);
  EXPECT_EQ(text(out), "a=remote-candidates:1 a 1 2 b 2 3 c 3\r\n");
}

TEST(SdpIce, OptionsAndCredentialsWritten) {
  text_list options;
  options.push_back(string("old"));
  parse_ice_options(options, "ice-options:");
  EXPECT_EQ(options.size(), 1) << "an empty value is one empty option";
  ice_credentials credentials;
  credentials.ufrag = " u";
  string out;
  append_ice_parameters(out, options, credentials);
  EXPECT_EQ(text(out), "a=ice-options:\r\na=ice-ufrag: u\r\n");

  parse_ice_options(options, "ice-options: trickle ice2");
  EXPECT_EQ(describe(options), "trickle|ice2");
}

}  // namespace
}  // namespace orv::sdp
