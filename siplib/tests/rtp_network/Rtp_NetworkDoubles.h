// Rtp_NetworkDoubles.h: stream networks without sockets or threads, for the
// fuzz target and the benchmark of the receive path, which hand datagrams
// to the networks themselves:
//
//   Rtp::Testing::NullNetworkWorld world;
//   auto network = world.startedNetwork(stream, sink, /*mux*/ false,
//                                       Rtp::Testing::NullNetworkWorld::mirroredKeys());
//   network->receiver().incomingUdpDataSinkWrite(local, remote, data, length);
//   world.drain();                       // the logic thread's share (RTCP)
//
// Thread: loop-bound (the world owns the message loop of its thread).
#pragma once

#include <memory>

#include "Rtp_Network.h"
#include "orv_message_loop.h"
#include "orv_random_uniform.h"

namespace Rtp::Testing {

inline orv::network::address nullLoopback(orv::u16 port) {
  orv::network::address value;
  value.ipv4 = 0x7F000001;
  value.port = port;
  return value;
}

// A media socket backend that binds at once and drops what it is asked to
// send.
class NullUdpBackend final : public Rtp::Bridge::IUdpSocket {
 public:
  explicit NullUdpBackend(orv::u16 port) : m_port(port) {}
  void outgoingUdpDataSinkWrite(const orv::network::address&, const orv::network::address&, const orv::u8*,
                                orv::i32) override {}
  void udpSocketState(orv::u32& state) override { state = m_state; }
  void setCallback(orv::auto_ptr<orv::message>&& changed) override { m_notifier.set_pending(std::move(changed)); }
  void cancelNotifications() override { m_notifier.cancel(); }
  void udpSocketEndpoints(orv::array<Rtp::Bridge::UdpSocketEndpoint>& out) override {
    Rtp::Bridge::UdpSocketEndpoint endpoint;
    endpoint.localAddress = nullLoopback(m_port);
    endpoint.interfaceName = orv::string("lo");
    out.push_back(std::move(endpoint));
  }
  void udpSocketStart() override {
    m_state = Started;
    m_notifier.post();
  }

 private:
  orv::u16 m_port;
  orv::u32 m_state = Ready;
  orv::notifier m_notifier;
};

struct NullNetworkWorld {
  orv::message_loop loop;
  Rtp::Private::UdpSocketContext context;
  Rtp::Private::SessionSharedState session{orv::shared_ptr<orv::message::dispatcher>()};
  orv::random::uniform::generator random{7};
  Rtp::Private::NetworkServices services;
  Rtp::Private::NetworkSettings settings;

  NullNetworkWorld() {
    context.backendFactory = [](const Rtp::Private::UdpSocketContext::BackendRequest& request) {
      *request.errorCode = 0;
      return orv::auto_ptr<Rtp::Bridge::IUdpSocket>(new NullUdpBackend(request.port));
    };
    services.session = &session;
    services.sockets = &context;
    orv::network::interface_info lo;
    lo.name = orv::string("lo");
    lo.address = nullLoopback(0);
    services.bindInterfaces.push_back(lo);
    services.random = &random;
    settings.rtpPortMin = 20000;
    settings.rtpPortMax = 60000;
  }

  // Runs what the network posted (gathering, state changes, RTCP).
  static void drain() {
    for (int i = 0; i < 100000 && orv::message_loop::dispatch_one(); ++i) {
    }
  }

  // A network started towards 127.0.0.1:9000/9001.
  std::unique_ptr<Rtp::Private::Network> startedNetwork(Rtp::Private::StreamSharedState& stream,
                                                         Rtp::Private::IPacketSink& sink, bool mux,
                                                         std::unique_ptr<Rtp::Private::NetworkSrtp::Keys> keys) {
    auto network = std::make_unique<Rtp::Private::Network>(services, settings, stream, sink, true);
    drain();
    const orv::u16 port = network->rtpPort();
    network->start({nullLoopback(port), nullLoopback(static_cast<orv::u16>(port + 1))},
                   {nullLoopback(9000), nullLoopback(9001)}, mux, Rtp::Private::NetworkDtls::Mode::Unspecified, {},
                   std::move(keys));
    drain();
    return network;
  }

  // AES_CM_128_HMAC_SHA1_80 keys that are the same both ways, so that one
  // session's protect output unprotects in another.
  static std::unique_ptr<Rtp::Private::NetworkSrtp::Keys> mirroredKeys() {
    auto keys = Rtp::Private::NetworkSrtp::Keys::forProfile(1);
    for (int b = 0; b < 16; ++b) keys->localMasterKey.push_back(static_cast<orv::u8>(0x30 + b));
    for (int b = 0; b < 14; ++b) keys->localMasterSalt.push_back(static_cast<orv::u8>(0x50 + b));
    keys->remoteMasterKey = keys->localMasterKey;
    keys->remoteMasterSalt = keys->localMasterSalt;
    return keys;
  }
};

}  // namespace Rtp::Testing
