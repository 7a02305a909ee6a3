#include "Rtp_UdpSocketIntake.h"

namespace Rtp::Private {

using orv::array_const_ref;
using orv::i64;
using orv::u32;
using orv::u8;
using orv::network::address;
namespace stun = orv::network::stun;

namespace {

bool isBindingRequest(const stun::message& message) {
  return message.type_class == stun::message_class::request && message.method == Turn::Method::binding;
}

// The DATA of a Data indication into `out`; false when absent.
bool dataAttribute(const stun::message& message, orv::array<u8>& out) {
  const array_const_ref<u8> area = message.attributes.ref();
  const stun::attribute_ref found = stun::find_attribute(area, stun::attribute_type::data);
  out.clear();
  return found.offset < static_cast<u32>(area.size()) && stun::get_bytes(out, area, found.offset + 4, found.length);
}

bool peerAttribute(const stun::message& message, address& out) {
  const array_const_ref<u8> area = message.attributes.ref();
  const stun::attribute_ref found = stun::find_attribute(area, stun::attribute_type::xor_peer_address);
  address value;
  if (found.offset >= static_cast<u32>(area.size()) ||
      !stun::parse_address_attribute(value, area, found.offset + 4, found.length)) {
    return false;
  }
  (void)stun::xor_mapped_address(value, message.cookie_and_id);
  out = value;
  return true;
}

// Same host and port: the IP of the family in use, and the name when set.
bool sameEndpoint(const address& a, const address& b) {
  if (a.port != b.port) return false;
  if (a.ipv4 != 0 || b.ipv4 != 0) return a.ipv4 == b.ipv4;
  if (!orv::network::is_unspecified_ipv6(a.ipv6) || !orv::network::is_unspecified_ipv6(b.ipv6)) {
    return orv::network::equal_ipv6(a.ipv6, b.ipv6);
  }
  return a.host_name == b.host_name && !a.host_name.empty();
}

}  // namespace

void StunIntake::createBuffers() {
  if (!m_free.empty() || !m_receiving.empty()) return;
  for (u32 i = 0; i < kBufferCount; ++i) m_free.push_back(std::make_unique<PacketBuffer>());
  m_receiving.reserve(kBufferCount);
}

bool StunIntake::fromRelay(const address& local, const address& remote, const ReceiveContext& context) const {
  if (context.relays == nullptr) return false;
  for (const RelayServer& relay : *context.relays) {
    if (sameEndpoint(relay.serverAddress, remote) && sameEndpoint(relay.localAddress, local)) return true;
  }
  return false;
}

bool StunIntake::isGenuineCheck(const stun::message& message, array_const_ref<u8> integrityInput) {
  return !m_icePassword.empty() &&
         stun::check_short_term_integrity(message, integrityInput, m_icePassword) == stun::integrity_result::short_term;
}

bool StunIntake::admit(bool bindingRequest, bool genuine, i64 nowMs) {
  if (bindingRequest && !genuine) {
    if (nowMs - m_lastAcceptedMs < kBindingSpacingMs || m_free.size() < kBindingReserve) {
      ++m_missedBindingRequests;
      return false;
    }
  }
  if (m_free.empty()) {
    if (bindingRequest) {
      ++m_missedBindingRequests;
    } else {
      ++m_missedOther;
    }
    return false;
  }
  if (bindingRequest && !genuine) m_lastAcceptedMs = nowMs;
  return true;
}

void StunIntake::queue(const address& local, const address& remote, const u8* data, u32 size) {
  std::unique_ptr<PacketBuffer> buffer = std::move(m_free.back());
  m_free.pop_back();
  buffer->localAddress = local;
  buffer->remoteAddress = remote;
  buffer->bytes.clear();
  buffer->bytes.append(array_const_ref<u8>(data, static_cast<orv::i32>(size)));
  m_receiving.push_back(std::move(buffer));
}

ReceiveResult StunIntake::receive(const address& local, const address& remote, const u8* data, u32 size,
                                  const ReceiveContext& context, i64 nowMs) {
  ReceiveResult result;
  const bool isStun = stun::parse_message(m_message, m_integrityInput, data, static_cast<orv::i32>(size));
  bool unwrapData = false;  // a Data indication from our TURN server with media inside
  if (context.gatheringActive && isStun) {
    bool bindingRequest = isBindingRequest(m_message);
    bool genuine = bindingRequest && isGenuineCheck(m_message, m_integrityInput.ref());
    const bool isDataIndication =
        m_message.method == Turn::Method::data && m_message.type_class == stun::message_class::indication;
    if (isDataIndication && fromRelay(local, remote, context)) {
      const bool hasData = dataAttribute(m_message, m_payload) && !m_payload.empty();
      if (hasData && stun::is_message(m_payload.data(), m_payload.size())) {
        if (stun::parse_message(m_inner, m_innerIntegrityInput, m_payload.data(), m_payload.size())) {
          bindingRequest = isBindingRequest(m_inner);
          genuine = bindingRequest && isGenuineCheck(m_inner, m_innerIntegrityInput.ref());
        }
      } else {
        unwrapData = hasData;
      }
    }
    if (!unwrapData) {
      if (admit(bindingRequest, genuine, nowMs)) {
        queue(local, remote, data, size);
        result.action = ReceiveResult::Action::queued;
      }
      return result;
    }
  }
  if (!context.started) return result;
  // ChannelData only from our TURN server (RFC 5766 section 11.6 relays
  // through the server; anyone else would inject media as the peer).
  const Turn::Channel* channel = nullptr;
  if (!isStun && context.channels != nullptr && fromRelay(local, remote, context)) {
    channel = Turn::parseChannelData(*context.channels, data, size);
  }
  if (channel != nullptr) {
    const u8* payload = data + 4;
    const u32 payloadSize = size - 4;
    if (stun::is_message(payload, static_cast<orv::i32>(payloadSize))) {
      // A STUN payload is never media: a check relayed through a channel
      // goes to the tick as a Data indication from the server.
      if (!context.gatheringActive ||
          !stun::parse_message(m_inner, m_innerIntegrityInput, payload, static_cast<orv::i32>(payloadSize))) {
        return result;
      }
      const bool bindingRequest = isBindingRequest(m_inner);
      const bool genuine = bindingRequest && isGenuineCheck(m_inner, m_innerIntegrityInput.ref());
      if (!admit(bindingRequest, genuine, nowMs)) return result;
      Turn::encodeDataIndication(m_wrapped, channel->peer, array_const_ref<u8>(payload, static_cast<orv::i32>(payloadSize)));
      queue(local, remote, m_wrapped.data(), static_cast<u32>(m_wrapped.size()));
      result.action = ReceiveResult::Action::queued;
      return result;
    }
    result.action = ReceiveResult::Action::deliver;
    result.remote = channel->peer;
    result.data = payload;
    result.size = payloadSize;
    return result;
  }
  result.action = ReceiveResult::Action::deliver;
  result.remote = remote;
  result.data = data;
  result.size = size;
  if (unwrapData) {
    (void)peerAttribute(m_message, result.remote);
    result.data = m_payload.data();
    result.size = static_cast<u32>(m_payload.size());
  }
  return result;
}

void StunIntake::swap(PacketBufferRing& draining, u32& missedBindingRequests, u32& missedOther) {
  draining.swap(m_receiving);
  missedBindingRequests = m_missedBindingRequests;
  missedOther = m_missedOther;
  m_missedBindingRequests = 0;
  m_missedOther = 0;
}

void IceRequestQueue::append(std::unique_ptr<IcePacket> packet, address destination, orv::array<u8> bytes,
                             orv::i32 firstCountdown) {
  auto entry = std::make_unique<Entry>();
  entry->transmissionsLeft =
      packet->message.type_class == stun::message_class::request ? kRequestTransmissions : 1;
  entry->packet = std::move(packet);
  entry->destination = std::move(destination);
  entry->bytes = std::move(bytes);
  entry->countdown = firstCountdown;
  m_entries.push_back(std::move(entry));
}

std::unique_ptr<IcePacket> IceRequestQueue::takeAnswered(const u8 (&cookieAndId)[16]) {
  for (size_t i = m_entries.size(); i-- > 0;) {
    if (!m_entries[i]->packet->sameTransaction(cookieAndId)) continue;
    std::unique_ptr<IcePacket> request = std::move(m_entries[i]->packet);
    m_entries.erase(m_entries.begin() + static_cast<std::ptrdiff_t>(i));
    return request;
  }
  return nullptr;
}

u32 loggedLength(const u8* data, u32 size) {
  if (stun::is_message(data, static_cast<orv::i32>(size))) return size;
  return size < 12 ? size : 12;
}

}  // namespace Rtp::Private
