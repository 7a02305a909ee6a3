#include "orv_http_client_options.h"

#include "orv_code_table.h"

namespace orv::network::http {
namespace {

constexpr code_text_row kHttpTexts[] = {
    {error::protocol_violation, "Protocol Violation"},
    {error::ill_formed_url, "Ill-Formed URL"},
    {error::unsupported_transfer_encoding, "Unsupported Transfer Encoding"},
    {error::request_timed_out, "Request Timed Out"},
};
constinit hidden::immortal<error::_domain> g_http_domain{"HTTP", kHttpTexts};

}  // namespace

const error_domain& error::domain() noexcept { return g_http_domain.value; }

void client_credentials::reset() {
  auth_schemes = default_schemes;
  user = string();
  password = string();
}

void client_options::reset_request_group() {
  max_redirects = 0;
  get_after_302 = 1;
  allow_https_to_http_redirect = 0;
  credentials.reset();
  expect_continue = 1;
}

}  // namespace orv::network::http
