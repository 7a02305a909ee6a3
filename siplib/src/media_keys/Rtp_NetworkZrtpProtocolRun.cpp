// The frame of a ZRTP run: reset and start (with the wait of a Multistream
// part for the session key of the session's first stream), the 50 ms tick
// that sends, repeats and gives up, the protocol timeout, errors sent to the
// peer and recorded, and the owner's state notifications.
#include <cstring>

#include "Rtp_NetworkZrtp.h"
#include "orv_convert.h"
#include "orv_incident.h"
#include "orv_random_fortuna.h"

namespace Rtp::Private {

namespace {

constexpr const char* kStateNames[] = {"Inactive",
                                       "Error",
                                       "WaitingForSessionSharedInfo",
                                       "WaitingForHelloOrHelloAck",
                                       "WaitingForHello",
                                       "WaitingForHelloAckOrCommit",
                                       "WaitingForCommitOrDhPart1",
                                       "WaitingForDhPart1",
                                       "WaitingForConfirm1",
                                       "WaitingForCommitOrConfirm1",
                                       "WaitingForConf2Ack",
                                       "Confirmed1",
                                       "WaitingForDhPart2",
                                       "WaitingForConfirm2",
                                       "Confirmed2"};

bool isConfirmed(u32 state) noexcept {
  return state == NetworkZrtp::Confirmed1 || state == NetworkZrtp::Confirmed2;
}

// The hexadecimal of at most the first 32 bytes, then "...".
orv::string packetPreview(orv::array_const_ref<u8> packet) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  orv::string out;
  const i32 shown = packet.size() < 32 ? packet.size() : 32;
  for (i32 i = 0; i < shown; ++i) {
    const char pair[2] = {kDigits[packet[i] >> 4], kDigits[packet[i] & 15]};
    out.append(orv::string_const_ref(pair, 2));
  }
  out.append("...");
  return out;
}

}  // namespace

const char* NetworkZrtp::stateName(u32 state) noexcept {
  return state < std::size(kStateNames) ? kStateNames[state] : "!!!";
}

void NetworkZrtp::reset() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_state = Inactive;
  m_errors = orv::error_stack();
  resetKeyAgreement();
  resetProtocol();
}

void NetworkZrtp::resetProtocol() {
  m_startMode = 0;
  m_acknowledgedState = Inactive;
  m_stateNotifier.cancel();
  m_stateChanged = nullptr;
  u8 counter[4];
  orv::random::fill(orv::array_ref<u8>(counter, 4));
  std::memcpy(&m_sequence, counter, 4);
  m_timing.clear();
  m_timing.setRetransmissionLimit(m_retransmissionLimit);
  m_pendingDhPart = ZrtpPacketTiming::Record();
  m_confirm1Packet.clear();
  m_tickNotifier.cancel_all();
  m_ticking = false;
  m_packetSeen = false;
  m_protocolTimeout[1] = m_protocolTimeout[0];
  // Until a negotiation runs, the first of each of our lists: a secondary
  // stream's part is thereby a Multistream part from the start.
  const HelloRecord& ours = m_ourHello;
  m_algorithms.hash = ours.hashes.count > 0 ? ours.hashes.entries[0] : 0;
  m_algorithms.cipher = ours.ciphers.count > 0 ? ours.ciphers.entries[0] : 0;
  m_algorithms.authTag = ours.authTags.count > 0 ? ours.authTags.entries[0] : 0;
  m_algorithms.keyAgreement = ours.keyAgreements.count > 0 ? ours.keyAgreements.entries[0] : 0;
  m_algorithms.sas = ours.sases.count > 0 ? ours.sases.entries[0] : 0;
  m_peerImages = 0;
  orv::hidden::wipe(m_peerH3, sizeof m_peerH3);
  m_helloMacChecked = m_commitMacChecked = m_dhPartMacChecked = false;
  if (m_subscribed && m_link.notifier) m_link.notifier->cancel();
  m_subscribed = false;
}

void NetworkZrtp::start(u32 startMode) {
  if (auto log = orv::incident::debug(ORV_HERE, m_logName)) {
    log.append_message("Rtp::Private::NetworkZrtp::start");
    log.set_attribute("Start Mode", startMode == 0 ? "0" : "1");
  }
  std::lock_guard<std::mutex> guard(m_lock);
  m_startMode = startMode;
  if (m_algorithms.keyAgreement == Mult && m_link.record != nullptr && !m_link.record->isComplete()) {
    // Wait for the session's first stream to publish its session key.
    m_link.notifier->cancel();
    m_link.notifier->set_pending(orv::make_fun_message(ORV_HERE, [this] { sessionSharedInfoChanged(); }));
    m_subscribed = true;
    setState(WaitingForSessionSharedInfo);
    return;
  }
  startNow();
}

