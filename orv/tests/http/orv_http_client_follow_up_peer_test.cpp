// The HTTP client's follow-up against real servers on loopback. nginx: its
// auth_basic (an htpasswd file made with `openssl passwd -apr1`) answered
// over plain http only when the mask allows it and over https by default,
// a wrong password ending in the second "401", and an https-to-http
// redirect refused unless the option allows it. apache2: mod_auth_digest
// (MD5, qop=auth) accepts the client's Digest answers on a kept connection.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "orv_http_client.h"
#include "orv_http_client_fixture.h"
#include "orv_test_nginx.h"
#include "orv_test_ports.h"
#include "orv_test_process.h"
#include "orv_test_support.h"

namespace orv::network::http {
namespace {

using http_testing::error_text;
using http_testing::text_of_bytes;
using testing_support::std_text;

// The output of a shell command, without its final line breaks.
std::string follow_peer_output(const std::string& command) {
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  ::pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

class HttpFollowUpPeer : public http_testing::HttpExchangeTest {
 protected:
  void start_nginx() {
    ASSERT_EQ(::system(("mkdir -p " + folder_.at("www/private") + " " + folder_.at("pki")).c_str()), 0);
    ASSERT_TRUE(testing_support::make_test_pki(folder_.at("pki"), "good.test")) << "openssl failed";
    const std::string hash = follow_peer_output("openssl passwd -apr1 'open sesame'");
    ASSERT_EQ(hash.rfind("$apr1$", 0), 0u) << hash;
    testing_support::write_peer_file(folder_.at("users"), "Aladdin:" + hash + "\n");
    testing_support::write_peer_file(folder_.at("www/private/in.txt"), "inside\n");
    testing_support::write_peer_file(folder_.at("www/plain.txt"), "plain\n");
    testing_support::write_peer_file(folder_.at("hosts"), "127.0.0.1 good.test\n");
    port_ = testing_support::unused_loopback_tcp_port();
    tls_port_ = testing_support::unused_loopback_tcp_port();
    const std::string locations = "    location /private/ {\n      auth_basic \"orv follow-up\";\n"
                                  "      auth_basic_user_file " + folder_.at("users") + ";\n    }\n"
                                  "    location = /down {\n      return 302 http://127.0.0.1:" + std::to_string(port_) +
                                  "/plain.txt;\n    }\n";
    nginx_ = std::make_unique<testing_support::nginx_peer>(folder_.path(), folder_.at("www"), port_, tls_port_,
                                                           folder_.at("pki/chain.pem"), folder_.at("pki/leaf.key"),
                                                           locations);
    ASSERT_TRUE(nginx_->answering()) << "nginx did not answer";
  }

  // A communicator that trusts the test CA.
  std::unique_ptr<platform::communicator2> trusting_comm() {
    platform::communicator2::settings chosen = settings();
    chosen.trust_bundle_path = testing_support::view_of(folder_.at("pki/root.pem"));
    return std::make_unique<platform::communicator2>(std::move(chosen));
  }

  u16 port_ = 0;
  u16 tls_port_ = 0;
  std::unique_ptr<testing_support::nginx_peer> nginx_;
};

TEST_F(HttpFollowUpPeer, AnswersAuthBasicWhereTheMaskAllows) {
  ORV_REQUIRE_TOOL("nginx");
  ORV_REQUIRE_TOOL("openssl");
  start_nginx();
  const std::unique_ptr<platform::communicator2> tls_comm = trusting_comm();
  struct basic_case {
    const char* scheme;
    u32 mask;
    const char* password;
    const char* status;
  };
  const basic_case cases[] = {
      {"http", 7, "open sesame", "200"},
      {"http", client_credentials::default_schemes, "open sesame", "401"},  // Basic refused over plain http
      {"https", client_credentials::default_schemes, "open sesame", "200"},
      {"http", 7, "open sesam", "401"},  // the second 401 ends the retry
  };
  for (const basic_case& each : cases) {
    SCOPED_TRACE(std::string(each.scheme) + " " + std::to_string(each.mask) + " " + each.password);
    client_options options = quiet_options();
    options.credentials.user = "Aladdin";
    options.credentials.password = each.password;
    options.credentials.auth_schemes = each.mask;
    const bool tls = std::string(each.scheme) == "https";
    client web(tls ? *tls_comm : comm_, options, "Test");
    const std::string url = tls ? "https://good.test:" + std::to_string(tls_port_) + "/private/in.txt"
                                : "http://127.0.0.1:" + std::to_string(port_) + "/private/in.txt";
    ASSERT_TRUE(run(web, "GET", url));
    ASSERT_EQ(web.state(), client::done) << error_text(web);
    EXPECT_EQ(std_text(web.status_code()), each.status);
    if (std::string(each.status) == "200") {
      EXPECT_EQ(text_of_bytes(web.body()), "inside\n");
    }
  }
}

TEST_F(HttpFollowUpPeer, RefusesAnHttpsToHttpRedirectUnlessAllowed) {
  ORV_REQUIRE_TOOL("nginx");
  ORV_REQUIRE_TOOL("openssl");
  start_nginx();
  const std::unique_ptr<platform::communicator2> tls_comm = trusting_comm();
  for (const u8 allowed : {u8{0}, u8{1}}) {
    SCOPED_TRACE(allowed);
    client_options options = quiet_options();
    options.max_redirects = 3;
    options.allow_https_to_http_redirect = allowed;
    client web(*tls_comm, options, "Test");
    ASSERT_TRUE(run(web, "GET", "https://good.test:" + std::to_string(tls_port_) + "/down"));
    ASSERT_EQ(web.state(), client::done) << error_text(web);
    if (allowed == 0) {
      EXPECT_EQ(std_text(web.status_code()), "302");
      EXPECT_EQ(std_text(web.url().scheme), "https");
    } else {
      EXPECT_EQ(std_text(web.status_code()), "200");
      EXPECT_EQ(text_of_bytes(web.body()), "plain\n");
      EXPECT_EQ(std_text(web.url().scheme), "http");
    }
  }
}

TEST_F(HttpFollowUpPeer, Apache2DigestAcceptsTheAnswers) {
  ORV_REQUIRE_TOOL("apache2");
  ORV_REQUIRE_TOOL("openssl");
  const std::string modules = "/usr/lib/apache2/modules/";
  ASSERT_EQ(::system(("mkdir -p " + folder_.at("www/private")).c_str()), 0);
  // Run as root, apache2 serves as www-data: the files must be readable.
  ASSERT_EQ(::chmod(folder_.path().c_str(), 0755), 0);
  testing_support::write_peer_file(folder_.at("www/private/in.txt"), "inside\n");
  testing_support::write_peer_file(folder_.at("www/private/two.txt"), "second\n");
  // htdigest's line: user, realm, and MD5 of "user:realm:password".
  const std::string ha1 =
      follow_peer_output("printf '%s' 'Mufasa:orv digest:Circle Of Life' | openssl md5 -r | cut -d' ' -f1");
  ASSERT_EQ(ha1.size(), 32u) << ha1;
  testing_support::write_peer_file(folder_.at("users"), "Mufasa:orv digest:" + ha1 + "\n");
  const u16 port = testing_support::unused_loopback_tcp_port();
  std::string conf = "ServerRoot " + folder_.path() + "\nServerName 127.0.0.1\nListen 127.0.0.1:" +
                     std::to_string(port) + "\nPidFile " + folder_.at("apache.pid") + "\nDefaultRuntimeDir " +
                     folder_.path() + "\nErrorLog " + folder_.at("error.log") + "\n";
  for (const char* module : {"mpm_event", "authz_core", "authz_user", "authn_core", "authn_file", "auth_digest"}) {
    conf += std::string("LoadModule ") + module + "_module " + modules + "mod_" + module + ".so\n";
  }
  if (::getuid() == 0) conf += "User www-data\nGroup www-data\n";
  conf += "DocumentRoot " + folder_.at("www") + "\n<Location /private/>\n  AuthType Digest\n"
          "  AuthName \"orv digest\"\n  AuthDigestProvider file\n  AuthUserFile " + folder_.at("users") +
          "\n  Require valid-user\n</Location>\n";
  testing_support::write_peer_file(folder_.at("apache.conf"), conf);
  testing_support::spawned_tool apache({"apache2", "-X", "-f", folder_.at("apache.conf")}, folder_.at("apache.out"));
  ASSERT_TRUE(apache.started());
  ASSERT_TRUE(testing_support::loopback_tcp_answering(port)) << "apache2 did not answer";

  client_options options = quiet_options();
  options.credentials.user = "Mufasa";
  options.credentials.password = "Circle Of Life";
  client web(comm_, options, "Test");
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/private/";
  ASSERT_TRUE(run(web, "GET", base + "in.txt"));
  ASSERT_EQ(web.state(), client::done) << error_text(web);
  EXPECT_EQ(std_text(web.status_code()), "200");
  EXPECT_EQ(text_of_bytes(web.body()), "inside\n");

  options.credentials.password = "Circle of Life";
  client wrong(comm_, options, "Test");
  ASSERT_TRUE(run(wrong, "GET", base + "two.txt"));
  ASSERT_EQ(wrong.state(), client::done) << error_text(wrong);
  EXPECT_EQ(std_text(wrong.status_code()), "401");
  apache.stop();
}

}  // namespace
}  // namespace orv::network::http
