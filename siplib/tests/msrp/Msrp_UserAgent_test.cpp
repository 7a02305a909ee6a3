// The user agent and the relay authentication round on a scripted relay
// (in-memory streams, virtual time): 401 then 200 with Use-Path, two
// relays, Expires and the refresh, the ways a 401 ends, sharing of
// connections, the idle close, revival and the aggregate state.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Msrp_ScriptedRelay.h"
#include "Msrp_UserAgent.h"
#include "orv_message_loop.h"
#include "orv_net_connection2.h"
#include "orv_net_socket_error.h"
#include "orv_test_clock.h"
#include "orv_test_support.h"
#include "orv_xml_tree.h"

namespace {

using namespace Msrp::Core;
using Msrp::Testing::ScriptedRelay;
namespace ts = orv::testing_support;
using SessionState = PrivateSession::State;

constexpr const char* kChallenge =
    "WWW-Authenticate: Digest realm=\"relay.test\", nonce=\"4a2b\", qop=\"auth\"\r\n";

std::string authorizationOf(const Message& auth) { return ts::std_text(auth.headers.get("Authorization")); }

// A relay whose AUTH answers the test writes.
struct AuthRound {
  explicit AuthRound(RelaySettings settings = Msrp::Testing::oneRelay(ScriptedRelay::kRelayAddress))
      : relay(std::move(settings)) {
    relay.answerAuth = false;
  }
  orv::auto_ptr<PrivateSession> open() {
    orv::auto_ptr<PrivateSession> made = relay.userAgent().createSession();
    relay.pump();
    return made;
  }
  // The single AUTH written since the last look.
  orv::auto_ptr<Message> auth() {
    relay.pump();
    std::vector<orv::auto_ptr<Message>> auths = relay.takeAuths();
    EXPECT_EQ(auths.size(), 1u);
    return auths.empty() ? orv::auto_ptr<Message>() : std::move(auths[0]);
  }
  void answer(const Message& auth, const std::string& status, const std::string& extra) {
    relay.deliver(ScriptedRelay::responseTo(auth, status, extra));
  }
  // 401 to the first AUTH, 200 with Use-Path to the second.
  void authenticate(const std::string& usePath = ScriptedRelay::kUsePath, const std::string& expires = "") {
    orv::auto_ptr<Message> first = auth();
    answer(*first, "401 Unauthorized", kChallenge);
    orv::auto_ptr<Message> second = auth();
    answer(*second, "200 OK", "Use-Path: " + usePath + "\r\n" + expires);
  }

