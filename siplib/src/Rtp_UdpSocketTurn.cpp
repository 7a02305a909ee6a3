// The media socket's TURN client (RFC 5766). Placeholder: allocation
// without authentication, no refresh, permissions or channels; media goes
// straight to the selected remote address. The full client replaces it.
#include "Rtp_UdpSocket.h"

namespace Rtp::Private {

namespace stun = orv::network::stun;
using orv::network::address;

void UdpSocket::releaseAllocations() {}

void UdpSocket::prepareAllocateRequest(AddressRecord& record) {
  prepareTransaction(record.serverTransaction, stun::message_class::request, 3, false);
  const stun::attribute_ref added =
      stun::add_attribute(record.serverTransaction.message.attributes, stun::attribute_type::requested_transport);
  const u32 before = static_cast<u32>(record.serverTransaction.message.attributes.size());
  stun::put_transport(record.serverTransaction.message.attributes, added.offset + 4, 0, 17);
  stun::finish_attribute(record.serverTransaction.message.attributes, added, before, 0);
  finalizeMessage(record.serverTransaction);
}

void UdpSocket::processAllocateResponse(AddressRecord& record, const PacketBuffer& packet,
                                        const stun::message& message) {
  (void)packet;
  if (message.type_class == stun::message_class::success) {
    const orv::array_const_ref<u8> area = message.attributes.ref();
    const stun::attribute_ref found = stun::find_attribute(area, stun::attribute_type::xor_relayed_address);
    address relayed;
    if (found.offset < static_cast<u32>(area.size()) &&
        stun::parse_address_attribute(relayed, area, found.offset + 4, found.length)) {
      stun::xor_mapped_address(relayed, message.cookie_and_id);
      if (relayed.port != 0) record.relayedAddress = relayed;
    }
    address mapped;
    if (decodeMappedAddress(message, mapped) && mapped.port != 0) record.mappedAddress[0] = mapped;
  }
  advanceState(record, false);
}

void UdpSocket::processRefreshResponse(AddressRecord& record, const PacketBuffer& packet,
                                       const stun::message& message) {
  (void)packet;
  (void)message;
  record.serverTransaction.refreshCountdown = record.serverTransaction.refreshPeriod;
}

void UdpSocket::refreshCycleStep(AddressRecord& record) { record.serverTransaction.refreshPeriod = 0; }

void UdpSocket::write(const u8* data, i32 size) {
  address local;
  address remote;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_state != State::Started) return;
    local = m_selectedLocal;
    remote = m_selectedRemote;
  }
  sendThroughBackend(local, synthesizeNat64(local, remote), data, size);
}

}  // namespace Rtp::Private
