// Rtp_MediaSinks.h: the interfaces through which payloads, RTP packets and
// datagrams pass between a media stream, its network and its sockets. The
// media sessions implement and call them; this header fixes them so the
// network can be built and tested before the sessions exist (doubles in
// siplib/tests/rtp/Rtp_MediaSinksDoubles.h).
// Thread: IPacketSink and IIncomingUdpDataSink are called on the socket
//   thread that received the datagram; IPayloadSink on the encoding thread
//   under the stream lock.
// Errors: none reported through these calls; implementations drop what
//   they cannot use.
#pragma once

#include "orv_array_ref.h"
#include "orv_net_address.h"
#include "orv_types.h"

namespace Rtp::Private {

using orv::i32;
using orv::u16;
using orv::u32;
using orv::u64;
using orv::u8;

// One valid received RTP packet, as the network hands it to the stream.
struct ReceivedRtpPacket {
  bool marker = false;
  u32 payloadType = 0;
  u64 extendedSequenceNumber = 0;
  u32 timestamp = 0;
  u32 ssrc = 0;
  u32 csrcCount = 0;
  u32 csrcs[15] = {};
  u32 paddingCount = 0;
  // The extension's 4-byte header (profile and word count) and its words;
  // empty when none.
  orv::array_const_ref<u8> headerExtension;
  orv::array_const_ref<u8> payload;          // valid during the call only
  u64 arrivalNtpTime = 0;
};

class IPacketSink {
 public:
  virtual ~IPacketSink() = default;
  virtual void packetSinkWrite(const ReceivedRtpPacket& packet) = 0;
};

// An encoder front end asks payloadSinkIsReady() and, when true, writes each
// encoded frame; every frame period it also offers its silence frame as a
// keep-alive.
class IPayloadSink {
 public:
  virtual ~IPayloadSink() = default;
  virtual bool payloadSinkIsReady() = 0;
  virtual void payloadSinkWrite(orv::array_const_ref<u8> payload, u32 timestamp, bool marker) = 0;
  // An RFC 4733 telephone event: event code, volume, duration in timestamp
  // units, and whether it ended.
  virtual void payloadSinkWriteEvent(u32 event, u32 volume, u32 duration, bool end) = 0;
  virtual void payloadSinkWriteKeepAlive(orv::array_const_ref<u8> silence, u32 timestamp) = 0;
};

}  // namespace Rtp::Private

namespace Rtp::Bridge {

class IIncomingUdpDataSink {
 public:
  virtual ~IIncomingUdpDataSink() = default;
  // One received datagram; the bytes are valid during the call only.
  virtual void incomingUdpDataSinkWrite(const orv::network::address& local, const orv::network::address& remote,
                                        const orv::u8* data, orv::i32 length) = 0;
};

}  // namespace Rtp::Bridge
