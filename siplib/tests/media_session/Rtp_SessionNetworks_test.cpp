// The media session's networks: the feasible interfaces (a scripted list
// and the machine's own detector limited to lo), rebuilding on a change of
// the local network, NoNetwork in virtual time, failures after the
// description was out, and TURN server names resolved by the DNS client
// against dnsmasq serving a hosts file the test writes.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Rtp_NetworkDtls.h"
#include "Rtp_Session.h"
#include "Rtp_SessionDoubles.h"
#include "orv_message_loop.h"
#include "orv_net_communicator2.h"
#include "orv_test_clock.h"
#include "orv_test_files.h"
#include "orv_test_ports.h"
#include "orv_test_process.h"
#include "orv_test_support.h"

namespace {

using orv::i32;
using orv::u16;
using orv::u32;
using Rtp::Session;
using Rtp::Doubles::Mode;
using NetState = Session::State;
using orv::network::interface_flags;
using orv::network::interface_info;
using orv::network::interface_kind;
namespace ts = orv::testing_support;

orv::network::address netIpv4(const char* text, u16 port = 0) {
  orv::network::address made;
  EXPECT_TRUE(orv::network::parse_ipv4(orv::string_const_ref(text), made.ipv4)) << text;
  made.port = port;
  return made;
}

// Interfaces as the test lists them.
class ListedDetector final : public orv::network::interface_detector_base {
 public:
  void do_get_all_interfaces(orv::array<interface_info>& out) override { out = interfaces; }
  orv::network::address get_local_address(const orv::network::address&) override { return {}; }
  bool is_notify_network_parameters_changed_enabled() override { return false; }
  void do_enable_notify_network_parameters_changed(bool) override {}
  void set_network_parameters_changed_message(orv::auto_ptr<orv::message>&&) override {}
  void cancel_network_parameters_changed_message() override {}

  void add(const char* name, const char* ip, u32 flags = interface_flags::up,
           interface_kind kind = interface_kind::cable) {
    interface_info& added = interfaces.emplace_back();
    added.name = orv::string_const_ref(name);
    added.address = netIpv4(ip);
    added.prefix_length = 24;
    added.kind = kind;
    added.flags = flags;
  }
  orv::array<interface_info> interfaces;
};

orv::network::communicator2::construction_options withDetector(
    orv::shared_ptr<orv::network::interface_detector_base> detector) {
  orv::network::communicator2::construction_options chosen;
  chosen.detector = std::move(detector);
  return chosen;
}

std::string interfaceNames(const orv::array<interface_info>& list) {
  std::string names;
  for (const interface_info& each : list) names += (names.empty() ? "" : ",") + ts::std_text(each.name);
  return names;
}

struct NetworksCall : ::testing::Test {
  NetworksCall()
      : detector(orv::make_shared<ListedDetector>()),
        communicator({}, withDetector(detector)),
        factory(std::make_shared<Rtp::Doubles::FakeNetworkFactory>()) {}

  std::unique_ptr<Session> make(std::unique_ptr<Rtp::Settings::Session> settings = {},
                                u32 desired = Rtp::DesiredMedia::Audio) {
    if (!settings) settings = Rtp::Doubles::tableSettings(Mode::BestEffort, Mode::Disabled, Mode::Disabled);
    auto context = Rtp::Doubles::tableContext(&communicator);
    context->setNetworkFactory(factory);
    return Session::create(context, 3, std::move(settings), Rtp::Direction::Outgoing, {}, desired, nullptr, "Net");
  }
  void settle() { clock.run_for(0); }

