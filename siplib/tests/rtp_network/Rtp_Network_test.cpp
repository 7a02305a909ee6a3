// The RTP network of a media stream: the port pair and its range, socket
// failures, the states, key installation by mode and rank (SDES, DTLS, ZRTP
// through a double of the endpoint), the receive path on the in-memory UDP
// fabric in virtual time (datagram checks, padding, probation, source
// learning, SRTP, plain RTP refused while security is required, RTCP into
// the statistics), the local DTLS fingerprint against openssl's, two
// networks on real loopback sockets with SDES and with DTLS, and the
// lock-order checker.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Rtp_Network.h"
#include "Rtp_NetworkSrtpTransform.h"
#include "Rtp_UdpFabric.h"
#include "orv_hash_computer.h"
#include "orv_message_loop.h"
#include "orv_net_low_latency_communicator.h"
#include "orv_random_uniform.h"
#include "orv_sdp_file.h"
#include "orv_test_clock.h"
#include "orv_test_files.h"
#include "orv_test_ports.h"
#include "orv_test_self_signed.h"
#include "orv_test_support.h"
#include "orv_tls_protocol.h"

namespace {

using orv::network::address;
using orv::u16;
using orv::u32;
using orv::u8;
using Rtp::Private::Network;
using Rtp::Private::NetworkSrtp;
using Rtp::Private::NetworkZrtpEndpoint;
using Rtp::Private::RankedMutex;
using Rtp::Private::SecurityKind;
using Rtp::Private::StreamSharedState;
using NetState = Network::State;
using Rtp::Settings::KeyExchangeMode;

address netAddress(const char* text, u16 port = 0) {
  address value = address::parse(text, 0);
  value.port = port;
  return value;
}

// A thread-safe packet sink: real sockets deliver on their own threads.
class NetSink final : public Rtp::Private::IPacketSink {
 public:
  struct Packet {
    u32 ssrc = 0;
    orv::u64 extendedSequence = 0;
    u32 paddingCount = 0;
    orv::i32 extensionLength = 0;
    std::vector<u8> payload;
  };
  void packetSinkWrite(const Rtp::Private::ReceivedRtpPacket& packet) override {
    std::lock_guard<std::mutex> hold(m_lock);
    m_packets.push_back({packet.ssrc, packet.extendedSequenceNumber, packet.paddingCount,
                         packet.headerExtension.size(),
                         std::vector<u8>(packet.payload.begin(), packet.payload.end())});
    m_arrived.notify_all();
  }
  std::vector<Packet> packets() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_packets;
  }
  std::size_t count() { return packets().size(); }

 private:
  std::mutex m_lock;
  std::condition_variable m_arrived;
  std::vector<Packet> m_packets;
};

// The ZRTP endpoint as the network sees it; the test moves its state.
class NetZrtpDouble final : public NetworkZrtpEndpoint {
 public:
  u32 state() const override {
    // The network reads our state on the logic thread with no lock held:
    // a test runs what a socket thread might do at that moment.
    if (duringStateRead) std::exchange(duringStateRead, nullptr)();
    return m_state;
  }
  void reset() override {
    m_state = Inactive;
    ++resets;
  }
  void start(u32 again) override {
    starts.push_back(again);
    m_state = WaitingForHelloOrHelloAck;
  }
  bool takeDatagram(const u8* data, u32 length) override {
    const bool zrtp = length >= 16 && (data[0] >> 4) == 1 && data[4] == 0x5a && data[5] == 0x52 &&
                      data[6] == 0x54 && data[7] == 0x50;
    if (zrtp) ++datagrams;
    return zrtp;
  }
  void srtpPacketReceived() override { ++srtpPackets; }
  void setStateListener(orv::auto_ptr<orv::message>&& listener) override { m_notifier.set_pending(std::move(listener)); }
  void errors(orv::error_stack& out) const override {
    if (m_state == Error) out.add(Rtp::Zrtp::Error::domain(), Rtp::Zrtp::Error::ProtocolTimeoutError, ORV_HERE);
  }
  void moveTo(u32 next) {
    m_state = next;
    m_notifier.post();
  }

  std::vector<u32> starts;
  int resets = 0;
  int datagrams = 0;
  int srtpPackets = 0;
  mutable std::function<void()> duringStateRead;  // one-shot

 private:
  u32 m_state = Inactive;
  orv::notifier m_notifier;
};

std::unique_ptr<NetworkSrtp::Keys> netKeys(u8 local, u8 remote) {
  auto keys = NetworkSrtp::Keys::forProfile(1);
  auto fill = [](orv::array<u8>& out, int count, u8 value) {
    for (int i = 0; i < count; ++i) out.push_back(value);
  };
  fill(keys->localMasterKey, 16, local);
  fill(keys->localMasterSalt, 14, static_cast<u8>(local + 1));
  fill(keys->remoteMasterKey, 16, remote);
  fill(keys->remoteMasterSalt, 14, static_cast<u8>(remote + 1));
  return keys;
}

struct NetRtpSpec {
  u16 sequence = 1;
  u32 timestamp = 160;
  u32 ssrc = 0x11223344;
  std::vector<u8> payload = {1, 2, 3, 4};
};

std::vector<u8> netRtp(const NetRtpSpec& spec) {
  std::vector<u8> out = {0x80, 0x00, static_cast<u8>(spec.sequence >> 8), static_cast<u8>(spec.sequence)};
  for (u32 value : {spec.timestamp, spec.ssrc})
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<u8>(value >> shift));
  out.insert(out.end(), spec.payload.begin(), spec.payload.end());
  return out;
}

// SRTP as a peer sends it, with its own session.
std::vector<u8> netProtect(NetworkSrtp& peer, const NetRtpSpec& spec) {
  std::vector<u8> plain = netRtp(spec);
  orv::array<u8> packet;
  packet.append(orv::array_const_ref<u8>(plain.data(), static_cast<orv::i32>(plain.size())));
  peer.protectRtp(packet, spec.sequence, spec.ssrc, static_cast<orv::i32>(spec.payload.size()));
  return std::vector<u8>(packet.begin(), packet.end());
}

