// The header list: case-insensitive search from a start index, merging into
// the first pair of a name only, the wire text, the log text with every
// credential and cookie masked, and the printed message.
#include <gtest/gtest.h>

#include <string>

#include "orv_http_header_list.h"
#include "orv_http_message.h"
#include "orv_test_support.h"

namespace orv::network::http {
namespace {

using testing_support::std_text;

// Compares the header list functions with exact text. Lists are built in the order given, repeated
// names included, and the wire output goes through one helper that runs the string and the byte
// writer side by side. The log writer is called directly with one header at a time, and the last
// test goes one level up to a whole message. The tests share no state.
header_list header_list_of(std::initializer_list<std::pair<const char*, const char*>> pairs) {
  header_list list;
  for (const auto& [name, value] : pairs) list.push_back(header{name, value});
  return list;
}

// Writes the list once as a string and once as bytes, so a wire comparison in the merge test also
// checks that both overloads agree.
std::string header_list_wire_text(const header_list& list, string_const_ref separator = "\r\n") {
  string text;
  write_headers(list, text, separator);
  array<u8> bytes;
  write_headers(list, bytes, separator);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), static_cast<size_t>(bytes.size())),
            std_text(text));
  return std_text(text);
}

TEST(HttpHeaderList, FindWalksNamesIgnoringCase) {
  const header_list list = header_list_of({{"Set-Cookie", "a=1"}, {"Content-Type", "x"}, {"set-cookie", "b=2"}});
  EXPECT_EQ(find_header(list, "SET-COOKIE"), 0);
  EXPECT_EQ(find_header(list, "set-cookie", 1), 2);
  // A start equal to the size is allowed. No match is answered with the list size, not -1, so
  // callers test the index against size() before using it.
  EXPECT_EQ(find_header(list, "Set-Cookie", 3), 3);
  EXPECT_EQ(find_header(list, "Set-Cookie", 99), 3);  // clamped: the list size
  EXPECT_EQ(find_header(list, "Content"), 3);         // a prefix is not the name
  EXPECT_EQ(find_header(list, "Content-Type-X"), 3);
}

TEST(HttpHeaderList, MergeUpdatesOnlyTheFirstPairOfAName) {
  header_list target = header_list_of({{"Accept", "a"}, {"X-Twice", "1"}, {"x-twice", "2"}});
  // X-TWICE matches index 1, which takes the value "new" but keeps its own spelling and place.
  // Index 2 keeps "2", and Host, which has no match, goes to the end.
  merge_headers(target, header_list_of({{"X-TWICE", "new"}, {"Host", "h"}}));
  EXPECT_EQ(header_list_wire_text(target), "Accept: a\r\nX-Twice: new\r\nx-twice: 2\r\nHost: h\r\n");
  set_header(target, "accept", "b");
  EXPECT_EQ(std_text(target[0].value), "b");
  EXPECT_EQ(header_list_wire_text({}), "");
  EXPECT_EQ(header_list_wire_text(header_list_of({{"A", "1"}}), "\n"), "A: 1\n");
}

TEST(HttpHeaderList, LogTextMasksCredentialsAndCookies) {
  struct log_case {
    const char* name;
    const char* value;
    const char* logged;  // the value as logged
  };
  // The two authorization headers keep their scheme word in the case given, without leading
  // spaces; the other secret headers lose the whole value. The mask has eight characters whatever
  // it covers, so the 5 of "t0k3n" and the 14 of "session=secret" look alike.
  const log_case cases[] = {
      {"Authorization", "Basic dXNlcjpwYXNz", "Basic ********"},
      {"authorization", "  basic dXNlcjpwYXNz", "basic ********"},
      {"Proxy-Authorization", "Basic eDp5", "Basic ********"},
      {"Authorization", "Digest username=\"u\", response=\"abc\"", "Digest ********"},
      {"Authorization", "Bearer abc.def", "Bearer ********"},
      {"Authorization ", "Basic eDp5", "Basic ********"},  // trailing white space in the name
      {"Cookie", "session=secret", "********"},
      {"Set-Cookie", "session=secret; Path=/", "********"},
      {"X-Sentry-Auth", "Sentry sentry_key=k", "********"},
      {"X-Auth-Token", "t0k3n", "********"},
      {"Content-Type", "Basic text", "Basic text"},  // Basic in another header stays
      {"X-Authorization-Hint", "Basic x", "Basic x"},
  };
  for (const log_case& c : cases) {
    SCOPED_TRACE(c.name);
    string text;
    write_headers_for_log(header_list_of({{c.name, c.value}}), text);
    EXPECT_EQ(std_text(text), std::string(c.name) + ": " + c.logged + "\r\n");
  }
}

TEST(HttpMessage, PrintsStartLineHeadersAndBody) {
  message response;
  response.start_line[0] = "HTTP/1.1";
  response.start_line[1] = "200";
  response.start_line[2] = "OK";
  string text;
  message_to_string(response, text, "\n");
  EXPECT_EQ(std_text(text), "HTTP/1.1 200 OK\n\n");  // no headers: the separator twice
  response.headers = header_list_of({{"A", "1"}});
  // The explicit length 2 keeps the literal's closing NUL out of the body.
  response.body.append(reinterpret_cast<const u8*>("xy"), 2);
  array<u8> bytes;
  write_message(response, bytes, "\n");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), static_cast<size_t>(bytes.size())),
            "HTTP/1.1 200 OK\nA: 1\r\n\nxy");
}

}  // namespace
}  // namespace orv::network::http
