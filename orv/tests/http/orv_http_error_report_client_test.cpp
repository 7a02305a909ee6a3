// The error-report client: DSN parsing and store URLs, the event JSON with
// its scrubbing, the hand-over of entries from several threads, and real
// exchanges with a loopback https capture server (a small Python server
// under a test CA) for the header, the body, the budget and the back-off on
// virtual time.
#include "orv_http_error_report_client.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "orv_http_client_fixture.h"
#include "orv_test_json.h"
#include "orv_test_nginx.h"
#include "orv_test_ports.h"
#include "orv_test_process.h"

namespace orv::network::http::http_testing {
namespace {

using testing_support::std_text;
using testing_support::view_of;

shared_ptr<incident::filter> report_no_live_incidents() {
  return make_shared<incident::filter>([](const incident::filter_input&) -> incident::filter_result { return 0; });
}

shared_ptr<incident::entry> report_entry(const std::string& text, u32 severity = incident::error_severity,
                                         const char* origin = "dialer.cpp:12") {
  shared_ptr<incident::entry> made = make_shared<incident::entry>();
  made->message = view_of(text);
  made->severity = severity;
  made->origin = origin;
  made->time = 1765929600123456;  // 2025-12-17T00:00:00.123456Z
  return made;
}

sentry_client::options report_options(const std::string& dsn) {
  sentry_client::options chosen;
  EXPECT_TRUE(sentry_client::parse_dsn(chosen, view_of(dsn))) << dsn;
  chosen.platform = sentry_client::linux_platform;
  return chosen;
}

TEST(SentryDsn, ParsesIntoTheStoreUrlAndRefusesWhatIsUnusable) {
  struct dsn_case {
    const char* dsn;
    const char* store_url;  // nullptr: refused
    const char* secret;
  };
  const dsn_case cases[] = {
      {"https://pub:sec@errors.example/42", "https://errors.example/api/42/store/", "sec"},
      {"HTTPS://pub:sec@errors.example:8443/team/sub/42", "https://errors.example:8443/team/sub/api/42/store/", "sec"},
      // The current DSN form has no secret; the header then leaves it out.
      {"https://pub@errors.example:8443/42", "https://errors.example:8443/api/42/store/", ""},
      // Plain http would put the key on the wire in the clear.
      {"http://pub:sec@errors.example/42", nullptr, ""},
      {"https://pub:sec@errors.example/", nullptr, ""},     // no project
      {"https://pub:sec@errors.example", nullptr, ""},      // no "/"
      {"https://pub:sec-errors.example/42", nullptr, ""},   // no "@"
      {"https://:sec@errors.example/42", nullptr, ""},      // no public key
      {"pub:sec@errors.example/42", nullptr, ""},           // no scheme
  };
  for (const dsn_case& each : cases) {
    SCOPED_TRACE(each.dsn);
    sentry_client::options chosen;
    const bool parsed = sentry_client::parse_dsn(chosen, each.dsn);
    ASSERT_EQ(parsed, each.store_url != nullptr);
    if (!parsed) {
      EXPECT_TRUE(chosen.host.empty() && chosen.public_key.empty());
      continue;
    }
    EXPECT_EQ(std_text(sentry_client::store_url_of(chosen)), each.store_url);
    EXPECT_EQ(std_text(chosen.secret_key), each.secret);
  }
  // Options filled by hand with http give no store URL either.
  sentry_client::options by_hand = report_options("https://pub:sec@errors.example/42");
  by_hand.scheme = "http";
  EXPECT_TRUE(sentry_client::store_url_of(by_hand).empty());
  by_hand.scheme = "https";
  by_hand.path = "team";  // a path must end with "/"
  EXPECT_TRUE(sentry_client::store_url_of(by_hand).empty());
}

class SentryEvent : public HttpExchangeTest {};

TEST_F(SentryEvent, BuildsTheEventWithScrubbedSecretsAndVersion4Ids) {
  sentry_client::options chosen = report_options("https://pub:sec@errors.example/42");
  chosen.release = "1234";
  chosen.tags["edition"].value = stable_string("free");
  sentry_client reporter(comm_, chosen, report_no_live_incidents());

  shared_ptr<incident::entry> entry = report_entry("orv::sip::register\nAuthorization: Digest response=\"ab\"");
  auto set = [&](const char* name, const char* value) { entry->attributes[name].value = stable_string(value); };
  set("User", "alice");
  set("SIP Password", "hunter2");
  set("Access Token", "eyJ0");
  set("client_secret", "s3");
  set("Proxy-Authorization", "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  set("Request", "REGISTER sip:x SIP/2.0\r\nAuthorization: Digest username=\"alice\", response=\"6629\"\r\nVia: SIP/2.0/UDP h");
  set("Headers", "Host: h\nproxy-authorization:Basic Zm9v\nAccept: */*");

  const std::string text = std_text(sentry_client(comm_, chosen, report_no_live_incidents()).event_of(*entry));
  const testing_support::json event = testing_support::json::parse(text);
  EXPECT_NE(text.find("\n   \""), std::string::npos) << "indented by three spaces";
  const std::pair<const char*, const char*> members[] = {
      {"message", "orv::sip::register\nAuthorization: [Filtered]"},
      {"timestamp", "2025-12-17T00:00:00.123"},
      {"level", "error"},
      {"logger", "norvatel-sentry-client"},
      {"culprit", "dialer.cpp:12"},
      {"platform", "Linux"},
      {"release", "1234"},
  };
  for (const auto& [key, value] : members) EXPECT_EQ(event[key].text, value) << key;
  EXPECT_EQ(event["server_name"].type, testing_support::json::kind::null);
  EXPECT_EQ(event["tags"]["edition"].text, "free");
  const testing_support::json& extra = event["extra"];
  const std::pair<const char*, const char*> attributes[] = {
      {"User", "alice"},
      {"SIP Password", "[Filtered]"},
      {"Access Token", "[Filtered]"},
      {"client_secret", "[Filtered]"},
      {"Proxy-Authorization", "[Filtered]"},
      {"Request", "REGISTER sip:x SIP/2.0\r\nAuthorization: [Filtered]\r\nVia: SIP/2.0/UDP h"},
      {"Headers", "Host: h\nproxy-authorization:[Filtered]\nAccept: */*"},
  };
  for (const auto& [key, value] : attributes) EXPECT_EQ(extra[key].text, value) << key;
  EXPECT_FALSE(extra["Incident Code"].text.empty());
  for (const char* secret : {"hunter2", "eyJ0", "QWxh", "6629", "Zm9v", "\"ab\""}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }

  // RFC 4122 section 4.4: version 4, variant 10xx; fresh for every event.
  std::set<std::string> ids;
  for (int round = 0; round < 64; ++round) {
    const std::string id = testing_support::json::parse(std_text(reporter.event_of(*entry)))["event_id"].text;
    ASSERT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}"))) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 64u);
}

TEST_F(SentryEvent, MapsSeveritiesToLevels) {
  sentry_client reporter(comm_, report_options("https://pub@errors.example/42"), report_no_live_incidents());
  const std::pair<u32, const char*> levels[] = {{0, "fatal"}, {1, "debug"},   {2, "info"},
                                                {3, "warning"}, {4, "error"}, {5, "fatal"}};
  for (const auto& [severity, level] : levels) {
    const std::string text = std_text(reporter.event_of(*report_entry("m", severity)));
    EXPECT_EQ(testing_support::json::parse(text)["level"].text, level) << severity;
  }
}

TEST_F(SentryEvent, OmitsAnEmptySecretFromTheHeader) {
  sentry_client with_secret(comm_, report_options("https://pub:sec@errors.example/42"), report_no_live_incidents());
  sentry_client without(comm_, report_options("https://pub@errors.example/42"), report_no_live_incidents());
  EXPECT_EQ(std_text(with_secret.auth_header(1765929600)),
            "Sentry sentry_version=4, sentry_client=norvatel-sentry-client/1.0, sentry_timestamp=1765929600, "
            "sentry_key=pub, sentry_secret=sec");
  EXPECT_EQ(std_text(without.auth_header(7)),
            "Sentry sentry_version=4, sentry_client=norvatel-sentry-client/1.0, sentry_timestamp=7, sentry_key=pub");
}

TEST_F(SentryEvent, EntriesFromSeveralThreadsArriveOnceEach) {
  // Nothing listens on the port: the first POST fails and waits for a retry
  // on virtual time, so every entry stays queued.
  const std::string dsn = "https://pub@127.0.0.1:" + std::to_string(testing_support::unused_loopback_tcp_port()) + "/42";
  sentry_client reporter(comm_, report_options(dsn), report_no_live_incidents());
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  std::vector<std::thread> reporters;
  for (int t = 0; t < kThreads; ++t) {
    reporters.emplace_back([&reporter, t] {
      for (int i = 0; i < kEach; ++i) reporter.consume(report_entry(std::to_string(t) + "/" + std::to_string(i)));
    });
  }
  for (std::thread& each : reporters) each.join();
  ASSERT_TRUE(message_loop::run_until([&] { return reporter.queued().size() == kThreads * kEach; }, kHttpPatienceMs));
  std::set<std::string> seen;
  for (const shared_ptr<incident::entry>& each : reporter.queued()) seen.insert(std_text(each->message));
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
}

// A loopback https server that records every request as one JSON line
// (path, X-Sentry-Auth, body) and answers with the statuses listed in
// "statuses" (one per request, then 200).
constexpr const char* kCaptureServer = R"PY(
import http.server, json, ssl, sys
folder = sys.argv[1]
statuses = [int(s) for s in open(folder + '/statuses').read().split()]
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def log_message(self, *args):
        pass
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get('Content-Length', '0')))
        with open(folder + '/requests', 'a') as out:
            out.write(json.dumps({'path': self.path, 'auth': self.headers.get('X-Sentry-Auth', ''),
                                  'body': body.decode()}) + '\n')
        status = statuses.pop(0) if statuses else 200
        self.send_response(status)
        self.send_header('Content-Length', '2')
        self.end_headers()
        self.wfile.write(b'{}')
