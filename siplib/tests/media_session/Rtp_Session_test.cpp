// The media session's model and life: our first description, the SDES keys
// of its streams, networks and their SSRCs, groups, the creation log.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "Rtp_Session.h"
#include "Rtp_SessionDoubles.h"
#include "orv_message_loop.h"
#include "orv_sdp_writer.h"
#include "orv_test_incidents.h"
#include "orv_test_support.h"

namespace {

using orv::i32;
using orv::u32;
using Rtp::Session;
using Rtp::Doubles::Mode;
namespace ts = orv::testing_support;

std::unique_ptr<Session> makeSession(std::unique_ptr<Rtp::Settings::Session> settings,
                                     u32 desired = Rtp::DesiredMedia::Audio) {
  return Session::create(Rtp::Doubles::tableContext(), 7, std::move(settings), Rtp::Direction::Outgoing, {}, desired,
                         nullptr, "Model");
}

bool allDigits(const std::string& text, size_t length) {
  return text.size() == length && text.find_first_not_of("0123456789") == std::string::npos;
}

TEST(RtpSessionModel, NewSessionDescriptionAndState) {
  orv::message_loop loop;
  auto session = makeSession(Rtp::Doubles::tableSettings(Mode::BestEffort, Mode::Disabled, Mode::Disabled));
  EXPECT_EQ(session->state(), Session::State::NotInitialized);
  EXPECT_TRUE(session->errors().empty());
  const orv::sdp::session_description& our = session->ourDescription();
  EXPECT_EQ(ts::std_text(our.version), "0");
  EXPECT_EQ(ts::std_text(our.origin.username), "-");
  EXPECT_TRUE(allDigits(ts::std_text(our.origin.session_id), 10));
  const int version = std::stoi(ts::std_text(our.origin.session_version));
  EXPECT_GE(version, 1);
  EXPECT_LE(version, 65535);
  EXPECT_EQ(ts::std_text(our.origin.network_type), "IN");
  EXPECT_TRUE(our.origin.address.empty()) << "set only when an offer or answer is ready";
  const std::string name = ts::std_text(our.session_name);
  EXPECT_EQ(name.size(), 7u);
  EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz"), std::string::npos);
  ASSERT_EQ(our.timings.size(), 1);
  EXPECT_EQ(ts::std_text(our.timings[0]->start_time), "0");

  session->addError("RTP", 0, "No acceptable audio, video or text message stream.");
  session->addError("RTP", 1, "second");
  EXPECT_EQ(session->state(), Session::State::Error);
  EXPECT_EQ(session->errors().size(), 1) << "only the error that led into Error is kept";
}

TEST(RtpSessionModel, PlaceholderOriginFollowsConnectionType) {
  struct Case {
    const char* sessionType;  // nullptr: no session-level connection
    const char* mediaType;    // nullptr: no media connection
    const char* type;
    const char* address;
  };
  const Case cases[] = {{nullptr, "IP6", "IP6", "::1"},
                        {nullptr, "IP4", "IP4", "172.26.170.170"},
                        {nullptr, nullptr, "IP4", "172.26.170.170"},
                        {"IP4", "IP6", "IP4", "172.26.170.170"}};
  for (const Case& c : cases) {
    orv::sdp::session_description description;
    if (c.sessionType) {
      description.connection = orv::sdp::new_connection();
      description.connection->address_type = c.sessionType;
    }
    auto media = orv::make_auto<orv::sdp::media_description>();
    if (c.mediaType) {
      auto connection = orv::sdp::new_connection();
      connection->address_type = c.mediaType;
      media->connections.push_back(std::move(connection));
    }
    description.media.push_back(std::move(media));
    Session::setPlaceholderOrigin(description);
    EXPECT_EQ(ts::std_text(description.origin.address_type), c.type);
    EXPECT_EQ(ts::std_text(description.origin.address), c.address);
  }
}

TEST(RtpSessionModel, SdesKeysPerEnabledKnownSuite) {
  orv::message_loop loop;
  auto settings = Rtp::Doubles::tableSettings(Mode::BestEffort, Mode::Disabled, Mode::Disabled);
  settings->OutgoingSrtp.Sdes.CryptoSuites = {{"AES_CM_128_HMAC_SHA1_32", false},
                                              {"AES_256_CM_HMAC_SHA1_80", true},
                                              {"NO_SUCH_SUITE", true},
                                              {"AES_CM_128_HMAC_SHA1_80", true}};
  auto session = makeSession(std::move(settings));
  const auto& keys = session->audio().localKeys();
  ASSERT_EQ(keys.size(), 2);
  EXPECT_EQ(ts::std_text(keys[0].tag), "1");
  EXPECT_EQ(keys[0].masterKey.size(), 32);
  EXPECT_EQ(ts::std_text(keys[1].tag), "2");
  EXPECT_EQ(keys[1].masterKey.size(), 16);
  EXPECT_EQ(keys[1].masterSalt.size(), 14);
  std::set<std::string> seen;
  for (const auto* stream : {&session->audio(), &session->video()}) {
    for (const auto& key : stream->localKeys()) {
      EXPECT_GE(key.masterKey[0], 0x80) << "the top bit of every key is set";
      EXPECT_GE(key.masterSalt[0], 0x80);
      seen.insert(std::string(reinterpret_cast<const char*>(key.masterKey.data()), key.masterKey.size()));
    }
  }
  EXPECT_EQ(seen.size(), 4u) << "every key is drawn afresh";
}

// A network replaced under the same keys must not repeat an SSRC: with the
// same keys, SSRC and restarting packet index the keystream would repeat.
TEST(RtpSessionModel, ReplacedNetworkTakesFreshSsrc) {
  orv::message_loop loop;
  auto settings = Rtp::Doubles::tableSettings(Mode::BestEffort, Mode::Disabled, Mode::Disabled);
  settings->EnableWmsSemantic = true;
  auto session = makeSession(std::move(settings));
  std::set<u32> ssrcs;
  for (int round = 0; round < 8; ++round) {
    auto network = std::make_unique<Rtp::Doubles::FakeNetwork>(40000);
    Rtp::Doubles::FakeNetwork* raw = network.get();
    session->setStreamNetwork(session->audio(), std::move(network));
    EXPECT_EQ(raw->ssrc(), session->audio().source().ssrc);
    EXPECT_NE(raw->ssrc(), 0u);
    ssrcs.insert(raw->ssrc());
  }
  EXPECT_EQ(ssrcs.size(), 8u);
  session->writeOurOfferMedia();
  const orv::string written = orv::sdp::write(session->ourDescription());
  EXPECT_NE(ts::std_text(written).find("a=ssrc:" + std::to_string(session->audio().source().ssrc) + " cname:"),
            std::string::npos);
}

TEST(RtpSessionModel, PayloadsGoToTheNetworkWhileThereIsOne) {
  orv::message_loop loop;
  auto session = makeSession(Rtp::Doubles::tableSettings(Mode::Disabled, Mode::Disabled, Mode::Disabled));
  const orv::u8 frame[3] = {1, 2, 3};
  EXPECT_FALSE(session->audio().payloadSinkIsReady());
  session->audio().payloadSinkWrite(orv::array_const_ref<orv::u8>(frame, 3), 160, false);  // dropped
  auto network = std::make_unique<Rtp::Doubles::FakeNetwork>(40000);
  auto& sink = static_cast<Rtp::Private::Doubles::RecordingPayloadSink&>(network->sender());
  session->setStreamNetwork(session->audio(), std::move(network));
  session->audio().payloadSinkWrite(orv::array_const_ref<orv::u8>(frame, 3), 320, true);
  session->audio().payloadSinkWriteEvent(5, 10, 800, true);
  ASSERT_EQ(sink.payloads.size(), 1u);
  EXPECT_EQ(sink.payloads[0].size(), 3u);
  ASSERT_EQ(sink.events.size(), 1u);
}

TEST(RtpSessionModel, GroupNeverKeepsOneMember) {
  orv::message_loop loop;
  auto a = makeSession(Rtp::Doubles::tableSettings(Mode::Disabled, Mode::Disabled, Mode::Disabled));
  auto b = makeSession(Rtp::Doubles::tableSettings(Mode::Disabled, Mode::Disabled, Mode::Disabled));
  auto c = makeSession(Rtp::Doubles::tableSettings(Mode::Disabled, Mode::Disabled, Mode::Disabled));
  b->joinGroup(*a);
  c->joinGroup(*a);
  ASSERT_NE(a->group(), nullptr);
  EXPECT_EQ(a->group(), c->group());
  EXPECT_EQ(a->group()->members().size(), 3u);
  a->group()->activate(true);
  EXPECT_TRUE(b->group()->isActive());
  c.reset();  // leaves on destruction
  EXPECT_EQ(a->group()->members().size(), 2u);
  b->leaveGroup();
  EXPECT_EQ(a->group(), nullptr);
  EXPECT_EQ(b->group(), nullptr);
}

// The creation entry shows the settings, but never a TURN password.
TEST(RtpSessionModel, CreationLogMasksTurnPassword) {
  orv::message_loop loop;
  ts::incident_log log;
  auto settings = Rtp::Doubles::tableSettings(Mode::Disabled, Mode::Disabled, Mode::Disabled);
  Rtp::Settings::TurnServer server;
  server.Address = "turn.example.invalid";
  server.UserName = "alice";
  server.Password = "s3cret-turn-password";
  settings->NatTraversal.TurnServers.push_back(server);
  auto session = makeSession(std::move(settings));
  log.deliver();
  const auto made = log.with_message("Rtp::Session::Session");
  ASSERT_EQ(made.size(), 1u);
  const std::string text = ts::incident_log::attribute(*made[0], "Settings");
  EXPECT_NE(text.find("<UserName>alice</UserName>"), std::string::npos) << text;
  EXPECT_NE(text.find("<Password>********</Password>"), std::string::npos);
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
  EXPECT_EQ(ts::incident_log::attribute(*made[0], "Hold State"), "Active / Active");
  EXPECT_EQ(ts::incident_log::attribute(*made[0], "Desired Media"), "Audio");
}

TEST(RtpContext, FormatTableKeepsFirstOfEachNumberInByteOrder) {
  Rtp::CodecInfoList audio;
  audio.push_back(std::make_unique<Rtp::Doubles::TableCodec>("8", "PCMA/8000", 8000));
  audio.push_back(std::make_unique<Rtp::Doubles::TableCodec>("103", "opus/48000", 48000));
  audio.push_back(std::make_unique<Rtp::Doubles::TableCodec>("8", "OTHER/8000", 8000));
  audio.push_back(std::make_unique<Rtp::Doubles::TableCodec>("0", "PCMU/8000", 8000));
  auto context = Rtp::Context::create(nullptr, std::move(audio), Rtp::CodecInfoList());
  const auto& formats = context->audioFormats();
  ASSERT_EQ(formats.size(), 3);
  EXPECT_EQ(ts::std_text(formats[0].payloadNumber), "0");
  EXPECT_EQ(ts::std_text(formats[1].payloadNumber), "103");
  EXPECT_EQ(ts::std_text(formats[2].payloadNumber), "8");
  EXPECT_EQ(context->audioCodecs().size(), 4u);
}

TEST(RtpContext, KeyBuffersAreWipedWithTheContext) {
  ts::release_recorder recorder;
  {
    auto context = Rtp::Context::create(nullptr, Rtp::CodecInfoList(), Rtp::CodecInfoList());
    orv::array<orv::u8> key;
    key.resize(77);
    for (i32 i = 0; i < key.size(); ++i) key.ref()[i] = 0xA5;
    context->addKeyBuffer(std::move(key));
  }
  bool seen = false;
  for (const auto& block : recorder.blocks()) {
    if (block.bytes >= 77 && block.bytes < 128) {
      seen = true;
      EXPECT_TRUE(block.all_zero);
    }
  }
  EXPECT_TRUE(seen);
}

}  // namespace
