// Sip::Shared against sipp on loopback, over the transport2 the core
// builds from its settings: an OPTIONS completes; one released while sipp
// holds its answer posts nothing. The core runs on virtual time that
// follows real time; sipp runs in real time.
#include <gtest/gtest.h>

#include <string>

#include "Sip_Shared.h"
#include "Sip_TestFabric.h"
#include "Sip_TestPeers.h"

namespace Sip::Testing {
namespace {

orv::auto_ptr<orv::xml::tree> optionsTo(const SippPeer& sipp, int call) {
  const std::string target = "sip:service@" + sipp.address() + ":" + std::to_string(sipp.port());
  orv::auto_ptr<orv::xml::tree> request =
      messageTree("OPTIONS " + target + " SIP/2.0\nVia: SIP/2.0/UDP 127.0.0.1\nFrom: <sip:alice@127.0.0.1>\nTo: <" +
                  target + ">\nCall-ID: sipp-" + std::to_string(call) +
                  "@127.0.0.1\nMax-Forwards: 70\nContent-Length: 0\n\n");
  request->attributes["host"].value = orv::stable_string(orv::testing_support::view_of(sipp.address()));
  request->attributes["port"].value = orv::stable_string(orv::testing_support::view_of(std::to_string(sipp.port())));
  request->attributes["transport"].value = orv::stable_string("udp");
  return request;
}

class SipSharedSipp : public ::testing::Test {
 protected:
  void SetUp() override { ORV_REQUIRE_TOOL("sipp"); }

  orv::message_loop loop;
  orv::testing_support::virtual_clock clock;
  RealNetwork network;
  Globals globals;
};

TEST_F(SipSharedSipp, OptionsCompletesOverTheCoresOwnTransport) {
  // Each OPTIONS is answered 200 after 1500 ms.
  SippPeer sipp(sippOptionsServer("", 1500), 2);
  ASSERT_TRUE(sipp.listening()) << sipp.output();
  Settings settings;
  settings.UserName = "alice";
  settings.Domain = "127.0.0.1";
  settings.Optional.TransportLayer.user_agent = "orv-test";
  SharedReference agent(new Shared(network.services, globals, orv::make_auto<Settings>(settings), "sipp:"));

  ResponseLog answered;
  orv::auto_ptr<Shared::ClientRequestId> first = agent->writeClientRequest(RouteSet(), optionsTo(sipp, 1), fixedCSeq(1),
                                                                       answered.responses(), answered.errors());
  ASSERT_TRUE(network.pump(clock, [&] { return !answered.seen.empty(); })) << sipp.output();
  EXPECT_EQ(answered.joined(), "200 OPTIONS");

  // Released while sipp holds the answer: the late 200 finds no request.
  ResponseLog released;
  orv::auto_ptr<Shared::ClientRequestId> second = agent->writeClientRequest(RouteSet(), optionsTo(sipp, 2), fixedCSeq(2),
                                                                        released.responses(), released.errors());
  network.pumpFor(clock, 300);
  second.reset();
  int status = -2;
  ASSERT_TRUE(network.pump(clock, [&] { return sipp.hasExited(status); })) << sipp.output();
  EXPECT_EQ(status, 0) << sipp.output();
  network.pumpFor(clock, 500);
  EXPECT_TRUE(released.seen.empty()) << released.joined();
}

}  // namespace
}  // namespace Sip::Testing
