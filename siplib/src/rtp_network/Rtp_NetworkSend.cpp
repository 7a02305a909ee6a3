// Rtp_NetworkSend.cpp: the send path of a media stream's network: RTP
// payloads, RFC 4733 telephone events and keep-alives from the encoding
// threads, the FIR of a local key-frame request, and the RTCP compound
// reports of the logic thread on their randomised timer. The decisions and
// layouts live in Rtp_NetworkSendRules.h; this file reads their inputs under
// the stream lock and the network lock (in that order), protects with the
// stream's SRTP session and writes to the sockets, holding both locks until
// the packet is out so that sends and state changes never interleave.
#include <mutex>

#include "Rtp_Network.h"
#include "Rtp_NetworkSendRules.h"
#include "orv_time.h"

namespace Rtp::Private {

namespace {

namespace Send = NetworkSend;

// The handshake states are read before the locks: the DTLS endpoint takes
// its own lock, which must not nest inside ours.
bool sendKeyExchangeBusy(Network& network) {
  const u32 dtls = network.dtls() != nullptr ? static_cast<u32>(network.dtls()->state()) : 0;
  const u32 zrtp = network.zrtp() != nullptr ? network.zrtp()->state() : 0;
  return Send::keyExchangeBusy(dtls, zrtp);
}

// Under the stream lock and the network lock.
Send::Conditions sendConditionsLocked(Network& network, bool keyExchangeBusy) {
  const StreamSharedState& stream = network.stream();
  Send::Conditions c;
  c.rtpSocketExists = network.rtpSocket() != nullptr;
  c.started = network.stateLocked() == Network::State::Started;
  c.keyExchangeBusy = keyExchangeBusy;
  c.keysRequiredButMissing = network.keysRequiredButMissingLocked();
  c.keysExhausted = stream.srtp != nullptr && stream.srtp->isKeyLifetimeExhausted(stream.ourSsrc);
  return c;
}

// RTCP leaves on the RTP socket when multiplexed (RFC 5761), else on the
// RTCP socket at the next port. Under the network lock.
UdpSocket* rtcpSocketLocked(Network& network) {
  return network.rtcpMuxLocked() ? network.rtpSocket() : network.rtcpSocket();
}

void countDatagram(StreamSharedState& stream, i32 packetLength, i32 payloadLength) {
  stream.datagramsSent += 1;
  stream.bytesSent += static_cast<u64>(packetLength);
  stream.rtpPacketsSent += 1;
  stream.payloadOctetsSent += static_cast<u64>(payloadLength);
}

i64 wholeSecondsSince(i64 counter) {
  const i64 frequency = orv::time::hidden::performance_frequency();
  return frequency > 0 ? (orv::time::hidden::performance_counter() - counter) / frequency : 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// NetworkSender

NetworkSender::NetworkSender(Network& network, u32 firstSequence)
    : m_network(&network),
      m_firstSequence(firstSequence),
      m_nextSequence(firstSequence),
      m_lastSendTime(orv::time::hidden::performance_counter()) {}

NetworkSender::~NetworkSender() = default;

bool NetworkSender::payloadSinkIsReady() {
  const bool busy = sendKeyExchangeBusy(*m_network);
  std::lock_guard<RankedMutex> streamLock(m_network->stream().lock);
  std::lock_guard<RankedMutex> networkLock(m_network->lock());
  return Send::isReadyForPayloads(sendConditionsLocked(*m_network, busy));
}

void NetworkSender::payloadSinkWrite(orv::array_const_ref<u8> payload, u32 timestamp, bool marker) {
  const bool busy = sendKeyExchangeBusy(*m_network);
  std::lock_guard<RankedMutex> streamLock(m_network->stream().lock);
  std::lock_guard<RankedMutex> networkLock(m_network->lock());
  if (!Send::mayWritePayload(sendConditionsLocked(*m_network, busy))) return;
  m_lastTimestamp = timestamp;
  m_lastSendTime = orv::time::hidden::performance_counter();
  writeRtpPacketLocked(marker, timestamp, payload);
}

// The stream's event entry names no timestamp: an event that starts here
// starts at the last media timestamp, and each later packet lies `duration`
// units after the event's first packet. The volume is the session's
// setting, as in every event packet.
void NetworkSender::payloadSinkWriteEvent(u32 event, u32, u32 duration, bool end) {
  u32 start = 0;
  {
    std::lock_guard<RankedMutex> streamLock(m_network->stream().lock);
    start = m_eventStarted ? m_eventStartTimestamp : m_lastTimestamp;
  }
  writeEvent(start + duration, static_cast<u8>(event), end);
}

void NetworkSender::payloadSinkWriteKeepAlive(orv::array_const_ref<u8> silence, u32 timestamp) {
  m_network->writeKeepAlive(false, timestamp, silence, false);
}

void NetworkSender::writeEvent(u32 timestamp, u8 eventCode, bool end) {
  const bool busy = sendKeyExchangeBusy(*m_network);
  StreamSharedState& stream = m_network->stream();
  std::lock_guard<RankedMutex> streamLock(stream.lock);
  std::lock_guard<RankedMutex> networkLock(m_network->lock());
  if (!Send::mayWriteEvent(sendConditionsLocked(*m_network, busy), stream.telephoneEventPayloadType)) return;
  m_lastTimestamp = timestamp;
  m_lastSendTime = orv::time::hidden::performance_counter();

  Send::TelephoneEventState event{m_eventStarted, m_eventEnded, m_eventStartTimestamp, m_eventEndTimestamp};
  const Send::EventPacket packet = event.next(timestamp, end);
  m_eventStarted = event.started;
  m_eventEnded = event.ended;
  m_eventStartTimestamp = event.startTimestamp;
  m_eventEndTimestamp = event.endTimestamp;

  const NetworkSettings& settings = m_network->settings();
  const u16 duration = Send::eventDuration(packet.rawDuration, settings.enforceEventDurationIn8kHzUnits,
                                           stream.mediaClock.rateKhz);
  const bool marker = packet.marker || Send::isMarkerForced(m_nextSequence - m_firstSequence);
  Send::writeRtpPacket(m_packet, marker, static_cast<u32>(stream.telephoneEventPayloadType),
                       static_cast<u16>(m_nextSequence), packet.timestamp, stream.ourSsrc, {});
  Send::appendEventPayload(m_packet, eventCode, end, settings.eventVolume, duration);
  if (stream.srtp) {
    stream.srtp->protectRtp(m_packet, static_cast<u16>(m_nextSequence), stream.ourSsrc, Send::kEventPayloadSize);
  }
  m_network->rtpSocket()->send(m_packet.data(), static_cast<u32>(m_packet.size()));
  countDatagram(stream, m_packet.size(), Send::kEventPayloadSize);
  ++m_nextSequence;
}

void NetworkSender::writeKeepAlive(bool marker, u32 timestamp, orv::array_const_ref<u8> payload, bool force) {
  if (payload.size() == 0) return;
  const bool busy = sendKeyExchangeBusy(*m_network);
  std::lock_guard<RankedMutex> streamLock(m_network->stream().lock);
  std::lock_guard<RankedMutex> networkLock(m_network->lock());
  const Send::Conditions c = sendConditionsLocked(*m_network, busy);
  if (!c.rtpSocketExists || !c.started || c.keyExchangeBusy || c.keysExhausted) return;
  Send::KeepAliveInputs in;
  in.timestamp = timestamp;
  in.lastTimestamp = m_lastTimestamp;
  in.elapsedSeconds = wholeSecondsSince(m_lastSendTime);
  in.force = force;
  in.keysRequiredButMissing = c.keysRequiredButMissing;
  if (!Send::isKeepAliveDue(in)) return;
  m_lastTimestamp = timestamp;
  m_lastSendTime = orv::time::hidden::performance_counter();
  writeRtpPacketLocked(marker, timestamp, payload);
}

void NetworkSender::resetEventsLocked() noexcept {
  m_eventStarted = false;
  m_eventEnded = true;
  m_eventStartTimestamp = 0;
  m_eventEndTimestamp = 0;
}

void NetworkSender::writeRtpPacketLocked(bool marker, u32 timestamp, orv::array_const_ref<u8> payload) {
  StreamSharedState& stream = m_network->stream();
  const u16 sequenceNumber = static_cast<u16>(m_nextSequence);
  Send::writeRtpPacket(m_packet, marker || Send::isMarkerForced(m_nextSequence - m_firstSequence), stream.payloadType,
                       sequenceNumber, timestamp, stream.ourSsrc, payload);
  if (stream.srtp) stream.srtp->protectRtp(m_packet, sequenceNumber, stream.ourSsrc, payload.size());
  m_network->rtpSocket()->send(m_packet.data(), static_cast<u32>(m_packet.size()));
  ++m_nextSequence;
  countDatagram(stream, m_packet.size(), payload.size());
}

// ---------------------------------------------------------------------------
// Network: keep-alives with key-frame requests, RTCP

void Network::writeKeepAlive(bool marker, u32 timestamp, orv::array_const_ref<u8> payload, bool force) {
  m_sender->writeKeepAlive(marker, timestamp, payload, force);

  StreamSharedState& stream = *m_stream;
  bool requested = false;
  {
    std::lock_guard<RankedMutex> streamLock(stream.lock);
    requested = stream.localKeyFrameRequest;
    stream.localKeyFrameRequest = false;
  }
  if (!requested) return;

  // The picture loss indication needs a whole compound report, built on the
  // logic thread; the FIR goes out from here at once for peers that only
  // know RFC 2032.
  RankedMutex::requireNoneHeld("key-frame queue write");
  m_keyFrameWriter.privateWrite(true);

  std::lock_guard<RankedMutex> streamLock(stream.lock);
  orv::array<u8> request;
  Send::writeFullIntraRequest(request, stream.ourSsrc);
  if (stream.srtp) {
    if (stream.srtp->isKeyLifetimeExhausted(stream.ourSsrc)) return;
    stream.srtp->protectRtcp(request, stream.ourSsrc);
  }
  std::lock_guard<RankedMutex> networkLock(m_lock);
  if (UdpSocket* socket = rtcpSocketLocked(*this)) socket->send(request.data(), static_cast<u32>(request.size()));
}

void Network::processKeyFrameRequests() {
  m_keyFrameReader.take(m_keyFrameWorking);
  const bool requested = !m_keyFrameWorking.empty();
  m_keyFrameWorking.head = m_keyFrameWorking.tail = 0;
  if (requested) sendRtcp(RtcpFlag::KeyFrame);
  m_keyFrameReader.setListener(orv::make_auto<FunctionMessage>([this] { processKeyFrameRequests(); }));
}

void Network::sendRtcpAndReschedule(u32 flags) {
  m_rtcpTimer.cancel_all();
  sendRtcp(flags);
  const u32 delay = Send::rtcpIntervalMs(drawRandom(Send::kRtcpIntervalSpreadMs));
  m_rtcpTimer.post_after(orv::make_auto<FunctionMessage>([this] { sendRtcpAndReschedule(RtcpFlag::Periodic); }),
                         delay);
}

void Network::sendRtcp(u32 flags) {
  StreamSharedState& stream = *m_stream;
  const u64 now = ntpNow();
  std::lock_guard<RankedMutex> streamLock(stream.lock);
  std::lock_guard<RankedMutex> networkLock(m_lock);
  if (m_state != State::Started) return;

  Send::RtcpReportInputs in;
  in.ourSsrc = stream.ourSsrc;
  in.remoteSsrc = stream.remoteSsrc;
  in.rtpPacketsSent = stream.rtpPacketsSent;
  in.payloadOctetsSent = stream.payloadOctetsSent;
  in.ntpTime = now;
  in.rtpTimestamp = stream.mediaClock.rtpTimeAt(now);
  in.cname = m_settings.cname;
  const u32 effective = Send::effectiveRtcpFlags(flags, stream.rtpPacketsSent);
  Rtcp::ReportBlock block;
  if ((effective & (RtcpFlag::SenderReport | RtcpFlag::ReceiverReport)) != 0 && stream.receiveStatistics) {
    block = stream.receiveStatistics->makeReportBlock();
    in.reportBlock = &block;
  }
  Rtcp::VoipMetrics metrics = Send::presetVoipMetrics();
  if ((effective & RtcpFlag::ReceiverReport) != 0 && m_isAudio && stream.voipMetrics &&
      stream.voipMetrics->voipMetrics(metrics)) {
    in.voipMetrics = &metrics;
  }
  Send::writeRtcpReport(m_rtcpPacket, flags, in);

  if (stream.srtp) {
    if (stream.srtp->isKeyLifetimeExhausted(stream.ourSsrc)) return;
    stream.srtp->protectRtcp(m_rtcpPacket, stream.ourSsrc);
  }
  if (UdpSocket* socket = rtcpSocketLocked(*this)) socket->send(m_rtcpPacket.data(), static_cast<u32>(m_rtcpPacket.size()));
}

}  // namespace Rtp::Private