// One stream: its shared state, sink and network, and the state posts.
struct NetStream {
  StreamSharedState stream;
  NetSink sink;
  NetZrtpDouble* zrtp = nullptr;  // owned by the network
  std::unique_ptr<Network> network;
  int statePosts = 0;

  void listen() {
    network->setStateListener(orv::make_fun_message(ORV_HERE, orv::callback<void()>([this] {
                                                      ++statePosts;
                                                      listen();
                                                    })));
  }
  Network::AddressPair local() const {
    const u16 port = network->rtpPort();
    return {netAddress("127.0.0.1", port), netAddress("127.0.0.1", static_cast<u16>(port + 1))};
  }
  orv::error_stack errors() const { return network->errors(); }
};

// What every test network borrows: one loopback interface to bind.
Rtp::Private::NetworkServices netServices(Rtp::Private::SessionSharedState& session,
                                          Rtp::Private::UdpSocketContext& sockets,
                                          orv::random::uniform::generator& random) {
  Rtp::Private::NetworkServices out;
  out.session = &session;
  out.sockets = &sockets;
  orv::network::interface_info lo;
  lo.name = orv::string("lo");
  lo.address = netAddress("127.0.0.1");
  lo.flags = orv::network::interface_flags::up;
  out.bindInterfaces.push_back(lo);
  out.random = &random;
  return out;
}

// A network's world on the in-memory fabric, in virtual time.
struct NetFabricWorld {
  orv::testing_support::virtual_clock clock;
  orv::message_loop loop;
  Rtp::Testing::UdpFabric fabric{5};
  Rtp::Private::UdpSocketContext context;
  Rtp::Private::SessionSharedState session{orv::shared_ptr<orv::message::dispatcher>()};
  orv::random::uniform::generator random{4242};
  Rtp::Private::NetworkSettings settings;

  NetFabricWorld() {
    context.backendFactory = fabric.backendFactory();
    settings.rtpPortMin = 10000;
    settings.rtpPortMax = 10099;
  }

  Rtp::Private::NetworkServices services(NetStream& owner, bool withZrtp) {
    Rtp::Private::NetworkServices out = netServices(session, context, random);
    out.ntpNow = [this] { return static_cast<orv::u64>(clock.elapsed_ms()) * 4294967ull; };
    if (withZrtp) {
      out.zrtp = [&owner](const Rtp::Private::NetworkZrtpEndpointOwner&) {
        auto made = std::make_unique<NetZrtpDouble>();
        owner.zrtp = made.get();
        return std::unique_ptr<NetworkZrtpEndpoint>(std::move(made));
      };
    }
    return out;
  }

  std::unique_ptr<NetStream> make(bool withZrtp = true) {
    auto owner = std::make_unique<NetStream>();
    owner->stream.name = orv::string("audio ");
    session.audioStream = &owner->stream;
    owner->network = std::make_unique<Network>(services(*owner, withZrtp), settings, owner->stream, owner->sink, true);
    owner->listen();
    clock.run_for(1);
    return owner;
  }

  // Ready, then Started towards `peer` (plain RTP unless keys are given).
  std::unique_ptr<NetStream> started(const Network::AddressPair& peer, bool mux = false,
                                     std::unique_ptr<NetworkSrtp::Keys> keys = {}) {
    auto owner = make();
    EXPECT_EQ(owner->network->networkState(), NetState::Ready);
    owner->network->start(owner->local(), peer, mux, Rtp::Private::NetworkDtls::Mode::Unspecified, {},
                          std::move(keys));
    clock.run_for(1);
    EXPECT_EQ(owner->network->networkState(), NetState::Started);
    return owner;
  }

  void send(const address& from, const address& to, const std::vector<u8>& bytes) {
    fabric.send(from, to, orv::array_const_ref<u8>(bytes.data(), static_cast<orv::i32>(bytes.size())));
    clock.run_for(1);
  }
};

const Network::AddressPair kNetPeer = {netAddress("127.0.0.1", 20000), netAddress("127.0.0.1", 20001)};

std::string netFirstNote(const orv::error_stack& errors) {
  return errors.empty() ? std::string() : std::string(errors[0].note.data(), static_cast<std::size_t>(errors[0].note.size()));
}

// ---------------------------------------------------------------------------
// Ports, sockets and states

TEST(Network, PortPairIsEvenOddInsideTheRangeOrTheRangeIsRefused) {
  struct Case {
    u32 minimum, maximum;
    bool usable;
  };
  const Case cases[] = {
      {10000, 10001, true},  {10001, 10003, true},  {10000, 10002, true}, {10001, 10002, false},
      {10000, 10000, false}, {10010, 10000, false}, {0, 100, false},      {65534, 65535, true},
      {65535, 65536, false}, {60000, 70000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.minimum << "-" << c.maximum);
    NetFabricWorld world;
    world.settings.rtpPortMin = c.minimum;
    world.settings.rtpPortMax = c.maximum;
    for (int i = 0; i < 8; ++i) {
      auto owner = world.make();
      if (!c.usable) {
        EXPECT_EQ(owner->network->networkState(), NetState::Error);
        EXPECT_EQ(owner->statePosts, 1);  // the failure is posted once the session listens
        EXPECT_EQ(owner->errors()[0].code, orv::generic_error::precondition_violation);
        break;
      }
      const u32 port = owner->network->rtpPort();
      EXPECT_EQ(port % 2, 0u);
      EXPECT_GE(port, c.minimum);
      EXPECT_LE(port + 1, c.maximum);
      EXPECT_EQ(owner->network->networkState(), NetState::Ready);
    }
  }
}