server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(folder + '/pki/chain.pem', folder + '/pki/leaf.key')
server.socket = context.wrap_socket(server.socket, server_side=True)
open(folder + '/port.tmp', 'w').write(str(server.server_address[1]))
import os; os.rename(folder + '/port.tmp', folder + '/port')
server.serve_forever()
)PY";

class SentryCapture : public HttpExchangeTest {
 protected:
  // Starts the server with the scripted statuses; false when it does not
  // come up.
  bool start_capture(const std::string& statuses) {
    if (::system(("mkdir -p " + folder_.at("pki")).c_str()) != 0) return false;
    if (!testing_support::make_test_pki(folder_.at("pki"), "good.test")) return false;
    testing_support::write_peer_file(folder_.at("hosts"), "127.0.0.1 good.test\n");
    testing_support::write_peer_file(folder_.at("statuses"), statuses);
    testing_support::write_peer_file(folder_.at("capture.py"), kCaptureServer);
    server_ = std::make_unique<testing_support::spawned_tool>(
        std::vector<std::string>{"python3", folder_.at("capture.py"), folder_.path()}, folder_.at("capture.out"));
    for (int attempt = 0; attempt < 500 && port_.empty(); ++attempt) {
      std::ifstream in(folder_.at("port"));
      std::getline(in, port_);
      if (port_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (port_.empty()) return false;
    platform::communicator2::settings chosen = settings();
    chosen.trust_bundle_path = view_of(folder_.at("pki/root.pem"));
    tls_comm_ = std::make_unique<platform::communicator2>(std::move(chosen));
    return true;
  }

  sentry_client::options capture_options(u32 per_minute = 20, u32 queue_limit = 100) {
    sentry_client::options chosen = report_options("https://pub:sec@good.test:" + port_ + "/orv/42");
    chosen.events_per_minute = per_minute;
    chosen.queue_limit = queue_limit;
    return chosen;
  }

  std::vector<testing_support::json> requests() {
    std::vector<testing_support::json> seen;
    std::ifstream in(folder_.at("requests"));
    for (std::string line; std::getline(in, line);) seen.push_back(testing_support::json::parse(line));
    return seen;
  }

  // Runs the loop until the client has nothing in flight and the server has
  // seen `count` requests (real time, bounded).
  bool settle(sentry_client& reporter, size_t count) {
    for (int slice = 0; slice < 2000; ++slice) {
      message_loop::pump_for(5);
      if (reporter.send_state() != sentry_client::sending && requests().size() == count) return true;
    }
    return false;
  }

  static std::string event_id_of(const testing_support::json& request) {
    return testing_support::json::parse(request["body"].text)["event_id"].text;
  }

  std::unique_ptr<testing_support::spawned_tool> server_;
  std::string port_;
  std::unique_ptr<platform::communicator2> tls_comm_;
};

#define ORV_START_CAPTURE(statuses)      \
  ORV_REQUIRE_TOOL("python3");           \
  ORV_REQUIRE_TOOL("openssl");           \
  ASSERT_TRUE(start_capture(statuses)) << "the capture server did not start"

TEST_F(SentryCapture, PostsTheEventWithTheAuthHeaderToTheStoreUrl) {
  ORV_START_CAPTURE("");
  sentry_client reporter(*tls_comm_, capture_options(), report_no_live_incidents());
  shared_ptr<incident::entry> entry = report_entry("orv::dialer::call\nfailed");
  entry->attributes["Password"].value = stable_string("hunter2");
  reporter.consume(entry);
  ASSERT_TRUE(settle(reporter, 1));
  EXPECT_EQ(reporter.send_state(), client::done);
  EXPECT_TRUE(reporter.queued().empty());
  const testing_support::json request = requests().at(0);
  EXPECT_EQ(request["path"].text, "/orv/api/42/store/");
  EXPECT_TRUE(std::regex_match(request["auth"].text,
                               std::regex("Sentry sentry_version=4, sentry_client=norvatel-sentry-client/1\\.0, "
                                          "sentry_timestamp=[0-9]{10}, sentry_key=pub, sentry_secret=sec")))
      << request["auth"].text;
  const testing_support::json event = testing_support::json::parse(request["body"].text);
  EXPECT_EQ(event["message"].text, "orv::dialer::call\nfailed");
  EXPECT_EQ(event["platform"].text, "Linux");
  EXPECT_EQ(event["extra"]["Password"].text, "[Filtered]");
  EXPECT_EQ(request["body"].text.find("hunter2"), std::string::npos);
}

TEST_F(SentryCapture, KeepsToTheBudgetUntilTheMinuteTick) {
  ORV_START_CAPTURE("");
  sentry_client reporter(*tls_comm_, capture_options(3), report_no_live_incidents());
  for (int i = 0; i < 5; ++i) reporter.consume(report_entry("event " + std::to_string(i)));
  ASSERT_TRUE(settle(reporter, 3));
  EXPECT_EQ(reporter.budget(), 0);
  EXPECT_EQ(reporter.queued().size(), 2);
  clock_.run_for(sentry_client::minute_ms - 1);
  EXPECT_EQ(requests().size(), 3u);
  clock_.run_for(1);
  ASSERT_TRUE(settle(reporter, 5));
  // Events leave in the order the incidents arrived.
  const std::vector<testing_support::json> seen = requests();
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(testing_support::json::parse(seen[i]["body"].text)["message"].text, "event " + std::to_string(i));
  }
}

TEST_F(SentryCapture, RetriesA5xxWithBackOffAndDropsOnA4xx) {
  ORV_START_CAPTURE("503 503 400");
  sentry_client reporter(*tls_comm_, capture_options(), report_no_live_incidents());
  reporter.consume(report_entry("first"));
  reporter.consume(report_entry("second"));
  // A flush asked for while events wait completes once the queue is empty.
  bool flushed = false;
  reporter.notifications().set_pending(make_fun_message(ORV_HERE, [&flushed] { flushed = true; }));
  reporter.flush();
  ASSERT_TRUE(settle(reporter, 1));
  EXPECT_FALSE(flushed);
  // Same event again 5 s after the first 503, 10 s after the second.
  const std::pair<i64, size_t> steps[] = {{4999, 1}, {1, 2}, {9999, 2}};
  for (const auto& [wait_ms, expected] : steps) {
    clock_.run_for(wait_ms);
    ASSERT_TRUE(settle(reporter, expected)) << "after " << clock_.elapsed_ms() << " ms";
  }
  // The third try gets the 400, which ends "first"; "second" goes at once.
  clock_.run_for(1);
  ASSERT_TRUE(settle(reporter, 4));
  const std::vector<testing_support::json> seen = requests();
  EXPECT_EQ(event_id_of(seen[0]), event_id_of(seen[1]));
  EXPECT_EQ(event_id_of(seen[0]), event_id_of(seen[2]));
  EXPECT_EQ(testing_support::json::parse(seen[3]["body"].text)["message"].text, "second");
  EXPECT_EQ(reporter.current_retry_ms(), sentry_client::initial_retry_ms);
  EXPECT_TRUE(reporter.queued().empty());
  EXPECT_TRUE(flushed);
}

TEST_F(SentryCapture, CountsWhatOverflowsAndReportsTheCountsAfterTheQueue) {
  ORV_START_CAPTURE("");
  sentry_client reporter(*tls_comm_, capture_options(20, 2), report_no_live_incidents());
  reporter.consume(report_entry("kept 1"));
  reporter.consume(report_entry("kept 2"));
  reporter.consume(report_entry("dropped", incident::warning_severity, "overflow.cpp:7"));
  ASSERT_TRUE(settle(reporter, 3));
  const std::vector<testing_support::json> seen = requests();
  const testing_support::json counts = testing_support::json::parse(seen[2]["body"].text);
  EXPECT_EQ(testing_support::json::parse(seen[1]["body"].text)["message"].text, "kept 2");
  EXPECT_EQ(counts["message"].text, "Missed incident counts.");
  EXPECT_EQ(counts["level"].text, "warning");
  bool found = false;
  for (const auto& [key, value] : counts["extra"].members) {
    if (key.rfind("Warning:", 0) == 0 && key.size() > 15 && key.substr(key.size() - 15) == "@overflow.cpp:7") {
      EXPECT_EQ(value.text, "1");
      found = true;
    }
  }
  EXPECT_TRUE(found) << seen[2]["body"].text;
}

#undef ORV_START_CAPTURE

}  // namespace
}  // namespace orv::network::http::http_testing
