// ICE set-up from their descriptions: a table of their descriptions against
// the decision (used or not, the reason, the ice-mismatch flag of our
// answer), the role at the start of a run, the pair cap; and two sessions
// set up only through their descriptions completing on the in-memory
// fabric in virtual time, then an unchanged re-offer, remote-candidates,
// a restart by the peer, a replaced stream and a description without ICE.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Rtp_SessionIceAgent.h"
#include "Rtp_SessionIceDoubles.h"
#include "Rtp_UdpFabric.h"
#include "orv_format.h"
#include "orv_message_loop.h"
#include "orv_random_uniform.h"
#include "orv_test_clock.h"
#include "orv_test_incidents.h"
#include "orv_test_support.h"

namespace {

namespace ice = orv::network::ice;
using orv::i32;
using orv::u16;
using orv::u32;
using orv::u64;
using orv::network::address;
using Rtp::Session;
using Rtp::Doubles::Mode;
using Ice = Rtp::Session::Ice;
using ListState = ice::check_list_state;
using Role = ice::role;
namespace ts = orv::testing_support;

address setupAt(const char* text) { return address::parse(text, 0); }

orv::sdp::candidate setupLine(const char* foundation, u32 component, const char* ip, u16 port, u32 priority) {
  orv::sdp::candidate line;
  line.foundation = foundation;
  line.component = orv::format("%{}", component);
  line.transport = "UDP";
  line.priority = orv::format("%{}", priority);
  line.address = ip;
  line.port = orv::format("%{}", port);
  line.type = "host";
  return line;
}

// Their stream at 198.51.100.7:7000/7001 with conforming credentials and
// one host candidate per component on the default addresses.
std::unique_ptr<Session::StreamInfo> setupInfo(u32 mediaIndex) {
  auto info = std::make_unique<Session::StreamInfo>();
  info->mediaIndex = mediaIndex;
  info->chosenCodec = mediaIndex == 0 ? "PCMU/8000" : "MPV/90000";
  info->theirCredentials.ufrag = "abcd";
  info->theirCredentials.pwd = "0123456789abcdefghijkl";
  const u16 port = static_cast<u16>(7000 + 2 * mediaIndex);
  info->theirRtp = setupAt("198.51.100.7");
  info->theirRtp.port = port;
  info->theirRtcp = info->theirRtp;
  info->theirRtcp.port = static_cast<u16>(port + 1);
  info->theirCandidates.push_back(setupLine("1", 1, "198.51.100.7", port, 2130706431));
  info->theirCandidates.push_back(setupLine("1", 2, "198.51.100.7", static_cast<u16>(port + 1), 2130706430));
  return info;
}

std::unique_ptr<Rtp::Settings::Session> iceSettings(u32 maxPairs = 100,
                                                    Rtp::Settings::NatTraversalMode mode =
                                                        Rtp::Settings::NatTraversalMode::IceWithStun) {
  auto settings = Rtp::Doubles::tableSettings(Mode::Disabled, Mode::Disabled, Mode::Disabled);
  settings->NatTraversal.Mode = mode;
  settings->NatTraversal.Ice.MaxCandidatePairCountPerMediaStream = maxPairs;
  return settings;
}

// Our answer with an accepted audio and video line.
orv::sdp::session_description setupAnswer() {
  orv::sdp::session_description answer;
  for (const char* kind : {"audio", "video"}) {
    auto media = orv::make_auto<orv::sdp::media_description>();
    media->media = kind;
    media->port = "0";  // nothing for the writer to refresh
    answer.media.push_back(std::move(media));
  }
  return answer;
}

TEST(RtpSessionIceSetup, TheirDescriptionDecidesWhetherIceIsUsed) {
  using NatMode = Rtp::Settings::NatTraversalMode;
  struct Case {
    const char* name;
    void (*change)(Session::StreamInfo& audio, Session::StreamInfo& video);
    bool withVideo;
    u32 maxPairs;
    NatMode mode;
    const char* reason;  // nullptr: ICE is used
    bool answerFlagged;
  };
  const auto same = [](Session::StreamInfo&, Session::StreamInfo&) {};
  const Case cases[] = {
      {"valid audio and video", same, true, 100, NatMode::IceWithStun, nullptr, false},
      {"valid, ICE with TURN", same, false, 100, NatMode::IceWithTurn, nullptr, false},
      {"default RTP address not a candidate",
       [](Session::StreamInfo& a, Session::StreamInfo&) { a.theirRtp.port = 7100; }, false, 100, NatMode::IceWithStun,
       "ICE mismatch detected.", true},
      {"default RTCP address not a candidate",
       [](Session::StreamInfo&, Session::StreamInfo& v) { v.theirRtcp.port = 7100; }, true, 100, NatMode::IceWithStun,
       "ICE mismatch detected.", true},
      {"candidates for audio, none for video",
       [](Session::StreamInfo&, Session::StreamInfo& v) { v.theirCandidates.clear(); }, true, 100,
       NatMode::IceWithStun, "ICE mismatch detected.", true},
      {"mismatch while ICE is off here",
       [](Session::StreamInfo& a, Session::StreamInfo&) { a.theirRtp.port = 7100; }, false, 100, NatMode::Stun,
       "ICE mismatch detected.", false},
      {"pair cap 0", same, false, 0, NatMode::IceWithStun, "ICE is disabled on local side.", false},
      {"STUN only", same, false, 100, NatMode::Stun, "ICE is disabled on local side.", false},
      {"no candidates at all",
       [](Session::StreamInfo& a, Session::StreamInfo&) { a.theirCandidates.clear(); }, false, 100,
       NatMode::IceWithStun, "Remote ICE information for audio stream is not valid.", false},
      {"ufrag of 3", [](Session::StreamInfo& a, Session::StreamInfo&) { a.theirCredentials.ufrag = "abc"; }, true,
       100, NatMode::IceWithStun, "Remote ICE information for audio stream is not valid.", false},
      {"video password of 21",
       [](Session::StreamInfo&, Session::StreamInfo& v) { v.theirCredentials.pwd = "0123456789abcdefghijk"; }, true,
       100, NatMode::IceWithStun, "Remote ICE information for video stream is not valid.", false},
      {"they flagged a mismatch",
       [](Session::StreamInfo& a, Session::StreamInfo&) { a.theirIceMismatch = true; }, false, 100,
       NatMode::IceWithStun, "Remote ICE information for audio stream is not valid.", false},
      {"only an RTCP candidate",
       [](Session::StreamInfo& a, Session::StreamInfo&) { a.theirCandidates.erase(0, 1); }, false, 100,
       NatMode::IceWithStun, "Remote ICE information for audio stream is not valid.", false},
      {"remote-candidates with port 0",
       [](Session::StreamInfo& a, Session::StreamInfo&) {
         a.theirRemoteCandidates = std::make_unique<Session::StreamInfo::RemoteCandidates>();
         a.theirRemoteCandidates->rtp = setupAt("198.51.100.7");
       },
       false, 100, NatMode::IceWithStun, "Remote ICE information for audio stream is not valid.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    orv::message_loop loop;
    ts::incident_log log;
    auto session = Session::create(Rtp::Doubles::tableContext(), 1, iceSettings(c.maxPairs, c.mode),
                                   Rtp::Direction::Incoming, {}, Rtp::DesiredMedia::Audio, nullptr, "Decide");
    auto audio = setupInfo(0);
    auto video = setupInfo(1);
    c.change(*audio, *video);
    orv::sdp::session_description answer = setupAnswer();
    const bool used = session->decideIceUse(&answer, audio.get(), c.withVideo ? video.get() : nullptr);
    EXPECT_EQ(used, c.reason == nullptr);
    log.deliver();
    if (c.reason) {
      const auto entries = log.with_message("Not going to use ICE.");
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(ts::incident_log::attribute(*entries[0], "Reason"), c.reason);
      EXPECT_TRUE(audio->theirCandidates.empty() && audio->theirCredentials.ufrag.empty() &&
                  !audio->theirRemoteCandidates && !audio->theirIceMismatch)
          << "their ICE information is discarded";
    } else {
      EXPECT_EQ(log.with_message("ICE support detected.").size(), 1u);
      EXPECT_EQ(audio->theirCandidates.size(), 2);
    }
    EXPECT_EQ(answer.media[0]->attributes.ice.mismatch, c.answerFlagged);
    EXPECT_EQ(answer.media[1]->attributes.ice.mismatch, c.answerFlagged && c.withVideo);

  }
}

// Our candidates for a stream: host candidates on 192.0.2.1 for both
// components, `count` ports each.
orv::array<ice::candidate_ref> setupLocal(i32 count) {
  orv::array<ice::candidate_ref> out;
  for (i32 i = 0; i < count; ++i) {
    for (i32 component = 1; component <= 2; ++component) {
      ice::candidate_ref candidate = ice::make_candidate();
      candidate->component = component;
      candidate->type = ice::candidate_type::host;
      candidate->address = setupAt("192.0.2.1");
      candidate->address.port = static_cast<u16>(40000 + 2 * i + component - 1);
      candidate->priority = ice::compute_priority(candidate->type, component, static_cast<u32>(65535 - i));
      candidate->peer_reflexive_priority =
          ice::compute_priority(ice::candidate_type::peer_reflexive, component, static_cast<u32>(65535 - i));
      candidate->foundation = orv::format("%{}", i + 1);
      out.push_back(candidate);
    }
  }
  return out;
}

struct SetupSession {
  explicit SetupSession(u32 maxPairs = 100) {
    session = Session::create(Rtp::Doubles::tableContext(), 1, iceSettings(maxPairs), Rtp::Direction::Incoming, {},
                              Rtp::DesiredMedia::Audio, nullptr, "Setup");
    agent().stream(session->audio()).localCandidates = setupLocal(2);
  }
  Ice& agent() { return session->iceAgent(); }
  Ice::Stream& audio() { return agent().stream(session->audio()); }

  orv::message_loop loop;
  std::unique_ptr<Session> session;
};

TEST(RtpSessionIceSetup, RoleAtTheStartOfARunAndAfterAReset) {
  struct Case {
    bool answering;
    bool theirLite;
    Role role;
  };
  const Case cases[] = {{true, false, Role::controlled},
                        {true, true, Role::controlling},
                        {false, false, Role::controlling},
                        {false, true, Role::controlling}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.answering << c.theirLite);
    SetupSession s;
    auto info = setupInfo(0);
    info->theirIceLite = c.theirLite;
    orv::sdp::session_description answer = setupAnswer();
    s.session->updateIceAgent(c.answering ? &answer : nullptr, info.get(), nullptr);
    EXPECT_EQ(s.agent().role(), c.role);
    ASSERT_EQ(s.agent().streams().size(), 1);
    EXPECT_EQ(s.agent().state(), ListState::running);
    if (c.answering) {
      EXPECT_EQ(answer.media[0]->attributes.ice.credentials.ufrag.ref(), s.session->audio().ice().local.ufrag.ref())
          << "our answer carries our credentials";
    }

    // A description without ICE resets the agent: Controlling again, a new
    // tie-breaker, no stream; the next ICE run decides its role afresh.
    const u64 tieBreaker = s.agent().tieBreaker();
    const orv::string ufrag = s.session->audio().ice().local.ufrag;
    auto plain = setupInfo(0);
    plain->theirCandidates.clear();
    s.session->updateIceAgent(nullptr, plain.get(), nullptr);
    EXPECT_EQ(s.agent().role(), Role::controlling);
    EXPECT_NE(s.agent().tieBreaker(), tieBreaker);
    EXPECT_TRUE(s.agent().streams().empty());
    EXPECT_NE(s.session->audio().ice().local.ufrag.ref(), ufrag.ref()) << "fresh credentials";
    info = setupInfo(0);
    info->theirIceLite = c.theirLite;
    s.session->updateIceAgent(c.answering ? &answer : nullptr, info.get(), nullptr);
    EXPECT_EQ(s.agent().role(), c.role);
  }
}

TEST(RtpSessionIceSetup, CheckListKeepsThePairsOfHighestPriorityUpToTheCap) {
  for (const u32 cap : {3u, 100u}) {
    SCOPED_TRACE(cap);
    SetupSession s(cap);
    auto info = setupInfo(0);
    info->theirCandidates.push_back(setupLine("2", 1, "198.51.100.8", 7000, 2130706000));
    info->theirCandidates.push_back(setupLine("2", 2, "198.51.100.8", 7001, 2130705999));
    s.session->updateIceAgent(nullptr, info.get(), nullptr);
    const auto& pairs = s.audio().checkList.pairs;
    // Two local by two remote candidates per component: eight pairs.
    ASSERT_EQ(pairs.size(), cap == 3 ? 3 : 8);
    auto all = ice::form_check_list(s.audio().localCandidates.ref(), s.audio().remoteCandidates.ref(),
                                    Role::controlling);
    for (i32 i = 0; i < pairs.size(); ++i) EXPECT_EQ(pairs[i]->priority, all->pairs[i]->priority);
    // The first pair of each foundation of component 1 waits.
    EXPECT_EQ(pairs[0]->state, ice::pair_state::waiting);
  }
}

// A description without ICE resets the agent, which empties its records;
// ICE in the next description pairs the network's candidates again.
TEST(RtpSessionIceSetup, IceAgainAfterADescriptionWithoutIcePairsTheNetworksCandidates) {
  ts::virtual_clock clock;
  orv::message_loop loop;
  auto context = Rtp::Doubles::tableContext();
  context->setNetworkFactory(std::make_shared<Rtp::Doubles::FakeNetworkFactory>());
  auto session = Session::create(context, 1, iceSettings(), Rtp::Direction::Outgoing, {}, Rtp::DesiredMedia::Audio,
                                 nullptr, "Again");
  session->prepareOurOffer();
  clock.run_for(100);
  ASSERT_EQ(session->state(), Session::State::OurOfferChanged);
  Ice::Stream& record = session->iceAgent().stream(session->audio());
  auto plain = setupInfo(0);
  plain->theirCandidates.clear();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto info = setupInfo(0);
    session->updateIceAgent(nullptr, info.get(), nullptr);
    EXPECT_EQ(record.localCandidates.size(), 2);
    EXPECT_EQ(record.checkList.pairs.size(), 2) << "one pair per component";
    EXPECT_EQ(session->iceAgent().state(), ListState::running);
    session->updateIceAgent(nullptr, plain.get(), nullptr);
    EXPECT_TRUE(session->iceAgent().streams().empty());
  }
}

