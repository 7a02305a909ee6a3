#include "Rtp_StreamSharedState.h"

#include <gtest/gtest.h>

#include "Rtp_BridgeCodecDoubles.h"
#include "Rtp_MediaSinksDoubles.h"
#include "Rtp_Settings.h"
#include "orv_test_support.h"

namespace Rtp::Private {
namespace {

using orv::testing_support::std_text;

// The kinds' texts and ranks decide which key exchange may replace which.
TEST(StreamSharedState, SecurityKindTextsAndRanks) {
  const std::tuple<u32, const char*, u32> kinds[] = {
      {0, "None", 1}, {1, "Dtls", 3}, {2, "Zrtp", 4}, {3, "Sdes", 2}, {4, "<Invalid Value>", 0},
  };
  for (const auto& [value, text, rank] : kinds) {
    SCOPED_TRACE(value);
    EXPECT_EQ(std_text(securityKindText(static_cast<SecurityKind>(value))), text);
    EXPECT_EQ(securityKindRank(static_cast<SecurityKind>(value)), rank);
  }
  SecurityStatus status;
  status.kind = SecurityKind::Zrtp;
  status.incomingDescription = "AES_CM_128_HMAC_SHA1_80";
  status.reset();
  EXPECT_EQ(status.kind, SecurityKind::None);
  EXPECT_TRUE(status.incomingDescription.empty());
  // A stream starts without keys and with the corrected AEAD salt placement.
  StreamSharedState stream;
  EXPECT_FALSE(stream.srtp);
  EXPECT_FALSE(Settings::Srtp().IgnoreRfc7714Errata4938);
}

// The doubles keep what passes through the seams, and the codec
// interfaces' common defaults hold for a codec that overrides none.
TEST(StreamSharedState, SeamDoublesAndCodecDefaults) {
  Doubles::RecordingPacketSink packets;
  const u8 payload[] = {1, 2, 3};
  ReceivedRtpPacket packet;
  packet.ssrc = 7;
  packet.payload = orv::array_const_ref<u8>(payload, 3);
  IPacketSink& packetSink = packets;
  packetSink.packetSinkWrite(packet);
  ASSERT_EQ(packets.packets.size(), 1u);
  EXPECT_EQ(packets.packets[0].payload, std::vector<u8>({1, 2, 3}));

  Bridge::Doubles::FakeAudioCodecInfo info;
  const Bridge::IAudioCodecInfo& codec = info;
  const orv::sdp::media_description peer;
  EXPECT_TRUE(codec.checkFmtp(peer, "L16"));
  EXPECT_EQ(codec.supportedPacketTime(30), 30u);
  EXPECT_TRUE(codec.rtpmapParameters().empty());
  auto encoder = codec.createEncoder({});
  auto decoder = codec.createDecoder({});
  const orv::i16 samples[2] = {-2, 300};
  u8 encoded[4];
  ASSERT_EQ(encoder->encode(orv::array_ref<u8>(encoded, 4), orv::array_const_ref<orv::i16>(samples, 2)), 4);
  orv::i16 decoded[2] = {};
  ASSERT_EQ(decoder->decode(orv::array_ref<orv::i16>(decoded, 2), orv::array_const_ref<u8>(encoded, 4)), 2);
  EXPECT_EQ(decoded[0], -2);
  EXPECT_EQ(decoded[1], 300);
  EXPECT_EQ(decoder->fecSampleCount(orv::array_const_ref<u8>(encoded, 4)), 0);
  EXPECT_FALSE(decoder->decodeFec(orv::array_ref<orv::i16>(decoded, 2), orv::array_const_ref<u8>(encoded, 4)));
}

}  // namespace
}  // namespace Rtp::Private