void NetworkZrtp::sessionSharedInfoChanged() {
  if (auto log = orv::incident::debug(ORV_HERE, m_logName)) {
    log.append_message("Rtp::Private::NetworkZrtp::sessionSharedInfoChanged");
  }
  std::lock_guard<std::mutex> guard(m_lock);
  m_subscribed = false;
  // A record published again after this part started changes nothing.
  if (m_state == WaitingForSessionSharedInfo) startNow();
}

void NetworkZrtp::startNow() {
  if (auto log = orv::incident::debug(ORV_HERE, m_logName)) log.append_message("Rtp::Private::NetworkZrtp::startNow");
  if (m_algorithms.keyAgreement == Mult) {
    const ZrtpSessionRecord* record = m_link.record;
    if (record == nullptr || !record->isComplete()) {
      enterErrorState(Zrtp::Error::CriticalSoftwareError, {}, ORV_HERE);
      return;
    }
    m_sharedSessionKey = record->bytes;
    m_algorithms.hash = record->hash;
    m_algorithms.cipher = record->cipher;
    m_algorithms.authTag = record->authTag;
    m_algorithms.sas = record->sas;
  }
  setState(WaitingForHelloOrHelloAck);
  if (m_startMode == 0) sendHello();
  if (!m_ticking) {
    m_ticking = true;
    m_tickNotifier.post_repeating(orv::make_fun_message(ORV_HERE, [this] { retransmissionTick(); }),
                                  ZrtpPacketTiming::kTickMs);
  }
}

u32 NetworkZrtp::state() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_state;
}

void NetworkZrtp::watchState(u32 handledState, std::function<void()> changed) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_acknowledgedState = handledState;
  m_stateChanged = std::move(changed);
  if (m_state != m_acknowledgedState && m_stateChanged) {
    postStateNotification();
  }
}

void NetworkZrtp::postStateNotification() {
  // The callback runs later on the loop, without the lock: the owner reads
  // the state and calls watchState from it.
  m_stateNotifier.post(orv::make_fun_message(ORV_HERE, [this] {
    std::function<void()> changed;
    {
      std::lock_guard<std::mutex> hold(m_lock);
      changed = m_stateChanged;
    }
    if (changed) changed();
  }));
}

orv::error_stack NetworkZrtp::errors() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_errors;
}

u32 NetworkZrtp::ourSsrc() {
  std::lock_guard<RankedMutex> hold(m_owner->stream->lock);
  return m_owner->stream->ourSsrc;
}

void NetworkZrtp::buildOutgoingPacket(orv::array<u8>& out, orv::array_const_ref<u8> message) {
  buildPacket(out, nextSequence(), ourSsrc(), message);
}

void NetworkZrtp::queueMessage(orv::array_const_ref<u8> message) {
  orv::array<u8> packet;
  buildOutgoingPacket(packet, message);
  m_timing.queueOnce(packet.ref());
}

void NetworkZrtp::sendHello() {
  if (auto log = orv::incident::debug(ORV_HERE, m_logName)) {
    log.append_message("Rtp::Private::NetworkZrtp::sendHello");
    log.append_message("\nSending HELLO packet.");
  }
  if (m_ourHelloBody.empty()) {
    Hash_HMAC_SHA256 mac(orv::array_const_ref<u8>(m_hashChain[2], 32));
    buildHelloMessage(m_ourHelloBody, m_ourHello, mac);
  }
  orv::array<u8> packet;
  buildOutgoingPacket(packet, m_ourHelloBody.ref());
  m_timing.keep(Hello, packet.ref(), true, ZrtpPacketTiming::GiveUp::HelloNotAnswered);
}

