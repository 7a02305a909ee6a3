// The HTTP client against nginx on loopback: keep-alive over several
// requests, a binary body by Content-Length, a gzip body that nginx sends
// chunked, HEAD, a sink; and HTTPS with a chain under a CA the test makes
// with openssl, where a host-name mismatch and an unknown CA are refused.
#include <gtest/gtest.h>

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

// Runs the client against a real nginx that serves two generated files over plain HTTP and TLS. A
// test calls start_nginx first: it writes the keys and files, keeps the file contents and ports in
// members and starts the server, and until then those members are empty. One test sends five
// requests through a single client and compares the bodies with the kept contents. The other makes
// a communicator for each trust setting, because the bundle path is part of its settings.
class HttpNginx : public http_testing::HttpExchangeTest {
 protected:
  // Starts nginx over folder_/www with a plain and a TLS port, the chain
  // for "good.test" from a PKI in folder_/pki.
  void start_nginx() {
    // The PKI and the two files go below these folders, so they are made first. ASSERT macros need
    // a function that returns void, so results leave through members.
    ASSERT_EQ(::system(("mkdir -p " + folder_.at("www") + " " + folder_.at("pki")).c_str()), 0);
    ASSERT_TRUE(testing_support::make_test_pki(folder_.at("pki"), "good.test")) << "openssl failed";
    std::string binary;
    // A fixed seed gives the same bytes on each run. The u32 product wraps modulo 2^32, and the
    // top byte is taken because the low bits of such a generator repeat after short periods.
    u32 seed = 12345;
    for (int i = 0; i < 1 << 20; ++i) {
      seed = seed * 1664525u + 1013904223u;
      binary.push_back(static_cast<char>(seed >> 24));
    }
    std::string text;
    // Stops at the first line that brings the text to 200000 bytes or more. The lines are nearly
    // alike, so gzip has much to shrink.
    for (int line = 0; text.size() < 200000; ++line) text += "line " + std::to_string(line) + " of the text body\n";
    testing_support::write_peer_file(folder_.at("www/big.bin"), binary);
    testing_support::write_peer_file(folder_.at("www/text.txt"), text);
    binary_ = binary;
    text_ = text;
    port_ = testing_support::unused_loopback_tcp_port();
    tls_port_ = testing_support::unused_loopback_tcp_port();
    nginx_ = std::make_unique<testing_support::nginx_peer>(folder_.path(), folder_.at("www"), port_, tls_port_,
                                                           folder_.at("pki/chain.pem"), folder_.at("pki/leaf.key"));
    ASSERT_TRUE(nginx_->answering()) << "nginx did not answer";
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  std::string binary_;
  std::string text_;
  u16 port_ = 0;
  u16 tls_port_ = 0;
  // Null until start_nginx has run. As a member of the derived class it is destroyed before the
  // inherited folder_ that holds its files.
  std::unique_ptr<testing_support::nginx_peer> nginx_;
};

std::string nginx_header(const client& web, const char* name) {
  const i32 at = find_header(web.response_headers(), name);
  return at < web.response_headers().size() ? std_text(web.response_headers()[at].value) : "(none)";
}

TEST_F(HttpNginx, KeepsAliveAndDecodesEveryFraming) {
  ORV_REQUIRE_TOOL("nginx");
  ORV_REQUIRE_TOOL("openssl");
  start_nginx();
  client_options options = quiet_options();
  int connects = 0;
  options.callbacks.connecting_callback = [&connects](const string&, u16) { ++connects; };
  std::pair<i64, i64> progress{0, 0};
  // Keeps the latest report only, so after the run it holds the final pair.
  options.callbacks.download_progress = [&progress](i64 received, i64 total) { progress = {received, total}; };
  client web(comm_, options, "Test");

  ASSERT_TRUE(run(web, "GET", url("/big.bin")));
  ASSERT_EQ(web.state(), client::done) << error_text(web);
  EXPECT_EQ(nginx_header(web, "Content-Length"), std::to_string(binary_.size()));
  EXPECT_TRUE(text_of_bytes(web.body()) == binary_);
  const i64 size = static_cast<i64>(binary_.size());
  EXPECT_EQ(progress, std::make_pair(size, size));

  ASSERT_TRUE(run(web, "GET", url("/text.txt")));
  ASSERT_EQ(web.state(), client::done) << error_text(web);
  EXPECT_EQ(nginx_header(web, "Content-Encoding"), "gzip");
  // nginx compresses while it sends and cannot know the length when the head goes out, hence
  // chunks. The client must undo the chunks first and the gzip second.
  EXPECT_EQ(nginx_header(web, "Transfer-Encoding"), "chunked");
  EXPECT_TRUE(text_of_bytes(web.body()) == text_);

  ASSERT_TRUE(run(web, "HEAD", url("/big.bin")));
  ASSERT_EQ(web.state(), client::done) << error_text(web);
  // The head of a HEAD answer may give the file's length, but no body bytes follow. A client that
  // waited for them would stall here.
  EXPECT_EQ(web.body().size(), 0);

  std::string streamed;
  response_body into_sink;
  into_sink.sink = make_auto<http_testing::recording_sink>(streamed);
  ASSERT_TRUE(run(web, "GET", url("/big.bin"), {}, {}, std::move(into_sink)));
  ASSERT_EQ(web.state(), client::done) << error_text(web);
  EXPECT_TRUE(streamed == binary_);

  ASSERT_TRUE(run(web, "GET", url("/missing")));
  // A 404 is a complete exchange, so the state is done and not failed.
  ASSERT_EQ(web.state(), client::done) << error_text(web);
  EXPECT_EQ(std_text(web.status_code()), "404");
  EXPECT_EQ(connects, 1);  // one kept connection for all five
}

TEST_F(HttpNginx, VerifiesTheServerChainAndItsName) {
  ORV_REQUIRE_TOOL("nginx");
  ORV_REQUIRE_TOOL("openssl");
  start_nginx();
  // The second PKI uses the same host name, so in the last case the CA is the only difference.
  ASSERT_EQ(::system(("mkdir -p " + folder_.at("other")).c_str()), 0);
  ASSERT_TRUE(testing_support::make_test_pki(folder_.at("other"), "good.test"));
  testing_support::write_peer_file(folder_.at("hosts"), "127.0.0.1 good.test\n");
  struct trust_case {
    const char* host;
    const char* bundle;  // under folder_
    bool accepted;
  };
  const trust_case cases[] = {
      {"good.test", "pki/root.pem", true},
      {"127.0.0.1", "pki/root.pem", false},     // the certificate names good.test only
      {"good.test", "other/root.pem", false},   // a chain under an unknown CA
  };
  for (const trust_case& each : cases) {
    SCOPED_TRACE(std::string(each.host) + " " + each.bundle);
    platform::communicator2::settings chosen = settings();
    chosen.trust_bundle_path = testing_support::view_of(folder_.at(each.bundle));
    // Each case gets its own communicator, so no trust setting carries over. It is declared before
    // the client that uses it and so outlives it.
    platform::communicator2 tls_comm(std::move(chosen));
    client web(tls_comm, quiet_options(), "Test");
    ASSERT_TRUE(run(web, "GET", "https://" + std::string(each.host) + ":" + std::to_string(tls_port_) + "/text.txt"));
    if (each.accepted) {
      ASSERT_EQ(web.state(), client::done) << error_text(web);
      EXPECT_TRUE(text_of_bytes(web.body()) == text_);
    } else {
      EXPECT_EQ(web.state(), client::failed);
      EXPECT_EQ(web.body().size(), 0);
      // Both refusals give this same text, so the check does not tell a wrong name from an unknown
      // CA.
      EXPECT_NE(error_text(web).find("Bad Server Certificate"), std::string::npos) << error_text(web);
    }
  }
}

}  // namespace
}  // namespace orv::network::http
