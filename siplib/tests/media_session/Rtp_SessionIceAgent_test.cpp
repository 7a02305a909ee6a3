// The session's ICE agent: two agents over the in-memory fabric in virtual
// time (host and server-reflexive paths, a symmetric NAT with
// peer-reflexive candidates, lossy links, a dead path, role conflicts,
// a restart), and one agent against scripted packets (the RFC 8445 pair
// priority, pacing and triggered checks, validation of received packets,
// role-conflict decisions, peer-reflexive foundations, the pair cap under
// checks from many new addresses, nomination of an already succeeded pair).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Rtp_SessionIceAgent.h"
#include "Rtp_SessionIceDoubles.h"
#include "Rtp_UdpFabric.h"
#include "orv_format.h"
#include "orv_ice_xml.h"
#include "orv_message_loop.h"
#include "orv_net_stun.h"
#include "orv_random_uniform.h"
#include "orv_test_clock.h"
#include "orv_test_incidents.h"
#include "orv_test_support.h"

namespace {

namespace ice = orv::network::ice;
namespace stun = orv::network::stun;
using orv::array;
using orv::u16;
using orv::u32;
using orv::u64;
using orv::u8;
using orv::network::address;
using Rtp::Session;
using Rtp::Testing::IcePeer;
using Rtp::Testing::UdpFabric;
using Ice = Rtp::Session::Ice;
using ListState = ice::check_list_state;
using Role = ice::role;

address agentAt(const char* text) { return address::parse(text, 0); }

// ---- Two agents on the fabric ----

struct IceFabricWorld {
  orv::testing_support::virtual_clock clock;
  orv::message_loop loop;
  UdpFabric fabric{5};
  Rtp::Private::UdpSocketContext context;
  orv::random::uniform::generator random{17};
  std::mutex randomLock;
  std::unique_ptr<Rtp::Testing::FabricStunServer> stunServer;
  Rtp::Private::UdpSocket::ServerSettings server;

  IceFabricWorld() {
    context.backendFactory = fabric.backendFactory();
    context.random = &random;
    context.randomLock = &randomLock;
    server.serverAddress = agentAt("192.0.2.100:3478");
    stunServer = std::make_unique<Rtp::Testing::FabricStunServer>(fabric, server.serverAddress,
                                                                  agentAt("192.0.2.101:3479"));
  }

