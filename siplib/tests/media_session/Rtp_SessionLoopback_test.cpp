// Two media sessions in one process on real loopback sockets, each with the
// production network factory: they negotiate through their offer/answer
// machines with SDES (also after ICE checks), DTLS-SRTP and ZRTP, each Best
// Effort and Required, reach Started with the expected key exchange, and
// carry RTP both ways from one stream's payload sink to the other's I/O
// session, with the negotiated payload type. With coturn, the TURN
// server is given by a name that the DNS client resolves from a hosts file
// the test writes, and media flows through the relays; a name that does not
// resolve drops only its server.
//
// Interfaces: the detector lists only the machine's lo, which is never
// offered by itself; the signalling hint 127.0.0.1 puts the loopback
// address in front. Timers run in virtual time, capped at 200 ms ahead of
// real time, since the sockets and coturn answer in real time.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Rtp_NetworkZrtpEndpoint.h"
#include "Rtp_Session.h"
#include "Rtp_SessionDoubles.h"
#include "Rtp_SessionIceAgent.h"
#include "Rtp_SessionNetworkFactory.h"
#include "orv_message_loop.h"
#include "orv_net_communicator2.h"
#include "orv_net_low_latency_communicator.h"
#include "orv_random_uniform.h"
#include "orv_test_clock.h"
#include "orv_test_coturn.h"
#include "orv_test_files.h"
#include "orv_test_ports.h"
#include "orv_test_self_signed.h"
#include "orv_test_support.h"
#include "orv_tls_protocol.h"

namespace {

using orv::i32;
using orv::u16;
using orv::u32;
using orv::u8;
using Rtp::Session;
using Rtp::Doubles::Mode;
using LoopState = Session::State;
using Rtp::Private::SecurityKind;
namespace ts = orv::testing_support;

orv::network::address loopAddress(const char* text, u16 port = 0) {
  orv::network::address value = orv::network::address::parse(text, 0);
  value.port = port;
  return value;
}

// An I/O session that counts what it receives and keeps the stream's
// payload sink to send through (real sockets deliver on their threads).
class LoopIoSession final : public Rtp::Private::MediaIoSession {
 public:
  explicit LoopIoSession(Rtp::Private::IPayloadSink* sink) : sink_(sink) {}
  void packetSinkWrite(const Rtp::Private::ReceivedRtpPacket& packet) override {
    std::lock_guard<std::mutex> hold(lock_);
    ++received_;
    lastPayloadType_ = packet.payloadType;
    lastPayload_.assign(packet.payload.begin(), packet.payload.end());
  }
  void setDirection(const Rtp::HoldPair&, u32) override {}
  void earlySessionEnded() override {}
  orv::u64 encoderReference() const override { return 1; }
  void joinGroupOf(MediaIoSession&, bool) override {}
  void setGroupActive(bool) override {}
  void leaveGroup() override {}

  // One 20 ms PCMU frame of a counting pattern.
  void sendFrame() {
    u8 frame[160];
    for (int i = 0; i < 160; ++i) frame[i] = static_cast<u8>(sent_ + i);
    sink_->payloadSinkWrite(orv::array_const_ref<u8>(frame, 160), 160 * sent_, sent_ == 0);
    ++sent_;
  }
  int received() {
    std::lock_guard<std::mutex> hold(lock_);
    return received_;
  }
  u32 lastPayloadType() {
    std::lock_guard<std::mutex> hold(lock_);
    return lastPayloadType_;
  }
  std::vector<u8> lastPayload() {
    std::lock_guard<std::mutex> hold(lock_);
    return lastPayload_;
  }

