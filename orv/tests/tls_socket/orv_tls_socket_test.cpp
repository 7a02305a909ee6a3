// The TLS socket over a loopback TCP connection to `openssl s_server` and
// `gnutls-serv` (started by the test on a free port, ended by its process
// id): one handshake per key exchange, curve and version, a GET whose body
// is hashed, the owner's rejection seen as bad_certificate, client
// certificates, the connection's TLS options and the server name; STARTTLS
// against libssl in a thread of the test; the options conversion alone.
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
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "orv_hash_sha2.h"
#include "orv_message_loop.h"
#include "orv_net_communicator2_legacy_socket.h"
#include "orv_net_low_latency_communicator.h"
#include "orv_net_socket_error.h"
#include "orv_pem.h"
#include "orv_test_files.h"
#include "orv_test_openssl_peer.h"
#include "orv_test_support.h"
#include "orv_tls_socket.h"
#include "orv_test_ports.h"

extern char** environ;

namespace orv::network {
namespace {

namespace tls = protocol::tls;
namespace pem = public_key_cryptography::pem;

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
      : port_(testing_support::unused_loopback_tcp_port()) {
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

// The client's side: a TCP socket of the communicator wrapped in the TLS
// socket, built from the engine's options or from TLS options. The owner's
// verdict is `accept`, with `identity` (PEM items) as its client
// certificate; the leaf it was shown is kept.
// Each error entry of the socket as "<domain> <code> <note>".
std::vector<std::string> tls_socket_error_texts(socket& from) {
  error_stack entries;
  from.errors(entries);
  std::vector<std::string> texts;
  for (const error_stack::entry& e : entries.entries()) {
    texts.push_back(testing_support::std_text(e.domain->name()) + " " + std::to_string(e.code) + " " +
                    testing_support::std_text(e.note.ref()));
  }
  return texts;
}

struct tls_socket_session {
  message_loop loop;
  low_latency::platform::communicator engine;
  auto_ptr<tls_socket> made;
  std::string received;
  std::string leaf;
  bool accept = true;
  shared_ptr<const public_key_cryptography::pem::binary_data> identity;

  tls_socket_session(tls::client::options settings, bool accepted,
                     shared_ptr<const public_key_cryptography::pem::binary_data> mine = {})
      : accept(accepted), identity(std::move(mine)) {
    tls_socket::settings chosen;
    chosen.tls = std::move(settings);
    chosen.check_certificate = checker();
    finish(make_auto<tls_socket>(tcp(), std::move(chosen)));
  }
  tls_socket_session(const tls_options& configured, bool start_inactive) {
    finish(make_auto<tls_socket>(tcp(), configured, checker(), start_inactive));
  }
  auto_ptr<socket> tcp() {
    return auto_ptr<socket>(make_auto<legacy_tcp_socket>(engine, low_latency::stream_options{},
                                                                 shared_ptr<message::dispatcher>(), "signalling"));
  }
  callback<void(certificate_async_operation)> checker() {
    return [this](certificate_async_operation operation) {
      EXPECT_FALSE(operation.details().certificate_chain->empty());
      if (!operation.details().certificate_chain->empty()) {
        const array<unsigned char>& der = (*operation.details().certificate_chain)[0];
        leaf.assign(reinterpret_cast<const char*>(der.data()), static_cast<std::size_t>(der.size()));
      }
      operation.complete(accept, identity);
    };
  }
  void finish(auto_ptr<tls_socket>&& built) {
    made = std::move(built);
    EXPECT_EQ(made->create([](int) {}, 1), socket::create_result::success);
  }
  u32 connect(const address& target) {
    made->connect(target);
    EXPECT_TRUE(message_loop::run_until(
        [&] { return made->state() != socket_state_connecting && made->state() != socket_state_not_connected; },
        60000));
    return made->state();
  }
  // Runs the loop, reading into `received`, until `done` holds.
  bool read_until(const std::function<bool()>& done) {
    return message_loop::run_until(
        [&] {
          u8 buffer[16384];
          for (i32 got; (got = made->read(buffer)) > 0;) received.append(reinterpret_cast<char*>(buffer), got);
          return done();
        },
        60000);
  }
  bool ended() const { return made->state() == socket_state_disconnected || made->state() == socket_state_error; }
  // Writes `line` and reads until as many bytes came back.
  void echo(const std::string& line) {
    received.clear();
    ASSERT_EQ(made->write(testing_support::bytes_of(line)), static_cast<i32>(line.size()));
    EXPECT_TRUE(read_until([&] { return received.size() >= line.size() || ended(); }));
    EXPECT_EQ(received, line);
  }
  // GET path, everything up to the end of the connection.
  void get(const std::string& path) {
    const std::string request = "GET /" + path + " HTTP/1.0\r\n\r\n";
    ASSERT_EQ(made->write(testing_support::bytes_of(request)), static_cast<i32>(request.size()));
    EXPECT_TRUE(read_until([&] { return ended(); }));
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
  // The socket's own entry first (the owner refused the server's chain:
  // "Bad Server Certificate", after which a connect by name tries the next
  // address), then the engine's alert.
  const std::vector<std::string> seen = tls_socket_error_texts(*session.made);
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0], "ORV-SOCKET 3 Remote Address: 127.0.0.1:" + std::to_string(server.target().port));
  EXPECT_EQ(seen[1].rfind("TLS-ALERT 42", 0), 0u) << seen[1];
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
  session.echo("echo me\n");
  session.made->finish_write();
  EXPECT_TRUE(message_loop::run_until([&] { return session.made->state() != socket_state_connected; }, 30000));
  EXPECT_NE(session.made->state(), socket_state_error);
}

// A test root (P-256) and two client identities it signed, an RSA and a
// P-256 one, made by the openssl tool in a folder of their own.
struct tls_socket_client_identities {
  testing_support::temp_folder folder;
  bool made = false;