  // Gathers both, sets them up as the offer/answer would, and runs their
  // checks for at most `ms`; true when both concluded.
  bool run(IcePeer& a, IcePeer& b, Role aRole, Role bRole, orv::i64 ms = 10000) {
    for (int i = 0; i < 100 && !(a.gathered() && b.gathered()); ++i) clock.run_for(100);
    EXPECT_TRUE(a.gathered() && b.gathered());
    Rtp::Testing::iceSetUp(a, b, aRole);
    Rtp::Testing::iceSetUp(b, a, bRole);
    a.startPacing();
    b.startPacing();
    for (orv::i64 t = 0; t < ms; t += 100) {
      clock.run_for(100);
      if (a.agent().state() != ListState::running && b.agent().state() != ListState::running) return true;
    }
    return false;
  }
};

// Both ends of every selected pair name each other's addresses.
void expectAgreement(IcePeer& a, IcePeer& b, u32 streams) {
  for (u32 i = 0; i < streams; ++i) {
    SCOPED_TRACE(testing::Message() << "stream " << i);
    const Ice::Stream& ours = a.stream(i);
    const Ice::Stream& theirs = b.stream(i);
    EXPECT_EQ(ours.checkList.state, ListState::completed);
    EXPECT_EQ(theirs.checkList.state, ListState::completed);
    ASSERT_TRUE(ours.selectedRtp && theirs.selectedRtp && ours.selectedRtcp && theirs.selectedRtcp);
    EXPECT_EQ(ours.selectedRtp->remote->address, theirs.selectedRtp->local->address);
    EXPECT_EQ(theirs.selectedRtp->remote->address, ours.selectedRtp->local->address);
    EXPECT_EQ(ours.selectedRtcp->remote->address, theirs.selectedRtcp->local->address);
    EXPECT_TRUE(a.media(i).ice().checkListCompleted);
    EXPECT_TRUE(a.media(i).ice().selectedRtp.has_value());
  }
}

enum class Nat { None, Cone, Symmetric };

struct PathCase {
  const char* name;
  Nat nat;  // in front of the first agent (10.0.0.2 -> 198.51.100.1)
  u32 streams;
  u32 lossPercent;
  ice::candidate_type firstLocalType;  // of its selected RTP pair
  bool relayOnly = false;  // no direct path; the first agent has a TURN server
  // Both concluded within this much of the checks' start: one round trip
  // per check, not a pacing tick per step.
  orv::i64 withinMs = 10000;
};

constexpr PathCase kPathCases[] = {
    {"host pairs, two streams", Nat::None, 2, 0, ice::candidate_type::host, false, 1000},
    {"host pairs with 15% loss", Nat::None, 2, 15, ice::candidate_type::host},
    {"cone NAT: server-reflexive", Nat::Cone, 1, 0, ice::candidate_type::server_reflexive},
    {"symmetric NAT: peer-reflexive", Nat::Symmetric, 2, 0, ice::candidate_type::peer_reflexive},
    {"no direct path: relayed", Nat::None, 1, 0, ice::candidate_type::relayed, true},
};

TEST(SessionIceAgent, AgentsCompleteOverHostReflexiveAndLossyPaths) {
  for (const PathCase& c : kPathCases) {
    SCOPED_TRACE(c.name);
    IceFabricWorld world;
    world.fabric.setImpairment({.delayMs = 20, .lossPercent = c.lossPercent});
    const bool natted = c.nat != Nat::None;
    if (natted) world.fabric.addNat(agentAt("10.0.0.2"), agentAt("198.51.100.1"), c.nat == Nat::Symmetric);
    const u32 mode = natted ? Rtp::Private::UdpSocket::IceWithStun : Rtp::Private::UdpSocket::Disabled;
    std::unique_ptr<Rtp::Testing::FabricTurnServer> turn;
    Rtp::Private::UdpSocket::ServerSettings turnSettings;
    if (c.relayOnly) {
      turn = std::make_unique<Rtp::Testing::FabricTurnServer>(world.fabric, agentAt("192.0.2.110:3478"),
                                                              agentAt("192.0.2.110:50000"));
      turnSettings.serverAddress = agentAt("192.0.2.110:3478");
      turnSettings.userName = orv::string("alice");
      turnSettings.password = orv::string("wonderland");
      world.fabric.blockPath(agentAt("192.0.2.10"), agentAt("192.0.2.20"));
    }
    IcePeer a(world.context, agentAt(natted ? "10.0.0.2" : "192.0.2.10"), 5000, c.streams,
              c.relayOnly ? Rtp::Private::UdpSocket::IceWithTurn : mode, c.relayOnly ? &turnSettings : &world.server);
    IcePeer b(world.context, agentAt("192.0.2.20"), 6000, c.streams, mode, &world.server);
    ASSERT_TRUE(world.run(a, b, Role::controlling, Role::controlled, c.withinMs));
    expectAgreement(a, b, c.streams);
    EXPECT_EQ(a.stream(0).selectedRtp->local->type, c.firstLocalType);
    EXPECT_TRUE(a.stream(0).selectedRtp->nominated);
    // The stream set-up heard of every stream's results.
    EXPECT_GE(a.results.size(), c.streams);
    EXPECT_GE(b.results.size(), c.streams);
    // Behind a NAT the selected address is not the default we offered: the
    // controlling agent must update its offer.
    EXPECT_EQ(a.agent().updateOurOffer(), c.nat == Nat::Symmetric);
    EXPECT_FALSE(b.agent().updateOurOffer());  // only the controlling agent offers again
    if (turn) {
      EXPECT_GT(turn->relayedOut, 0u);
      EXPECT_GT(turn->relayedIn, 0u);
    }
  }
}

// A path that loses everything: every check times out and both agents
// report Failed; nothing is selected.
TEST(SessionIceAgent, DeadPathFailsBothAgents) {
  IceFabricWorld world;
  world.fabric.setImpairment({.lossPercent = 100});
  IcePeer a(world.context, agentAt("192.0.2.10"), 5000, 1);
  IcePeer b(world.context, agentAt("192.0.2.20"), 6000, 1);
  orv::testing_support::incident_log log;
  ASSERT_TRUE(world.run(a, b, Role::controlling, Role::controlled));
  EXPECT_EQ(a.agent().state(), ListState::failed);
  EXPECT_EQ(b.agent().state(), ListState::failed);
  EXPECT_FALSE(a.stream(0).selectedRtp);
  log.deliver();
  EXPECT_FALSE(log.with_message("Connectivity check timed out.").empty());
  EXPECT_FALSE(log.with_message("The ICE reached (or was updated in) a final state.").empty());
}

// Both sides believe they control, or both that they are controlled: the
// larger tie-breaker ends up controlling (RFC 8445 section 7.3.1.1) and
// the checks still conclude.
TEST(SessionIceAgent, RoleConflictResolvesByTieBreaker) {
  for (Role both : {Role::controlling, Role::controlled}) {
    SCOPED_TRACE(ice::role_name(both).c_str());
    IceFabricWorld world;
    IcePeer a(world.context, agentAt("192.0.2.10"), 5000, 2);
    IcePeer b(world.context, agentAt("192.0.2.20"), 6000, 2);
    ASSERT_TRUE(world.run(a, b, both, both));
    EXPECT_NE(a.agent().role(), b.agent().role());
    IcePeer& larger = a.agent().tieBreaker() > b.agent().tieBreaker() ? a : b;
    EXPECT_EQ(larger.agent().role(), Role::controlling);
    expectAgreement(a, b, 2);
  }
}

// After a reset (ICE given up, then used again with new credentials) the
// agents start over with new credentials and tie-breakers and conclude.
TEST(SessionIceAgent, RestartAfterResetConcludesAgain) {
  IceFabricWorld world;
  IcePeer a(world.context, agentAt("192.0.2.10"), 5000, 1);
  IcePeer b(world.context, agentAt("192.0.2.20"), 6000, 1);
  ASSERT_TRUE(world.run(a, b, Role::controlling, Role::controlled));
  const orv::string oldUfrag = a.media(0).ice().local.ufrag;
  const u64 oldTieBreaker = a.agent().tieBreaker();
  a.agent().reset();
  b.agent().reset();
  EXPECT_TRUE(a.agent().streams().empty());
  EXPECT_NE(a.media(0).ice().local.ufrag, oldUfrag);
  EXPECT_NE(a.agent().tieBreaker(), oldTieBreaker);
  EXPECT_FALSE(a.stream(0).selectedRtp);
  EXPECT_FALSE(a.media(0).ice().selectedRtp.has_value());
  ASSERT_TRUE(world.run(a, b, Role::controlling, Role::controlled));
  expectAgreement(a, b, 1);
}

// ---- One agent against scripted packets ----

using Rtp::Testing::ScriptedIceNetwork;

constexpr const char* kTheirUfrag = "THEM";
constexpr const char* kTheirPassword = "their-password-of-22-chars";

// A session with one listed audio stream: our host candidates
// 192.0.2.1:5000/5001, their host candidates 192.0.2.2:6000/6001 with
// foundations "1", and the two pairs formed, the RTP pair Waiting.
struct ScriptedAgent {
  explicit ScriptedAgent(Role role = Role::controlling, u32 maxPairs = 100) {
    auto settings = Rtp::Doubles::tableSettings(Rtp::Doubles::Mode::Disabled, Rtp::Doubles::Mode::Disabled,
                                                Rtp::Doubles::Mode::Disabled);
    settings->NatTraversal.Ice.MaxCandidatePairCountPerMediaStream = maxPairs;
    session = Session::create(Rtp::Doubles::tableContext(), 1, std::move(settings), Rtp::Direction::Outgoing, {},
                              Rtp::DesiredMedia::Audio, nullptr, "Scripted");
    auto owned = std::make_unique<ScriptedIceNetwork>();
    network = owned.get();
    session->setStreamNetwork(session->audio(), std::move(owned));
    auto info = std::make_unique<Session::StreamInfo>();
    info->theirCredentials.ufrag = kTheirUfrag;
    info->theirCredentials.pwd = kTheirPassword;
    info->theirRtp = agentAt("192.0.2.2:6000");
    info->theirRtcp = agentAt("192.0.2.2:6001");
    session->setStreamInfo(session->audio(), std::move(info));
    Ice::Stream& s = stream();
    for (int component = 1; component <= 2; ++component) {
      s.localCandidates.push_back(candidate("192.0.2.1", 4999 + component, component, "L"));
      s.remoteCandidates.push_back(candidate("192.0.2.2", 5999 + component, component, "1"));
    }
    agent().setRole(role);
    s.checkList = *ice::form_check_list(s.localCandidates.ref(), s.remoteCandidates.ref(), role);
    ice::set_initial_states(s.checkList.pairs);
    agent().appendStream(s);
  }