// ---- Two sessions set up through their descriptions, on the fabric ----

struct SetupWorld {
  orv::testing_support::virtual_clock clock;
  orv::message_loop loop;
  Rtp::Testing::UdpFabric fabric{5};
  Rtp::Private::UdpSocketContext context;
  orv::random::uniform::generator random{23};
  std::mutex randomLock;

  SetupWorld() {
    context.backendFactory = fabric.backendFactory();
    context.random = &random;
    context.randomLock = &randomLock;
  }
  void gather(Rtp::Testing::IcePeer& a, Rtp::Testing::IcePeer& b) {
    for (int i = 0; i < 100 && !(a.gathered() && b.gathered()); ++i) clock.run_for(100);
    ASSERT_TRUE(a.gathered() && b.gathered());
  }
  // Runs both agents' checks until neither runs; false after 10 s.
  bool settle(Rtp::Testing::IcePeer& a, Rtp::Testing::IcePeer& b) {
    for (int t = 0; t < 10000; t += 100) {
      clock.run_for(100);
      if (a.agent().state() != ListState::running && b.agent().state() != ListState::running) return true;
    }
    return false;
  }
};

address defaultCandidate(const orv::array<ice::candidate_ref>& candidates, i32 component) {
  const i32 at = ice::select_default_candidate(candidates.ref(), component, ice::default_candidate_merits());
  return at < candidates.size() ? candidates[at]->address : address();
}