 private:
  Rtp::Private::IPayloadSink* sink_;
  u32 sent_ = 0;
  std::mutex lock_;
  int received_ = 0;
  u32 lastPayloadType_ = 0;
  std::vector<u8> lastPayload_;
};

class LoopIo final : public Rtp::Private::MediaIo {
 public:
  std::unique_ptr<Rtp::Private::MediaIoSession> createSession(const Rtp::Private::MediaIoRequest& request) override {
    return std::make_unique<LoopIoSession>(request.payloadSink);
  }
};

Rtp::Settings::Choice loopChoice(const char* name) {
  Rtp::Settings::Choice choice;
  choice.identifier = orv::string(name);
  return choice;
}

// ZRTP as both sides offer it.
Rtp::Settings::Zrtp loopZrtpEngine() {
  Rtp::Settings::Zrtp zrtp;
  zrtp.KeyAgreements = {loopChoice("ECDH_P256"), loopChoice("DH_P3072")};
  zrtp.Ciphers = {loopChoice("AES_128_CM")};
  zrtp.Authentications = {loopChoice("HMAC_SHA1_80")};
  zrtp.Sases = {loopChoice("Base32")};
  zrtp.MaxPacketRetransmissionCount = 10;
  zrtp.ProtocolTimeoutInSeconds = 15;
  return zrtp;
}

// DTLS engine settings with the party's own self-signed certificate.
Rtp::Settings::Srtp loopDtlsEngine(const ts::self_signed_identity& identity) {
  Rtp::Settings::Srtp srtp;
  namespace tls = orv::protocol::tls;
  for (const tls::default_cipher_suite& suite : tls::default_cipher_suites()) {
    if (suite.enabled)
      srtp.Dtls.TlsOptions.CipherSuites.push_back({orv::string(tls::cipher_suite_name(suite.suite)), true});
  }
  srtp.Dtls.TlsOptions.EllipticCurves.push_back({orv::string("secp256r1"), true});
  srtp.Dtls.CipherSuites.push_back({orv::string("AES_CM_128_HMAC_SHA1_80"), true});
  for (const auto& item : identity.items) {
    Rtp::Settings::PemBlock block;
    block.label = item.label;
    block.der.append(item.data.ref());
    srtp.Dtls.Certificate.push_back(std::move(block));
  }
  return srtp;
}

// The process side of the media stack: the socket layer, a communicator
// that sees only lo and asks no outside DNS server, and the loop.
struct LoopWorld {
  LoopWorld() : communicator({}, withLoDetector()) {
    sockets.socketLayer = &layer;
    // Name lookups end on this machine: an unused loopback port.
    communicator.set_dns_servers(
        orv::array<orv::network::address>{loopAddress("127.0.0.1", ts::unused_loopback_udp_port())});
    communicator.set_root_hints(orv::array<orv::network::address>{loopAddress("127.0.0.9", 53)});
    orv::network::ipv6_groups wellKnown = {0x64, 0xFF9B, 0, 0, 0, 0, 0, 0};
    communicator.nat64().set_prefix(wellKnown, 96);
  }
  static orv::network::communicator2::construction_options withLoDetector() {
    orv::network::communicator2::construction_options chosen;
    chosen.detector = orv::make_shared<Rtp::Doubles::LoopbackOnlyDetector>();
    return chosen;
  }

  // Runs the loop until `done` or twenty real seconds (a loaded machine);
  // virtual time leads real time by at most 200 ms.
  bool pumpUntil(const std::function<bool()>& done, const std::function<void()>& each = {}) {
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::seconds(20);
    orv::i64 lead = 0;
    while (!done()) {
      const auto now = std::chrono::steady_clock::now();
      if (now > deadline) return false;
      const orv::i64 real = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
      const orv::i64 step = lead - real < 200 ? 20 : 0;
      clock.run_for(step);
      lead += step;
      if (step != 0 && each) each();
      std::this_thread::yield();
    }
    return true;
  }

  ts::virtual_clock clock;
  orv::message_loop loop;
  orv::network::low_latency::platform::communicator layer;
  orv::network::communicator2 communicator;
  Rtp::Private::UdpSocketContext sockets;
};

struct LoopParty {
  LoopParty(LoopWorld& world, Rtp::Direction direction, std::unique_ptr<Rtp::Settings::Session> settings,
            const char* name)
      : identity(name) {
    Rtp::Private::RtpNetworkFactory::Environment environment;
    environment.sockets = world.sockets;
    environment.srtp = loopDtlsEngine(identity);
    environment.zrtp = loopZrtpEngine();
    factory = std::make_shared<Rtp::Private::RtpNetworkFactory>(environment);
    // A retained-secret cache of its own: the process's stays untouched.
    factory->setZrtpFactory(Rtp::Private::makeNetworkZrtpFactory(&cache));
    auto context = Rtp::Doubles::tableContext(&world.communicator);
    context->setNetworkFactory(factory);
    context->setMediaIo(std::make_unique<LoopIo>(), nullptr);
    // PCMA first: its payload type 8 shows on the wire only when the
    // negotiated number reaches the network.
    settings->PerNetworkType.Wifi.Codecs.Audio = {"8", "0"};
    const u16 base = ts::unused_loopback_udp_port();
    settings->RtpPortRange.Start = base & ~1u;
    settings->RtpPortRange.End = std::min<u32>(65535, settings->RtpPortRange.Start + 200);
    settings->MaxTimeToWaitForWorkingNetworkInMilliSeconds = 20000;
    session = Session::create(context, 1, std::move(settings), direction, {}, Rtp::DesiredMedia::Audio, nullptr, name);
    Rtp::SignallingHintAddresses hints;
    hints.local = loopAddress("127.0.0.1", 5060);
    hints.remote = loopAddress("127.0.0.1", 5062);
    session->setSignallingChannelHintAddresses(hints);
  }
  Session* operator->() const { return session.get(); }
  LoopIoSession* io() const { return static_cast<LoopIoSession*>(session->audio().ioSession()); }
  bool started() const {
    const auto* network = session->audio().network();
    return network && network->state() == Rtp::Private::SessionNetwork::Started;
  }
  SecurityKind securityKind() const {
    auto& shared = *session->audio().sharedState();
    std::lock_guard<Rtp::Private::RankedMutex> hold(shared.lock);
    return shared.security.kind;
  }

