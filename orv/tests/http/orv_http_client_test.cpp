// The HTTP client against scripted servers on loopback: connection reuse
// and the head it writes, the silent re-send on a dropped kept connection,
// Expect 100-continue, the body ring, sinks and the in-memory cap, a server
// that closes mid-body, the time-out on virtual time, and the refusals of
// the request writer and of start().
#include "orv_http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "orv_http_client_fixture.h"
#include "orv_http_test_server.h"
#include "orv_test_support.h"

namespace orv::network::http {
namespace {

using http_testing::body_of;
using http_testing::client_memory_source;
using http_testing::error_text;
using http_testing::scripted_connection;
using http_testing::scripted_http_server;
using http_testing::text_of_bytes;
using testing_support::std_text;
using testing_support::view_of;

class HttpClient : public http_testing::HttpExchangeTest {};

std::string client_ok(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST_F(HttpClient, ReusesTheConnectionAndWritesTheHead) {
  std::vector<std::string> heads;
  scripted_http_server server({[&heads](scripted_connection& c) {
    heads.push_back(c.read_request());
    c.send(client_ok("hello"));
    heads.push_back(c.read_request());
    c.send(client_ok("again!"));
    c.wait_for_close();
  }});
  client web(comm_, quiet_options(), "Test");
  ASSERT_TRUE(run(web, "GET", server.url("/a b?x=1"), {{"User-Agent", "orv-test"}}));
  EXPECT_EQ(web.state(), client::done) << error_text(web);
  EXPECT_EQ(std_text(web.status_code()), "200");
  EXPECT_EQ(text_of_bytes(web.body()), "hello");
  ASSERT_TRUE(run(web, "GET", server.url("/second")));
  EXPECT_EQ(web.state(), client::done) << error_text(web);
  EXPECT_EQ(text_of_bytes(web.body()), "again!");
  EXPECT_EQ(server.accepted(), 1);

  ASSERT_EQ(heads.size(), 2u);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port());
  // Caller's headers first, then the client's, then the exchange's; a space
  // in the target goes out encoded; a body-less GET says Content-Length 0.
  EXPECT_EQ(heads[0], "GET /a%20b?x=1 HTTP/1.1\r\nUser-Agent: orv-test\r\nContent-Length: 0\r\n"
                      "Accept-Encoding: gzip, deflate\r\n" + host + "\r\n\r\n");
  EXPECT_EQ(heads[1].find("GET /second HTTP/1.1\r\n"), 0u) << heads[1];
  EXPECT_EQ(heads[1].find("Expect"), std::string::npos);
}

TEST_F(HttpClient, SendsTheAbsoluteUriToAProxy) {
  std::string head;
  scripted_http_server proxy({[&head](scripted_connection& c) {
    head = c.read_request();
    c.send(client_ok("via proxy"));
    c.wait_for_close();
  }});
  client_options options = quiet_options();
  options.proxy_host = "127.0.0.1";
  options.proxy_port = proxy.port();
  client web(comm_, options, "Test");
  ASSERT_TRUE(run(web, "GET", "http://user:secret@origin.test/x?y=1#frag"));
  EXPECT_EQ(web.state(), client::done) << error_text(web);
  EXPECT_EQ(text_of_bytes(web.body()), "via proxy");
  // No user information and no fragment on the wire.
  EXPECT_EQ(head.find("GET http://origin.test:80/x?y=1 HTTP/1.1\r\n"), 0u) << head;
  EXPECT_NE(head.find("\r\nHost: origin.test\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("secret"), std::string::npos) << head;
}

TEST_F(HttpClient, SendsAgainOnceWhenTheKeptConnectionWasClosed) {
  std::atomic<bool> dropped{false};
  std::string resent;
  scripted_http_server server({[&dropped](scripted_connection& c) {
                                 c.read_request();
                                 c.send(client_ok("first"));
                                 c.close();
                                 dropped = true;
                               },
                               [&resent](scripted_connection& c) {
                                 resent = c.read_request();
                                 c.send(client_ok("second"));
                                 c.wait_for_close();
                               }});
  client_options options = quiet_options();
  options.expect_continue = 0;  // the server reads the body with the head
  client web(comm_, options, "Test");
  ASSERT_TRUE(run(web, "POST", server.url("/"), {}, body_of("payload")));
  ASSERT_EQ(web.state(), client::done) << error_text(web);
  ASSERT_TRUE(wait_for(dropped));
  message_loop::pump_for(50);  // let the close reach the communicator (or not)
  // The body comes from a source this time: what the first attempt took of
  // it is rewound for the second.
  const std::string payload(6000, 's');
  request_body from_source;
  from_source.source = make_auto<client_memory_source>(payload);
  from_source.length = payload.size();
  ASSERT_TRUE(run(web, "POST", server.url("/"), {}, std::move(from_source)));
  EXPECT_EQ(web.state(), client::done) << error_text(web);
  EXPECT_EQ(text_of_bytes(web.body()), "second");
  EXPECT_EQ(server.accepted(), 2);
  EXPECT_EQ(resent.substr(resent.find("\r\n\r\n") + 4), payload);
}

TEST_F(HttpClient, DoesNotSendAgainOnAFreshConnection) {
  std::atomic<bool> dropped{false};
  scripted_http_server server({[&dropped](scripted_connection& c) {
                                 c.read_request();
                                 c.send(client_ok("first"));
                                 c.close();
                                 dropped = true;
                               },
                               [](scripted_connection& c) { c.read_request(); }});
  client web(comm_, quiet_options(), "Test");
  ASSERT_TRUE(run(web, "GET", server.url("/")));
  ASSERT_TRUE(wait_for(dropped));
  message_loop::pump_for(50);
  // The re-sent request meets a close as well: that one is reported.
  ASSERT_TRUE(run(web, "GET", server.url("/")));
  EXPECT_EQ(web.state(), client::failed);
  message_loop::pump_for(50);
  EXPECT_EQ(server.accepted(), 2);
}

TEST_F(HttpClient, ExpectContinueWaitsForTheInterimAnswer) {
  struct expect_case {
    const char* interim;  // what the server answers the head with
    const char* status;   // the final status the client reports
    bool body_sent;
  };
  const expect_case cases[] = {
      {"HTTP/1.1 100 Continue\r\n\r\n", "201", true},
      {"HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\n\r\n", "417", false},
  };
  for (const expect_case& each : cases) {
    SCOPED_TRACE(each.interim);
    std::string head;
    std::string body;
    scripted_http_server server({[&](scripted_connection& c) {
      head = c.read_request(false);
      c.send(each.interim);
      if (each.body_sent) {
        body = c.read_exactly(scripted_connection::content_length(head));
        c.send("HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n");
      } else {
        body = c.read_available(200);  // nothing may follow a refusal
      }
      c.wait_for_close();
    }});
    client web(comm_, quiet_options(), "Test");
    const std::string payload(5000, 'p');  // more than the upload ring holds
    ASSERT_TRUE(run(web, "PUT", server.url("/up"), {}, body_of(payload)));
    EXPECT_EQ(web.state(), client::done) << error_text(web);
    EXPECT_EQ(std_text(web.status_code()), each.status);
    EXPECT_NE(head.find("\r\nExpect: 100-continue\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nContent-Length: 5000\r\n"), std::string::npos) << head;
    EXPECT_EQ(body, each.body_sent ? payload : "");
  }
}

TEST_F(HttpClient, UploadsThroughTheRingWithProgress) {
  std::string received;
  scripted_http_server server({[&received](scripted_connection& c) {
    received = c.read_request();
    c.send(client_ok(""));
    c.wait_for_close();
  }});
  client_options options = quiet_options();
  options.expect_continue = 0;
  std::vector<std::pair<i64, i64>> progress;
  options.callbacks.upload_progress = [&progress](i64 sent, i64 total) { progress.emplace_back(sent, total); };
  client web(comm_, options, "Test");
  std::string payload;
  for (int i = 0; i < 3000; ++i) payload += static_cast<char>('a' + i % 26);  // 3000 bytes
  payload += payload + payload;                                              // 9000: two wraps
  ASSERT_TRUE(run(web, "POST", server.url("/"), {}, body_of(payload)));
  EXPECT_EQ(web.state(), client::done) << error_text(web);
  EXPECT_EQ(received.substr(received.find("\r\n\r\n") + 4), payload);
  EXPECT_EQ(received.find("Expect"), std::string::npos);
  ASSERT_GE(progress.size(), 3u);
  EXPECT_EQ(progress.front(), std::make_pair(i64{0}, i64{-1}));  // the head is queued
  EXPECT_EQ(progress.back(), std::make_pair(i64{9000}, i64{9000}));
  for (size_t i = 2; i < progress.size(); ++i) EXPECT_GE(progress[i].first, progress[i - 1].first);
}

TEST_F(HttpClient, StreamsA200IntoTheSinkAndCollectsOtherStatuses) {
  struct sink_case {
    const char* status_line;
    u64 sink_limit;        // bytes the sink accepts per write
    const char* in_sink;   // what the sink got
    const char* in_body;   // what the client collected
    u32 state;
  };
  const sink_case cases[] = {
      {"HTTP/1.1 200 OK", ~u64{0}, "streamed body", "", client::done},
      {"HTTP/1.1 404 Not Found", ~u64{0}, "", "streamed body", client::done},
      {"HTTP/1.1 200 OK", 4, "stre", "", client::failed},
  };
  for (const sink_case& each : cases) {
    SCOPED_TRACE(each.status_line);
    scripted_http_server server({[&each](scripted_connection& c) {
      c.read_request();
      c.send(std::string(each.status_line) + "\r\nContent-Length: 13\r\n\r\nstreamed body");
      c.wait_for_close();
    }});
    client web(comm_, quiet_options(), "Test");
    std::string kept;
    response_body response;
    response.sink = make_auto<http_testing::recording_sink>(kept, each.sink_limit);
    ASSERT_TRUE(run(web, "GET", server.url("/"), {}, {}, std::move(response)));
    EXPECT_EQ(web.state(), each.state) << error_text(web);
    EXPECT_EQ(kept, each.in_sink);
    EXPECT_EQ(text_of_bytes(web.body()), each.in_body);
    if (each.state == client::failed) {
      EXPECT_NE(error_text(web).find("data_sink->write()"), std::string::npos);
    }
  }
}

TEST_F(HttpClient, CapsTheBodyKeptInMemory) {
  for (const size_t size : {size_t{1000}, size_t{1001}}) {
    SCOPED_TRACE(size);
    scripted_http_server server({[size](scripted_connection& c) {
      c.read_request();
      c.send(client_ok(std::string(size, 'x')));
      c.wait_for_close();
    }});
    client_options options = quiet_options();
    options.max_memory_body_bytes = 1000;
    client web(comm_, options, "Test");
    ASSERT_TRUE(run(web, "GET", server.url("/")));
    if (size <= 1000) {
      EXPECT_EQ(web.state(), client::done) << error_text(web);
      EXPECT_EQ(web.body().size(), 1000);
    } else {
      EXPECT_EQ(web.state(), client::failed);
      EXPECT_NE(error_text(web).find("GENERIC(5)"), std::string::npos) << error_text(web);
      EXPECT_EQ(web.body().size(), 0);
    }
  }
}

TEST_F(HttpClient, AServerClosingMidBodyFailsTheRequest) {
  const char* const cut_responses[] = {
      "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nhello",
  };
  for (const char* cut : cut_responses) {
    SCOPED_TRACE(cut);
    scripted_http_server server({[cut](scripted_connection& c) {
      c.read_request();
      c.send(cut);
    }});
    client web(comm_, quiet_options(), "Test");
    ASSERT_TRUE(run(web, "GET", server.url("/")));
    EXPECT_EQ(web.state(), client::failed) << text_of_bytes(web.body());
  }
}

TEST_F(HttpClient, TimesOutOnVirtualTime) {
  std::atomic<bool> asked{false};
  scripted_http_server server({[&asked](scripted_connection& c) {
    c.read_request();
    asked = true;
    c.wait_for_close();  // never answers
  }});
  client_options options = quiet_options();
  options.timeout_ms = 5000;
  client web(comm_, options, "Test");
  bool finished = false;
  ASSERT_TRUE(web.request("GET", view_of(server.url("/")), {}, {}, {}, [&finished](client&) { finished = true; }));
  ASSERT_TRUE(wait_for(asked));
  message_loop::pump_for(50);  // the client arms its wait for the answer
  clock_.run_for(4999);
  EXPECT_FALSE(finished);
  clock_.run_for(1);
  ASSERT_TRUE(finished);
  EXPECT_EQ(web.state(), client::failed);
  EXPECT_NE(error_text(web).find("HTTP(3): Request Timed Out"), std::string::npos) << error_text(web);
}

TEST_F(HttpClient, RefusesAHeadThatWouldChangeOnTheWire) {
  struct refusal_case {
    const char* method;
    const char* path;
    header pair;
    const char* note;
  };
  const refusal_case cases[] = {
      {"GET", "/", {"X-Name", "a\r\nInjected: 1"}, "Invalid header value."},
      {"GET", "/", {"X-Name", string_const_ref("a\0b", 3)}, "Invalid header value."},
      {"GET", "/", {"Bad Name", "v"}, "Invalid header name."},
      {"GET", "/", {"Bad:Name", "v"}, "Invalid header name."},
      {"GE T", "/", {"X-Name", "v"}, "Invalid method."},
      {"GET", "/a\x01", {"X-Name", "v"}, "Invalid request target."},
  };
  scripted_http_server server({});
  for (const refusal_case& each : cases) {
    SCOPED_TRACE(each.note);
    client web(comm_, quiet_options(), "Test");
    header_list headers;
    headers.push_back(each.pair);
    ASSERT_TRUE(run(web, each.method, server.url(each.path), std::move(headers)));
    EXPECT_EQ(web.state(), client::failed);
    const std::string errors = error_text(web);
    EXPECT_NE(errors.find("HTTP(1)"), std::string::npos) << errors;
    EXPECT_NE(errors.find(each.note), std::string::npos) << errors;
  }
  EXPECT_EQ(server.accepted(), 0);
}

// A body source that cannot seek.
class client_stream_source final : public deserializer {
 public:
  orv::seekable* seekable() override { return nullptr; }
  u64 read(array_ref<u8>) override { return 0; }
  u64 remaining() override { return 0; }
};

TEST_F(HttpClient, StartRefusesAndStaysInErrorUntilReset) {
  client web(comm_, quiet_options(), "Test");
  request_body unseekable;
  unseekable.source = make_auto<client_stream_source>();
  unseekable.length = 5;
  bool called = false;
  EXPECT_FALSE(web.request("POST", "http://127.0.0.1:9/", {}, std::move(unseekable), {},
                           [&called](client&) { called = true; }));
  EXPECT_EQ(web.state(), client::failed);
  EXPECT_NE(error_text(web).find("Seekable body source required."), std::string::npos);
  const std::string first_errors = error_text(web);
  EXPECT_FALSE(web.request("GET", "http://127.0.0.1:9/", {}, {}, {}, [&called](client&) { called = true; }));
  EXPECT_EQ(error_text(web), first_errors);  // refused, nothing recorded over the first error
  message_loop::pump_for(10);
  EXPECT_FALSE(called);  // refusals post nothing

  web.reset(quiet_options());
  EXPECT_EQ(web.state(), client::ready);
  EXPECT_TRUE(web.errors().empty());
  EXPECT_EQ(std_text(client::format_state(7)), "!!!");
}

}  // namespace
}  // namespace orv::network::http
