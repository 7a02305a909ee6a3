#include "Rtp_UdpFabric.h"

#include <algorithm>
#include <cstring>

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

void UdpFabric::send(const address& from, const address& to, orv::array_const_ref<orv::u8> bytes) {
  const address source = translateOutgoing(from, to);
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
  for (const orv::network::interface_info& info : *request.interfaces) {
    address local = info.address;
    local.port = request.port;
    bool failing = false;
    for (const address& refused : fabric.m_failingBinds) failing = failing || orv::network::is_same_host(refused, local);
    if (failing) continue;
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
  if (request.errorCode != nullptr) *request.errorCode = m_endpoints.empty() ? 1 : 0;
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

}  // namespace Rtp::Testing