TEST(Network, PortsInUseAreRetriedAndElevenBusyPairsFailTheNetwork) {
  {
    // Only the pair 10002/10003 is free (10001 busy spoils the first pair).
    NetFabricWorld world;
    world.settings.rtpPortMin = 10000;
    world.settings.rtpPortMax = 10003;
    ASSERT_TRUE(world.fabric.bind(netAddress("127.0.0.1", 10001), [](auto&, auto&, auto) {}));
    for (int i = 0; i < 5; ++i) {
      auto owner = world.make();
      EXPECT_EQ(owner->network->rtpPort(), 10002);
      EXPECT_EQ(owner->network->networkState(), NetState::Ready);
    }
  }
  {
    NetFabricWorld world;
    world.settings.rtpPortMin = 10000;
    world.settings.rtpPortMax = 10001;
    ASSERT_TRUE(world.fabric.bind(netAddress("127.0.0.1", 10000), [](auto&, auto&, auto) {}));
    auto owner = world.make();
    EXPECT_EQ(owner->network->networkState(), NetState::Error);
    EXPECT_EQ(netFirstNote(owner->errors()), "no free RTP port pair");
    EXPECT_EQ(owner->statePosts, 1);
  }
}

TEST(Network, SocketFailuresFailTheNetworkAndTheFirstErrorIsKept) {
  {
    // No local address to bind: a creation failure, not a busy port.
    NetFabricWorld world;
    world.fabric.failingBinds().clear();
    auto owner = std::make_unique<NetStream>();
    auto services = world.services(*owner, true);
    services.bindInterfaces.clear();
    owner->network = std::make_unique<Network>(services, world.settings, owner->stream, owner->sink, true);
    owner->listen();
    world.clock.run_for(1);
    EXPECT_EQ(owner->network->networkState(), NetState::Error);
    EXPECT_EQ(owner->statePosts, 1);
    EXPECT_EQ(owner->errors().size(), 1);
  }
  {
    NetFabricWorld world;
    auto owner = world.started(kNetPeer);
    ASSERT_EQ(world.fabric.backends().size(), 2u);
    world.fabric.backends()[0]->forceState(3);  // the RTP socket's backend fails
    world.clock.run_for(1);
    EXPECT_EQ(owner->network->networkState(), NetState::Error);
    world.fabric.backends()[1]->forceState(3);
    world.clock.run_for(1);
    const orv::error_stack errors = owner->errors();
    ASSERT_EQ(errors.size(), 1);
    EXPECT_EQ(errors[0].code, orv::generic_error::subcomponent_failure);
    EXPECT_EQ(netFirstNote(errors), "RTP socket failure.");
  }
}

TEST(Network, StartStopAndUpdateFollowTheStates) {
  NetFabricWorld world;
  auto owner = world.make();
  Network& network = *owner->network;
  ASSERT_EQ(network.networkState(), NetState::Ready);
  const int readyPosts = owner->statePosts;
  network.stop();  // Ready: nothing
  world.clock.run_for(1);
  EXPECT_EQ(owner->statePosts, readyPosts);

  network.start(owner->local(), kNetPeer, false, Rtp::Private::NetworkDtls::Mode::Unspecified, {}, netKeys(1, 2));
  world.clock.run_for(1);
  EXPECT_EQ(network.networkState(), NetState::Started);
  EXPECT_EQ(network.rtpSocket()->state(), Rtp::Private::UdpSocket::State::Started);
  // start while Started discards its keys.
  network.start(owner->local(), kNetPeer, false, Rtp::Private::NetworkDtls::Mode::Unspecified, {}, netKeys(7, 8));
  {
    std::lock_guard<RankedMutex> hold(owner->stream.lock);
    EXPECT_EQ(owner->stream.srtp->transform().rtpKeys().localMasterKey[0], 1);
  }
  network.stop();
  world.clock.run_for(1);
  EXPECT_EQ(network.networkState(), NetState::Ready);
  EXPECT_EQ(owner->statePosts, readyPosts + 2);

  // Key material no transform takes fails the stream instead of throwing
  // out of the session's call or leaving the old keys in use.
  auto shortKey = netKeys(3, 4);
  shortKey->localMasterKey.resize(5);
  network.start(owner->local(), kNetPeer, false, Rtp::Private::NetworkDtls::Mode::Unspecified, {}, std::move(shortKey));
  EXPECT_EQ(network.networkState(), NetState::Error);
}

// ---------------------------------------------------------------------------
// Key exchange by mode and rank