  ts::virtual_clock clock;
  orv::message_loop loop;
  ScriptedRelay relay;
};

TEST(MsrpUserAgent, AuthenticatesWithDigestAndTakesTheUsePath) {
  AuthRound round;
  orv::auto_ptr<PrivateSession> session = round.open();
  EXPECT_EQ(session->state(), SessionState::Initializing);
  orv::auto_ptr<Message> first = round.auth();
  ASSERT_TRUE(first);
  EXPECT_EQ(Msrp::Testing::pathText(first->toPath), "msrp://192.0.2.7:2855;tcp");
  EXPECT_EQ(Msrp::Testing::pathText(first->fromPath), ts::std_text(session->ownUri().format()));
  EXPECT_EQ(session->ownUri().address.format(), orv::string("192.0.2.50:40000")) << "the connection's local end";
  EXPECT_EQ(ts::std_text(session->ownUri().sessionId).size(), 16u);
  EXPECT_EQ(first->byteRange.start, 1);
  EXPECT_EQ(first->byteRange.end, 0);
  EXPECT_EQ(authorizationOf(*first), "") << "no credentials before a challenge";

  round.answer(*first, "401 Unauthorized", kChallenge);
  orv::auto_ptr<Message> second = round.auth();
  ASSERT_TRUE(second);
  const std::string authorization = authorizationOf(*second);
  for (const char* part : {"Digest ", "username=\"alice\"", "realm=\"relay.test\"", "nonce=\"4a2b\"",
                           "uri=\"msrp://192.0.2.7:2855;tcp\"", "qop=auth", "nc=00000001", "cnonce=\"", "response=\""}) {
    EXPECT_NE(authorization.find(part), std::string::npos) << part << " in " << authorization;
  }
  EXPECT_EQ(authorization.find("secret"), std::string::npos);

  round.answer(*second, "200 OK", std::string("Use-Path: ") + ScriptedRelay::kUsePath + "\r\n");
  EXPECT_EQ(session->state(), SessionState::Ready);
  EXPECT_EQ(Msrp::Testing::pathText(session->localPath()),
            std::string(ScriptedRelay::kUsePath) + " " + ts::std_text(session->ownUri().format()));
}

TEST(MsrpUserAgent, AuthenticatesWithEachRelayInTurn) {
  RelaySettings settings = Msrp::Testing::oneRelay(ScriptedRelay::kRelayAddress);
  Relay& second = settings.relays.emplace_back();
  second.address = "relay2.test";
  second.useTls = true;
  second.userName = "bob";
  second.password = "other";
  AuthRound round(std::move(settings));
  orv::auto_ptr<PrivateSession> session = round.open();
  EXPECT_TRUE(session->ownUri().isSecure() == false) << "the first relay's scheme";
  round.authenticate("msrp://192.0.2.7:2855/a1;tcp");
  orv::auto_ptr<Message> toSecond = round.auth();
  ASSERT_TRUE(toSecond);
  EXPECT_EQ(Msrp::Testing::pathText(toSecond->toPath), "msrp://192.0.2.7:2855/a1;tcp msrps://relay2.test:2855;tcp");
  round.answer(*toSecond, "401 Unauthorized", kChallenge);
  orv::auto_ptr<Message> again = round.auth();
  ASSERT_TRUE(again);
  EXPECT_NE(authorizationOf(*again).find("username=\"bob\""), std::string::npos);
  round.answer(*again, "200 OK", "Use-Path: msrp://192.0.2.7:2855/a1;tcp msrps://relay2.test:2855/b2;tcp\r\n");
  EXPECT_EQ(session->state(), SessionState::Ready);
  EXPECT_EQ(Msrp::Testing::pathText(session->localPath()), "msrps://relay2.test:2855/b2;tcp msrp://192.0.2.7:2855/a1;tcp " +
                                              ts::std_text(session->ownUri().format()));
}

// The refresh comes 30 s before the shortest Expires ends (300 s without
// one, 60 s at least); each round starts without credentials.
TEST(MsrpUserAgent, RefreshesBeforeTheAuthenticationExpires) {
  struct Case {
    const char* expires;
    orv::i64 refreshAfterMs;
  };
  const Case cases[] = {{"", 270000}, {"Expires: 45\r\n", 30000}, {"Expires: 600\r\n", 270000},
                        {"Expires: 120\r\n", 90000}, {"Expires: soon\r\n", 270000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expires);
    AuthRound round;
    orv::auto_ptr<PrivateSession> session = round.open();
    round.authenticate(ScriptedRelay::kUsePath, c.expires);
    ASSERT_EQ(session->state(), SessionState::Ready);
    session->listen(round.relay.peerPath());
    round.clock.run_for(c.refreshAfterMs - 1);
    round.relay.pump();
    EXPECT_TRUE(round.relay.takeAuths().empty());
    round.clock.run_for(1);
    orv::auto_ptr<Message> refresh = round.auth();
    ASSERT_TRUE(refresh);
    EXPECT_EQ(Msrp::Testing::pathText(refresh->toPath), ScriptedRelay::kUsePath) << "the relay's URI from its Use-Path";
    EXPECT_EQ(authorizationOf(*refresh), "");
  }
}

TEST(MsrpUserAgent, ARefreshThatChangesThePathIsTold) {
  AuthRound round;
  orv::auto_ptr<PrivateSession> session = round.open();
  round.authenticate();
  session->listen(round.relay.peerPath());
  int told = 0;
  session->pathNotifier().set_pending(orv::make_fun_message(ORV_HERE, [&] { ++told; }));
  round.clock.run_for(270000);
  round.authenticate("msrp://192.0.2.7:2855/moved;tcp");
  EXPECT_EQ(told, 1);
  EXPECT_EQ(session->state(), SessionState::Listening);
  EXPECT_EQ(Msrp::Testing::pathText(session->localPath()),
            "msrp://192.0.2.7:2855/moved;tcp " + ts::std_text(session->ownUri().format()));
}

TEST(MsrpUserAgent, TheWaysAuthenticationFails) {
  struct Case {
    const char* what;
    const char* firstStatus;
    std::string firstExtra;
    const char* secondStatus;  // nullptr: no second AUTH expected
    std::string secondExtra;
    PrivateSession::ErrorCode error;
  };
  const Case cases[] = {
      {"401 without a challenge", "401 Unauthorized", "", nullptr, "", PrivateSession::ErrorCode::ProtocolError},
      {"401 with Basic", "401 Unauthorized", "WWW-Authenticate: Basic realm=\"r\"\r\n", nullptr, "",
       PrivateSession::ErrorCode::ProtocolError},
      {"401 with SHA-256", "401 Unauthorized",
       "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\", algorithm=SHA-256\r\n", nullptr, "",
       PrivateSession::ErrorCode::Unauthorized},
      {"another code", "403 Not Allowed", "", nullptr, "", PrivateSession::ErrorCode::ProtocolError},
      {"200 without Use-Path", "200 OK", "", nullptr, "", PrivateSession::ErrorCode::ProtocolError},
      // Wrong credentials: a second challenge ends it after one try.
      {"401 to credentials", "401 Unauthorized", kChallenge, "401 Unauthorized",
       "WWW-Authenticate: Digest realm=\"relay.test\", nonce=\"fresh\", qop=\"auth\"\r\n",
       PrivateSession::ErrorCode::Unauthorized},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AuthRound round;
    orv::auto_ptr<PrivateSession> session = round.open();
    orv::auto_ptr<Message> first = round.auth();
    round.answer(*first, c.firstStatus, c.firstExtra);
    if (c.secondStatus != nullptr) {
      orv::auto_ptr<Message> second = round.auth();
      ASSERT_TRUE(second);
      round.answer(*second, c.secondStatus, c.secondExtra);
    }
    round.relay.pump();
    EXPECT_TRUE(round.relay.takeAuths().empty()) << "no AUTH after the failure";
    EXPECT_EQ(session->state(), SessionState::Error);
    EXPECT_EQ(session->lastError(), c.error);
  }
}

// A stale nonce is answered once more; a second stale one ends it.
TEST(MsrpUserAgent, AStaleNonceIsAnsweredOnce) {
  AuthRound round;
  orv::auto_ptr<PrivateSession> session = round.open();
  orv::auto_ptr<Message> first = round.auth();
  round.answer(*first, "401 Unauthorized", kChallenge);
  const std::string stale = "WWW-Authenticate: Digest realm=\"relay.test\", nonce=\"n2\", qop=\"auth\", stale=true\r\n";
  orv::auto_ptr<Message> second = round.auth();
  round.answer(*second, "401 Unauthorized", stale);
  orv::auto_ptr<Message> third = round.auth();
  ASSERT_TRUE(third);
  EXPECT_NE(authorizationOf(*third).find("nonce=\"n2\""), std::string::npos);
  round.answer(*third, "401 Unauthorized", stale);
  round.relay.pump();
  EXPECT_TRUE(round.relay.takeAuths().empty());
  EXPECT_EQ(session->lastError(), PrivateSession::ErrorCode::Unauthorized);
}

TEST(MsrpUserAgent, SharesConnectionsWhenAllowed) {
  for (const bool sharing : {true, false}) {
    SCOPED_TRACE(sharing ? "sharing" : "not sharing");
    RelaySettings settings = Msrp::Testing::oneRelay(ScriptedRelay::kRelayAddress);
    settings.enableConnectionSharing = sharing;
    ts::virtual_clock clock;
    orv::message_loop loop;
    ScriptedRelay relay(std::move(settings));
    orv::auto_ptr<PrivateSession> first = relay.userAgent().createSession();
    relay.pump();
    EXPECT_EQ(first->state(), SessionState::Ready);
    orv::auto_ptr<PrivateSession> second = relay.userAgent().createSession();
    // On the connected shared connection the second authenticates at once.
    relay.pump();
    EXPECT_EQ(second->state(), SessionState::Ready);
    EXPECT_EQ(relay.ends.size(), sharing ? 1u : 2u);
    EXPECT_EQ(&first->shared() == &second->shared(), sharing);
    EXPECT_EQ(relay.userAgent().state(), Shared::State::Connected);

    // Without sessions an unshared connection goes at the next update; a
    // shared one stays, and is closed once idle for a minute.
    second.reset();
    first.reset();
    relay.userAgent().update();
    relay.pump();
    clock.run_for(UserAgent::kIdleCloseMs - 1);
    EXPECT_EQ(relay.userAgent().state(), sharing ? Shared::State::Connected : Shared::State::NotConnected);
    clock.run_for(1);
    EXPECT_EQ(relay.userAgent().state(), Shared::State::NotConnected);
    EXPECT_EQ(relay.ends[0]->state, orv::network::connection2::not_connected);
  }
}

// A failed connection comes back with update() and reconnects for a live
// session; the aggregate state shows Error until then.
TEST(MsrpUserAgent, UpdateRevivesAFailedConnection) {
  ts::virtual_clock clock;
  orv::message_loop loop;
  ScriptedRelay relay;
  orv::auto_ptr<PrivateSession> session = relay.userAgent().createSession();
  int told = 0;
  relay.userAgent().connectionsNotifier().set_pending(orv::make_fun_message(ORV_HERE, [&] { ++told; }));
  while (orv::message_loop::dispatch_one()) {
  }
  ASSERT_EQ(relay.ends[0]->state, orv::network::connection2::connecting);
  relay.ends[0]->failConnect({orv::network::socket_error::host_unreachable});
  relay.pump();
  EXPECT_EQ(told, 1);
  EXPECT_EQ(relay.userAgent().state(), Shared::State::Error);
  EXPECT_EQ(session->state(), SessionState::Initializing) << "the relay round waits for the connection";
  relay.userAgent().update();
  relay.pump();
  EXPECT_EQ(relay.ends[0]->attempts.size(), 2u);
  EXPECT_EQ(session->state(), SessionState::Ready);
  EXPECT_EQ(relay.userAgent().state(), Shared::State::Connected);
}

TEST(MsrpUserAgent, DescribesTheSettingsWithoutPasswords) {
  RelaySettings settings = Msrp::Testing::oneRelay("relay.test:2856", true);
  settings.relays.emplace_back().address = "second.test";
  settings.enableConnectionSharing = true;
  orv::xml::tree element(orv::stable_string("Msrp"));
  settings.describe(element);
  EXPECT_EQ(ts::std_text(element.attributes.get("EnableConnectionSharing")), "Yes");
  const orv::xml::tree& relays = element.child("Relays");
  ASSERT_EQ(relays.children.size(), 2);
  EXPECT_EQ(ts::std_text(relays.children[0]->attributes.get("Address")), "relay.test:2856");
  EXPECT_EQ(ts::std_text(relays.children[0]->attributes.get("UseTls")), "Yes");
  EXPECT_EQ(ts::std_text(relays.children[0]->attributes.get("UserName")), "alice");
  EXPECT_EQ(ts::std_text(relays.children[0]->attributes.get("Password")), "Not Empty");
  EXPECT_EQ(ts::std_text(relays.children[1]->attributes.get("Password")), "Empty");
}

}  // namespace
