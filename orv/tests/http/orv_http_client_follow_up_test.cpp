// The HTTP client's follow-up against scripted servers on loopback:
// redirects (method and body per status, the limit, an origin change that
// drops credentials and the caller's credential and cookie headers,
// userinfo in "Location" ignored) and "401" answers (Basic, Digest with the
// RFC 7616 section 3.9.1 example, the scheme mask, a second "401").
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "orv_http_client.h"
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

class HttpFollowUp : public http_testing::HttpExchangeTest {
 protected:
  // Options that follow `redirects` and send bodies with the head.
  static client_options follow_options(u32 redirects) {
    client_options options = quiet_options();
    options.max_redirects = redirects;
    options.expect_continue = 0;
    return options;
  }
};

std::string follow_response(const std::string& status, const std::string& extra, const std::string& body = {}) {
  return "HTTP/1.1 " + status + " X\r\n" + extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string follow_request_line(const std::string& request) { return request.substr(0, request.find("\r\n")); }

std::string follow_body(const std::string& request) {
  const size_t end = request.find("\r\n\r\n");
  return end == std::string::npos ? "" : request.substr(end + 4);
}

bool follow_has_header(const std::string& request, const std::string& name) {
  return request.find("\r\n" + name + ":") != std::string::npos;
}

// A server that keeps one connection and answers each request by the
// script's reply function; every request is recorded.
class follow_server {
 public:
  using reply = std::function<std::string(const std::string& request, int index)>;
  explicit follow_server(reply answer)
      : server_({[this, answer](scripted_connection& c) {
          for (int index = 0;; ++index) {
            const std::string request = c.read_request();
            if (request.empty()) return;
            {
              std::lock_guard<std::mutex> hold(mutex_);
              requests_.push_back(request);
            }
            c.send(answer(request, index));
          }
        }}) {}
  std::string url(const std::string& path) const { return server_.url(path); }
  u16 port() const { return server_.port(); }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> hold(mutex_);
    return requests_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> requests_;
  scripted_http_server server_;
};

TEST_F(HttpFollowUp, RedirectKeepsOrChangesMethodAndBodyPerStatus) {
  // Where the redirect leads: the same origin, or another (a server on
  // another port), with or without the caller's origin-bound headers in the
  // options (their removal resets the exchange, and with it the response
  // the decision reads).
  enum class target : u8 { same, other, other_with_headers };
  struct follow_case {
    const char* method;
    const char* status;
    bool get_after_302;
    bool from_source;
    const char* then;  // the request line's method after the redirect
    const char* body;  // the body sent after the redirect
    target to = target::same;
  };
  const follow_case cases[] = {
      {"POST", "301", true, false, "POST", "payload"},
      {"POST", "302", true, false, "GET", ""},
      {"PUT", "302", true, false, "GET", ""},
      {"PUT", "302", false, false, "PUT", "payload"},
      {"POST", "303", true, false, "GET", ""},
      {"POST", "307", true, true, "POST", "payload"},  // read again from the start of its source
      {"PUT", "308", true, true, "PUT", "payload"},
      {"DELETE", "303", true, false, "DELETE", "payload"},
      {"POST", "302", true, false, "GET", "", target::other},
      {"POST", "302", true, false, "GET", "", target::other_with_headers},
      {"PUT", "302", true, false, "GET", "", target::other},
      {"PUT", "302", true, false, "GET", "", target::other_with_headers},
      {"POST", "303", true, false, "GET", "", target::other},
      {"POST", "303", true, false, "GET", "", target::other_with_headers},
      {"PUT", "303", true, false, "GET", "", target::other},
      {"PUT", "303", true, true, "GET", "", target::other_with_headers},
      {"POST", "302", false, false, "POST", "payload", target::other_with_headers},
      {"POST", "307", true, true, "POST", "payload", target::other_with_headers},
  };
  for (const follow_case& each : cases) {
    SCOPED_TRACE(std::string(each.method) + " " + each.status + " to " +
                 (each.to == target::same ? "the same origin" : "another origin") +
                 (each.to == target::other_with_headers ? " with option headers" : ""));
    follow_server away([](const std::string&, int) { return follow_response("200 OK", "", "done"); });
    const std::string location = each.to == target::same ? "/end" : away.url("/end");
    follow_server server([&each, &location](const std::string& request, int) {
      if (request.find(" /start ") != std::string::npos) {
        return follow_response(each.status, "Location: " + location + "\r\n");
      }
      return follow_response("200 OK", "", "done");
    });
    client_options options = follow_options(5);
    options.get_after_302 = each.get_after_302 ? 1 : 0;
    if (each.to == target::other_with_headers) {
      options.headers = {{"Cookie", "session=1"}, {"Authorization", "Bearer token"},
                         {"Proxy-Authorization", "Basic cHJveHk6c2VjcmV0"}};
    }
    client web(comm_, options, "Test");
    request_body body = body_of("payload");
    if (each.from_source) {
      body = request_body();
      body.source = make_auto<client_memory_source>("payload");
      body.length = 7;
    }
    ASSERT_TRUE(run(web, each.method, server.url("/start"), {}, std::move(body)));
    EXPECT_EQ(web.state(), client::done) << error_text(web);
    EXPECT_EQ(std_text(web.status_code()), "200");
    std::vector<std::string> seen = server.requests();
    for (const std::string& request : away.requests()) seen.push_back(request);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(follow_request_line(seen[1]), std::string(each.then) + " /end HTTP/1.1");
    EXPECT_EQ(follow_body(seen[1]), each.body);
    EXPECT_NE(seen[1].find("\r\nContent-Length: " + std::to_string(std::string(each.body).size()) + "\r\n"),
              std::string::npos)
        << seen[1];
    if (each.to != target::same) {
      for (const char* name : {"Authorization", "Cookie", "Proxy-Authorization"}) {
        EXPECT_FALSE(follow_has_header(seen[1], name)) << name << "\n" << seen[1];
      }
    }
  }
}

TEST_F(HttpFollowUp, RedirectsStopAtTheLimitAndWithoutUsableLocation) {
  // Each "/n" redirects to "/n+1"; "/bad" and "/ftp" have unusable targets.
  const auto chain = [](const std::string& request, int) {
    const std::string line = follow_request_line(request);
    if (line.find(" /bad ") != std::string::npos) return follow_response("302 Found", "Location: \r\n");
    if (line.find(" /ftp ") != std::string::npos) {
      return follow_response("302 Found", "Location: ftp://127.0.0.1/x\r\n");
    }
    if (line.find(" /none ") != std::string::npos) return follow_response("301 Moved", "");
    const int at = std::stoi(line.substr(line.find('/') + 1));
    return follow_response("302 Found", "Location: /" + std::to_string(at + 1) + "\r\n");
  };
  struct limit_case {
    u32 limit;
    const char* path;
    size_t requests;
    const char* last_path;
  };
  const limit_case cases[] = {
      {0, "/0", 1, "/0"},  // the default follows none
      {5, "/0", 6, "/5"},  // the sixth redirect in a row is the final response
      {5, "/bad", 1, "/bad"},
      {5, "/ftp", 1, "/ftp"},
      {5, "/none", 1, "/none"},
  };
  for (const limit_case& each : cases) {
    SCOPED_TRACE(each.path + std::to_string(each.limit));
    follow_server server(chain);
    client web(comm_, follow_options(each.limit), "Test");
    ASSERT_TRUE(run(web, "GET", server.url(each.path)));
    EXPECT_EQ(web.state(), client::done) << error_text(web);
    EXPECT_EQ(std_text(web.status_code()).substr(0, 2), "30");
    EXPECT_EQ(server.requests().size(), each.requests);
    EXPECT_EQ(std_text(web.url().path), each.last_path);
  }
}

TEST_F(HttpFollowUp, OriginChangeDropsCredentialsAndCallerHeaders) {
  // The second server asks for Basic: credentials that survived the
  // redirect would be answered (the mask allows Basic over http here).
  follow_server other([](const std::string&, int) {
    return follow_response("401 Unauthorized", "WWW-Authenticate: Basic realm=\"other\"\r\n");
  });
  const std::string away = "http://intruder:stolen@127.0.0.1:" + std::to_string(other.port()) + "/land";
  follow_server first([&away](const std::string& request, int) {
    if (request.find(" /start ") != std::string::npos) return follow_response("302 Found", "Location: /same\r\n");
    return follow_response("307 Temporary", "Location: " + away + "\r\n");
  });
  client_options options = follow_options(5);
  options.credentials.user = "Aladdin";
  options.credentials.password = "open sesame";
  options.credentials.auth_schemes = 7;
  options.headers = {{"Proxy-Authorization", "Basic cHJveHk6c2VjcmV0"}};
  client web(comm_, options, "Test");
  ASSERT_TRUE(run(web, "GET", first.url("/start"), {{"Authorization", "Bearer token"}, {"Cookie", "session=1"}}));
  EXPECT_EQ(web.state(), client::done) << error_text(web);
  EXPECT_EQ(std_text(web.status_code()), "401");

  const std::vector<std::string> kept = first.requests();
  ASSERT_EQ(kept.size(), 2u);
  // Within the origin everything stays.
  for (const char* name : {"Authorization", "Cookie", "Proxy-Authorization"}) {
    EXPECT_TRUE(follow_has_header(kept[1], name)) << name << "\n" << kept[1];
  }
  const std::vector<std::string> moved = other.requests();
  ASSERT_EQ(moved.size(), 1u) << "the 401 of the new origin was answered";
  EXPECT_EQ(follow_request_line(moved[0]), "GET /land HTTP/1.1");
  for (const char* name : {"Authorization", "Cookie", "Proxy-Authorization"}) {
    EXPECT_FALSE(follow_has_header(moved[0], name)) << name << "\n" << moved[0];
  }
  EXPECT_EQ(moved[0].find("stolen"), std::string::npos);
  EXPECT_TRUE(web.url().user.empty());

  // The next request starts from the caller's options again.
  ASSERT_TRUE(run(web, "GET", first.url("/start")));
  EXPECT_TRUE(follow_has_header(first.requests().back(), "Proxy-Authorization"));
}

void follow_rfc7616_cnonce(string& out) { out = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ"; }

TEST_F(HttpFollowUp, AnswersAChallengeWithTheAllowedScheme) {
  const std::string basic = "WWW-Authenticate: Basic realm=\"test\"\r\n";
  const std::string digest =
      "WWW-Authenticate: Digest realm=\"http-auth@example.org\", qop=\"auth, auth-int\", algorithm=MD5, "
      "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", "
      "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"\r\n";
  struct auth_case {
    const char* name;
    std::string challenges;
    u32 mask;
    const char* user;
    const char* password;
    const char* answer;  // what the second request's Authorization holds; empty: none is sent
  };
  const auth_case cases[] = {
      {"basic allowed over http", basic, 7, "Aladdin", "open sesame", "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
      {"basic refused over http", basic, 6, "Aladdin", "open sesame", ""},
      {"basic then digest: digest over http", basic + digest, 6, "Mufasa", "Circle of Life",
       "response=\"8ca523f5e9506fed4657c9700eebdbec\""},
      {"digest not in the mask", digest, 3, "Mufasa", "Circle of Life", ""},
      {"no credentials", basic + digest, 7, "", "", ""},
  };
  for (const auth_case& each : cases) {
    SCOPED_TRACE(each.name);
    follow_server server([&each](const std::string& request, int) {
      if (follow_has_header(request, "Authorization")) return follow_response("200 OK", "", "in");
      return follow_response("401 Unauthorized", each.challenges);
    });
    client_options options = follow_options(0);
    options.credentials.user = each.user;
    options.credentials.password = each.password;
    options.credentials.auth_schemes = each.mask;
    client web(comm_, options, "Test");
    web.set_digest_cnonce_source(&follow_rfc7616_cnonce);
    ASSERT_TRUE(run(web, "GET", server.url("/dir/index.html")));
    EXPECT_EQ(web.state(), client::done) << error_text(web);
    const std::vector<std::string> seen = server.requests();
    if (std::string(each.answer).empty()) {
      EXPECT_EQ(std_text(web.status_code()), "401");
      EXPECT_EQ(seen.size(), 1u);
      continue;
    }
    EXPECT_EQ(std_text(web.status_code()), "200");
    EXPECT_EQ(text_of_bytes(web.body()), "in");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_NE(seen[1].find(each.answer), std::string::npos) << seen[1];
  }
}

TEST_F(HttpFollowUp, SecondChallengeEndsTheRetryAndCredentialsComeFromTheUrl) {
  follow_server server([](const std::string&, int) {
    return follow_response("401 Unauthorized", "WWW-Authenticate: Digest realm=\"r\", nonce=\"n1\", qop=\"auth\"\r\n");
  });
  client web(comm_, follow_options(0), "Test");
  const std::string url = "http://Mufasa:wrong@127.0.0.1:" + std::to_string(server.port()) + "/private";
  ASSERT_TRUE(run(web, "POST", url, {}, body_of("again")));
  EXPECT_EQ(web.state(), client::done) << error_text(web);
  EXPECT_EQ(std_text(web.status_code()), "401");
  const std::vector<std::string> seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(follow_has_header(seen[0], "Authorization"));
  EXPECT_NE(seen[1].find("Authorization: Digest username=\"Mufasa\""), std::string::npos) << seen[1];
  // The retried body is sent again in full.
  EXPECT_EQ(follow_body(seen[1]), "again");

  // The next request starts without a method: the URL has no credentials
  // now, so the challenge is not answered.
  ASSERT_TRUE(run(web, "GET", server.url("/private")));
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_FALSE(follow_has_header(server.requests().back(), "Authorization"));
}

}  // namespace
}  // namespace orv::network::http