  orv::message_loop loop;
  ts::virtual_clock clock;
  orv::shared_ptr<ListedDetector> detector;
  orv::network::communicator2 communicator;
  std::shared_ptr<Rtp::Doubles::FakeNetworkFactory> factory;
};

TEST_F(NetworksCall, FeasibleInterfacesPutTheSignallingInterfaceFirst) {
  detector->add("eth0", "127.0.1.1");
  detector->add("wlan0", "127.0.2.1", interface_flags::up, interface_kind::wifi);
  detector->add("down0", "127.0.3.1", 0);
  detector->add("lo", "127.0.0.1", interface_flags::up | interface_flags::loopback, interface_kind::loopback);
  struct Case {
    const char* hint;  // nullptr: no signalling address
    const char* names;
    u32 firstFlags;
  };
  const Case cases[] = {
      {nullptr, "eth0,wlan0", interface_flags::up},
      {"127.0.2.1", "wlan0,eth0", interface_flags::up},  // the matching one first, the rest in order
      {"127.0.0.1", "Signaling,eth0,wlan0", interface_flags::up | interface_flags::loopback},
      {"127.0.9.9", "Signaling,eth0,wlan0", interface_flags::up | interface_flags::loopback},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hint ? c.hint : "no hint");
    auto session = make();
    Rtp::SignallingHintAddresses hints;
    if (c.hint) hints.local = netIpv4(c.hint, 5060);
    session->setSignallingChannelHintAddresses(hints);
    orv::array<interface_info> list;
    session->selectFeasibleInterfaces(list);
    EXPECT_EQ(interfaceNames(list), c.names);
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list[0].flags, c.firstFlags);
    if (ts::std_text(list[0].name) == "Signaling") {
      EXPECT_EQ(list[0].address.port, 0);
      EXPECT_EQ(list[0].prefix_length, 32);
    }
  }

  // The interface constraint keeps only the allowed kinds; a rating
  // callback has the last word.
  communicator.set_interface_constraint(orv::array<interface_kind>{interface_kind::wifi});
  auto session = make();
  orv::array<interface_info> list;
  session->selectFeasibleInterfaces(list);
  EXPECT_EQ(interfaceNames(list), "wlan0");
}

// The machine's own netlink detector, limited to lo: lo itself is never a
// media interface, so the signalling address on it is offered alone.
TEST_F(NetworksCall, MachineDetectorOnLoopbackOffersTheSignallingAddress) {
  orv::network::communicator2 machine({}, withDetector(orv::make_shared<Rtp::Doubles::LoopbackOnlyDetector>()));
  auto context = Rtp::Doubles::tableContext(&machine);
  auto session =
      Session::create(context, 3, Rtp::Doubles::tableSettings(Mode::BestEffort, Mode::Disabled, Mode::Disabled),
                      Rtp::Direction::Outgoing, {}, Rtp::DesiredMedia::Audio, nullptr, "Net");
  Rtp::SignallingHintAddresses hints;
  hints.local = netIpv4("127.0.0.1", 5060);
  session->setSignallingChannelHintAddresses(hints);
  orv::array<interface_info> list;
  session->selectFeasibleInterfaces(list);
  ASSERT_EQ(list.size(), 1);
  EXPECT_EQ(ts::std_text(list[0].name), "Signaling");
  EXPECT_EQ(list[0].address.ipv4, 0x7F000001u);
  EXPECT_EQ(list[0].flags, interface_flags::up | interface_flags::loopback);
}

// A change of the local network rebuilds every network on the new
// interfaces and renegotiates; while our offer is out it waits for the
// answer.
TEST_F(NetworksCall, InterfaceChangeRebuildsTheNetworks) {
  detector->add("eth0", "127.0.1.1");
  auto session = make();
  session->prepareOurOffer();
  settle();
  ASSERT_EQ(session->state(), NetState::OurOfferChanged);
  ASSERT_EQ(factory->requests.size(), 1u);
  EXPECT_EQ(interfaceNames(factory->requests[0].interfaces), "eth0");

  detector->interfaces.clear();
  detector->add("wlan0", "127.0.2.1", interface_flags::up, interface_kind::wifi);
  session->networkParametersChanged();
  settle();
  EXPECT_EQ(factory->requests.size(), 1u) << "our offer is out: no rebuild yet";
  EXPECT_EQ(session->state(), NetState::OurOfferChanged);

  auto answererContext = Rtp::Doubles::tableContext();
  answererContext->setNetworkFactory(std::make_shared<Rtp::Doubles::FakeNetworkFactory>());
  auto answerer =
      Session::create(answererContext, 4, Rtp::Doubles::tableSettings(Mode::BestEffort, Mode::Disabled, Mode::Disabled),
                      Rtp::Direction::Incoming, {}, Rtp::DesiredMedia::Audio, nullptr, "Peer");
  ASSERT_EQ(answerer->processTheirOffer(session->ourDescription(), true), Session::TheirOfferVerdict::Accepted);
  settle();
  auto answer = answerer->takeOurAnswer();
  ASSERT_TRUE(answer);
  session->processTheirAnswer(session->ourDescription(), *answer);
  ASSERT_EQ(factory->requests.size(), 2u) << "the pending change rebuilds after the answer";
  EXPECT_EQ(interfaceNames(factory->requests[1].interfaces), "wlan0");
  settle();
  EXPECT_EQ(session->state(), NetState::OurOfferChanged) << "a new offer with the new network";

  // Outside a transaction the rebuild starts at once.
  answerer->processTheirOffer(session->ourDescription(), true);
  settle();
  session->processTheirAnswer(session->ourDescription(), *answerer->takeOurAnswer());
  ASSERT_EQ(session->state(), NetState::NotInTransaction);
  session->networkParametersChanged();
  EXPECT_EQ(session->state(), NetState::PreparingOurOffer);
  EXPECT_EQ(factory->requests.size(), 3u);
  settle();
  EXPECT_EQ(session->state(), NetState::OurOfferChanged);
}

