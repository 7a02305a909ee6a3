// The ICE records: priorities, pair priorities and foundations as tables
// (RFC 8445 section 5.1.2 and 6.1.2.3), peer-reflexive candidates, the
// conversions from and to SDP candidate lines (with the refusal of
// unusable addresses and the per-component cap) and the credentials.
#include <gtest/gtest.h>

#include <string>

#include "orv_format.h"
#include "orv_ice_model.h"
#include "orv_test_support.h"

namespace orv::network::ice {
namespace {

using testing_support::std_text;

// Component, priority and foundation keep what make_candidate gives them; the server address is
// set only when one is passed.
candidate_ref ice_model_candidate(candidate_type type, const char* ip, u16 port, const char* server = nullptr) {
  candidate_ref c = make_candidate();
  c->type = type;
  c->address = orv::network::address::parse(ip, port);
  if (server != nullptr) c->server_address = orv::network::address::parse(server, 3478);
  return c;
}

// A candidate priority is type preference * 2^24 + local preference * 256 + 256 - component. The
// type preferences are 126 for host, 100 for both reflexive types and 0 for relayed.
TEST(IceModel, CandidateAndPairPriorities) {
  struct row {
    candidate_type type;
    i32 component;
    u32 local_preference;
    u32 priority;
  };
  // The host row works out as 126 * 16777216 + 65535 * 256 + 255 = 2130706431. The value 7 is none
  // of the listed types and counts with preference 0, like relayed, which leaves 256 - 1 = 255.
  const row rows[] = {
      {candidate_type::host, 1, 65535, 2130706431u},
      {candidate_type::server_reflexive, 1, 65535, 100u * (1u << 24) + 65535u * 256 + 255},
      {candidate_type::peer_reflexive, 1, 65535, 100u * (1u << 24) + 65535u * 256 + 255},
      {candidate_type::relayed, 1, 65535, 65535u * 256 + 255},
      {candidate_type::relayed, 2, 0, 254},
      {static_cast<candidate_type>(7), 1, 0, 255},
  };
  for (const row& r : rows) {
    EXPECT_EQ(compute_priority(r.type, r.component, r.local_preference), r.priority)
        << std_text(type_name(r.type));
  }
  struct pair_row {
    u32 local;
    u32 remote;
    role our_role;
    u64 priority;
  };
  const u64 two32 = u64{1} << 32;
  // The last term is 1 when the controlling side has the larger priority. With 10 local and 20
  // remote it is 0 while we control and 1 while the peer does; equal priorities give 0. The last
  // row reaches 2^64 - 1, the largest u64, which is why its factor is widened before doubling.
  const pair_row pairs[] = {
      {10, 20, role::controlling, two32 * 10 + 40 + 0},
      {10, 20, role::controlled, two32 * 10 + 40 + 1},
      {20, 10, role::controlling, two32 * 10 + 40 + 1},
      {7, 7, role::controlled, two32 * 7 + 14},
      {0xFFFFFFFFu, 0xFFFFFFFEu, role::controlling, two32 * 0xFFFFFFFEu + 2 * u64{0xFFFFFFFFu} + 1},
  };
  for (const pair_row& p : pairs) {
    EXPECT_EQ(compute_pair_priority(p.local, p.remote, p.our_role), p.priority) << p.local << " " << p.remote;
  }
  candidate_ref l = make_candidate();
  candidate_ref r = make_candidate();
  l->priority = 10;
  r->priority = 20;
  l->foundation = string("a");
  r->foundation = string("b");
  // The pair takes the local foundation followed by the remote one and computes its priority from
  // the candidates as they are now, so both must be filled in first.
  pair_ref pair = make_candidate_pair(l, r, role::controlled);
  EXPECT_EQ(pair->priority, two32 * 10 + 41);
  EXPECT_EQ(std_text(pair->foundation), "ab");
  EXPECT_EQ(pair->state, pair_state::frozen);
}

TEST(IceModel, FoundationsDependOnTypeBaseAndServerButNotPorts) {
  // Known answers: MD5 of the type byte and the IPv4 numbers least
  // significant byte first, base64 of the first 15 bytes.
  EXPECT_EQ(std_text(compute_foundation(*ice_model_candidate(candidate_type::host, "192.0.2.1", 5000))),
            "9SyKRM8ZBUSLxIpE6bhS");
  candidate_ref base = ice_model_candidate(candidate_type::host, "192.0.2.1", 5000);
  candidate_ref a = ice_model_candidate(candidate_type::server_reflexive, "203.0.113.5", 40000, "198.51.100.1");
  candidate_ref b = ice_model_candidate(candidate_type::server_reflexive, "203.0.113.5", 40002, "198.51.100.1");
  candidate_ref relayed = ice_model_candidate(candidate_type::relayed, "203.0.113.5", 40000, "198.51.100.1");
  candidate_ref other_server = ice_model_candidate(candidate_type::server_reflexive, "203.0.113.5", 40000, "198.51.100.2");
  // With one base for the four, each comparison with a changes one input: b has another port,
  // relayed another type and other_server another server address.
  for (candidate_ref* c : {&a, &b, &relayed, &other_server}) (*c)->base = base;
  const string fa = compute_foundation(*a);
  EXPECT_EQ(std_text(fa), "5VQwJBcgmUZumeXYQ0Vn");
  // Fifteen bytes make exactly 20 base64 characters, so there is no padding.
  EXPECT_EQ(fa.size(), 20);
  EXPECT_EQ(std_text(compute_foundation(*b)), std_text(fa));
  EXPECT_NE(std_text(compute_foundation(*relayed)), std_text(fa));
  EXPECT_NE(std_text(compute_foundation(*other_server)), std_text(fa));
  // IPv6 bases feed eight 32-bit groups: differs from an IPv4 base.
  EXPECT_NE(std_text(compute_foundation(*ice_model_candidate(candidate_type::host, "[2001:db8::1]", 1))),
            std_text(compute_foundation(*ice_model_candidate(candidate_type::host, "0.0.0.1", 1))));

  // Both fields are set before the call, since the new candidate takes them from its base; its
  // priority is copied from there and not computed from the type.
  base->component = 2;
  base->peer_reflexive_priority = 1234;
  const candidate_ref prflx = make_peer_reflexive(base, orv::network::address::parse("203.0.113.9", 6000));
  EXPECT_EQ(prflx->component, 2);
  EXPECT_EQ(prflx->type, candidate_type::peer_reflexive);
  EXPECT_EQ(prflx->priority, 1234u);
  EXPECT_EQ(prflx->base.get(), base.get());
  // The related address is that of the base, while the address passed in becomes the candidate's
  // own.
  EXPECT_EQ(std_text(prflx->related_address.format()), "192.0.2.1:5000");
  EXPECT_EQ(std_text(prflx->address.format()), "203.0.113.9:6000");
  EXPECT_EQ(prflx->foundation.size(), 20);
}

TEST(IceModel, CandidatesFromSdpLines) {
  struct row {
    const char* transport;
    const char* type;
    const char* component;
    const char* priority;
    const char* address;
    const char* port;
    const char* converted;  // address text, or null when dropped
  };
  // The transport is compared without regard to case but the type is not, so "HOST" is refused. A
  // component may carry a plus sign; 0 and 257 are out of range. Priorities 1 and 2130706431 pass,
  // while 0 and 2147483648, which is 2^31, do not.
  const row rows[] = {
      {"udp", "host", "1", "2130706431", "192.0.2.1", "5000", "192.0.2.1:5000"},
      {"UDP", "srflx", "+2", "1", "[2001:db8::1]", "9", "[2001:DB8:0:0:0:0:0:1]:9"},
      {"TCP", "host", "1", "1", "192.0.2.1", "5000", nullptr},
      {"udpx", "host", "1", "1", "192.0.2.1", "5000", nullptr},
      {"udp", "HOST", "1", "1", "192.0.2.1", "5000", nullptr},
      {"udp", "host", "0", "1", "192.0.2.1", "5000", nullptr},
      {"udp", "host", "257", "1", "192.0.2.1", "5000", nullptr},
      {"udp", "host", "1", "0", "192.0.2.1", "5000", nullptr},
      {"udp", "host", "1", "2147483648", "192.0.2.1", "5000", nullptr},
      {"udp", "host", "1", "1", "192.0.2.1", "0", nullptr},
      {"udp", "host", "1", "1", "pbx.example.com", "5000", nullptr},
      // Addresses no peer can answer from.
      {"udp", "host", "1", "1", "0.0.0.0", "5000", nullptr},
      {"udp", "host", "1", "1", "224.0.0.1", "5000", nullptr},
      {"udp", "host", "1", "1", "239.255.255.250", "5000", nullptr},
      {"udp", "host", "1", "1", "255.255.255.255", "5000", nullptr},
      {"udp", "host", "1", "1", "[::]", "5000", nullptr},
      {"udp", "host", "1", "1", "ff02::1", "5000", nullptr},
  };
  for (const row& r : rows) {
    sdp::candidate line;
    line.foundation = string("f1");
    line.transport = string(r.transport);
    line.type = string(r.type);
    line.component = string(r.component);
    line.priority = string(r.priority);
    line.address = string(r.address);
    line.port = string(r.port);
    candidate out;
    // The marker 77 shows that a refused line does not write its priority to the output.
    out.priority = 77;
    EXPECT_EQ(candidate_from_sdp(line, out), r.converted != nullptr) << r.transport << r.type << r.address;
    if (r.converted != nullptr) {
      EXPECT_EQ(std_text(out.address.format()), r.converted);
      EXPECT_EQ(std_text(out.foundation), "f1");
    } else {
      EXPECT_EQ(out.priority, 77u);
    }
  }

  // At most 50 remote candidates per component: a flood of one component
  // does not crowd out another.
  array<sdp::candidate> lines;
  for (i32 i = 0; i < 60; ++i) {
    sdp::candidate& line = lines.emplace_back();
    line.foundation = string("f");
    line.transport = string("udp");
    line.type = string("host");
    line.component = string("1");
    line.priority = string("1");
    line.address = string("192.0.2.1");
    line.port.append_format("%{}", 1000 + i);
  }
  // This line comes after the sixty others, so it survives just because the cap counts components
  // separately.
  sdp::candidate second = lines[0];
  second.component = string("2");
  lines.push_back(second);
  array<candidate_ref> converted;
  // An entry already in the output shows that the conversion starts the array afresh: keeping it
  // would give 52 entries and move port 1049 to index 50.
  converted.push_back(make_candidate());
  candidates_from_sdp(lines.ref(), converted);
  ASSERT_EQ(converted.size(), 51);
  EXPECT_EQ(converted[49]->address.port, 1049);
  EXPECT_EQ(converted[50]->component, 2);

  array<sdp::remote_candidate> remote_lines;
  remote_lines.push_back(sdp::remote_candidate{string("1"), string("192.0.2.4"), string("7")});
  // Component 0 drops this line alone; the one after it is still converted and ends up at index 1.
  remote_lines.push_back(sdp::remote_candidate{string("0"), string("192.0.2.4"), string("7")});
  remote_lines.push_back(sdp::remote_candidate{string("2"), string("[::1]"), string("8")});
  array<remote_candidate> remotes;
  remote_candidates_from_sdp(remote_lines.ref(), remotes);
  ASSERT_EQ(remotes.size(), 2);
  EXPECT_EQ(remotes[1].component, 2);
  EXPECT_EQ(std_text(remotes[1].address.format()), "[0:0:0:0:0:0:0:1]:8");
}

TEST(IceModel, CandidatesToSdpLines) {
  candidate_ref c = ice_model_candidate(candidate_type::server_reflexive, "203.0.113.5", 40000);
  c->component = 2;
  // A computed priority for component 2 would have 254 as its lowest byte. This one has 255, so
  // the text below shows that the stored value is written and not worked out again.
  c->priority = 1686052607;
  c->foundation = string("F");
  c->related_address = orv::network::address::parse("192.0.2.1", 5000);
  sdp::candidate line;
  candidate_to_sdp(*c, line);
  EXPECT_EQ(std_text(line.foundation) + " " + std_text(line.component) + " " + std_text(line.transport) + " " +
                std_text(line.priority) + " " + std_text(line.address) + " " + std_text(line.port) + " " +
                std_text(line.type) + " " + std_text(line.related_address) + " " + std_text(line.related_port),
            "F 2 UDP 1686052607 203.0.113.5 40000 srflx 192.0.2.1 5000");
  // A host candidate leaves the related fields as they were.
  sdp::candidate host_line;
  // Because of this, a line that is used again for a host candidate still carries its old related
  // address; start from an empty line to avoid that.
  host_line.related_address = string("keep");
  candidate_to_sdp(*ice_model_candidate(candidate_type::host, "[2001:db8::2]", 9), host_line);
  EXPECT_EQ(std_text(host_line.related_address), "keep");
  // The address field has no brackets, unlike the text from format(), where the port follows the
  // address after a colon.
  EXPECT_EQ(std_text(host_line.address), "2001:DB8:0:0:0:0:0:2");
  sdp::remote_candidate remote;
  remote_candidate_to_sdp(*c, remote);
  EXPECT_EQ(std_text(remote.component) + " " + std_text(remote.address) + " " + std_text(remote.port),
            "2 203.0.113.5 40000");

  // Appending to a media description adds one filled line each time.
  sdp::media_description media;
  // Candidates and remote candidates go to separate lists, so these three calls leave two entries
  // in one and one in the other.
  append_candidate_line(*c, media);
  append_candidate_line(*ice_model_candidate(candidate_type::host, "192.0.2.9", 7), media);
  append_remote_candidate(*c, media);
  ASSERT_EQ(media.attributes.ice.candidates.size(), 2);
  EXPECT_EQ(std_text(media.attributes.ice.candidates[0].priority), "1686052607");
  EXPECT_EQ(std_text(media.attributes.ice.candidates[1].port), "7");
  ASSERT_EQ(media.attributes.ice.remote_candidates.size(), 1);
  EXPECT_EQ(media.attributes.ice.remote_candidates[0], remote);
}

TEST(IceModel, CredentialsAreGeneratedAndSelected) {
  sdp::ice_credentials a;
  sdp::ice_credentials b;
  generate_credentials(a);
  generate_credentials(b);
  EXPECT_EQ(a.ufrag.size(), 6);
  EXPECT_EQ(a.pwd.size(), 32);
  EXPECT_EQ(std_text(a.pwd).find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_NE(std_text(a.pwd), std_text(b.pwd));
  EXPECT_TRUE(credentials_conform(a));

  // ICE asks for at least 22 password characters and 4 in the ufrag, so this is the shortest
  // password that passes. The string must outlive the table, which keeps pointers into it.
  const std::string pwd22(22, 'p');
  struct row {
    const char* media_ufrag;
    const char* media_pwd;
    const char* session_ufrag;
    const char* session_pwd;
    const char* stored;  // "ufrag/pwd", or null when refused
  };
  // The two fields fall back separately: in the second row the ufrag comes from the session and
  // the password from the media. An empty media field falls back; one that is present but too
  // short refuses the whole, even with a valid value in the session.
  const row rows[] = {
      {"abcd", pwd22.c_str(), "", "", "abcd/pppppppppppppppppppppp"},
      {"", pwd22.c_str(), "sess", "", "sess/pppppppppppppppppppppp"},
      {"abc", pwd22.c_str(), "sess", pwd22.c_str(), nullptr},  // three characters: no fallback
      {"abcd", "short", "", pwd22.c_str(), nullptr},
      {"", "", "", "", nullptr},
  };
  for (const row& r : rows) {
    // The old values show that a refusal leaves both fields alone, also in the fourth row, where
    // the ufrag by itself would have been accepted.
    sdp::ice_credentials target{string("old"), string("old")};
    const sdp::ice_credentials media{string(r.media_ufrag), string(r.media_pwd)};
    const sdp::ice_credentials session{string(r.session_ufrag), string(r.session_pwd)};
    EXPECT_EQ(select_credentials(target, media, session), r.stored != nullptr) << r.media_ufrag;
    EXPECT_EQ(std_text(target.ufrag) + "/" + std_text(target.pwd), r.stored != nullptr ? r.stored : "old/old");
  }
}

}  // namespace
}  // namespace orv::network::ice
