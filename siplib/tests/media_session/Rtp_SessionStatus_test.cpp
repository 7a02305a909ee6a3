// The media session's reports to its owner: media, NAT traversal and
// security status (one message for any number of changes, none for an
// unchanged report), statistics, the outgoing video bit rate adapted to
// loss only from RTCP that may be acted on, and the audio settings handed
// to the audio I/O whenever it starts.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Rtp_Session.h"
#include "Rtp_SessionDoubles.h"
#include "Rtp_SessionIceAgent.h"
#include "orv_message_loop.h"
#include "orv_test_clock.h"
#include "orv_test_incidents.h"
#include "orv_test_support.h"

namespace {

using orv::i32;
using orv::u32;
using Rtp::HoldState;
using Rtp::Session;
using Rtp::Doubles::FakeNetwork;
using Rtp::Doubles::Mode;
namespace ts = orv::testing_support;

struct StatusAudioIo final : Rtp::Private::AudioIoControl {
  Rtp::Private::MediaIoStatus mediaStatus() const override { return status; }
  void setHoldPair(Rtp::HoldPair hold) override { holds.push_back(hold); }
  void endEarlySession() override { ++earlyEnds; }
  void setIncomingEnergyUpdatePeriod(double seconds) override { incomingPeriod = seconds; }
  void setOutgoingEnergyUpdatePeriod(double seconds) override { outgoingPeriod = seconds; }
  void setMohSource(Rtp::Private::AudioDataSource* source) override { moh = source; }
  void setRbtSource(Rtp::Private::AudioDataSource* source) override { rbt = source; }

  Rtp::Private::MediaIoStatus status;
  std::vector<Rtp::HoldPair> holds;
  int earlyEnds = 0;
  double incomingPeriod = 0, outgoingPeriod = 0;
  Rtp::Private::AudioDataSource* moh = nullptr;
  Rtp::Private::AudioDataSource* rbt = nullptr;
};

struct StatusVideoIo final : Rtp::Private::VideoIoControl {
  Rtp::Private::MediaIoStatus mediaStatus() const override { return status; }
  void setHoldPair(Rtp::HoldPair) override {}
  void endEarlySession() override {}
  bool scaleOutgoingBitRate(float factor) override {
    factors.push_back(factor);
    return accept;
  }
  Rtp::Private::MediaIoStatus status;
  std::vector<float> factors;
  bool accept = true;
};

// A session with fake audio and video networks (the ICE agent is the
// session's own; the loop and clock belong to the fixture).
struct StatusRig {
  StatusRig() {
    session = Session::create(Rtp::Doubles::tableContext(), 2,
                              Rtp::Doubles::tableSettings(Mode::BestEffort, Mode::Disabled, Mode::Disabled),
                              Rtp::Direction::Outgoing, {}, Rtp::DesiredMedia::Audio | Rtp::DesiredMedia::OutgoingVideo,
                              nullptr, "Status");
    audioNetwork = new FakeNetwork(40000);
    videoNetwork = new FakeNetwork(40002);
    session->setStreamNetwork(session->audio(), std::unique_ptr<FakeNetwork>(audioNetwork));
    session->setStreamNetwork(session->video(), std::unique_ptr<FakeNetwork>(videoNetwork));
  }
  void armStatus() {
    session->setStatusObserver(orv::make_fun_message(ORV_HERE, orv::callback<void()>([this] {
      ++statusMessages;
      armStatus();
    })));
  }
  StatusAudioIo* startAudio() {
    auto io = std::make_unique<StatusAudioIo>();
    StatusAudioIo* kept = io.get();
    session->setAudioIo(std::move(io));
    return kept;
  }
  StatusVideoIo* startVideo() {
    auto io = std::make_unique<StatusVideoIo>();
    StatusVideoIo* kept = io.get();
    session->setVideoIo(std::move(io));
    return kept;
  }
  static void negotiated(Session& session, Session::MediaStream& stream, orv::sdp::direction theirs) {
    auto info = std::make_unique<Session::StreamInfo>();
    info->theirDirection = static_cast<u32>(theirs);
    session.setStreamInfo(stream, std::move(info));
  }

