// The media UDP socket on the in-memory fabric: gathering per NAT traversal
// mode, the STUN retransmission schedule, response matching, NAT64
// synthesis, public-address substitution, address selection and TURN
// channel numbers, priming, candidates and the state edges.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "Rtp_UdpFabric.h"
#include "Rtp_UdpSocket.h"
#include "orv_message_loop.h"
#include "orv_net_low_latency_communicator.h"
#include "orv_net_nat64_detector.h"
#include "orv_random_uniform.h"
#include "orv_test_clock.h"
#include "orv_test_files.h"
#include "orv_test_incidents.h"
#include "orv_test_ports.h"
#include "orv_test_process.h"
#include "orv_test_support.h"

namespace {

namespace stun = orv::network::stun;
using orv::network::address;
using Rtp::Private::UdpSocket;
using Rtp::Testing::FabricStunServer;
using Rtp::Testing::UdpFabric;

address udpAddress(const char* text) { return address::parse(text, 0); }

orv::network::interface_info udpInterface(const char* name, const char* ip,
                                          orv::network::interface_kind kind = orv::network::interface_kind::cable) {
  orv::network::interface_info info;
  info.name = orv::string(name);
  info.address = udpAddress(ip);
  info.kind = kind;
  info.flags = orv::network::interface_flags::up;
  return info;
}

class UdpSocketSinkRecorder final : public Rtp::Bridge::IIncomingUdpDataSink {
 public:
  void incomingUdpDataSinkWrite(const address& local, const address& remote, const orv::u8* data,
                                orv::i32 length) override {
    (void)local;
    senders.push_back(remote);
    payloads.emplace_back(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
  }
  std::vector<address> senders;
  std::vector<std::string> payloads;
};

// Reaches the records and channels that only the socket itself changes.
class UdpSocketProbe final : public UdpSocket {
 public:
  using UdpSocket::UdpSocket;
  AddressRecord& record(orv::i32 index) { return *m_records[index]; }
  orv::array<Channel>& channels() { return m_turnChannels; }
};

struct UdpSocketWorld {
  orv::testing_support::virtual_clock clock;
  orv::message_loop loop;
  UdpFabric fabric{7};
  Rtp::Private::UdpSocketContext context;
  UdpSocketSinkRecorder sink;
  orv::u32 errorCode = 0;

  UdpSocketWorld() { context.backendFactory = fabric.backendFactory(); }

