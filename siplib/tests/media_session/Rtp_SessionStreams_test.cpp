// The negotiated streams at work: I/O sessions kept or replaced by the
// codec-equality rule, outgoing and telephone-event payloads, networks
// started, updated and stopped with addresses and SDES keys, latching to
// learned addresses (only authenticated ones under SRTP), and the video
// acceptability of their description.
#include <gtest/gtest.h>

#include <string>

#include "Rtp_NetworkSrtp.h"
#include "Rtp_Session.h"
#include "Rtp_SessionDoubles.h"
#include "orv_message_loop.h"
#include "orv_sdp_parser.h"
#include "orv_test_incidents.h"
#include "orv_test_support.h"

namespace {

using orv::i32;
using orv::u16;
using orv::u32;
using orv::u8;
using Rtp::Session;
using Rtp::Doubles::FakeIoSession;
using Rtp::Doubles::FakeMediaIo;
using Rtp::Doubles::FakeNetwork;
using Rtp::Doubles::Mode;
using Network = Rtp::Private::SessionNetwork;
namespace ts = orv::testing_support;

orv::network::address streamsAddress(u32 ipv4, u16 port) {
  orv::network::address value;
  value.ipv4 = ipv4;
  value.port = port;
  return value;
}

constexpr u32 kTheirHost = 0xC6336401;   // 198.51.100.1
constexpr u32 kOtherHost = 0xC6336402;   // 198.51.100.2
constexpr u32 kForgerHost = 0xCB00710A;  // 203.0.113.10

// A negotiated audio stream: PCMU 0 with telephone-event/8000 101, their
// media at 198.51.100.1:5004/5005.
std::unique_ptr<Session::StreamInfo> pcmuInfo(u16 port = 5004) {
  auto info = std::make_unique<Session::StreamInfo>();
  info->mediaIndex = 0;
  info->theirDirection = 3;
  info->chosenCodec = "PCMU/8000";
  info->chosenPayload = 0;
  info->accepted.insert_or_assign(0u, orv::string("PCMU/8000"));
  info->accepted.insert_or_assign(101u, orv::string("telephone-event/8000"));
  info->telephoneEvents.insert_or_assign(8000u, 101);
  info->theirRtp = streamsAddress(kTheirHost, port);
  info->theirRtcp = streamsAddress(kTheirHost, static_cast<u16>(port + 1));
  return info;
}

// SDES keys as their crypto attribute gave them (AES_CM_128_HMAC_SHA1_80).
std::unique_ptr<Session::SdesChoice> streamsSdes(u8 fill) {
  auto choice = std::make_unique<Session::SdesChoice>();
  choice->suite = 1;
  for (u8 i = 0; i < 16; ++i) {
    choice->ourKey.push_back(static_cast<u8>(fill + i));
    choice->theirKey.push_back(static_cast<u8>(fill + 0x40 + i));
  }
  for (u8 i = 0; i < 14; ++i) {
    choice->ourSalt.push_back(static_cast<u8>(fill + 0x20 + i));
    choice->theirSalt.push_back(static_cast<u8>(fill + 0x60 + i));
  }
  return choice;
}

// A session whose context has recording media I/O and whose streams have
// recording networks.
struct StreamsSession {
  explicit StreamsSession(std::unique_ptr<Rtp::Settings::Session> settings =
                              Rtp::Doubles::tableSettings(Mode::BestEffort, Mode::Disabled, Mode::Disabled),
                          u32 desired = Rtp::DesiredMedia::Audio | Rtp::DesiredMedia::IncomingVideo) {
    auto context = Rtp::Doubles::tableContext();
    auto audio = std::make_unique<FakeMediaIo>();
    auto video = std::make_unique<FakeMediaIo>();
    audioIo = audio.get();
    videoIo = video.get();
    context->setMediaIo(std::move(audio), std::move(video));
    session = Session::create(context, 3, std::move(settings), Rtp::Direction::Outgoing, {}, desired, nullptr,
                              "Streams");
    auto network = std::make_unique<FakeNetwork>(40000);
    audioNetwork = network.get();
    session->setStreamNetwork(session->audio(), std::move(network));
    network = std::make_unique<FakeNetwork>(40002);
    videoNetwork = network.get();
    session->setStreamNetwork(session->video(), std::move(network));
  }
  FakeIoSession* audioIoSession() { return static_cast<FakeIoSession*>(session->audio().ioSession()); }

