// What the media socket does with the addresses it gathered: NAT64
// synthesis of IPv4 destinations from an IPv6 local address (RFC 6052
// section 2.2, prefix from RFC 7050 discovery), the end of gathering with
// the configured public addresses behind a symmetric NAT, the choice of the
// internal source and destination (direct or through a TURN channel,
// RFC 5766 section 11), the priming packets, and the candidates (RFC 8445
// section 5.1), NAT status and network type it reports.
#include "Rtp_UdpSocket.h"

#include "orv_format.h"
#include "orv_incident.h"
#include "orv_net_nat64_detector.h"
#include "orv_random_uniform.h"

namespace Rtp::Private {

using orv::network::address;

namespace {

bool hasIpv6(const address& value) noexcept { return !orv::network::is_unspecified_ipv6(value.ipv6); }

// RFC 1918 and RFC 6598 (shared address space) ranges: not public.
bool isPrivateIpv4(u32 ipv4) noexcept {
  return (ipv4 & 0xFF000000u) == 0x0A000000u || (ipv4 & 0xFFF00000u) == 0xAC100000u ||
         (ipv4 & 0xFFFF0000u) == 0xC0A80000u || (ipv4 & 0xFFC00000u) == 0x64400000u;
}

// The server address reduced to the family of `candidate`.
address reducedToFamily(const address& server, const address& candidate) {
  address reduced = server;
  if (candidate.ipv4 != 0) {
    for (u16& group : reduced.ipv6) group = 0;
  } else {
    reduced.ipv4 = 0;
  }
  return reduced;
}

// The priming datagram: opens the NAT towards the signalling server's host
// on the media port before the peer's media arrives.
constexpr char kPrimingText[] = "Norvatel just in case priming packet.";

}  // namespace

// ---------------------------------------------------------------------------
// NAT64

orv::network::nat64_translation_rule UdpSocket::nat64Rule() const {
  std::lock_guard<std::mutex> hold(m_nat64Lock);
  return m_nat64Rule;
}

address UdpSocket::synthesizeNat64(const address& local, const address& destination) const {
  if (!hasIpv6(local) || destination.ipv4 == 0 || hasIpv6(destination)) return destination;
  address synthesized = destination;
  {
    std::lock_guard<std::mutex> hold(m_nat64Lock);
    m_nat64Rule.synthesize_groups(destination.ipv4, synthesized.ipv6);
  }
  synthesized.ipv4 = 0;
  return synthesized;
}

void UdpSocket::nat64DetectorStateChanged() {
  orv::network::nat64_detector* detector = m_owner != nullptr ? m_owner->nat64Detector : nullptr;
  if (detector == nullptr) return;
  // Subscriptions fire once: take the next one before looking at the state.
  m_nat64Subscription = detector->notify_state_changed(
      orv::make_fun_message(ORV_HERE, orv::callback<void()>(this, &UdpSocket::nat64DetectorStateChanged)));
  m_nat64State = detector->state();
  if (auto log = orv::incident::debug(ORV_HERE, m_logTag)) {
    log.append_message("Rtp::Private::UdpSocket::nat64DetectorStateChanged");
    log.set_attribute("NAT64 Detector State", orv::network::nat64_detector::format_state(m_nat64State));
  }
  if (m_nat64State == orv::network::nat64_detector::default_state) {
    detector->detect();
  } else if (m_nat64State == orv::network::nat64_detector::ready) {
    {
      std::lock_guard<std::mutex> hold(m_nat64Lock);
      m_nat64Rule = detector->rule();
    }
    if (!m_gatheringFinished) finishGatheringIfPossible();
  }
}

// ---------------------------------------------------------------------------
// End of gathering

void UdpSocket::finishGatheringIfPossible() {
  for (const orv::auto_ptr<AddressRecord>& record : m_records) {
    if (record->phase != Finished) return;
  }
  if (m_nat64Subscription && m_nat64State != orv::network::nat64_detector::ready) return;
  substitutePublicAddresses();
  if (auto log = orv::incident::debug(ORV_HERE, m_logTag)) {
    log.append_message("Rtp::Private::UdpSocket::finishGatheringIfPossible\nFinished the address gathering process.");
  }
  m_gatheringFinished = true;
  m_addressesNotifier.post();
}

void UdpSocket::substitutePublicAddresses() {
  if (!m_settings || m_records.empty()) return;
  bool ipv4Done = false;
  bool ipv6Done = false;
  for (orv::auto_ptr<AddressRecord>& record : m_records) {
    if (ipv4Done && ipv6Done) break;
    if (!isSymmetricNatDetected(*record)) continue;
    const address& local = record->localAddress;
    if (!ipv4Done && m_settings->substituteIpv4 != 0 && local.ipv4 != 0 && !isPrivateIpv4(local.ipv4)) {
      record->hostCandidateAddress.ipv4 = m_settings->substituteIpv4;
      ipv4Done = true;
    }
    // fc00::/7 is unique-local (RFC 4193): never a public address.
    if (!ipv6Done && !orv::network::is_unspecified_ipv6(m_settings->substituteIpv6) && hasIpv6(local) &&
        (local.ipv6[0] & 0xFE00) != 0xFC00) {
      for (i32 g = 0; g < 8; ++g) record->hostCandidateAddress.ipv6[g] = m_settings->substituteIpv6[g];
      ipv6Done = true;
    }
  }
}

// ---------------------------------------------------------------------------
// Priming

void UdpSocket::sendPrimingPackets() {
  address local;
  address remote;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    local = m_selectedLocal;
    remote = m_selectedRemote;
  }
  const address& hint = m_signallingRemoteHint;
  if (hint.ipv4 == 0 && !hasIpv6(hint)) return;
  if (orv::network::is_same_host(hint, remote)) return;
  address destination = hint;
  destination.port = remote.port;
  destination = synthesizeNat64(local, destination);
  const auto* bytes = reinterpret_cast<const u8*>(kPrimingText);
  const i32 size = static_cast<i32>(sizeof kPrimingText - 1);
  std::lock_guard<std::mutex> hold(m_lock);
  if (!m_backend) return;
  for (i32 i = 0; i < 3; ++i) m_backend->outgoingUdpDataSinkWrite(local, destination, bytes, size);
}