  std::unique_ptr<UdpSocketProbe> open(const orv::array<orv::network::interface_info>& interfaces,
                                       const address& remoteHint = address(), orv::u32 kind = 1) {
    return std::make_unique<UdpSocketProbe>(context, kind, address(), remoteHint, interfaces, 5000, sink, errorCode,
                                            "Test");
  }
  // A socket on the one interface "eth0" with address `ip`.
  std::unique_ptr<UdpSocketProbe> openOn(const char* ip, const address& remoteHint = address(), orv::u32 kind = 1) {
    orv::array<orv::network::interface_info> interfaces;
    interfaces.push_back(udpInterface("eth0", ip));
    return open(interfaces, remoteHint, kind);
  }
};

orv::auto_ptr<UdpSocket::ServerSettings> udpServer(const char* serverText) {
  orv::auto_ptr<UdpSocket::ServerSettings> settings = orv::make_auto<UdpSocket::ServerSettings>();
  settings->serverAddress = udpAddress(serverText);
  return settings;
}

orv::u32 udpCountMethod(const std::vector<Rtp::Testing::FabricDatagram>& sent, orv::u32 method) {
  orv::u32 count = 0;
  for (const auto& datagram : sent) {
    stun::message parsed;
    orv::array<orv::u8> integrity;
    if (stun::parse_message(parsed, integrity, datagram.bytes.data(), datagram.bytes.size()) && parsed.method == method) {
      ++count;
    }
  }
  return count;
}

bool udpIsEmpty(const address& value) { return value == address(); }

void udpSendText(UdpFabric& fabric, const char* from, const char* to, const std::string& text) {
  fabric.send(udpAddress(from), udpAddress(to),
              orv::array_const_ref<orv::u8>(reinterpret_cast<const orv::u8*>(text.data()),
                                            static_cast<orv::i32>(text.size())));
}

struct UdpNeverAnswers final : orv::handle {};

// ---------------------------------------------------------------------------
// Gathering per mode

enum class UdpNat { None, Cone, Symmetric };

struct UdpGatherCase {
  const char* name;
  orv::u32 mode;
  const char* server;
  UdpNat nat;
  bool silent;
  bool ignoreSymmetricNat;
  orv::i32 interfaces;
  // expected
  orv::i32 records;
  bool mapped0;
  bool mapped1;
  bool symmetric;
  orv::u32 primaryRequests;
  orv::u32 changedRequests;
  orv::u32 allocates;
  bool fails;  // the socket ends in Error (no relay where media may take only the relay)
};

constexpr const char* kUdpServer = "198.51.100.1:3478";
constexpr const char* kUdpChanged = "198.51.100.2:3479";
constexpr const char* kUdpServerV6 = "[2001:db8::1]:3478";

const UdpGatherCase kUdpGatherCases[] = {
    {"disabled", UdpSocket::Disabled, kUdpServer, UdpNat::Cone, false, false, 1, 1, false, false, false, 0, 0, 0, false},
    {"stun, no NAT", UdpSocket::Stun, kUdpServer, UdpNat::None, false, false, 1, 1, true, false, false, 1, 0, 0, false},
    {"stun, cone NAT", UdpSocket::Stun, kUdpServer, UdpNat::Cone, false, false, 1, 1, true, true, false, 1, 1, 0, false},
    {"stun, symmetric NAT", UdpSocket::Stun, kUdpServer, UdpNat::Symmetric, false, false, 1, 1, true, true, true, 1, 1, 0, false},
    {"stun, symmetric NAT ignored", UdpSocket::Stun, kUdpServer, UdpNat::Symmetric, false, true, 1, 1, true, false, false, 1, 0, 0, false},
    {"stun, silent server", UdpSocket::Stun, kUdpServer, UdpNat::Cone, true, false, 1, 1, false, false, false, 5, 0, 0, false},
    {"stun, IPv6-only server", UdpSocket::Stun, kUdpServerV6, UdpNat::Cone, false, false, 1, 1, false, false, false, 0, 0, 0, false},
    {"stun, two interfaces", UdpSocket::Stun, kUdpServer, UdpNat::Cone, false, false, 2, 1, true, true, false, 1, 1, 0, false},
    {"turn, cone NAT", UdpSocket::Turn, kUdpServer, UdpNat::Cone, false, false, 1, 1, true, true, false, 1, 1, 0, false},
    {"turn, symmetric NAT", UdpSocket::Turn, kUdpServer, UdpNat::Symmetric, false, false, 1, 1, true, true, true, 1, 1, 5, false},
    {"turn or stun, symmetric NAT", UdpSocket::TurnOrStun, kUdpServer, UdpNat::Symmetric, false, false, 1, 1, true, true, true, 1, 1, 5, false},
    {"turn always, allocation fails", UdpSocket::TurnAlways, kUdpServer, UdpNat::Cone, false, false, 1, 1, false, false, false, 0, 0, 5, true},
    {"ice with turn, allocation fails", UdpSocket::IceWithTurn, kUdpServer, UdpNat::Cone, false, false, 1, 1, false, false, false, 0, 0, 5, false},
    {"ice with stun, two interfaces", UdpSocket::IceWithStun, kUdpServer, UdpNat::Cone, false, false, 2, 2, true, true, false, 2, 2, 0, false},
};

TEST(UdpSocketGathering, EachModeGathersWhatItShould) {
  for (const UdpGatherCase& c : kUdpGatherCases) {
    SCOPED_TRACE(c.name);
    UdpSocketWorld world;
    FabricStunServer server(world.fabric, udpAddress(kUdpServer), udpAddress(kUdpChanged));
    FabricStunServer serverV6(world.fabric, udpAddress(kUdpServerV6), address());
    server.silent = c.silent;
    if (c.nat != UdpNat::None) {
      world.fabric.addNat(udpAddress("192.168.1.10"), udpAddress("203.0.113.1"), c.nat == UdpNat::Symmetric);
      world.fabric.addNat(udpAddress("192.168.2.10"), udpAddress("203.0.113.2"), c.nat == UdpNat::Symmetric);
    }
    orv::array<orv::network::interface_info> interfaces;
    interfaces.push_back(udpInterface("eth0", c.nat == UdpNat::None ? "192.0.2.10" : "192.168.1.10"));
    if (c.interfaces == 2) interfaces.push_back(udpInterface("eth1", "192.168.2.10"));
    auto socket = world.open(interfaces);
    ASSERT_EQ(socket->state(), UdpSocket::State::Ready);

    auto settings = udpServer(c.server);
    settings->ignoreSymmetricNat = c.ignoreSymmetricNat;
    bool notified = false;
    socket->resetAndGatherCandidates(c.mode, std::move(settings),
                                     orv::make_fun_message(ORV_HERE, orv::callback<void()>([&notified] { notified = true; })));
    world.clock.run_for(10000);

    EXPECT_EQ(udpCountMethod(world.fabric.sentTo(udpAddress(kUdpServer)), 3), c.allocates);
    if (c.fails) {
      // No host candidate is offered in place of the missing relay.
      EXPECT_EQ(socket->state(), UdpSocket::State::Error);
      EXPECT_FALSE(socket->gatheringFinished());
      continue;
    }
    EXPECT_TRUE(socket->gatheringFinished());
    EXPECT_TRUE(notified);
    EXPECT_NE(socket->state(), UdpSocket::State::Error);
    ASSERT_EQ(socket->records().size(), c.records);
    for (orv::i32 i = 0; i < c.records; ++i) {
      const UdpSocket::AddressRecord& record = *socket->records()[i];
      EXPECT_EQ(record.phase, UdpSocket::Finished);
      EXPECT_EQ(!udpIsEmpty(record.mappedAddress[0]), c.mapped0);
      EXPECT_EQ(!udpIsEmpty(record.mappedAddress[1]), c.mapped1);
      const bool symmetric = !udpIsEmpty(record.mappedAddress[1]) && !(record.mappedAddress[1] == record.mappedAddress[0]);
      EXPECT_EQ(symmetric, c.symmetric);
    }
    EXPECT_EQ(server.requestsAt(udpAddress(kUdpServer)), c.primaryRequests);
    EXPECT_EQ(server.requestsAt(udpAddress(kUdpChanged)), c.changedRequests);
    EXPECT_EQ(serverV6.requestsAt(udpAddress(kUdpServerV6)), 0u);
  }
}

TEST(UdpSocketGathering, RequestsFollowTheRetransmissionSchedule) {
  UdpSocketWorld world;
  FabricStunServer server(world.fabric, udpAddress(kUdpServer), udpAddress(kUdpChanged));
  server.silent = true;
  auto socket = world.openOn("192.0.2.10");
  orv::testing_support::incident_log log;
  socket->resetAndGatherCandidates(UdpSocket::Stun, udpServer(kUdpServer), {});
  world.clock.run_for(2500);

  const auto sent = world.fabric.sentTo(udpAddress(kUdpServer));
  ASSERT_EQ(sent.size(), 5u);
  // RFC 5389 section 7.2.1 at a 100 ms tick: 200 ms doubling to 800 ms.
  const orv::i64 offsets[] = {0, 200, 600, 1400, 2200};
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i].sentAtMs - sent[0].sentAtMs, offsets[i]) << i;
  // One transaction: the same bytes every time.
  for (const auto& each : sent) {
    ASSERT_EQ(each.bytes.size(), sent[0].bytes.size());
    EXPECT_EQ(std::memcmp(each.bytes.data(), sent[0].bytes.data(), static_cast<std::size_t>(each.bytes.size())), 0);
  }

