// The media socket's receive path, its 100 ms tick and the ICE packet I/O.
// Placeholder: STUN datagrams are queued for the tick and matched against
// the server transactions; media goes to the sink once started. The full
// receive path (rate limits, TURN unwrapping, ICE queues) replaces it.
#include <algorithm>

#include "Rtp_UdpSocket.h"

namespace Rtp::Private {

namespace stun = orv::network::stun;
using orv::network::address;

void UdpSocket::incomingUdpDataSinkWrite(const address& local, const address& remote, const u8* data, i32 length) {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_tickEntry && stun::is_message(data, length)) {
      orv::auto_ptr<PacketBuffer> buffer = m_freeRing.pop();
      if (!buffer) {
        ++m_missedOtherStun;
        return;
      }
      buffer->localAddress = local;
      buffer->remoteAddress = remote;
      buffer->bytes.assign(orv::array_const_ref<u8>(data, length));
      m_receivingRing.push(std::move(buffer));
      return;
    }
    if (m_state != State::Started) return;
  }
  m_sink->incomingUdpDataSinkWrite(local, remote, data, length);
}

void UdpSocket::tick(u32 elapsed) {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_receivingRing.swap(m_drainingRing);
    m_missedBindingRequests = 0;
    m_missedOtherStun = 0;
  }
  while (orv::auto_ptr<PacketBuffer> buffer = m_drainingRing.pop()) {
    for (orv::auto_ptr<AddressRecord>& record : m_records) {
      if (record->localAddress == buffer->localAddress) {
        processIncomingPacket(*record, *buffer);
        break;
      }
    }
    std::lock_guard<std::mutex> hold(m_lock);
    m_freeRing.push(std::move(buffer));
  }
  for (i32 i = m_records.size() - 1; i >= 0; --i) serverTransactionTick(*m_records[i], elapsed);
}

void UdpSocket::processIncomingPacket(AddressRecord& record, const PacketBuffer& packet) {
  stun::message message;
  orv::array<u8> integrityInput;
  if (!stun::parse_message(message, integrityInput, packet.bytes.data(), packet.bytes.size())) return;
  if (message.type_class != stun::message_class::success && message.type_class != stun::message_class::error) return;
  if (matchesServerTransaction(record, message, packet.remoteAddress)) {
    processServerResponse(record, packet, message);
  }
}

void UdpSocket::iceStart(orv::auto_ptr<orv::message>&& notify) {
  m_iceNotifier.cancel();
  m_iceNotifier.set_pending(std::move(notify));
  m_iceEnabled = true;
}

void UdpSocket::iceTakePackets(OwnedRing<IcePacket>& ring) {
  while (orv::auto_ptr<IcePacket> packet = m_icePackets.pop()) ring.push(std::move(packet));
}

void UdpSocket::iceWritePacket(orv::auto_ptr<IcePacket>&& packet) { packet.reset(); }

void UdpSocket::iceCancelRequest(const u8 (&id)[16]) { (void)id; }

void UdpSocket::iceReset() {
  m_iceEnabled = false;
  m_iceNotifier.cancel();
  m_icePackets.clear();
}

}  // namespace Rtp::Private
