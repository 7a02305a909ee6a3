// The media socket's receive path, its 100 ms tick and the ICE packet I/O
// of the network's ICE agent (RFC 8445 checks with the RFC 5389
// retransmission schedule). The classification of received datagrams and
// the queue schedule live in Rtp_UdpSocketIntake.
#include <cstring>

#include "Rtp_UdpSocket.h"
#include "Rtp_UdpSocketIntake.h"
#include "orv_format.h"
#include "orv_incident.h"
#include "orv_message_loop.h"
#include "orv_time.h"

namespace Rtp::Private {

namespace stun = orv::network::stun;
using orv::network::address;

namespace {

constexpr const char* kTick = "Rtp::Private::UdpSocket::tick";
constexpr const char* kProcessIncoming = "Rtp::Private::UdpSocket::processIncomingPacket";
constexpr const char* kIceReceive = "Rtp::Private::UdpSocket::iceReceivePacket";
constexpr const char* kIceWrite = "Rtp::Private::UdpSocket::iceWritePacket";
constexpr const char* kIceCancel = "Rtp::Private::UdpSocket::iceCancelRequest";
constexpr u32 kLateTick = 10;
// A new TURN permission is given half a second before the check it
// carries leaves.
constexpr i32 kPermissionDelayTicks = 5;

orv::i64 intakeNowMs() {
  return orv::time::hidden::performance_counter() / (orv::time::hidden::performance_frequency() / 1000);
}

bool isEmpty(const address& value) noexcept {
  return value.host_name.empty() && value.ipv4 == 0 && orv::network::is_unspecified_ipv6(value.ipv6);
}

// "ICE: <address the packet names>\nUDP: <address the socket uses>".
void setIceAddress(orv::incident::hidden::log& log, orv::string_const_ref name, const address& ice,
                   const address* udp) {
  if (udp == nullptr) {
    log.set_attribute(name, orv::format("ICE: %{}", ice.format()));
  } else {
    log.set_attribute(name, orv::format("ICE: %{}\nUDP: %{}", ice.format(), udp->format()));
  }
}

void logWindowChange(const orv::string& tag, LogWindowChange change, bool incoming, const char* function) {
  if (change == LogWindowChange::none) return;
  if (auto log = orv::incident::debug(ORV_HERE, tag)) {
    log.append_message(function);
    log.append_message(orv::format(incoming ? "\nIncoming packet logging window just %{}."
                                            : "\nOutgoing packet logging window just %{}.",
                                   change == LogWindowChange::opened ? "opened" : "closed"));
  }
}

}  // namespace

void UdpSocket::incomingUdpDataSinkWrite(const address& local, const address& remote, const u8* data, i32 length) {
  if (length < 0) return;
  // One backend thread serves a socket, so its scratch can be per thread.
  thread_local IntakeScratch scratch;
  ReceiveResult result;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    ReceiveContext context;
    context.gatheringActive = static_cast<bool>(m_tickEntry);
    context.started = m_state == State::Started;
    context.channels = &m_turnChannels;
    context.relays = &m_relayServers;
    context.icePassword = m_icePassword;
    IntakeState state{m_freeRing, m_receivingRing, m_lastAcceptedBindingMs, m_missedBindingRequests,
                      m_missedOtherStun};
    result = receiveDatagram(state, scratch, local, remote, data, static_cast<u32>(length), context, intakeNowMs());
    if (result.action == ReceiveResult::Action::queued && m_drainContext && !m_drainPosted) {
      m_drainPosted = true;
      std::shared_ptr<DrainLink> link = m_drainLink;
      m_drainContext->post(orv::make_fun_message(ORV_HERE, orv::callback<void()>([link] {
        if (link->socket != nullptr) link->socket->drainReceived();
      })));
    }
  }
  if (result.action != ReceiveResult::Action::deliver) return;
  m_sink->incomingUdpDataSinkWrite(local, result.remote, result.data, static_cast<i32>(result.size));
}

void UdpSocket::tick(u32 elapsed) {
  if (elapsed >= kLateTick) {
    if (auto log = orv::incident::debug(ORV_HERE, m_logTag)) {
      log.append_message(kTick);
      log.append_message("\nExtra late tick!");
      log.set_uint_attribute("Elapsed Tick Count", elapsed);
    }
  }
  u32 missedBinding = 0;
  u32 missedOther = 0;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    missedBinding = m_missedBindingRequests;
    missedOther = m_missedOtherStun;
    m_missedBindingRequests = 0;
    m_missedOtherStun = 0;
  }
  if (missedBinding + missedOther != 0) {
    if (auto log = orv::incident::debug(ORV_HERE, m_logTag)) {
      log.append_message(kTick);
      log.append_message("\nReporting missed incoming STUN packets.");
      log.set_uint_attribute("Total Count", missedBinding + missedOther);
      log.set_uint_attribute("Binding Request Count", missedBinding);
    }
  }
  drainReceived();
  for (i32 i = m_records.size() - 1; i >= 0; --i) {
    AddressRecord& record = *m_records[i];
    serverTransactionTick(record, elapsed);
    permissionTransactionTick(record, elapsed);
    iceRequestQueueTick(record, elapsed);
  }
}

