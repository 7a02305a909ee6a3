// The shared connection on an in-memory stream in virtual time: connecting
// and retrying, reconnecting after a drop, framing and its limits, routing
// by To-Path with 481 for unknown sessions, the write queue and its cap,
// observers, and the packet log.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Msrp_TestSupport.h"
#include "Msrp_Shared.h"
#include "orv_message_loop.h"
#include "orv_net_connection2.h"
#include "orv_net_socket_error.h"
#include "orv_test_clock.h"
#include "orv_test_incidents.h"
#include "orv_test_support.h"

namespace {

using namespace Msrp::Core;
using Msrp::Testing::RelayEnd;
namespace ts = orv::testing_support;
using States = std::vector<std::string>;

constexpr const char* kSharedRelay = "192.0.2.7:2855";
constexpr const char* kSharedOurUri = "msrp://192.0.2.50:40000/ours0000000000a;tcp";
constexpr const char* kSharedTheirUri = "msrp://192.0.2.9:7000/theirs;tcp";

using Msrp::Testing::RecordingEndpoint;

std::string sharedSend(const std::string& id, const char* to = kSharedOurUri, const std::string& body = "Hi",
                       const char* extra = "") {
  return Msrp::Testing::sendPacket(id, to, kSharedTheirUri, body, extra);
}

class MsrpShared : public ::testing::Test {
 protected:
  void open(RelaySettings settings = Msrp::Testing::oneRelay(kSharedRelay)) {
    shared_ = orv::make_shared<Shared>(Msrp::Testing::memoryStream(relay_), std::move(settings), "test:");
    observer_ = std::make_unique<Shared::Observer>(shared_);
    observer_->enteredState = [this] { states_.emplace_back(ts::std_text(Shared::stateText(shared_->state()))); };
  }
  // Opens, adds our endpoint and connects.
  void connect() {
    open();
    shared_->add(ours_);
    shared_->connConnect();
    relay_->accept();
    clock_.run_for(0);
    ASSERT_EQ(shared_->state(), Shared::State::Connected);
  }
  void deliver(const std::string& bytes) {
    relay_->send(bytes);
    clock_.run_for(0);
  }
  std::string lastErrorText() const { return ts::std_text(shared_->lastError().message); }
  orv::auto_ptr<Request> reply(const char* to = kSharedTheirUri) {
    auto request = newRequest("SEND");
    EXPECT_TRUE(parsePath(to, request->toPath));
    EXPECT_TRUE(parsePath(kSharedOurUri, request->fromPath));
    return request;
  }
  void TearDown() override {
    if (shared_) shared_->remove(ours_);
  }