TEST(Network, SdesKeysAreInstalledUnlessAHigherRankSecuresTheStream) {
  struct Case {
    SecurityKind current;
    bool replaced;
  };
  const Case cases[] = {{SecurityKind::None, true},
                        {SecurityKind::Sdes, true},
                        {SecurityKind::Dtls, false},
                        {SecurityKind::Zrtp, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(Rtp::Private::securityKindText(c.current).data());
    NetFabricWorld world;
    auto owner = world.make();
    {
      std::lock_guard<RankedMutex> hold(owner->stream.lock);
      owner->stream.security.kind = c.current;
      if (c.current != SecurityKind::None)
        owner->stream.srtp = std::make_unique<NetworkSrtp>("old", netKeys(9, 9), false);
    }
    owner->network->start(owner->local(), kNetPeer, false, Rtp::Private::NetworkDtls::Mode::Unspecified, {},
                          netKeys(1, 2));
    std::lock_guard<RankedMutex> hold(owner->stream.lock);
    ASSERT_TRUE(owner->stream.srtp);
    EXPECT_EQ(owner->stream.srtp->transform().rtpKeys().localMasterKey[0] == 1, c.replaced);
    EXPECT_EQ(owner->stream.security.kind, c.replaced ? SecurityKind::Sdes : c.current);
    if (c.replaced) {
      EXPECT_EQ(owner->stream.security.incomingDescription, orv::string("AES_CM_128_HMAC_SHA1_80, SDES"));
    }
  }
}

// SRTP that reaches a network while start() runs is taken as SRTP: the keys
// are in place by the time the network counts as Started, so ciphertext
// never reaches the sink as if it were audio.
TEST(Network, SrtpArrivingDuringStartIsNeverDeliveredAsPlainRtp) {
  NetFabricWorld world;
  auto owner = world.make();
  NetworkSrtp peer("peer", netKeys(2, 1), false);
  const address to = owner->local().rtp;
  owner->zrtp->duringStateRead = [&] {
    for (u16 sequence = 20; sequence < 22; ++sequence) {
      const std::vector<u8> packet = netProtect(peer, NetRtpSpec{sequence, 160u * sequence, 0x11223344, {1, 2, 3, 4}});
      owner->network->receiver().incomingUdpDataSinkWrite(to, kNetPeer.rtp, packet.data(),
                                                         static_cast<orv::i32>(packet.size()));
    }
  };
  owner->network->start(owner->local(), kNetPeer, false, Rtp::Private::NetworkDtls::Mode::Unspecified, {},
                        netKeys(1, 2));
  ASSERT_EQ(owner->zrtp->duringStateRead, nullptr) << "the hook ran during start()";
  const auto packets = owner->sink.packets();
  ASSERT_EQ(packets.size(), 2u);
  for (const auto& packet : packets) EXPECT_EQ(packet.payload, (std::vector<u8>{1, 2, 3, 4}));
}

TEST(Network, ZrtpStartsByRankAndItsFailuresFollowTheMode) {
  struct Case {
    KeyExchangeMode mode;
    SecurityKind current;
    bool completeFirst;
    bool started;
    NetState afterError;
    std::vector<u32> starts;
  };
  const Case cases[] = {
      {KeyExchangeMode::Required, SecurityKind::None, false, true, NetState::Error, {0}},
      {KeyExchangeMode::BestEffort, SecurityKind::Sdes, false, true, NetState::Started, {0, 1}},
      {KeyExchangeMode::BestEffort, SecurityKind::None, true, true, NetState::Error, {0}},
      {KeyExchangeMode::BestEffort, SecurityKind::Zrtp, false, false, NetState::Started, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<u32>(c.mode) << " " << static_cast<u32>(c.current));
    NetFabricWorld world;
    world.settings.zrtpMode = c.mode;
    auto owner = world.make();
    {
      std::lock_guard<RankedMutex> hold(owner->stream.lock);
      owner->stream.security.kind = c.current;
      if (c.current != SecurityKind::None)
        owner->stream.srtp = std::make_unique<NetworkSrtp>("old", netKeys(9, 9), false);
    }
    owner->network->start(owner->local(), kNetPeer, false, Rtp::Private::NetworkDtls::Mode::Unspecified, {}, {});
    world.clock.run_for(1);
    ASSERT_NE(owner->zrtp, nullptr);
    EXPECT_EQ(!owner->zrtp->starts.empty(), c.started);
    if (!c.started) continue;
    if (c.completeFirst) {
      owner->zrtp->moveTo(NetworkZrtpEndpoint::Confirmed2);
      world.clock.run_for(1);
    }
    owner->zrtp->moveTo(NetworkZrtpEndpoint::Error);
    world.clock.run_for(1);
    EXPECT_EQ(owner->network->networkState(), c.afterError);
    EXPECT_EQ(owner->zrtp->starts, c.starts);
    if (c.afterError == NetState::Error) {
      EXPECT_EQ(owner->errors()[0].domain, &Rtp::Zrtp::Error::domain());
    }
  }
}

TEST(Network, RequiredZrtpWithoutAnEngineFailsInsteadOfWaiting) {
  NetFabricWorld world;
  world.settings.zrtpMode = KeyExchangeMode::Required;
  auto owner = world.make(false);
  owner->network->start(owner->local(), kNetPeer, false, Rtp::Private::NetworkDtls::Mode::Unspecified, {}, {});
  world.clock.run_for(1);
  EXPECT_EQ(owner->network->networkState(), NetState::Error);
  EXPECT_EQ(owner->errors()[0].code, Rtp::Zrtp::Error::CriticalSoftwareError);
}

TEST(Network, DtlsFailingAtItsStartFollowsTheMode) {
  // No certificate: the DTLS endpoint fails inside start; the network hears it.
  for (KeyExchangeMode mode : {KeyExchangeMode::Required, KeyExchangeMode::BestEffort}) {
    NetFabricWorld world;
    world.settings.dtlsMode = mode;
    auto owner = world.make();
    owner->network->start(owner->local(), kNetPeer, false, Rtp::Private::NetworkDtls::Mode::Active, {}, {});
    world.clock.run_for(1);
    if (mode == KeyExchangeMode::Required) {
      EXPECT_EQ(owner->network->networkState(), NetState::Error);
      EXPECT_EQ(owner->errors()[0].domain, &Rtp::Dtls::Error::domain());
    } else {
      EXPECT_EQ(owner->network->networkState(), NetState::Started);
      EXPECT_EQ(owner->network->dtls()->state(), Rtp::Private::NetworkDtls::State::Inactive);
    }
  }
}

// ---------------------------------------------------------------------------
// Receive path on the fabric

struct NetReceiveCase {
  const char* what;
  std::vector<u8> datagram;
  bool delivered;
  u32 paddingCount = 0;
};

TEST(NetworkReceive, DatagramsAreCheckedBeforeTheyReachTheSink) {
  auto with = [](std::vector<u8> bytes, std::initializer_list<std::pair<int, u8>> edits) {
    for (auto [at, value] : edits) bytes[static_cast<std::size_t>(at)] = value;
    return bytes;
  };
  NetRtpSpec spec;
  const std::vector<u8> good = netRtp(spec);
  std::vector<u8> twelve(good.begin(), good.begin() + 12);
  std::vector<u8> thirteen = twelve;
  thirteen.push_back(9);
  NetRtpSpec extended;
  extended.payload = {0xBE, 0xDE, 0x00, 0x01, 1, 2, 3, 4, 7};
  NetRtpSpec extensionOnly;
  extensionOnly.payload = {0xBE, 0xDE, 0x00, 0x01, 1, 2, 3, 4};
  const NetReceiveCase cases[] = {
      {"eleven bytes", std::vector<u8>(good.begin(), good.begin() + 11), false},
      {"header only", twelve, false},
      {"one payload byte", thirteen, true},
      {"version 1", with(good, {{0, 0x40}}), false},
      {"CSRCs beyond the end", with(good, {{0, 0x82}}), false},
      {"extension beyond the end", with(netRtp(extended), {{0, 0x90}, {15, 9}}), false},
      {"extension and payload", with(netRtp(extended), {{0, 0x90}}), true},
      {"extension leaves no payload", with(netRtp(extensionOnly), {{0, 0x90}}), false},
      {"padding 3", with(good, {{0, 0xA0}, {15, 3}}), true, 3},
      {"padding 4 of 4 bytes", with(good, {{0, 0xA0}, {15, 4}}), true, 4},
      {"padding 5 of 4 bytes", with(good, {{0, 0xA0}, {15, 5}}), false},
      {"padding 0", with(good, {{0, 0xA0}, {15, 0}}), false},
  };
  NetFabricWorld world;
  auto owner = world.started(kNetPeer);
  const address to = owner->local().rtp;
  u16 sequence = 100;
  // A valid source first, so that each case is delivered or dropped at once.
  for (int i = 0; i < 2; ++i) {
    spec.sequence = sequence++;
    world.send(kNetPeer.rtp, to, netRtp(spec));
  }
  ASSERT_EQ(owner->sink.count(), 2u);
  for (const NetReceiveCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<u8> datagram = c.datagram;
    if (datagram.size() >= 4) {
      datagram[2] = static_cast<u8>(sequence >> 8);
      datagram[3] = static_cast<u8>(sequence);
    }
    ++sequence;
    const std::size_t before = owner->sink.count();
    world.send(kNetPeer.rtp, to, datagram);
    ASSERT_EQ(owner->sink.count(), before + (c.delivered ? 1 : 0));
    if (!c.delivered) continue;
    const NetSink::Packet packet = owner->sink.packets().back();
    EXPECT_EQ(packet.paddingCount, c.paddingCount);
    // The payload keeps its padding; an extension is handed over whole.
    EXPECT_EQ(packet.payload.size() + static_cast<std::size_t>(packet.extensionLength) + 12, c.datagram.size());
  }
  std::lock_guard<RankedMutex> hold(owner->stream.lock);
  EXPECT_EQ(owner->stream.packetsReceived, 2 + std::size(cases));
}

TEST(NetworkReceive, NewSourcesWaitForProbationAndTheLearnedAddressNeedsTenInARow) {
  NetFabricWorld world;
  auto owner = world.started(kNetPeer);
  const address to = owner->local().rtp;
  const address other = netAddress("127.0.0.1", 20002);
  NetRtpSpec spec;
  spec.sequence = 65535;
  world.send(kNetPeer.rtp, to, netRtp(spec));
  EXPECT_EQ(owner->sink.count(), 0u);  // held
  // A new SSRC discards what was held for the previous one.
  NetRtpSpec second;
  second.ssrc = 0x55;
  second.sequence = 7;
  world.send(kNetPeer.rtp, to, netRtp(second));
  spec = second;
  spec.sequence = 8;
  world.send(kNetPeer.rtp, to, netRtp(spec));
  std::vector<NetSink::Packet> got = owner->sink.packets();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].extendedSequence, 7u);
  EXPECT_EQ(got[1].extendedSequence, 8u);
  // Nine from the peer and one from elsewhere restart the run; then ten.
  for (int i = 0; i < 7; ++i) {
    ++spec.sequence;
    world.send(kNetPeer.rtp, to, netRtp(spec));
  }
  ++spec.sequence;
  world.send(other, to, netRtp(spec));
  EXPECT_EQ(owner->network->learnedRemoteAddresses().rtp, address());
  for (int i = 0; i < 9; ++i) {
    ++spec.sequence;
    world.send(kNetPeer.rtp, to, netRtp(spec));
  }
  EXPECT_EQ(owner->network->learnedRemoteAddresses().rtp, address());
  ++spec.sequence;
  world.send(kNetPeer.rtp, to, netRtp(spec));
  EXPECT_EQ(owner->network->learnedRemoteAddresses().rtp, kNetPeer.rtp);
  for (int i = 0; i < 10; ++i) {
    ++spec.sequence;
    world.send(other, to, netRtp(spec));
  }
  EXPECT_EQ(owner->network->learnedRemoteAddresses().rtp, kNetPeer.rtp);
  // An update forgets the source: the next packet starts a new one.
  owner->network->startOrUpdate(owner->local(), kNetPeer, false, Rtp::Private::NetworkDtls::Mode::Unspecified, {},
                                {});
  EXPECT_EQ(owner->network->learnedRemoteAddresses().rtp, address());
  const std::size_t before = owner->sink.count();
  ++spec.sequence;
  world.send(kNetPeer.rtp, to, netRtp(spec));
  EXPECT_EQ(owner->sink.count(), before);
}

