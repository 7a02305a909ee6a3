// The production ZRTP endpoint inside real networks: two networks on
// 127.0.0.1, each with its own session and retained-secret cache, talk
// through a relay that records every datagram and may alter it. Under
// "Best Effort" and "Required" both reach the secure state with the same
// SAS, our zrtp-hash matches the Hello we sent, and media from the payload
// sink crosses as SRTP; a relay that alters the key agreement under
// "Required" fails both networks without one plain RTP or RTCP packet; a
// Hello that misses the hash the peer's description gave is refused under
// "Required" and flagged under "Best Effort".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Rtp_Network.h"
#include "Rtp_NetworkZrtpEndpoint.h"
#include "Rtp_ZrtpCache.h"
#include "orv_message_loop.h"
#include "orv_net_low_latency_communicator.h"
#include "orv_random_uniform.h"
#include "orv_test_clock.h"
#include "orv_test_ports.h"
#include "orv_test_support.h"

namespace Rtp::Private {
namespace {

using orv::network::address;
using Settings::KeyExchangeMode;
using Z = NetworkZrtp;

address zepLoopback(u16 port) {
  address value = address::parse("127.0.0.1", 0);
  value.port = port;
  return value;
}

// Real sockets deliver on their own threads.
class ZepSink final : public IPacketSink {
 public:
  void packetSinkWrite(const ReceivedRtpPacket& packet) override {
    std::lock_guard<std::mutex> hold(m_lock);
    m_payloads.emplace_back(packet.payload.begin(), packet.payload.end());
  }
  std::vector<std::vector<u8>> payloads() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_payloads;
  }

 private:
  std::mutex m_lock;
  std::vector<std::vector<u8>> m_payloads;
};

// A UDP relay on 127.0.0.1 between two networks' RTP sockets: what reaches
// its socket facing A goes on to B from its socket facing B, and back. It
// records each datagram as its sender wrote it, then lets `alter` change it
// or drop it (false).
class ZepRelay {
 public:
  struct Datagram {
    bool fromA;
    std::vector<u8> bytes;
  };
  using Alter = std::function<bool(bool fromA, std::vector<u8>& datagram)>;

  ZepRelay(u16 portA, u16 portB, Alter alter) : m_alter(std::move(alter)) {
    m_targets[0] = socketAddress(portB);  // what A sends goes to B
    m_targets[1] = socketAddress(portA);
    for (int& fd : m_fds) {
      fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      const sockaddr_in any = socketAddress(0);
      if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return;
    }
    m_thread = std::thread([this] { run(); });
  }
  ~ZepRelay() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    for (int fd : m_fds)
      if (fd >= 0) close(fd);
  }
  ZepRelay(const ZepRelay&) = delete;
  ZepRelay& operator=(const ZepRelay&) = delete;

  // The remote address each network is told (RTCP multiplexed).
  Network::AddressPair facing(bool a) const {
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    getsockname(m_fds[a ? 0 : 1], reinterpret_cast<sockaddr*>(&bound), &length);
    const address at = zepLoopback(ntohs(bound.sin_port));
    return {at, at};
  }
  std::vector<Datagram> seen() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_seen;
  }

 private:
  static sockaddr_in socketAddress(u16 port) {
    sockaddr_in out{};
    out.sin_family = AF_INET;
    out.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    out.sin_port = htons(port);
    return out;
  }
  void run() {
    u8 buffer[2048];
    while (!m_stop) {
      pollfd wait[2] = {{m_fds[0], POLLIN, 0}, {m_fds[1], POLLIN, 0}};
      if (poll(wait, 2, 5) <= 0) continue;
      for (int side = 0; side < 2; ++side) {
        if ((wait[side].revents & POLLIN) == 0) continue;
        const ssize_t n = recv(m_fds[side], buffer, sizeof buffer, 0);
        if (n <= 0) continue;
        std::vector<u8> datagram(buffer, buffer + n);
        {
          std::lock_guard<std::mutex> hold(m_lock);
          m_seen.push_back({side == 0, datagram});
        }
        if (m_alter && !m_alter(side == 0, datagram)) continue;
        sendto(m_fds[1 - side], datagram.data(), datagram.size(), 0,
               reinterpret_cast<const sockaddr*>(&m_targets[side]), sizeof m_targets[side]);
      }
    }
  }

  Alter m_alter;
  int m_fds[2] = {-1, -1};
  sockaddr_in m_targets[2];
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
  std::mutex m_lock;
  std::vector<Datagram> m_seen;
};