  orv::message_loop loop;
  FakeMediaIo* audioIo = nullptr;
  FakeMediaIo* videoIo = nullptr;
  std::unique_ptr<Session> session;
  FakeNetwork* audioNetwork = nullptr;
  FakeNetwork* videoNetwork = nullptr;
};

TEST(RtpSessionStreams, StreamUpdatesKeepOrReplaceTheIoSession) {
  struct Case {
    const char* name;
    void (*change)(Session::StreamInfo&);
    bool kept;
  };
  const Case cases[] = {
      {"new remote address only", [](Session::StreamInfo& i) { i.theirRtp.port = 6004; }, true},
      {"their direction only", [](Session::StreamInfo& i) { i.theirDirection = 1; }, true},
      {"another chosen codec",
       [](Session::StreamInfo& i) {
         i.chosenCodec = "PCMA/8000";
         i.chosenPayload = 8;
         i.accepted.insert_or_assign(8u, orv::string("PCMA/8000"));
       },
       false},
      {"codec text differs in case only", [](Session::StreamInfo& i) { i.chosenCodec = "pcmu/8000"; }, false},
      {"one more accepted payload",
       [](Session::StreamInfo& i) { i.accepted.insert_or_assign(8u, orv::string("PCMA/8000")); }, false},
      {"accepted payload renumbered",
       [](Session::StreamInfo& i) {
         i.accepted = {};
         i.accepted.insert_or_assign(0u, orv::string("PCMU/8000"));
         i.accepted.insert_or_assign(96u, orv::string("telephone-event/8000"));
       },
       false},
      {"another packet time", [](Session::StreamInfo& i) { i.codecOptions.PacketTimeInMilliSeconds = 30; }, false},
      {"other codec parameters", [](Session::StreamInfo& i) { i.codecOptions.parameters.frameLengthMs = 30; },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamsSession s;
    s.session->updateAudioStream(pcmuInfo());
    FakeIoSession* first = s.audioIoSession();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->direction, 3u);
    auto next = pcmuInfo();
    c.change(*next);
    const u32 direction = next->theirDirection;
    s.session->updateAudioStream(std::move(next));
    ASSERT_NE(s.audioIoSession(), nullptr);
    EXPECT_EQ(s.audioIoSession() == first, c.kept);
    EXPECT_EQ(s.audioIo->made, c.kept ? 1u : 2u);
    EXPECT_EQ(s.audioIoSession()->direction, direction);
    EXPECT_EQ(s.session->audio().sharedInfo().encoderReference, s.audioIo->made);
  }
}

TEST(RtpSessionStreams, UpdateStartsThenUpdatesTheNetworkAndKeepsAnOmittedAddress) {
  StreamsSession s;
  s.session->updateAudioStream(pcmuInfo());
  ASSERT_EQ(s.audioNetwork->calls.size(), 1u);
  const FakeNetwork::Call& start = s.audioNetwork->calls[0];
  EXPECT_TRUE(start.start);
  EXPECT_EQ(start.addresses.localRtp, s.audioNetwork->defaultLocalRtpAddress());
  EXPECT_EQ(start.addresses.localRtcp, s.audioNetwork->defaultLocalRtcpAddress());
  EXPECT_EQ(start.addresses.remoteRtp, streamsAddress(kTheirHost, 5004));
  EXPECT_EQ(start.addresses.remoteRtcp, streamsAddress(kTheirHost, 5005));
  EXPECT_EQ(s.audioNetwork->state(), Network::Started);
  EXPECT_EQ(s.session->audio().network(), s.audioNetwork) << "the network is back in the stream";
  const auto shared = s.session->audio().sharedInfo();
  EXPECT_EQ(shared.outgoingPayload, 0);
  EXPECT_EQ(shared.telephoneEventPayload, 101);

  // The same codec at a new address: the I/O session stays, the running
  // network is updated in place.
  FakeIoSession* io = s.audioIoSession();
  s.session->updateAudioStream(pcmuInfo(6000));
  ASSERT_EQ(s.audioNetwork->calls.size(), 2u);
  EXPECT_FALSE(s.audioNetwork->calls[1].start);
  EXPECT_EQ(s.audioNetwork->calls[1].addresses.remoteRtp, streamsAddress(kTheirHost, 6000));
  EXPECT_EQ(s.audioIoSession(), io);

  // Their next answer has no connection address: media keeps its target,
  // so the running network hears nothing new.
  auto blank = pcmuInfo();
  blank->theirRtp = orv::network::address();
  blank->theirRtcp = orv::network::address();
  s.session->updateAudioStream(std::move(blank));
  EXPECT_EQ(s.audioNetwork->calls.size(), 2u);
  EXPECT_EQ(s.session->audio().info()->theirRtp, streamsAddress(kTheirHost, 6000));
  EXPECT_EQ(s.session->audio().selectedAddresses().remoteRtp, streamsAddress(kTheirHost, 6000));
}

TEST(RtpSessionStreams, StopKeepsTheNetworkReadyForTheNextUpdate) {
  StreamsSession s;
  ts::incident_log log;
  s.session->updateStreams(pcmuInfo(), nullptr, nullptr);
  EXPECT_EQ(s.audioNetwork->state(), Network::Started);
  EXPECT_EQ(s.videoNetwork->stops, 0) << "a network that is not started is not stopped";

  s.session->updateStreams(nullptr, nullptr, nullptr);
  EXPECT_EQ(s.audioNetwork->stops, 1);
  EXPECT_EQ(s.audioNetwork->state(), Network::Ready);
  EXPECT_EQ(s.session->audio().network(), s.audioNetwork);
  EXPECT_FALSE(s.session->audio().hasIoSession());
  EXPECT_EQ(s.session->audio().info(), nullptr);
  EXPECT_EQ(s.session->audio().sharedInfo().outgoingPayload, 0);
  EXPECT_EQ(s.session->audio().sharedInfo().encoderReference, 0u);
  EXPECT_EQ(s.session->audio().sharedInfo().telephoneEventPayload, -1) << "none, not payload type 0";

  // The same network starts again, with the same addresses.
  s.session->updateStreams(pcmuInfo(), nullptr, nullptr);
  ASSERT_EQ(s.audioNetwork->calls.size(), 2u);
  EXPECT_TRUE(s.audioNetwork->calls[1].start);
  EXPECT_EQ(s.audioNetwork->state(), Network::Started);
  EXPECT_TRUE(s.session->audio().hasIoSession());
  log.deliver();
  EXPECT_EQ(log.with_message("Rtp::Session::stopAudioStream").size(), 1u);
}

TEST(RtpSessionStreams, PeerHoldFollowsEveryPresentStream) {
  struct Case {
    int audioHeld;  // -1: no audio stream
    int videoHeld;  // -1: no video stream
    Rtp::HoldState expected;
  };
  const Case cases[] = {{1, 1, Rtp::HoldState::Held},   {1, 0, Rtp::HoldState::Active},
                        {1, -1, Rtp::HoldState::Held},  {0, -1, Rtp::HoldState::Active},
                        {-1, -1, Rtp::HoldState::Held}, {-1, 1, Rtp::HoldState::Held}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.audioHeld << "/" << c.videoHeld);
    StreamsSession s;
    std::unique_ptr<Session::StreamInfo> audio, video;
    if (c.audioHeld >= 0) {
      audio = pcmuInfo();
      audio->heldByPeer = static_cast<u32>(c.audioHeld);
    }
    if (c.videoHeld >= 0) {
      video = pcmuInfo();
      video->chosenCodec = "MPV/90000";
      video->chosenPayload = 32;
      video->heldByPeer = static_cast<u32>(c.videoHeld);
    }
    s.session->updateStreams(std::move(audio), std::move(video), nullptr);
    EXPECT_EQ(s.session->holdState().theirs, c.expected);
  }
}

