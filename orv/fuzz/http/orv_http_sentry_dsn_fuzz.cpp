// Fuzzes the error-report DSN parser (the "sentryDsn" setting as typed).
// Properties: a refused DSN leaves the options untouched; an accepted one has
// non-empty key, host and project, never a secret containing "@", and gives
// an https store URL ending in "/api/<project>/store/".
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "orv_http_error_report_client.h"

using namespace orv;
using orv::network::sentry_client;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const string_const_ref input(reinterpret_cast<const char*>(data), static_cast<i32>(size));
  sentry_client::options chosen;
  chosen.host = "unchanged";
  if (!sentry_client::parse_dsn(chosen, input)) {
    if (chosen.host.ref() != string_const_ref("unchanged") || !chosen.public_key.empty()) std::abort();
    return 0;
  }
  if (chosen.public_key.empty() || chosen.host.empty() || chosen.project.empty()) std::abort();
  if (chosen.secret_key.ref().find_ignore_case("@") < chosen.secret_key.size()) std::abort();
  const string url = sentry_client::store_url_of(chosen);
  string tail("/api/");
  tail.append(chosen.project).append("/store/");
  if (url.size() < 8 + tail.size() || url.ref().sub(0, 8) != string_const_ref("https://") ||
      url.ref().sub(url.size() - tail.size()) != tail.ref()) {
    std::abort();
  }
  return 0;
}
