#include "Rtp_TurnWire.h"

#include <algorithm>
#include <vector>

namespace Rtp::Private::Turn {

using orv::array;
using orv::array_const_ref;
using orv::network::address;

namespace {

void prepare(stun::message& out, u32 method) {
  out.type_class = stun::message_class::request;
  out.method = method;
  out.attributes.clear();
  stun::new_transaction_id(out);
}

// Sets an XOR address attribute; the id must be final.
void setXorAddress(stun::message& message, u16 type, address value, bool unique) {
  (void)stun::xor_mapped_address(value, message.cookie_and_id);
  if (unique) {
    stun::set_address(message.attributes, type, value);
    return;
  }
  const stun::attribute_ref added = stun::add_attribute(message.attributes, type);
  const u32 sizeBefore = static_cast<u32>(message.attributes.size());
  stun::put_address(message.attributes, added.offset + 4, 0, value);
  stun::finish_attribute(message.attributes, added, sizeBefore, 0);
}

void setBytes(stun::message& message, u16 type, array_const_ref<u8> value) {
  const stun::attribute_ref before = stun::find_or_add_attribute(message.attributes, type);
  const u32 sizeBefore = static_cast<u32>(message.attributes.size());
  const u32 oldFill = (4 - (before.length & 3)) & 3;
  stun::put_bytes(message.attributes, before.offset + 4, before.length, value);
  stun::finish_attribute(message.attributes, before, sizeBefore, oldFill);
}

bool readAddress(const stun::message& message, u16 type, bool isXor, address& out) {
  const array_const_ref<u8> area = message.attributes.ref();
  const stun::attribute_ref found = stun::find_attribute(area, type);
  if (found.offset >= static_cast<u32>(area.size())) return false;
  address value;
  if (!stun::parse_address_attribute(value, area, found.offset + 4, found.length)) return false;
  if (isXor) (void)stun::xor_mapped_address(value, message.cookie_and_id);
  if (value.port == 0 || (value.ipv4 == 0 && orv::network::is_unspecified_ipv6(value.ipv6))) return false;
  out = value;
  return true;
}

bool readText(const stun::message& message, u16 type, orv::string& out) {
  const array_const_ref<u8> area = message.attributes.ref();
  const stun::attribute_ref found = stun::find_attribute(area, type);
  if (found.offset >= static_cast<u32>(area.size())) return false;
  return stun::get_text(out, area, found.offset + 4, found.length);
}

bool isTurnMethod(u32 method) {
  return method == Method::allocate || method == Method::refresh || method == Method::createPermission ||
         method == Method::channelBind;
}

void encodeIndication(array<u8>& out, u32 method, const address& peer, array_const_ref<u8> data) {
  stun::message indication;
  indication.type_class = stun::message_class::indication;
  indication.method = method;
  stun::new_transaction_id(indication);
  setXorAddress(indication, stun::attribute_type::xor_peer_address, peer, true);
  setBytes(indication, stun::attribute_type::data, data);
  out.clear();
  stun::write_message(indication, out, true);
}

}  // namespace

void prepareAllocate(stun::message& out) {
  prepare(out, Method::allocate);
  const stun::attribute_ref added = stun::add_attribute(out.attributes, stun::attribute_type::requested_transport);
  const u32 sizeBefore = static_cast<u32>(out.attributes.size());
  stun::put_transport(out.attributes, added.offset + 4, 0, kTransportUdp);
  stun::finish_attribute(out.attributes, added, sizeBefore, 0);
}

void prepareRefresh(stun::message& out, bool release) {
  prepare(out, Method::refresh);
  if (release) stun::set_uint32(out.attributes, stun::attribute_type::lifetime, 0);
}

void prepareBindingKeepAlive(stun::message& out) { prepare(out, Method::binding); }

void prepareCreatePermission(stun::message& out, array_const_ref<address> peers) {
  prepare(out, Method::createPermission);
  for (address peer : peers) {
    peer.port = 0;
    setXorAddress(out, stun::attribute_type::xor_peer_address, peer, false);
  }
}

void prepareChannelBind(stun::message& out, u16 channel, const address& peer) {
  prepare(out, Method::channelBind);
  const stun::attribute_ref added = stun::add_attribute(out.attributes, stun::attribute_type::channel_number);
  const u32 sizeBefore = static_cast<u32>(out.attributes.size());
  stun::put_channel_number(out.attributes, added.offset + 4, 0, channel);
  stun::finish_attribute(out.attributes, added, sizeBefore, 0);
  setXorAddress(out, stun::attribute_type::xor_peer_address, peer, true);
}

void renewTransactionId(stun::message& request) {
  // XOR addresses depend on the id: decode them with the old one and
  // encode them again with the new one.
  std::vector<address> peers;
  const array_const_ref<u8> area = request.attributes.ref();
  u32 at = 0;
  while (at + 4 <= static_cast<u32>(area.size())) {
    const u32 type = (u32{area[static_cast<i32>(at)]} << 8) | area[static_cast<i32>(at + 1)];
    const u32 length = (u32{area[static_cast<i32>(at + 2)]} << 8) | area[static_cast<i32>(at + 3)];
    if (type == stun::attribute_type::xor_peer_address) {
      address peer;
      if (stun::parse_address_attribute(peer, area, at + 4, length)) {
        (void)stun::xor_mapped_address(peer, request.cookie_and_id);
        peers.push_back(peer);
      }
    }
    at += 4 + ((length + 3) & ~3u);
  }
  stun::new_transaction_id(request);
  if (peers.empty()) return;
  // Rebuild: the other attributes keep their order, the peers follow.
  array<u8> kept;
  at = 0;
  while (at + 4 <= static_cast<u32>(area.size())) {
    const u32 type = (u32{area[static_cast<i32>(at)]} << 8) | area[static_cast<i32>(at + 1)];
    const u32 length = (u32{area[static_cast<i32>(at + 2)]} << 8) | area[static_cast<i32>(at + 3)];
    const u32 whole = 4 + ((length + 3) & ~3u);
    if (type != stun::attribute_type::xor_peer_address && at + whole <= static_cast<u32>(area.size())) {
      kept.append(array_const_ref<u8>(area.data() + at, static_cast<i32>(whole)));
    }
    at += whole;
  }
  request.attributes = std::move(kept);
  for (const address& peer : peers) setXorAddress(request, stun::attribute_type::xor_peer_address, peer, false);
}

void finalise(stun::message& request, orv::string_const_ref realm, orv::string_const_ref nonce,
              const Credentials& credentials, orv::string_const_ref userAgent, array<u8>& out) {
  if (userAgent.size() > 0) stun::set_text(request.attributes, stun::attribute_type::software, userAgent);
  out.clear();
  if (request.method == Method::binding && credentials.isSet()) {
    stun::set_text(request.attributes, stun::attribute_type::username, credentials.userName);
    stun::write_message_short_term(request, out, credentials.password, true);
    return;
  }
  if (isTurnMethod(request.method) && credentials.isSet() && realm.size() > 0 && nonce.size() > 0) {
    stun::set_text(request.attributes, stun::attribute_type::username, credentials.userName);
    stun::set_text(request.attributes, stun::attribute_type::realm, realm);
    stun::set_text(request.attributes, stun::attribute_type::nonce, nonce);
    if (stun::write_message_long_term(request, out, realm, credentials.userName, credentials.password, true)) return;
    out.clear();  // SASLprep refused the credentials: sent unsigned, the server refuses it
  }
  stun::write_message(request, out, true);
}

void encodeSendIndication(array<u8>& out, const address& peer, array_const_ref<u8> data) {
  encodeIndication(out, Method::send, peer, data);
}

void encodeDataIndication(array<u8>& out, const address& peer, array_const_ref<u8> data) {
  encodeIndication(out, Method::data, peer, data);
}

void encodeChannelData(array<u8>& out, u16 channel, const u8* data, u32 size) {
  out.clear();
  const u8 header[4] = {static_cast<u8>(channel >> 8), static_cast<u8>(channel),
                        static_cast<u8>(size >> 8), static_cast<u8>(size)};
  out.append(array_const_ref<u8>(header, 4));
  out.append(array_const_ref<u8>(data, static_cast<i32>(size)));
}

AuthOutcome authenticateResponse(stun::message& request, orv::string& realm, orv::string& nonce,
                                 const Credentials& credentials, const stun::message& response,
                                 array_const_ref<u8> integrityInput) {
  AuthOutcome outcome;
  const bool isError = response.type_class == stun::message_class::error;
  // Rule 1 (RFC 5389 section 10.2.3): once realm and nonce are known, a TURN
  // success must be signed with the long-term key. A short-term match does
  // not count: the keys differ, so only long_term proves it.
  if (isTurnMethod(request.method) && !isError && credentials.isSet() && !realm.empty() && !nonce.empty()) {
    if (stun::check_integrity(response, integrityInput, realm, credentials.userName,
                              credentials.password) != stun::integrity_result::long_term) {
      outcome.verdict = AuthVerdict::badMac;
      outcome.logRealm = true;
      return outcome;
    }
  } else if (credentials.requireResponseMac && credentials.isSet()) {
    orv::string userName;
    if (!readText(response, stun::attribute_type::username, userName) || userName != credentials.userName ||
        stun::check_short_term_integrity(response, integrityInput, credentials.password) !=
            stun::integrity_result::short_term) {
      outcome.verdict = AuthVerdict::badMac;
      return outcome;
    }
  }
  if (!isError) return outcome;
  const array_const_ref<u8> area = response.attributes.ref();
  const stun::attribute_ref code = stun::find_attribute(area, stun::attribute_type::error_code);
  stun::error_info info;
  if (code.offset >= static_cast<u32>(area.size()) || !stun::get_error_info(info, area, code.offset + 4, code.length)) {
    return outcome;  // an error without a readable code: the caller's error handling
  }
  outcome.errorCode = info.error_class * 100 + info.number;
  orv::string newRealm;
  orv::string newNonce;
  const bool hasNonce = readText(response, stun::attribute_type::nonce, newNonce) && !newNonce.empty();
  const bool hasRealm = readText(response, stun::attribute_type::realm, newRealm) && !newRealm.empty();
  // A 401 with the realm already used, or a 438 with the nonce already
  // used, ends the attempt instead of looping (RFC 5389 sections 10.2.3,
  // 10.2.4).
  if (outcome.errorCode == 401 && hasNonce && hasRealm && newRealm != realm && credentials.isSet()) {
    realm = std::move(newRealm);
    nonce = std::move(newNonce);
  } else if (outcome.errorCode == 438 && hasNonce && newNonce != nonce) {
    nonce = std::move(newNonce);
  } else {
    outcome.verdict = AuthVerdict::failed;
    return outcome;
  }
  renewTransactionId(request);
  outcome.verdict = AuthVerdict::retry;
  return outcome;
}

u32 refreshPeriodTicks(u32 lifetimeSeconds) {
  if (lifetimeSeconds == 0) return kRefreshPeriodTicks;
  const orv::u64 half = static_cast<orv::u64>(lifetimeSeconds) * 1000 / 2 / kTickMs;
  return static_cast<u32>(std::clamp<orv::u64>(half, 1, kRefreshPeriodTicks));
}

u32 responseLifetime(const stun::message& response) {
  const array_const_ref<u8> area = response.attributes.ref();
  const stun::attribute_ref found = stun::find_attribute(area, stun::attribute_type::lifetime);
  u32 seconds = 0;
  if (found.offset >= static_cast<u32>(area.size()) ||
      !stun::get_uint32(seconds, area, found.offset + 4, found.length)) {
    return 0;
  }
  return seconds;
}

bool relayedAddress(const stun::message& response, address& out) {
  return readAddress(response, stun::attribute_type::xor_relayed_address, true, out);
}

bool addPermissionPeer(array<address>& peers, address peer) {
  peer.port = 0;
  for (const address& known : peers) {
    if (known == peer) return false;
  }
  peers.push_back(std::move(peer));
  return true;
}

bool parseChannelData(const u8* data, u32 size, u16& channel) {
  if (size < 4) return false;
  const u32 length = static_cast<u32>((data[2] << 8) | data[3]);
  if (length != size - 4) return false;
  channel = static_cast<u16>((data[0] << 8) | data[1]);
  return true;
}

RefreshDecision decideRefresh(u32 requestMethod, const RefreshRecord& record, const stun::message& response,
                              const address* decodedMapped) {
  RefreshDecision decision;
  const bool mappedKnown = record.mapped0.port != 0 || record.mapped0.ipv4 != 0 ||
                           !orv::network::is_unspecified_ipv6(record.mapped0.ipv6);
  if (response.type_class == stun::message_class::error) {
    decision.relayLost = requestMethod == Method::refresh && record.hasRelayed;
    return decision;
  }
  if (!mappedKnown || record.symmetricNat) {
    if (requestMethod == Method::refresh && record.hasChannel) decision.next = RefreshNext::channelBind;
    return decision;
  }
  const bool hasMapped = decodedMapped != nullptr && decodedMapped->port != 0 &&
                         (decodedMapped->ipv4 != 0 || !orv::network::is_unspecified_ipv6(decodedMapped->ipv6));
  if (!hasMapped) {
    if (requestMethod == Method::refresh) {
      decision.next = RefreshNext::bindingRequest;
      return decision;
    }
    if (requestMethod == Method::channelBind) return decision;
  } else {
    const address& decoded = *decodedMapped;
    const bool sameIp = (decoded.ipv4 != 0 && decoded.ipv4 == record.mapped0.ipv4) ||
                        (!orv::network::is_unspecified_ipv6(decoded.ipv6) &&
                         orv::network::equal_ipv6(decoded.ipv6, record.mapped0.ipv6));
    if (!(decoded.port == record.mapped0.port && sameIp)) {
      decision.mappedChanged = true;
      decision.mapped = decoded;
    }
  }
  if ((requestMethod == Method::refresh || requestMethod == Method::binding) && record.hasChannel) {
    decision.next = RefreshNext::channelBind;
  }
  return decision;
}

}  // namespace Rtp::Private::Turn