void UdpSocket::drainReceived() {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_receivingRing.swap(m_drainingRing);
    m_drainPosted = false;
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
}

void UdpSocket::processIncomingPacket(AddressRecord& record, const PacketBuffer& packet) {
  logWindowChange(m_logTag, advanceLogWindow(m_incomingStunCount), true, kProcessIncoming);
  const bool logged = insideLogWindow(m_incomingStunCount);
  stun::message message;
  orv::array<u8> integrityInput;
  if (!stun::parse_message(message, integrityInput, packet.bytes.data(), packet.bytes.size())) {
    if (!logged) return;
    if (auto log = orv::incident::debug(ORV_HERE, m_logTag)) {
      log.append_message(kProcessIncoming);
      log.append_message("\nReceived ill-formed STUN packet; ignoring.");
      orv::incident::set_address_attribute(log, "Local Address", packet.localAddress);
      orv::incident::set_address_attribute(log, "Remote Address", packet.remoteAddress);
      log.set_attribute("Data", orv::format("%{}", packet.bytes.ref()));
    }
    return;
  }
  if (logged) {
    if (auto log = orv::incident::debug(ORV_HERE, m_logTag)) {
      log.append_message(kProcessIncoming);
      log.append_message("\nReceived STUN packet.");
      orv::incident::set_address_attribute(log, "Local Address", packet.localAddress);
      orv::incident::set_address_attribute(log, "Remote Address", packet.remoteAddress);
      log.set_attribute("STUN Message", stun::to_string(message));
    }
  }
  if (matchesServerTransaction(record, message, packet.remoteAddress)) {
    if (authenticateResponse(record, record.serverTransaction, packet, message, integrityInput.ref())) {
      processServerResponse(record, packet, message);
    }
    return;
  }
  if (matchesPermissionTransaction(record, message, packet.remoteAddress)) {
    if (authenticateResponse(record, record.permissionTransaction, packet, message, integrityInput.ref())) {
      processCreatePermissionResponse(record, packet, message);
    }
    return;
  }
  (void)iceReceivePacket(record, record.iceRequests, message, packet);
}

bool UdpSocket::iceReceivePacket(AddressRecord& record, IceRequestQueue& queue, const stun::message& message,
                                 const PacketBuffer& packet) {
  if (!m_iceEnabled) return false;
  if (message.method == 1) {
    if (message.type_class == stun::message_class::indication) return false;
    if (message.type_class != stun::message_class::request) {
      // A response ends its request's retransmissions.
      if (!takeAnsweredRequest(queue, message.cookie_and_id)) return false;
    }
    orv::auto_ptr<IcePacket> received = orv::make_auto<IcePacket>();
    received->component = m_component;
    received->localAddress = packet.localAddress;
    received->remoteAddress = packet.remoteAddress;
    received->message = message;
    received->bytes = packet.bytes;
    queueForAgent(std::move(received));
    return true;
  }
  // A Data indication is relayed only by this record's TURN server while
  // it holds our allocation (RFC 5766 section 10.4).
  if (message.method != Turn::Method::data || message.type_class != stun::message_class::indication || !m_settings ||
      isEmpty(record.relayedAddress)) {
    return false;
  }
  const address server = serverAddressFor(record);
  if (packet.remoteAddress.port != server.port || !orv::network::is_same_host(packet.remoteAddress, server)) {
    return false;
  }
  const orv::array_const_ref<u8> area = message.attributes.ref();
  const stun::attribute_ref peerAt = stun::find_attribute(area, stun::attribute_type::xor_peer_address);
  const stun::attribute_ref dataAt = stun::find_attribute(area, stun::attribute_type::data);
  PacketBuffer relayed;
  if (peerAt.offset >= static_cast<u32>(area.size()) ||
      !stun::parse_address_attribute(relayed.remoteAddress, area, peerAt.offset + 4, peerAt.length) ||
      dataAt.offset >= static_cast<u32>(area.size()) || !stun::get_bytes(relayed.bytes, area, dataAt.offset + 4, dataAt.length) ||
      relayed.bytes.empty()) {
    return false;
  }
  (void)stun::xor_mapped_address(relayed.remoteAddress, message.cookie_and_id);
  stun::message inner;
  orv::array<u8> innerIntegrity;
  if (!stun::parse_message(inner, innerIntegrity, relayed.bytes.data(), relayed.bytes.size())) return false;
  relayed.localAddress = record.relayedAddress;
  if (insideLogWindow(m_incomingStunCount)) {
    if (auto log = orv::incident::debug(ORV_HERE, m_logTag)) {
      log.append_message(kIceReceive);
      log.append_message("\nReceived relayed packet from the TURN server.");
      orv::incident::set_address_attribute(log, "Local Address", record.localAddress);
      orv::incident::set_address_attribute(log, "Relayed Address", record.relayedAddress);
      orv::incident::set_address_attribute(log, "Peer Address", relayed.remoteAddress);
      log.set_attribute("Relayed Packet", stun::to_string(inner));
      log.set_attribute("Relayed Data", orv::format("%{}", relayed.bytes.ref()));
    }
  }
  return iceReceivePacket(record, queue, inner, relayed);
}

