// Rtp_MediaSinksDoubles.h: recording doubles of the media sinks
// (Rtp_MediaSinks.h) for tests of the network before the media sessions
// exist: each keeps a copy of what it was handed, in call order.
#pragma once

#include <string>
#include <vector>

#include "Rtp_MediaSinks.h"

namespace Rtp::Private::Doubles {

struct RecordingPacketSink final : IPacketSink {
  struct Packet {
    u32 ssrc;
    u64 extendedSequenceNumber;
    u32 timestamp;
    u32 payloadType;
    bool marker;
    std::vector<u8> payload;
  };
  std::vector<Packet> packets;

  void packetSinkWrite(const ReceivedRtpPacket& packet) override {
    packets.push_back({packet.ssrc, packet.extendedSequenceNumber, packet.timestamp, packet.payloadType, packet.marker,
                       std::vector<u8>(packet.payload.begin(), packet.payload.end())});
  }
};

struct RecordingPayloadSink final : IPayloadSink {
  bool ready = true;
  std::vector<std::vector<u8>> payloads;
  std::vector<u32> events;
  i32 keepAlives = 0;

  bool payloadSinkIsReady() override { return ready; }
  void payloadSinkWrite(orv::array_const_ref<u8> payload, u32, bool) override {
    payloads.emplace_back(payload.begin(), payload.end());
  }
  void payloadSinkWriteEvent(u32 event, u32, u32, bool) override { events.push_back(event); }
  void payloadSinkWriteKeepAlive(orv::array_const_ref<u8>, u32) override { ++keepAlives; }
};

}  // namespace Rtp::Private::Doubles

namespace Rtp::Bridge::Doubles {

struct RecordingUdpDataSink final : IIncomingUdpDataSink {
  std::vector<std::vector<orv::u8>> datagrams;

  void incomingUdpDataSinkWrite(const orv::network::address&, const orv::network::address&, const orv::u8* data,
                                orv::i32 length) override {
    datagrams.emplace_back(data, data + length);
  }
};

}  // namespace Rtp::Bridge::Doubles
