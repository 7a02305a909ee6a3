// Sessions through a real relay: kamailio's msrp module behind
// tools/msrp-relay-lab (TCP and TLS under a test CA, digest AUTH), with
// tools/msrp-peer.py as the other endpoint, all on 127.0.0.1. Authentication
// (401, then 200 with Use-Path), a wrong password, both starts with text
// both ways and their REPORTs, a spoofed From-Path refused with 403; tshark
// reads every packet of our connection.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "Msrp_Capture.h"
#include "Msrp_TestSupport.h"
#include "Msrp_UserAgent.h"
#include "orv_message_loop.h"
#include "orv_net_platform_communicator2.h"
#include "orv_net_sip_layer_stream_connection.h"
#include "orv_hash_sha2.h"
#include "orv_pem.h"
#include "orv_test_files.h"
#include "orv_test_ports.h"
#include "orv_test_process.h"
#include "orv_test_support.h"

namespace {

using namespace Msrp::Core;
namespace ts = orv::testing_support;

constexpr orv::u32 kLabPatienceMs = 20000;

std::string toolPath(const char* name) { return std::string(ORV_TESTDATA_DIR) + "/../tools/" + name; }

std::string labValue(const std::string& folder, const std::string& name) {
  std::ifstream env(folder + "/env");
  for (std::string line; std::getline(env, line);) {
    if (line.rfind(name + "=", 0) == 0) return line.substr(name.size() + 1);
  }
  return {};
}

// One relay lab for the suite (kamailio starts slowly).
class MsrpRelayLab : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!ts::tool_installed("kamailio") || !ts::tool_installed("openssl")) return;
    folder_ = new ts::temp_folder();
    const ts::command_result started = ts::run_command(
        Msrp::Testing::pythonProgram() + " " + ts::shell_quote(toolPath("msrp-relay-lab")) + " start --dir " +
        ts::shell_quote(folder_->at("lab")) + " --tls --user alice --password secret 2>&1");
    if (started.exit_code != 0) startFailure_ = new std::string(started.output);
  }
  static void TearDownTestSuite() {
    if (folder_ == nullptr) return;
    (void)ts::run_command(Msrp::Testing::pythonProgram() + " " + ts::shell_quote(toolPath("msrp-relay-lab")) +
                          " stop --dir " + ts::shell_quote(folder_->at("lab")));
    delete folder_;
    delete startFailure_;
    folder_ = nullptr;
    startFailure_ = nullptr;
  }

  // False (with the test failed or skipped) when there is no lab.
  bool labReady() {
    if (folder_ == nullptr) return false;
    EXPECT_EQ(startFailure_, nullptr) << *startFailure_;
    return startFailure_ == nullptr;
  }
  std::string lab(const char* name) const { return labValue(folder_->at("lab"), name); }

  // A user agent on the lab's relay, trusting the lab's CA, recording its
  // connection for tshark.
  void openAgent(bool tls, const char* password = "secret") {
    auto store = orv::make_shared<orv::network::shared_certificate_store>();
    using orv::public_key_cryptography::certificate_store;
    const auto decoded = orv::public_key_cryptography::pem::decode(ts::view_of(ts::file_content(lab("CA"))));
    ASSERT_EQ(decoded.items.size(), 1);
    ASSERT_TRUE(store->store.get_or_create_store(certificate_store::kind_name(certificate_store::trusted_certificates))
                    .add_der(decoded.items[0].data.ref()));
    comm_.set_certificate_store(store);
    RelaySettings settings = Msrp::Testing::oneRelay(lab(tls ? "RELAY_TLS" : "RELAY").c_str(), tls);
    settings.relays[0].password = password;
    agent_ = std::make_unique<UserAgent>(UserAgent::ConnectionFactory([this] {
                                           return Msrp::Testing::recordingConnection(
                                               orv::network::sip::layer::make_stream_connection(comm_), capture_);
                                         }),
                                         std::move(settings), "lab:");
  }
  orv::auto_ptr<PrivateSession> readySession() {
    orv::auto_ptr<PrivateSession> session = agent_->createSession();
    orv::mime::content_type text;
    EXPECT_TRUE(text.parse("text/plain"));
    session->acceptTypes.push_back(std::move(text));
    EXPECT_TRUE(Msrp::Testing::runUntil([&] { return session->state() != PrivateSession::State::Initializing; },
                                        kLabPatienceMs));
    return session;
  }
  // The peer on a free port, its output in `name`.log; its path once known.
  Path startPeer(ts::spawned_tool*& peer, const std::string& name, const Path& ourPath,
                 std::vector<std::string> options) {
    const std::string port = std::to_string(ts::unused_loopback_tcp_port());
    std::vector<std::string> argv = {Msrp::Testing::pythonProgram(), toolPath("msrp-peer.py"), "--listen",
                                     "127.0.0.1:" + port, "--remote-path", Msrp::Testing::pathText(ourPath), "--timeout", "20"};
    if (!lab("CA").empty()) {
      argv.push_back("--ca");
      argv.push_back(lab("CA"));
    }
    argv.insert(argv.end(), options.begin(), options.end());
    peer = new ts::spawned_tool(argv, files_.at(name + ".log"));
    Path path;
    if (!Msrp::Testing::waitForFileText(files_.at(name + ".log"), "PATH ", kLabPatienceMs)) return path;
    const std::string log = ts::file_content(files_.at(name + ".log"));
    const size_t at = log.find("PATH ") + 5;
    EXPECT_TRUE(parsePath(ts::view_of(log.substr(at, log.find('\n', at) - at)), path)) << log;
    return path;
  }
  // The start lines tshark found in everything our connection carried.
  std::vector<std::string> dissected() {
    capture_->save(files_.at("lab.pcap"));
    const Msrp::Testing::Dissection seen = Msrp::Testing::dissect(files_.at("lab.pcap"));
    EXPECT_TRUE(seen.ran) << seen.output;
    EXPECT_EQ(seen.problems, "") << seen.output;
    return seen.startLines;
  }
  Chunk textChunk(const char* messageId, const std::string& text) {
    Chunk chunk;
    chunk.messageId = messageId;
    chunk.body = ts::view_of(text);
    EXPECT_TRUE(chunk.contentType.parse("text/plain"));
    chunk.total = chunk.body.size();
    return chunk;
  }

  static ts::temp_folder* folder_;
  static std::string* startFailure_;
  orv::message_loop loop_;
  orv::network::platform::communicator2 comm_;
  ts::temp_folder files_;
  std::shared_ptr<Msrp::Testing::TcpCapture> capture_ = std::make_shared<Msrp::Testing::TcpCapture>();
  std::unique_ptr<UserAgent> agent_;
};

