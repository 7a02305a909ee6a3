#include "Broadsoft_Xsi_Shared.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Broadsoft_Xsi_TestFake.h"
#include "orv_test_incidents.h"
#include "orv_test_ports.h"

namespace Broadsoft::Xsi {
namespace {

using Testing::kPatienceMs;
using Testing::XsiFake;
using orv::testing_support::std_text;
using orv::testing_support::view_of;

// The user id is one path segment: nothing in it can add a segment, a query
// or a fragment; usual ids stay as they are.
TEST(XsiUserPath, EncodesTheUserIdAsOneSegment) {
  struct Case {
    const char* user;
    const char* path;
  };
  const Case cases[] = {
      {"alice@example.com", "/com.broadsoft.xsi-actions/v2.0/user/alice@example.com/services"},
      {"+4930123456", "/com.broadsoft.xsi-actions/v2.0/user/+4930123456/services"},
      {"a b/../c?d#e%", "/com.broadsoft.xsi-actions/v2.0/user/a%20b%2F..%2Fc%3Fd%23e%25/services"},
      {"", "/com.broadsoft.xsi-actions/v2.0/user//services"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    EXPECT_EQ(std_text(userPath(c.user, "/services").ref()), c.path);
  }
}

class XsiShared : public Testing::XsiTest {
 protected:
  // Completions by the order of the actions made with track().
  struct Tracked {
    orv::handle2 handle;
    bool completed = false;
    std::string status;
  };

  void track(Hidden::Shared& shared, const std::string& rest, Tracked& into) {
    into.handle = shared.addAction(action(rest), [&into](orv::auto_ptr<Hidden::Action> done) {
      into.completed = true;
      into.status = std_text(done->response.statusCode.ref());
    });
  }

  // Waits (the loop running) until the fake logged `count` authenticated
  // requests below `prefix`.
  bool awaitRequests(const XsiFake& fake, const std::string& prefix, int count) {
    for (int slice = 0; slice < 1500; ++slice) {
      if (fake.authenticated(prefix) >= count) return true;
      orv::message_loop::pump_for(10);
    }
    return false;
  }
};

// Six actions on five clients: five exchanges run at once, the sixth waits
// for a free client. Releasing a handle drops a queued action unsent, and
// lets a running one finish without calling back.
TEST_F(XsiShared, FiveClientsRunAtOnceAndReleasedActionsNeverCallBack) {
  XsiFake fake(m_folder, {"--hold", pathOf("/held")});
  ASSERT_NE(fake.port(), 0);
  for (int i = 0; i < 7; ++i) fake.serve(pathOf("/held/" + std::to_string(i)), "<ok/>");
  orv::testing_support::incident_log incidents;
  auto shared = Hidden::Shared::create(m_comm, xsiSettings(fake.url()), "Test");

  std::vector<Tracked> tracked(7);
  for (int i = 0; i < 7; ++i) track(*shared, "/held/" + std::to_string(i), tracked[i]);
  ASSERT_TRUE(awaitRequests(fake, pathOf("/held/"), 5));
  // The queue holds 5 and 6; nothing more goes out while every client waits.
  orv::message_loop::pump_for(300);
  EXPECT_EQ(fake.authenticated(pathOf("/held/")), 5);
  tracked[5].handle.release();  // queued: dropped unsent
  tracked[0].handle.release();  // in flight: finishes, never calls back

  for (int answered = 0; answered < 6; ++answered) fake.releaseOne();
  ASSERT_TRUE(orv::message_loop::run_until(
      [&] { return tracked[1].completed && tracked[2].completed && tracked[3].completed &&
                   tracked[4].completed && tracked[6].completed; },
      kPatienceMs));
  orv::message_loop::pump_for(200);
  EXPECT_FALSE(tracked[0].completed);
  EXPECT_FALSE(tracked[5].completed);
  EXPECT_EQ(fake.authenticated(pathOf("/held/5")), 0);
  EXPECT_EQ(fake.authenticated(pathOf("/held/6")), 1);
  for (int i : {1, 2, 3, 4, 6}) EXPECT_EQ(tracked[i].status, "200") << i;

  incidents.deliver();
  int canceled = 0;
  for (const auto& entry : incidents.with_message("Broadsoft::Xsi::Hidden::Shared::actionDone")) {
    if (incidents.attribute(*entry, "Request Status") == "Canceled") ++canceled;
  }
  EXPECT_EQ(canceled, 1);
  // Credentials never reach the log.
  for (const auto& entry : incidents.entries) {
    EXPECT_EQ(std_text(entry->message.ref()).find("response=\""), std::string::npos);
  }
}

// A completion already posted is withdrawn when the handle goes first.
TEST_F(XsiShared, ReleasingAfterThePostWithdrawsTheCompletion) {
  XsiFake fake(m_folder, {});
  ASSERT_NE(fake.port(), 0);
  fake.serve(pathOf("/services"), "<Services/>");
  auto shared = Hidden::Shared::create(m_comm, xsiSettings(fake.url()), "Test");
  bool ended = false;
  shared->setExchangeObserver([&ended](const Hidden::Action&) { ended = true; });
  Tracked one;
  track(*shared, "/services", one);
  // The observer runs in the message that posts the completion; the loop
  // stops right after that message.
  ASSERT_TRUE(orv::message_loop::run_until([&] { return ended; }, kPatienceMs));
  one.handle.release();
  orv::message_loop::pump_for(200);
  EXPECT_FALSE(one.completed);
}

// An unreachable server completes every action with an empty status, and
// the failed client serves the next action after a reset.
TEST_F(XsiShared, UnreachableServerCompletesWithAnEmptyResponse) {
  const int closed = orv::testing_support::unused_loopback_tcp_port();
  auto shared = Hidden::Shared::create(m_comm, xsiSettings("http://127.0.0.1:" + std::to_string(closed)), "Test");
  for (int round = 0; round < 2; ++round) {
    Tracked attempt;
    attempt.status = "unset";
    track(*shared, "/services", attempt);
    ASSERT_TRUE(orv::message_loop::run_until([&] { return attempt.completed; }, kPatienceMs)) << round;
    EXPECT_EQ(attempt.status, "") << round;
  }
}

// Stopping: queued work still runs, new actions complete at once unsent, and
// the stop message comes once nothing is in flight.
TEST_F(XsiShared, StoppingRunsWhatIsQueuedAndRefusesNewActions) {
  XsiFake fake(m_folder, {"--hold", pathOf("/held")});
  ASSERT_NE(fake.port(), 0);
  fake.serve(pathOf("/held/1"), "<ok/>");
  auto shared = Hidden::Shared::create(m_comm, xsiSettings(fake.url()), "Test");
  Tracked running;
  track(*shared, "/held/1", running);
  ASSERT_TRUE(awaitRequests(fake, pathOf("/held/1"), 1));

  bool stopped = false;
  shared->stop(orv::make_fun_message(ORV_HERE, [&stopped] { stopped = true; }));
  EXPECT_EQ(shared->stopState(), Hidden::Shared::Stopping);
  Tracked refused;
  refused.status = "unset";
  track(*shared, "/held/2", refused);
  ASSERT_TRUE(orv::message_loop::run_until([&] { return refused.completed; }, kPatienceMs));
  EXPECT_EQ(refused.status, "");
  EXPECT_FALSE(stopped);

  fake.releaseOne();
  ASSERT_TRUE(orv::message_loop::run_until([&] { return running.completed && stopped; }, kPatienceMs));
  EXPECT_EQ(running.status, "200");
  EXPECT_EQ(shared->stopState(), Hidden::Shared::Stopped);
  EXPECT_EQ(fake.authenticated(pathOf("/held/2")), 0);
}

// Credentials by scheme and transport, and the User-Agent header: Digest
// over http, Basic over https, and a server that offers only Basic over
// plain http gets no credentials at all.
TEST_F(XsiShared, AuthenticatesByTheSchemesTheTransportAllows) {
  struct Case {
    const char* name;
    const char* auth;
    bool tls;
    const char* userAgent;
    const char* status;
    const char* sentAuth;
  };
  const Case cases[] = {
      {"digest over http", "digest", false, "", "200", "digest"},
      {"basic over https", "basic", true, "Probe/1.0", "200", "basic"},
      {"basic-only server over http", "basic", false, "", "401", "none"},
  };
  const std::string chain = m_folder.at("chain.pem");
  orv::testing_support::put_file(
      chain, orv::testing_support::read_test_data("x509-trust/ipleaf.pem") +
                 orv::testing_support::read_test_data("x509-trust/int.pem"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> options = {"--auth", c.auth};
    if (c.tls) {
      options.insert(options.end(),
                     {"--tls", chain, std::string(ORV_TESTDATA_DIR) + "/x509-trust/leaf.key"});
    }
    XsiFake fake(m_folder, options);
    ASSERT_NE(fake.port(), 0);
    fake.serve(pathOf("/services"), "<Services/>");
    Settings settings = xsiSettings(fake.url(c.tls ? "https" : "http"));
    settings.userAgent = c.userAgent;
    auto shared = Hidden::Shared::create(m_comm, settings, "Test");
    Tracked one;
    track(*shared, "/services", one);
    ASSERT_TRUE(orv::message_loop::run_until([&] { return one.completed; }, kPatienceMs));
    EXPECT_EQ(one.status, c.status);
    const auto requests = fake.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().auth, c.sentAuth);
    for (const auto& request : requests) {
      const bool hasAgent = request.line.find("\"User-Agent\": \"Probe/1.0\"") != std::string::npos;
      EXPECT_EQ(hasAgent, std::string(c.userAgent) == "Probe/1.0");
      if (std::string(c.sentAuth) == "none") {
        EXPECT_EQ(request.line.find("Authorization"), std::string::npos);
      }
    }
  }
}

}  // namespace
}  // namespace Broadsoft::Xsi
