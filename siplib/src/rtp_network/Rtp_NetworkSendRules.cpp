// Rtp_NetworkSendRules.cpp: see the header.
#include "Rtp_NetworkSendRules.h"

#include "orv_bytes.h"

namespace Rtp::Private::NetworkSend {

namespace {

constexpr u32 kDtlsKeyExchangeInProgress = 2;
constexpr u32 kZrtpWaitingForCommitOrDhPart1 = 6;
constexpr u32 kZrtpConfirmed1 = 11;
constexpr u32 kZrtpWaitingForConfirm2 = 13;

constexpr u8 kVersion2 = 0x80;
constexpr u8 kMarkerBit = 0x80;
constexpr u8 kEventEndBit = 0x80;
constexpr u32 kEventVolumeMask = 0x3F;
constexpr u32 kMaxEventDuration = 0xFFFF;
constexpr u32 kEightKhz = 8;

}  // namespace

bool keyExchangeBusy(u32 dtlsState, u32 zrtpState) noexcept {
  return dtlsState == kDtlsKeyExchangeInProgress ||
         (zrtpState >= kZrtpWaitingForCommitOrDhPart1 && zrtpState <= kZrtpWaitingForConfirm2 &&
          zrtpState != kZrtpConfirmed1);
}

bool keysRequiredButMissing(Settings::KeyExchangeMode dtls, Settings::KeyExchangeMode zrtp,
                            bool haveSrtpSession) noexcept {
  return !haveSrtpSession &&
         (dtls == Settings::KeyExchangeMode::Required || zrtp == Settings::KeyExchangeMode::Required);
}

bool isReadyForPayloads(const Conditions& c) noexcept {
  return c.rtpSocketExists && c.started && !c.keyExchangeBusy && !c.keysRequiredButMissing;
}

bool mayWritePayload(const Conditions& c) noexcept {
  return isReadyForPayloads(c) && !c.keysExhausted;
}

bool mayWriteEvent(const Conditions& c, i32 eventPayloadType) noexcept {
  return eventPayloadType >= 0 && mayWritePayload(c);
}

void writeRtpPacket(orv::array<u8>& out, bool marker, u32 payloadType, u16 sequenceNumber, u32 timestamp, u32 ssrc,
                    orv::array_const_ref<u8> payload) {
  u8 header[kRtpHeaderSize];
  orv::array_ref<u8> view(header, kRtpHeaderSize);
  header[0] = kVersion2;
  header[1] = static_cast<u8>((payloadType & 0x7F) | (marker ? kMarkerBit : 0));
  orv::bytes::put_uint_be(view, 2, sequenceNumber, 2);
  orv::bytes::put_uint_be(view, 4, timestamp, 4);
  orv::bytes::put_uint_be(view, 8, ssrc, 4);
  out.clear();
  out.append(header, kRtpHeaderSize);
  out.append(payload);
}

bool isKeepAliveDue(const KeepAliveInputs& in) noexcept {
  if (in.keysRequiredButMissing) return false;
  if (in.timestamp == in.lastTimestamp) return false;
  if (in.force) return true;
  return in.elapsedSeconds > kKeepAliveIdleSeconds;
}

EventPacket TelephoneEventState::next(u32 timestamp, bool end) noexcept {
  EventPacket packet;
  if (!started && ((ended && !end) || !ended)) {
    packet.marker = true;
    started = true;
    ended = false;
    startTimestamp = timestamp;
  } else if (started && !ended && end) {
    started = false;
    ended = true;
    endTimestamp = timestamp;
  }
  packet.timestamp = startTimestamp;
  packet.rawDuration = (end ? endTimestamp : timestamp) - startTimestamp;
  return packet;
}

u16 eventDuration(u32 rawDuration, bool enforce8kHzUnits, u32 clockRateKhz) noexcept {
  u64 duration = rawDuration == 0 ? 1 : rawDuration;
  if (enforce8kHzUnits && clockRateKhz != kEightKhz && clockRateKhz != 0) duration = duration * kEightKhz / clockRateKhz;
  if (duration > kMaxEventDuration) duration = kMaxEventDuration;
  if (duration == 0) duration = 1;
  return static_cast<u16>(duration);
}

void appendEventPayload(orv::array<u8>& out, u8 eventCode, bool end, u32 volume, u16 duration) {
  out.push_back(eventCode);
  out.push_back(static_cast<u8>((end ? kEventEndBit : 0) | (volume & kEventVolumeMask)));
  out.append_uint16_be(duration);
}

u32 effectiveRtcpFlags(u32 flags, u64 rtpPacketsSent) noexcept {
  if ((flags & kSenderReport) != 0 && rtpPacketsSent == 0) flags = (flags & ~u32{kSenderReport}) | kReceiverReport;
  return flags;
}

Rtcp::VoipMetrics presetVoipMetrics() noexcept {
  Rtcp::VoipMetrics metrics;
  metrics.signalLevel = 127;
  metrics.noiseLevel = 127;
  metrics.residualEchoReturnLoss = 127;
  metrics.gmin = 127;
  metrics.rFactor = 127;
  metrics.externalRFactor = 127;
  metrics.mosLq = 127;
  metrics.mosCq = 127;
  return metrics;
}

void writeRtcpReport(orv::array<u8>& out, u32 flags, const RtcpReportInputs& in) {
  out.clear();
  flags = effectiveRtcpFlags(flags, in.rtpPacketsSent);
  if ((flags & kSenderReport) != 0) {
    Rtcp::SenderReport report;
    report.ssrc = in.ourSsrc;
    report.ntpTimestamp = in.ntpTime;
    report.rtpTimestamp = in.rtpTimestamp;
    report.packetCount = static_cast<u32>(in.rtpPacketsSent);
    report.octetCount = static_cast<u32>(in.payloadOctetsSent);
    if (in.reportBlock != nullptr) report.blocks[report.blockCount++] = *in.reportBlock;
    report.write(out);
  }
  if ((flags & kReceiverReport) != 0) {
    Rtcp::ReceiverReport report;
    report.ssrc = in.ourSsrc;
    if (in.reportBlock != nullptr) report.blocks[report.blockCount++] = *in.reportBlock;
    report.write(out);
    if (in.voipMetrics != nullptr) {
      Rtcp::ExtendedReport extended;
      extended.senderSsrc = in.ourSsrc;
      extended.records.push_back(*in.voipMetrics);
      extended.write(out);
    }
  }
  if ((flags & kSourceDescription) != 0) {
    Rtcp::SourceDescription description;
    description.chunkCount = 1;
    description.chunks[0].ssrc = in.ourSsrc;
    description.chunks[0].items[0] = orv::string(in.cname);
    description.write(out);
  }
  if ((flags & kPictureLossIndication) != 0) {
    Rtcp::PayloadFeedback feedback;
    feedback.senderSsrc = in.ourSsrc;
    feedback.mediaSsrc = in.remoteSsrc;
    feedback.feedbackType = Rtcp::kPictureLossIndication;
    feedback.write(out);
  }
}

void writeFullIntraRequest(orv::array<u8>& out, u32 ourSsrc) {
  out.clear();
  Rtcp::FullIntraRequest request;
  request.ssrc = ourSsrc;
  request.write(out);
}

}  // namespace Rtp::Private::NetworkSend