// With no network at all the session rebuilds twice a second and gives up
// with NoNetwork after the configured time, counted from the first miss.
TEST_F(NetworksCall, NoNetworkAfterTheConfiguredTime) {
  factory->refuse = true;
  auto session = make();
  session->prepareOurOffer();
  clock.run_for(59999);
  EXPECT_EQ(session->state(), NetState::PreparingOurOffer);
  EXPECT_GE(factory->requests.size(), 100u) << "rebuilt every 500 ms";
  clock.run_for(1);
  ASSERT_EQ(session->state(), NetState::Error);
  ASSERT_EQ(session->errors().size(), 1);
  EXPECT_EQ(ts::std_text(session->errors()[0].domain), "RTP");
  EXPECT_EQ(session->errors()[0].code, static_cast<u32>(Session::ErrorCode::NoNetwork));

  // A network that comes in time clears the condition.
  auto late = make();
  late->prepareOurOffer();
  clock.run_for(30000);
  factory->refuse = false;
  clock.run_for(600);
  EXPECT_EQ(late->state(), NetState::OurOfferChanged);
  clock.run_for(60000);
  EXPECT_EQ(late->state(), NetState::OurOfferChanged);
  EXPECT_TRUE(late->errors().empty());
}

// After the description was out, only a failed key exchange the settings
// require ends the call; other failures rebuild the networks.
TEST_F(NetworksCall, FailureAfterTheOfferEndsTheCallOnlyForRequiredKeying) {
  for (const Mode dtls : {Mode::Required, Mode::BestEffort}) {
    SCOPED_TRACE(ts::std_text(Rtp::Settings::keyExchangeModeText(dtls)));
    factory->requests.clear();
    factory->networks.clear();
    auto session = make(Rtp::Doubles::tableSettings(Mode::Disabled, dtls, Mode::Disabled));
    session->prepareOurOffer();
    settle();
    ASSERT_EQ(session->state(), NetState::OurOfferChanged);
    factory->networks.back()->fail(Rtp::Dtls::Error::domain(), 2);
    settle();
    if (dtls == Mode::Required) {
      EXPECT_EQ(session->state(), NetState::Error);
      ASSERT_EQ(session->errors().size(), 1);
      EXPECT_EQ(ts::std_text(session->errors()[0].domain), "DTLS");
    } else {
      EXPECT_TRUE(session->errors().empty());
      EXPECT_EQ(session->state(), NetState::OurOfferChanged) << "a rebuild waits for the answer";
    }
  }
}

// While preparing, a ready network without an RTCP candidate is dropped;
// a network that is still preparing holds the offer back.
TEST_F(NetworksCall, PreparationWaitsForCandidatesAndDropsIncompleteNetworks) {
  factory->preparing = true;
  auto session = make();
  session->prepareOurOffer();
  settle();
  ASSERT_EQ(factory->networks.size(), 1u);
  EXPECT_EQ(session->state(), NetState::PreparingOurOffer);
  factory->networks[0]->withoutRtcp = true;
  factory->networks[0]->changeState(Rtp::Private::SessionNetwork::Ready);
  settle();
  EXPECT_EQ(session->audio().network(), nullptr);
  EXPECT_EQ(session->state(), NetState::PreparingOurOffer);

  factory->preparing = false;
  clock.run_for(500);
  EXPECT_EQ(session->state(), NetState::OurOfferChanged);
  EXPECT_EQ(session->audio().defaultLocalRtpAddress().port, factory->networks.back()->defaultLocalRtpAddress().port);
}