  std::unique_ptr<Session> session;
  FakeNetwork* audioNetwork = nullptr;
  FakeNetwork* videoNetwork = nullptr;
  int statusMessages = 0;
};

struct StatusLoop {
  orv::message_loop loop;
  ts::virtual_clock clock;
};

struct StatusCall : ::testing::Test, StatusLoop, StatusRig {};

TEST_F(StatusCall, MediaStatusFollowsTheIoSessionsAndTheirDirection) {
  ts::incident_log log;
  EXPECT_FALSE(session->collectMediaStatus()) << "nothing runs: the empty report is unchanged";
  negotiated(*session, session->audio(), orv::sdp::direction::sendonly);  // they only send: we only receive
  StatusAudioIo* audio = startAudio();
  audio->status.incomingCodec = "PCMU/8000";
  EXPECT_TRUE(session->collectMediaStatus());
  const Session::MediaStatus status = session->mediaStatus();
  EXPECT_TRUE(status.audioIncoming);
  EXPECT_FALSE(status.audioOutgoing);
  EXPECT_FALSE(status.videoIncoming);
  EXPECT_FALSE(session->collectMediaStatus());
  log.deliver();
  const auto changed = log.with_message("Media status changed.");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(ts::incident_log::attribute(*changed[0], "Audio Incoming"), "PCMU/8000; Active");
  EXPECT_EQ(ts::incident_log::attribute(*changed[0], "Audio Outgoing"), "-; Inactive");
}

// Several changes in one tick make one message; a report that only went
// back to what was delivered makes none; the kind and label of the local
// entry are no change.
TEST_F(StatusCall, OneMessageForChangesOfTheDeliveredReports) {
  armStatus();
  audioNetwork->nat.localAddress.ipv4 = 0x7F000001;
  audioNetwork->nat.interfaceName = "lo";
  // The agent lists the audio stream while its checks run.
  Session::Ice& ice = session->iceAgent();
  ice.stream(session->audio()).checkList.state = Session::Ice::ListState::running;
  ice.appendStream(ice.stream(session->audio()));
  {
    std::lock_guard hold(session->audio().sharedState()->lock);
    session->audio().sharedState()->security.kind = Rtp::Private::SecurityKind::Sdes;
    session->audio().sharedState()->security.incomingDescription = "AES_CM_128_HMAC_SHA1_80, SDES";
  }
  session->collectStatus();
  clock.run_for(0);
  EXPECT_EQ(statusMessages, 1);
  const Session::NatTraversalStatus nat = session->natTraversalStatus();
  EXPECT_EQ(nat.local.localAddress.ipv4, 0x7F000001u);
  EXPECT_EQ(nat.iceState, 1u);
  EXPECT_EQ(ts::std_text(session->securityStatus().first.incomingCipher), "AES_CM_128_HMAC_SHA1_80, SDES");

  audioNetwork->nat.kind = 1;
  audioNetwork->nat.label = "Cellular";
  session->collectStatus();
  clock.run_for(0);
  EXPECT_EQ(statusMessages, 1) << "kind and label take no part";

  // The video network's relay counts when the audio one uses none.
  videoNetwork->nat.relayInUse = true;
  videoNetwork->nat.relayServer.ipv4 = 0x7F000009;
  session->collectStatus();
  clock.run_for(0);
  EXPECT_EQ(statusMessages, 2);
  EXPECT_TRUE(session->natTraversalStatus().relayInUse);
  EXPECT_EQ(session->natTraversalStatus().relayServer.ipv4, 0x7F000009u);

  // Media starting is a security change (media running) as well as a media
  // one: still one message.
  negotiated(*session, session->audio(), orv::sdp::direction::sendrecv);
  startAudio();
  session->collectStatus();
  clock.run_for(0);
  EXPECT_EQ(statusMessages, 3);
  EXPECT_TRUE(session->securityStatus().first.mediaRunning);
  EXPECT_FALSE(session->securityStatus().second.mediaRunning);
}

// The outgoing video follows loss: incoming loss until five reports of the
// peer have come, then what the peer reports; the factor lies between 0.5
// and 0.9; an increase needs low reported loss on both media.
struct LossFeed {
  Session& session;
  FakeNetwork& audioNetwork;
  u32 sequence = 0, received = 0;

