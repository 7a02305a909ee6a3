// The ICE part of a stream's network over its media sockets; see
// Rtp_NetworkIce.h.
#include "Rtp_NetworkIce.h"

namespace Rtp::Private {

NetworkIce::NetworkIce(UdpSocket& rtp, UdpSocket* rtcp) : m_rtp(&rtp), m_rtcp(rtcp) {}

NetworkIce::~NetworkIce() { reset(); }

UdpSocket* NetworkIce::socketFor(u32 component) const noexcept {
  return component == 2 && m_rtcp != nullptr ? m_rtcp : m_rtp;
}

orv::auto_ptr<orv::message> NetworkIce::socketMessage() {
  return orv::make_fun_message(ORV_HERE, orv::callback<void()>([this] { socketsNotified(); }));
}

void NetworkIce::socketsNotified() {
  // Each socket's message runs once: install a fresh one before taking, so
  // a packet arriving meanwhile notifies again.
  m_rtp->iceStart(socketMessage());
  m_rtp->iceTakePackets(m_queued);
  if (m_rtcp != nullptr) {
    m_rtcp->iceStart(socketMessage());
    m_rtcp->iceTakePackets(m_queued);
  }
  if (!m_queued.empty()) m_notifier.post();
}

void NetworkIce::setPacketCallback(orv::auto_ptr<orv::message>&& notify) {
  m_notifier.cancel();
  m_notifier.set_pending(std::move(notify));
  if (!m_registered) {
    m_registered = true;
    m_rtp->iceStart(socketMessage());
    if (m_rtcp != nullptr) m_rtcp->iceStart(socketMessage());
  }
  if (!m_queued.empty()) m_notifier.post();
}

void NetworkIce::takePackets(OwnedRing<IcePacket>& ring) {
  if (ring.empty()) {
    ring.swap(m_queued);
    return;
  }
  while (orv::auto_ptr<IcePacket> packet = m_queued.pop()) ring.push(std::move(packet));
}

void NetworkIce::sendPacket(orv::auto_ptr<IcePacket>&& packet) {
  socketFor(packet->component)->iceWritePacket(std::move(packet));
}

void NetworkIce::cancelRequest(const u8 (&id)[16]) {
  m_rtp->iceCancelRequest(id);
  if (m_rtcp != nullptr) m_rtcp->iceCancelRequest(id);
}

void NetworkIce::reset() {
  m_notifier.cancel();
  m_queued.clear();
  m_registered = false;
  m_rtp->iceReset();
  if (m_rtcp != nullptr) m_rtcp->iceReset();
}

void NetworkIce::setLocalPassword(orv::string_const_ref password) {
  m_rtp->iceSetLocalPassword(password);
  if (m_rtcp != nullptr) m_rtcp->iceSetLocalPassword(password);
}

}  // namespace Rtp::Private