  const orv::i64 timeoutAt = sent[0].sentAtMs + 3000;
  world.clock.run_for(timeoutAt - world.clock.elapsed_ms() - orv::testing_support::virtual_clock::kStart / 1000000 - 1);
  EXPECT_EQ(socket->records()[0]->phase, UdpSocket::QueryingMappedAddress);
  world.clock.run_for(1);
  EXPECT_EQ(socket->records()[0]->phase, UdpSocket::Finished);
  log.deliver();
  EXPECT_EQ(log.with_message("STUN request timed out.").size(), 1u);
  EXPECT_EQ(log.with_message("Sending STUN packet.").size(), 5u);
}

// A response counts only from where the request went (transaction id and
// source), so an off-path sender that learnt the id cannot plant a mapped
// address.
TEST(UdpSocketGathering, ResponseFromAnotherSourceIsIgnored) {
  UdpSocketWorld world;
  FabricStunServer server(world.fabric, udpAddress(kUdpServer), udpAddress(kUdpChanged));
  server.silent = true;
  auto socket = world.openOn("192.0.2.10");
  socket->resetAndGatherCandidates(UdpSocket::Stun, udpServer(kUdpServer), {});
  world.clock.run_for(100);
  const auto sent = world.fabric.sentTo(udpAddress(kUdpServer));
  ASSERT_EQ(sent.size(), 1u);
  stun::message request;
  orv::array<orv::u8> integrity;
  ASSERT_TRUE(stun::parse_message(request, integrity, sent[0].bytes.data(), sent[0].bytes.size()));

  auto answer = [&](const char* from, const char* mappedText) {
    stun::message response;
    response.type_class = stun::message_class::success;
    response.method = 1;
    std::memcpy(response.cookie_and_id, request.cookie_and_id, sizeof response.cookie_and_id);
    address mapped = udpAddress(mappedText);
    stun::xor_mapped_address(mapped, response.cookie_and_id);
    stun::set_address(response.attributes, stun::attribute_type::xor_mapped_address, mapped);
    orv::array<orv::u8> wire;
    stun::write_message(response, wire, true);
    world.fabric.send(udpAddress(from), udpAddress("192.0.2.10:5000"), wire.ref());
  };
  answer("198.51.100.66:3478", "203.0.113.66:1111");  // right id, wrong host
  answer("198.51.100.1:3479", "203.0.113.67:1111");   // right host, wrong port
  world.clock.run_for(300);
  EXPECT_TRUE(udpIsEmpty(socket->records()[0]->mappedAddress[0]));
  answer(kUdpServer, "203.0.113.9:7000");
  world.clock.run_for(300);
  EXPECT_EQ(socket->records()[0]->mappedAddress[0], udpAddress("203.0.113.9:7000"));
}

