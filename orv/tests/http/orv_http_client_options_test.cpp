// The options' defaults that decide safety and traffic (no proxy, Basic
// refused over plain http, compression offered, caps on bodies) and the
// "HTTP" error texts.
#include <gtest/gtest.h>

#include "orv_http_client_options.h"
#include "orv_test_support.h"

namespace orv::network::http {
namespace {

using testing_support::std_text;

TEST(HttpClientOptions, DefaultsAndRequestGroupReset) {
  client_options options = client_options::with_request_defaults();
  EXPECT_TRUE(options.proxy_host.empty());
  EXPECT_EQ(options.use_system_proxy, 1);
  EXPECT_EQ(options.timeout_ms, 30000u);
  EXPECT_EQ(options.accept_compression, 1u);
  EXPECT_EQ(options.max_redirects, 0u);
  EXPECT_EQ(options.credentials.auth_schemes & client_credentials::basic_over_http, 0u);
  EXPECT_NE(options.credentials.auth_schemes & client_credentials::digest, 0u);
  EXPECT_EQ(options.max_memory_body_bytes, 64 << 20);
  EXPECT_GT(options.max_decoded_body_bytes, 0);

  options.max_redirects = 5;
  options.expect_continue = 0;
  options.credentials.user = "u";
  options.credentials.password = "p";
  options.credentials.auth_schemes = 7;
  options.timeout_ms = 1;
  options.reset_request_group();
  EXPECT_EQ(options.max_redirects, 0u);
  EXPECT_EQ(options.expect_continue, 1);
  EXPECT_TRUE(options.credentials.user.empty());
  EXPECT_TRUE(options.credentials.password.empty());
  EXPECT_EQ(options.credentials.auth_schemes, client_credentials::default_schemes);
  EXPECT_EQ(options.timeout_ms, 1u);  // the connection group stays
}

TEST(HttpClientOptions, ErrorDomainTexts) {
  const error_domain& domain = error::domain();
  EXPECT_EQ(std_text(domain.name()), "HTTP");
  const char* texts[] = {"Protocol Violation", "Ill-Formed URL", "Unsupported Transfer Encoding",
                         "Request Timed Out", "!!!"};
  for (i32 code = 0; code < 5; ++code) {
    string text;
    EXPECT_EQ(std_text(domain.code_text(text, code)), texts[code]);
  }
}

}  // namespace
}  // namespace orv::network::http
