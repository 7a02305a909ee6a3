// The ZRTP protocol machine (RFC 6189 sections 4 to 7): accepting packets,
// the acknowledgements, the peer's Error and Ping, one handler per state,
// Commit contention, the initiator's and the responder's roads, and the
// checks of the peer's hash images, MACs and hvi.
//
// Every hash image the peer reveals must hash to the ones it revealed
// before (H0 from Confirm, H1 from DHPart, H2 from Commit up to the H3 of
// its Hello), and each message MAC is checked as soon as its key is known,
// before anything relies on the message: otherwise a relay could swap a
// DHPart or a Hello and still reach the secure state (RFC 6189 section 9).
#include <cstring>

#include "Rtp_NetworkZrtp.h"
#include "orv_convert.h"
#include "orv_exception.h"
#include "orv_incident.h"
#include "orv_random_fortuna.h"

namespace Rtp::Private {

namespace {

constexpr i32 kErrorMessageBytes = 16;
constexpr i32 kPingMessageBytes = 24;

u32 readU32(const u8* bytes) noexcept {
  return static_cast<u32>(bytes[0]) << 24 | static_cast<u32>(bytes[1]) << 16 | static_cast<u32>(bytes[2]) << 8 |
         bytes[3];
}

bool listHolds(const NetworkZrtp::AlgorithmList& list, u32 code) noexcept {
  for (u32 i = 0; i < list.count; ++i) {
    if (list.entries[i] == code) return true;
  }
  return false;
}

// The codes RFC 6189 section 5.9 lists; the peer's other codes count as a
// software error.
bool isKnownErrorCode(u32 code) noexcept {
  static constexpr u32 kCodes[] = {0x00, 0x10, 0x20, 0x30, 0x40, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56,
                                   0x61, 0x62, 0x63, 0x70, 0x80, 0x90, 0x91, 0xA0, 0xB0, 0x100};
  for (u32 known : kCodes) {
    if (known == code) return true;
  }
  return false;
}

void sha256Of(u8 (&out)[32], const u8 (&in)[32]) {
  orv::hash::sha256::computer_optimized sha;
  sha.put(orv::array_const_ref<u8>(in, 32));
  const auto digest = sha.finish();
  std::memcpy(out, digest.data(), 32);
  sha.reset();
}

void logAlgorithms(orv::incident::hidden::log& log, const NetworkZrtp::Algorithms& chosen) {
  using Z = NetworkZrtp;
  log.set_attribute("Hash", Z::algorithmDisplayName(Z::HashAlgorithm, chosen.hash));
  log.set_attribute("Cipher", Z::algorithmDisplayName(Z::CipherAlgorithm, chosen.cipher));
  log.set_attribute("Authentication", Z::algorithmDisplayName(Z::AuthTagAlgorithm, chosen.authTag));
  log.set_attribute("Key Agreement", Z::algorithmDisplayName(Z::KeyAgreementAlgorithm, chosen.keyAgreement));
  log.set_attribute("Sas Rendering", Z::algorithmDisplayName(Z::SasAlgorithm, chosen.sas));
}

orv::array_const_ref<u8> bytesOf(const u8* data, std::size_t size) {
  return orv::array_const_ref<u8>(data, static_cast<i32>(size));
}

// The message of a whole packet (between the header and the CRC).
orv::array_const_ref<u8> messageOf(const orv::array<u8>& packet) {
  return orv::array_const_ref<u8>(packet.data() + NetworkZrtp::kHeaderBytes,
                                  packet.size() - NetworkZrtp::kHeaderBytes - 4);
}

}  // namespace

// ---- accepting packets and messages ----

bool NetworkZrtp::processIncomingPacket(const u8* data, i32 size) {
  std::unique_lock<std::mutex> lock(m_lock);
  if (m_state != Inactive && m_state != Error) m_packetSeen = true;
  const orv::array_const_ref<u8> datagram(data, size);
  if (!isZrtpDatagram(datagram)) {
    // The stream gets our keys only once we are confirmed, so the network
    // cannot authenticate the responder's media for us: we try it here.
    if (m_state == WaitingForConf2Ack && isImpliedConf2Ack(datagram)) completeAsInitiator();
    return false;
  }
  PacketView view;
  // A wrong CRC or framing: consumed, never answered, never RTP.
  if (!readPacket(datagram, view)) return true;
  m_heldLock = &lock;
  processIncomingMessage(view.sequence, view.ssrc, view.message, view.type);
  m_heldLock = nullptr;
  return true;
}

void NetworkZrtp::processIncomingMessage(u16 sequence, u32 ssrc, orv::array_const_ref<u8> message, u32 type) {
  if (auto log = orv::incident::debug(ORV_HERE, m_logName)) {
    log.append_message("Rtp::Private::NetworkZrtp::processIncomingMessage");
    log.set_attribute("Message", messageTypeName(type));
    log.set_attribute("Seq", orv::to_string(sequence));
    log.set_attribute("Ssrc", orv::to_string(ssrc));
    log.set_attribute("State", stateName(m_state));
  }
  const bool answering = m_state != Inactive && m_state != WaitingForSessionSharedInfo;
  orv::array<u8> answer;
  switch (type) {
    case Hello:
      if (answering) buildBareMessage(answer, HelloAck);
      break;
    case Confirm2:
      // The responder acknowledges the Confirm2 it waits for only once it
      // checked out (RFC 6189 section 5.8): an acknowledged bad Confirm2
      // would take the initiator into the secure state alone.
      if (answering && m_state != WaitingForConfirm2) buildBareMessage(answer, Conf2Ack);
      break;
    case SasRelay:
      if (answering) buildBareMessage(answer, RelayAck);
      break;
    case ErrorMessage:
      // Inactive acknowledges too: an Error there changes nothing (below).
      if (answering || m_state == Inactive) buildBareMessage(answer, ErrorAck);
      break;
    case Ping:
      if (answering && message.size() == kPingMessageBytes) {
        buildPingAckMessage(answer, m_ourHello.zid, message, ssrc);
      }
      break;
    default:
      break;
  }
  if (!answer.empty()) queueMessage(answer.ref());
  if (type == Ping || type == GoClear || type == ClearAck) return;

  if (type == ErrorMessage) {
    if (message.size() != kErrorMessageBytes) return;
    u32 code = readU32(message.data() + 12);
    const bool known = isKnownErrorCode(code);
    if (auto log = orv::incident::debug(ORV_HERE, m_logName)) {
      log.append_message("Rtp::Private::NetworkZrtp::processIncomingMessage");
      orv::string reason;
      if (known) {
        Zrtp::Error::domain().code_text(reason, static_cast<i32>(code));
      } else {
        reason = orv::to_string(code);
      }
      log.set_attribute("Reason", reason);
    }
    if (!known) code = Zrtp::Error::CriticalSoftwareError;
    // An Error carries no MAC: anyone on the path can forge one. Once the
    // keys are in force it must not tear the call's security down, and
    // before a run there is nothing to end.
    if (m_state == Inactive || isConfirmedState(m_state)) return;
    enterErrorState(code, "Received Error packet from the peer.", ORV_HERE);
    return;
  }
  dispatchIncomingMessage(message, type);
}

bool NetworkZrtp::isConfirmedState(u32 state) noexcept {
  return state == Confirmed1 || state == Confirmed2;
}

void NetworkZrtp::dispatchIncomingMessage(orv::array_const_ref<u8> message, u32 type) {
  switch (m_state) {
    case Error:
      processIncomingMessageWhileError(message, type);
      break;
    case WaitingForHelloOrHelloAck:
      processIncomingMessageWhileWaitingForHelloOrHelloAck(message, type);
      break;
    case WaitingForHello:
      processIncomingMessageWhileWaitingForHello(message, type);
      break;
    case WaitingForHelloAckOrCommit:
      processIncomingMessageWhileWaitingForHelloAckOrCommit(message, type);
      break;
    case WaitingForCommitOrDhPart1:
      processIncomingMessageWhileWaitingForCommitOrDhPart1(message, type);
      break;
    case WaitingForDhPart1:
      processIncomingMessageWhileWaitingForDhPart1(message, type);
      break;
    case WaitingForConfirm1:
      processIncomingMessageWhileWaitingForConfirm1(message, type);
      break;
    case WaitingForCommitOrConfirm1:
      processIncomingMessageWhileWaitingForCommitOrConfirm1(message, type);
      break;
    case WaitingForConf2Ack:
      processIncomingMessageWhileWaitingForConf2Ack(message, type);
      break;
    case Confirmed1:
    case Confirmed2:
      processIncomingMessageWhileConfirmed(message, type);
      break;
    case WaitingForDhPart2:
      processIncomingMessageWhileWaitingForDhPart2(message, type);
      break;
    case WaitingForConfirm2:
      processIncomingMessageWhileWaitingForConfirm2(message, type);
      break;
    default:  // Inactive, WaitingForSessionSharedInfo: nothing to act on
      break;
  }
}

void NetworkZrtp::logHandler(const char* name) {
  if (auto log = orv::incident::debug(ORV_HERE, m_logName)) log.append_message(name);
}

// ---- one handler per state ----

void NetworkZrtp::processIncomingMessageWhileError(orv::array_const_ref<u8>, u32 type) {
  logHandler("Rtp::Private::NetworkZrtp::processIncomingMessageWhileError");
  if (type == ErrorAck) removePackets(ErrorMessage);
}

void NetworkZrtp::processIncomingMessageWhileWaitingForHelloOrHelloAck(orv::array_const_ref<u8> message, u32 type) {
  logHandler("Rtp::Private::NetworkZrtp::processIncomingMessageWhileWaitingForHelloOrHelloAck");
  if (type == HelloAck) {
    removePackets(Hello);
    setState(WaitingForHello);
  } else if (type == Hello && processIncomingHelloMessage(message)) {
    if (m_startMode == 1) sendHello();
    setState(WaitingForHelloAckOrCommit);
  }
}

void NetworkZrtp::processIncomingMessageWhileWaitingForHello(orv::array_const_ref<u8> message, u32 type) {
  logHandler("Rtp::Private::NetworkZrtp::processIncomingMessageWhileWaitingForHello");
  if (type == Hello && processIncomingHelloMessage(message)) startKeyExchange();
}

void NetworkZrtp::processIncomingMessageWhileWaitingForHelloAckOrCommit(orv::array_const_ref<u8> message, u32 type) {
  logHandler("Rtp::Private::NetworkZrtp::processIncomingMessageWhileWaitingForHelloAckOrCommit");
  if (type == HelloAck) {
    removePackets(Hello);
    startKeyExchange();
  } else if (type == Commit) {
    // The peer's Commit acknowledges our Hello; ours goes out too, and the
    // contention settles which one counts.
    removePackets(Hello);
    startKeyExchange();
    if (m_state == WaitingForCommitOrDhPart1 || m_state == WaitingForCommitOrConfirm1) {
      dispatchIncomingMessage(message, type);
    }
  }
}

void NetworkZrtp::processIncomingMessageWhileWaitingForCommitOrDhPart1(orv::array_const_ref<u8> message, u32 type) {
  logHandler("Rtp::Private::NetworkZrtp::processIncomingMessageWhileWaitingForCommitOrDhPart1");
  if (type == Commit) {
    processIncomingCommitMessage(message);
  } else if (type == DhPart1) {
    removePackets(Commit);
    processIncomingDhPart1Message(message);
  }
}

void NetworkZrtp::processIncomingMessageWhileWaitingForDhPart1(orv::array_const_ref<u8> message, u32 type) {
  logHandler("Rtp::Private::NetworkZrtp::processIncomingMessageWhileWaitingForDhPart1");
  if (type == DhPart1) {
    removePackets(Commit);
    processIncomingDhPart1Message(message);
  }
}

void NetworkZrtp::processIncomingMessageWhileWaitingForConfirm1(orv::array_const_ref<u8> message, u32 type) {
  logHandler("Rtp::Private::NetworkZrtp::processIncomingMessageWhileWaitingForConfirm1");
  if (type == Confirm1) {
    removePackets(DhPart2);
    processIncomingConfirm1Message(message);
  }
}

void NetworkZrtp::processIncomingMessageWhileWaitingForCommitOrConfirm1(orv::array_const_ref<u8> message, u32 type) {
  logHandler("Rtp::Private::NetworkZrtp::processIncomingMessageWhileWaitingForCommitOrConfirm1");
  if (type == Commit) {
    if (equalBytes(message, m_peer.commitBody.ref())) return;  // a repetition
    processIncomingCommitMessage(message);
  } else if (type == Confirm1) {
    removePackets(Commit);
    if (calculateKeysUnlocked(true)) processIncomingConfirm1Message(message);
  }
}

void NetworkZrtp::processIncomingMessageWhileWaitingForConf2Ack(orv::array_const_ref<u8>, u32 type) {
  logHandler("Rtp::Private::NetworkZrtp::processIncomingMessageWhileWaitingForConf2Ack");
  if (type == Conf2Ack) completeAsInitiator();
}

void NetworkZrtp::processIncomingMessageWhileConfirmed(orv::array_const_ref<u8> message, u32 type) {
  logHandler(m_state == Confirmed1 ? "Rtp::Private::NetworkZrtp::processIncomingMessageWhileConfirmed1"
                                   : "Rtp::Private::NetworkZrtp::processIncomingMessageWhileConfirmed2");
  if (type == SasRelay) processIncomingSasRelayMessage(message);
}

void NetworkZrtp::processIncomingMessageWhileWaitingForDhPart2(orv::array_const_ref<u8> message, u32 type) {
  logHandler("Rtp::Private::NetworkZrtp::processIncomingMessageWhileWaitingForDhPart2");
  if (type == Commit) {
    // The initiator repeats its Commit: our DHPart1 was lost.
    m_timing.queueOnce(m_pendingDhPart.bytes.ref());
  } else if (type == DhPart2) {
    processIncomingDhPart2Message(message);
  }
}

void NetworkZrtp::processIncomingMessageWhileWaitingForConfirm2(orv::array_const_ref<u8> message, u32 type) {
  logHandler("Rtp::Private::NetworkZrtp::processIncomingMessageWhileWaitingForConfirm2");
  const bool dhMode = isDhMode(m_algorithms.keyAgreement);
  if (type == DhPart2 || (type == Commit && !dhMode)) {
    // The initiator repeats: our Confirm1 was lost.
    m_timing.queueOnce(m_confirm1Packet.ref());
  } else if (type == Confirm2) {
    if (!takePeerConfirm(message)) return;
    orv::array<u8> ack;
    buildBareMessage(ack, Conf2Ack);
    queueMessage(ack.ref());
    setState(Confirmed2);
    finishKeyExchange(false);
  }
}

void NetworkZrtp::srtpPacketAuthenticated() {
  std::unique_lock<std::mutex> lock(m_lock);
  // Media under the new keys proves the peer took our Confirm2.
  if (m_state == WaitingForConf2Ack) completeAsInitiator();
}

bool NetworkZrtp::isImpliedConf2Ack(orv::array_const_ref<u8> datagram) {
  // RFC 3550 section 5.1: the header, its CSRCs and extension, then payload.
  if (!m_keys || datagram.size() < 12 || (datagram[0] >> 6) != 2) return false;
  i32 offset = 12 + 4 * (datagram[0] & 0x0F);
  if ((datagram[0] & 0x10) != 0) {
    if (datagram.size() < offset + 4) return false;
    offset += 4 + 4 * (datagram[offset + 2] << 8 | datagram[offset + 3]);
  }
  if (offset >= datagram.size()) return false;
  const u16 sequence = static_cast<u16>(datagram[2] << 8 | datagram[3]);
  const u32 ssrc = static_cast<u32>(datagram[8]) << 24 | static_cast<u32>(datagram[9]) << 16 |
                   static_cast<u32>(datagram[10]) << 8 | datagram[11];
  try {
    // A session of its own, dropped after the trial: the stream's session
    // starts with the keys once they are installed.
    NetworkSrtp trial(m_logName, std::make_unique<NetworkSrtp::Keys>(*m_keys), m_owner->ignoreRfc7714Errata4938);
    orv::array<u8> payload(orv::array_const_ref<u8>(datagram.data() + offset, datagram.size() - offset));
    return trial.unprotectRtp(payload, sequence, ssrc, datagram) == NetworkSrtp::Ok;
  } catch (const orv::exception&) {
    return false;
  }
}

void NetworkZrtp::completeAsInitiator() {
  removePackets(Confirm2);
  setState(Confirmed1);
  finishKeyExchange(true);
}

// ---- Hello and Commit ----

bool NetworkZrtp::processIncomingHelloMessage(orv::array_const_ref<u8> message) {
  HelloRecord hello;
  u32 code = parseHelloMessage(hello, message, freeswitchCompatibility());
  if (code == kDropSilently) return false;  // a later version: keep waiting
  if (code != 0) {
    removePackets(Hello);
    reportError(code);
    return false;
  }
  if (auto log = orv::incident::debug(ORV_HERE, m_logName)) {
    log.append_message("Rtp::Private::NetworkZrtp::processIncomingHelloMessage");
    log.append_message("\nReceived HELLO packet.");
    log.set_attribute("Signature Capable", hello.flagS != 0 ? "Yes" : "No");
    log.set_attribute("Man in the Middle", hello.flagM != 0 ? "Yes" : "No");
    log.set_attribute("Passive", hello.flagP != 0 ? "Yes" : "No");
  }
  if (std::memcmp(hello.zid, m_ourHello.zid, sizeof hello.zid) == 0) {
    removePackets(Hello);
    reportError(Zrtp::Error::EqualZidsInHello);
    return false;
  }
  m_peer.hello = hello;
  m_peer.helloBody = orv::array<u8>(message);
  std::memcpy(m_peerH3, hello.hashImage, sizeof m_peerH3);
  m_peerImages = 1u << 3;
  code = checkPeerZrtpHash();
  if (code != 0) {
    removePackets(Hello);
    reportError(code);
    return false;
  }
  loadPeerCacheEntry();
  if (m_algorithms.keyAgreement != Mult) {
    negotiateAlgorithms(code);
    if (code != 0) {
      removePackets(Hello);
      reportError(code);
      return false;
    }
  }
  return true;
}

void NetworkZrtp::processIncomingCommitMessage(orv::array_const_ref<u8> message) {
  CommitRecord commit;
  if (!parseCommitMessage(commit, message)) {
    removePackets(Commit);
    reportError(Zrtp::Error::MalformedPacket);
    return;
  }
  const u32 ours = m_algorithms.keyAgreement;
  const u32 theirs = commit.keyAgreement;
  if (ours != theirs && (ours == Mult || theirs == Mult)) {
    removePackets(Commit);
    reportError(Zrtp::Error::CriticalSoftwareError);
    return;
  }
  m_peer.commit = commit;
  m_peer.commitBody = orv::array<u8>(message);

  bool initiator = false;
  if (isDhMode(ours) && theirs == Prsh) {
    initiator = true;
  } else if (ours == Prsh && isDhMode(theirs)) {
    initiator = false;
  } else if (ours == Prsh && theirs == Prsh && (m_ourHello.flagM != 0) != (m_peer.hello.flagM != 0)) {
    initiator = m_peer.hello.flagM != 0;
  } else if (!isDhMode(ours)) {
    initiator = compare16(m_ourNonce, commit.nonce) > 0;
  } else {
    initiator = compare32(m_ourHvi, commit.hvi) > 0;
  }
  if (initiator) {
    if (auto log = orv::incident::debug(ORV_HERE, m_logName)) {
      log.append_message("Rtp::Private::NetworkZrtp::processIncomingCommitMessage");
      log.append_message("\nWe are the Initiator.\nNegotiated Algorithms:");
      logAlgorithms(log, m_algorithms);
    }
    setState(isDhMode(ours) ? WaitingForDhPart1 : WaitingForCommitOrConfirm1);
    return;
  }
  if (auto log = orv::incident::debug(ORV_HERE, m_logName)) {
    log.append_message("Rtp::Private::NetworkZrtp::processIncomingCommitMessage");
    log.append_message("\nWe are the Responder.");
  }
  removePackets(Commit);
  proceedAsTheResponder();
}

// ---- the responder's road ----

void NetworkZrtp::proceedAsTheResponder() {
  const CommitRecord& commit = m_peer.commit;
  // Only what our Hello offered may be adopted: a Commit naming anything
  // else (an algorithm we cannot run, or one the settings disabled) is
  // refused with the code of its category.
  struct Offered {
    const AlgorithmList& list;
    u32 code;
    u32 error;
  };
  const Offered offered[] = {
      {m_ourHello.hashes, commit.hash, Zrtp::Error::HashTypeNotSupported},
      {m_ourHello.ciphers, commit.cipher, Zrtp::Error::CipherTypeNotSupported},
      {m_ourHello.authTags, commit.authTag, Zrtp::Error::SrtpAuthenticationNotSupported},
      {m_ourHello.keyAgreements, commit.keyAgreement, Zrtp::Error::PublicKeyExchangeNotSupported},
      {m_ourHello.sases, commit.sas, Zrtp::Error::SasRenderingSchemeNotSupported},
  };
  for (const Offered& entry : offered) {
    if (!listHolds(entry.list, entry.code)) {
      reportError(entry.error);
      return;
    }
  }
  m_algorithms = Algorithms{commit.hash, commit.cipher, commit.authTag, commit.keyAgreement, commit.sas};
  if (auto log = orv::incident::debug(ORV_HERE, m_logName)) {
    log.append_message("Rtp::Private::NetworkZrtp::proceedAsTheResponder");
    log.append_message("\nNegotiated Algorithms:");
    logAlgorithms(log, m_algorithms);
  }
  std::memcpy(m_peer.h2, commit.hashImage, sizeof m_peer.h2);
  m_peerImages |= 1u << 2;
  if (!verifyPeerHashChain()) {
    reportError(Zrtp::Error::CriticalSoftwareError);
    return;
  }

  const u32 keyAgreement = m_algorithms.keyAgreement;
  if (keyAgreement == Prsh) {
    orv::array<u8> key;
    if (!matchPresharedKeyId(key, commit.keyId)) {
      if (auto log = orv::incident::debug(ORV_HERE, m_logName)) {
        log.append_message("Rtp::Private::NetworkZrtp::proceedAsTheResponder");
        log.append_message("\nShared secret cache mismatch.\nProceeding with a DH key exchange.");
      }
      m_cacheEntry.flags &= ~static_cast<u32>(Bridge::Zrtp::CacheEntry::Rs1Valid | Bridge::Zrtp::CacheEntry::SasVerified);
      u32 code = 0;
      negotiateAlgorithms(code);
      if (code != 0) {
        reportError(code);
      } else {
        startKeyExchange();
      }
      return;
    }
    m_presharedKey = std::move(key);
  }
  if (keyAgreement == Prsh || keyAgreement == Mult) {
    // No exponentiation here: the calculation is quick and keeps the lock.
    u32 code = 0;
    calculateKeysAndUpdateCacheEntry(code, false);
    if (code != 0) {
      reportError(code);
      return;
    }
    orv::array<u8> packet;
    buildConfirmPacket(packet, nextSequence(), ourSsrc(), Confirm1);
    m_confirm1Packet = packet;
    m_timing.queueOnce(packet.ref());
    setState(WaitingForConfirm2);
    return;
  }

  if ((keyAgreement == EC38 || keyAgreement == EC52) && m_algorithms.hash != S384 && m_algorithms.hash != N384) {
    reportError(Zrtp::Error::HashTypeNotSupported);
    return;
  }
  if (!ensureKeyPairUnlocked()) return;
  DhPartRecord part;
  fillOurDhPart(part, "Responder");
  Hash_HMAC_SHA256 mac(bytesOf(m_hashChain[0], 32));
  orv::array<u8> packet;
  writeDhPart1(packet, nextSequence(), ourSsrc(), part, mac);
  m_ourDhPartBody = orv::array<u8>(messageOf(packet));
  m_pendingDhPart = m_timing.makeRecord(DhPart1, packet.ref(), ZrtpPacketTiming::GiveUp::Nothing);
  m_timing.queueOnce(packet.ref());
  setState(WaitingForDhPart2);
}

void NetworkZrtp::fillOurDhPart(DhPartRecord& part, const char* role) {
  std::memcpy(part.hashImage, m_hashChain[1], 32);
  calculateSecretIds(part.rs1Id, part.rs2Id, part.auxSecretId, part.pbxSecretId, role, m_hashChain[3]);
  part.publicValueLength = static_cast<u32>(m_ourPublicValue.size());
  std::memcpy(part.publicValue, m_ourPublicValue.data(), static_cast<std::size_t>(m_ourPublicValue.size()));
}

// ---- the initiator's road ----

void NetworkZrtp::startKeyExchange() {
  if (auto log = orv::incident::debug(ORV_HERE, m_logName)) {
    log.append_message("Rtp::Private::NetworkZrtp::startKeyExchange");
    logAlgorithms(log, m_algorithms);
  }
  {
    std::lock_guard<RankedMutex> hold(m_owner->stream->lock);
    SecurityStatus& security = m_owner->stream->security;
    security.reset();
    security.state = 1;
    security.kind = SecurityKind::Zrtp;
    std::memcpy(security.zrtp.peerZid, m_peer.hello.zid, sizeof security.zrtp.peerZid);
  }
  removePackets(Commit);

  CommitRecord commit;
  std::memcpy(commit.hashImage, m_hashChain[2], 32);
  std::memcpy(commit.zid, m_ourHello.zid, 12);
  commit.hash = m_algorithms.hash;
  commit.cipher = m_algorithms.cipher;
  commit.authTag = m_algorithms.authTag;
  commit.keyAgreement = m_algorithms.keyAgreement;
  commit.sas = m_algorithms.sas;
  Hash_HMAC_SHA256 mac(bytesOf(m_hashChain[1], 32));
  orv::array<u8> packet;

  const u32 keyAgreement = m_algorithms.keyAgreement;
  if (keyAgreement == Mult || keyAgreement == Prsh) {
    if (keyAgreement == Prsh) {
      std::unique_ptr<Hash> hash = createHash(m_algorithms.hash);
      if (!hash) {
        reportError(Zrtp::Error::HashTypeNotSupported);
        return;
      }
      const u32 flags = m_cacheEntry.flags;
      const bool withPbx = (flags & Bridge::Zrtp::CacheEntry::PbxValid) != 0 &&
                           (flags & Bridge::Zrtp::CacheEntry::PbxTrusted) != 0;
      calculatePresharedKey(m_presharedKey, *hash, (flags & Bridge::Zrtp::CacheEntry::AuxValid) != 0, withPbx);
      calculateKeyId(commit.keyId, m_presharedKey.ref());
    }
    orv::random::fill(orv::array_ref<u8>(m_ourNonce, 16));
    std::memcpy(commit.nonce, m_ourNonce, 16);
    m_ourCommitBody.clear();
    buildCommitMessage(m_ourCommitBody, commit, mac);
    buildOutgoingPacket(packet, m_ourCommitBody.ref());
    m_timing.keep(Commit, packet.ref(), false, ZrtpPacketTiming::GiveUp::CommitNotAnswered);
    setState(WaitingForCommitOrConfirm1);
    return;
  }

  if (!ensureKeyPairUnlocked()) return;
  const u16 commitSequence = nextSequence();
  const u16 dhPartSequence = nextSequence();
  const u32 ssrc = ourSsrc();
  DhPartRecord part;
  fillOurDhPart(part, "Initiator");
  Hash_HMAC_SHA256 dhPartMac(bytesOf(m_hashChain[0], 32));
  orv::array<u8> dhPart;
  writeDhPart2(dhPart, dhPartSequence, ssrc, part, dhPartMac);
  m_ourDhPartBody = orv::array<u8>(messageOf(dhPart));
  m_pendingDhPart = m_timing.makeRecord(DhPart2, dhPart.ref(), ZrtpPacketTiming::GiveUp::CommitNotAnswered);
  computeHvi(m_ourHvi, m_algorithms.hash, m_ourDhPartBody.ref(), m_peer.helloBody.ref());
  std::memcpy(commit.hvi, m_ourHvi, 32);
  m_ourCommitBody.clear();
  buildCommitMessage(m_ourCommitBody, commit, mac);
  buildPacket(packet, commitSequence, ssrc, m_ourCommitBody.ref());
  m_timing.keep(Commit, packet.ref(), false, ZrtpPacketTiming::GiveUp::CommitNotAnswered);
  setState(WaitingForCommitOrDhPart1);
}

// ---- the middle of the roads ----

void NetworkZrtp::processIncomingDhPart1Message(orv::array_const_ref<u8> message) {
  const u32 code = parseDhPartMessage(m_peer.dhPart, message, m_algorithms.keyAgreement);
  if (code != 0) {
    reportError(code);
    return;
  }
  m_peer.dhPartBody = orv::array<u8>(message);
  std::memcpy(m_peer.h1, m_peer.dhPart.hashImage, sizeof m_peer.h1);
  m_peerImages |= 1u << 1;
  // H1 gives H2: the responder's Hello MAC (and its Commit's, if it sent
  // one) can be checked now, before any key is derived from this DHPart.
  if (!verifyPeerHashChain()) {
    reportError(Zrtp::Error::CriticalSoftwareError);
    return;
  }
  if (!calculateKeysUnlocked(true)) return;
  m_timing.keep(std::move(m_pendingDhPart));
  m_pendingDhPart = ZrtpPacketTiming::Record();
  setState(WaitingForConfirm1);
}

void NetworkZrtp::processIncomingDhPart2Message(orv::array_const_ref<u8> message) {
  const u32 code = parseDhPartMessage(m_peer.dhPart, message, m_algorithms.keyAgreement);
  if (code != 0) {
    reportError(code);
    return;
  }
  std::memcpy(m_peer.h1, m_peer.dhPart.hashImage, sizeof m_peer.h1);
  m_peerImages |= 1u << 1;
  if (!verifyPeerHashChain()) {
    reportError(Zrtp::Error::CriticalSoftwareError);
    return;
  }
  m_peer.dhPartBody = orv::array<u8>(message);
  if (!verifyCommitHvi()) {
    reportError(Zrtp::Error::BadHvi);
    return;
  }
  if (!calculateKeysUnlocked(false)) return;
  orv::array<u8> packet;
  buildConfirmPacket(packet, nextSequence(), ourSsrc(), Confirm1);
  m_confirm1Packet = packet;
  m_timing.queueOnce(packet.ref());
  setState(WaitingForConfirm2);
}

bool NetworkZrtp::takePeerConfirm(orv::array_const_ref<u8> message) {
  const u32 code = parseIncomingConfirmMessage(message);
  if (code != 0) {
    reportError(code);
    return false;
  }
  m_peerImages |= 1u << 0;
  if (!verifyPeerHashChain()) {
    reportError(Zrtp::Error::CriticalSoftwareError);
    return false;
  }
  return true;
}

void NetworkZrtp::processIncomingConfirm1Message(orv::array_const_ref<u8> message) {
  if (!takePeerConfirm(message)) return;
  orv::array<u8> packet;
  buildConfirmPacket(packet, nextSequence(), ourSsrc(), Confirm2);
  m_timing.keep(Confirm2, packet.ref(), false, ZrtpPacketTiming::GiveUp::CommitNotAnswered);
  setState(WaitingForConf2Ack);
}

bool NetworkZrtp::calculateKeysUnlocked(bool initiator) {
  const u32 before = m_state;
  u32 code = 0;
  if (auto log = orv::incident::debug(ORV_HERE, m_logName)) log.append_message("\nCalculating keys...");
  if (m_heldLock != nullptr) m_heldLock->unlock();
  calculateKeysAndUpdateCacheEntry(code, initiator);
  if (m_heldLock != nullptr) m_heldLock->lock();
  if (auto log = orv::incident::debug(ORV_HERE, m_logName)) log.append_message("\nFinished calculating keys.");
  if (m_state != before) return false;
  if (code != 0) {
    reportError(code);
    return false;
  }
  return true;
}

bool NetworkZrtp::ensureKeyPairUnlocked() {
  const u32 keyAgreement = m_algorithms.keyAgreement;
  const u32 keyLength = cipherKeyLength(m_algorithms.cipher);
  if (!m_ourPublicValue.empty() && m_keyPairAgreement == keyAgreement && m_keyPairKeyLength == keyLength) {
    return true;
  }
  const u32 before = m_state;
  const u32 cipher = m_algorithms.cipher;
  orv::array<u8> secretValue, publicValue;
  if (auto log = orv::incident::debug(ORV_HERE, m_logName)) {
    log.append_message("\nCalculating private & public values...");
  }
  if (m_heldLock != nullptr) m_heldLock->unlock();
  generateKeyPair(secretValue, publicValue, keyAgreement, cipher);
  if (m_heldLock != nullptr) m_heldLock->lock();
  if (auto log = orv::incident::debug(ORV_HERE, m_logName)) {
    log.append_message("\nFinished calculating private & public values.");
  }
  if (m_state != before) return false;
  m_ourSecretValue = std::move(secretValue);
  m_ourPublicValue = std::move(publicValue);
  m_keyPairAgreement = keyAgreement;
  m_keyPairKeyLength = keyLength;
  return true;
}

// ---- checks ----

bool NetworkZrtp::verifyPeerHashChain() {
  // Hash up from the lowest image revealed, checking each one revealed on
  // the way; then the MACs whose keys are now known.
  const u8* revealed[4] = {m_peer.h0, m_peer.h1, m_peer.h2, m_peerH3};
  int lowest = 3;
  for (int level = 0; level < 3; ++level) {
    if ((m_peerImages & (1u << level)) != 0) {
      lowest = level;
      break;
    }
  }
  u8 images[4][32] = {};
  std::memcpy(images[lowest], revealed[lowest], 32);
  bool linked = true;
  for (int level = lowest + 1; level < 4; ++level) {
    sha256Of(images[level], images[level - 1]);
    if ((m_peerImages & (1u << level)) != 0) {
      linked = equalBytes(bytesOf(images[level], 32), bytesOf(revealed[level], 32)) && linked;
    }
  }
  if (auto log = orv::incident::debug(ORV_HERE, m_logName)) {
    log.append_message("Rtp::Private::NetworkZrtp::verifyPeerHashChain");
    log.append_message("\nHash image chain verification");
    log.set_attribute("Result", linked ? "PASSED" : "FAILED");
  }
  bool ok = linked;
  if (ok && lowest <= 2 && !m_helloMacChecked) {
    std::memcpy(m_peer.h2, images[2], 32);
    ok = verifyHelloMac();
    m_helloMacChecked = ok;
  }
  if (ok && lowest <= 1 && !m_commitMacChecked && !m_peer.commitBody.empty()) {
    std::memcpy(m_peer.h1, images[1], 32);
    ok = verifyCommitMac();
    m_commitMacChecked = ok;
  }
  if (ok && lowest == 0 && !m_dhPartMacChecked && !m_peer.dhPartBody.empty()) {
    ok = verifyDhPartMac();
    m_dhPartMacChecked = ok;
  }
  orv::hidden::wipe(images, sizeof images);
  return ok;
}

namespace {
void logCheck(const orv::string& tag, const char* method, const char* name, bool passed) {
  if (auto log = orv::incident::debug(ORV_HERE, tag)) {
    log.append_message(method);
    log.append_message("\n");
    log.append_message(name);
    log.set_attribute("Result", passed ? "PASSED" : "FAILED");
  }
}
}  // namespace

bool NetworkZrtp::verifyHelloMac() {
  const bool passed = messageMacMatches(m_peer.helloBody.ref(), m_peer.h2);
  logCheck(m_logName, "Rtp::Private::NetworkZrtp::verifyHelloMac", "Hello MAC verification", passed);
  return passed;
}

bool NetworkZrtp::verifyCommitMac() {
  const bool passed = messageMacMatches(m_peer.commitBody.ref(), m_peer.h1);
  logCheck(m_logName, "Rtp::Private::NetworkZrtp::verifyCommitMac", "Commit MAC verification", passed);
  return passed;
}

bool NetworkZrtp::verifyCommitHvi() {
  u8 hvi[32];
  computeHvi(hvi, m_algorithms.hash, m_peer.dhPartBody.ref(), m_ourHelloBody.ref());
  const bool passed = equalBytes(bytesOf(hvi, 32), bytesOf(m_peer.commit.hvi, 32));
  logCheck(m_logName, "Rtp::Private::NetworkZrtp::verifyCommitHvi", "Commit HVI verification", passed);
  return passed;
}

bool NetworkZrtp::verifyDhPartMac() {
  const bool passed = messageMacMatches(m_peer.dhPartBody.ref(), m_peer.h0);
  logCheck(m_logName, "Rtp::Private::NetworkZrtp::verifyDhPartMac", "DHPart MAC verification", passed);
  return passed;
}

// ---- SASrelay ----

void NetworkZrtp::processIncomingSasRelayMessage(orv::array_const_ref<u8> message) {
  if (m_peer.hello.flagM == 0) {
    if (auto log = orv::incident::debug(ORV_HERE, m_logName)) {
      log.append_message("Rtp::Private::NetworkZrtp::processIncomingSasRelayMessage");
      log.append_message("\nIgnored SasRelay message from a peer without the Man in the Middle flag set.");
    }
    return;
  }
  if (m_algorithms.keyAgreement == Mult) {
    if (auto log = orv::incident::debug(ORV_HERE, m_logName)) {
      log.append_message("Rtp::Private::NetworkZrtp::processIncomingSasRelayMessage");
      log.append_message("\nIgnored SasRelay message received on a secondary media stream.");
    }
    return;
  }
  if (m_sasRelayHandled) return;
  SasRelayRecord relay;
  if (parseIncomingSasRelay(relay, message) != 0) return;
  m_sasRelayHandled = true;
  m_algorithms.sas = relay.sasType;
  m_peer.confirmFlags = static_cast<u8>((m_peer.confirmFlags & FlagE) | (relay.flags & (FlagV | FlagA | FlagD)));
  if (relay.hasSasValue) m_sasValue = relay.sasValue;
  orv::string text;
  renderSas(text);
  std::lock_guard<RankedMutex> hold(m_owner->stream->lock);
  ZrtpSecurityStatus& status = m_owner->stream->security.zrtp;
  status.cacheFlags = m_cacheEntry.flags;
  status.endToEndSas.present = true;
  status.endToEndSas.text = std::move(text);
  status.endToEndSas.verified = (relay.flags & FlagV) != 0;
  status.endToEndSas.disclosure = (relay.flags & FlagD) != 0;
}

}  // namespace Rtp::Private