ts::temp_folder* MsrpRelayLab::folder_ = nullptr;
std::string* MsrpRelayLab::startFailure_ = nullptr;

int countLines(const std::vector<std::string>& lines, const std::string& part) {
  int count = 0;
  for (const std::string& line : lines) count += line.find(part) != std::string::npos ? 1 : 0;
  return count;
}

TEST_F(MsrpRelayLab, AuthenticatesWithDigestAndTakesTheUsePath) {
  ORV_REQUIRE_TOOL("kamailio");
  ORV_REQUIRE_TOOL("tshark");
  if (!labReady()) return;
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "TCP");
    openAgent(tls);
    orv::auto_ptr<PrivateSession> session = readySession();
    ASSERT_EQ(session->state(), PrivateSession::State::Ready) << ts::file_content(lab("LOG"));
    ASSERT_EQ(session->localPath().size(), 2);
    const Uri& relay = session->localPath()[0];
    EXPECT_EQ(ts::std_text(relay.scheme), tls ? "msrps" : "msrp");
    EXPECT_EQ(std::to_string(relay.address.port), lab(tls ? "TLS_PORT" : "PORT"));
    EXPECT_FALSE(relay.sessionId.empty()) << "the relay's session for us";
    if (tls) continue;  // the capture sees the bytes as our side wrote and read them, for TCP
    std::vector<std::string> lines = dissected();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[0].find(" AUTH"), std::string::npos);
    EXPECT_NE(lines[1].find(" 401 "), std::string::npos);
    EXPECT_NE(lines[2].find(" AUTH"), std::string::npos);
    EXPECT_NE(lines[3].find(" 200 "), std::string::npos);
  }
}

TEST_F(MsrpRelayLab, AWrongPasswordIsUnauthorizedAfterOneCredentialedAuth) {
  ORV_REQUIRE_TOOL("kamailio");
  if (!labReady()) return;
  openAgent(false, "not the password");
  orv::auto_ptr<PrivateSession> session = readySession();
  EXPECT_EQ(session->state(), PrivateSession::State::Error);
  EXPECT_EQ(session->lastError(), PrivateSession::ErrorCode::Unauthorized);
  // No further AUTH after the second 401.
  Msrp::Testing::runUntil([] { return false; }, 300);
  EXPECT_EQ(countLines(dissected(), " AUTH"), 2);
}

