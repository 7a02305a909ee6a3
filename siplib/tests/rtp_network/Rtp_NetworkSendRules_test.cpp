#include "Rtp_NetworkSendRules.h"

#include <gtest/gtest.h>

#include <string>

#include "orv_test_support.h"

namespace {

using namespace Rtp::Private::NetworkSend;
using Rtp::Settings::KeyExchangeMode;
namespace Rtcp = Rtp::Private::Rtcp;

std::string sendRulesHex(const orv::array<u8>& bytes) {
  return orv::testing_support::to_hex(bytes.ref());
}

TEST(NetworkSendRules, SendGates) {
  struct Case {
    const char* name;
    Conditions conditions;
    bool ready, payload, event;
  };
  const Conditions open{true, true, false, false, false};
  const Case cases[] = {
      {"open", open, true, true, true},
      {"no socket", {false, true, false, false, false}, false, false, false},
      {"not started", {true, false, false, false, false}, false, false, false},
      {"handshake running", {true, true, true, false, false}, false, false, false},
      {"keys required but missing", {true, true, false, true, false}, false, false, false},
      // The encoder keeps running on exhausted keys; its payloads are dropped.
      {"keys exhausted", {true, true, false, false, true}, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isReadyForPayloads(c.conditions), c.ready);
    EXPECT_EQ(mayWritePayload(c.conditions), c.payload);
    EXPECT_EQ(mayWriteEvent(c.conditions, 101), c.event);
  }
  EXPECT_FALSE(mayWriteEvent(open, -1));  // no telephone-event format agreed
  EXPECT_TRUE(mayWriteEvent(open, 0));
}

TEST(NetworkSendRules, KeyExchangeBusyAndKeysMissing) {
  // DTLS state 2 and the ZRTP states of the running exchange, Confirmed1
  // (11) excepted, hold media back.
  for (u32 zrtp = 0; zrtp <= 15; ++zrtp) {
    SCOPED_TRACE(zrtp);
    EXPECT_EQ(keyExchangeBusy(0, zrtp), zrtp >= 6 && zrtp <= 13 && zrtp != 11);
    EXPECT_TRUE(keyExchangeBusy(2, zrtp));
  }
  for (u32 dtls : {0u, 1u, 3u, 4u}) EXPECT_FALSE(keyExchangeBusy(dtls, 14));

  EXPECT_TRUE(keysRequiredButMissing(KeyExchangeMode::Required, KeyExchangeMode::Disabled, false));
  EXPECT_TRUE(keysRequiredButMissing(KeyExchangeMode::BestEffort, KeyExchangeMode::Required, false));
  EXPECT_FALSE(keysRequiredButMissing(KeyExchangeMode::Required, KeyExchangeMode::Required, true));
  EXPECT_FALSE(keysRequiredButMissing(KeyExchangeMode::BestEffort, KeyExchangeMode::BestEffort, false));
}

TEST(NetworkSendRules, RtpHeaderAndForcedMarker) {
  orv::array<u8> packet;
  packet.push_back(0xEE);  // the buffer is reused: old contents must go
  const u8 payload[] = {0xD5, 0xD5, 0xD5};
  writeRtpPacket(packet, false, 0x80 | 8, 0xFFFF, 0x01020304, 0xA1B2C3D4, orv::array_const_ref<u8>(payload, 3));
  EXPECT_EQ(sendRulesHex(packet), "8008ffff01020304a1b2c3d4d5d5d5");
  writeRtpPacket(packet, true, 0, 1, 0, 0, {});
  EXPECT_EQ(sendRulesHex(packet), "808000010000000000000000");

  // The first three packets of a network's life, whatever their kind.
  EXPECT_TRUE(isMarkerForced(0));
  EXPECT_TRUE(isMarkerForced(2));
  EXPECT_FALSE(isMarkerForced(3));
  EXPECT_FALSE(isMarkerForced(0xFFFFFFFF));
}

TEST(NetworkSendRules, KeepAliveSchedule) {
  struct Case {
    const char* name;
    KeepAliveInputs in;
    bool due;
  };
  const Case cases[] = {
      {"media flowing", {160, 0, 1, false, false}, false},
      {"10 whole seconds idle", {160, 0, 10, false, false}, false},
      {"11 whole seconds idle", {160, 0, 11, false, false}, true},
      {"forced", {160, 0, 0, true, false}, true},
      {"repeated timestamp", {160, 160, 60, true, false}, false},
      // No plain RTP from a stream whose keys are required: the handshake's
      // own packets keep the path open until the keys arrive.
      {"keys required but missing", {160, 0, 60, false, true}, false},
      {"keys required but missing, forced", {160, 0, 0, true, true}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isKeepAliveDue(c.in), c.due);
  }
}

TEST(NetworkSendRules, TelephoneEventRunOfPackets) {
  TelephoneEventState state;
  struct Step {
    u32 timestamp;
    bool end;
    bool marker;
    u32 duration;
  };
  // Three packets, two end packets (a repeated final packet), then the next
  // digit starts with a marker of its own.
  const Step steps[] = {
      {1000, false, true, 0},  {1160, false, false, 160}, {1320, false, false, 320},
      {1400, true, false, 400}, {1480, true, false, 400},   {2000, false, true, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.timestamp);
    const EventPacket packet = state.next(s.timestamp, s.end);
    EXPECT_EQ(packet.marker, s.marker);
    EXPECT_EQ(packet.timestamp, s.timestamp == 2000 ? 2000u : 1000u);
    EXPECT_EQ(packet.rawDuration, s.duration);
  }
  EXPECT_TRUE(state.started);
  EXPECT_FALSE(state.ended);
}

TEST(NetworkSendRules, EventDurationAndPayload) {
  struct Case {
    u32 raw;
    bool enforce;
    u32 rateKhz;
    u16 duration;
  };
  const Case cases[] = {
      {320, true, 16, 160},     {320, false, 16, 320},   {320, true, 8, 320},
      {0, false, 8, 1},         {1, true, 48, 1},        {70000, false, 8, 65535},
      {0xFFFFFFFF, true, 16, 65535},  // no 32-bit overflow on the way
      {320, true, 0, 320},      // unknown rate: no division by zero
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.raw << " at " << c.rateKhz << " kHz");
    EXPECT_EQ(eventDuration(c.raw, c.enforce, c.rateKhz), c.duration);
  }

