// The HTTP response head parser on a typical head of a web-service answer
// (status line and twelve headers, about 500 bytes), fed whole.
// peer: http-parser 2.9 (http_parser_execute on a response parser), its
// header callbacks copying each name and value into strings as ours does.
#include <benchmark/benchmark.h>
#include <http_parser.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "orv_http_response_parser.h"

namespace {

using namespace orv;

// Times two parsers on the same response head, which each iteration hands over in one call. Both
// benchmarks check the outcome once, after the loop, so the headers they count are those of the
// last iteration. The http-parser side gathers its result through callbacks that find their
// peer_head in the parser's data pointer.
const std::string kHead =
    "HTTP/1.1 200 OK\r\n"
    "Server: nginx/1.22.1\r\n"
    "Date: Thu, 17 Dec 2026 16:50:00 GMT\r\n"
    "Content-Type: application/json; charset=utf-8\r\n"
    "Content-Length: 1234\r\n"
    "Connection: keep-alive\r\n"
    "Cache-Control: no-cache, no-store, must-revalidate\r\n"
    "Set-Cookie: session=4f1c2a9be0d34c7f8a11; Path=/; Secure; HttpOnly\r\n"
    "Set-Cookie: lang=en; Path=/; Max-Age=31536000\r\n"
    "ETag: \"5f9c1d2e-4d2\"\r\n"
    "Vary: Accept-Encoding\r\n"
    "X-Request-Id: 0b7e6c1e-2a1d-4c55-9d2b-7f1c0c3a9e11\r\n"
    "Strict-Transport-Security: max-age=63072000\r\n"
    "\r\n";
// The two Set-Cookie lines count separately: a parser that merged them would end with 11 headers
// and fail the check. Change this number together with kHead.
constexpr int kHeaderCount = 12;

void BM_ResponseHead_Ours(benchmark::State& state) {
  const array_const_ref<u8> head(reinterpret_cast<const u8*>(kHead.data()), static_cast<i32>(kHead.size()));
  network::http::response_parser parser;
  for (auto _ : state) {
    // One parser serves the whole run, so it has to drop the finished head of the previous
    // iteration before it takes the next.
    parser.reset();
    const bool parsed = parser.feed(head);
    benchmark::DoNotOptimize(parsed);
  }
  if (parser.state() != network::http::response_parser::complete ||
      parser.response().headers.size() != kHeaderCount) {
    state.SkipWithError("wrong result");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kHead.size()));
}
BENCHMARK(BM_ResponseHead_Ours);

struct peer_head {
  std::vector<std::pair<std::string, std::string>> headers;
  std::string status;
  bool complete = false;
};

int peer_on_status(http_parser* p, const char* at, size_t n) {
  static_cast<peer_head*>(p->data)->status.append(at, n);
  return 0;
}
int peer_on_field(http_parser* p, const char* at, size_t n) {
  auto& headers = static_cast<peer_head*>(p->data)->headers;
  // http-parser may hand over a name in pieces. An empty value in the last pair means its name is
  // still growing; a filled one means a new header starts, as when "Date" follows the value of
  // "Server". This relies on each header in kHead having a value.
  if (headers.empty() || !headers.back().second.empty()) headers.emplace_back();
  headers.back().first.append(at, n);
  return 0;
}
int peer_on_value(http_parser* p, const char* at, size_t n) {
  static_cast<peer_head*>(p->data)->headers.back().second.append(at, n);
  return 0;
}
// kHead promises 1234 body bytes that never come, so the end of the headers marks completion here.
int peer_on_headers_complete(http_parser* p) {
  static_cast<peer_head*>(p->data)->complete = true;
  return 1;  // no body follows in this buffer
}

void BM_ResponseHead_HttpParser(benchmark::State& state) {
  http_parser_settings settings;
  http_parser_settings_init(&settings);
  settings.on_status = peer_on_status;
  settings.on_header_field = peer_on_field;
  settings.on_header_value = peer_on_value;
  settings.on_headers_complete = peer_on_headers_complete;
  peer_head result;
  for (auto _ : state) {
    // The peer_head outlives the iteration; without clearing, a second pass would leave 24
    // headers.
    result.headers.clear();
    result.status.clear();
    result.complete = false;
    http_parser parser;
    http_parser_init(&parser, HTTP_RESPONSE);
    parser.data = &result;
    const size_t used = http_parser_execute(&parser, &settings, kHead.data(), kHead.size());
    benchmark::DoNotOptimize(used);
  }
  if (!result.complete || result.headers.size() != kHeaderCount) state.SkipWithError("wrong result");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kHead.size()));
}
BENCHMARK(BM_ResponseHead_HttpParser);

}  // namespace
