// The request exchange on its own: URL checks and the "Host" header, the
// armed-callback rule, the peer closing inside the head, the decoder choice
// and the read side's end of body, against scripted servers on loopback.
#include "orv_http_request.h"

#include <gtest/gtest.h>

#include <string>

#include "orv_http_client_fixture.h"
#include "orv_http_test_server.h"
#include "orv_test_support.h"

namespace orv::network::http {
namespace {

using http_testing::scripted_connection;
using http_testing::scripted_http_server;
using testing_support::std_text;
using testing_support::view_of;

// Drives one request by hand through connecting, head and body, and checks its state and error
// list on the way. A step returns true when its callback is armed and false when it is refused;
// after an accepted step the test runs the message loop until the callback has set a bool.
// Scripted servers answer from a thread of their own, so the test's loop stays free to drive the
// request.
class HttpRequest : public http_testing::HttpExchangeTest {
 protected:
  static std::string errors_of(const basic_request& rq) {
    string text;
    return std_text(rq.errors().format(text));
  }
  static std::string header_of(const basic_request& rq, const char* name) {
    const header_list& list = rq.request().headers;
    const i32 at = find_header(list, name);
    return at < list.size() ? std_text(list[at].value) : "(none)";
  }
  // Arms `flag` on one side.
  static basic_request::done_callback flag(bool& raised) {
    // The lambda holds a reference, so the bool must exist for as long as the callback can run. It
    // is only ever set to true, so a test that uses it again clears it first.
    return [&raised](basic_request&) { raised = true; };
  }
};

TEST_F(HttpRequest, RefusesBadUrlsAndWritesTheHostHeader) {
  struct url_case {
    const char* url;
    bool accepted;
    const char* expected;  // the Host header, or the refusal's note
  };
  // The Host header leaves out the scheme's default port even when the URL spells it out: 443 goes
  // for https, while 8443 stays. Port 99999 is above 65535, and "8a" is not all digits.
  const url_case cases[] = {
      {"http://127.0.0.1", true, "127.0.0.1"},
      {"http://127.0.0.1:80/x", true, "127.0.0.1"},
      {"https://127.0.0.1:8443/x", true, "127.0.0.1:8443"},
      {"HTTPS://127.0.0.1:443/", true, "127.0.0.1"},
      {"ftp://127.0.0.1/", false, "Unsupported scheme."},
      {"http:///path", false, "Missing host part."},
      {"http://127.0.0.1:99999/", false, "Invalid port number."},
      {"http://127.0.0.1:8a/", false, "Invalid port number."},
  };
  for (const url_case& each : cases) {
    SCOPED_TRACE(each.url);
    basic_request rq(comm_, quiet_options(), "Test");
    bool done = false;
    // The accepted rows need no server. The loop never runs here, so the request is looked at
    // while it is still connecting.
    const bool started = rq.write_header("GET", view_of(each.url), {}, flag(done));
    ASSERT_EQ(started, each.accepted) << errors_of(rq);
    if (started) {
      EXPECT_EQ(header_of(rq, "Host"), each.expected);
      // A URL without a path, as in the first row, must still give the target "/", since a request
      // line cannot have an empty one.
      EXPECT_EQ(std_text(rq.request().target), std_text(rq.url().path).empty() ? "/" : std_text(rq.url().path));
      EXPECT_EQ(rq.state(), basic_request::connecting);
    } else {
      EXPECT_EQ(rq.state(), basic_request::failed);
      EXPECT_NE(errors_of(rq).find(std::string("HTTP(1): Ill-Formed URL")), std::string::npos);
      EXPECT_NE(errors_of(rq).find(each.expected), std::string::npos) << errors_of(rq);
    }
  }
}

TEST_F(HttpRequest, RefusesStepsOutOfTurn) {
  scripted_http_server server({[](scripted_connection& c) { c.wait_for_close(); }});
  basic_request rq(comm_, quiet_options(), "Test");
  bool first = false;
  bool second = false;
  ASSERT_TRUE(rq.write_header("GET", view_of(server.url("/")), {}, flag(first)));
  EXPECT_FALSE(rq.read_header(flag(second)));  // still connecting
  EXPECT_NE(errors_of(rq).find("Bad state."), std::string::npos) << errors_of(rq);

  // The server takes one connection at a time, and the first request may still hold it. This one
  // can wait in the listen backlog, where the connect completes all the same.
  basic_request connected(comm_, quiet_options(), "Test");
  ASSERT_TRUE(connected.write_header("GET", view_of(server.url("/")), {}, flag(first)));
  ASSERT_TRUE(message_loop::run_until([&first] { return first; }, http_testing::kHttpPatienceMs));
  ASSERT_TRUE(connected.notify_can_write(flag(first)));
  // The loop does not run between the two calls, so the first callback is still armed. The second
  // is refused and does not replace it.
  EXPECT_FALSE(connected.notify_can_write(flag(second)));
  EXPECT_NE(errors_of(connected).find("Callback already armed."), std::string::npos) << errors_of(connected);
}

TEST_F(HttpRequest, APeerClosingInsideTheHeadLeavesItDisconnected) {
  scripted_http_server server({[](scripted_connection& c) {
    // The request is read before the script ends and closes the connection. Closing with unread
    // bytes can send a reset, which would look like an error and not like an orderly end.
    c.read_request();
    c.send("HTTP/1.1 200 OK\r\nContent-Le");
  }});
  basic_request rq(comm_, quiet_options(), "Test");
  bool written = false;
  ASSERT_TRUE(rq.write_header("GET", view_of(server.url("/")), {}, flag(written)));
  ASSERT_TRUE(message_loop::run_until([&written] { return written; }, http_testing::kHttpPatienceMs));
  ASSERT_EQ(rq.state(), basic_request::connected) << errors_of(rq);
  bool read = false;
  ASSERT_TRUE(rq.read_header(flag(read)));
  ASSERT_TRUE(message_loop::run_until([&read] { return read; }, http_testing::kHttpPatienceMs));
  EXPECT_EQ(rq.state(), basic_request::disconnected) << errors_of(rq);
  // An early close is not recorded as an error, so head_complete() is what tells a cut head from a
  // whole one.
  EXPECT_FALSE(rq.head_complete());
  EXPECT_TRUE(rq.errors().empty()) << errors_of(rq);
}

TEST_F(HttpRequest, ChoosesTheDecoderFromTheHead) {
  struct coding_case {
    const char* head_lines;
    const char* body;
    bool readable;
    const char* note;  // the refusal's note when not readable
  };
  // In the chunked row "4" is the size of "body" and "0" the closing chunk. The refused rows send
  // no body because the head alone decides, and the note lists the coding headers that were
  // present: both for br, one for compress.
  const coding_case cases[] = {
      {"Transfer-Encoding: identity\r\nContent-Encoding: identity\r\nContent-Length: 4\r\n", "body", true, ""},
      {"Transfer-Encoding: chunked\r\n", "4\r\nbody\r\n0\r\n\r\n", true, ""},
      {"Transfer-Encoding: chunked\r\nContent-Encoding: br\r\n", "", false,
       "Transfer-Encoding: chunked; Content-Encoding: br"},
      {"Content-Encoding: compress\r\nContent-Length: 4\r\n", "", false, "Content-Encoding: compress"},
  };
  for (const coding_case& each : cases) {
    SCOPED_TRACE(each.head_lines);
    scripted_http_server server({[&each](scripted_connection& c) {
      c.read_request();
      // head_lines already ends its last line, so the extra line end makes the empty line that
      // closes the head.
      c.send(std::string("HTTP/1.1 200 OK\r\n") + each.head_lines + "\r\n" + each.body);
      // Holding the connection open means the end of the body must come from its framing, not from
      // the close.
      c.wait_for_close();
    }});
    basic_request rq(comm_, quiet_options(), "Test");
    bool step = false;
    ASSERT_TRUE(rq.write_header("GET", view_of(server.url("/")), {}, flag(step)));
    ASSERT_TRUE(message_loop::run_until([&step] { return step; }, http_testing::kHttpPatienceMs));
    // Without this the old true would end the next wait at once.
    step = false;
    // An unsupported coding still lets this call succeed; the failure shows in the state once the
    // callback has run.
    ASSERT_TRUE(rq.read_header(flag(step)));
    ASSERT_TRUE(message_loop::run_until([&step] { return step; }, http_testing::kHttpPatienceMs));
    if (!each.readable) {
      EXPECT_EQ(rq.state(), basic_request::failed);
      EXPECT_NE(errors_of(rq).find("HTTP(2): Unsupported Transfer Encoding"), std::string::npos) << errors_of(rq);
      EXPECT_NE(errors_of(rq).find(each.note), std::string::npos) << errors_of(rq);
      continue;
    }
    std::string body;
    u8 buffer[64];
    while (!rq.body_complete()) {
      // A count of 0 means either nothing yet or the end, and body_complete() tells which; a
      // negative count is a failure.
      const i32 count = rq.read_body(array_ref<u8>(buffer, sizeof buffer));
      ASSERT_GE(count, 0) << errors_of(rq);
      body.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(count));
      // Waits only when the data has run dry before the end. After the end the server sends
      // nothing more, so a wait there would run out of time.
      if (count == 0 && !rq.body_complete()) {
        step = false;
        ASSERT_TRUE(rq.notify_can_read(flag(step)));
        ASSERT_TRUE(message_loop::run_until([&step] { return step; }, http_testing::kHttpPatienceMs));
      }
    }
    EXPECT_EQ(body, "body");
    // After the end the read side answers 0 without failing.
    EXPECT_EQ(rq.read_body(array_ref<u8>(buffer, sizeof buffer)), 0);
    EXPECT_EQ(rq.state(), basic_request::connected);
  }
}

TEST_F(HttpRequest, NamesItsStates) {
  // The index is the numeric state value, so the order matters. Index 5 lies past the last state
  // and gives the fallback text.
  const char* const names[] = {"Not Connected", "Connecting", "Connected", "Disconnected", "Error", "!!!"};
  for (u32 state = 0; state < 6; ++state) EXPECT_EQ(std_text(basic_request::format_state(state)), names[state]);
}

}  // namespace
}  // namespace orv::network::http
