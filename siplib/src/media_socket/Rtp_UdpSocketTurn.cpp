// The media socket's TURN client (RFC 5766 over UDP with the long-term
// credentials of RFC 5389 section 10.2): allocation, authentication with
// realm and nonce, the refresh cycle (also the Binding keep-alive of a plain
// STUN mapping), permissions, channels, the media send path and the
// release. The wire forms are Rtp_TurnWire's.
#include <algorithm>

#include "Rtp_TurnWire.h"
#include "Rtp_UdpSocket.h"
#include "orv_format.h"
#include "orv_incident.h"

namespace Rtp::Private {

namespace stun = orv::network::stun;
using orv::network::address;

namespace {

constexpr i32 kTransmissions = 5;
constexpr i32 kPermissionPeriodTicks = static_cast<i32>(Turn::kRefreshPeriodTicks);
constexpr const char* kProcessIncoming = "Rtp::Private::UdpSocket::processIncomingPacket";
constexpr const char* kProcessRefresh = "Rtp::Private::UdpSocket::processRefreshResponse";
constexpr const char* kPermissionTick = "Rtp::Private::UdpSocket::tick";

bool isEmpty(const address& value) noexcept {
  return value.host_name.empty() && value.ipv4 == 0 && orv::network::is_unspecified_ipv6(value.ipv6);
}

bool insideWindow(orv::u64 counter) { return counter % 500 < 50; }

// Sent at the next tick with a fresh schedule (the id is already new).
void restartTransaction(UdpSocket::Transaction& transaction) {
  transaction.currentInterval = static_cast<i32>(transaction.initialInterval);
  transaction.transmissionsLeft = kTransmissions;
  transaction.countdown = 1;
}

}  // namespace

void UdpSocket::updateRelayServers() {
  orv::array<RelayServer> relays;
  for (const orv::auto_ptr<AddressRecord>& record : m_records) {
    if (!isEmpty(record->relayedAddress)) relays.push_back(RelayServer{record->localAddress, serverAddressFor(*record)});
  }
  std::lock_guard<std::mutex> hold(m_lock);
  m_relayServers = std::move(relays);
}

bool UdpSocket::authenticateResponse(AddressRecord& record, Transaction& transaction, const PacketBuffer& packet,
                                     const stun::message& message, orv::array_const_ref<u8> integrityInput) {
  Turn::Credentials credentials;
  if (m_settings) {
    credentials.userName = m_settings->userName;
    credentials.password = m_settings->password;
    credentials.requireResponseMac = m_settings->requireResponseMac;
  }
  const Turn::AuthOutcome outcome = Turn::authenticateResponse(transaction.message, transaction.realm,
                                                               transaction.nonce, credentials, message, integrityInput);
  const bool logged = insideWindow(m_incomingStunCount);
  auto describe = [&](orv::incident::hidden::log& log, bool withRealm) {
    orv::incident::set_address_attribute(log, "Local Address", record.localAddress);
    orv::incident::set_address_attribute(log, "Remote Address", packet.remoteAddress);
    log.set_attribute("STUN Message", stun::to_string(message));
    log.set_attribute("Data", orv::format("%{}", packet.bytes.ref()));
    log.set_attribute("Local User Name", credentials.userName);
    if (withRealm) log.set_attribute("Remote Realm", transaction.realm);
  };
  switch (outcome.verdict) {
    case Turn::AuthVerdict::accept:
      return true;
    case Turn::AuthVerdict::badMac:
      if (logged) {
        if (auto log = orv::incident::debug(ORV_HERE, m_logTag)) {
          log.append_message(kProcessIncoming);
          log.append_message("\nThe received STUN packet doesn't contain valid MAC; ignoring.");
          describe(log, outcome.logRealm);
        }
      }
      return false;
    case Turn::AuthVerdict::retry:
      restartTransaction(transaction);
      finalizeMessage(transaction);
      if (logged) {
        if (auto log = orv::incident::debug(ORV_HERE, m_logTag)) {
          log.append_message(kProcessIncoming);
          log.append_message("\nAuthenticating with the STUN/TURN server.");
          orv::incident::set_address_attribute(log, "Local Address", record.localAddress);
          orv::incident::set_address_attribute(log, "Remote Address", packet.remoteAddress);
          log.set_attribute("STUN Message", stun::to_string(transaction.message));
          log.set_attribute("Local User Name", credentials.userName);
          log.set_attribute("Remote Realm", transaction.realm);
        }
      }
      return false;
    case Turn::AuthVerdict::failed:
      if (logged) {
        if (auto log = orv::incident::debug(ORV_HERE, m_logTag)) {
          log.append_message(kProcessIncoming);
          log.append_message("\nFailed to authenticate with the STUN/TURN server.");
          describe(log, true);
        }
      }
      return true;
  }
  return false;
}

void UdpSocket::releaseAllocations() {
  {
    // The records go right afterwards: nothing is unwrapped from them any
    // more.
    std::lock_guard<std::mutex> hold(m_lock);
    m_relayServers.clear();
  }
  if (backendState() != Bridge::IUdpSocket::Started) return;
  for (i32 i = m_records.size() - 1; i >= 0; --i) {
    AddressRecord& record = *m_records[i];
    if (backendState() != Bridge::IUdpSocket::Started) break;
    if (isEmpty(record.relayedAddress)) continue;
    // RFC 5766 section 7: LIFETIME 0 deletes the allocation at once; no
    // answer is awaited, so it goes twice against a loss.
    Turn::prepareRefresh(record.serverTransaction.message, true);
    restartTransaction(record.serverTransaction);
    finalizeMessage(record.serverTransaction);
    const address server = serverAddressFor(record);
    const orv::array<u8>& bytes = record.serverTransaction.encoded;
    sendThroughBackend(record.localAddress, server, bytes.data(), bytes.size());
    if (backendState() == Bridge::IUdpSocket::Started) {
      sendThroughBackend(record.localAddress, server, bytes.data(), bytes.size());
    }
  }
}

void UdpSocket::prepareAllocateRequest(AddressRecord& record) {
  Turn::prepareAllocate(record.serverTransaction.message);
  restartTransaction(record.serverTransaction);
  finalizeMessage(record.serverTransaction);
}

void UdpSocket::processAllocateResponse(AddressRecord& record, const PacketBuffer& packet,
                                        const stun::message& message) {
  (void)packet;
  if (message.type_class == stun::message_class::success) {
    address relayed;
    if (Turn::relayedAddress(message, relayed)) {
      record.relayedAddress = relayed;
      record.allocationLifetime = Turn::responseLifetime(message);
      updateRelayServers();
    }
    address mapped;
    if (decodeMappedAddress(message, mapped) && !isEmpty(mapped) && mapped.port != 0) record.mappedAddress[0] = mapped;
  }
  advanceState(record, false);
}

void UdpSocket::refreshCycleStep(AddressRecord& record) {
  Transaction& transaction = record.serverTransaction;
  // A relayed allocation is refreshed at half its lifetime, at most every
  // 60 s (RFC 5766 section 7); a plain mapping every 60 s.
  transaction.refreshPeriod = static_cast<i32>(Turn::refreshPeriodTicks(record.allocationLifetime));
  if (!isEmpty(record.relayedAddress)) {
    Turn::prepareRefresh(transaction.message, false);
  } else if (!isEmpty(record.mappedAddress[0]) && !isSymmetricNatDetected(record)) {
    transaction.refreshPeriod = static_cast<i32>(Turn::kRefreshPeriodTicks);
    Turn::prepareBindingKeepAlive(transaction.message);
  } else {
    transaction.refreshPeriod = 0;
    return;
  }
  restartTransaction(transaction);
  finalizeMessage(transaction);
}

void UdpSocket::processRefreshResponse(AddressRecord& record, const PacketBuffer& packet,
                                       const stun::message& message) {
  Transaction& transaction = record.serverTransaction;
  const u32 method = transaction.message.method;
  Turn::RefreshRecord view;
  view.hasRelayed = !isEmpty(record.relayedAddress);
  view.symmetricNat = isSymmetricNatDetected(record);
  view.hasChannel = record.channel.number != 0;
  view.mapped0 = record.mappedAddress[0];
  address decoded;
  const bool hasDecoded = decodeMappedAddress(message, decoded);
  const Turn::RefreshDecision decision = Turn::decideRefresh(method, view, message, hasDecoded ? &decoded : nullptr);
  const bool logged = insideWindow(m_incomingStunCount);
  if (method == Turn::Method::refresh && message.type_class == stun::message_class::success) {
    const u32 lifetime = Turn::responseLifetime(message);
    if (lifetime != 0) record.allocationLifetime = lifetime;
  }
  if (decision.mappedChanged) {
    if (logged) {
      if (auto log = orv::incident::debug(ORV_HERE, m_logTag)) {
        log.append_message(kProcessRefresh);
        log.append_message("\nThe mapped address has changed.");
        orv::incident::set_address_attribute(log, "Local Address", record.localAddress);
        orv::incident::set_address_attribute(log, "Old Mapped Address", record.mappedAddress[0]);
        orv::incident::set_address_attribute(log, "Current Mapped Address", decision.mapped);
      }
    }
    record.mappedAddress[0] = decision.mapped;
    if (!isEmpty(record.mappedAddress[1])) record.mappedAddress[1] = decision.mapped;
    m_addressesNotifier.post();
  }
  if (decision.relayLost) {
    if (logged) {
      if (auto log = orv::incident::debug(ORV_HERE, m_logTag)) {
        log.append_message(kProcessRefresh);
        log.append_message("\nThe TURN Refresh request failed.");
        orv::incident::set_address_attribute(log, "Local Address", record.localAddress);
        orv::incident::set_address_attribute(log, "Remote Address", packet.remoteAddress);
        log.set_attribute("STUN Message", stun::to_string(message));
        log.set_attribute("Data", orv::format("%{}", packet.bytes.ref()));
        orv::incident::set_address_attribute(log, "Relayed Address", record.relayedAddress);
      }
    }
    record.relayedAddress = address();
    record.allocationLifetime = 0;
    updateRelayServers();
    m_addressesNotifier.post();
  }
  switch (decision.next) {
    case Turn::RefreshNext::channelBind:
      Turn::prepareChannelBind(transaction.message, record.channel.number, record.channel.peer);
      restartTransaction(transaction);
      finalizeMessage(transaction);
      break;
    case Turn::RefreshNext::bindingRequest:
      Turn::prepareBindingKeepAlive(transaction.message);
      restartTransaction(transaction);
      finalizeMessage(transaction);
      break;
    case Turn::RefreshNext::periodRestart:
      transaction.refreshCountdown = transaction.refreshPeriod;
      break;
  }
}

bool UdpSocket::updatePermission(AddressRecord& record, const address& peer) {
  if (!Turn::addPermissionPeer(record.permissionPeers, peer)) return false;
  Transaction& transaction = record.permissionTransaction;
  Turn::prepareCreatePermission(transaction.message, record.permissionPeers.ref());
  restartTransaction(transaction);
  finalizeMessage(transaction);
  transaction.refreshPeriod = kPermissionPeriodTicks;
  transaction.refreshCountdown = 0;
  return true;
}

void UdpSocket::permissionTransactionTick(AddressRecord& record, u32 elapsed) {
  Transaction& transaction = record.permissionTransaction;
  const i32 e = static_cast<i32>(std::min<u32>(elapsed, 0x7FFFFFFF));
  if (transaction.refreshPeriod > 0 && transaction.refreshCountdown > 0) {
    transaction.refreshCountdown -= std::min(transaction.refreshCountdown, e);
    if (transaction.refreshCountdown == 0) {
      // RFC 5766 section 8: permissions last 300 s; renewed every period.
      Turn::renewTransactionId(transaction.message);
      restartTransaction(transaction);
      finalizeMessage(transaction);
    }
  }
  transaction.countdown -= std::min(std::max(transaction.countdown, 0), e);
  if (transaction.refreshPeriod < 1 || transaction.refreshCountdown != 0 || transaction.countdown > 0) return;
  const address server = serverAddressFor(record);
  if (transaction.transmissionsLeft <= 0) {
    if (auto log = orv::incident::debug(ORV_HERE, m_logTag)) {
      log.append_message(kPermissionTick);
      log.append_message("\nSTUN request timed out.");
      orv::incident::set_address_attribute(log, "Local Address", record.localAddress);
      orv::incident::set_address_attribute(log, "Remote Address", server);
      log.set_attribute("STUN Message", stun::to_string(transaction.message));
    }
    transaction.refreshCountdown = transaction.refreshPeriod;
    return;
  }
  const bool started = backendState() == Bridge::IUdpSocket::Started;
  if (auto log = orv::incident::debug(ORV_HERE, m_logTag)) {
    log.append_message(kPermissionTick);
    log.append_message(started ? "\nSending STUN packet." : "\nFailed to send STUN packet due to a socket error.");
    orv::incident::set_address_attribute(log, "Local Address", record.localAddress);
    orv::incident::set_address_attribute(log, "Remote Address", server);
    log.set_attribute("STUN Message", stun::to_string(transaction.message));
  }
  if (started) sendThroughBackend(record.localAddress, server, transaction.encoded.data(), transaction.encoded.size());
  transaction.transmissionsLeft -= 1;
  transaction.countdown = transaction.currentInterval;
  transaction.currentInterval = std::min(transaction.currentInterval * 2, static_cast<i32>(transaction.maximumInterval));
}

void UdpSocket::processCreatePermissionResponse(AddressRecord& record, const PacketBuffer& packet,
                                                const stun::message& message) {
  if (message.type_class == stun::message_class::error && insideWindow(m_incomingStunCount)) {
    if (auto log = orv::incident::debug(ORV_HERE, m_logTag)) {
      log.append_message("Rtp::Private::UdpSocket::processCreatePersmissionResponse");
      log.append_message("\nThe TURN Create Permission request failed.");
      orv::incident::set_address_attribute(log, "Local Address", record.localAddress);
      orv::incident::set_address_attribute(log, "Remote Address", packet.remoteAddress);
      log.set_attribute("STUN Message", stun::to_string(message));
      log.set_attribute("Data", orv::format("%{}", packet.bytes.ref()));
      orv::incident::set_address_attribute(log, "Relayed Address", record.relayedAddress);
    }
  }
  record.permissionTransaction.refreshCountdown = record.permissionTransaction.refreshPeriod;
}

void UdpSocket::write(const u8* data, i32 size) {
  if (size < 0) return;
  address local;
  address remote;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_state != State::Started) return;
    local = m_selectedLocal;
    remote = m_selectedRemote;
  }
  // NAT64 has its own lock, never held with the socket lock.
  const address destination = synthesizeNat64(local, remote);
  std::lock_guard<std::mutex> hold(m_lock);
  if (m_state != State::Started || !m_backend) return;
  u32 backend = 0;
  m_backend->udpSocketState(backend);
  if (backend != Bridge::IUdpSocket::Started) return;
  if (m_selectedChannel.number != 0) {
    Turn::encodeChannelData(m_channelDataBuffer, m_selectedChannel.number, data, static_cast<u32>(size));
    m_backend->outgoingUdpDataSinkWrite(local, destination, m_channelDataBuffer.data(), m_channelDataBuffer.size());
    return;
  }
  m_backend->outgoingUdpDataSinkWrite(local, destination, data, size);
}

}  // namespace Rtp::Private
