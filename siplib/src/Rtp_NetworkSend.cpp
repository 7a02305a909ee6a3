// Placeholder send path of the RTP network: every entry drops what it is
// given and reports "not ready", so the receive path and the network's life
// can be built and tested first. The real send path replaces this file.
#include "Rtp_Network.h"

namespace Rtp::Private {

NetworkSender::NetworkSender(Network& network, u32 firstSequence)
    : m_network(&network), m_firstSequence(firstSequence), m_nextSequence(firstSequence) {}

NetworkSender::~NetworkSender() = default;

bool NetworkSender::payloadSinkIsReady() {
  return false;
}

void NetworkSender::payloadSinkWrite(orv::array_const_ref<u8>, u32, bool) {}

void NetworkSender::payloadSinkWriteEvent(u32, u32, u32, bool) {}

void NetworkSender::payloadSinkWriteKeepAlive(orv::array_const_ref<u8>, u32) {}

void NetworkSender::writeEvent(u32, u8, bool) {}

void NetworkSender::writeKeepAlive(bool, u32, orv::array_const_ref<u8>, bool) {}

void NetworkSender::resetEventsLocked() noexcept {
  m_eventStarted = false;
  m_eventEnded = true;
  m_eventStartTimestamp = 0;
  m_eventEndTimestamp = 0;
}

void NetworkSender::writeRtpPacketLocked(bool, u32 timestamp, orv::array_const_ref<u8>) {
  // Nothing goes out yet; the counters move as if it had.
  (void)m_network;
  m_lastTimestamp = timestamp;
  m_lastSendTime = 0;
  ++m_nextSequence;
}

void Network::writeKeepAlive(bool marker, u32 timestamp, orv::array_const_ref<u8> payload, bool force) {
  m_sender->writeKeepAlive(marker, timestamp, payload, force);
}

void Network::sendRtcp(u32) {}

void Network::sendRtcpAndReschedule(u32 flags) {
  sendRtcp(flags);
}

void Network::processKeyFrameRequests() {
  m_keyFrameReader.take(m_keyFrameWorking);
  m_keyFrameWorking.head = m_keyFrameWorking.tail = 0;
  m_keyFrameReader.setListener(orv::make_auto<FunctionMessage>([this] { processKeyFrameRequests(); }));
}

}  // namespace Rtp::Private