Settings::Choice zepChoice(const char* name) {
  Settings::Choice choice;
  choice.identifier = orv::string(name);
  choice.enabled = true;
  return choice;
}

NetworkSettings zepSettings(KeyExchangeMode mode) {
  NetworkSettings settings;
  settings.rtpPortMin = orv::testing_support::unused_loopback_udp_port() & ~1u;
  settings.rtpPortMax = std::min<u32>(65535, settings.rtpPortMin + 200);
  settings.zrtpMode = mode;
  settings.zrtp.KeyAgreements = {zepChoice("ECDH_P256"), zepChoice("DH_P3072")};
  settings.zrtp.Ciphers = {zepChoice("AES_128_CM")};
  settings.zrtp.Authentications = {zepChoice("HMAC_SHA1_80")};
  settings.zrtp.Sases = {zepChoice("Base32")};
  settings.zrtp.MaxPacketRetransmissionCount = 10;
  settings.zrtp.ProtocolTimeoutInSeconds = 15;
  return settings;
}

struct ZepWorld {
  orv::testing_support::virtual_clock clock;
  orv::message_loop loop;
  orv::network::low_latency::platform::communicator layer;
  UdpSocketContext context;
  orv::random::uniform::generator random;

  ZepWorld() { context.socketLayer = &layer; }

  // Runs the loop until `done` or twenty real seconds; virtual time leads
  // real time by at most 200 ms, so the ZRTP tick cannot run out its
  // retransmissions before a peer on a loaded machine answers.
  bool pumpUntil(const std::function<bool()>& done) {
    const auto start = std::chrono::steady_clock::now();
    orv::i64 lead = 0;
    while (!done()) {
      const auto now = std::chrono::steady_clock::now();
      if (now > start + std::chrono::seconds(20)) return false;
      const orv::i64 real = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
      const orv::i64 step = lead - real < 200 ? 10 : 0;
      clock.run_for(step);
      lead += step;
      std::this_thread::yield();
    }
    return true;
  }
};

// One side of a call: its session, its cache (a ZID of its own), its audio
// stream and network with the production ZRTP endpoint.
struct ZepSide {
  ZepSide(ZepWorld& world, KeyExchangeMode mode, u8 zidByte, const char* name)
      : cache(zepZid(zidByte)), session(orv::shared_ptr<orv::message::dispatcher>()) {
    stream.name = orv::string(name);
    session.audioStream = &stream;
    NetworkServices services;
    services.session = &session;
    services.sockets = &world.context;
    orv::network::interface_info lo;
    lo.name = orv::string("lo");
    lo.address = zepLoopback(0);
    lo.flags = orv::network::interface_flags::up;
    services.bindInterfaces.push_back(lo);
    services.random = &world.random;
    services.zrtp = makeNetworkZrtpFactory(&cache);
    network = std::make_unique<Network>(services, zepSettings(mode), stream, sink, true);
    network->setOurSsrc(zidByte * 0x01010101u);
  }
  static Bridge::Zrtp::Zid zepZid(u8 fill) {
    Bridge::Zrtp::Zid zid;
    zid.fill(fill);
    return zid;
  }

  Network::AddressPair local() const {
    const address rtp = zepLoopback(network->rtpPort());
    return {rtp, rtp};
  }
  bool isSecure() {
    const u32 state = network->zrtp()->state();
    std::lock_guard<RankedMutex> hold(stream.lock);
    return (state == Z::Confirmed1 || state == Z::Confirmed2) && stream.security.kind == SecurityKind::Zrtp &&
           stream.srtp != nullptr;
  }
  std::string sas() {
    std::lock_guard<RankedMutex> hold(stream.lock);
    return orv::testing_support::std_text(stream.security.zrtp.endToEndSas.text);
  }
  void send(const std::vector<u8>& payload, u32 timestamp) {
    network->sender().payloadSinkWrite(orv::array_const_ref<u8>(payload.data(), static_cast<orv::i32>(payload.size())),
                                       timestamp, false);
  }