// The RFC 5769 sample responses decode through the gathering path: XOR
// addresses of both families, with the padding the samples use.
TEST(UdpSocketGathering, TakesTheRfc5769SampleResponses) {
  struct Sample {
    const char* file;
    const char* local;
    const char* server;
    const char* mapped;
  };
  const Sample samples[] = {
      {"sample-ipv4-response.bin", "192.0.2.10", kUdpServer, "192.0.2.1:32853"},
      {"sample-ipv6-response.bin", "2001:db8::10", kUdpServerV6, "[2001:db8:1234:5678:11:2233:4455:6677]:32853"},
  };
  for (const Sample& sample : samples) {
    SCOPED_TRACE(sample.file);
    UdpSocketWorld world;
    auto socket = world.openOn(sample.local);
    socket->resetAndGatherCandidates(UdpSocket::Stun, udpServer(sample.server), {});
    const std::string wire = orv::testing_support::read_test_data(std::string("rfc5769-stun/") + sample.file);
    // The sample's transaction stands in for the one the socket drew.
    std::memcpy(socket->record(0).serverTransaction.message.cookie_and_id, wire.data() + 4, 16);
    address local = udpAddress(sample.local);
    local.port = 5000;
    world.fabric.send(udpAddress(sample.server), local,
                      orv::array_const_ref<orv::u8>(reinterpret_cast<const orv::u8*>(wire.data()),
                                                    static_cast<orv::i32>(wire.size())));
    world.clock.run_for(300);
    EXPECT_EQ(socket->records()[0]->mappedAddress[0], udpAddress(sample.mapped));
  }
}

// ---------------------------------------------------------------------------
// States

TEST(UdpSocketStates, FailuresEndInError) {
  {
    SCOPED_TRACE("no interface binds");
    UdpSocketWorld world;
    world.fabric.failingBinds().push_back(udpAddress("192.0.2.10"));
    auto socket = world.openOn("192.0.2.10");
    EXPECT_EQ(socket->state(), UdpSocket::State::Error);
    EXPECT_EQ(world.errorCode, 1u);
  }
  {
    SCOPED_TRACE("an unknown mode");
    UdpSocketWorld world;
    auto socket = world.openOn("192.0.2.10");
    socket->resetAndGatherCandidates(9, udpServer(kUdpServer), {});
    EXPECT_EQ(socket->state(), UdpSocket::State::Error);
    world.clock.run_for(1000);
    EXPECT_TRUE(world.fabric.sent().empty());
  }
  {
    SCOPED_TRACE("the backend reports ready twice");
    UdpSocketWorld world;
    auto socket = world.openOn("192.0.2.10");
    ASSERT_EQ(socket->state(), UdpSocket::State::Ready);
    world.fabric.backends()[0]->forceState(1);
    world.clock.run_for(10);
    EXPECT_EQ(socket->state(), UdpSocket::State::Error);
    // Error is final: no gathering without the backend.
    socket->resetAndGatherCandidates(UdpSocket::Disabled, {}, {});
    EXPECT_TRUE(socket->records().empty());
  }
  {
    SCOPED_TRACE("the backend falls back to not initialised");
    UdpSocketWorld world;
    auto socket = world.openOn("192.0.2.10");
    world.fabric.backends()[0]->forceState(0);
    world.clock.run_for(10);
    EXPECT_EQ(socket->state(), UdpSocket::State::Error);
  }
}

