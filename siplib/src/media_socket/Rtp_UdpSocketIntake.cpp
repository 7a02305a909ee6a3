#include "Rtp_UdpSocketIntake.h"

#include <cstring>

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

bool sameEndpoint(const address& a, const address& b) {
  return a.port == b.port && orv::network::is_same_host(a, b);
}

}  // namespace

namespace {

bool fromRelay(const address& local, const address& remote, const ReceiveContext& context) {
  if (context.relays == nullptr) return false;
  for (const RelayServer& relay : *context.relays) {
    if (sameEndpoint(relay.serverAddress, remote) && sameEndpoint(relay.localAddress, local)) return true;
  }
  return false;
}

const UdpSocket::Channel* findChannel(const ReceiveContext& context, u16 number) {
  if (context.channels == nullptr) return nullptr;
  for (const UdpSocket::Channel& channel : *context.channels) {
    if (channel.number == number) return &channel;
  }
  return nullptr;
}

// A check signed with our ICE password (RFC 8445 section 7.2.2: the
// short-term credential of the peer's checks is our password).
bool isGenuineCheck(const stun::message& message, array_const_ref<u8> integrityInput,
                    const ReceiveContext& context) {
  return context.icePassword.size() > 0 &&
         stun::check_short_term_integrity(message, integrityInput, context.icePassword) ==
             stun::integrity_result::short_term;
}

// Rate limit and buffer; false when dropped (counted).
bool admit(IntakeState& state, bool bindingRequest, bool genuine, i64 nowMs) {
  if (bindingRequest && !genuine) {
    if (nowMs - state.lastAcceptedBindingMs < kBindingSpacingMs || state.freeRing.size() < kBindingReserve) {
      ++state.missedBindingRequests;
      return false;
    }
  }
  if (state.freeRing.empty()) {
    if (bindingRequest) {
      ++state.missedBindingRequests;
    } else {
      ++state.missedOther;
    }
    return false;
  }
  if (bindingRequest && !genuine) state.lastAcceptedBindingMs = nowMs;
  return true;
}

void queue(IntakeState& state, const address& local, const address& remote, const u8* data, u32 size) {
  orv::auto_ptr<PacketBuffer> buffer = state.freeRing.pop();
  buffer->localAddress = local;
  buffer->remoteAddress = remote;
  buffer->bytes.assign(array_const_ref<u8>(data, static_cast<orv::i32>(size)));
  state.receivingRing.push(std::move(buffer));
}

}  // namespace

ReceiveResult receiveDatagram(IntakeState& state, IntakeScratch& scratch, const address& local,
                              const address& remote, const u8* data, u32 size, const ReceiveContext& context,
                              i64 nowMs) {
  ReceiveResult result;
  const bool isStun = stun::parse_message(scratch.message, scratch.integrityInput, data, static_cast<orv::i32>(size));
  bool unwrapData = false;  // a Data indication from our TURN server with media inside
  if (context.gatheringActive && isStun) {
    bool bindingRequest = isBindingRequest(scratch.message);
    bool genuine = bindingRequest && isGenuineCheck(scratch.message, scratch.integrityInput.ref(), context);
    const bool isDataIndication = scratch.message.method == Turn::Method::data &&
                                  scratch.message.type_class == stun::message_class::indication;
    if (isDataIndication && fromRelay(local, remote, context)) {
      const bool hasData = dataAttribute(scratch.message, scratch.payload) && !scratch.payload.empty();
      if (hasData && stun::is_message(scratch.payload.data(), scratch.payload.size())) {
        if (stun::parse_message(scratch.inner, scratch.innerIntegrityInput, scratch.payload.data(),
                                scratch.payload.size())) {
          bindingRequest = isBindingRequest(scratch.inner);
          genuine = bindingRequest && isGenuineCheck(scratch.inner, scratch.innerIntegrityInput.ref(), context);
        }
      } else {
        unwrapData = hasData;
      }
    }
    if (!unwrapData) {
      if (admit(state, bindingRequest, genuine, nowMs)) {
        queue(state, local, remote, data, size);
        result.action = ReceiveResult::Action::queued;
      }
      return result;
    }
  }
  if (!context.started) return result;
  // ChannelData only from our TURN server (RFC 5766 section 11.6 relays
  // through the server; anyone else would inject media as the peer).
  const UdpSocket::Channel* channel = nullptr;
  u16 number = 0;
  if (!isStun && Turn::parseChannelData(data, size, number) && fromRelay(local, remote, context)) {
    channel = findChannel(context, number);
  }
  if (channel != nullptr) {
    const u8* payload = data + 4;
    const u32 payloadSize = size - 4;
    if (stun::is_message(payload, static_cast<orv::i32>(payloadSize))) {
      // A STUN payload is never media: a check relayed through a channel
      // goes to the tick as a Data indication from the server.
      if (!context.gatheringActive || !stun::parse_message(scratch.inner, scratch.innerIntegrityInput, payload,
                                                           static_cast<orv::i32>(payloadSize))) {
        return result;
      }
      const bool bindingRequest = isBindingRequest(scratch.inner);
      const bool genuine = bindingRequest && isGenuineCheck(scratch.inner, scratch.innerIntegrityInput.ref(), context);
      if (!admit(state, bindingRequest, genuine, nowMs)) return result;
      Turn::encodeDataIndication(scratch.wrapped, channel->peer,
                                 array_const_ref<u8>(payload, static_cast<orv::i32>(payloadSize)));
      queue(state, local, remote, scratch.wrapped.data(), static_cast<u32>(scratch.wrapped.size()));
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
    (void)peerAttribute(scratch.message, result.remote);
    result.data = scratch.payload.data();
    result.size = static_cast<u32>(scratch.payload.size());
  }
  return result;
}

u32 appendIcePacket(UdpSocket::IceRequestQueue& queue, orv::auto_ptr<IcePacket>&& packet, const address& destination,
                    orv::array<u8>&& bytes, orv::i32 firstCountdown) {
  orv::auto_ptr<UdpSocket::IceQueueEntry> entry = orv::make_auto<UdpSocket::IceQueueEntry>();
  entry->transmissionsLeft =
      packet->message.type_class == stun::message_class::request ? kIceRequestTransmissions : 1;
  entry->packet = std::move(packet);
  entry->destination = destination;
  entry->bytes = std::move(bytes);
  entry->countdown = firstCountdown;
  entry->currentInterval = static_cast<orv::i32>(queue.initialInterval);
  queue.entries.push_back(std::move(entry));
  return static_cast<u32>(queue.entries.size());
}

bool sameTransaction(const IcePacket& packet, const u8 (&cookieAndId)[16]) {
  return std::memcmp(packet.message.cookie_and_id, cookieAndId, 16) == 0;
}

orv::auto_ptr<IcePacket> takeAnsweredRequest(UdpSocket::IceRequestQueue& queue, const u8 (&cookieAndId)[16]) {
  for (orv::i32 i = queue.entries.size(); i-- > 0;) {
    if (!sameTransaction(*queue.entries[i]->packet, cookieAndId)) continue;
    orv::auto_ptr<IcePacket> request = std::move(queue.entries[i]->packet);
    queue.entries.erase(i, 1);
    return request;
  }
  return {};
}

LogWindowChange advanceLogWindow(orv::u64& counter) {
  const bool before = insideLogWindow(counter);
  ++counter;
  const bool after = insideLogWindow(counter);
  if (before == after) return LogWindowChange::none;
  return after ? LogWindowChange::opened : LogWindowChange::closed;
}

}  // namespace Rtp::Private