  Bridge::Zrtp::MemoryCache cache;
  SessionSharedState session;
  StreamSharedState stream;
  ZepSink sink;
  std::unique_ptr<Network> network;  // last: it borrows everything above
};

// The two sides of one call, a and b, in one world.
struct ZepCall {
  explicit ZepCall(KeyExchangeMode mode) : a(world, mode, 0xA1, "a "), b(world, mode, 0xB2, "b ") {}
  ZepWorld world;
  ZepSide a;
  ZepSide b;
};

// What the session hands a network from the peer's description: the relay
// as the remote address (RTCP multiplexed, so that everything passes it)
// and the value of the peer's a=zrtp-hash.
MediaParameters zepParameters(const ZepSide& side, const Network::AddressPair& remote, const ZepSide& peer) {
  MediaParameters parameters;
  parameters.addresses = {side.local().rtp, side.local().rtcp, remote.rtp, remote.rtcp};
  parameters.rtcpMux = true;
  const orv::string attribute = peer.network->zrtpHashAttribute();
  parameters.theirZrtpHash = orv::string(attribute.ref().sub(static_cast<orv::i32>(std::strlen("zrtp-hash:"))));
  return parameters;
}

// Both networks Ready, then started towards the relay, each with the
// other's zrtp-hash; `retouchHashForA` changes what a is told of b's.
std::unique_ptr<ZepRelay> zepStart(ZepCall& call, ZepRelay::Alter alter = {},
                                   const std::function<void(orv::string&)>& retouchHashForA = {}) {
  ZepSide& a = call.a;
  ZepSide& b = call.b;
  const bool ready = call.world.pumpUntil([&] {
    return a.network->networkState() == Network::State::Ready && b.network->networkState() == Network::State::Ready;
  });
  EXPECT_TRUE(ready);
  auto relay = std::make_unique<ZepRelay>(a.network->rtpPort(), b.network->rtpPort(), std::move(alter));
  MediaParameters forA = zepParameters(a, relay->facing(true), b);
  EXPECT_EQ(forA.theirZrtpHash.size(), 5 + 64);
  if (retouchHashForA) retouchHashForA(forA.theirZrtpHash);
  a.network->start(std::move(forA));
  b.network->start(zepParameters(b, relay->facing(false), a));
  return relay;
}

