#include "Rtp_UdpFabric.h"

#include <algorithm>
#include <cstring>

#include "Rtp_TurnWire.h"
#include "orv_message_loop.h"
#include "orv_net_stun.h"

namespace Rtp::Testing {

namespace stun = orv::network::stun;
using orv::network::address;

bool UdpFabric::Key::operator<(const Key& other) const {
  if (ipv4 != other.ipv4) return ipv4 < other.ipv4;
  const int order = std::memcmp(ipv6, other.ipv6, sizeof ipv6);
  if (order != 0) return order < 0;
  return port < other.port;
}

UdpFabric::Key UdpFabric::keyOf(const address& value) {
  Key key{};
  key.ipv4 = value.ipv4;
  std::memcpy(key.ipv6, value.ipv6, sizeof key.ipv6);
  key.port = value.port;
  return key;
}

UdpFabric::UdpFabric(orv::u32 seed) : m_random(seed), m_alive(std::make_shared<bool>(true)) {}

UdpFabric::~UdpFabric() {
  *m_alive = false;
  for (Backend* backend : m_backends) backend->m_fabric = nullptr;
}

void UdpFabric::setImpairmentTo(const address& destinationIp, const LinkImpairment& impairment) {
  m_perDestination.emplace_back(destinationIp, impairment);
}

bool UdpFabric::bind(const address& local, Receiver receiver) {
  return m_bound.emplace(keyOf(local), std::move(receiver)).second;
}

void UdpFabric::unbind(const address& local) { m_bound.erase(keyOf(local)); }

bool UdpFabric::isBound(const address& local) const { return m_bound.count(keyOf(local)) != 0; }

void UdpFabric::addNat(const address& insideIp, const address& publicIp, bool symmetric) {
  m_nats.emplace_back(insideIp, NatMapping{publicIp, symmetric});
}

bool UdpFabric::chance(orv::u32 percent) {
  if (percent == 0) return false;
  return std::uniform_int_distribution<orv::u32>(0, 99)(m_random) < percent;
}

address UdpFabric::translateOutgoing(const address& from, const address& to) {
  for (const auto& [inside, nat] : m_nats) {
    if (!orv::network::is_same_host(inside, from)) continue;
    address destination = nat.symmetric ? to : address();
    const auto key = std::make_tuple(keyOf(from), keyOf(destination));
    auto found = m_natOut.find(key);
    orv::u16 port;
    if (found != m_natOut.end()) {
      port = found->second;
    } else {
      port = m_nextNatPort++;
      m_natOut.emplace(key, port);
    }
    address translated = nat.publicIp;
    translated.port = port;
    m_natIn[keyOf(translated)] = {from, destination};
    return translated;
  }
  return from;
}

bool UdpFabric::translateIncoming(const address& from, address& to) {
  auto found = m_natIn.find(keyOf(to));
  if (found == m_natIn.end()) return true;
  const address& peer = found->second.second;
  // A symmetric mapping only lets its own destination answer.
  if (peer.port != 0 && !(keyOf(peer).port == from.port && orv::network::is_same_host(peer, from))) return false;
  to = found->second.first;
  return true;
}

void UdpFabric::blockPath(const address& ip1, const address& ip2) { m_blocked.emplace_back(ip1, ip2); }

void UdpFabric::send(const address& from, const address& to, orv::array_const_ref<orv::u8> bytes) {
  const address source = translateOutgoing(from, to);
  for (const auto& [one, two] : m_blocked) {
    if ((orv::network::is_same_host(one, source) && orv::network::is_same_host(two, to)) ||
        (orv::network::is_same_host(two, source) && orv::network::is_same_host(one, to))) {
      return;
    }
  }
  m_sent.push_back(FabricDatagram{source, to, orv::array<orv::u8>(bytes), Rtp::Private::UdpSocket::monotonicMs()});
  LinkImpairment link = m_impairment;
  for (const auto& [ip, impairment] : m_perDestination) {
    if (orv::network::is_same_host(ip, to)) link = impairment;
  }
  if (chance(link.lossPercent)) return;
  orv::u32 delay = link.delayMs;
  if (link.jitterMs != 0) delay += std::uniform_int_distribution<orv::u32>(0, link.jitterMs)(m_random);
  if (chance(link.reorderPercent)) delay += link.reorderDelayMs;
  const int copies = chance(link.duplicatePercent) ? 2 : 1;
  struct InFlight {
    UdpFabric* fabric;
    std::weak_ptr<bool> alive;
    address from;
    address to;
    orv::array<orv::u8> bytes;
  };
  for (int copy = 0; copy < copies; ++copy) {
    auto flight = std::make_shared<InFlight>(InFlight{this, m_alive, source, to, orv::array<orv::u8>(bytes)});
    orv::message_loop::post_function_after(orv::callback<void()>([flight]() {
                                             if (flight->alive.expired()) return;
                                             flight->fabric->deliver(flight->from, flight->to, std::move(flight->bytes));
                                           }),
                                           delay + static_cast<orv::u32>(copy), orv::message::kind_delayed);
  }
}

void UdpFabric::deliver(address from, address to, orv::array<orv::u8> bytes) {
  if (!translateIncoming(from, to)) return;
  auto found = m_bound.find(keyOf(to));
  if (found == m_bound.end()) return;
  Receiver receiver = found->second;  // a receiver may unbind itself
  receiver(to, from, bytes.ref());
}

std::vector<FabricDatagram> UdpFabric::sentTo(const address& to) const {
  std::vector<FabricDatagram> out;
  for (const FabricDatagram& datagram : m_sent) {
    if (datagram.to.port == to.port && orv::network::is_same_host(datagram.to, to)) out.push_back(datagram);
  }
  return out;
}

Rtp::Private::UdpSocketContext::BackendFactory UdpFabric::backendFactory() {
  return Rtp::Private::UdpSocketContext::BackendFactory(
      [this](const Rtp::Private::UdpSocketContext::BackendRequest& request) -> orv::auto_ptr<Rtp::Bridge::IUdpSocket> {
        return orv::auto_ptr<Rtp::Bridge::IUdpSocket>(new Backend(*this, request));
      });
}

// ---------------------------------------------------------------------------
// Backend

UdpFabric::Backend::Backend(UdpFabric& fabric, const Rtp::Private::UdpSocketContext::BackendRequest& request)
    : m_fabric(&fabric), m_sink(request.sink), m_kind(request.socketKind) {
  fabric.m_backends.push_back(this);
  bool portInUse = false;
  for (const orv::network::interface_info& info : *request.interfaces) {
    address local = info.address;
    local.port = request.port;
    bool failing = false;
    for (const address& refused : fabric.m_failingBinds) failing = failing || orv::network::is_same_host(refused, local);
    if (failing) continue;
    if (fabric.isBound(local)) {
      portInUse = true;
      continue;
    }
    const bool bound = fabric.bind(local, [this](const address& to, const address& from, orv::array_const_ref<orv::u8> bytes) {
      if (m_state == 2 && m_sink != nullptr) m_sink->incomingUdpDataSinkWrite(to, from, bytes.data(), bytes.size());
    });
    if (!bound) continue;
    Rtp::Bridge::UdpSocketEndpoint endpoint;
    endpoint.networkType = info.kind == orv::network::interface_kind::cellular ? 1 : 0;
    endpoint.localAddress = local;
    endpoint.interfaceName = info.name;
    endpoint.interfaceLabel = info.format_brief();
    m_endpoints.push_back(std::move(endpoint));
  }
  m_state = m_endpoints.empty() ? 3 : 1;
  if (request.errorCode != nullptr) *request.errorCode = m_endpoints.empty() ? (portInUse ? 2 : 1) : 0;
}

UdpFabric::Backend::~Backend() {
  m_notifier.cancel();
  if (m_fabric == nullptr) return;
  for (const Rtp::Bridge::UdpSocketEndpoint& endpoint : m_endpoints) m_fabric->unbind(endpoint.localAddress);
  auto& list = m_fabric->m_backends;
  list.erase(std::remove(list.begin(), list.end(), this), list.end());
}

void UdpFabric::Backend::outgoingUdpDataSinkWrite(const address& local, const address& remote, const orv::u8* data,
                                                  orv::i32 size) {
  if (m_state != 2 || m_fabric == nullptr) return;
  bool known = false;
  for (const Rtp::Bridge::UdpSocketEndpoint& endpoint : m_endpoints) {
    known = known || (endpoint.localAddress.port == local.port &&
                      orv::network::is_same_host(endpoint.localAddress, local));
  }
  if (!known) return;
  ++m_writes;
  m_fabric->send(local, remote, orv::array_const_ref<orv::u8>(data, size));
}

void UdpFabric::Backend::setCallback(orv::auto_ptr<orv::message>&& changed) { m_notifier.set_pending(std::move(changed)); }

void UdpFabric::Backend::cancelNotifications() { m_notifier.cancel(); }

void UdpFabric::Backend::udpSocketEndpoints(orv::array<Rtp::Bridge::UdpSocketEndpoint>& out) { out = m_endpoints; }

void UdpFabric::Backend::udpSocketStart() {
  if (m_state != 1) return;
  m_state = 2;
  m_notifier.post();
}

void UdpFabric::Backend::forceState(orv::u32 state) {
  m_state = state;
  m_notifier.post();
}

// ---------------------------------------------------------------------------
// STUN server

FabricStunServer::FabricStunServer(UdpFabric& fabric, const address& primary, const address& changed)
    : m_fabric(fabric), m_primary(primary), m_changed(changed) {
  auto receive = [this](const address& local, const address& remote, orv::array_const_ref<orv::u8> bytes) {
    answer(local, remote, bytes);
  };
  fabric.bind(primary, receive);
  if (changed.port != 0) fabric.bind(changed, receive);
}

FabricStunServer::~FabricStunServer() {
  m_fabric.unbind(m_primary);
  if (m_changed.port != 0) m_fabric.unbind(m_changed);
}

orv::u32 FabricStunServer::requestsAt(const address& local) const {
  return static_cast<orv::u32>(std::count(m_requests.begin(), m_requests.end(), local));
}

void FabricStunServer::answer(const address& local, const address& remote, orv::array_const_ref<orv::u8> bytes) {
  stun::message request;
  orv::array<orv::u8> integrityInput;
  if (!stun::parse_message(request, integrityInput, bytes.data(), bytes.size())) return;
  if (request.type_class != stun::message_class::request || request.method != 1) return;
  m_requests.push_back(local);
  if (silent) return;
  stun::message response;
  response.type_class = stun::message_class::success;
  response.method = 1;
  std::memcpy(response.cookie_and_id, request.cookie_and_id, sizeof response.cookie_and_id);
  address mapped = remote;
  stun::xor_mapped_address(mapped, response.cookie_and_id);
  stun::set_address(response.attributes, stun::attribute_type::xor_mapped_address, mapped);
  if (!withoutChangedAddress && m_changed.port != 0) {
    stun::set_address(response.attributes, stun::attribute_type::changed_address, m_changed);
  }
  orv::array<orv::u8> wire;
  stun::write_message(response, wire, true);
  m_fabric.send(local, remote, wire.ref());
}

// ---------------------------------------------------------------------------
// TURN server

namespace {

constexpr const char* kTurnRealm = "example.org";
constexpr const char* kTurnUser = "alice";
constexpr const char* kTurnPassword = "wonderland";

// The XOR-encoded address attribute of `message`, decoded.
bool turnXorAddress(const stun::message& message, orv::u16 type, address& out) {
  const orv::array_const_ref<orv::u8> area = message.attributes.ref();
  const stun::attribute_ref at = stun::find_attribute(area, type);
  if (at.offset >= static_cast<orv::u32>(area.size()) ||
      !stun::parse_address_attribute(out, area, at.offset + 4, at.length)) {
    return false;
  }
  return stun::xor_mapped_address(out, message.cookie_and_id);
}

void turnSetXor(stun::message& response, orv::u16 type, address value) {
  (void)stun::xor_mapped_address(value, response.cookie_and_id);
  stun::set_address(response.attributes, type, value);
}

}  // namespace

FabricTurnServer::FabricTurnServer(UdpFabric& fabric, const address& at, const address& relayed)
    : m_fabric(fabric), m_at(at), m_relayed(relayed) {
  fabric.bind(at, [this](const address&, const address& from, orv::array_const_ref<orv::u8> bytes) {
    fromClient(from, bytes);
  });
}

FabricTurnServer::~FabricTurnServer() {
  m_fabric.unbind(m_at);
  for (const auto& allocation : m_allocations) m_fabric.unbind(allocation->relayed);
}

bool FabricTurnServer::Allocation::isPermitted(const address& peer) const {
  for (const address& permitted : permissions) {
    if (orv::network::is_same_host(permitted, peer)) return true;
  }
  return false;
}

FabricTurnServer::Allocation* FabricTurnServer::allocationOf(const address& client) {
  for (const auto& allocation : m_allocations) {
    if (allocation->client == client) return allocation.get();
  }
  return nullptr;
}

void FabricTurnServer::fromPeer(Allocation& allocation, const address& peer, orv::array_const_ref<orv::u8> bytes) {
  if (!allocation.isPermitted(peer)) return;
  ++relayedIn;
  orv::array<orv::u8> wire;
  for (const auto& [channel, bound] : allocation.channels) {
    if (bound == peer) {
      Rtp::Private::Turn::encodeChannelData(wire, channel, bytes.data(), static_cast<orv::u32>(bytes.size()));
      m_fabric.send(m_at, allocation.client, wire.ref());
      return;
    }
  }
  Rtp::Private::Turn::encodeDataIndication(wire, peer, bytes);
  m_fabric.send(m_at, allocation.client, wire.ref());
}

void FabricTurnServer::fromClient(const address& client, orv::array_const_ref<orv::u8> bytes) {
  using Method = Rtp::Private::Turn::Method;
  Allocation* allocation = allocationOf(client);
  orv::u16 number = 0;
  if (Rtp::Private::Turn::parseChannelData(bytes.data(), static_cast<orv::u32>(bytes.size()), number)) {
    if (allocation == nullptr) return;
    for (const auto& [channel, peer] : allocation->channels) {
      if (channel != number) continue;
      ++relayedOut;
      m_fabric.send(allocation->relayed, peer, orv::array_const_ref<orv::u8>(bytes.data() + 4, bytes.size() - 4));
    }
    return;
  }
  stun::message request;
  orv::array<orv::u8> integrity;
  if (!stun::parse_message(request, integrity, bytes.data(), bytes.size())) return;
  const orv::array_const_ref<orv::u8> area = request.attributes.ref();
  if (request.type_class == stun::message_class::indication && request.method == Method::send) {
    address peer;
    orv::array<orv::u8> data;
    const stun::attribute_ref dataAt = stun::find_attribute(area, stun::attribute_type::data);
    if (allocation == nullptr || !turnXorAddress(request, stun::attribute_type::xor_peer_address, peer) ||
        !allocation->isPermitted(peer) || !stun::get_bytes(data, area, dataAt.offset + 4, dataAt.length)) {
      return;
    }
    ++relayedOut;
    m_fabric.send(allocation->relayed, peer, data.ref());
    return;
  }
  if (request.type_class != stun::message_class::request) return;
  stun::message response;
  response.method = request.method;
  std::memcpy(response.cookie_and_id, request.cookie_and_id, sizeof response.cookie_and_id);
  orv::array<orv::u8> wire;
  if (request.method == Method::binding) {
    response.type_class = stun::message_class::success;
    turnSetXor(response, stun::attribute_type::xor_mapped_address, client);
    stun::write_message(response, wire, true);
    m_fabric.send(m_at, client, wire.ref());
    return;
  }
  if (stun::check_integrity(request, integrity.ref(), kTurnRealm, kTurnUser, kTurnPassword) !=
      stun::integrity_result::long_term) {
    response.type_class = stun::message_class::error;
    stun::error_info info;
    info.error_class = 4;
    info.number = 1;
    const stun::attribute_ref added = stun::add_attribute(response.attributes, stun::attribute_type::error_code);
    stun::put_error_info(response.attributes, added.offset + 4, 0, info);
    stun::finish_attribute(response.attributes, added, added.offset + 4, 0);
    stun::set_text(response.attributes, stun::attribute_type::realm, kTurnRealm);
    stun::set_text(response.attributes, stun::attribute_type::nonce, "fabric-nonce");
    stun::write_message(response, wire, true);
    m_fabric.send(m_at, client, wire.ref());
    return;
  }
  response.type_class = stun::message_class::success;
  address peer;
  const bool hasPeer = turnXorAddress(request, stun::attribute_type::xor_peer_address, peer);
  if (allocation == nullptr && request.method != Method::allocate) return;
  switch (request.method) {
    case Method::allocate:
      if (allocation == nullptr) {
        m_allocations.push_back(std::make_unique<Allocation>());
        allocation = m_allocations.back().get();
        allocation->client = client;
        allocation->relayed = m_relayed;
        allocation->relayed.port = static_cast<orv::u16>(m_relayed.port + m_allocations.size() - 1);
        Allocation* bound = allocation;
        m_fabric.bind(allocation->relayed,
                      [this, bound](const address&, const address& from, orv::array_const_ref<orv::u8> bytes) {
                        fromPeer(*bound, from, bytes);
                      });
      }
      turnSetXor(response, stun::attribute_type::xor_relayed_address, allocation->relayed);
      turnSetXor(response, stun::attribute_type::xor_mapped_address, client);
      stun::set_uint32(response.attributes, stun::attribute_type::lifetime, 600);
      break;
    case Method::refresh:
      stun::set_uint32(response.attributes, stun::attribute_type::lifetime, 600);
      break;
    case Method::createPermission:
      // Every XOR-PEER-ADDRESS of the request (RFC 5766 section 9.1).
      for (stun::attribute_ref at = stun::find_attribute(area, stun::attribute_type::xor_peer_address);
           at.offset < static_cast<orv::u32>(area.size());) {
        address each;
        if (stun::parse_address_attribute(each, area, at.offset + 4, at.length)) {
          (void)stun::xor_mapped_address(each, request.cookie_and_id);
          allocation->permissions.push_back(each);
        }
        const orv::u32 next = at.offset + 4 + ((at.length + 3) & ~3u);
        const stun::attribute_ref rest = stun::find_attribute(area.sub(static_cast<orv::i32>(next)),
                                                              stun::attribute_type::xor_peer_address);
        at.offset = next + rest.offset;
        at.length = rest.length;
      }
      break;
    case Method::channelBind:
      if (hasPeer) {
        const stun::attribute_ref at = stun::find_attribute(area, stun::attribute_type::channel_number);
        if (at.offset + 6 <= static_cast<orv::u32>(area.size())) {
          const orv::u16 channel = static_cast<orv::u16>((area[static_cast<orv::i32>(at.offset + 4)] << 8) |
                                                         area[static_cast<orv::i32>(at.offset + 5)]);
          allocation->channels.emplace_back(channel, peer);
          allocation->permissions.push_back(peer);
        }
      }
      break;
    default:
      break;
  }
  if (!stun::write_message_long_term(response, wire, kTurnRealm, kTurnUser, kTurnPassword, true)) return;
  m_fabric.send(m_at, client, wire.ref());
}

}  // namespace Rtp::Testing
