// The receive path of a stream's network: what arrives on the RTP socket
// (NetworkReceiver, socket thread) and on the RTCP socket (Network, socket
// thread), and the RTCP consumer on the logic thread.
//
// An RTP datagram is, in this order: counted; handed to the control queue
// when RTCP is multiplexed and it looks like RTCP (RFC 5761 section 4);
// offered to DTLS, then ZRTP; parsed (RFC 3550 section 5.1) and dropped
// when short, not version 2 or inconsistent; unprotected (RFC 3711) or, when
// security is required and no SRTP session exists yet, dropped; checked for
// padding; validated by source (RFC 3550 appendix A.1 probation) under the
// stream and network locks; delivered to the packet sink with no lock held.
// A packet of a new SSRC restarts the source only when it comes from the
// current source's address or the address we send to, or when the current
// source is neither valid nor from that address, or has been quiet for a
// second: otherwise one stray datagram per frame from anywhere would keep
// the real source on probation and silence the call.
// Invariants: at most one packet is held for a source still on probation;
// a packet reaches the sink only while the network is Started; with SRTP,
// only an authenticated packet can make a new SSRC the current source.
#include <cstring>

#include "Rtp_Network.h"

namespace Rtp::Private {

using orv::network::address;

namespace {

u32 readBe16(const u8* p) noexcept {
  return static_cast<u32>(p[0]) << 8 | p[1];
}

u32 readBe32(const u8* p) noexcept {
  return static_cast<u32>(p[0]) << 24 | static_cast<u32>(p[1]) << 16 | static_cast<u32>(p[2]) << 8 | p[3];
}

// Socket threads: one RTCP datagram for the logic thread (a copy).
void queueControlPacket(ControlQueue::Sink& writer, const address& local, const address& remote,
                        orv::array_const_ref<u8> datagram) {
  RankedMutex::requireNoneHeld("control queue written under a media lock");
  NetworkShared::Ctrl::IncomingPacket item;
  item.local = local;
  item.remote = remote;
  item.bytes.append(datagram);
  writer.privateWrite(std::move(item));
}

}  // namespace

// The fixed header and where the parts of an RTP datagram lie.
struct NetworkReceiver::Parsed {
  ReceivedRtpPacket header;
  u16 sequenceNumber = 0;
  bool padding = false;
  i32 extensionOffset = 0;  // the 4-byte extension header; 0 when none
  i32 extensionLength = 0;  // bytes after that header
  i32 payloadOffset = 0;
};

NetworkReceiver::NetworkReceiver(Network& network, ControlQueue::Sink controlWriter, IPacketSink& packetSink)
    : m_network(&network), m_controlWriter(std::move(controlWriter)), m_packetSink(&packetSink) {}

NetworkReceiver::~NetworkReceiver() = default;

void NetworkReceiver::forgetSourceLocked() {
  StreamSharedState& stream = m_network->stream();
  stream.receiveStatistics.reset();
  // The slot itself stays: the decoder front end may hold it. Its block
  // belonged to the forgotten source.
  if (stream.voipMetrics) stream.voipMetrics->install({});
  stream.remoteSsrc = 0;
  stream.jitter = JitterStatistics();
  stream.sequence = SequenceStatistics();
  m_network->learnedRtpSourceLocked() = address();
  m_candidateSource = address();
  m_runLength = 0;
  m_held.clear();
  m_sourceAddress = address();
  m_sourceHeardNtp = 0;
}

bool NetworkReceiver::mayReplaceSourceLocked(const address& remote, u64 now) const {
  const StreamSharedState& stream = m_network->stream();
  if (!stream.receiveStatistics) return true;
  const address& expected = m_network->remoteRtpLocked();
  if (remote == m_sourceAddress || remote == expected) return true;
  if (m_sourceAddress != expected && stream.receiveStatistics->probation > 0) return true;
  constexpr u64 kQuietNtp = u64{1} << 32;  // one second
  return now - m_sourceHeardNtp >= kQuietNtp;
}

void NetworkReceiver::learnSourceLocked(const address& remote) {
  address& learned = m_network->learnedRtpSourceLocked();
  if (!UdpSocket::isEmptyAddress(learned)) return;
  if (m_runLength > 0 && remote == m_candidateSource) {
    if (++m_runLength >= Network::kLearnRunLength) learned = remote;
  } else {
    m_candidateSource = remote;
    m_runLength = 1;
  }
}

void NetworkReceiver::incomingUdpDataSinkWrite(const address& local, const address& remote, const u8* data,
                                               i32 length) {
  if (data == nullptr || length <= 0) return;
  StreamSharedState& stream = m_network->stream();
  {
    std::lock_guard<RankedMutex> hold(stream.lock);
    ++stream.packetsReceived;
    stream.bytesReceived += static_cast<u64>(length);
  }
  const orv::array_const_ref<u8> datagram(data, length);
  bool mux = false;
  {
    std::lock_guard<RankedMutex> hold(m_network->lock());
    mux = m_network->rtcpMuxLocked();
  }
  if (mux && Rtcp::isRtcp(datagram)) {
    queueControlPacket(m_controlWriter, local, remote, datagram);
    return;
  }
  if (m_network->dtls() != nullptr && m_network->dtls()->takeRtpDatagram(data, static_cast<u32>(length))) return;
  if (m_network->zrtp() != nullptr && m_network->zrtp()->takeDatagram(data, static_cast<u32>(length))) return;

  // RFC 3550 section 5.1: version 2, then CSRCs and the extension must fit.
  if (length < 12 || (data[0] >> 6) != 2) return;
  Parsed parsed;
  ReceivedRtpPacket& header = parsed.header;
  header.csrcCount = data[0] & 0x0F;
  const bool extension = (data[0] & 0x10) != 0;
  parsed.padding = (data[0] & 0x20) != 0;
  header.marker = (data[1] >> 7) != 0;
  header.payloadType = data[1] & 0x7F;
  parsed.sequenceNumber = static_cast<u16>(readBe16(data + 2));
  header.timestamp = readBe32(data + 4);
  header.ssrc = readBe32(data + 8);
  i32 offset = 12 + 4 * static_cast<i32>(header.csrcCount);
  if (length < offset + (extension ? 4 : 0)) return;
  for (u32 i = 0; i < header.csrcCount; ++i) header.csrcs[i] = readBe32(data + 12 + 4 * i);
  if (extension) {
    parsed.extensionOffset = offset;
    parsed.extensionLength = static_cast<i32>(readBe16(data + offset + 2)) * 4;
    if (length - offset - 4 < parsed.extensionLength) return;
    offset += 4 + parsed.extensionLength;
  }
  if (offset >= length) return;  // no payload byte
  parsed.payloadOffset = offset;

  // Unprotect into the reusable buffer (socket thread only).
  orv::array_const_ref<u8> payload(data + offset, length - offset);
  bool authenticated = false;
  {
    std::lock_guard<RankedMutex> hold(stream.lock);
    if (stream.srtp) {
      m_decryptBuffer.resize(0);
      m_decryptBuffer.append(payload);
      if (stream.srtp->unprotectRtp(m_decryptBuffer, parsed.sequenceNumber, header.ssrc, datagram) !=
          NetworkSrtp::Ok)
        return;
      payload = m_decryptBuffer.ref();
      authenticated = true;
    } else if (m_network->securityRequiredButMissingLocked()) {
      // Until keys exist, plain RTP may come from anyone who can reach the port.
      return;
    }
  }
  if (authenticated && m_network->zrtp() != nullptr) m_network->zrtp()->srtpPacketReceived();
  if (payload.size() == 0) return;

  // RFC 3550 section 5.1: the last byte counts the padding, itself included.
  if (parsed.padding) {
    const u32 count = payload[payload.size() - 1];
    if (count == 0 || count > static_cast<u32>(payload.size())) return;
    header.paddingCount = count;
  }

  const u64 arrivalReference = m_network->ntpNow();
  m_delivering.clear();
  {
    std::lock_guard<RankedMutex> streamHold(stream.lock);
    std::lock_guard<RankedMutex> networkHold(m_network->lock());
    if (m_network->stateLocked() != Network::State::Started) return;
    const double transit =
        static_cast<double>(static_cast<u32>(stream.mediaClock.rtpTimeAt(arrivalReference) - header.timestamp));
    bool accepted = false;
    if (!stream.receiveStatistics || stream.receiveStatistics->ssrc != header.ssrc) {
      if (!mayReplaceSourceLocked(remote, arrivalReference)) return;
      m_sourceAddress = remote;
      auto record = std::make_unique<ReceiveStatistics>(header.ssrc);
      record->init(parsed.sequenceNumber, transit);
      stream.receiveStatistics = std::move(record);
      stream.remoteSsrc = header.ssrc;
      m_held.clear();
    } else if (stream.receiveStatistics->update(parsed.sequenceNumber, transit)) {
      accepted = true;
      const ReceiveStatistics& record = *stream.receiveStatistics;
      stream.jitter.add(record.jitter);
      stream.sequence.add(record.extendedMaximum);
      const u64 cycles = static_cast<u64>(record.cycles) * 65536u;
      for (HeldPacket& held : m_held) {
        held.header.extendedSequenceNumber = cycles + held.sequenceNumber;
        learnSourceLocked(held.remote);
      }
      learnSourceLocked(remote);
      m_sourceAddress = remote;
      header.extendedSequenceNumber = cycles + parsed.sequenceNumber;
      std::swap(m_delivering, m_held);  // at most one is held, so this is oldest first
    }
    m_sourceHeardNtp = arrivalReference;
    if (!accepted) {
      // Held until its source is valid; only the newest is kept.
      HeldPacket held;
      held.remote = remote;
      held.header = header;
      held.sequenceNumber = parsed.sequenceNumber;
      if (parsed.extensionOffset != 0)
        held.extension.append(orv::array_const_ref<u8>(data + parsed.extensionOffset, 4 + parsed.extensionLength));
      held.payload.append(payload);
      m_held.clear();
      m_held.push_back(std::move(held));
      return;
    }
  }

  const u64 arrival = m_network->ntpNow();
  for (HeldPacket& held : m_delivering) {
    held.header.headerExtension = held.extension.ref();
    held.header.payload = held.payload.ref();
    held.header.arrivalNtpTime = arrival;
    m_packetSink->packetSinkWrite(held.header);
  }
  m_delivering.clear();
  if (parsed.extensionOffset != 0)
    header.headerExtension = orv::array_const_ref<u8>(data + parsed.extensionOffset, 4 + parsed.extensionLength);
  header.payload = payload;
  header.arrivalNtpTime = arrival;
  m_packetSink->packetSinkWrite(header);
}

// ---------------------------------------------------------------------------
// The RTCP socket and the control queue

void Network::incomingUdpDataSinkWrite(const address& local, const address& remote, const u8* data, i32 length) {
  if (data == nullptr || length <= 0) return;
  if (m_dtls && m_dtls->takeRtcpDatagram(data, static_cast<u32>(length))) return;
  const orv::array_const_ref<u8> datagram(data, length);
  if (Rtcp::isRtcp(datagram)) queueControlPacket(m_controlWriter, local, remote, datagram);
}

void Network::processIncomingControlPackets() {
  m_controlReader.take(m_controlWorking);
  if (networkState() == State::Started) {
    for (u32 position = m_controlWorking.head; position != m_controlWorking.tail; ++position)
      processControlPacket(m_controlWorking.slots[position % m_controlWorking.slots.size()]);
  } else {
    m_controlWorking.slots.clear();
  }
  // The items' storage goes back to the writers at the next swap.
  m_controlWorking.head = 0;
  m_controlWorking.tail = 0;
  m_controlReader.setListener(
      orv::make_fun_message(ORV_HERE, orv::callback<void()>(this, &Network::processIncomingControlPackets)));
}

void Network::processControlPacket(NetworkShared::Ctrl::IncomingPacket& item) {
  std::lock_guard<RankedMutex> streamHold(m_stream->lock);
  // RFC 3711 section 9.1: under SRTP only authenticated RTCP may act.
  if (m_stream->srtp) {
    if (item.bytes.size() < 8) return;
    if (m_stream->srtp->unprotectRtcp(item.bytes, readBe32(item.bytes.data() + 4)) != NetworkSrtp::Ok) return;
  } else if (securityRequiredButMissingLocked()) {
    return;
  }
  const i64 nowMs = orv::message_loop::now_ns() / 1000000;
  bool understood = false;
  const u8* data = item.bytes.data();
  i32 remaining = item.bytes.size();
  while (remaining >= 4 && (data[0] >> 6) == 2) {
    const u32 type = data[1];
    if (type == Rtcp::FullIntraRequestType) {
      understood = true;
      if (m_keyFrameLimiter.admit(nowMs)) m_stream->peerRequestedKeyFrame = true;
    }
    const i32 size = (static_cast<i32>(readBe16(data + 2)) + 1) * 4;
    if (size > remaining) break;
    const Rtcp::Bytes packet(data, size);
    if (type == Rtcp::SenderReportType) {
      Rtcp::SenderReport report;
      if (!report.read(packet)) break;
      understood = true;
      if (m_stream->receiveStatistics && m_stream->receiveStatistics->ssrc == report.ssrc)
        m_stream->receiveStatistics->senderReportReceived(report.ntpTimestamp);
      processReportBlocks(orv::array_const_ref<Rtcp::ReportBlock>(report.blocks, static_cast<i32>(report.blockCount)));
      m_stream->lastSenderReportRtpTimestamp = report.rtpTimestamp;
      m_stream->lastSenderReportNtpTimestamp = report.ntpTimestamp;
      m_stream->haveSenderReport = true;
    } else if (type == Rtcp::ReceiverReportType) {
      Rtcp::ReceiverReport report;
      if (!report.read(packet)) break;
      understood = true;
      processReportBlocks(orv::array_const_ref<Rtcp::ReportBlock>(report.blocks, static_cast<i32>(report.blockCount)));
    } else if (type == Rtcp::PayloadFeedbackType) {
      Rtcp::PayloadFeedback feedback;
      if (!feedback.read(packet)) break;
      understood = true;
      if ((data[0] & 0x1F) == Rtcp::kPictureLossIndication && m_keyFrameLimiter.admit(nowMs))
        m_stream->peerRequestedKeyFrame = true;
    }
    data += size;
    remaining -= size;
  }
  if (!understood) return;
  std::lock_guard<RankedMutex> networkHold(m_lock);
  m_lastRtcpSource = item.remote;
}

void Network::processReportBlocks(orv::array_const_ref<Rtcp::ReportBlock> blocks) {
  const Rtcp::ReportBlock* ours = nullptr;
  for (const Rtcp::ReportBlock& block : blocks)
    if (block.ssrc == m_stream->ourSsrc) ours = &block;
  if (ours == nullptr) return;
  const u32 now = Rtcp::middle32(ntpNow());
  ++m_stream->reportsReceived;
  m_stream->lossPercentage = (ours->fractionLost * 100 + 128) / 256;
  // RFC 3550 section 6.4.1: LSR 0 means no sender report was received, so
  // there is no round trip to measure.
  if (ours->lastSr == 0) return;
  const u32 roundTrip = now - ours->delaySinceLastSr - ours->lastSr;
  if (roundTrip <= 0x50000) m_stream->roundTrip.add(roundTrip);  // at most 5 s
}

}  // namespace Rtp::Private
