#include "Rtp_Rtcp.h"

#include "orv_word_access.h"

namespace Rtp::Private::Rtcp {

namespace {

constexpr u8 kVersionBits = 0x80;  // version 2 in the top two bits
constexpr u8 kPaddingBit = 0x20;
constexpr u32 kVoipMetricsBlockType = 7;
constexpr i32 kSenderReportHeaderSize = 28;
constexpr i32 kReceiverReportHeaderSize = 8;
constexpr i32 kPayloadFeedbackSize = 12;

void appendU8(orv::array<u8>& out, u32 value) {
  out.push_back(static_cast<u8>(value));
}

void appendU16(orv::array<u8>& out, u32 value) {
  out.append_uint16_be(static_cast<u16>(value));
}

void appendU32(orv::array<u8>& out, u32 value) {
  u8 bytes[4];
  orv::hidden::store_be32(bytes, value);
  out.append(bytes, 4);
}

// The common header word; the length is filled in by finishPacket().
i32 startPacket(orv::array<u8>& out, u32 count, u32 type) {
  const i32 start = out.size();
  appendU8(out, kVersionBits | (count & 31));
  appendU8(out, type);
  appendU16(out, 0);
  return start;
}

u32 readU32(Bytes bytes, i32 offset) noexcept {
  return orv::hidden::load_be32(bytes.data() + offset);
}

u32 headerCount(Bytes packet) noexcept {
  return packet[0] & 31u;
}

bool readBlocks(Bytes packet, i32 offset, u32 count, ReportBlock* blocks) noexcept {
  for (u32 i = 0; i < count; ++i) {
    if (!blocks[i].read(Bytes(packet.data() + offset, kReportBlockSize))) return false;
    offset += kReportBlockSize;
  }
  return true;
}

}  // namespace

void finishPacket(orv::array<u8>& out, i32 packetStart) {
  ORV_ASSERT(packetStart >= 0 && packetStart + 4 <= out.size());
  const u32 body = static_cast<u32>(out.size() - packetStart - 4);
  const u32 pad = (4 - body % 4) % 4;
  if (pad != 0) {
    out[packetStart] = static_cast<u8>(out[packetStart] | kPaddingBit);
    for (u32 i = 0; i < pad; ++i) appendU8(out, pad);
  }
  orv::hidden::store_be16(out.data() + packetStart + 2, static_cast<u16>((body + pad) / 4));
}

bool isRtcp(Bytes datagram) noexcept {
  if (datagram.size() < 4 || (datagram[0] & 0xC0) != kVersionBits) return false;
  const u32 type = datagram[1];
  return (type >= 192 && type <= 195) || (type >= 200 && type <= 209);
}

bool CompoundReader::next(Bytes& packet) noexcept {
  if (m_rest.size() < 4 || (m_rest[0] & 0xC0) != kVersionBits) return false;
  const i32 size = (orv::hidden::load_be16(m_rest.data() + 2) + 1) * 4;
  if (size > m_rest.size()) return false;
  packet = Bytes(m_rest.data(), size);
  m_rest = Bytes(m_rest.data() + size, m_rest.size() - size);
  return true;
}

void ReportBlock::write(orv::array<u8>& out) const {
  appendU32(out, ssrc);
  appendU8(out, fractionLost);
  appendU8(out, cumulativeLost >> 16);
  appendU16(out, cumulativeLost);
  appendU32(out, extendedHighestSequence);
  appendU32(out, jitter);
  appendU32(out, lastSr);
  appendU32(out, delaySinceLastSr);
}

bool ReportBlock::read(Bytes bytes) noexcept {
  if (bytes.size() != kReportBlockSize) return false;
  ssrc = readU32(bytes, 0);
  fractionLost = bytes[4];
  cumulativeLost = readU32(bytes, 4) & 0xFFFFFF;
  extendedHighestSequence = readU32(bytes, 8);
  jitter = readU32(bytes, 12);
  lastSr = readU32(bytes, 16);
  delaySinceLastSr = readU32(bytes, 20);
  return true;
}

void SenderReport::write(orv::array<u8>& out) const {
  ORV_ASSERT(blockCount <= kMaxCount);
  const i32 start = startPacket(out, blockCount, SenderReportType);
  appendU32(out, ssrc);
  appendU32(out, static_cast<u32>(ntpTimestamp >> 32));
  appendU32(out, static_cast<u32>(ntpTimestamp));
  appendU32(out, rtpTimestamp);
  appendU32(out, packetCount);
  appendU32(out, octetCount);
  for (u32 i = 0; i < (blockCount & 31); ++i) blocks[i].write(out);
  finishPacket(out, start);
}

bool SenderReport::read(Bytes packet) noexcept {
  if (packet.size() < kSenderReportHeaderSize || packet[1] != SenderReportType) return false;
  blockCount = headerCount(packet);
  if (kSenderReportHeaderSize + static_cast<i32>(blockCount) * kReportBlockSize > packet.size()) return false;
  ssrc = readU32(packet, 4);
  ntpTimestamp = static_cast<u64>(readU32(packet, 8)) << 32 | readU32(packet, 12);
  rtpTimestamp = readU32(packet, 16);
  packetCount = readU32(packet, 20);
  octetCount = readU32(packet, 24);
  return readBlocks(packet, kSenderReportHeaderSize, blockCount, blocks);
}

void ReceiverReport::write(orv::array<u8>& out) const {
  ORV_ASSERT(blockCount <= kMaxCount);
  const i32 start = startPacket(out, blockCount, ReceiverReportType);
  appendU32(out, ssrc);
  for (u32 i = 0; i < (blockCount & 31); ++i) blocks[i].write(out);
  finishPacket(out, start);
}

bool ReceiverReport::read(Bytes packet) noexcept {
  if (packet.size() < kReceiverReportHeaderSize || packet[1] != ReceiverReportType) return false;
  blockCount = headerCount(packet);
  if (kReceiverReportHeaderSize + static_cast<i32>(blockCount) * kReportBlockSize > packet.size()) return false;
  ssrc = readU32(packet, 4);
  return readBlocks(packet, kReceiverReportHeaderSize, blockCount, blocks);
}

void SourceDescription::write(orv::array<u8>& out) const {
  ORV_ASSERT(chunkCount <= kMaxCount);
  const i32 start = startPacket(out, chunkCount, SourceDescriptionType);
  for (u32 c = 0; c < (chunkCount & 31); ++c) {
    const Chunk& chunk = chunks[c];
    appendU32(out, chunk.ssrc);
    for (i32 item = 0; item < kItemCount; ++item) {
      const orv::string& text = chunk.items[item];
      if (text.empty()) continue;
      const i32 length = text.size() < 255 ? text.size() : 255;
      appendU8(out, static_cast<u32>(item + 1));
      appendU8(out, static_cast<u32>(length));
      out.append(reinterpret_cast<const u8*>(text.data()), length);
    }
    // The end item, then null octets to the next 32-bit boundary (RFC 3550
    // section 6.5): a chunk ends on a word boundary by itself, no padding bit.
    appendU8(out, 0);
    while (out.size() % 4 != 0) appendU8(out, 0);
  }
  finishPacket(out, start);
}

void PayloadFeedback::write(orv::array<u8>& out) const {
  const i32 start = startPacket(out, feedbackType, PayloadFeedbackType);
  appendU32(out, senderSsrc);
  appendU32(out, mediaSsrc);
  finishPacket(out, start);
}

bool PayloadFeedback::read(Bytes packet) noexcept {
  if (packet.size() < kPayloadFeedbackSize || packet[1] != PayloadFeedbackType) return false;
  feedbackType = headerCount(packet);
  senderSsrc = readU32(packet, 4);
  mediaSsrc = readU32(packet, 8);
  return true;
}

void FullIntraRequest::write(orv::array<u8>& out) const {
  const i32 start = startPacket(out, 0, FullIntraRequestType);
  appendU32(out, ssrc);
  finishPacket(out, start);
}

void ExtendedReport::write(orv::array<u8>& out) const {
  const i32 start = startPacket(out, 0, ExtendedReportType);
  appendU32(out, senderSsrc);
  for (const VoipMetrics& m : records) {
    if (m.skip) continue;
    const i32 blockStart = out.size();
    appendU8(out, kVoipMetricsBlockType);
    appendU8(out, 0);
    appendU16(out, 0);
    appendU32(out, m.ssrc);
    appendU8(out, m.lossRate);
    appendU8(out, m.discardRate);
    appendU8(out, m.burstDensity);
    appendU8(out, m.gapDensity);
    appendU16(out, m.burstDuration);
    appendU16(out, m.gapDuration);
    appendU16(out, m.roundTripDelay);
    appendU16(out, m.endSystemDelay);
    appendU8(out, m.signalLevel);
    appendU8(out, m.noiseLevel);
    appendU8(out, m.residualEchoReturnLoss);
    appendU8(out, m.gmin);
    appendU8(out, m.rFactor);
    appendU8(out, m.externalRFactor);
    appendU8(out, m.mosLq);
    appendU8(out, m.mosCq);
    appendU8(out, (m.packetLossConcealment & 3) << 6 | (m.jitterBufferAdaptive & 3) << 4 | (m.jitterBufferRate & 15));
    appendU8(out, 0);  // reserved
    appendU16(out, m.jitterBufferNominal);
    appendU16(out, m.jitterBufferMaximum);
    appendU16(out, m.jitterBufferAbsoluteMaximum);
    orv::hidden::store_be16(out.data() + blockStart + 2, static_cast<u16>((out.size() - blockStart - 4) / 4));
  }
  finishPacket(out, start);
}

bool KeyFrameRequestLimiter::admit(i64 nowMs) noexcept {
  if (m_admittedOnce && nowMs - m_lastAdmittedMs < kMinimumIntervalMs) return false;
  m_admittedOnce = true;
  m_lastAdmittedMs = nowMs;
  return true;
}

}  // namespace Rtp::Private::Rtcp