TEST(NetworkReceive, StrayPacketsOfOtherSsrcsFromElsewhereDoNotSilenceTheSource) {
  NetFabricWorld world;
  auto owner = world.started(kNetPeer);
  const address to = owner->local().rtp;
  const address stray = netAddress("127.0.0.1", 30000);
  NetRtpSpec junk;
  NetRtpSpec spec;
  spec.sequence = 500;
  // The stray comes first and between every two packets of the peer, each
  // time under a new SSRC: the peer's source still passes probation and
  // every one of its packets arrives.
  for (int i = 0; i < 6; ++i) {
    junk.ssrc = 0x7000 + static_cast<u32>(i);
    junk.sequence = static_cast<u16>(9000 * i);
    world.send(stray, to, netRtp(junk));
    world.send(kNetPeer.rtp, to, netRtp(spec));
    ++spec.sequence;
  }
  std::vector<NetSink::Packet> got = owner->sink.packets();
  ASSERT_EQ(got.size(), 6u);
  for (const NetSink::Packet& packet : got) EXPECT_EQ(packet.ssrc, spec.ssrc);
  // Once the peer has been quiet for a second, a source from elsewhere (a
  // peer that moved) takes over after its own probation.
  world.clock.run_for(1100);
  junk.ssrc = 0x8000;
  for (int i = 0; i < 2; ++i) {
    junk.sequence = static_cast<u16>(40 + i);
    world.send(stray, to, netRtp(junk));
  }
  got = owner->sink.packets();
  ASSERT_EQ(got.size(), 8u);
  EXPECT_EQ(got.back().ssrc, 0x8000u);
}