  static ice::candidate_ref candidate(const char* ip, int port, int component, const char* foundation) {
    ice::candidate_ref c = ice::make_candidate();
    c->address = agentAt(ip);
    c->address.port = static_cast<u16>(port);
    c->component = component;
    c->priority = ice::compute_priority(ice::candidate_type::host, component, 65535);
    c->peer_reflexive_priority = ice::compute_priority(ice::candidate_type::peer_reflexive, component, 65535);
    c->foundation = orv::string(foundation);
    return c;
  }

  Ice& agent() { return session->iceAgent(); }
  Ice::Stream& stream() { return agent().stream(session->audio()); }
  const orv::string& ourUfrag() { return session->audio().ice().local.ufrag; }
  const orv::string& ourPassword() { return session->audio().ice().local.pwd; }

  // A check from `from` to our RTP candidate, signed with our password;
  // `edit` may change the record before it is encoded.
  template <class Edit>
  orv::auto_ptr<Rtp::Private::IcePacket> check(const address& from, Edit edit, u32 component = 1) {
    orv::auto_ptr<Rtp::Private::IcePacket> packet = orv::make_auto<Rtp::Private::IcePacket>();
    packet->component = component;
    packet->localAddress = agentAt(component == 1 ? "192.0.2.1:5000" : "192.0.2.1:5001");
    packet->remoteAddress = from;
    stun::new_transaction_id(packet->message);
    orv::string user;
    user.append_format("%{}:%{}", ourUfrag(), kTheirUfrag);
    stun::set_text(packet->message.attributes, stun::attribute_type::username, user);
    stun::set_uint32(packet->message.attributes, stun::attribute_type::ice_priority, 1862270975);
    orv::string password = ourPassword();
    edit(packet->message, password);
    stun::write_message_short_term(packet->message, packet->bytes, password, true);
    return packet;
  }
  orv::auto_ptr<Rtp::Private::IcePacket> check(const address& from) {
    return check(from, [](stun::message&, orv::string&) {});
  }
  // Our last check's answer from the peer, signed with their password.
  orv::auto_ptr<Rtp::Private::IcePacket> answer(const Rtp::Private::IcePacket& request, stun::message_class type,
                                                const address& mapped, u32 errorCode = 0) {
    orv::auto_ptr<Rtp::Private::IcePacket> packet = orv::make_auto<Rtp::Private::IcePacket>();
    packet->component = request.component;
    packet->localAddress = request.localAddress;
    packet->remoteAddress = request.remoteAddress;
    packet->message.type_class = type;
    std::memcpy(packet->message.cookie_and_id, request.message.cookie_and_id, 16);
    if (type == stun::message_class::success) {
      address xored = mapped;
      (void)stun::xor_mapped_address(xored, packet->message.cookie_and_id);
      stun::set_address(packet->message.attributes, stun::attribute_type::xor_mapped_address, xored);
    } else {
      stun::error_info error;
      error.error_class = errorCode / 100;
      error.number = errorCode % 100;
      const stun::attribute_ref at = stun::add_attribute(packet->message.attributes, stun::attribute_type::error_code);
      stun::put_error_info(packet->message.attributes, at.offset + 4, 0, error);
      stun::finish_attribute(packet->message.attributes, at, at.offset + 4, 0);
    }
    stun::write_message_short_term(packet->message, packet->bytes, kTheirPassword, true);
    return packet;
  }
  void receive(orv::auto_ptr<Rtp::Private::IcePacket>&& packet) { agent().processPacket(stream(), std::move(packet)); }
  orv::auto_ptr<Rtp::Private::IcePacket> takeSent() {
    EXPECT_FALSE(network->sent.empty());
    if (network->sent.empty()) return {};
    orv::auto_ptr<Rtp::Private::IcePacket> out = std::move(network->sent.front());
    network->sent.erase(network->sent.begin());
    return out;
  }