  // One statistics update with `lost` of 100 audio packets missing and, when
  // `reported` is not negative, a new receiver report of the peer.
  void update(u32 lost, i32 reported = -1, bool authenticated = true) {
    auto& shared = *session.audio().sharedState();
    {
      std::lock_guard hold(shared.lock);
      if (!shared.receiveStatistics)
        shared.receiveStatistics = std::make_unique<Rtp::Private::Rtcp::SourceStatistics>(7);
      sequence += 100;
      received += 100 - lost;
      shared.receiveStatistics->extendedMaximum = sequence;
      shared.receiveStatistics->received = received;
    }
    if (reported >= 0) {
      ++audioNetwork.report.counter;
      audioNetwork.report.lossPercent = reported;
      audioNetwork.report.protection = Rtp::Private::Rtcp::Protection::Srtp;
      audioNetwork.report.authenticated =
          authenticated ? Rtp::Private::Rtcp::Authenticated::Yes : Rtp::Private::Rtcp::Authenticated::No;
    }
    Session::Statistics stats;
    session.updateStats(stats);
  }
};

TEST_F(StatusCall, VideoBitRateFollowsIncomingAudioLoss) {
  struct Case {
    u32 loss;
    std::vector<float> factors;  // after the fifth update
    const char* percent;
  };
  const Case cases[] = {{1, {}, nullptr}, {2, {0.9f}, "10"}, {3, {0.9f}, "10"}, {30, {0.7f}, "30"}, {80, {0.5f}, "50"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.loss);
    StatusRig fresh;
    ts::incident_log log;
    fresh.startAudio();
    StatusVideoIo* video = fresh.startVideo();
    LossFeed feed{*fresh.session, *fresh.audioNetwork};
    for (int i = 0; i < 4; ++i) feed.update(c.loss);
    EXPECT_TRUE(video->factors.empty()) << "no decision before five samples";
    feed.update(c.loss);
    ASSERT_EQ(video->factors.size(), c.factors.size());
    if (c.factors.empty()) continue;
    EXPECT_FLOAT_EQ(video->factors[0], c.factors[0]);
    log.deliver();
    const auto reduced = log.with_message("Reducing outgoing video bit rate by");
    ASSERT_EQ(reduced.size(), 1u);
    EXPECT_NE(ts::std_text(reduced[0]->message).find(std::string("by ") + c.percent + "%."), std::string::npos);
    EXPECT_NE(ts::std_text(reduced[0]->message).find("Incoming audio packet loss too high."), std::string::npos);
  }
}

// Under SRTP a receiver report that did not pass authentication could be
// anyone's: forged reports of heavy loss must not throttle our video, nor
// forged reports of none raise it.
TEST_F(StatusCall, OnlyAuthenticatedReportsSteerTheVideoBitRate) {
  for (const bool authenticated : {false, true}) {
    SCOPED_TRACE(authenticated ? "authenticated" : "forged");
    StatusRig fresh;
    fresh.startAudio();
    StatusVideoIo* video = fresh.startVideo();
    LossFeed feed{*fresh.session, *fresh.audioNetwork};
    for (int i = 0; i < 6; ++i) feed.update(0, 40, authenticated);
    if (authenticated) {
      ASSERT_FALSE(video->factors.empty());
      EXPECT_FLOAT_EQ(video->factors[0], 0.6f);
    } else {
      EXPECT_TRUE(video->factors.empty());
    }
    Session::Statistics stats;
    fresh.session->updateStats(stats);
    EXPECT_EQ(stats.receiverReports, authenticated ? 6u : 0u);
  }
}

TEST_F(StatusCall, NoAdaptationWithoutVideoOrOnHold) {
  StatusAudioIo* audio = startAudio();
  (void)audio;
  LossFeed feed{*session, *audioNetwork};
  for (int i = 0; i < 6; ++i) feed.update(50);  // audio only: nothing to scale

  StatusRig held;
  held.startAudio();
  StatusVideoIo* video = held.startVideo();
  held.session->setHoldState(HoldState::Held);  // applied at once before the first offer
  LossFeed heldFeed{*held.session, *held.audioNetwork};
  for (int i = 0; i < 6; ++i) heldFeed.update(50);
  EXPECT_TRUE(video->factors.empty());
}

TEST_F(StatusCall, AudioSettingsReachEveryAudioIo) {
  session->setIncomingAudioEnergyUpdatePeriod(0.5);
  auto moh = std::make_unique<Rtp::Private::AudioDataSource>();
  Rtp::Private::AudioDataSource* mohKept = moh.get();
  session->setMohSource(std::move(moh));
  session->concludeEarlySession(true);
  StatusAudioIo* audio = startAudio();
  EXPECT_DOUBLE_EQ(audio->incomingPeriod, 0.5);
  EXPECT_DOUBLE_EQ(audio->outgoingPeriod, 0.25);
  EXPECT_EQ(audio->moh, mohKept);
  EXPECT_EQ(audio->earlyEnds, 1) << "a stream started after the early session inherits its end";
  session->setOutgoingAudioEnergyUpdatePeriod(1.5);
  EXPECT_DOUBLE_EQ(audio->outgoingPeriod, 1.5) << "a running audio I/O takes it at once";
}

}  // namespace