TEST(NetworkReceive, WithSrtpOnlyAuthenticatedPacketsArriveAndTakeOverTheSource) {
  NetFabricWorld world;
  auto owner = world.started(kNetPeer, false, netKeys(1, 2));
  NetworkSrtp peer("peer", netKeys(2, 1), false);
  NetworkSrtp forger("forger", netKeys(5, 1), false);
  const address to = owner->local().rtp;
  NetRtpSpec spec;
  for (int i = 0; i < 3; ++i) {
    spec.sequence = static_cast<u16>(10 + i);
    world.send(kNetPeer.rtp, to, netProtect(peer, spec));
  }
  ASSERT_EQ(owner->sink.count(), 3u);
  EXPECT_EQ(owner->sink.packets()[0].payload, spec.payload);
  // Plain, forged, truncated or replayed packets: dropped, even under a new SSRC.
  NetRtpSpec intruder;
  intruder.ssrc = 0x99;
  for (int i = 0; i < 3; ++i) {
    intruder.sequence = static_cast<u16>(i);
    world.send(netAddress("127.0.0.1", 30000), to, netRtp(intruder));
    world.send(netAddress("127.0.0.1", 30000), to, netProtect(forger, intruder));
  }
  std::vector<u8> last = netProtect(peer, NetRtpSpec{13, 160, spec.ssrc, {5}});
  world.send(kNetPeer.rtp, to, std::vector<u8>(last.begin(), last.begin() + 14));
  world.send(kNetPeer.rtp, to, last);
  world.send(kNetPeer.rtp, to, last);
  EXPECT_EQ(owner->sink.count(), 4u);
  std::lock_guard<RankedMutex> hold(owner->stream.lock);
  EXPECT_EQ(owner->stream.remoteSsrc, spec.ssrc);
  EXPECT_EQ(owner->zrtp->srtpPackets, 4);
}

// RTCP helpers: a receiver report from `ssrc` with one block about `about`.
std::vector<u8> netReceiverReport(u32 ssrc, u32 about, u8 fractionLost, u32 lsr, u32 dlsr) {
  Rtp::Private::Rtcp::ReceiverReport report;
  report.ssrc = ssrc;
  report.blockCount = 1;
  report.blocks[0].ssrc = about;
  report.blocks[0].fractionLost = fractionLost;
  report.blocks[0].lastSr = lsr;
  report.blocks[0].delaySinceLastSr = dlsr;
  orv::array<u8> out;
  report.write(out);
  return std::vector<u8>(out.begin(), out.end());
}

TEST(NetworkReceive, PlainRtpFromAThirdSocketIsDroppedWhileDtlsIsRequired) {
  NetFabricWorld world;
  world.settings.dtlsMode = KeyExchangeMode::Required;
  auto owner = world.make();
  // The session knows the peer's setup only later: no DTLS role yet.
  owner->network->start(owner->local(), kNetPeer, false, Rtp::Private::NetworkDtls::Mode::Unspecified, {}, {});
  world.clock.run_for(1);
  ASSERT_EQ(owner->network->networkState(), NetState::Started);
  NetRtpSpec spec;
  for (int i = 0; i < 12; ++i) {
    spec.sequence = static_cast<u16>(i);
    world.send(netAddress("127.0.0.1", 30000), owner->local().rtp, netRtp(spec));
  }
  EXPECT_EQ(owner->sink.count(), 0u);
  EXPECT_EQ(owner->network->learnedRemoteAddresses().rtp, address());
  // Nor may its plain RTCP feed the statistics.
  world.send(netAddress("127.0.0.1", 30001), owner->local().rtcp, netReceiverReport(0x55, 0, 64, 0, 0));
  std::lock_guard<RankedMutex> hold(owner->stream.lock);
  EXPECT_EQ(owner->stream.reportsReceived, 0u);
}

TEST(NetworkReceive, ReportsFeedTheStatisticsAndSrtcpFailuresChangeNothing) {
  NetFabricWorld world;
  world.clock.advance(60000);  // an NTP clock well past zero
  auto owner = world.started(kNetPeer, true);
  {
    std::lock_guard<RankedMutex> hold(owner->stream.lock);
    owner->stream.ourSsrc = 0xABC;
  }
  const u32 now = Rtp::Private::Rtcp::middle32(owner->network->ntpNow());
  struct Case {
    const char* what;
    u8 fraction;
    u32 lsr, dlsr;
    u32 lossPercent;
    bool sample;
  };
  const Case cases[] = {
      {"one second", 64, now - 0x20000, 0x10000, 25, true},
      {"six seconds", 255, now - 0x60000, 0, 100, false},
      {"no sender report yet", 0, 0, 0, 0, false},
  };
  const address to = owner->local().rtp;  // rtcp-mux
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    u32 samples = 0;
    orv::u64 reports = 0;
    {
      std::lock_guard<RankedMutex> hold(owner->stream.lock);
      samples = owner->stream.roundTrip.count;
      reports = owner->stream.reportsReceived;
    }
    world.send(kNetPeer.rtcp, to, netReceiverReport(0x55, 0xABC, c.fraction, c.lsr, c.dlsr));
    std::lock_guard<RankedMutex> hold(owner->stream.lock);
    EXPECT_EQ(owner->stream.reportsReceived, reports + 1);
    EXPECT_EQ(owner->stream.lossPercentage, c.lossPercent);
    EXPECT_EQ(owner->stream.roundTrip.count, samples + (c.sample ? 1 : 0));
    // One second, plus the virtual milliseconds the delivery took.
    if (c.sample) {
      EXPECT_NEAR(owner->stream.roundTrip.latest(), 0x10000u, 0x200u);
    }
  }
  EXPECT_EQ(owner->network->learnedRemoteAddresses().rtcp, kNetPeer.rtcp);
  EXPECT_EQ(owner->sink.count(), 0u);  // RTCP never reaches the packet sink

  // With SRTP: an SRTCP packet that fails authentication changes nothing.
  auto secured = world.started(kNetPeer, false, netKeys(1, 2));
  NetworkSrtp forger("forger", netKeys(5, 1), false);
  std::vector<u8> plain = netReceiverReport(0x55, 0, 64, 0, 0);
  orv::array<u8> forged;
  forged.append(orv::array_const_ref<u8>(plain.data(), static_cast<orv::i32>(plain.size())));
  forger.protectRtcp(forged, 0x55);
  world.send(kNetPeer.rtcp, secured->local().rtcp, std::vector<u8>(forged.begin(), forged.end()));
  world.send(kNetPeer.rtcp, secured->local().rtcp, plain);
  EXPECT_EQ(secured->network->learnedRemoteAddresses().rtcp, address());
  std::lock_guard<RankedMutex> hold(secured->stream.lock);
  EXPECT_EQ(secured->stream.reportsReceived, 0u);
}

