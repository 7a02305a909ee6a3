// The TLS socket over a loopback TCP connection to `openssl s_server`
// (started by the test on a free port, ended by its process id): one
// handshake per key exchange, curve and version, a GET whose body is
// hashed, and the owner's rejection seen as bad_certificate.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "orv_hash_sha2.h"
#include "orv_message_loop.h"
#include "orv_net_communicator2_legacy_socket.h"
#include "orv_net_low_latency_communicator.h"
#include "orv_net_socket_error.h"
#include "orv_test_files.h"
#include "orv_test_support.h"
#include "orv_tls_socket.h"

extern char** environ;

namespace orv::network {
namespace {

namespace tls = protocol::tls;

u16 tls_socket_free_port() {
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof local;
  const bool bound = ::bind(holder, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
                     ::getsockname(holder, reinterpret_cast<sockaddr*>(&local), &length) == 0;
  ::close(holder);
  return bound ? ntohs(local.sin_port) : 0;
}

bool tls_socket_port_answers(u16 port) {
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  target.sin_port = htons(port);
  const bool answered = ::connect(probe, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0;
  ::close(probe);
  return answered;
}

// A TLS server process in a folder of its own with a fresh self-signed
// certificate (cert.pem, key.pem); `key` is "rsa:2048" or an EC curve
// name. By default openssl s_server on 127.0.0.1 serving the files of its
// folder (-WWW) to the probe and one connection; `command` replaces it
// ("{port}" stands for the port).
class tls_socket_s_server {
 public:
  tls_socket_s_server(const std::string& key, std::vector<std::string> extra,
                      std::vector<std::string> command = {})
      : port_(tls_socket_free_port()) {
    const std::string new_key = key.rfind("rsa", 0) == 0 ? "-newkey " + key
                                                         : "-newkey ec -pkeyopt ec_paramgen_curve:" + key;
    const auto made = testing_support::run_command("cd " + testing_support::shell_quote(folder_.path()) +
                                                   " && openssl req -x509 " + new_key +
                                                   " -nodes -days 1 -subj /CN=peer -keyout key.pem -out cert.pem 2>&1");
    if (made.exit_code != 0) return;
    std::vector<std::string> args = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port_),
                                     "-cert", "cert.pem", "-key", "key.pem", "-WWW", "-quiet", "-naccept", "2"};
    args.insert(args.end(), extra.begin(), extra.end());
    if (!command.empty()) args = std::move(command);
    for (std::string& arg : args) {
      if (arg == "{port}") arg = std::to_string(port_);
    }
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const std::string log = folder_.at("s_server.log");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, folder_.path().c_str());
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawnp(&pid_, args[0].c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // Another process: nothing tells when it listens, so look (real time).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pid_ > 0 && !listening_ && std::chrono::steady_clock::now() < deadline) {
      listening_ = tls_socket_port_answers(port_);
      if (!listening_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~tls_socket_s_server() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return listening_; }
  address target() const {
    address a = address::parse("127.0.0.1", 0);
    a.port = port_;
    return a;
  }
  std::string file(const std::string& name) const { return folder_.at(name); }

 private:
  testing_support::temp_folder folder_;
  u16 port_;
  pid_t pid_ = -1;
  bool listening_ = false;
};

bool tls_socket_tool_available(const char* tool) {
  if (testing_support::tool_installed(tool)) return true;
  if (testing_support::running_under_ci()) ADD_FAILURE() << tool << " is not installed";
  return false;
}

tls::client::options tls_socket_options(tls::protocol_version min, tls::protocol_version max) {
  tls::client::options settings;
  settings.min_version = min;
  settings.max_version = max;
  for (const tls::default_cipher_suite& suite : tls::default_cipher_suites()) {
    if (suite.enabled) settings.cipher_suites.push_back(suite.suite);
  }
  settings.named_curves.push_back(tls::named_curve::secp256r1);
  settings.named_curves.push_back(tls::named_curve::secp384r1);
  settings.named_curves.push_back(tls::named_curve::brainpool_p256r1);
  settings.set_server_name("127.0.0.1");
  return settings;
}

struct tls_socket_session {
  message_loop loop;
  low_latency::platform::communicator engine;
  auto_ptr<tls_socket> made;
  std::string received;

  tls_socket_session(tls::client::options settings, bool accept) {
    tls_socket::settings chosen;
    chosen.tls = std::move(settings);
    chosen.check_certificate = [accept](certificate_async_operation operation) {
      EXPECT_FALSE(operation.details().certificate_chain->empty());
      operation.complete(accept);
    };
    auto_ptr<socket> tcp(make_auto<communicator2::tcp_socket>(engine, low_latency::stream_options{},
                                                              shared_ptr<message::dispatcher>(), "signalling"));
    made = make_auto<tls_socket>(std::move(tcp), std::move(chosen));
    EXPECT_EQ(made->create([](int) {}, 1), socket::create_result::success);
  }
  u32 connect(const address& target) {
    made->connect(target);
    EXPECT_TRUE(message_loop::run_until(
        [&] { return made->state() != socket_state_connecting && made->state() != socket_state_not_connected; },
        60000));
    return made->state();
  }
  // GET path, everything up to the end of the connection.
  void get(const std::string& path) {
    const std::string request = "GET /" + path + " HTTP/1.0\r\n\r\n";
    ASSERT_EQ(made->write(testing_support::bytes_of(request)), static_cast<i32>(request.size()));
    EXPECT_TRUE(message_loop::run_until(
        [&] {
          u8 buffer[16384];
          for (i32 got; (got = made->read(buffer)) > 0;) received.append(reinterpret_cast<char*>(buffer), got);
          return made->state() == socket_state_disconnected || made->state() == socket_state_error;
        },
        60000));
  }
};

// Each suite family, curve and version against s_server: the handshake,
// the version and key exchange, and a served file whose hash matches.
TEST(TlsSocketPeer, SuitesCurvesAndVersionsAgainstSServer) {
  if (!tls_socket_tool_available("openssl")) GTEST_SKIP() << "openssl is not installed";
  struct Case {
    const char* key;
    std::vector<std::string> extra;
    tls::protocol_version version;
    tls::key_exchange_algorithm kx;
    u16 curve;
    int body_bytes;
  };
  using kx = tls::key_exchange_algorithm;
  const std::vector<Case> cases = {
      {"P-256", {"-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256", "-curves", "P-256"}, tls::tls_1_2, kx::ecdhe_ecdsa, 23,
       1 << 20},
      {"rsa:2048", {"-cipher", "ECDHE-RSA-AES256-GCM-SHA384", "-curves", "secp384r1"}, tls::tls_1_2, kx::ecdhe_rsa, 24,
       1000},
      {"rsa:2048", {"-cipher", "ECDHE-RSA-AES256-SHA384", "-curves", "brainpoolP256r1"}, tls::tls_1_2, kx::ecdhe_rsa,
       26, 1000},
      {"rsa:2048", {"-cipher", "DHE-RSA-AES128-GCM-SHA256"}, tls::tls_1_2, kx::dhe_rsa, 0, 1000},
      {"rsa:2048", {"-cipher", "AES128-SHA256"}, tls::tls_1_2, kx::rsa, 0, 1000},
      {"rsa:2048", {"-cipher", "AES256-GCM-SHA384"}, tls::tls_1_2, kx::rsa, 0, 1000},
      {"rsa:2048", {"-tls1", "-cipher", "ECDHE-RSA-AES128-SHA:AES256-SHA:@SECLEVEL=0"}, tls::tls_1_0, kx::ecdhe_rsa, 23,
       1000},
      {"rsa:2048", {"-tls1_1", "-cipher", "ECDHE-RSA-AES128-SHA:AES256-SHA:@SECLEVEL=0"}, tls::tls_1_1, kx::ecdhe_rsa,
       23, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra[1]);
    tls_socket_s_server server(c.key, c.extra);
    ASSERT_TRUE(server.started());
    std::string body;
    for (int i = 0; i < c.body_bytes; ++i) body.push_back(static_cast<char>('a' + i % 26));
    std::ofstream(server.file("body.txt"), std::ios::binary) << body;

    tls_socket_session session(tls_socket_options(tls::tls_1_0, tls::tls_1_2), true);
    ASSERT_EQ(session.connect(server.target()), socket_state_connected);
    EXPECT_EQ(session.made->engine().version(), c.version);
    EXPECT_EQ(session.made->engine().parameters().suite.key_exchange, c.kx);
    EXPECT_EQ(session.made->engine().curve(), c.curve);
    session.get("body.txt");
    const std::size_t head = session.received.find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos);
    EXPECT_EQ(testing_support::digest_hex<hash::sha256::computer_optimized>(std::string_view(session.received).substr(head + 4)),
              testing_support::digest_hex<hash::sha256::computer_optimized>(body));
  }
}

// The owner rejects the server's certificate: bad_certificate (42) goes
// out and the socket ends in error.
TEST(TlsSocketPeer, RejectedCertificateSendsBadCertificate) {
  if (!tls_socket_tool_available("openssl")) GTEST_SKIP() << "openssl is not installed";
  tls_socket_s_server server("P-256", {"-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256"});
  ASSERT_TRUE(server.started());
  tls_socket_session session(tls_socket_options(tls::tls_1_0, tls::tls_1_2), false);
  EXPECT_EQ(session.connect(server.target()), socket_state_error);
  EXPECT_EQ(session.made->engine().sent_alert(),
            (tls::alert{tls::alert::fatal, tls::alert_description::bad_certificate}));
}

// GnuTLS's server once, with 3DES allowed (OpenSSL here has none): the
// client offering only TLS_RSA_WITH_3DES_EDE_CBC_SHA gets it, and the
// connection closes cleanly.
TEST(TlsSocketPeer, GnutlsServerWithTripleDes) {
  if (!tls_socket_tool_available("gnutls-serv") || !tls_socket_tool_available("openssl")) {
    GTEST_SKIP() << "gnutls-serv or openssl is not installed";
  }
  tls_socket_s_server server("rsa:2048", {},
                             {"gnutls-serv", "--port", "{port}", "--x509certfile", "cert.pem", "--x509keyfile",
                              "key.pem", "--priority", "NORMAL:+3DES-CBC:+RSA", "--echo"});
  ASSERT_TRUE(server.started());
  tls::client::options settings = tls_socket_options(tls::tls_1_2, tls::tls_1_2);
  settings.cipher_suites.clear();
  tls::cipher_suite triple_des{};
  ASSERT_TRUE(tls::cipher_suite_from_name("TLS_RSA_WITH_3DES_EDE_CBC_SHA", triple_des));
  settings.cipher_suites.push_back(triple_des);
  tls_socket_session session(std::move(settings), true);
  ASSERT_EQ(session.connect(server.target()), socket_state_connected);
  EXPECT_EQ(session.made->engine().parameters().suite.cipher, tls::cipher_algorithm::triple_des_ede_cbc);
  const std::string line = "echo me\n";
  ASSERT_EQ(session.made->write(testing_support::bytes_of(line)), static_cast<i32>(line.size()));
  EXPECT_TRUE(message_loop::run_until(
      [&] {
        u8 buffer[256];
        for (i32 got; (got = session.made->read(buffer)) > 0;) session.received.append(reinterpret_cast<char*>(buffer), got);
        return session.received.size() >= line.size();
      },
      30000));
  EXPECT_EQ(session.received, line);
  session.made->finish_write();
  EXPECT_TRUE(message_loop::run_until([&] { return session.made->state() != socket_state_connected; }, 30000));
  EXPECT_NE(session.made->state(), socket_state_error);
}

}  // namespace
}  // namespace orv::network
