// The HTTP client's follow-up against nginx on loopback: its auth_basic
// (an htpasswd file made with `openssl passwd -apr1`) answered over plain
// http only when the mask allows it and over https by default, a wrong
// password ending in the second "401", and an https-to-http redirect
// refused unless the option allows it.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "orv_http_client.h"
#include "orv_http_client_fixture.h"
#include "orv_test_nginx.h"
#include "orv_test_ports.h"
#include "orv_test_support.h"

namespace orv::network::http {
namespace {

using http_testing::error_text;
using http_testing::text_of_bytes;
using testing_support::std_text;

// The apr1 hash of `password` by the openssl command line; empty on failure.
std::string follow_nginx_apr1(const std::string& password) {
  std::FILE* pipe = ::popen(("openssl passwd -apr1 '" + password + "'").c_str(), "r");
  if (pipe == nullptr) return {};
  std::string out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  ::pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

class HttpFollowUpNginx : public http_testing::HttpExchangeTest {
 protected:
  void start_nginx() {
    ASSERT_EQ(::system(("mkdir -p " + folder_.at("www/private") + " " + folder_.at("pki")).c_str()), 0);
    ASSERT_TRUE(testing_support::make_test_pki(folder_.at("pki"), "good.test")) << "openssl failed";
    const std::string hash = follow_nginx_apr1("open sesame");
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

TEST_F(HttpFollowUpNginx, AnswersAuthBasicWhereTheMaskAllows) {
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

TEST_F(HttpFollowUpNginx, RefusesAnHttpsToHttpRedirectUnlessAllowed) {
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

}  // namespace
}  // namespace orv::network::http