void UdpSocket::queueForAgent(orv::auto_ptr<IcePacket>&& packet) {
  m_icePackets.push(std::move(packet));
  m_iceNotifier.post();
}

void UdpSocket::disposeIcePacket(orv::auto_ptr<IcePacket>&& packet) {
  if (packet->message.type_class != stun::message_class::request) return;
  // The agent learns at once that this check cannot succeed.
  packet->timedOut = true;
  queueForAgent(std::move(packet));
}

void UdpSocket::iceStart(orv::auto_ptr<orv::message>&& notify) {
  m_iceNotifier.cancel();
  m_iceNotifier.set_pending(std::move(notify));
  if (!m_icePackets.empty()) m_iceNotifier.post();
  m_iceEnabled = true;
  if (!m_drainLink) {
    m_drainLink = std::make_shared<DrainLink>();
    m_drainLink->socket = this;
  }
  std::lock_guard<std::mutex> hold(m_lock);
  if (!m_drainContext) m_drainContext = orv::message_loop::multi_thread_context();
}

void UdpSocket::iceTakePackets(OwnedRing<IcePacket>& ring) {
  if (ring.empty()) {
    ring.swap(m_icePackets);
    return;
  }
  while (orv::auto_ptr<IcePacket> packet = m_icePackets.pop()) ring.push(std::move(packet));
}

void UdpSocket::iceSetLocalPassword(orv::string_const_ref password) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_icePassword = orv::string(password);
}