bool zepContains(const std::vector<u8>& haystack, const std::vector<u8>& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// Both payload sinks write all along, as encoders would, until `done`.
bool zepSendUntil(ZepCall& call, const std::vector<u8>& payload, const std::function<bool()>& done) {
  u32 timestamp = 0;
  return call.world.pumpUntil([&] {
    call.a.send(payload, timestamp);
    call.b.send(payload, timestamp);
    timestamp += 160;
    return done();
  });
}

// Nothing but ZRTP crossed the relay (no RTP, no RTCP), and neither side
// received media.
void zepExpectOnlyZrtpCrossed(ZepCall& call, ZepRelay& relay) {
  const std::vector<ZepRelay::Datagram> seen = relay.seen();
  EXPECT_FALSE(seen.empty());
  for (const ZepRelay::Datagram& datagram : seen) {
    const orv::array_const_ref<u8> bytes(datagram.bytes.data(), static_cast<orv::i32>(datagram.bytes.size()));
    EXPECT_TRUE(Z::isZrtpDatagram(bytes)) << "from " << (datagram.fromA ? "a" : "b");
  }
  EXPECT_TRUE(call.a.sink.payloads().empty());
  EXPECT_TRUE(call.b.sink.payloads().empty());
}

u32 zepType(const std::vector<u8>& datagram) {
  Z::PacketView view;
  const orv::array_const_ref<u8> bytes(datagram.data(), static_cast<orv::i32>(datagram.size()));
  return Z::readPacket(bytes, view) ? view.type : 99;
}

bool zepIsRtcp(const std::vector<u8>& datagram) {
  return datagram.size() >= 8 && (datagram[0] >> 6) == 2 && datagram[1] >= 200 && datagram[1] <= 206;
}

// Every Conf2ACK is lost on the way: the initiator completes on the first
// SRTP packet the responder sends (RFC 6189 section 5.8), so each side sends
// media only once it is secure.
TEST(NetworkZrtpEndpoint, TwoNetworksAgreeOnTheSasAndCarrySrtp) {
  for (KeyExchangeMode mode : {KeyExchangeMode::BestEffort, KeyExchangeMode::Required}) {
    SCOPED_TRACE(static_cast<u32>(mode));
    ZepCall call(mode);
    ZepSide& a = call.a;
    ZepSide& b = call.b;
    const std::unique_ptr<ZepRelay> relay =
        zepStart(call, [](bool, std::vector<u8>& datagram) { return zepType(datagram) != Z::Conf2Ack; });
    const std::vector<u8> fromA = {'a', '-', 'p', 'l', 'a', 'i', 'n', '!'};
    const std::vector<u8> fromB = {'b', '-', 'p', 'l', 'a', 'i', 'n', '!'};
    u32 timestamp = 0;
    const bool delivered = call.world.pumpUntil([&] {
      if (a.isSecure()) a.send(fromA, timestamp);
      if (b.isSecure()) b.send(fromB, timestamp);
      timestamp += 160;
      return a.isSecure() && b.isSecure() && a.sink.payloads().size() >= 3 && b.sink.payloads().size() >= 3;
    });
    ASSERT_TRUE(delivered) << Z::stateName(a.network->zrtp()->state()) << " / "
                           << Z::stateName(b.network->zrtp()->state());
    EXPECT_EQ(a.sas().size(), 4u);
    EXPECT_EQ(a.sas(), b.sas());
    EXPECT_EQ(b.sink.payloads().back(), fromA);
    EXPECT_EQ(a.sink.payloads().back(), fromB);
    // Each network heard its endpoint: under "Required" RTCP starts only then.
    ASSERT_TRUE(call.world.pumpUntil([&] {
      bool rtcpFrom[2] = {false, false};
      for (const ZepRelay::Datagram& datagram : relay->seen())
        if (zepIsRtcp(datagram.bytes)) rtcpFrom[datagram.fromA ? 0 : 1] = true;
      return rtcpFrom[0] && rtcpFrom[1];
    }));
    EXPECT_EQ(a.network->networkState(), Network::State::Started);
    EXPECT_EQ(b.network->networkState(), Network::State::Started);

    // The SDP's zrtp-hash is the SHA-256 of the Hello that went out.
    std::vector<u8> hello;
    for (const ZepRelay::Datagram& datagram : relay->seen())
      if (datagram.fromA && zepType(datagram.bytes) == Z::Hello) hello = datagram.bytes;
    ASSERT_FALSE(hello.empty());
    std::unique_ptr<Z::Hash> sha = Z::createHash(Z::S256);
    sha->add(orv::array_const_ref<u8>(hello.data() + Z::kHeaderBytes,
                                      static_cast<orv::i32>(hello.size()) - Z::kHeaderBytes - 4));
    orv::array<u8> digest;
    sha->finish(digest);
    std::string hex = orv::testing_support::to_hex(digest.ref());
    std::transform(hex.begin(), hex.end(), hex.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
    EXPECT_EQ(orv::testing_support::std_text(a.network->zrtpHashAttribute()), "zrtp-hash:1.10 " + hex);

    // No media in the clear.
    for (const ZepRelay::Datagram& datagram : relay->seen()) {
      EXPECT_FALSE(zepContains(datagram.bytes, fromA));
      EXPECT_FALSE(zepContains(datagram.bytes, fromB));
    }
  }
}

TEST(NetworkZrtpEndpoint, AnAlteredKeyAgreementUnderRequiredFailsWithoutPlainMedia) {
  ZepCall call(KeyExchangeMode::Required);
  ZepSide& a = call.a;
  ZepSide& b = call.b;
  // One byte of every DHPart's public value, the CRC made good again: only
  // the key agreement itself can tell.
  const std::unique_ptr<ZepRelay> relay = zepStart(call, [](bool, std::vector<u8>& datagram) {
    const u32 type = zepType(datagram);
    if (type != Z::DhPart1 && type != Z::DhPart2) return true;
    datagram[Z::kHeaderBytes + 12 + 32 + 32 + 5] ^= 0x40;
    orv::array<u8> packet;
    packet.append(orv::array_const_ref<u8>(datagram.data(), static_cast<orv::i32>(datagram.size() - 4)));
    Z::appendCrc(packet);
    datagram.assign(packet.begin(), packet.end());
    return true;
  });
  ASSERT_TRUE(zepSendUntil(call, {'n', 'o', 't', '-', 's', 'e', 'e', 'n'}, [&] {
    return a.network->networkState() == Network::State::Error &&
           b.network->networkState() == Network::State::Error;
  })) << Z::stateName(a.network->zrtp()->state()) << " / " << Z::stateName(b.network->zrtp()->state());
  for (ZepSide* side : {&a, &b}) {
    const orv::error_stack errors = side->network->errors();
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors[0].domain, &Zrtp::Error::domain());
    std::lock_guard<RankedMutex> hold(side->stream.lock);
    EXPECT_EQ(side->stream.srtp, nullptr);
  }
  zepExpectOnlyZrtpCrossed(call, *relay);
}

// The Hello b sends is not the one its description announced (here the
// description is what changed, one hex digit of it): under "Required" a
// refuses it with Error 0x40 and no media crosses; under "Best Effort" a
// only raises the warning and the call is secured all the same.
TEST(NetworkZrtpEndpoint, APeerHelloThatMissesItsSdpHashIsRefusedOrFlagged) {
  for (KeyExchangeMode mode : {KeyExchangeMode::Required, KeyExchangeMode::BestEffort}) {
    SCOPED_TRACE(static_cast<u32>(mode));
    ZepCall call(mode);
    ZepSide& a = call.a;
    ZepSide& b = call.b;
    const std::unique_ptr<ZepRelay> relay = zepStart(call, {}, [](orv::string& hash) {
      char& digit = hash.data()[hash.size() - 1];
      digit = digit == '0' ? '1' : '0';
    });
    const std::vector<u8> payload = {'h', 'a', 's', 'h', '-', 'b', 'a', 'd'};
    if (mode == KeyExchangeMode::Required) {
      ASSERT_TRUE(zepSendUntil(call, payload, [&] { return a.network->networkState() == Network::State::Error; }))
          << Z::stateName(a.network->zrtp()->state());
      const orv::error_stack errors = a.network->errors();
      ASSERT_FALSE(errors.empty());
      EXPECT_EQ(errors[0].domain, &Zrtp::Error::domain());
      EXPECT_EQ(errors[0].code, static_cast<orv::i32>(Zrtp::Error::HelloComponentsMismatch));
      zepExpectOnlyZrtpCrossed(call, *relay);
    } else {
      u32 timestamp = 0;
      ASSERT_TRUE(call.world.pumpUntil([&] {
        if (a.isSecure()) a.send(payload, timestamp);
        if (b.isSecure()) b.send(payload, timestamp);
        timestamp += 160;
        return a.isSecure() && b.isSecure() && !a.sink.payloads().empty() && !b.sink.payloads().empty();
      })) << Z::stateName(a.network->zrtp()->state()) << " / " << Z::stateName(b.network->zrtp()->state());
      EXPECT_EQ(a.sas(), b.sas());
    }
    {
      std::lock_guard<RankedMutex> hold(a.stream.lock);
      EXPECT_TRUE(a.stream.security.zrtp.helloHashMismatch);
      EXPECT_EQ(a.stream.srtp != nullptr, mode == KeyExchangeMode::BestEffort);
    }
    std::lock_guard<RankedMutex> hold(b.stream.lock);
    EXPECT_FALSE(b.stream.security.zrtp.helloHashMismatch) << "a's Hello matched what b was told";
  }
}

}  // namespace
}  // namespace Rtp::Private