TEST(RtpSessionStreams, TelephoneEventPayloadFollowsTheCodecClockRate) {
  struct Case {
    const char* codec;
    u32 payload;
    std::vector<std::pair<u32, u32>> events;  // clock rate, payload
    orv::i32 expected;
    bool fallbackLogged;
  };
  const Case cases[] = {
      {"opus/48000", 103, {{8000, 101}}, 101, true},
      {"OPUS/48000", 103, {{8000, 101}, {16000, 102}}, 101, true},
      {"opus/48000", 103, {{8000, 101}, {48000, 110}}, 110, false},
      {"PCMU/8000", 0, {{8000, 101}, {48000, 110}}, 101, false},
      {"PCMU/8000", 0, {}, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.codec << " " << c.events.size());
    StreamsSession s;
    ts::incident_log log;
    auto info = pcmuInfo();
    info->chosenCodec = c.codec;
    info->chosenPayload = c.payload;
    info->telephoneEvents = {};
    for (const auto& [rate, payload] : c.events) info->telephoneEvents.insert_or_assign(rate, payload);
    s.session->updateAudioStream(std::move(info));
    EXPECT_EQ(s.session->audio().sharedInfo().telephoneEventPayload, c.expected);
    EXPECT_EQ(s.session->audio().sharedInfo().outgoingPayload, static_cast<orv::i32>(c.payload));
    log.deliver();
    const auto wanted = log.with_message("Proper telephone-event/48000 payload is not available.\nUsing telephone-event/8000 instead.");
    EXPECT_EQ(wanted.size(), c.fallbackLogged ? 1u : 0u);
  }
}