// TURN server names go through the communicator's DNS client; dnsmasq
// answers from a hosts file the test writes. A name that does not
// resolve drops its server only; with no server left NAT traversal is off.
TEST(RtpSessionTurnNames, UnresolvableNameDropsOnlyThatServer) {
  ORV_REQUIRE_TOOL("dnsmasq");
  ts::temp_folder folder;
  const std::string hosts = folder.path() + "/hosts";
  std::ofstream(hosts) << "127.0.0.7 turn-a.test\n::1 turn-six.test\n";
  const u16 port = ts::unused_loopback_udp_port();
  ASSERT_NE(port, 0);
  const std::string log = folder.path() + "/dnsmasq.log";
  ts::spawned_tool dnsmasq({"dnsmasq", "-k", "--port=" + std::to_string(port), "--listen-address=127.0.0.1",
                            "--bind-interfaces", "--no-resolv", "--no-hosts", "--addn-hosts=" + hosts,
                            "--local=/test/", "-C", "/dev/null", "--user=root",
                            "--pid-file=" + folder.path() + "/dnsmasq.pid", "--log-facility=-"},
                           log);
  ASSERT_TRUE(dnsmasq.started());
  bool up = false;
  for (int i = 0; i < 500 && !up; ++i) {
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    up = text.str().find("started, version") != std::string::npos;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(up) << "dnsmasq did not start";

  orv::message_loop loop;
  {
    orv::network::communicator2 communicator({}, withDetector(orv::make_shared<ListedDetector>()));
    communicator.set_dns_servers(orv::array<orv::network::address>{netIpv4("127.0.0.1", port)});
    communicator.set_root_hints(orv::array<orv::network::address>{netIpv4("127.0.0.9", 53)});
    auto factory = std::make_shared<Rtp::Doubles::FakeNetworkFactory>();

    struct Case {
      std::vector<std::string> servers;
      std::string kept;  // address texts of the servers left, first to last
      Rtp::Settings::NatTraversalMode mode;
    };
    const Case cases[] = {
        {{"turn-a.test:3479", "missing.test", "turn-six.test", "127.0.0.8:3478"},
         "turn-a.test/127.0.0.7:3479 turn-six.test/[0:0:0:0:0:0:0:1]:3478 127.0.0.8:3478 ",
         Rtp::Settings::NatTraversalMode::Turn},
        {{"missing.test"}, "", Rtp::Settings::NatTraversalMode::Disabled},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.kept);
      auto settings = Rtp::Doubles::tableSettings(Mode::BestEffort, Mode::Disabled, Mode::Disabled);
      settings->NatTraversal.Mode = Rtp::Settings::NatTraversalMode::Turn;
      for (const std::string& server : c.servers) {
        Rtp::Settings::TurnServer& entry = settings->NatTraversal.TurnServers.emplace_back();
        entry.Address = orv::string_const_ref(server.data(), static_cast<i32>(server.size()));
        entry.Password = "secret";
      }
      auto context = Rtp::Doubles::tableContext(&communicator);
      context->setNetworkFactory(factory);
      auto session = Session::create(context, 5, std::move(settings), Rtp::Direction::Outgoing, {},
                                     Rtp::DesiredMedia::Audio, nullptr, "Turn");
      session->prepareOurOffer();
      ASSERT_TRUE(orv::message_loop::run_until([&] { return session->state() != NetState::PreparingOurOffer; }, 20000));
      EXPECT_EQ(session->state(), NetState::OurOfferChanged);
      std::string kept;
      for (const auto& server : session->natTraversalServers()) kept += ts::std_text(server.address.format()) + " ";
      EXPECT_EQ(kept, c.kept);
      EXPECT_EQ(session->natTraversalMode(), c.mode);
      // The network was built with what was resolved.
      ASSERT_FALSE(factory->requests.empty());
      EXPECT_EQ(factory->requests.back().mode, c.mode);
      EXPECT_EQ(factory->requests.back().servers.size(), session->natTraversalServers().size());
    }
  }
  dnsmasq.stop();
}

}  // namespace