// We bind actively (our empty SEND, the relay's 200, the peer's REPORT) and
// send text the peer takes; over TCP and TLS to the relay.
TEST_F(MsrpRelayLab, ActiveStartAndTextToThePeer) {
  ORV_REQUIRE_TOOL("kamailio");
  ORV_REQUIRE_TOOL("python3");
  if (!labReady()) return;
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "TCP");
    openAgent(tls);
    orv::auto_ptr<PrivateSession> session = readySession();
    ASSERT_EQ(session->state(), PrivateSession::State::Ready);
    const std::string text = "Hello through the relay";
    ts::spawned_tool* peer = nullptr;
    const std::string name = tls ? "active-tls" : "active-tcp";
    const Path peerPath = startPeer(peer, name, session->localPath(),
                                    {"--out", files_.at(name + ".out"), "--expect-sha256",
                                     ts::digest_hex<orv::hash::sha256::computer_optimized>(text)});
    std::unique_ptr<ts::spawned_tool> ending(peer);
    ASSERT_EQ(peerPath.size(), 1) << ts::file_content(files_.at(name + ".log"));
    session->connect(peerPath);
    ASSERT_TRUE(Msrp::Testing::runUntil([&] { return session->state() != PrivateSession::State::Connecting; },
                                        kLabPatienceMs));
    ASSERT_EQ(session->state(), PrivateSession::State::Established) << ts::file_content(files_.at(name + ".log"))
                                                                     << ts::file_content(lab("LOG"));
    (void)session->sendChunk(textChunk("m-active", text), ReportPolicy::Yes);
    orv::auto_ptr<Report> report;
    ASSERT_TRUE(Msrp::Testing::runUntil(
        [&] {
          while (orv::auto_ptr<Report> next = session->popReport()) {
            if (next->transactionId.empty()) report = std::move(next);
          }
          return static_cast<bool>(report);
        },
        kLabPatienceMs))
        << ts::file_content(files_.at(name + ".log"));
    EXPECT_EQ(ts::std_text(report->messageId), "m-active");
    EXPECT_EQ(ts::std_text(report->statusCode), "200");
    ASSERT_TRUE(Msrp::Testing::runUntil([&] { return ts::exists(files_.at(name + ".out")); }, kLabPatienceMs))
        << ts::file_content(files_.at(name + ".log"));
    EXPECT_EQ(ts::file_content(files_.at(name + ".out")), text);
  }
}

// The peer binds (its SEND comes first), we take its text and answer with
// ours; both get REPORTs.
TEST_F(MsrpRelayLab, PassiveStartAndTextBothWays) {
  ORV_REQUIRE_TOOL("kamailio");
  ORV_REQUIRE_TOOL("python3");
  ORV_REQUIRE_TOOL("tshark");
  if (!labReady()) return;
  openAgent(false);
  orv::auto_ptr<PrivateSession> session = readySession();
  ASSERT_EQ(session->state(), PrivateSession::State::Ready);
  const std::string theirs = "Hello from the peer, sent in chunks of 8 bytes";
  const std::string ours = "And hello back";
  ts::put_file(files_.at("theirs.txt"), theirs);
  // The peer's path is known before it sends: listen first, then let it go.
  ts::spawned_tool* peer = nullptr;
  const Path peerPath =
      startPeer(peer, "passive", session->localPath(),
                {"--send", files_.at("theirs.txt"), "--chunk", "8", "--out", files_.at("passive.out"),
                 "--expect-sha256", ts::digest_hex<orv::hash::sha256::computer_optimized>(ours)});
  std::unique_ptr<ts::spawned_tool> ending(peer);
  ASSERT_EQ(peerPath.size(), 1);
  session->listen(peerPath);
  std::string received;
  ASSERT_TRUE(Msrp::Testing::runUntil(
      [&] {
        while (orv::auto_ptr<Chunk> chunk = session->popChunk()) received += ts::std_text(chunk->body);
        return received.size() >= theirs.size();
      },
      kLabPatienceMs))
      << ts::file_content(files_.at("passive.log")) << ts::file_content(lab("LOG"));
  EXPECT_EQ(received, theirs);
  EXPECT_EQ(session->state(), PrivateSession::State::Established);
  (void)session->sendChunk(textChunk("m-back", ours), ReportPolicy::Yes);
  ASSERT_TRUE(Msrp::Testing::runUntil([&] { return ts::exists(files_.at("passive.out")); }, kLabPatienceMs))
      << ts::file_content(files_.at("passive.log"));
  EXPECT_EQ(ts::file_content(files_.at("passive.out")), ours);
  // Every chunk of theirs drew a REPORT from us (Success-Report yes).
  EXPECT_GE(countLines(dissected(), " REPORT"), 6);
}

// A SEND whose From-Path ends in another URI than the peer's gets 403 and
// does not bind the session.
TEST_F(MsrpRelayLab, ASpoofedFromPathIsRefused) {
  ORV_REQUIRE_TOOL("kamailio");
  ORV_REQUIRE_TOOL("python3");
  ORV_REQUIRE_TOOL("tshark");
  if (!labReady()) return;
  openAgent(false);
  orv::auto_ptr<PrivateSession> session = readySession();
  ASSERT_EQ(session->state(), PrivateSession::State::Ready);
  ts::put_file(files_.at("evil.txt"), "not from the peer");
  ts::spawned_tool* peer = nullptr;
  const Path peerPath = startPeer(peer, "spoof", session->localPath(),
                                  {"--send", files_.at("evil.txt"), "--spoof-from", "msrp://127.0.0.1:9/evil;tcp"});
  std::unique_ptr<ts::spawned_tool> ending(peer);
  ASSERT_EQ(peerPath.size(), 1);
  session->listen(peerPath);
  ASSERT_TRUE(Msrp::Testing::runUntil([&] { return capture_->holds(" 403 Not Allowed\r\n"); }, kLabPatienceMs))
      << ts::file_content(files_.at("spoof.log"));
  EXPECT_EQ(countLines(dissected(), " 403 Not Allowed"), 1);
  EXPECT_EQ(session->state(), PrivateSession::State::Listening);
  EXPECT_FALSE(session->popChunk());
}

}  // namespace
