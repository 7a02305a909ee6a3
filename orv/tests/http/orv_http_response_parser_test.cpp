// The response head parser: good heads fed in two pieces at every split
// point give the same message; ill-formed and hostile heads fail (long
// lines, too many lines, names that are not tokens, bad framing headers,
// differing Content-Lengths); obs-fold joins; several challenges split.
#include <gtest/gtest.h>

#include <string>

#include "orv_http_response_parser.h"
#include "orv_test_support.h"

namespace orv::network::http {
namespace {

using testing_support::bytes_of;
using testing_support::std_text;

// The parsed head as one text: "version|code|reason" then "|name=value" per
// header.
std::string parser_text(const message& m) {
  std::string text = std_text(m.version()) + "|" + std_text(m.status_code()) + "|" + std_text(m.reason());
  for (const header& h : m.headers) text += "|" + std_text(h.name) + "=" + std_text(h.value);
  return text;
}

struct parser_head_case {
  const char* head;
  const char* parsed;
};

const parser_head_case kParserGoodHeads[] = {
    {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A:  spaced value \t\r\n\r\n",
     "HTTP/1.1|200|OK|Content-Length=5|X-A=spaced value"},
    // A status line that ends after the code, and LF-only line ends.
    {"HTTP/1.1 204\r\n\r\n", "HTTP/1.1|204|"},
    {"HTTP/1.0 404 Not Found\nServer: x\n\n", "HTTP/1.0|404|Not Found|Server=x"},
    // obs-fold: the continuation joins the value with one space.
    {"HTTP/1.1 200 OK\r\nX-Long: first\r\n  second\r\n\tthird\r\nB: 1\r\n\r\n",
     "HTTP/1.1|200|OK|X-Long=first second third|B=1"},
    // Several challenges become pairs of their own, in value order; a single
    // challenge stays whole.
    {"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"n\", Basic realm=\"r\"\r\n\r\n",
     "HTTP/1.1|401|Unauthorized|WWW-Authenticate=Digest realm=\"r\", nonce=\"n\"|WWW-Authenticate=Basic realm=\"r\""},
    {"HTTP/1.1 401 X\r\nwww-authenticate: Basic realm=\"a b\"\r\n\r\n",
     "HTTP/1.1|401|X|www-authenticate=Basic realm=\"a b\""},
    // Chunked in capitals; identity with a "+" length; equal duplicates.
    {"HTTP/1.1 200 OK\r\nTransfer-Encoding: CHUNKED\r\n\r\n", "HTTP/1.1|200|OK|Transfer-Encoding=CHUNKED"},
    {"HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\nContent-Length: +4294967295\r\n\r\n",
     "HTTP/1.1|200|OK|Transfer-Encoding=identity|Content-Length=+4294967295"},
    {"HTTP/1.1 200 OK\r\nContent-Length: 7\r\ncontent-length: 7\r\n\r\n",
     "HTTP/1.1|200|OK|Content-Length=7|content-length=7"},
};

TEST(HttpResponseParser, GoodHeadsAtEverySplitPoint) {
  for (const parser_head_case& c : kParserGoodHeads) {
    const std::string head = c.head;
    for (size_t split = 0; split <= head.size(); ++split) {
      SCOPED_TRACE(testing::Message() << c.head << " split at " << split);
      response_parser parser;
      ASSERT_TRUE(parser.feed(bytes_of(head.substr(0, split))));
      EXPECT_EQ(parser.head_complete(), split == head.size());
      ASSERT_TRUE(parser.feed(bytes_of(head.substr(split))));
      ASSERT_TRUE(parser.head_complete());
      EXPECT_EQ(parser.state(), response_parser::complete);
      EXPECT_EQ(parser_text(parser.response()), c.parsed);
    }
  }
}

TEST(HttpResponseParser, ConsumeStopsAtTheEndOfTheHeadAndResetReuses) {
  response_parser parser;
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n";
  EXPECT_EQ(parser.consume(bytes_of(head + "abc")), static_cast<i32>(head.size()));
  EXPECT_EQ(parser.consume(bytes_of("more")), 0);
  parser.reset();
  EXPECT_FALSE(parser.head_complete());
  EXPECT_TRUE(parser.response().headers.empty());
  EXPECT_EQ(parser.consume(bytes_of("HTTP/1.1 304 Not Modified\r\n\r\n")), 29);
  EXPECT_EQ(parser_text(parser.response()), "HTTP/1.1|304|Not Modified");
}

TEST(HttpResponseParser, IllFormedHeadsFailAndStayFailed) {
  const char* bad[] = {
      "HTTP/1.1 2x0 OK\r\n\r\n",                               // letter in the code
      " HTTP/1.1 200 OK\r\n\r\n",                              // space before the version
      "HTTP/1.1 200 OK\rX\n\r\n",                              // CR without LF
      "HTTP/1.1 200 OK\r\nNo colon here\r\n\r\n",              // not a token (space)
      "HTTP/1.1 200 OK\r\nName : v\r\n\r\n",                   // space before the colon
      "HTTP/1.1 200 OK\r\nA\r\nB: v\r\n\r\n",                  // name over a line end
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n",    // unsupported coding
      "HTTP/1.1 200 OK\r\nContent-Length: 12a\r\n\r\n",         // letter after digits
      "HTTP/1.1 200 OK\r\nContent-Length: 4294967296\r\n\r\n",  // above 2^32 - 1
      "HTTP/1.1 200 OK\r\nContent-Length: \r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",  // differing
      "HTTP/1.1 200 OK\r\n\rX",                                 // bad empty line
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    const std::string head(text);
    response_parser parser;
    EXPECT_FALSE(parser.feed(bytes_of(head)));
    EXPECT_EQ(parser.state(), response_parser::failed);
    EXPECT_FALSE(parser.feed(bytes_of("HTTP/1.1 200 OK\r\n\r\n")));
    EXPECT_EQ(parser.consume(bytes_of("x")), -1);
  }
  // NUL in a value (a C string would stop at it).
  response_parser parser;
  const std::string with_nul = testing_support::bytes("HTTP/1.1 200 OK\r\nX: a\0b\r\n\r\n");
  EXPECT_FALSE(parser.feed(bytes_of(with_nul)));
}

TEST(HttpResponseParser, HostileHeadsHitTheLimits) {
  // One endless header line: refused once the head passes 64 KiB, long
  // before it ends.
  response_parser long_line;
  const std::string start = "HTTP/1.1 200 OK\r\nX-Long: ";
  ASSERT_TRUE(long_line.feed(bytes_of(start)));
  const std::string block(4096, 'a');
  i32 fed = static_cast<i32>(start.size());
  while (long_line.feed(bytes_of(block))) {
    fed += 4096;
    ASSERT_LE(fed, response_parser::max_head_bytes);
  }
  EXPECT_EQ(long_line.state(), response_parser::failed);

  // Header lines: 100 pass, 101 fail.
  for (const i32 lines : {response_parser::max_header_lines, response_parser::max_header_lines + 1}) {
    std::string head = "HTTP/1.1 200 OK\r\n";
    for (i32 i = 0; i < lines; ++i) head += "X-" + std::to_string(i) + ": v\r\n";
    head += "\r\n";
    response_parser parser;
    EXPECT_EQ(parser.feed(bytes_of(head)), lines <= response_parser::max_header_lines) << lines;
  }
}

}  // namespace
}  // namespace orv::network::http
