// Fuzzes what a server sends in "WWW-Authenticate": the challenge split, the
// Basic and Digest parameter parsers, and the authenticators taking the
// result. Properties: every split challenge is non-empty and no longer than
// the input; a value quoted by quote_if_needed reads back whole through the
// parser and unquotes to the original.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "orv_http_authenticator.h"

using namespace orv;
using namespace orv::network::http::auth;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const string_const_ref input(reinterpret_cast<const char*>(data), static_cast<i32>(size));
  array<string> challenges;
  split_challenges(input, challenges);
  for (const string& challenge : challenges) {
    if (challenge.empty() || challenge.size() > input.size()) std::abort();
    digest::authenticator digest_auth({"", "u", "p", ""});
    if (digest_auth.challenge_header(digest::header::authenticate_string(challenge))) {
      digest::header::authorization_string answer;
      digest_auth.authorize(answer, "GET", "/", {});
    }
    basic::authenticator basic_auth({"", "u", "p", ""});
    (void)basic_auth.challenge_header(basic::header::authenticate_string(challenge), transport::encrypted);
  }

  string value(input);
  string original(input);
  if (quote_if_needed(value)) {
    string parsed;
    auth_param table[] = {{"realm", &parsed}};
    parse_auth_params(table, 1, "Digest", string("Digest realm=") + value.ref() + string_const_ref(",nonce=n"));
    // The parser trims white space around a value, so only whole values
    // without it at the ends are compared.
    if (!value.empty() && parsed.ref() != value.ref()) std::abort();
    const bool was_quoted = value.ref() == original.ref();
    unquote(value);
    if (!was_quoted && value.ref() != original.ref()) std::abort();
  }
  return 0;
}