  orv::array<u8> payload;
  appendEventPayload(payload, 5, false, 10, 0x0140);
  appendEventPayload(payload, 5, true, 10, 0x0140);
  // A volume setting with high bits must not fake the end (E) or reserved bit.
  appendEventPayload(payload, 11, false, 0xFF, 1);
  EXPECT_EQ(sendRulesHex(payload), "050a0140" "058a0140" "0b3f0001");
}

struct SendRulesReport {
  u32 flags;
  u64 packetsSent;
  bool withMetrics;
  const char* types;
};

std::string sendRulesTypes(const orv::array<u8>& compound) {
  Rtcp::CompoundReader reader(compound.ref());
  Rtcp::Bytes packet;
  std::string types;
  while (reader.next(packet)) types += (types.empty() ? "" : ",") + std::to_string(Rtcp::packetType(packet));
  EXPECT_EQ(reader.rest().size(), 0);
  return types;
}

TEST(NetworkSendRules, CompoundReports) {
  Rtcp::ReportBlock block;
  block.ssrc = 0x22222222;
  block.fractionLost = 3;
  const Rtcp::VoipMetrics metrics = presetVoipMetrics();
  const SendRulesReport cases[] = {
      {kPeriodicReport, 5, false, "200,202"},
      {kPeriodicReport, 0, true, "201,207,202"},  // nothing sent yet: RR, with the audio XR
      {kPeriodicReport, 5, true, "200,202"},
      {kStartReport, 5, true, "201,207,202"},
      {kStartReport, 5, false, "201,202"},
      {kKeyFrameRequest, 5, false, "200,202,206"},
  };
  for (const SendRulesReport& c : cases) {
    SCOPED_TRACE(c.types);
    RtcpReportInputs in;
    in.ourSsrc = 0x11111111;
    in.remoteSsrc = 0x22222222;
    in.rtpPacketsSent = c.packetsSent;
    in.payloadOctetsSent = c.packetsSent * 160;
    in.ntpTime = 0x0102030405060708;
    in.rtpTimestamp = 0xABCD;
    in.reportBlock = &block;
    in.voipMetrics = c.withMetrics ? &metrics : nullptr;
    in.cname = orv::string_const_ref("user@host");
    orv::array<u8> out;
    writeRtcpReport(out, c.flags, in);
    EXPECT_EQ(sendRulesTypes(out), c.types);

    Rtcp::CompoundReader reader(out.ref());
    Rtcp::Bytes first;
    ASSERT_TRUE(reader.next(first));
    if (c.packetsSent > 0 && (c.flags & kSenderReport) != 0) {
      Rtcp::SenderReport report;
      ASSERT_TRUE(report.read(first));
      EXPECT_EQ(report.ssrc, 0x11111111u);
      EXPECT_EQ(report.ntpTimestamp, 0x0102030405060708u);
      EXPECT_EQ(report.rtpTimestamp, 0xABCDu);
      EXPECT_EQ(report.packetCount, c.packetsSent);
      EXPECT_EQ(report.octetCount, c.packetsSent * 160);
      ASSERT_EQ(report.blockCount, 1u);
      EXPECT_EQ(report.blocks[0], block);
    } else {
      Rtcp::ReceiverReport report;
      ASSERT_TRUE(report.read(first));
      EXPECT_EQ(report.ssrc, 0x11111111u);
      ASSERT_EQ(report.blockCount, 1u);
      EXPECT_EQ(report.blocks[0], block);
    }
  }

  // Without a remote source the report carries no block; the PLI names the
  // remote SSRC as its media source.
  RtcpReportInputs in;
  in.ourSsrc = 1;
  in.remoteSsrc = 0x0A0B0C0D;
  orv::array<u8> out;
  writeRtcpReport(out, kReceiverReport | kPictureLossIndication, in);
  EXPECT_EQ(sendRulesHex(out), "80c9000100000001" "81ce0002000000010a0b0c0d");
  writeFullIntraRequest(out, 0x01020304);
  EXPECT_EQ(sendRulesHex(out), "80c0000101020304");
}

TEST(NetworkSendRules, ReportIntervalBounds) {
  EXPECT_EQ(rtcpIntervalMs(0), 2500u);
  EXPECT_EQ(rtcpIntervalMs(5000), 7500u);
  EXPECT_EQ(rtcpIntervalMs(0xFFFFFFFF), 7500u);
  EXPECT_EQ(effectiveRtcpFlags(kKeyFrameRequest, 0), kReceiverReport | kSourceDescription | kPictureLossIndication);
}

}  // namespace