void NetworkZrtp::retransmissionTick() {
  std::lock_guard<std::mutex> guard(m_lock);
  // 1., 2. The queue, then the records, newest first.
  const std::vector<ZrtpPacketTiming::GiveUp> givenUp =
      m_timing.tick([this](orv::array_const_ref<u8> packet, const ZrtpPacketTiming::Record* repeated) {
        if (auto log = orv::incident::debug(ORV_HERE, m_logName)) {
          log.append_message("Rtp::Private::NetworkZrtp::retransmissionTick");
          if (repeated != nullptr) {
            log.append_message("\nSending ");
            log.append_message(messageTypeName(repeated->type));
            log.append_message(" packet.");
          } else {
            log.append_message("\nSending packet.");
          }
          log.set_attribute("Packet", packetPreview(packet));
        }
        // Every datagram takes the next sequence number, repetitions too
        // (RFC 6189 section 5): peers drop a packet whose number is not
        // above the last one they saw, so a repeated Hello that kept its
        // number behind a HelloACK sent since would never be taken.
        orv::array<u8> stamped(packet);
        const u16 sequence = nextSequence();
        stamped[2] = static_cast<u8>(sequence >> 8);
        stamped[3] = static_cast<u8>(sequence);
        stamped.resize(stamped.size() - 4);
        appendCrc(stamped);
        if (m_owner->sendZrtpPacket) m_owner->sendZrtpPacket(stamped.ref());
      });
  for (ZrtpPacketTiming::GiveUp action : givenUp) giveUp(action);

  if (!isConfirmed(m_state)) {
    // 3. The protocol timeout counts from the last state change, and only
    // once the peer has shown signs of life.
    if (m_state != Error && m_packetSeen && m_protocolTimeout[1] > 0) {
      if (--m_protocolTimeout[1] == 0) reportError(Zrtp::Error::ProtocolTimeoutError);
    }
  } else if (m_algorithms.keyAgreement != Mult && m_link.record != nullptr) {
    // 4. Publish the session key for the session's Multistream parts.
    ZrtpSessionRecord& record = *m_link.record;
    const orv::array<u8>& key = m_derived.sessionKey;
    const bool same = record.bytes.size() == key.size() &&
                      std::memcmp(record.bytes.data(), key.data(), static_cast<std::size_t>(key.size())) == 0 &&
                      record.hash == m_algorithms.hash && record.cipher == m_algorithms.cipher &&
                      record.authTag == m_algorithms.authTag && record.sas == m_algorithms.sas;
    if (!same && !key.empty()) {
      record.bytes = key;
      record.hash = m_algorithms.hash;
      record.cipher = m_algorithms.cipher;
      record.authTag = m_algorithms.authTag;
      record.sas = m_algorithms.sas;
      for (ZrtpSessionLink* link = record.head; link != nullptr; link = link->next) {
        if (link->notifier) link->notifier->post();
      }
    }
  }

  // 5. Tell the owner.
  if (m_state != m_acknowledgedState && m_stateChanged) {
    postStateNotification();
  }
}

void NetworkZrtp::giveUp(ZrtpPacketTiming::GiveUp action) {
  switch (action) {
    case ZrtpPacketTiming::GiveUp::HelloNotAnswered:
      enterErrorState(Zrtp::Error::ProtocolTimeoutError, "No response to ZRTP Hello packet.", ORV_HERE);
      break;
    case ZrtpPacketTiming::GiveUp::CommitNotAnswered:
      enterErrorState(Zrtp::Error::ProtocolTimeoutError, "No resonse to ZRTP Commit packet.", ORV_HERE);
      break;
    case ZrtpPacketTiming::GiveUp::Nothing:
      break;
  }
}

void NetworkZrtp::setState(u32 state) {
  if (state == m_state) return;
  if (auto log = orv::incident::debug(ORV_HERE, m_logName)) {
    log.append_message("Rtp::Private::NetworkZrtp::setState");
    log.set_attribute("Current State", stateName(m_state));
    log.set_attribute("Next State", stateName(state));
  }
  m_state = state;
  if (m_packetSeen) m_protocolTimeout[1] = m_protocolTimeout[0];
}

void NetworkZrtp::removePackets(u32 type) {
  const u32 before = m_timing.remove(type);
  if (auto log = orv::incident::debug(ORV_HERE, m_logName)) {
    log.append_message("Rtp::Private::NetworkZrtp::removePackets");
    log.set_attribute("Type", messageTypeName(type));
    log.set_attribute("Entry Packet Count", orv::to_string(before));
    log.set_attribute("Exit Packet Count", orv::to_string(m_timing.recordCount()));
  }
}

void NetworkZrtp::reportError(u32 code) {
  // A run fails once: a second failure would only repeat the first.
  if (m_state == Error) return;
  if (auto log = orv::incident::debug(ORV_HERE, m_logName)) {
    log.append_message("Rtp::Private::NetworkZrtp::reportError");
    orv::string name;
    log.set_attribute("Code", Zrtp::Error::domain().code_text(name, static_cast<i32>(code)));
  }
  orv::array<u8> message;
  buildErrorMessage(message, code);
  orv::array<u8> packet;
  buildOutgoingPacket(packet, message.ref());
  m_timing.keep(ErrorMessage, packet.ref(), false, ZrtpPacketTiming::GiveUp::Nothing);
  enterErrorState(code, {}, ORV_HERE);
}

void NetworkZrtp::enterErrorState(u32 code, orv::string_const_ref text, const orv::location& where) {
  if (m_state == Error) return;
  {
    std::lock_guard<RankedMutex> hold(m_owner->stream->lock);
    if (m_owner->stream->security.kind == SecurityKind::Zrtp) m_owner->stream->security.reset();
  }
  m_errors.add(Zrtp::Error::domain(), static_cast<i32>(code), where, text);
  setState(Error);
}

}  // namespace Rtp::Private