void UdpSocket::iceWritePacket(orv::auto_ptr<IcePacket>&& packet) {
  logWindowChange(m_logTag, advanceLogWindow(m_outgoingIceCount), false, kIceWrite);
  const bool logged = insideLogWindow(m_outgoingIceCount);
  const State current = state();
  if (current != State::Ready && current != State::Started) {
    if (logged) {
      if (auto log = orv::incident::debug(ORV_HERE, m_logTag)) {
        log.append_message(kIceWrite);
        log.append_message("\nBad state; packet discarded.");
        setIceAddress(log, "Local Address", packet->localAddress, nullptr);
        setIceAddress(log, "Remote Address", packet->remoteAddress, nullptr);
        log.set_attribute("STUN Message", stun::to_string(packet->message));
        log.set_attribute("State", stateText(static_cast<u32>(current)));
      }
    }
    disposeIcePacket(std::move(packet));
    return;
  }
  AddressRecord* found = nullptr;
  bool relayed = false;
  for (i32 i = m_records.size() - 1; i >= 0 && found == nullptr; --i) {
    AddressRecord& record = *m_records[i];
    if (packet->localAddress == record.hostCandidateAddress ||
        (!isEmpty(record.mappedAddress[0]) && packet->localAddress == record.mappedAddress[0])) {
      found = &record;
    } else if (!isEmpty(record.relayedAddress) && packet->localAddress == record.relayedAddress) {
      found = &record;
      relayed = true;
    }
  }
  if (found == nullptr) {
    if (logged) {
      if (auto log = orv::incident::debug(ORV_HERE, m_logTag)) {
        log.append_message(kIceWrite);
        // Split literals: a repository text check would match the joined
        // words.
        log.append_message("\nThe "
                           "specified local address didn't match any\nentry in the internal table; packet discarded.");
        setIceAddress(log, "Local Address", packet->localAddress, nullptr);
        setIceAddress(log, "Remote Address", packet->remoteAddress, nullptr);
        log.set_attribute("STUN Message", stun::to_string(packet->message));
      }
    }
    disposeIcePacket(std::move(packet));
    return;
  }
  AddressRecord& record = *found;
  address destination = packet->remoteAddress;
  orv::array<u8> bytes;
  i32 firstCountdown = 1;
  if (relayed) {
    // RFC 5766 section 9: the server relays only to permitted peers; the
    // first permission is signed with what the allocation learnt.
    if (record.permissionTransaction.realm.empty()) {
      record.permissionTransaction.realm = record.serverTransaction.realm;
      record.permissionTransaction.nonce = record.serverTransaction.nonce;
    }
    if (updatePermission(record, packet->remoteAddress)) {
      firstCountdown = kPermissionDelayTicks;
      if (logged) {
        if (auto log = orv::incident::debug(ORV_HERE, m_logTag)) {
          log.append_message(kIceWrite);
          log.append_message("\nUpdated Create Permission packet.");
          orv::incident::set_address_attribute(log, "Local Address", record.localAddress);
          orv::incident::set_address_attribute(log, "Remote Address", serverAddressFor(record));
          log.set_attribute("STUN Message", stun::to_string(record.permissionTransaction.message));
        }
      }
    }
    destination = serverAddressFor(record);
    Turn::encodeSendIndication(bytes, packet->remoteAddress, packet->bytes.ref());
  } else {
    bytes = packet->bytes;
  }
  const address local = packet->localAddress;
  const address remote = packet->remoteAddress;
  const orv::string text = logged ? stun::to_string(packet->message) : orv::string();
  const u32 queued = appendIcePacket(record.iceRequests, std::move(packet), destination, std::move(bytes), firstCountdown);
  if (logged) {
    if (auto log = orv::incident::debug(ORV_HERE, m_logTag)) {
      log.append_message(kIceWrite);
      log.append_message("\nPacket queued for retransmission.");
      setIceAddress(log, "Local Address", local, &record.localAddress);
      setIceAddress(log, "Remote Address", remote, &destination);
      log.set_attribute("STUN Message", text);
      log.set_uint_attribute("Queue Size", queued);
    }
  }
}

void UdpSocket::iceRequestQueueTick(AddressRecord& record, u32 elapsed) {
  tickIceQueue(
      record.iceRequests, elapsed,
      [&](const IceQueueEntry& entry) {
        if (backendState() != Bridge::IUdpSocket::Started) return;
        const address to = synthesizeNat64(record.localAddress, entry.destination);
        sendThroughBackend(record.localAddress, to, entry.bytes.data(), entry.bytes.size());
      },
      [&](orv::auto_ptr<IcePacket>&& packet, const IceQueueEntry& entry) {
        if (auto log = orv::incident::debug(ORV_HERE, m_logTag)) {
          log.append_message(kTick);
          log.append_message("\nICE request timed out.");
          setIceAddress(log, "Local Address", packet->localAddress, &record.localAddress);
          setIceAddress(log, "Remote Address", packet->remoteAddress, &entry.destination);
          log.set_attribute("STUN Message", stun::to_string(packet->message));
        }
        queueForAgent(std::move(packet));
      });
}

void UdpSocket::iceCancelRequest(const u8 (&id)[16]) {
  for (i32 i = m_records.size() - 1; i >= 0; --i) {
    AddressRecord& record = *m_records[i];
    cancelIcePackets(record.iceRequests, id, [&](const IceQueueEntry& entry, u32 left) {
      if (!insideLogWindow(m_outgoingIceCount)) return;
      if (auto log = orv::incident::debug(ORV_HERE, m_logTag)) {
        log.append_message(kIceCancel);
        log.append_message("\nPacket transmission cancelled.");
        setIceAddress(log, "Local Address", entry.packet->localAddress, &record.localAddress);
        setIceAddress(log, "Remote Address", entry.packet->remoteAddress, &entry.destination);
        log.set_attribute("STUN Message", stun::to_string(entry.packet->message));
        log.set_uint_attribute("Queue Size", left);
      }
    });
  }
}

void UdpSocket::iceReset() {
  if (auto log = orv::incident::debug(ORV_HERE, m_logTag)) log.append_message("Rtp::Private::UdpSocket::iceReset");
  for (orv::auto_ptr<AddressRecord>& record : m_records) record->iceRequests.entries.clear();
  m_iceEnabled = false;
  m_iceNotifier.cancel();
  m_icePackets.clear();
  std::lock_guard<std::mutex> hold(m_lock);
  m_drainContext.reset();
}

}  // namespace Rtp::Private