TEST(UdpSocketStates, StartedSocketSendsMediaAndDeliversWhatArrives) {
  UdpSocketWorld world;
  auto socket = world.openOn("192.0.2.10");
  socket->resetAndGatherCandidates(UdpSocket::Disabled, {}, {});
  // Media before start is dropped.
  udpSendText(world.fabric, "192.0.2.99:6000", "192.0.2.10:5000", "early");
  world.clock.run_for(10);
  socket->start(udpAddress("192.0.2.10:5000"), udpAddress("192.0.2.99:6000"));
  ASSERT_EQ(socket->state(), UdpSocket::State::Started);
  const char media[] = "media";
  socket->send(reinterpret_cast<const orv::u8*>(media), 5);
  udpSendText(world.fabric, "192.0.2.99:6000", "192.0.2.10:5000", "late");
  world.clock.run_for(10);
  const auto sent = world.fabric.sentTo(udpAddress("192.0.2.99:6000"));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].from, udpAddress("192.0.2.10:5000"));
  ASSERT_EQ(world.sink.payloads.size(), 1u);
  EXPECT_EQ(world.sink.payloads[0], "late");
}

// ---------------------------------------------------------------------------
// NAT64

TEST(UdpSocketNat64, SynthesisesTheRfc6052Examples) {
  // RFC 6052 section 2.4: 192.0.2.33 under each prefix length.
  struct Row {
    const char* prefix;
    orv::i32 length;
    const char* expected;
  };
  const Row rows[] = {
      {"2001:db8::", 32, "[2001:db8:c000:221::]:6000"},
      {"2001:db8:100::", 40, "[2001:db8:1c0:2:21::]:6000"},
      {"2001:db8:122::", 48, "[2001:db8:122:c000:2:2100::]:6000"},
      {"2001:db8:122:300::", 56, "[2001:db8:122:3c0:0:221::]:6000"},
      {"2001:db8:122:344::", 64, "[2001:db8:122:344:c0:2:2100::]:6000"},
      {"2001:db8:122:344::", 96, "[2001:db8:122:344::192.0.2.33]:6000"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.prefix);
    UdpSocketWorld world;
    orv::network::nat64_detector detector;
    world.context.nat64Detector = &detector;
    orv::array<orv::network::interface_info> interfaces;
    interfaces.push_back(udpInterface("eth0", "2001:db8:ffff::10"));
    orv::network::ipv6_groups prefix;
    ASSERT_TRUE(orv::network::parse_ipv6(orv::string(row.prefix), prefix));
    ASSERT_TRUE(detector.set_prefix(prefix, row.length));
    auto socket = world.open(interfaces);
    socket->resetAndGatherCandidates(UdpSocket::Disabled, {}, {});
    ASSERT_TRUE(socket->gatheringFinished());
    socket->start(udpAddress("[2001:db8:ffff::10]:5000"), udpAddress("192.0.2.33:6000"));
    const char media[] = "m";
    socket->send(reinterpret_cast<const orv::u8*>(media), 1);
    world.clock.run_for(10);
    ASSERT_EQ(world.fabric.sent().size(), 1u);
    EXPECT_EQ(world.fabric.sent()[0].to, udpAddress(row.expected));
  }
}

TEST(UdpSocketNat64, GatheringOnIpv6WaitsForDetection) {
  UdpSocketWorld world;
  // The detector's query never answers here.
  orv::network::nat64_detector detector(orv::network::nat64_detector::aaaa_query(
      [](orv::auto_ptr<orv::network::dns::request>&&, orv::network::nat64_detector::aaaa_answer) {
        return orv::auto_ptr<orv::handle>(new UdpNeverAnswers);
      }));
  world.context.nat64Detector = &detector;
  auto socket = world.openOn("2001:db8:ffff::10");
  bool notified = false;
  socket->resetAndGatherCandidates(UdpSocket::Disabled, {},
                                   orv::make_fun_message(ORV_HERE, orv::callback<void()>([&notified] { notified = true; })));
  world.clock.run_for(1000);
  EXPECT_EQ(detector.state(), orv::network::nat64_detector::detecting);
  EXPECT_FALSE(socket->gatheringFinished());
  EXPECT_FALSE(notified);
  orv::network::ipv6_groups prefix = {0x2001, 0xdb8, 0, 0, 0, 0, 0, 0};
  ASSERT_TRUE(detector.set_prefix(prefix, 96));
  world.clock.run_for(10);
  EXPECT_TRUE(socket->gatheringFinished());
  EXPECT_TRUE(notified);
  EXPECT_EQ(socket->nat64Rule().prefix_length, 96u);
}

// ---------------------------------------------------------------------------
// Addresses