TEST(RtpSessionStreams, SdesKeysGoToTheNetworkOnlyWhenTheyChange) {
  StreamsSession s;
  auto info = pcmuInfo();
  info->sdes = streamsSdes(0x10);
  s.session->updateAudioStream(std::move(info));
  ASSERT_EQ(s.audioNetwork->calls.size(), 1u);
  EXPECT_TRUE(s.audioNetwork->calls[0].keys);
  EXPECT_EQ(s.audioNetwork->calls[0].localMasterKey.size(), 16);
  EXPECT_EQ(s.audioNetwork->calls[0].localMasterKey[0], 0x10) << "we protect with our key";

  // Nothing changed: the running network hears nothing.
  s.session->startOrUpdateNetwork(s.session->audio(), *s.audioNetwork);
  EXPECT_EQ(s.audioNetwork->calls.size(), 1u);

  // A new address with the same keys: an update without keys.
  info = pcmuInfo(7000);
  info->sdes = streamsSdes(0x10);
  s.session->updateAudioStream(std::move(info));
  ASSERT_EQ(s.audioNetwork->calls.size(), 2u);
  EXPECT_FALSE(s.audioNetwork->calls[1].keys);

  // New keys at the same address: an update that carries them.
  info = pcmuInfo(7000);
  info->sdes = streamsSdes(0x30);
  s.session->updateAudioStream(std::move(info));
  ASSERT_EQ(s.audioNetwork->calls.size(), 3u);
  EXPECT_TRUE(s.audioNetwork->calls[2].keys);
  EXPECT_EQ(s.audioNetwork->calls[2].localMasterKey[0], 0x30);
}

// A network still preparing ignores a start, keys included; the keys must
// reach it when it is ready, or SRTP would never be set up.
TEST(RtpSessionStreams, KeysOfferedToAPreparingNetworkReachItsStart) {
  StreamsSession s;
  s.audioNetwork->setState(0);
  auto info = pcmuInfo();
  info->sdes = streamsSdes(0x10);
  s.session->updateAudioStream(std::move(info));
  EXPECT_TRUE(s.audioNetwork->calls.empty());
  EXPECT_EQ(s.session->audio().selectedAddresses().remoteRtp, streamsAddress(kTheirHost, 5004))
      << "the selection is kept for the start";

  s.audioNetwork->setState(Network::Ready);
  s.session->startOrUpdateNetwork(s.session->audio(), *s.audioNetwork);
  ASSERT_EQ(s.audioNetwork->calls.size(), 1u);
  EXPECT_TRUE(s.audioNetwork->calls[0].start);
  EXPECT_TRUE(s.audioNetwork->calls[0].keys);
}

