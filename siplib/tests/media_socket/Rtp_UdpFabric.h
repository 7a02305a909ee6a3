// Rtp_UdpFabric.h: an in-memory UDP network for media tests, on the message
// loop's (virtual) time.
//
//   testing_support::virtual_clock clock;
//   Rtp::Testing::UdpFabric fabric(7);            // seed of the impairments
//   fabric.setImpairment({.delayMs = 40, .lossPercent = 5});
//   context.backendFactory = fabric.backendFactory();   // media sockets bind here
//   Rtp::Testing::FabricStunServer server(fabric, serverAddress, changedAddress);
//   clock.run_for(100);                           // deliveries happen
//
// Hosts are (IP, port) endpoints: the backends the fabric makes for media
// sockets (one endpoint per bound interface) and raw endpoints a test binds
// (servers, peers). A datagram sent is delivered by a posted message after
// the link's delay, or lost, duplicated or held back (reordered) as the
// impairment says; every decision comes from one seeded generator, so a run
// repeats exactly. A datagram to an address nobody bound is dropped.
// NATs rewrite sources: datagrams from a private IP leave with the NAT's
// public IP and a port it maps (one per inside endpoint, or, symmetric, one
// per inside endpoint and destination); answers to a mapping come back in.
// Every datagram sent is recorded in sent() for assertions.
// Thread: loop-bound (the message loop's thread); deliveries run there,
//   which plays the role of a backend's receive thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <random>
#include <tuple>
#include <vector>

#include "Rtp_UdpSocket.h"
#include "orv_array.h"
#include "orv_net_address.h"

namespace Rtp::Testing {

struct LinkImpairment {
  orv::u32 delayMs = 0;
  orv::u32 jitterMs = 0;          // extra delay drawn from 0..jitterMs
  orv::u32 lossPercent = 0;
  orv::u32 duplicatePercent = 0;  // a second copy 1 ms later
  orv::u32 reorderPercent = 0;    // held back by reorderDelayMs more
  orv::u32 reorderDelayMs = 50;
};

struct FabricDatagram {
  orv::network::address from;  // after NAT rewriting
  orv::network::address to;
  orv::array<orv::u8> bytes;
  orv::i64 sentAtMs = 0;  // on the monotonic (virtual) clock
};

class UdpFabric {
 public:
  using Receiver = std::function<void(const orv::network::address& local, const orv::network::address& remote,
                                      orv::array_const_ref<orv::u8> bytes)>;
  class Backend;

  explicit UdpFabric(orv::u32 seed = 1);
  ~UdpFabric();
  UdpFabric(const UdpFabric&) = delete;
  UdpFabric& operator=(const UdpFabric&) = delete;

  // For every datagram; per-destination settings win.
  void setImpairment(const LinkImpairment& impairment) { m_impairment = impairment; }
  void setImpairmentTo(const orv::network::address& destinationIp, const LinkImpairment& impairment);

  // A raw endpoint; false when (IP, port) is taken.
  bool bind(const orv::network::address& local, Receiver receiver);
  void unbind(const orv::network::address& local);
  bool isBound(const orv::network::address& local) const;
  // Sends as `from` (which need not be bound: tests forge sources).
  void send(const orv::network::address& from, const orv::network::address& to, orv::array_const_ref<orv::u8> bytes);

  // Every datagram between the two IPs (either way, after NAT rewriting)
  // is dropped: a path no check can take.
  void blockPath(const orv::network::address& ip1, const orv::network::address& ip2);

  // Datagrams from `insideIp` leave as `publicIp`.
  void addNat(const orv::network::address& insideIp, const orv::network::address& publicIp, bool symmetric);

  // Backends for media sockets: an interface whose address is listed in
  // failingBinds() fails to bind, one whose (IP, port) is taken finds its
  // port in use; the rest bind on the port. A backend with no bound
  // interface reports error code 2 when some bind found its port in use,
  // else 1.
  Rtp::Private::UdpSocketContext::BackendFactory backendFactory();
  std::vector<orv::network::address>& failingBinds() { return m_failingBinds; }
  // The backends made so far (still alive).
  const std::vector<Backend*>& backends() const { return m_backends; }

  const std::vector<FabricDatagram>& sent() const { return m_sent; }
  void clearSent() { m_sent.clear(); }
  // Sent datagrams whose destination has `port` and names the same host.
  std::vector<FabricDatagram> sentTo(const orv::network::address& to) const;

 private:
  friend class Backend;
  struct Key {
    orv::u32 ipv4;
    orv::u16 ipv6[8];
    orv::u16 port;
    bool operator<(const Key& other) const;
  };
  struct NatMapping {
    orv::network::address publicIp;
    bool symmetric;
  };
  static Key keyOf(const orv::network::address& value);
  void deliver(orv::network::address from, orv::network::address to, orv::array<orv::u8> bytes);
  orv::network::address translateOutgoing(const orv::network::address& from, const orv::network::address& to);
  bool translateIncoming(const orv::network::address& from, orv::network::address& to);
  bool chance(orv::u32 percent);