TEST(NetworkReceive, KeyFrameRequestsAreHonouredAtMostOncePer500Ms) {
  NetFabricWorld world;
  auto owner = world.started(kNetPeer);
  const std::vector<u8> pli = {0x81, 206, 0, 2, 0, 0, 0, 0x55, 0, 0, 0, 0};
  const std::vector<u8> fir = {0x80, 192, 0, 1, 0, 0, 0, 0x55};
  struct Step {
    orv::i64 advanceMs;
    const std::vector<u8>* packet;
    bool honoured;
  };
  // Each delivery moves virtual time on by 1 ms: requests at 0, 101, 499, 501.
  const Step steps[] = {{0, &pli, true}, {100, &fir, false}, {397, &pli, false}, {1, &fir, true}};
  for (const Step& step : steps) {
    world.clock.advance(step.advanceMs);
    {
      std::lock_guard<RankedMutex> hold(owner->stream.lock);
      owner->stream.peerRequestedKeyFrame = false;
    }
    world.send(kNetPeer.rtcp, owner->local().rtcp, *step.packet);  // one more millisecond
    std::lock_guard<RankedMutex> hold(owner->stream.lock);
    EXPECT_EQ(owner->stream.peerRequestedKeyFrame, step.honoured);
  }
  EXPECT_EQ(owner->network->learnedRemoteAddresses().rtcp, kNetPeer.rtcp);
}

// ---------------------------------------------------------------------------
// Two networks on real loopback sockets

struct NetLoopbackWorld {
  orv::testing_support::virtual_clock clock;
  orv::message_loop loop;
  orv::network::low_latency::platform::communicator layer;
  Rtp::Private::UdpSocketContext context;
  Rtp::Private::SessionSharedState session{orv::shared_ptr<orv::message::dispatcher>()};
  orv::random::uniform::generator random;

  NetLoopbackWorld() { context.socketLayer = &layer; }

  std::unique_ptr<NetStream> make(const Rtp::Private::NetworkSettings& settings) {
    auto owner = std::make_unique<NetStream>();
    owner->stream.name = orv::string("audio ");
    owner->network = std::make_unique<Network>(netServices(session, context, random), settings, owner->stream, owner->sink, true);
    owner->listen();
    return owner;
  }
  // Runs the loop until `done` or ten real seconds (a loaded machine). The
  // peers answer in real time, so virtual time may lead real time by at most
  // 200 ms: racing ahead would run out DTLS retransmissions before a slow
  // peer's answer arrives.
  bool pumpUntil(const std::function<bool()>& done) {
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::seconds(10);
    orv::i64 lead = 0;  // virtual milliseconds run beyond the real ones
    while (!done()) {
      const auto now = std::chrono::steady_clock::now();
      if (now > deadline) return false;
      const orv::i64 real = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
      const orv::i64 step = lead - real < 200 ? 10 : 0;  // 0: only what was posted
      clock.run_for(step);
      lead += step;
      std::this_thread::yield();
    }
    return true;
  }
};

// Sends SRTP from `from` to `to`'s network and waits until `to`'s sink holds `count` packets.
bool netSendOverLoopback(NetLoopbackWorld& world, NetStream& from, NetStream& to, std::size_t count) {
  for (u16 i = 0; i < count; ++i) {
    NetRtpSpec spec;
    spec.sequence = static_cast<u16>(500 + i);
    spec.ssrc = 0xA0A0;
    std::vector<u8> plain = netRtp(spec);
    orv::array<u8> packet;
    packet.append(orv::array_const_ref<u8>(plain.data(), static_cast<orv::i32>(plain.size())));
    {
      std::lock_guard<RankedMutex> hold(from.stream.lock);
      if (!from.stream.srtp) return false;
      from.stream.srtp->protectRtp(packet, spec.sequence, spec.ssrc, static_cast<orv::i32>(spec.payload.size()));
    }
    from.network->rtpSocket()->send(packet.data(), static_cast<u32>(packet.size()));
  }
  return world.pumpUntil([&] { return to.sink.count() >= count; });
}

Rtp::Private::NetworkSettings netLoopbackSettings() {
  Rtp::Private::NetworkSettings settings;
  const orv::u16 base = orv::testing_support::unused_loopback_udp_port();
  settings.rtpPortMin = base & ~1u;
  settings.rtpPortMax = std::min<u32>(65535, settings.rtpPortMin + 200);
  return settings;
}

TEST(NetworkLoopback, TwoNetworksWithSdesReachStartedAndDeliverRtp) {
  NetLoopbackWorld world;
  auto a = world.make(netLoopbackSettings());
  auto b = world.make(netLoopbackSettings());
  ASSERT_TRUE(world.pumpUntil([&] {
    return a->network->networkState() == NetState::Ready && b->network->networkState() == NetState::Ready;
  }));
  a->network->start(a->local(), b->local(), false, Rtp::Private::NetworkDtls::Mode::Unspecified, {}, netKeys(1, 2));
  b->network->start(b->local(), a->local(), false, Rtp::Private::NetworkDtls::Mode::Unspecified, {}, netKeys(2, 1));
  world.clock.run_for(1);
  ASSERT_EQ(a->network->networkState(), NetState::Started);
  ASSERT_EQ(b->network->networkState(), NetState::Started);
  ASSERT_TRUE(netSendOverLoopback(world, *a, *b, 3));
  const std::vector<NetSink::Packet> got = b->sink.packets();
  EXPECT_EQ(got[0].payload, (std::vector<u8>{1, 2, 3, 4}));
  EXPECT_EQ(got[2].extendedSequence, 502u);
}