TEST(RtpSessionStreams, IoSessionsFollowDirectionDesireEarlySessionAndGroup) {
  StreamsSession s;
  auto video = pcmuInfo();
  video->chosenCodec = "MPV/90000";
  video->chosenPayload = 32;
  video->telephoneEvents.insert_or_assign(8000u, 101);
  s.session->updateStreams(pcmuInfo(), std::move(video), nullptr);
  auto* videoIo = static_cast<FakeIoSession*>(s.session->video().ioSession());
  ASSERT_NE(videoIo, nullptr);
  EXPECT_EQ(videoIo->desiredVideo, std::make_pair(true, false));
  EXPECT_EQ(s.session->video().sharedInfo().telephoneEventPayload, -1) << "video carries no telephone events";
  EXPECT_EQ(s.session->video().sharedInfo().outgoingPayload, 32);
  EXPECT_EQ(s.audioIoSession()->energyPeriods[0], 0.25);
  EXPECT_EQ(videoIo->energyPeriods[0], 0.0);

  // A second session joins the group: its I/O sessions mix with ours.
  StreamsSession other;
  other.session->updateAudioStream(pcmuInfo());
  s.session->joinGroup(*other.session);
  s.session->group()->activate(true);
  EXPECT_EQ(s.audioIoSession()->joined, other.session->audio().ioSession());
  EXPECT_TRUE(s.audioIoSession()->groupActive) << "the last member with an audio I/O session is switched";
  s.session->leaveGroup();
  EXPECT_EQ(s.audioIoSession()->joined, nullptr);
}

TEST(RtpSessionStreams, AStreamWithoutIoSessionRetriesAtTheNextUpdate) {
  StreamsSession s;
  s.audioIo->refuse = true;
  s.session->updateAudioStream(pcmuInfo());
  EXPECT_FALSE(s.session->audio().hasIoSession());
  EXPECT_NE(s.session->audio().info(), nullptr) << "the stream information stays";
  EXPECT_EQ(s.session->audio().sharedInfo().encoderReference, 0u);
  EXPECT_EQ(s.audioNetwork->calls.size(), 1u) << "the network runs without an I/O session";
  s.audioIo->refuse = false;
  s.session->updateAudioStream(pcmuInfo());
  EXPECT_TRUE(s.session->audio().hasIoSession());
  EXPECT_EQ(s.audioIo->requests.size(), 2u);
  EXPECT_EQ(s.audioIo->requests[1].codec.ref(), "PCMU/8000");
}

TEST(RtpSessionStreams, ReceivedPacketsReachTheIoSession) {
  StreamsSession s;
  Rtp::Private::ReceivedRtpPacket packet;
  s.session->audio().packetSinkWrite(packet);  // no I/O session yet: dropped
  s.session->updateAudioStream(pcmuInfo());
  s.session->audio().packetSinkWrite(packet);
  EXPECT_EQ(s.audioIoSession()->packets, 1);
}