  ts::self_signed_identity identity;
  Rtp::Bridge::Zrtp::MemoryCache cache;  // before the session: its networks borrow it
  std::shared_ptr<Rtp::Private::RtpNetworkFactory> factory;
  std::unique_ptr<Session> session;
};

// Runs virtual time freely (no real peer waits yet) until the party's
// server names are resolved: a name no one knows takes the DNS client's
// whole deadline.
void loopResolve(LoopWorld& world, LoopParty& party) {
  auto resolved = [&] {
    for (const auto& server : party->natTraversalServers()) {
      if (server.address.ipv4 == 0 && !server.address.has_ipv6()) return false;
    }
    return true;
  };
  for (int step = 0; step < 1000 && !resolved(); ++step) world.clock.run_for(50);
  ASSERT_TRUE(resolved());
}

// A offers, B answers, A takes the answer.
void loopNegotiate(LoopWorld& world, LoopParty& a, LoopParty& b) {
  a->prepareOurOffer();
  loopResolve(world, a);
  ASSERT_TRUE(world.pumpUntil([&] { return a->state() != LoopState::PreparingOurOffer; }));
  ASSERT_EQ(a->state(), LoopState::OurOfferChanged);
  const orv::sdp::session_description offer = a->ourDescription();
  ASSERT_EQ(b->processTheirOffer(offer), Session::TheirOfferVerdict::Accepted);
  loopResolve(world, b);
  ASSERT_TRUE(world.pumpUntil([&] { return b->state() != LoopState::PreparingOurAnswer; }));
  ASSERT_EQ(b->state(), LoopState::OurAnswerReady);
  b->concludeEarlySession(true);
  std::unique_ptr<orv::sdp::session_description> answer = b->takeOurAnswer();
  ASSERT_TRUE(answer);
  a->processTheirAnswer(offer, *answer);
  ASSERT_EQ(a->state(), LoopState::NotInTransaction);
  ASSERT_EQ(b->state(), LoopState::NotInTransaction);
}

// Both send frames every pumped step until each received `count`.
bool loopExchange(LoopWorld& world, LoopParty& a, LoopParty& b, int count) {
  return world.pumpUntil([&] { return a.io() && b.io() && a.io()->received() >= count && b.io()->received() >= count; },
                         [&] {
                           if (a.io()) a.io()->sendFrame();
                           if (b.io()) b.io()->sendFrame();
                         });
}

TEST(RtpSessionLoopback, TwoSessionsNegotiateKeysAndCarryRtp) {
  using Nat = Rtp::Settings::NatTraversalMode;
  struct Case {
    const char* name;
    Mode sdes, dtls, zrtp;
    Nat nat;
    SecurityKind kind;
  };
  const Case cases[] = {
      {"SDES Best Effort", Mode::BestEffort, Mode::Disabled, Mode::Disabled, Nat::Disabled, SecurityKind::Sdes},
      {"SDES Required", Mode::Required, Mode::Disabled, Mode::Disabled, Nat::Disabled, SecurityKind::Sdes},
      {"SDES Required with ICE", Mode::Required, Mode::Disabled, Mode::Disabled, Nat::IceWithStun, SecurityKind::Sdes},
      {"DTLS Best Effort", Mode::Disabled, Mode::BestEffort, Mode::Disabled, Nat::Disabled, SecurityKind::Dtls},
      {"DTLS Required", Mode::Disabled, Mode::Required, Mode::Disabled, Nat::Disabled, SecurityKind::Dtls},
      {"ZRTP Best Effort", Mode::Disabled, Mode::Disabled, Mode::BestEffort, Nat::Disabled, SecurityKind::Zrtp},
      {"ZRTP Required", Mode::Disabled, Mode::Disabled, Mode::Required, Nat::Disabled, SecurityKind::Zrtp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopWorld world;
    auto settings = [&] {
      auto made = Rtp::Doubles::tableSettings(c.sdes, c.dtls, c.zrtp);
      made->NatTraversal.Mode = c.nat;
      return made;
    };
    LoopParty a(world, Rtp::Direction::Outgoing, settings(), "LoopA");
    LoopParty b(world, Rtp::Direction::Incoming, settings(), "LoopB");
    loopNegotiate(world, a, b);
    if (c.nat == Nat::IceWithStun) {
      // The sessions' ticks run the checks on the real sockets.
      ASSERT_TRUE(world.pumpUntil([&] {
        return a->iceAgent().state() == orv::network::ice::check_list_state::completed &&
               b->iceAgent().state() == orv::network::ice::check_list_state::completed;
      }));
    }
    ASSERT_TRUE(world.pumpUntil([&] { return a.started() && b.started(); }));
    ASSERT_TRUE(world.pumpUntil([&] { return a.securityKind() == c.kind && b.securityKind() == c.kind; }));
    ASSERT_TRUE(loopExchange(world, a, b, 5))
        << "a received " << (a.io() ? a.io()->received() : -1) << ", b received " << (b.io() ? b.io()->received() : -1);
    EXPECT_EQ(a.securityKind(), c.kind);
    EXPECT_EQ(b.securityKind(), c.kind);
    // What arrived is what was sent: the negotiated payload type, the frame.
    EXPECT_EQ(a->audio().info()->chosenPayload, 8u);
    EXPECT_EQ(b.io()->lastPayloadType(), 8u);
    EXPECT_EQ(a.io()->lastPayloadType(), 8u);
    EXPECT_EQ(b.io()->lastPayload().size(), 160u);
    EXPECT_EQ(a->audio().network()->defaultLocalRtpAddress().ipv4, 0x7F000001u) << "bound on the loopback address";
  }
}

// Both sides allocate a relay on coturn (Turn Always) and put it in their
// descriptions; the server is named in the settings and the DNS client
// finds it in a hosts file the test writes. A name it cannot find drops
// only that server.
TEST(RtpSessionLoopback, RelayedMediaThroughATurnServerFoundByName) {
  ORV_REQUIRE_TOOL("turnserver");
  const ts::coturn_server server({"--allow-loopback-peers"});
  ASSERT_TRUE(server.started());
  ts::temp_folder folder;
  const std::string hosts = folder.path() + "/hosts";
  std::ofstream(hosts) << "127.0.0.1 turn.loop.test\n";

  LoopWorld world;
  world.communicator.set_hosts_file(
      orv::wstring::from_utf8(orv::string_const_ref(hosts.data(), static_cast<i32>(hosts.size()))).ref());
  auto settings = [&] {
    auto made = Rtp::Doubles::tableSettings(Mode::BestEffort, Mode::Disabled, Mode::Disabled);
    made->NatTraversal.Mode = Rtp::Settings::NatTraversalMode::TurnAlways;
    for (const std::string& name :
         {std::string("turn.loop.test:") + std::to_string(server.port()), std::string("missing.loop.test")}) {
      Rtp::Settings::TurnServer& entry = made->NatTraversal.TurnServers.emplace_back();
      entry.Address = orv::string_const_ref(name.data(), static_cast<i32>(name.size()));
      entry.UserName = "alice";
      entry.Password = "wonderland";
    }
    return made;
  };
  LoopParty a(world, Rtp::Direction::Outgoing, settings(), "TurnA");
  LoopParty b(world, Rtp::Direction::Incoming, settings(), "TurnB");
  loopNegotiate(world, a, b);
  for (LoopParty* party : {&a, &b}) {
    ASSERT_EQ((*party)->natTraversalServers().size(), 1);
    const orv::network::address& kept = (*party)->natTraversalServers()[0].address;
    EXPECT_EQ(kept.ipv4, 0x7F000001u);
    EXPECT_EQ(kept.port, server.port());
    EXPECT_EQ((*party)->natTraversalMode(), Rtp::Settings::NatTraversalMode::TurnAlways);
  }
  ASSERT_TRUE(world.pumpUntil([&] { return a.started() && b.started(); }));
  ASSERT_TRUE(loopExchange(world, a, b, 5))
      << "a received " << (a.io() ? a.io()->received() : -1) << ", b received " << (b.io() ? b.io()->received() : -1);
  for (LoopParty* party : {&a, &b}) {
    const Rtp::Private::NetworkNatStatus status = (*party)->audio().network()->natTraversalStatus();
    EXPECT_TRUE(status.relayInUse);
    EXPECT_EQ(status.relayServer.port, server.port());
    // The description offered the relayed address, not the socket's own.
    EXPECT_NE((*party)->audio().defaultLocalRtpAddress(), (*party)->audio().network()->defaultLocalRtpAddress());
  }
}

}  // namespace