  LinkImpairment m_impairment;
  std::vector<std::pair<orv::network::address, LinkImpairment>> m_perDestination;
  std::map<Key, Receiver> m_bound;
  std::vector<std::pair<orv::network::address, NatMapping>> m_nats;
  std::vector<std::pair<orv::network::address, orv::network::address>> m_blocked;
  // (inside endpoint, destination or empty) -> public port, and back.
  std::map<std::tuple<Key, Key>, orv::u16> m_natOut;
  std::map<Key, std::pair<orv::network::address, orv::network::address>> m_natIn;  // public -> (inside, peer)
  orv::u16 m_nextNatPort = 40000;
  std::vector<orv::network::address> m_failingBinds;
  std::vector<Backend*> m_backends;
  std::vector<FabricDatagram> m_sent;
  std::mt19937 m_random;
  std::shared_ptr<bool> m_alive;
};

// A media socket backend on the fabric.
class UdpFabric::Backend final : public Rtp::Bridge::IUdpSocket {
 public:
  Backend(UdpFabric& fabric, const Rtp::Private::UdpSocketContext::BackendRequest& request);
  ~Backend() override;

  void outgoingUdpDataSinkWrite(const orv::network::address& local, const orv::network::address& remote,
                                const orv::u8* data, orv::i32 size) override;
  void udpSocketState(orv::u32& state) override { state = m_state; }
  void setCallback(orv::auto_ptr<orv::message>&& changed) override;
  void cancelNotifications() override;
  void udpSocketEndpoints(orv::array<Rtp::Bridge::UdpSocketEndpoint>& out) override;
  void udpSocketStart() override;

  // Test controls: force a state (posts the state message), count writes.
  void forceState(orv::u32 state);
  orv::u32 writes() const { return m_writes; }

 private:
  friend class UdpFabric;
  UdpFabric* m_fabric;
  Rtp::Bridge::IIncomingUdpDataSink* m_sink;
  [[maybe_unused]] orv::u32 m_kind;  // the socket kind asked for, kept for debugging
  orv::u32 m_state = 0;
  orv::u32 m_writes = 0;
  orv::notifier m_notifier;
  orv::array<Rtp::Bridge::UdpSocketEndpoint> m_endpoints;
};

// A STUN server on the fabric (RFC 5389 Binding with XOR-MAPPED-ADDRESS and
// the RFC 3489 CHANGED-ADDRESS of its second address, which answers too).
// Requests it got are counted per address.
class FabricStunServer {
 public:
  FabricStunServer(UdpFabric& fabric, const orv::network::address& primary, const orv::network::address& changed);
  ~FabricStunServer();

  // Stops answering (requests are still counted).
  bool silent = false;
  // Leaves CHANGED-ADDRESS out of the answers.
  bool withoutChangedAddress = false;
  orv::u32 requestsAt(const orv::network::address& local) const;

 private:
  void answer(const orv::network::address& local, const orv::network::address& remote,
              orv::array_const_ref<orv::u8> bytes);

  UdpFabric& m_fabric;
  orv::network::address m_primary;
  orv::network::address m_changed;
  std::vector<orv::network::address> m_requests;
};

// A TURN server on the fabric (RFC 5766 over UDP) that relays: long-term
// credentials "alice"/"wonderland" in realm "example.org" (a 401 first),
// one allocation per client, relayed on `relayed` and the ports above it in
// the order clients allocate, permissions by peer IP, Send and Data
// indications, channels and ChannelData both ways. Binding requests are
// answered as a STUN server.
class FabricTurnServer {
 public:
  FabricTurnServer(UdpFabric& fabric, const orv::network::address& at, const orv::network::address& relayed);
  ~FabricTurnServer();
  FabricTurnServer(const FabricTurnServer&) = delete;
  FabricTurnServer& operator=(const FabricTurnServer&) = delete;

  // Datagrams relayed to peers (from a Send indication or ChannelData).
  orv::u32 relayedOut = 0;
  // Datagrams from peers relayed to the client.
  orv::u32 relayedIn = 0;

 private:
  struct Allocation {
    orv::network::address client;
    orv::network::address relayed;
    std::vector<orv::network::address> permissions;
    std::vector<std::pair<orv::u16, orv::network::address>> channels;
    bool isPermitted(const orv::network::address& peer) const;
  };
  void fromClient(const orv::network::address& client, orv::array_const_ref<orv::u8> bytes);
  void fromPeer(Allocation& allocation, const orv::network::address& peer, orv::array_const_ref<orv::u8> bytes);
  Allocation* allocationOf(const orv::network::address& client);

  UdpFabric& m_fabric;
  orv::network::address m_at;
  orv::network::address m_relayed;
  std::vector<std::unique_ptr<Allocation>> m_allocations;
};

}  // namespace Rtp::Testing