  ts::virtual_clock clock_;
  orv::message_loop loop_;
  std::shared_ptr<RelayEnd> relay_ = std::make_shared<RelayEnd>();
  orv::shared_ptr<Shared> shared_;
  std::unique_ptr<Shared::Observer> observer_;
  RecordingEndpoint ours_{kSharedOurUri};
  States states_;
};

TEST_F(MsrpShared, ConnectsToTheFirstRelayAndRetriesOnlyARefusingOne) {
  struct Case {
    const char* what;
    bool useTls;
    std::initializer_list<orv::i32> codes;
    bool retried;
  };
  const Case cases[] = {
      {"refused", false, {orv::network::socket_error::cannot_connect}, true},
      {"unreachable", false, {orv::network::socket_error::host_unreachable}, false},
      {"certificate refused", true, {orv::network::socket_error::bad_server_certificate}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    relay_ = std::make_shared<RelayEnd>();
    states_.clear();
    RelaySettings settings = Msrp::Testing::oneRelay(kSharedRelay, c.useTls);
    settings.relays.emplace_back().address = "192.0.2.8";
    open(std::move(settings));
    shared_->connConnect();
    ASSERT_EQ(relay_->attempts.size(), 1u);
    EXPECT_EQ(ts::std_text(relay_->attempts[0].remote.format()), "192.0.2.7:2855");
    EXPECT_EQ(relay_->attempts[0].security, c.useTls ? 3u : 2u);
    relay_->failConnect(c.codes);
    clock_.run_for(Shared::kRetryDelayMs - 1);
    if (!c.retried) {
      EXPECT_EQ(states_, (States{"Connecting", "Error"}));
      EXPECT_EQ(lastErrorText(), "Connection failure.");
      EXPECT_EQ(shared_->lastError().error.code, orv::generic_error::subcomponent_failure);
      clock_.run_for(Shared::kRetryDelayMs);
      EXPECT_EQ(relay_->attempts.size(), 1u) << "no retry from Error";
      continue;
    }
    EXPECT_EQ(states_, (States{"Connecting", "Connecting Pause"}));
    EXPECT_EQ(relay_->attempts.size(), 1u);
    clock_.run_for(1);
    EXPECT_EQ(relay_->attempts.size(), 2u);
    relay_->accept();
    clock_.run_for(0);
    EXPECT_EQ(states_, (States{"Connecting", "Connecting Pause", "Connecting", "Connected"}));
  }

  // Without a relay nothing is tried.
  relay_ = std::make_shared<RelayEnd>();
  states_.clear();
  open(RelaySettings());
  shared_->connConnect();
  EXPECT_EQ(states_, (States{"Error"}));
  EXPECT_TRUE(relay_->attempts.empty());
}

// A relay that accepts and closes at once must not make us reconnect in a
// loop: only a connection that had been up kStableConnectionMs is reopened
// at once, a younger one after the pause.
TEST_F(MsrpShared, AfterADropReconnectsAtOnceOnlyWhenTheConnectionHadBeenUp) {
  connect();
  clock_.run_for(Shared::kStableConnectionMs);
  states_.clear();
  relay_->closeByPeer();
  clock_.run_for(0);
  EXPECT_EQ(states_, (States{"Not Connected", "Connecting"}));
  EXPECT_EQ(relay_->attempts.size(), 2u);

  relay_->accept();
  clock_.run_for(Shared::kStableConnectionMs - 1);
  states_.clear();
  relay_->closeByPeer();
  clock_.run_for(0);
  EXPECT_EQ(states_, (States{"Not Connected", "Connecting Pause"}));
  clock_.run_for(Shared::kRetryDelayMs - 1);
  EXPECT_EQ(relay_->attempts.size(), 2u);
  clock_.run_for(1);
  EXPECT_EQ(relay_->attempts.size(), 3u);
  EXPECT_EQ(shared_->state(), Shared::State::Connecting);

  // A connection without sessions stays down.
  relay_->accept();
  clock_.run_for(0);
  shared_->remove(ours_);
  relay_->closeByPeer();
  clock_.run_for(Shared::kRetryDelayMs * 2);
  EXPECT_EQ(shared_->state(), Shared::State::NotConnected);
  EXPECT_EQ(relay_->attempts.size(), 3u);
  shared_->add(ours_);
}

TEST_F(MsrpShared, CutsPacketsOutOfTheStream) {
  const std::string a = sharedSend("aaaa1");
  const std::string b = sharedSend("bbbb2", kSharedOurUri, "x\r\n-------cccc3$\r\ny");
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
    std::vector<std::string> delivered;  // Message-IDs
  };
  const Case cases[] = {
      {"split at every few bytes", {a.substr(0, 3), a.substr(3, 40), a.substr(43)}, {"m-aaaa1"}},
      {"two packets in one read", {a + b}, {"m-aaaa1", "m-bbbb2"}},
      {"the second begun in the first read", {a + b.substr(0, 10), b.substr(10)}, {"m-aaaa1", "m-bbbb2"}},
      {"an ill-formed packet between", {a + "MSRP zz SEND\r\n-------zz$\r\n" + b}, {"m-aaaa1", "m-bbbb2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    relay_ = std::make_shared<RelayEnd>();
    ours_.received.clear();
    if (shared_) shared_->remove(ours_);
    connect();
    for (const std::string& piece : c.pieces) deliver(piece);
    std::vector<std::string> ids;
    for (const auto& message : ours_.received) ids.push_back(ts::std_text(message->messageId));
    EXPECT_EQ(ids, c.delivered);
    EXPECT_EQ(shared_->state(), Shared::State::Connected);
  }
  EXPECT_EQ(ts::std_text(ours_.received[1]->asRequest()->body), "x\r\n-------cccc3$\r\ny");
}

TEST_F(MsrpShared, FramingErrorsFailTheConnection) {
  const std::string head = "MSRP big SEND\r\nTo-Path: " + std::string(kSharedOurUri) + "\r\n";
  struct Case {
    const char* what;
    std::string bytes;
    const char* error;  // "" when the connection stays
  };
  const Case cases[] = {
      {"not MSRP", "HTTP/1.1 200 OK\r\n\r\n", "Framing error. Received packet doesn't start with MSRP."},
      {"MSRP after a packet", sharedSend("ok111") + "MSRQ ", "Framing error. Received packet doesn't start with MSRP."},
      {"10239 bytes incomplete", head + std::string(10239 - head.size(), 'x'), ""},
      {"10240 bytes incomplete", head + std::string(10240 - head.size(), 'x'), "Framing error. Received packet is too large."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    relay_ = std::make_shared<RelayEnd>();
    if (shared_) shared_->remove(ours_);
    connect();
    states_.clear();
    deliver(c.bytes);
    if (std::string(c.error).empty()) {
      EXPECT_EQ(shared_->state(), Shared::State::Connected);
      continue;
    }
    EXPECT_EQ(states_, (States{"Error"}));
    EXPECT_EQ(lastErrorText(), c.error);
    EXPECT_EQ(shared_->lastError().error.domain, &Msrp::Error::domain());
    EXPECT_EQ(shared_->lastError().error.code, Msrp::Error::ProtocolViolation);
    EXPECT_EQ(relay_->state, orv::network::connection2::not_connected) << "the stream is closed";
  }
}

TEST_F(MsrpShared, RoutesByToPathAndAnswersUnknownSessions) {
  connect();
  RecordingEndpoint second{"msrp://192.0.2.50:40000/second;tcp"};
  RecordingEndpoint sameUri{kSharedOurUri};
  shared_->add(second);
  shared_->add(sameUri);
  deliver(sharedSend("to1111", "msrp://192.0.2.50:40000/second;tcp") + sharedSend("to2222"));
  EXPECT_EQ(second.received.size(), 1u);
  EXPECT_EQ(sameUri.received.size(), 1u) << "the endpoint added last is asked first";
  EXPECT_TRUE(ours_.received.empty());
  shared_->remove(sameUri);
  shared_->remove(second);
  EXPECT_TRUE(relay_->takeWritten().empty());

  const std::string unknown = "msrp://192.0.2.50:40000/gone;tcp";
  deliver(sharedSend("un1111", unknown.c_str()));
  EXPECT_EQ(relay_->takeWritten(),
            "MSRP un1111 481 Session Does Not Exist\r\nTo-Path: " + std::string(kSharedTheirUri) +
                "\r\nFrom-Path: " + unknown + "\r\nMessage-ID: m-un1111\r\n-------un1111$\r\n");
  // No answer: Failure-Report no, a REPORT, a response, two URIs in To-Path
  // (the 481 goes out; nobody of ours is the last hop yet).
  deliver(sharedSend("un2222", unknown.c_str(), "Hi", "Failure-Report: no\r\n"));
  deliver("MSRP un3333 REPORT\r\nTo-Path: " + unknown + "\r\nFrom-Path: " + kSharedTheirUri +
          "\r\nMessage-ID: m\r\nStatus: 000 200 OK\r\n-------un3333$\r\n");
  deliver("MSRP un4444 200 OK\r\nTo-Path: " + unknown + "\r\nFrom-Path: " + kSharedTheirUri + "\r\n-------un4444$\r\n");
  EXPECT_TRUE(relay_->takeWritten().empty());
  deliver(sharedSend("un5555", (std::string(kSharedOurUri) + " " + kSharedOurUri).c_str()));
  EXPECT_NE(relay_->takeWritten().find("MSRP un5555 481"), std::string::npos);
  EXPECT_TRUE(ours_.received.empty());
}

TEST_F(MsrpShared, WritesTheQueueInOrderAcrossShortWrites) {
  open();
  shared_->add(ours_);
  shared_->send(reply());
  shared_->connConnect();
  shared_->send(reply());
  relay_->accept();
  clock_.run_for(0);
  EXPECT_TRUE(relay_->takeWritten().empty()) << "messages handed over before Connected are dropped";

  relay_->writeLimit = 7;
  std::vector<std::string> expected;
  for (int i = 0; i < 3; ++i) {
    auto request = reply();
    request->body = ts::view_of("body " + std::to_string(i));
    ASSERT_TRUE(request->contentType.parse("text/plain"));
    orv::string text;
    writeMessage(*request, text);
    expected.push_back(ts::std_text(text));
    shared_->send(std::move(request));
  }
  EXPECT_EQ(relay_->written.size(), 7u);
  while (shared_->queuedMessages() > 0) {
    relay_->drain();
    clock_.run_for(0);
  }
  EXPECT_EQ(relay_->takeWritten(), expected[0] + expected[1] + expected[2]);
}

TEST_F(MsrpShared, TheWriteQueueIsCapped) {
  struct Case {
    const char* what;
    int messages;
    int bodyBytes;
    bool overflows;
  };
  const Case cases[] = {
      {"1024 messages", Shared::kMaxQueuedMessages, 1, false},
      {"1025 messages", Shared::kMaxQueuedMessages + 1, 1, true},
      {"4 MiB of bodies", 4, 1024 * 1024, false},
      {"more than 4 MiB", 5, 1024 * 1024, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    relay_ = std::make_shared<RelayEnd>();
    if (shared_) shared_->remove(ours_);
    connect();
    relay_->full = true;  // the relay reads nothing
    relay_->writeLimit = 0;
    states_.clear();
    // The message being written counts until it is out.
    for (int i = 0; i < c.messages && shared_->state() == Shared::State::Connected; ++i) {
      auto request = reply();
      request->body = std::string(static_cast<size_t>(c.bodyBytes), 'b').c_str();
      ASSERT_TRUE(request->contentType.parse("text/plain"));
      shared_->send(std::move(request));
    }
    EXPECT_EQ(shared_->state() == Shared::State::Error, c.overflows);
    if (c.overflows) {
      EXPECT_EQ(lastErrorText(), "Write queue overflow.");
    }
  }

  // A full queue leaves out the 481s unknown sessions would get, and the
  // connection stays up.
  relay_ = std::make_shared<RelayEnd>();
  shared_->remove(ours_);
  connect();
  relay_->full = true;
  for (int i = 0; i < Shared::kMaxQueuedMessages; ++i) shared_->send(reply());
  deliver(sharedSend("un6666", "msrp://192.0.2.50:40000/gone;tcp"));
  EXPECT_EQ(shared_->state(), Shared::State::Connected);
  EXPECT_EQ(shared_->queuedMessages(), Shared::kMaxQueuedMessages);
}

// At most kMaxReadPerWakeUp bytes per turn of the loop; the rest follow.
TEST_F(MsrpShared, ReadsABoundedAmountPerWakeUp) {
  connect();
  std::string burst;
  int packets = 0;
  while (burst.size() < 3u * Shared::kMaxReadPerWakeUp / 2) burst += sharedSend("p" + std::to_string(100000 + packets++));
  relay_->send(burst);
  ASSERT_TRUE(orv::message_loop::dispatch_one());
  EXPECT_GT(ours_.received.size(), 0u);
  EXPECT_LT(ours_.received.size(), static_cast<size_t>(packets));
  clock_.run_for(0);
  EXPECT_EQ(ours_.received.size(), static_cast<size_t>(packets));
}

TEST_F(MsrpShared, ObserversHearStatesLastRegisteredFirstAndSessionChanges) {
  open();
  std::vector<std::string> calls;
  Shared::Observer early(shared_);
  early.enteredState = [&] { calls.push_back("early"); };
  early.sessionsChanged = [&] { calls.push_back("early sessions"); };
  Shared::Observer late(shared_);
  late.enteredState = [&] { calls.push_back("late"); };
  late.leavingState = [&] { calls.push_back("late leaving"); };
  shared_->connConnect();
  EXPECT_EQ(calls, (std::vector<std::string>{"late leaving", "late", "early"}));
  calls.clear();
  shared_->add(ours_);
  shared_->notifySessionsChanged();
  EXPECT_TRUE(calls.empty()) << "posted";
  clock_.run_for(0);
  EXPECT_EQ(calls, (std::vector<std::string>{"early sessions"})) << "folded into one";
}

TEST_F(MsrpShared, PacketLogsHideAuthorizationValues) {
  ts::incident_log log;
  connect();
  auto auth = newRequest("AUTH");
  EXPECT_TRUE(parsePath("msrp://192.0.2.7:2855;tcp", auth->toPath));
  EXPECT_TRUE(parsePath(kSharedOurUri, auth->fromPath));
  auth->headers.get_or_add_nocase("Authorization").value = "Digest username=\"alice\", response=\"5ecre7\"";
  shared_->send(std::move(auth));
  EXPECT_NE(relay_->takeWritten().find("response=\"5ecre7\""), std::string::npos);
  log.deliver();
  const auto written = log.with_message("Writing packet.");
  ASSERT_EQ(written.size(), 1u);
  const std::string text = ts::std_text(written[0]->message);
  EXPECT_NE(text.find("Authorization: ********"), std::string::npos) << text;
  EXPECT_EQ(text.find("5ecre7"), std::string::npos) << text;
}

}  // namespace