  orv::testing_support::virtual_clock clock;
  orv::message_loop loop;
  std::unique_ptr<Session> session;
  ScriptedIceNetwork* network = nullptr;
};

bool agentHas(const stun::message& message, u16 type) {
  return stun::find_attribute(message.attributes.ref(), type).offset < static_cast<u32>(message.attributes.size());
}

u32 agentErrorCode(const stun::message& message) {
  const auto area = message.attributes.ref();
  const stun::attribute_ref at = stun::find_attribute(area, stun::attribute_type::error_code);
  stun::error_info info;
  if (at.offset >= static_cast<u32>(area.size()) || !stun::get_error_info(info, area, at.offset + 4, at.length)) {
    return 0;
  }
  return info.error_class * 100 + info.number;
}

struct PriorityCase {
  u32 ours, theirs;
  Role role;
  u64 expected;  // 2^32 MIN(G,D) + 2 MAX(G,D) + (G > D), G the controlling side's
};

constexpr PriorityCase kPriorityCases[] = {
    {2130706431, 1694498815, Role::controlling, (u64{1694498815} << 32) + 2 * u64{2130706431} + 1},
    {2130706431, 1694498815, Role::controlled, (u64{1694498815} << 32) + 2 * u64{2130706431}},
    {100, 100, Role::controlling, (u64{100} << 32) + 200},
    {100, 100, Role::controlled, (u64{100} << 32) + 200},
    {0, 0xFFFFFFFF, Role::controlling, 2 * u64{0xFFFFFFFF}},
    {0xFFFFFFFF, 0xFFFFFFFF, Role::controlled, (u64{0xFFFFFFFF} << 32) + 2 * u64{0xFFFFFFFF}},
};

// RFC 8445 section 6.1.2.3, and the agent re-sorting its check list by it
// when the role switches.
TEST(SessionIceAgent, PairPriorityFollowsTheControllingSide) {
  for (const PriorityCase& c : kPriorityCases) {
    SCOPED_TRACE(testing::Message() << c.ours << "/" << c.theirs << " " << ice::role_name(c.role).c_str());
    EXPECT_EQ(ice::compute_pair_priority(c.ours, c.theirs, c.role), c.expected);
  }
  ScriptedAgent scripted(Role::controlling);
  Ice::Stream& s = scripted.stream();
  // Two remote candidates whose order depends on the role: one that beats
  // ours and one below it.
  s.remoteCandidates.clear();
  s.remoteCandidates.push_back(ScriptedAgent::candidate("192.0.2.3", 7000, 1, "A"));
  s.remoteCandidates.push_back(ScriptedAgent::candidate("192.0.2.4", 7000, 1, "B"));
  s.remoteCandidates[0]->priority = 3000000000u;
  s.remoteCandidates[1]->priority = 1000;
  s.checkList = *ice::form_check_list(s.localCandidates.ref(), s.remoteCandidates.ref(), Role::controlling);
  scripted.agent().switchRole();
  EXPECT_EQ(scripted.agent().role(), Role::controlled);
  for (const ice::pair_ref& pair : s.checkList.pairs) {
    EXPECT_EQ(pair->priority, ice::compute_pair_priority(pair->local->priority, pair->remote->priority,
                                                         Role::controlled));
  }
  for (orv::i32 i = 1; i < s.checkList.pairs.size(); ++i) {
    EXPECT_GE(s.checkList.pairs[i - 1]->priority, s.checkList.pairs[i]->priority);
  }
}

// One check per stream per tick: triggered checks first (oldest first),
// then the first Waiting pair, then the first Frozen one; attributes of
// RFC 8445 section 7.2.2; nothing while the network has failed.
TEST(SessionIceAgent, PacingSendsOneCheckPerTickTriggeredFirst) {
  ScriptedAgent scripted;
  Ice::Stream& s = scripted.stream();
  scripted.agent().performChecks();
  ASSERT_EQ(scripted.network->sent.size(), 1u);
  auto first = scripted.takeSent();
  EXPECT_EQ(first->component, 1u);
  EXPECT_EQ(first->localAddress, agentAt("192.0.2.1:5000"));
  EXPECT_EQ(first->remoteAddress, agentAt("192.0.2.2:6000"));
  EXPECT_TRUE(agentHas(first->message, stun::attribute_type::ice_controlling));
  EXPECT_TRUE(agentHas(first->message, stun::attribute_type::ice_priority));
  EXPECT_FALSE(agentHas(first->message, stun::attribute_type::ice_use_candidate));
  // Signed with their password, USERNAME "their:ours".
  stun::message parsed;
  array<u8> integrity;
  ASSERT_TRUE(stun::parse_message(parsed, integrity, first->bytes.data(), first->bytes.size()));
  EXPECT_EQ(stun::check_short_term_integrity(parsed, integrity.ref(), kTheirPassword),
            stun::integrity_result::short_term);
  EXPECT_EQ(s.checkList.pairs[0]->state, ice::pair_state::in_progress);

  // The RTCP pair is Frozen: it goes next, straight to In Progress.
  scripted.agent().performChecks();
  auto second = scripted.takeSent();
  EXPECT_EQ(second->component, 2u);

  // Two peer checks queue two triggered checks; they leave in arrival order.
  scripted.receive(scripted.check(agentAt("192.0.2.9:9000")));
  scripted.receive(scripted.check(agentAt("192.0.2.8:8000")));
  scripted.network->sent.clear();  // the two answers
  scripted.agent().performChecks();
  EXPECT_EQ(scripted.takeSent()->remoteAddress, agentAt("192.0.2.9:9000"));
  scripted.agent().performChecks();
  EXPECT_EQ(scripted.takeSent()->remoteAddress, agentAt("192.0.2.8:8000"));

  scripted.network->failed = true;
  scripted.agent().performChecks();
  EXPECT_TRUE(scripted.network->sent.empty());
}

struct BadPacketCase {
  const char* name;
  const char* reason;
  void (*edit)(stun::message&, orv::string& password, const orv::string& ourUfrag);
};

const BadPacketCase kBadPackets[] = {
    {"wrong password", "MAC verification failed.", [](stun::message&, orv::string& pw, const orv::string&) {
       pw = "guessed";
     }},
    {"no integrity at all", "MAC verification failed.",
     [](stun::message&, orv::string& pw, const orv::string&) { pw = orv::string(); }},
    {"indication", "Unexpected STUN packet class.",
     [](stun::message& m, orv::string&, const orv::string&) { m.type_class = stun::message_class::indication; }},
    {"not Binding", "Unexpected STUN method.", [](stun::message& m, orv::string&, const orv::string&) { m.method = 3; }},
    {"our ufrag and a colon only", "Non-conforming user name.",
     [](stun::message& m, orv::string&, const orv::string& ours) {
       orv::string user = ours;
       user.append(":");
       stun::set_text(m.attributes, stun::attribute_type::username, user);
     }},
    {"someone else's ufrag", "Non-conforming user name.",
     [](stun::message& m, orv::string&, const orv::string&) {
       stun::set_text(m.attributes, stun::attribute_type::username, "OTHER1:THEM");
     }},
};

// A check that fails validation is ignored with its reason: no answer, no
// new candidate or pair, no triggered check.
TEST(SessionIceAgent, InvalidChecksAreIgnored) {
  for (const BadPacketCase& c : kBadPackets) {
    SCOPED_TRACE(c.name);
    ScriptedAgent scripted;
    orv::testing_support::incident_log log;
    const orv::string ours = scripted.ourUfrag();
    scripted.receive(scripted.check(agentAt("192.0.2.9:9000"),
                                    [&](stun::message& m, orv::string& pw) { c.edit(m, pw, ours); }));
    EXPECT_TRUE(scripted.network->sent.empty());
    EXPECT_EQ(scripted.stream().remoteCandidates.size(), 2);
    EXPECT_EQ(scripted.stream().checkList.pairs.size(), 2);
    EXPECT_TRUE(scripted.stream().triggeredCheckQueue.empty());
    log.deliver();
    const auto ignored = log.with_message("Ignoring received packet.");
    ASSERT_EQ(ignored.size(), 1u);
    EXPECT_EQ(log.attribute(*ignored[0], "Reason"), c.reason);
  }
  // A FINGERPRINT that does not match: refused like a bad MAC.
  ScriptedAgent scripted;
  orv::testing_support::incident_log log;
  auto packet = scripted.check(agentAt("192.0.2.9:9000"));
  packet->bytes[packet->bytes.size() - 1] ^= 1;
  scripted.receive(std::move(packet));
  EXPECT_TRUE(scripted.network->sent.empty());
  log.deliver();
  const auto ignored = log.with_message("Ignoring received packet.");
  ASSERT_EQ(ignored.size(), 1u);
  EXPECT_EQ(log.attribute(*ignored[0], "Reason"), "MAC verification failed.");
  // A response signed with our password in place of theirs.
  scripted.agent().performChecks();
  auto ours = scripted.takeSent();
  auto forged = scripted.answer(*ours, stun::message_class::success, agentAt("192.0.2.1:5000"));
  forged->bytes.clear();
  stun::write_message_short_term(forged->message, forged->bytes, scripted.ourPassword(), true);
  scripted.receive(std::move(forged));
  EXPECT_EQ(scripted.stream().checkList.pairs[0]->state, ice::pair_state::in_progress);
  EXPECT_TRUE(scripted.stream().validList.empty());
}

struct ConflictCase {
  const char* name;
  Role ours;
  bool controllingAttribute;
  bool controlledAttribute;
  int theirsVersusOurs;  // -1 smaller, 0 equal, +1 larger
  bool answers487;
  Role after;
};

constexpr ConflictCase kConflicts[] = {
    {"both controlling, ours larger", Role::controlling, true, false, -1, true, Role::controlling},
    {"both controlling, equal", Role::controlling, true, false, 0, true, Role::controlling},
    {"both controlling, theirs larger", Role::controlling, true, false, +1, false, Role::controlled},
    {"both controlled, ours smaller", Role::controlled, false, true, +1, true, Role::controlled},
    {"both controlled, equal", Role::controlled, false, true, 0, false, Role::controlling},
    {"both controlled, ours larger", Role::controlled, false, true, -1, false, Role::controlling},
    {"both attributes", Role::controlling, true, true, +1, false, Role::controlling},
    {"neither attribute", Role::controlled, false, false, 0, false, Role::controlled},
    {"no conflict", Role::controlled, true, false, +1, false, Role::controlled},
};

TEST(SessionIceAgent, RoleConflictsAnswer487OrSwitch) {
  for (const ConflictCase& c : kConflicts) {
    SCOPED_TRACE(c.name);
    ScriptedAgent scripted(c.ours);
    const u64 ours = scripted.agent().tieBreaker();
    const u64 theirs = ours + static_cast<u64>(static_cast<orv::i64>(c.theirsVersusOurs));
    auto packet = scripted.check(agentAt("192.0.2.2:6000"), [&](stun::message& m, orv::string&) {
      auto put = [&](u16 type) {
        const stun::attribute_ref at = stun::add_attribute(m.attributes, type);
        stun::put_uint64(m.attributes, at.offset + 4, 0, theirs);
        stun::finish_attribute(m.attributes, at, at.offset + 4, 0);
      };
      if (c.controllingAttribute) put(stun::attribute_type::ice_controlling);
      if (c.controlledAttribute) put(stun::attribute_type::ice_controlled);
    });
    scripted.receive(std::move(packet));
    ASSERT_EQ(scripted.network->sent.size(), 1u);
    const auto answer = scripted.takeSent();
    EXPECT_EQ(answer->message.type_class, c.answers487 ? stun::message_class::error : stun::message_class::success);
    EXPECT_EQ(agentErrorCode(answer->message), c.answers487 ? 487u : 0u);
    EXPECT_EQ(scripted.agent().role(), c.after);
  }
}

// A 487 answer to our check switches the role once (not again when we
// switched since the check left) and repeats the check.
TEST(SessionIceAgent, RoleConflictResponseSwitchesOnceAndRepeats) {
  ScriptedAgent scripted(Role::controlling);
  scripted.agent().performChecks();
  auto check = scripted.takeSent();
  scripted.receive(scripted.answer(*check, stun::message_class::error, {}, 487));
  EXPECT_EQ(scripted.agent().role(), Role::controlled);
  const ice::pair_ref pair = scripted.stream().checkList.pairs[0];
  EXPECT_EQ(pair->state, ice::pair_state::waiting);
  ASSERT_EQ(scripted.stream().triggeredCheckQueue.size(), 1);
  scripted.agent().performChecks();
  auto repeated = scripted.takeSent();
  EXPECT_TRUE(agentHas(repeated->message, stun::attribute_type::ice_controlled));
  scripted.agent().switchRole();  // something else switched us back meanwhile
  scripted.receive(scripted.answer(*repeated, stun::message_class::error, {}, 487));
  EXPECT_EQ(scripted.agent().role(), Role::controlling);  // no second switch
  EXPECT_EQ(pair->state, ice::pair_state::waiting);
}

// Checks from addresses they never listed teach peer-reflexive candidates
// with the first unused foundation from "100"; one without PRIORITY is
// dropped unanswered.
TEST(SessionIceAgent, PeerReflexiveCandidatesFromChecks) {
  ScriptedAgent scripted(Role::controlled);
  Ice::Stream& s = scripted.stream();
  s.remoteCandidates[0]->foundation = orv::string("100");
  s.remoteCandidates[1]->foundation = orv::string("101");
  scripted.receive(scripted.check(agentAt("192.0.2.7:7000")));
  ASSERT_EQ(s.remoteCandidates.size(), 3);
  const ice::candidate_ref learnt = s.remoteCandidates[2];
  EXPECT_EQ(learnt->type, ice::candidate_type::peer_reflexive);
  EXPECT_EQ(learnt->foundation, orv::string("102"));
  EXPECT_EQ(learnt->priority, 1862270975u);
  ASSERT_EQ(s.triggeredCheckQueue.size(), 1);
  EXPECT_EQ(s.triggeredCheckQueue[0]->remote.get(), learnt.get());
  EXPECT_EQ(s.triggeredCheckQueue[0]->state, ice::pair_state::waiting);
  // The answer carries the source as XOR-MAPPED-ADDRESS, signed with ours.
  auto answer = scripted.takeSent();
  EXPECT_EQ(answer->message.type_class, stun::message_class::success);
  EXPECT_EQ(answer->remoteAddress, agentAt("192.0.2.7:7000"));

  auto noPriority = scripted.check(agentAt("192.0.2.6:6000"));
  noPriority->message.attributes.clear();
  orv::string user = scripted.ourUfrag();
  user.append(":THEM");
  stun::set_text(noPriority->message.attributes, stun::attribute_type::username, user);
  noPriority->bytes.clear();
  stun::write_message_short_term(noPriority->message, noPriority->bytes, scripted.ourPassword(), true);
  scripted.receive(std::move(noPriority));
  EXPECT_EQ(s.remoteCandidates.size(), 3);
  EXPECT_TRUE(scripted.network->sent.empty());
}

// The pair cap holds under checks from many new addresses: neither pairs
// nor their peer-reflexive candidates grow past it, and checks past it
// get no answer.
TEST(SessionIceAgent, PairCapHoldsUnderChecksFromManyAddresses) {
  constexpr u32 kCap = 6;
  ScriptedAgent scripted(Role::controlled, kCap);
  Ice::Stream& s = scripted.stream();
  for (u32 i = 0; i < 500; ++i) {
    address from = agentAt("198.51.100.7:1000");
    from.port = static_cast<u16>(1000 + i);
    scripted.receive(scripted.check(from));
  }
  EXPECT_EQ(s.checkList.pairs.size(), static_cast<orv::i32>(kCap));
  EXPECT_EQ(s.remoteCandidates.size(), static_cast<orv::i32>(2 + kCap - 2));
  EXPECT_EQ(scripted.network->sent.size(), kCap - 2);  // one answer per accepted check
  // A check on a pair that exists is still answered.
  scripted.network->sent.clear();
  scripted.receive(scripted.check(agentAt("192.0.2.2:6000")));
  EXPECT_EQ(scripted.network->sent.size(), 1u);
}

// The controlled agent whose own check of a pair already succeeded
// concludes when the controlling agent's USE-CANDIDATE check arrives
// later; nothing else would conclude it.
TEST(SessionIceAgent, ControlledAgentConcludesOnNominationOfSucceededPair) {
  ScriptedAgent scripted(Role::controlled);
  Ice::Stream& s = scripted.stream();
  // RTCP pair out of the way: a list with component 1 only.
  s.checkList.pairs.erase(1, 1);
  scripted.agent().performChecks();
  auto check = scripted.takeSent();
  scripted.receive(scripted.answer(*check, stun::message_class::success, agentAt("192.0.2.1:5000")));
  EXPECT_EQ(s.checkList.pairs[0]->state, ice::pair_state::succeeded);
  EXPECT_EQ(s.checkList.state, ListState::running);
  scripted.receive(scripted.check(agentAt("192.0.2.2:6000"), [](stun::message& m, orv::string&) {
    stun::set_flag(m.attributes, stun::attribute_type::ice_use_candidate);
  }));
  EXPECT_EQ(s.checkList.state, ListState::completed);
  ASSERT_TRUE(s.selectedRtp);
  EXPECT_EQ(s.selectedRtp->remote->address, agentAt("192.0.2.2:6000"));
  EXPECT_FALSE(s.selectedRtcp);
  EXPECT_EQ(scripted.agent().state(), ListState::completed);
}

// A nomination that arrives while our own check of the pair waits rides
// on that check: the controlling side will not ask again.
TEST(SessionIceAgent, ControlledAgentKeepsNominationOfWaitingPair) {
  ScriptedAgent scripted(Role::controlled);
  Ice::Stream& s = scripted.stream();
  s.checkList.pairs.erase(1, 1);
  ASSERT_EQ(s.checkList.pairs[0]->state, ice::pair_state::waiting);
  scripted.receive(scripted.check(agentAt("192.0.2.2:6000"), [](stun::message& m, orv::string&) {
    stun::set_flag(m.attributes, stun::attribute_type::ice_use_candidate);
  }));
  scripted.network->sent.clear();  // the answer
  scripted.agent().performChecks();
  auto check = scripted.takeSent();
  scripted.receive(scripted.answer(*check, stun::message_class::success, agentAt("192.0.2.1:5000")));
  EXPECT_EQ(s.checkList.state, ListState::completed);
  ASSERT_TRUE(s.selectedRtp);
  EXPECT_TRUE(s.selectedRtp->nominated);
}

// Asymmetric answers fail the pair; a check answered from elsewhere never
// becomes valid.
TEST(SessionIceAgent, AsymmetricResponseFailsThePair) {
  ScriptedAgent scripted;
  scripted.agent().performChecks();
  auto check = scripted.takeSent();
  auto response = scripted.answer(*check, stun::message_class::success, agentAt("192.0.2.1:5000"));
  response->remoteAddress = agentAt("192.0.2.99:6000");
  scripted.receive(std::move(response));
  EXPECT_EQ(scripted.stream().checkList.pairs[0]->state, ice::pair_state::failed);
  EXPECT_TRUE(scripted.stream().validList.empty());
}

// Two components on one address (one relayed allocation, rtcp-mux): a
// check finds the pair of its own component and makes no second one.
TEST(SessionIceAgent, ComponentsSharingAnAddressKeepTheirPairs) {
  ScriptedAgent scripted(Role::controlled);
  Ice::Stream& s = scripted.stream();
  s.localCandidates[1]->address = s.localCandidates[0]->address;
  s.checkList = *ice::form_check_list(s.localCandidates.ref(), s.remoteCandidates.ref(), Role::controlled);
  auto rtcpCheck = [&] {
    auto packet = scripted.check(agentAt("192.0.2.2:6001"), [](stun::message&, orv::string&) {}, 2);
    packet->localAddress = s.localCandidates[0]->address;
    return packet;
  };
  scripted.receive(rtcpCheck());
  scripted.receive(rtcpCheck());
  EXPECT_EQ(s.checkList.pairs.size(), 2);
  ASSERT_EQ(s.triggeredCheckQueue.size(), 1);
  EXPECT_EQ(s.triggeredCheckQueue[0]->local->component, 2);
}

// A third stream is a fault of the caller.
TEST(SessionIceAgent, ThirdStreamIsRefused) {
  ScriptedAgent scripted;
  scripted.agent().appendStream(scripted.agent().stream(scripted.session->video()));
  EXPECT_THROW(scripted.agent().appendStream(scripted.stream()), orv::general_exception);
  EXPECT_EQ(scripted.agent().streams().size(), 2);
}

}  // namespace