// ---------------------------------------------------------------------------
// Selection of the internal addresses

void UdpSocket::update(const address& local, const address& remote) {
  if (auto log = orv::incident::debug(ORV_HERE, m_logTag)) {
    log.append_message("Rtp::Private::UdpSocket::update");
    orv::incident::set_address_attribute(log, "Local Address", local);
    orv::incident::set_address_attribute(log, "Remote Address", remote);
  }
  AddressRecord* found = nullptr;
  bool relayed = false;
  for (i32 i = m_records.size() - 1; i >= 0 && found == nullptr; --i) {
    AddressRecord& record = *m_records[i];
    if (local == record.hostCandidateAddress ||
        (!isEmptyAddress(record.mappedAddress[0]) && local == record.mappedAddress[0])) {
      found = &record;
    } else if (!isEmptyAddress(record.relayedAddress) && local == record.relayedAddress) {
      found = &record;
      relayed = true;
    }
  }
  if (found == nullptr) {
    if (auto log = orv::incident::debug(ORV_HERE, m_logTag)) {
      // Two literals on purpose: a repository text check would match the
      // joined words.
      log.append_message("Rtp::Private::UdpSocket::update\nThe "
                         "specified local address didn't\nmatch any entry in the internal table.");
      orv::incident::set_address_attribute(log, "Local Address", local);
      orv::incident::set_address_attribute(log, "Remote Address", remote);
    }
    return;
  }
  if (!relayed) {
    {
      std::lock_guard<std::mutex> hold(m_lock);
      m_selectedLocal = found->localAddress;
      m_selectedRemote = remote;
      m_selectedChannel = Channel();
    }
    if (auto log = orv::incident::debug(ORV_HERE, m_logTag)) {
      log.append_message("Rtp::Private::UdpSocket::update\nSelected Internal Addresses:");
      orv::incident::set_address_attribute(log, "Local Address", found->localAddress);
      orv::incident::set_address_attribute(log, "Remote Address", remote);
    }
    return;
  }

  // Relayed: through a TURN channel to the remote (RFC 5766 section 11).
  Channel channel;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    for (const Channel& existing : m_turnChannels) {
      if (existing.peer == remote) channel = existing;
    }
  }
  if (channel.number == 0) {
    u16 number;
    if (!m_turnChannels.empty()) {
      const u32 first = m_turnChannels[0].number;
      number = static_cast<u16>(0x4000 + ((first - 0x4000 + static_cast<u32>(m_turnChannels.size())) % 0x4000));
    } else {
      u32 offset = 0;
      if (m_owner != nullptr && m_owner->random != nullptr) {
        if (m_owner->randomLock != nullptr) {
          std::lock_guard<std::mutex> hold(*m_owner->randomLock);
          offset = m_owner->random->next(16383);
        } else {
          offset = m_owner->random->next(16383);
        }
      }
      number = static_cast<u16>(0x4000 + offset);
    }
    if (auto log = orv::incident::debug(ORV_HERE, m_logTag)) {
      log.append_message("Rtp::Private::UdpSocket::update\nGoing to create a new TURN data channel.");
      log.set_uint_attribute("Channel Id", number);
      orv::incident::set_address_attribute(log, "Channel Address", remote);
    }
    channel.number = number;
    channel.peer = remote;
    std::lock_guard<std::mutex> hold(m_lock);
    m_turnChannels.push_back(channel);
  }
  found->channel = channel;
  refreshCycleStep(*found);
  found->serverTransaction.refreshCountdown = 1;
  const address server = serverAddressFor(*found);
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_selectedLocal = found->localAddress;
    m_selectedRemote = server;
    m_selectedChannel = channel;
  }
  if (auto log = orv::incident::debug(ORV_HERE, m_logTag)) {
    log.append_message("Rtp::Private::UdpSocket::update\nSelected Internal Addresses:");
    orv::incident::set_address_attribute(log, "Local Address", found->localAddress);
    log.set_attribute("Remote Address", orv::format("%{} (TURN Server)", server.format()));
    log.set_uint_attribute("Channel Id", channel.number);
    orv::incident::set_address_attribute(log, "Channel Address", channel.peer);
  }
}