// What the owner does once a peer's sockets gathered: our candidates and
// defaults, sockets running, and media following the agent's results.
void prepareSetupPeer(Rtp::Testing::IcePeer& peer) {
  for (u32 i = 0; i < peer.networks.size(); ++i) {
    Rtp::Testing::IceSocketNetwork& network = *peer.networks[i];
    const auto ours = network.candidates();
    network.setDefaults(defaultCandidate(ours, 1), defaultCandidate(ours, 2));
    peer.stream(i).localCandidates = ours;
    network.startSockets();
  }
  Session* session = peer.session.get();
  peer.agent().setResultsHandler(orv::callback<void(Session::MediaStream&)>([session](Session::MediaStream& media) {
    session->startOrUpdateNetwork(media, *media.network());
  }));
}

// The stream `index` of `peer` as its description shows it to the other.
std::unique_ptr<Session::StreamInfo> describeSetupPeer(Rtp::Testing::IcePeer& peer, u32 index) {
  auto info = std::make_unique<Session::StreamInfo>();
  info->mediaIndex = index;
  info->chosenCodec = index == 0 ? "PCMU/8000" : "MPV/90000";
  info->theirCredentials = peer.media(index).ice().local;
  const auto candidates = peer.networks[index]->candidates();
  for (const auto& candidate : candidates) {
    orv::sdp::candidate line;
    ice::candidate_to_sdp(*candidate, line);
    info->theirCandidates.push_back(line);
  }
  info->theirRtp = defaultCandidate(candidates, 1);
  info->theirRtcp = defaultCandidate(candidates, 2);
  return info;
}