Rtp::Private::NetworkSettings netDtlsSettings(const orv::testing_support::self_signed_identity& identity) {
  Rtp::Private::NetworkSettings settings = netLoopbackSettings();
  settings.dtlsMode = KeyExchangeMode::Required;
  namespace tls = orv::protocol::tls;
  for (const tls::default_cipher_suite& suite : tls::default_cipher_suites())
    if (suite.enabled)
      settings.srtp.Dtls.TlsOptions.CipherSuites.push_back({orv::string(tls::cipher_suite_name(suite.suite)), true});
  settings.srtp.Dtls.TlsOptions.EllipticCurves.push_back({orv::string("secp256r1"), true});
  settings.srtp.Dtls.CipherSuites.push_back({orv::string("AES_CM_128_HMAC_SHA1_80"), true});
  for (const auto& item : identity.items) {
    Rtp::Settings::PemBlock block;
    block.label = item.label;
    block.der.append(item.data.ref());
    settings.srtp.Dtls.Certificate.push_back(std::move(block));
  }
  return settings;
}

orv::sdp::fingerprint netSha256(const orv::array<u8>& der) {
  orv::hash::computer hash(orv::hash::algorithm::sha256);
  hash.put(der.ref());
  orv::array<u8> digest;
  digest.append(hash.finish());
  orv::sdp::fingerprint out;
  out.hash_function = orv::string("sha-256");
  out.value = orv::string(orv::testing_support::to_hex(digest.ref()).c_str());
  return out;
}

// The fingerprint our SDP offers is the one openssl computes for our
// certificate, and none is offered while DTLS is disabled or has no
// certificate.
TEST(Network, LocalFingerprintIsTheCertificatesSha256) {
  ORV_REQUIRE_TOOL("openssl");
  orv::testing_support::self_signed_identity identity("net-fingerprint");
  const orv::testing_support::temp_folder folder;
  const std::string pem = folder.at("ours.pem");
  orv::testing_support::put_file(pem, identity.pem);
  const auto printed = orv::testing_support::run_command("openssl x509 -noout -fingerprint -sha256 -in " +
                                                         orv::testing_support::shell_quote(pem));
  ASSERT_EQ(printed.exit_code, 0) << printed.output;
  const std::size_t equals = printed.output.find('=');
  ASSERT_NE(equals, std::string::npos) << printed.output;
  const std::string expected = "sha-256 " + printed.output.substr(equals + 1, printed.output.find('\n') - equals - 1);

  struct Case {
    KeyExchangeMode mode;
    bool withCertificate;
    bool offered;
  };
  const Case cases[] = {{KeyExchangeMode::Required, true, true},
                        {KeyExchangeMode::BestEffort, true, true},
                        {KeyExchangeMode::Disabled, true, false},
                        {KeyExchangeMode::BestEffort, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<u32>(c.mode) << " " << c.withCertificate);
    NetFabricWorld world;
    if (c.withCertificate) world.settings = netDtlsSettings(identity);
    world.settings.rtpPortMin = 10000;
    world.settings.rtpPortMax = 10099;
    world.settings.dtlsMode = c.mode;
    auto owner = world.make();
    const orv::sdp::fingerprint ours = owner->network->localFingerprint();
    EXPECT_EQ(ours.empty(), !c.offered);
    if (!c.offered) continue;
    orv::string line;
    orv::sdp::fingerprint_text(line, ours);
    EXPECT_EQ(orv::testing_support::std_text(line), expected);
  }
}

TEST(NetworkLoopback, TwoNetworksWithDtlsKeyEachOtherAndDeliverRtp) {
  NetLoopbackWorld world;
  orv::testing_support::self_signed_identity identityA("net-a");
  orv::testing_support::self_signed_identity identityB("net-b");
  auto a = world.make(netDtlsSettings(identityA));
  auto b = world.make(netDtlsSettings(identityB));
  ASSERT_TRUE(world.pumpUntil([&] {
    return a->network->networkState() == NetState::Ready && b->network->networkState() == NetState::Ready;
  }));
  // The answerer (passive) is listening before the offerer's first flight.
  b->network->start(b->local(), a->local(), true, Rtp::Private::NetworkDtls::Mode::Passive, netSha256(identityA.der), {});
  a->network->start(a->local(), b->local(), true, Rtp::Private::NetworkDtls::Mode::Active, netSha256(identityB.der), {});
  ASSERT_TRUE(world.pumpUntil([&] {
    return a->network->dtls()->state() == Rtp::Private::NetworkDtls::State::Finished &&
           b->network->dtls()->state() == Rtp::Private::NetworkDtls::State::Finished;
  }));
  {
    std::lock_guard<RankedMutex> hold(b->stream.lock);
    EXPECT_EQ(b->stream.security.kind, SecurityKind::Dtls);
  }
  ASSERT_TRUE(netSendOverLoopback(world, *a, *b, 2));
  EXPECT_EQ(a->network->networkState(), NetState::Started);
  EXPECT_EQ(b->network->networkState(), NetState::Started);
}

// ---------------------------------------------------------------------------
// Lock order

#ifndef NDEBUG
std::vector<std::string>& netViolations() {
  static std::vector<std::string> seen;
  return seen;
}

TEST(RankedMutex, TheStreamLockUnderTheNetworkLockIsReported) {
  netViolations().clear();
  const auto previous = RankedMutex::setViolationHandler([](const char* what) { netViolations().push_back(what); });
  RankedMutex stream(Rtp::Private::LockRank::Stream);
  RankedMutex network(Rtp::Private::LockRank::Network);
  {
    std::lock_guard<RankedMutex> first(stream);
    std::lock_guard<RankedMutex> second(network);
    RankedMutex::requireNoneHeld("queue");
  }
  EXPECT_EQ(netViolations().size(), 1u);  // only the queue write under locks
  {
    std::lock_guard<RankedMutex> first(network);
    std::lock_guard<RankedMutex> second(stream);
  }
  EXPECT_EQ(netViolations().size(), 2u);
  RankedMutex::requireNoneHeld("after");
  EXPECT_EQ(netViolations().size(), 2u);
  RankedMutex::setViolationHandler(previous);
}
#endif

}  // namespace