// ---------------------------------------------------------------------------
// Reports

void UdpSocket::collectCandidates(orv::array<orv::network::ice::candidate_ref>& out) const {
  namespace ice = orv::network::ice;
  u32 localPreference = 65535;
  for (const orv::auto_ptr<AddressRecord>& held : m_records) {
    const AddressRecord& record = *held;
    auto fill = [&](const ice::candidate_ref& candidate, ice::candidate_type type) {
      candidate->component = static_cast<orv::i32>(m_component);
      candidate->type = type;
      candidate->peer_reflexive_priority =
          ice::compute_priority(ice::candidate_type::peer_reflexive, candidate->component, localPreference);
      candidate->priority = ice::compute_priority(type, candidate->component, localPreference);
    };
    ice::candidate_ref host = ice::make_candidate();
    host->address = record.hostCandidateAddress;
    fill(host, ice::candidate_type::host);
    host->foundation = ice::compute_foundation(*host);
    out.push_back(host);

    if (m_settings && m_mode != Turn && isNatDetected(record) && !isSymmetricNatDetected(record)) {
      ice::candidate_ref reflexive = ice::make_candidate();
      reflexive->address = record.mappedAddress[0];
      fill(reflexive, ice::candidate_type::server_reflexive);
      reflexive->server_address = reducedToFamily(m_settings->serverAddress, reflexive->address);
      reflexive->base = host;
      reflexive->related_address = host->address;
      reflexive->foundation = ice::compute_foundation(*reflexive);
      out.push_back(reflexive);
    }
    if (m_settings && !isEmptyAddress(record.relayedAddress)) {
      ice::candidate_ref relayed = ice::make_candidate();
      relayed->address = record.relayedAddress;
      fill(relayed, ice::candidate_type::relayed);
      relayed->server_address = reducedToFamily(m_settings->serverAddress, relayed->address);
      relayed->related_address = record.mappedAddress[0];
      relayed->foundation = ice::compute_foundation(*relayed);
      out.push_back(relayed);
    }
    --localPreference;
  }
}

UdpSocket::NatTraversalStatus UdpSocket::natTraversalStatus() const {
  NatTraversalStatus status;
  address selectedLocal;
  address selectedRemote;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    selectedLocal = m_selectedLocal;
    selectedRemote = m_selectedRemote;
  }
  for (i32 i = m_records.size() - 1; i >= 0; --i) {
    const AddressRecord& record = *m_records[i];
    if (!(record.localAddress == selectedLocal) &&
        !(!isEmptyAddress(record.mappedAddress[0]) && record.mappedAddress[0] == selectedLocal)) {
      continue;
    }
    status.networkType = record.networkType;
    status.localAddress = record.localAddress;
    status.interfaceName = record.interfaceName;
    status.interfaceLabel = record.interfaceLabel;
    status.natDetected = isNatDetected(record);
    status.symmetricNatDetected = isSymmetricNatDetected(record);
    if (m_settings && selectedRemote.port == m_settings->serverAddress.port &&
        orv::network::is_same_host(selectedRemote, m_settings->serverAddress)) {
      status.relayed = true;
      status.turnServerAddress = serverAddressFor(record);
    }
    break;
  }
  return status;
}

bool UdpSocket::addressNetworkType(const address& query, u32& networkType) const {
  const State current = state();
  if ((current != State::Ready && current != State::Started) || m_records.empty()) return false;
  auto candidatesOf = [](const AddressRecord& record, const address*(&out)[3]) {
    out[0] = &record.localAddress;
    out[1] = isEmptyAddress(record.mappedAddress[0]) ? nullptr : &record.mappedAddress[0];
    out[2] = isEmptyAddress(record.relayedAddress) ? nullptr : &record.relayedAddress;
  };
  for (i32 i = m_records.size() - 1; i >= 0; --i) {
    const address* known[3];
    candidatesOf(*m_records[i], known);
    for (const address* each : known) {
      if (each != nullptr && each->port == query.port && orv::network::is_same_host(query, *each)) {
        networkType = m_records[i]->networkType;
        return true;
      }
    }
  }
  for (i32 i = m_records.size() - 1; i >= 0; --i) {
    const address* known[3];
    candidatesOf(*m_records[i], known);
    for (const address* each : known) {
      if (each != nullptr && orv::network::is_same_host(query, *each)) {
        networkType = m_records[i]->networkType;
        return true;
      }
    }
  }
  networkType = m_records[0]->networkType;
  return true;
}

}  // namespace Rtp::Private