// `to` reads the description of `from` (an offer when `answer` is set) and
// updates its streams, as the offer/answer machine does.
void deliverSetup(Rtp::Testing::IcePeer& from, Rtp::Testing::IcePeer& to, orv::sdp::session_description* answer,
                  u32 audioIndex = 0) {
  auto audio = describeSetupPeer(from, 0);
  audio->mediaIndex = audioIndex;
  std::unique_ptr<Session::StreamInfo> video;
  if (from.networks.size() > 1) video = describeSetupPeer(from, 1);
  to.session->updateIceAgent(answer, audio.get(), video.get());
  to.session->updateStreams(std::move(audio), std::move(video), nullptr);
}

TEST(RtpSessionIceSetup, SessionsSetUpFromTheirDescriptionsCompleteRestartAndReplace) {
  SetupWorld world;
  Rtp::Testing::IcePeer a(world.context, setupAt("192.0.2.10"), 5000, 2);
  Rtp::Testing::IcePeer b(world.context, setupAt("192.0.2.20"), 6000, 2);
  world.gather(a, b);
  prepareSetupPeer(a);
  prepareSetupPeer(b);
  orv::sdp::session_description answer = setupAnswer();

  // A offers, B answers: B is controlled, A controlling.
  deliverSetup(a, b, &answer);
  deliverSetup(b, a, nullptr);
  EXPECT_EQ(a.agent().role(), Role::controlling);
  EXPECT_EQ(b.agent().role(), Role::controlled);
  ASSERT_EQ(b.agent().streams().size(), 2);
  a.startPacing();
  b.startPacing();
  ASSERT_TRUE(world.settle(a, b));
  for (u32 i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    for (Rtp::Testing::IcePeer* peer : {&a, &b}) {
      const Ice::Stream& stream = peer->stream(i);
      EXPECT_EQ(stream.checkList.state, ListState::completed);
      ASSERT_TRUE(stream.selectedRtp && stream.selectedRtcp);
      // The network carries media on the selected pairs.
      const auto& selected = peer->media(i).selectedAddresses();
      EXPECT_EQ(selected.localRtp, stream.selectedRtp->local->address);
      EXPECT_EQ(selected.remoteRtp, stream.selectedRtp->remote->address);
      EXPECT_EQ(selected.remoteRtcp, stream.selectedRtcp->remote->address);
    }
    EXPECT_EQ(a.stream(i).selectedRtp->remote->address, b.stream(i).selectedRtp->local->address);
  }

  // An unchanged re-offer after the checks leaves everything as it is.
  const Ice::PairRef selected = b.stream(0).selectedRtp;
  const i32 valid = b.stream(0).validList.size();
  const orv::string ufrag = b.media(0).ice().local.ufrag;
  deliverSetup(a, b, &answer);
  EXPECT_EQ(b.stream(0).checkList.state, ListState::completed);
  EXPECT_EQ(b.stream(0).selectedRtp.get(), selected.get());
  EXPECT_EQ(b.stream(0).validList.size(), valid);
  EXPECT_EQ(b.media(0).ice().local.ufrag.ref(), ufrag.ref());
  EXPECT_EQ(b.agent().state(), ListState::completed);

  // Their remote-candidates name the selected pair and no RTCP address:
  // the controlled agent takes that RTP pair and drops its RTCP pair.
  {
    auto audio = describeSetupPeer(a, 0);
    audio->theirRemoteCandidates = std::make_unique<Session::StreamInfo::RemoteCandidates>();
    audio->theirRemoteCandidates->rtp = selected->local->address;
    auto video = describeSetupPeer(a, 1);
    b.session->updateIceAgent(&answer, audio.get(), video.get());
    EXPECT_EQ(b.stream(1).checkList.state, ListState::completed) << "the video stream is untouched";
    ASSERT_TRUE(b.stream(0).selectedRtp);
    EXPECT_EQ(b.stream(0).selectedRtp->local->address, selected->local->address);
    EXPECT_EQ(b.stream(0).selectedRtp->remote->address, audio->theirRtp);
    EXPECT_FALSE(b.stream(0).selectedRtcp);
    EXPECT_TRUE(b.media(0).ice().selectedRtp.has_value()) << "our description shows the pair";
    EXPECT_FALSE(b.media(0).ice().selectedRtcp.has_value());
    b.session->updateStreams(std::move(audio), std::move(video), nullptr);
  }

  // A restarts ICE: B answers with new credentials, keeps the pairs it
  // validated before at hand, and both complete again.
  ice::generate_credentials(a.media(0).ice().local);
  ice::generate_credentials(a.media(1).ice().local);
  deliverSetup(a, b, &answer);
  EXPECT_NE(b.media(0).ice().local.ufrag.ref(), ufrag.ref());
  EXPECT_EQ(answer.media[0]->attributes.ice.credentials.ufrag.ref(), b.media(0).ice().local.ufrag.ref());
  EXPECT_EQ(b.stream(0).previousValidList.size(), valid);
  EXPECT_TRUE(b.stream(0).validList.empty());
  EXPECT_EQ(b.stream(0).checkList.state, ListState::running);
  Rtp::Testing::iceSetUp(a, b, Role::controlling);  // the restarting side's own run
  ASSERT_TRUE(world.settle(a, b));
  EXPECT_EQ(b.stream(0).checkList.state, ListState::completed);
  EXPECT_EQ(b.stream(1).checkList.state, ListState::completed);

  // The audio stream moves to another media line: new credentials, a new
  // list, nothing selected yet.
  const orv::string before = b.media(0).ice().local.ufrag;
  deliverSetup(a, b, &answer, 2);
  EXPECT_NE(b.media(0).ice().local.ufrag.ref(), before.ref());
  EXPECT_EQ(b.stream(0).checkList.state, ListState::running);
  EXPECT_FALSE(b.stream(0).selectedRtp);
  EXPECT_TRUE(b.stream(0).validList.empty());
  ASSERT_EQ(b.agent().streams().size(), 2);
  EXPECT_EQ(b.agent().streams()[0], &b.stream(1)) << "the lower media index comes first";
}

}  // namespace