// Latching under "UseIncomingMediaAddressForOutgoingMedia": which learned
// source may take our outgoing media, by what protects the stream.
TEST(RtpSessionStreams, LatchingFollowsOnlyAuthenticatedSourcesUnderSrtp) {
  enum class Keys { Plain, Sdes, Dtls, ZrtpRequired, ZrtpBestEffortActive, ZrtpBestEffortFailed };
  struct Case {
    const char* name;
    Keys keys;
    bool authenticated;
    bool latched;
  };
  const Case cases[] = {
      {"plain RTP", Keys::Plain, false, true},
      {"SDES, forged", Keys::Sdes, false, false},
      {"SDES, authenticated", Keys::Sdes, true, true},
      {"DTLS, before keys", Keys::Dtls, false, false},
      {"DTLS, authenticated", Keys::Dtls, true, true},
      {"ZRTP required, before keys", Keys::ZrtpRequired, false, false},
      {"ZRTP best effort, keys in use, forged", Keys::ZrtpBestEffortActive, false, false},
      {"ZRTP best effort, keys in use, authenticated", Keys::ZrtpBestEffortActive, true, true},
      {"ZRTP best effort, fell back to plain", Keys::ZrtpBestEffortFailed, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Mode zrtp = c.keys == Keys::ZrtpRequired ? Mode::Required
                      : c.keys == Keys::ZrtpBestEffortActive || c.keys == Keys::ZrtpBestEffortFailed
                          ? Mode::BestEffort
                          : Mode::Disabled;
    auto settings = Rtp::Doubles::tableSettings(Mode::BestEffort, Mode::Disabled, zrtp);
    settings->NatTraversal.UseIncomingMediaAddressForOutgoingMedia = true;
    StreamsSession s(std::move(settings));
    auto info = pcmuInfo();
    if (c.keys == Keys::Sdes) info->sdes = streamsSdes(0x10);
    if (c.keys == Keys::Dtls) info->ourDtlsRole = 1;
    s.session->updateAudioStream(std::move(info));
    const std::size_t before = s.audioNetwork->calls.size();

    s.audioNetwork->learned.rtp = streamsAddress(kForgerHost, 9000);
    s.audioNetwork->learned.rtcp = streamsAddress(kForgerHost, 9001);
    s.audioNetwork->learned.rtpAuthenticated = c.authenticated;
    s.audioNetwork->learned.rtcpAuthenticated = c.authenticated;
    s.audioNetwork->learned.srtpActive = c.keys == Keys::ZrtpBestEffortActive;
    s.session->refreshLearnedAddresses(s.session->audio());
    const auto& selected = s.session->audio().selectedAddresses();
    if (c.latched) {
      ASSERT_EQ(s.audioNetwork->calls.size(), before + 1);
      EXPECT_EQ(selected.remoteRtp, streamsAddress(kForgerHost, 9000));
      EXPECT_EQ(selected.remoteRtcp, streamsAddress(kForgerHost, 9001));
    } else {
      EXPECT_EQ(s.audioNetwork->calls.size(), before);
      EXPECT_EQ(selected.remoteRtp, streamsAddress(kTheirHost, 5004));
    }
    // The same source again changes nothing.
    s.session->refreshLearnedAddresses(s.session->audio());
    EXPECT_EQ(s.audioNetwork->calls.size(), before + (c.latched ? 1 : 0));
  }
}

// The keys the session hands to its network unprotect what the peer
// protects with its own key; a packet forged from elsewhere fails and so
// never redirects our media, while the genuine source does.
TEST(RtpSessionStreams, ForgedSrtpPacketsNeverMoveOutgoingMedia) {
  auto settings = Rtp::Doubles::tableSettings(Mode::BestEffort, Mode::Disabled, Mode::Disabled);
  settings->NatTraversal.UseIncomingMediaAddressForOutgoingMedia = true;
  StreamsSession s(std::move(settings));
  auto info = pcmuInfo();
  info->sdes = streamsSdes(0x10);
  const Session::SdesChoice choice = *info->sdes;
  s.session->updateAudioStream(std::move(info));
  ASSERT_NE(s.audioNetwork->keys, nullptr);
  Rtp::Private::NetworkSrtp ours("ours", std::move(s.audioNetwork->keys), false);

  // The peer protects with its key (our remote key) and salt.
  auto peerKeys = Rtp::Private::NetworkSrtp::Keys::forProfile(choice.suite);
  peerKeys->localMasterKey = choice.theirKey;
  peerKeys->localMasterSalt = choice.theirSalt;
  peerKeys->remoteMasterKey = choice.ourKey;
  peerKeys->remoteMasterSalt = choice.ourSalt;
  Rtp::Private::NetworkSrtp peer("peer", std::move(peerKeys), false);
  auto protectedPacket = [&](u16 sequence) {
    orv::array<u8> packet;
    const u8 header[12] = {0x80, 0, static_cast<u8>(sequence >> 8), static_cast<u8>(sequence), 0, 0, 0, 160,
                           0x11, 0x22, 0x33, 0x44};
    for (u8 byte : header) packet.push_back(byte);
    for (int i = 0; i < 160; ++i) packet.push_back(0xFF);
    peer.protectRtp(packet, sequence, 0x11223344, 160);
    return packet;
  };
  // What the network does for each received packet: unprotect, and report
  // the source with whether it authenticated.
  auto receive = [&](orv::array<u8> packet, const orv::network::address& source) {
    orv::array<u8> payload;
    for (i32 i = 12; i < packet.size(); ++i) payload.push_back(packet[i]);
    const u16 sequence = static_cast<u16>(packet[2] << 8 | packet[3]);
    const bool authenticated = ours.unprotectRtp(payload, sequence, 0x11223344, packet.ref()) ==
                               Rtp::Private::NetworkSrtp::Ok;
    s.audioNetwork->learned.rtp = source;
    s.audioNetwork->learned.rtpAuthenticated = authenticated;
    s.session->refreshLearnedAddresses(s.session->audio());
    return authenticated;
  };

  orv::array<u8> forged = protectedPacket(1);
  forged[forged.size() - 1] ^= 0x01;  // a guessed tag
  EXPECT_FALSE(receive(forged, streamsAddress(kForgerHost, 9000)));
  EXPECT_EQ(s.session->audio().selectedAddresses().remoteRtp, streamsAddress(kTheirHost, 5004));

  EXPECT_TRUE(receive(protectedPacket(2), streamsAddress(kOtherHost, 5004)));
  EXPECT_EQ(s.session->audio().selectedAddresses().remoteRtp, streamsAddress(kOtherHost, 5004))
      << "the peer moved behind its NAT: media follows it";
}

TEST(RtpSessionStreams, LearnedAddressesAreUsedOnlyWhenSettingsAllow) {
  StreamsSession s;  // UseIncomingMediaAddressForOutgoingMedia off
  s.session->updateAudioStream(pcmuInfo());
  s.audioNetwork->learned.rtp = streamsAddress(kOtherHost, 9000);
  s.session->refreshLearnedAddresses(s.session->audio());
  EXPECT_EQ(s.session->audio().learnedRtp(), streamsAddress(kOtherHost, 9000));
  EXPECT_EQ(s.session->audio().selectedAddresses().remoteRtp, streamsAddress(kTheirHost, 5004));
  // A new negotiation forgets what was learned.
  s.session->updateStreams(pcmuInfo(), nullptr, nullptr);
  EXPECT_EQ(s.session->audio().learnedRtp(), orv::network::address());
}

std::unique_ptr<orv::sdp::session_description> streamsTheirs(const std::string& text) {
  auto theirs = std::make_unique<orv::sdp::session_description>();
  EXPECT_TRUE(orv::sdp::parse(*theirs, orv::string_const_ref(text.data(), static_cast<i32>(text.size()))));
  return theirs;
}

TEST(RtpSessionStreams, AcceptableVideoInTheirDescription) {
  const std::string head = "v=0\r\no=- 1 1 IN IP4 198.51.100.1\r\ns=-\r\nc=IN IP4 198.51.100.1\r\nt=0 0\r\n";
  const std::string audio = "m=audio 5004 RTP/AVP 0\r\n";
  struct Case {
    const char* name;
    std::string media;
    bool videoConfigured;
    bool acceptable;
  };
  const Case cases[] = {
      {"last video refused, first carries MPV", "m=video 5006 RTP/AVP 32\r\nm=video 0 RTP/AVP 32\r\n", true, true},
      {"only an unknown codec", "m=video 5006 RTP/AVP 34\r\n", true, false},
      {"media kind compared exactly", "m=Video 5006 RTP/AVP 32\r\n", true, false},
      {"no video line", "", true, false},
      {"no video codec configured", "m=video 5006 RTP/AVP 32\r\n", false, false},
  };
  auto context = Rtp::Doubles::tableContext();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto settings = Rtp::Doubles::tableSettings(Mode::BestEffort, Mode::Disabled, Mode::Disabled);
    if (!c.videoConfigured) settings->PerNetworkType.Wifi.Codecs.Video = {};
    settings->PerNetworkType.ThreeG.Codecs.Video = {};
    auto theirs = streamsTheirs(head + audio + c.media);
    EXPECT_EQ(Session::hasAcceptableVideo(*context, *settings, Rtp::Private::NetworkType::Wifi, *theirs), c.acceptable);
    EXPECT_FALSE(Session::hasAcceptableVideo(*context, *settings, Rtp::Private::NetworkType::ThreeG, *theirs))
        << "the other network type has no video codec";
  }
}

}  // namespace