  tls_socket_client_identities() {
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
    std::string script = "cd " + testing_support::shell_quote(folder.path()) + " && openssl req -x509 " + ec +
                         " -days 1 -subj /CN=root -keyout root.key -out root.pem";
    for (const std::string& name : {std::string("rsa"), std::string("ec")}) {
      script += " && openssl req " + (name == "rsa" ? std::string("-newkey rsa:2048 -nodes") : ec) + " -subj /CN=" +
                name + "-client -keyout " + name + ".key -out " + name + ".csr && openssl x509 -req -in " + name +
                ".csr -CA root.pem -CAkey root.key -set_serial " + std::to_string(name.size()) + " -days 1 -out " +
                name + ".pem";
    }
    made = testing_support::run_command("(" + script + ") 2>&1").exit_code == 0;
  }
  std::string root() const { return folder.at("root.pem"); }
  // The chain and key of "rsa" or "ec" as the owner hands them over.
  shared_ptr<const pem::binary_data> identity(const std::string& name) const {
    auto items = make_shared<pem::binary_data>();
    for (const std::string& file : {name + ".pem", name + ".key"}) {
      pem::binary_data read = pem::decode(testing_support::view_of(testing_support::file_content(folder.at(file))));
      for (pem::item& found : read.items) items->items.push_back(std::move(found));
    }
    return items;
  }
};

// s_server insists on a client certificate from the test root (-Verify 1,
// -verify_return_error): RSA and ECDSA identities sign CertificateVerify
// at TLS 1.2 and 1.0 and the served file arrives; without an identity the
// client sends an empty Certificate message and the server refuses.
TEST(TlsSocketPeer, ClientCertificatesAgainstSServerVerify) {
  if (!tls_socket_tool_available("openssl")) GTEST_SKIP() << "openssl is not installed";
  const tls_socket_client_identities identities;
  ASSERT_TRUE(identities.made);
  struct Case {
    const char* identity;  // "": none
    std::vector<std::string> extra;
    tls::protocol_version version;
  };
  const std::vector<std::string> tls10 = {"-tls1", "-cipher", "ECDHE-ECDSA-AES128-SHA:@SECLEVEL=0"};
  const std::vector<Case> cases = {
      {"rsa", {}, tls::tls_1_2}, {"ec", {}, tls::tls_1_2}, {"rsa", tls10, tls::tls_1_0},
      {"ec", tls10, tls::tls_1_0}, {"", {}, tls::tls_1_2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.identity) + (c.extra.empty() ? " TLS 1.2" : " TLS 1.0"));
    std::vector<std::string> extra = {"-Verify", "1", "-CAfile", identities.root(), "-verify_return_error"};
    extra.insert(extra.end(), c.extra.begin(), c.extra.end());
    tls_socket_s_server server("P-256", extra);
    ASSERT_TRUE(server.started());
    std::ofstream(server.file("who.txt"), std::ios::binary) << "client authenticated";
    tls_socket_session session(tls_socket_options(tls::tls_1_0, tls::tls_1_2), true,
                               *c.identity != 0 ? identities.identity(c.identity)
                                                : shared_ptr<const pem::binary_data>());
    if (*c.identity == 0) {
      EXPECT_EQ(session.connect(server.target()), socket_state_error);
      EXPECT_EQ(session.made->engine().received_alert().level, tls::alert::fatal);
      continue;
    }
    ASSERT_EQ(session.connect(server.target()), socket_state_connected);
    EXPECT_EQ(session.made->engine().version(), c.version);
    session.get("who.txt");
    EXPECT_NE(session.received.find("\r\n\r\nclient authenticated"), std::string::npos) << session.received;
  }
}

// gnutls-serv once with --require-client-cert: the ECDSA identity is
// verified against the root and the echo comes back.
TEST(TlsSocketPeer, GnutlsServerRequiringAClientCertificate) {
  if (!tls_socket_tool_available("gnutls-serv") || !tls_socket_tool_available("openssl")) {
    GTEST_SKIP() << "gnutls-serv or openssl is not installed";
  }
  const tls_socket_client_identities identities;
  ASSERT_TRUE(identities.made);
  tls_socket_s_server server("P-256", {},
                             {"gnutls-serv", "--port", "{port}", "--x509certfile", "cert.pem", "--x509keyfile",
                              "key.pem", "--x509cafile", identities.root(), "--require-client-cert",
                              "--verify-client-cert", "--echo"});
  ASSERT_TRUE(server.started());
  tls_socket_session session(tls_socket_options(tls::tls_1_2, tls::tls_1_2), true, identities.identity("ec"));
  ASSERT_EQ(session.connect(server.target()), socket_state_connected);
  session.echo("signed by the root\n");
  session.made->finish_write();
  EXPECT_TRUE(message_loop::run_until([&] { return session.made->state() != socket_state_connected; }, 30000));
  EXPECT_NE(session.made->state(), socket_state_error);
}

// The conversion of a connection's TLS options: enabled entries by name in
// list order (disabled and unknown names skipped); no curve removes the
// ECDHE suites, no ECDHE suite the curves; versions and limits as given.
TEST(TlsSocketOptions, ClientOptionsFollowTheEnabledEntries) {
  struct Case {
    const char* name;
    std::vector<tls_options::entry> suites;
    std::vector<tls_options::entry> curves;
    std::vector<const char*> want_suites;
    std::vector<const char*> want_curves;
  };
  const std::vector<Case> cases = {
      {"enabled in order",
       {{"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", 1, 1}, {"TLS_RSA_WITH_RC4_128_MD5", 0, 0},
        {"TLS_NO_SUCH_SUITE", 1, 1}, {"tls_rsa_with_aes_128_cbc_sha", 0, 1}},
       {{"secp384r1", 1, 0}, {"nocurve", 1, 1}, {"secp256r1", 1, 1}},
       {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "TLS_RSA_WITH_AES_128_CBC_SHA"},
       {"secp256r1"}},
      {"no curve drops ECDHE",
       {{"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", 1, 1}, {"TLS_DHE_RSA_WITH_AES_128_GCM_SHA256", 1, 1},
        {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", 1, 1}},
       {{"secp256r1", 0, 0}},
       {"TLS_DHE_RSA_WITH_AES_128_GCM_SHA256"},
       {}},
      {"no ECDHE suite drops the curves",
       {{"TLS_RSA_WITH_AES_128_CBC_SHA", 1, 1}, {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", 0, 0}},
       {{"secp256r1", 1, 1}},
       {"TLS_RSA_WITH_AES_128_CBC_SHA"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tls_options configured;
    configured.min_version = {3, 2};
    configured.max_version = {3, 3};
    configured.min_rsa_modulus_size_in_bits = 2048;
    configured.min_dh_modulus_size_in_bits = 3072;
    configured.dh_prime_test_rounds = 5;
    for (const tls_options::entry& e : c.suites) configured.cipher_suites.push_back(e);
    for (const tls_options::entry& e : c.curves) configured.elliptic_curves.push_back(e);
    const tls::client::options made = tls_socket::make_client_options(configured);
    std::vector<std::string> suites;
    for (const tls::cipher_suite suite : made.cipher_suites) suites.push_back(testing_support::std_text(tls::cipher_suite_name(suite)));
    std::vector<std::string> curves;
    for (const tls::named_curve curve : made.named_curves) curves.push_back(testing_support::std_text(tls::named_curve_name(curve)));
    EXPECT_EQ(suites, std::vector<std::string>(c.want_suites.begin(), c.want_suites.end()));
    EXPECT_EQ(curves, std::vector<std::string>(c.want_curves.begin(), c.want_curves.end()));
    EXPECT_EQ(made.min_version, tls::tls_1_1);
    EXPECT_EQ(made.max_version, tls::tls_1_2);
    EXPECT_EQ(made.min_rsa_modulus_bits, 2048u);
    EXPECT_EQ(made.min_dh_prime_bits, 3072u);
    EXPECT_EQ(made.dh_prime_test_rounds, 5u);
    EXPECT_TRUE(made.server_names.empty());
  }
}

// The default options: TLS 1.0 to 1.2, limits 1024, 1024 and 0, the 32
// suites (24 enabled, ECDHE-GCM first) and 14 curves (7 enabled,
// brainpoolP384r1 first), each entry's flag equal to its enabled byte.
TEST(TlsSocketOptions, DefaultsCarryTheVocabularyLists) {
  const tls_options defaults = default_tls_options();
  ASSERT_EQ(defaults.cipher_suites.size(), 32);
  ASSERT_EQ(defaults.elliptic_curves.size(), 14);
  for (const tls_options::entry& e : defaults.cipher_suites) EXPECT_EQ(e.flag, e.enabled);
  for (const tls_options::entry& e : defaults.elliptic_curves) EXPECT_EQ(e.flag, e.enabled);
  EXPECT_EQ(testing_support::std_text(defaults.cipher_suites[12].name.ref()), "TLS_ECDHE_ECDSA_WITH_3DES_EDE_CBC_SHA");
  EXPECT_EQ(defaults.cipher_suites[12].enabled, 0);
  const tls::client::options made = tls_socket::make_client_options(defaults);
  EXPECT_EQ(made.min_version, tls::tls_1_0);
  EXPECT_EQ(made.max_version, tls::tls_1_2);
  ASSERT_EQ(made.cipher_suites.size(), 24);
  EXPECT_EQ(testing_support::std_text(tls::cipher_suite_name(made.cipher_suites[0])),
            "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384");
  EXPECT_EQ(testing_support::std_text(tls::cipher_suite_name(made.cipher_suites[23])), "TLS_RSA_WITH_AES_128_CBC_SHA");
  ASSERT_EQ(made.named_curves.size(), 7);
  EXPECT_EQ(made.named_curves[0], tls::named_curve::brainpool_p384r1);
  EXPECT_EQ(made.named_curves[6], tls::named_curve::secp224r1);
  EXPECT_EQ(made.min_rsa_modulus_bits, 1024u);
  EXPECT_EQ(made.min_dh_prime_bits, 1024u);
  EXPECT_EQ(made.dh_prime_test_rounds, 0u);
}

// Sockets built from TLS options against s_server: the defaults connect;
// a configured minimum of TLS 1.2 refuses a server that picks TLS 1.0
// with protocol_version (70); curves that the server does not share end
// the handshake.
TEST(TlsSocketPeer, TlsOptionsConfigureTheHandshake) {
  if (!tls_socket_tool_available("openssl")) GTEST_SKIP() << "openssl is not installed";
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    tls_version min;
    const char* only_curve;  // nullptr: the default list
    u32 state;
    u8 sent_alert;  // 255: none expected
  };
  const std::vector<Case> cases = {
      {"defaults", {"-curves", "P-256"}, {3, 1}, nullptr, socket_state_connected, 255},
      {"minimum 1.2 against 1.0", {"-tls1", "-cipher", "ECDHE-ECDSA-AES128-SHA:@SECLEVEL=0"}, {3, 3}, nullptr,
       socket_state_error, tls::alert_description::protocol_version},
      {"no shared curve", {"-curves", "P-256"}, {3, 1}, "secp384r1", socket_state_error, 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tls_socket_s_server server("P-256", c.extra);
    ASSERT_TRUE(server.started());
    tls_options configured = default_tls_options();
    configured.min_version = c.min;
    if (c.only_curve != nullptr) {
      for (tls_options::entry& e : configured.elliptic_curves) e.enabled = e.name == string_const_ref(c.only_curve) ? 1 : 0;
      for (tls_options::entry& e : configured.cipher_suites) {
        if (testing_support::std_text(e.name.ref()).find("ECDHE_ECDSA") == std::string::npos) e.enabled = 0;
      }
    }
    tls_socket_session session(configured, false);
    EXPECT_EQ(session.connect(server.target()), c.state);
    if (c.sent_alert != 255) {
      EXPECT_EQ(session.made->engine().sent_alert(), (tls::alert{tls::alert::fatal, c.sent_alert}));
    }
  }
}

// connect() names the server after the address: s_server answers the name
// "peer.example" with its second certificate, any other hello (a numeric
// address carries no name) with its first.
TEST(TlsSocketPeer, ServerNameComesFromTheAddress) {
  if (!tls_socket_tool_available("openssl")) GTEST_SKIP() << "openssl is not installed";
  testing_support::temp_folder named;
  ASSERT_EQ(testing_support::run_command("cd " + testing_support::shell_quote(named.path()) +
                                         " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
                                         " -days 1 -subj /CN=peer.example -keyout key.pem -out cert.pem 2>&1")
                .exit_code,
            0);
  const auto der_of = [](const std::string& path) {
    const pem::binary_data read = pem::decode(testing_support::view_of(testing_support::file_content(path)));
    return read.items.empty() ? std::string()
                              : std::string(reinterpret_cast<const char*>(read.items[0].data.data()),
                                            static_cast<std::size_t>(read.items[0].data.size()));
  };
  for (const bool by_name : {true, false}) {
    SCOPED_TRACE(by_name ? "certificate name" : "numeric address");
    tls_socket_s_server server("P-256", {"-servername", "peer.example", "-cert2", named.at("cert.pem"), "-key2",
                                         named.at("key.pem")});
    ASSERT_TRUE(server.started());
    tls_socket_session session(default_tls_options(), false);
    address target = server.target();
    if (by_name) target.certificate_name = "peer.example";
    ASSERT_EQ(session.connect(target), socket_state_connected);
    EXPECT_EQ(session.leaf, der_of(by_name ? named.at("cert.pem") : server.file("cert.pem")));
  }
}

// Calls in the wrong state and a refused connection: state 7 with the
// socket's entries (the remote address first, then the reason).
TEST(TlsSocketErrors, MisuseAndRefusedConnections) {
  {
    // Nothing listens: the wrapped socket fails while connecting.
    tls_socket_session session(default_tls_options(), false);
    address target = address::parse("127.0.0.1", 0);
    target.port = testing_support::unused_loopback_tcp_port();
    EXPECT_EQ(session.connect(target), socket_state_error);
    const std::vector<std::string> seen = tls_socket_error_texts(*session.made);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0], "ORV-SOCKET 4 Remote Address: 127.0.0.1:" + std::to_string(target.port));
  }
  {
    // start_tls() on a socket that was not built for pass-through.
    tls_socket_session session(default_tls_options(), false);
    session.made->start_tls();
    EXPECT_EQ(session.made->state(), socket_state_error);
    const std::vector<std::string> seen = tls_socket_error_texts(*session.made);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], "GENERIC 2 Remote Address: (unspecified)");
    EXPECT_EQ(seen[1], "GENERIC 2 Bad state");
  }
}

// Runs the loop until it has been idle for a moment (events of the wrapped
// socket come from the system).
void tls_socket_settle() {
  while (message_loop::wait_and_dispatch_one(100)) {
  }
}

// A pass-through socket connected to a plain loopback peer of the test,
// whose end is `peer` (non-blocking).
struct tls_socket_plain_pair {
  tls_socket_session session{default_tls_options(), true};
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int peer = -1;

  tls_socket_plain_pair() {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof local;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
      return;
    }
    address target = address::parse("127.0.0.1", 0);
    target.port = ntohs(local.sin_port);
    if (session.connect(target) != socket_state_connected) return;
    peer = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  }
  ~tls_socket_plain_pair() {
    if (peer >= 0) ::close(peer);
    ::close(listener);
  }
};

// Flow control in pass-through against a peer that reads nothing at first:
// one write takes at most 2048 bytes; once the wrapped socket stops taking
// bytes, writes take nothing and no can-write arrives; when the peer reads,
// can-write comes and every accepted byte has arrived in order.
TEST(TlsSocketFlow, WritesWaitForTheWrappedSocket) {
  tls_socket_plain_pair pair;
  ASSERT_GE(pair.peer, 0);
  tls_socket_session& session = pair.session;
  const int peer = pair.peer;
  std::vector<u8> chunk(5000);
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<u8>(i * 7);
  EXPECT_EQ(session.made->write(testing_support::bytes_of(chunk)), tls_socket::write_limit);
  std::vector<u8> sent(chunk.begin(), chunk.begin() + tls_socket::write_limit);
  // Fill the kernel's buffers until the socket holds bytes back.
  for (int i = 0; i < 100000; ++i) {
    const i32 taken = session.made->write(testing_support::bytes_of(chunk));
    if (taken == 0) break;
    sent.insert(sent.end(), chunk.begin(), chunk.begin() + taken);
  }
  ASSERT_EQ(session.made->write(testing_support::bytes_of(chunk)), 0);
  bool can_write = false;
  session.made->notify_can_write([&](int) { can_write = true; });
  tls_socket_settle();
  EXPECT_FALSE(can_write);

  std::vector<u8> arrived;
  EXPECT_TRUE(message_loop::run_until(
      [&] {
        u8 buffer[65536];
        for (ssize_t got; (got = ::recv(peer, buffer, sizeof buffer, 0)) > 0;) arrived.insert(arrived.end(), buffer, buffer + got);
        return can_write && arrived.size() >= sent.size();
      },
      60000));
  EXPECT_TRUE(arrived == sent) << arrived.size() << " of " << sent.size();
}

// A peer that sends more than the owner reads: the socket stops reading
// from the wrapped socket while 2048 bytes wait, and everything arrives in
// order as the owner reads on.
TEST(TlsSocketFlow, ReadingPausesWhileTheOwnerDoesNotRead) {
  tls_socket_plain_pair pair;
  ASSERT_GE(pair.peer, 0);
  std::vector<u8> sent;
  u8 chunk[65536];
  // Rounds of sending until the kernel's buffers are full, the loop
  // running in between, until a round finds them still full.
  for (int round = 0; round < 8; ++round) {
    const std::size_t before = sent.size();
    for (;;) {
      for (std::size_t j = 0; j < sizeof chunk; ++j) chunk[j] = static_cast<u8>((sent.size() + j) * 13 + 1);
      const ssize_t put = ::send(pair.peer, chunk, sizeof chunk, MSG_NOSIGNAL);
      if (put <= 0) break;
      sent.insert(sent.end(), chunk, chunk + put);
    }
    tls_socket_settle();
    if (round > 0 && sent.size() - before <= static_cast<std::size_t>(tls_socket::read_limit)) break;
  }
  ASSERT_GT(sent.size(), 4u * tls_socket::read_limit);
  std::vector<u8> got(sent.size());
  const i32 first = pair.session.made->read(array_ref<u8>(got.data(), static_cast<i32>(got.size())));
  EXPECT_GT(first, 0);
  EXPECT_LE(first, 2 * tls_socket::read_limit);
  std::size_t have = static_cast<std::size_t>(first);
  EXPECT_TRUE(message_loop::run_until(
      [&] {
        for (i32 n; have < got.size() &&
                    (n = pair.session.made->read(array_ref<u8>(got.data() + have, static_cast<i32>(got.size() - have)))) > 0;) {
          have += static_cast<std::size_t>(n);
        }
        return have == sent.size();
      },
      60000));
  EXPECT_TRUE(got == sent);
}

// STARTTLS: the socket starts in pass-through; a plain greeting and a
// plain request cross unchanged, then start_tls() runs the handshake on the
// same connection against libssl in a thread of the test, data flows
// protected both ways and close_notify ends it cleanly.
TEST(TlsSocketStartTls, PlainExchangeThenTlsOnTheSameConnection) {
  testing_support::openssl_identity identity("starttls.example");
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  ASSERT_EQ(SSL_CTX_use_certificate(context, identity.certificate), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey(context, identity.key), 1);
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof local;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&local), &length), 0);

  // The server: blocking calls, each bounded by a receive timeout.
  std::string server_heard;
  std::string server_failure;
  std::thread peer([&] {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return void(server_failure = "accept");
    timeval limit{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const auto say = [fd](const std::string& text) { (void)!::send(fd, text.data(), text.size(), MSG_NOSIGNAL); };
    say("220 ready\r\n");
    char c = 0;
    while (server_heard.find("\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) server_heard.push_back(c);
    say("220 go ahead\r\n");
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      server_failure = "handshake";
    } else {
      char buffer[64];
      std::string request;
      for (int got; request.size() < 4 && (got = SSL_read(ssl, buffer, sizeof buffer)) > 0;) request.append(buffer, got);
      server_heard += request;
      SSL_write(ssl, "pong", 4);
      if (SSL_read(ssl, buffer, sizeof buffer) > 0) server_failure = "data after ping";
      if (SSL_get_error(ssl, 0) != SSL_ERROR_ZERO_RETURN && SSL_get_shutdown(ssl) == 0) server_failure = "no close_notify";
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(fd);
  });

  {
    tls_socket_session session(default_tls_options(), true);
    address target = address::parse("127.0.0.1", 0);
    target.port = ntohs(local.sin_port);
    ASSERT_EQ(session.connect(target), socket_state_connected);
    EXPECT_TRUE(session.read_until([&] { return session.received == "220 ready\r\n" || session.ended(); }));
    ASSERT_EQ(session.made->write(testing_support::bytes_of("STARTTLS\r\n")), 10);
    session.received.clear();
    EXPECT_TRUE(session.read_until([&] { return session.received == "220 go ahead\r\n" || session.ended(); }));
    EXPECT_EQ(session.made->engine().negotiated_suite(), tls::cipher_suite{});

    session.made->start_tls();
    EXPECT_EQ(session.made->state(), socket_state_connecting);
    EXPECT_EQ(session.made->write(testing_support::bytes_of("early")), 0);
    EXPECT_TRUE(message_loop::run_until([&] { return session.made->state() != socket_state_connecting; }, 60000));
    ASSERT_EQ(session.made->state(), socket_state_connected);
    EXPECT_EQ(session.made->engine().version(), tls::tls_1_2);
    session.received.clear();
    ASSERT_EQ(session.made->write(testing_support::bytes_of("ping")), 4);
    EXPECT_TRUE(session.read_until([&] { return session.received.size() >= 4 || session.ended(); }));
    EXPECT_EQ(session.received, "pong");
    session.made->finish_write();
    EXPECT_TRUE(session.read_until([&] { return session.ended(); }));
    EXPECT_EQ(session.made->state(), socket_state_disconnected);
  }
  peer.join();
  ::close(listener);
  SSL_CTX_free(context);
  EXPECT_EQ(server_failure, "");
  EXPECT_EQ(server_heard, "STARTTLS\r\nping");
}

}  // namespace
}  // namespace orv::network