TEST(UdpSocketAddresses, SubstitutesPublicAddressesBehindSymmetricNat) {
  struct Case {
    const char* name;
    const char* first;
    const char* second;
    const char* firstHost;   // expected host-candidate address
    const char* secondHost;
  };
  const Case cases[] = {
      {"private IPv4 kept", "192.168.1.10", "192.168.2.10", "192.168.1.10:5000", "192.168.2.10:5000"},
      {"public IPv4, first only", "203.0.113.5", "203.0.113.6", "198.51.100.200:5000", "203.0.113.6:5000"},
      {"unique-local IPv6 kept", "[fd12::5]", "[fd12::6]", "[fd12::5]:5000", "[fd12::6]:5000"},
      {"public IPv6 substituted", "[2001:db8:5::5]", "[2001:db8:5::6]", "[2001:db8:99::1]:5000", "[2001:db8:5::6]:5000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UdpSocketWorld world;
    const bool ipv6 = c.first[0] == '[';
    const char* serverText = ipv6 ? kUdpServerV6 : kUdpServer;
    FabricStunServer server(world.fabric, udpAddress(serverText), udpAddress(ipv6 ? "[2001:db8::2]:3479" : kUdpChanged));
    world.fabric.addNat(udpAddress(c.first), udpAddress(ipv6 ? "[2001:db8:7::1]" : "198.51.100.7"), true);
    world.fabric.addNat(udpAddress(c.second), udpAddress(ipv6 ? "[2001:db8:7::2]" : "198.51.100.8"), true);
    orv::array<orv::network::interface_info> interfaces;
    interfaces.push_back(udpInterface("eth0", ipv6 ? std::string(c.first).substr(1, std::strlen(c.first) - 2).c_str() : c.first));
    interfaces.push_back(udpInterface("eth1", ipv6 ? std::string(c.second).substr(1, std::strlen(c.second) - 2).c_str() : c.second));
    auto socket = world.open(interfaces);
    auto settings = udpServer(serverText);
    settings->substituteIpv4 = udpAddress("198.51.100.200").ipv4;
    ASSERT_TRUE(orv::network::parse_ipv6(orv::string("2001:db8:99::1"), settings->substituteIpv6));
    socket->resetAndGatherCandidates(UdpSocket::IceWithStun, std::move(settings), {});
    world.clock.run_for(5000);
    ASSERT_TRUE(socket->gatheringFinished());
    EXPECT_EQ(socket->records()[0]->hostCandidateAddress, udpAddress(c.firstHost));
    EXPECT_EQ(socket->records()[1]->hostCandidateAddress, udpAddress(c.secondHost));
  }
}

TEST(UdpSocketAddresses, CandidatesPerMode) {
  struct Case {
    orv::u32 mode;
    orv::u32 expectedCount;
  };
  // Behind a cone NAT: host and server-reflexive, except in "Turn".
  const Case cases[] = {{UdpSocket::Stun, 2}, {UdpSocket::Turn, 1}, {UdpSocket::Disabled, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(UdpSocket::modeText(c.mode).data(), static_cast<std::size_t>(UdpSocket::modeText(c.mode).size())));
    UdpSocketWorld world;
    FabricStunServer server(world.fabric, udpAddress(kUdpServer), udpAddress(kUdpChanged));
    world.fabric.addNat(udpAddress("192.168.1.10"), udpAddress("203.0.113.1"), false);
    auto socket = world.openOn("192.168.1.10", address(), 2);
    socket->resetAndGatherCandidates(c.mode, udpServer(kUdpServer), {});
    world.clock.run_for(2000);
    orv::array<orv::network::ice::candidate_ref> candidates;
    socket->collectCandidates(candidates);
    ASSERT_EQ(static_cast<orv::u32>(candidates.size()), c.expectedCount);
    const auto& host = candidates[0];
    EXPECT_EQ(host->type, orv::network::ice::candidate_type::host);
    EXPECT_EQ(host->component, 2);
    EXPECT_EQ(host->address, udpAddress("192.168.1.10:5000"));
    EXPECT_EQ(host->priority, orv::network::ice::compute_priority(orv::network::ice::candidate_type::host, 2, 65535));
    if (c.expectedCount == 2) {
      const auto& reflexive = candidates[1];
      EXPECT_EQ(reflexive->type, orv::network::ice::candidate_type::server_reflexive);
      EXPECT_EQ(reflexive->address.ipv4, udpAddress("203.0.113.1").ipv4);
      EXPECT_EQ(reflexive->related_address, host->address);
      EXPECT_EQ(reflexive->base.get(), host.get());
      EXPECT_EQ(reflexive->server_address, udpAddress(kUdpServer));
      EXPECT_NE(reflexive->foundation, host->foundation);
    }
  }
}

TEST(UdpSocketAddresses, PrimingGoesToTheSignallingHostOnlyWhenItDiffers) {
  struct Case {
    const char* hint;
    orv::u32 datagrams;
  };
  const Case cases[] = {{"192.0.2.99:5060", 0}, {"192.0.2.50:5060", 3}, {"", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hint);
    UdpSocketWorld world;
    auto socket = world.openOn("192.0.2.10", udpAddress(c.hint));
    socket->resetAndGatherCandidates(UdpSocket::Disabled, {}, {});
    socket->start(udpAddress("192.0.2.10:5000"), udpAddress("192.0.2.99:6000"));
    world.clock.run_for(10);
    const auto primed = world.fabric.sentTo(udpAddress("192.0.2.50:6000"));
    ASSERT_EQ(static_cast<orv::u32>(world.fabric.sent().size()), c.datagrams);
    for (const auto& datagram : primed) {
      EXPECT_EQ(datagram.bytes.size(), 37);
      EXPECT_EQ(datagram.from, udpAddress("192.0.2.10:5000"));
    }
  }
}

TEST(UdpSocketAddresses, UpdateSelectsDirectOrChannelThroughTheRelay) {
  UdpSocketWorld world;
  orv::random::uniform::generator random(1234);
  std::mutex randomLock;
  world.context.random = &random;
  world.context.randomLock = &randomLock;
  auto socket = world.openOn("192.0.2.10");
  socket->resetAndGatherCandidates(UdpSocket::Disabled, udpServer(kUdpServer), {});
  socket->record(0).relayedAddress = udpAddress("198.51.100.1:50000");
  orv::testing_support::incident_log log;

  // An unknown local address changes nothing.
  socket->update(udpAddress("192.0.2.77:5000"), udpAddress("192.0.2.99:6000"));
  log.deliver();
  EXPECT_EQ(log.with_message("didn't\nmatch any entry").size(), 1u);

  // Through the relay: a channel in 0x4000-0x7FFF, reused for the same peer.
  socket->update(udpAddress("198.51.100.1:50000"), udpAddress("192.0.2.99:6000"));
  ASSERT_EQ(socket->channels().size(), 1);
  const orv::u16 first = socket->channels()[0].number;
  EXPECT_GE(first, 0x4000);
  EXPECT_LE(first, 0x7FFF);
  EXPECT_EQ(socket->record(0).channel.number, first);
  socket->update(udpAddress("198.51.100.1:50000"), udpAddress("192.0.2.99:6000"));
  EXPECT_EQ(socket->channels().size(), 1);
  log.deliver();
  EXPECT_EQ(log.with_message("Going to create a new TURN data channel.").size(), 1u);

  // The numbers after the first one's wrap inside 0x4000-0x7FFF.
  socket->channels()[0].number = 0x7FFF;
  socket->update(udpAddress("198.51.100.1:50000"), udpAddress("192.0.2.98:6000"));
  ASSERT_EQ(socket->channels().size(), 2);
  EXPECT_EQ(socket->channels()[1].number, 0x4000);
  const UdpSocket::NatTraversalStatus status = [&] {
    socket->start(udpAddress("198.51.100.1:50000"), udpAddress("192.0.2.98:6000"));
    return socket->natTraversalStatus();
  }();
  EXPECT_TRUE(status.relayed);
  EXPECT_EQ(status.turnServerAddress, udpAddress(kUdpServer));

  // Direct again: no channel.
  socket->update(udpAddress("192.0.2.10:5000"), udpAddress("192.0.2.99:6000"));
  EXPECT_FALSE(socket->natTraversalStatus().relayed);
}

TEST(UdpSocketAddresses, NetworkTypeOfAnAddress) {
  UdpSocketWorld world;
  orv::array<orv::network::interface_info> interfaces;
  interfaces.push_back(udpInterface("wlan0", "192.0.2.10", orv::network::interface_kind::wifi));
  interfaces.push_back(udpInterface("wwan0", "198.51.100.10", orv::network::interface_kind::cellular));
  auto socket = world.open(interfaces);
  orv::u32 type = 7;
  socket->resetAndGatherCandidates(UdpSocket::IceWithStun, {}, {});
  ASSERT_EQ(socket->records().size(), 2);
  EXPECT_TRUE(socket->addressNetworkType(udpAddress("198.51.100.10:5000"), type));
  EXPECT_EQ(type, 1u);
  EXPECT_TRUE(socket->addressNetworkType(udpAddress("192.0.2.10:9"), type));  // host match, other port
  EXPECT_EQ(type, 0u);
  EXPECT_TRUE(socket->addressNetworkType(udpAddress("203.0.113.1:5000"), type));  // unknown: the first record's
  EXPECT_EQ(type, 0u);
}

// ---------------------------------------------------------------------------
// Symmetric NAT detection against a scripted RFC 3489 server on loopback

// Counts what reaches the socket from the backend's thread, so the test can
// wait for the server's answers.
class UdpSocketWatched final : public UdpSocket {
 public:
  using UdpSocket::UdpSocket;
  void incomingUdpDataSinkWrite(const address& local, const address& remote, const orv::u8* data,
                                orv::i32 length) override {
    UdpSocket::incomingUdpDataSinkWrite(local, remote, data, length);
    std::lock_guard<std::mutex> hold(m_watchLock);
    ++m_arrived;
    m_arrival.notify_all();
  }
  // Waits a little for a datagram after `seen`; returns the count.
  orv::u32 waitAfter(orv::u32 seen) {
    std::unique_lock<std::mutex> hold(m_watchLock);
    m_arrival.wait_for(hold, std::chrono::milliseconds(20), [&] { return m_arrived > seen; });
    return m_arrived;
  }

 private:
  std::mutex m_watchLock;
  std::condition_variable m_arrival;
  orv::u32 m_arrived = 0;
};

TEST(UdpSocketLoopback, DetectsSymmetricNatThroughTheChangedAddress) {
  struct Case {
    const char* mode;
    bool symmetric;
  };
  const Case cases[] = {{"cone", false}, {"symmetric", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    orv::testing_support::virtual_clock clock;
    orv::message_loop loop;
    orv::network::low_latency::platform::communicator socketLayer;
    Rtp::Private::UdpSocketContext context;
    context.socketLayer = &socketLayer;

    const orv::u16 primaryPort = orv::testing_support::unused_loopback_udp_port();
    const orv::u16 changedPort = orv::testing_support::unused_loopback_udp_port();
    orv::testing_support::temp_folder folder;
    const std::string script = std::string(ORV_TESTDATA_DIR) + "/../siplib/tests/peers/stun_changed_address_responder.py";
    orv::testing_support::spawned_tool responder(
        {"python3", script, "127.0.0.1", std::to_string(primaryPort), "127.0.0.2", std::to_string(changedPort), c.mode},
        folder.at("output"));
    if (!responder.started()) ORV_MISSING_TOOL("python3");
    bool ready = false;
    for (int i = 0; i < 500 && !ready; ++i) {
      std::ifstream output(folder.at("output"));
      std::string line;
      ready = std::getline(output, line) && line == "ready";
      if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(ready) << "the scripted STUN server did not start";

    UdpSocketSinkRecorder sink;
    orv::u32 errorCode = 0;
    orv::array<orv::network::interface_info> interfaces;
    interfaces.push_back(udpInterface("lo", "127.0.0.1", orv::network::interface_kind::loopback));
    const orv::u16 port = orv::testing_support::unused_loopback_udp_port();
    UdpSocketWatched socket(context, 1, address(), address(), interfaces, port, sink, errorCode, "Test");
    ASSERT_EQ(errorCode, 0u);
    address server = udpAddress("127.0.0.1");
    server.port = primaryPort;
    socket.resetAndGatherCandidates(UdpSocket::Stun, udpServer(server.format().data()), {});
    orv::u32 seen = 0;
    for (int tick = 0; tick < 100 && !socket.gatheringFinished(); ++tick) {
      clock.run_for(100);
      seen = socket.waitAfter(seen);
    }
    ASSERT_TRUE(socket.gatheringFinished());
    const UdpSocket::AddressRecord& record = *socket.records()[0];
    address changed = udpAddress("127.0.0.2");
    changed.port = changedPort;
    EXPECT_EQ(record.changedServerAddress, changed);
    EXPECT_EQ(record.mappedAddress[0].ipv4, udpAddress("203.0.113.7").ipv4);
    EXPECT_EQ(record.mappedAddress[0].port, port);
    ASSERT_FALSE(udpIsEmpty(record.mappedAddress[1]));
    EXPECT_EQ(!(record.mappedAddress[1] == record.mappedAddress[0]), c.symmetric);
    orv::array<orv::network::ice::candidate_ref> candidates;
    socket.collectCandidates(candidates);
    // Behind a symmetric NAT the mapped address is no usable candidate.
    EXPECT_EQ(candidates.size(), c.symmetric ? 1 : 2);
  }
}

}  // namespace
