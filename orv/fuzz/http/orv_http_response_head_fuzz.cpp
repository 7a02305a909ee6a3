// Fuzzes the response head parser with what a server sends. Properties:
// feeding the input whole, byte by byte and through consume() ends in the
// same state with the same message; consume() stops right after the head;
// a head that parsed stays within the limits and, printed again, parses
// back to the same message.
#include <cstddef>
#include <cstdint>

#include "orv_fuzz_check.h"
#include "orv_http_response_parser.h"

using namespace orv;
using namespace orv::network::http;

namespace {

bool same_message(const network::http::message& a, const network::http::message& b) {
  for (int i = 0; i < 3; ++i) {
    if (a.start_line[i].ref() != b.start_line[i].ref()) return false;
  }
  if (a.headers.size() != b.headers.size()) return false;
  for (i32 i = 0; i < a.headers.size(); ++i) {
    if (a.headers[i].name.ref() != b.headers[i].name.ref() || a.headers[i].value.ref() != b.headers[i].value.ref()) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 80000) return 0;
  const array_const_ref<u8> input(data, static_cast<i32>(size));

  response_parser whole;
  const bool whole_ok = whole.feed(input);
  response_parser bytewise;
  bool bytewise_ok = true;
  for (i32 i = 0; i < input.size() && bytewise_ok; ++i) bytewise_ok = bytewise.feed(input.sub(i, 1));
  ORV_FUZZ_CHECK(whole_ok == bytewise_ok);
  ORV_FUZZ_CHECK(whole.state() == bytewise.state());
  ORV_FUZZ_CHECK(same_message(whole.response(), bytewise.response()));

  response_parser consumer;
  const i32 taken = consumer.consume(input);
  ORV_FUZZ_CHECK(consumer.state() == whole.state());
  if (whole.state() != response_parser::complete) return 0;
  ORV_FUZZ_CHECK(taken > 0 && taken <= input.size());
  ORV_FUZZ_CHECK(taken <= response_parser::max_head_bytes);
  // Lines are limited; one "WWW-Authenticate" line may give several pairs.
  i32 lines = 0;
  for (const header& pair : whole.response().headers) {
    lines += string::equals_nocase(pair.name, "WWW-Authenticate") ? 0 : 1;
  }
  ORV_FUZZ_CHECK(lines <= response_parser::max_header_lines);
  // Nothing after the head was taken: the same prefix alone completes it.
  response_parser prefix;
  ORV_FUZZ_CHECK(prefix.consume(input.sub(0, taken)) == taken && prefix.state() == response_parser::complete);
  ORV_FUZZ_CHECK(same_message(prefix.response(), whole.response()));

  // Printed again, each challenge takes a line of its own: only heads that
  // stay within the line limit that way can parse back.
  const network::http::message& parsed = whole.response();
  if (parsed.headers.size() > response_parser::max_header_lines) return 0;
  string text;
  text.append(parsed.version()).append(" ").append(parsed.status_code()).append(" ").append(parsed.reason());
  text.append("\r\n");
  write_headers(parsed.headers, text);
  text.append("\r\n");
  response_parser again;
  ORV_FUZZ_CHECK(again.feed(array_const_ref<u8>(reinterpret_cast<const u8*>(text.data()), text.size())));
  ORV_FUZZ_CHECK(again.state() == response_parser::complete);
  ORV_FUZZ_CHECK(same_message(again.response(), parsed));
  return 0;
}
