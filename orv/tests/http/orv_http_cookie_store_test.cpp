// The cookie store (RFC 6265 section 5): which cookies a "Set-Cookie" makes
// and which a later request gets back, as tables of set/ask steps; dates,
// Max-Age, Secure, public suffixes, IP hosts and the limits.
#include <gtest/gtest.h>

#include <string>

#include "orv_http_cookie_store.h"
#include "orv_test_support.h"

namespace orv::network::http {
namespace {

using testing_support::std_text;

i64 g_http_cookie_now = 1700000000;  // 2023-11-14T22:13:20Z
i64 http_cookie_clock() { return g_http_cookie_now; }

std::string http_cookie_header(cookies& store, const char* host, const char* path,
                               connection_security over = connection_security::tls) {
  string out = "stale";
  store.cookie_header(host, path, over, out);
  return std_text(out);
}

struct http_cookie_case {
  const char* description;
  const char* set_host;
  const char* set_path;
  const char* set_cookie;
  const char* ask_host;
  const char* ask_path;
  const char* expected;
};

TEST(HttpCookieStore, DomainAndPathRules) {
  const http_cookie_case cases[] = {
      {"host-only for a one-dot host", "example.com", "/", "a=1", "example.com", "/", "a=1"},
      {"host-only not sent to a subdomain", "example.com", "/", "a=1", "www.example.com", "/", ""},
      {"host match ignores case", "Example.COM", "/", "a=1", "example.com", "/", "a=1"},
      {"domain reaches subdomains", "www.example.com", "/", "a=1; Domain=example.com", "api.example.com", "/",
       "a=1"},
      {"leading dot ignored", "www.example.com", "/", "a=1; Domain=.Example.com", "example.com", "/", "a=1"},
      {"foreign domain dropped", "www.example.com", "/", "a=1; Domain=other.com", "other.com", "/", ""},
      {"suffix without dot boundary dropped", "badexample.com", "/", "a=1; Domain=example.com", "badexample.com",
       "/", ""},
      {"public suffix dropped", "www.example.co.uk", "/", "a=1; Domain=co.uk", "other.co.uk", "/", ""},
      {"top-level domain dropped", "www.example.com", "/", "a=1; Domain=com", "example.com", "/", ""},
      {"IP host gets host-only", "192.0.2.1", "/", "a=1", "192.0.2.1", "/", "a=1"},
      {"IP host refuses another domain", "192.0.2.1", "/", "a=1; Domain=0.2.1", "192.0.2.1", "/", ""},
      {"default path is the directory", "h.example", "/dir/page", "a=1", "h.example", "/dir/other", "a=1"},
      {"default path not above", "h.example", "/dir/page", "a=1", "h.example", "/", ""},
      {"path needs a slash boundary", "h.example", "/", "a=1; Path=/docs", "h.example", "/docsX", ""},
      {"path below matches", "h.example", "/", "a=1; Path=/docs", "h.example", "/docs/x?q=1", "a=1"},
      {"path is case-sensitive", "h.example", "/", "a=1; Path=/Docs", "h.example", "/docs", ""},
      {"no equals sign dropped", "h.example", "/", "justname", "h.example", "/", ""},
      {"empty name dropped", "h.example", "/", "=v", "h.example", "/", ""},
      {"attributes with spaces and commas", "h.example", "/",
       "a=1; Expires=Wed, 09 Jun 2100 10:18:14 GMT; HttpOnly; SameSite=Lax", "h.example", "/", "a=1"},
      {"value with a space kept", "h.example", "/", "a=x y", "h.example", "/", "a=x y"},
  };
  for (const http_cookie_case& c : cases) {
    SCOPED_TRACE(c.description);
    cookies store(&http_cookie_clock);
    store.set_cookie(c.set_host, c.set_path, c.set_cookie, connection_security::tls);
    EXPECT_EQ(http_cookie_header(store, c.ask_host, c.ask_path), c.expected);
  }
}

TEST(HttpCookieStore, ReplaceOrderAndExpiry) {
  g_http_cookie_now = 1700000000;
  cookies store(&http_cookie_clock);
  store.set_cookie("h.example", "/", "a=1");
  store.set_cookie("h.example", "/", "b=2; Path=/docs");
  store.set_cookie("h.example", "/", "A=3");  // names compare ignoring case: replaces a=1
  EXPECT_EQ(http_cookie_header(store, "h.example", "/docs/x"), "b=2; a=3");  // longer path first

  store.set_cookie("h.example", "/", "c=1; Max-Age=10");
  store.set_cookie("h.example", "/", "d=1; Expires=Tue, 14 Nov 2023 22:13:30 GMT");
  store.set_cookie("h.example", "/", "e=1; Max-Age=10; Expires=Thu, 01 Jan 1970 00:00:00 GMT");  // Max-Age wins
  EXPECT_EQ(http_cookie_header(store, "h.example", "/"), "a=3; c=1; d=1; e=1");
  g_http_cookie_now += 10;
  EXPECT_EQ(http_cookie_header(store, "h.example", "/"), "a=3");

  store.set_cookie("h.example", "/", "a=1; Max-Age=0");  // removes
  store.set_cookie("h.example", "/", "b=1; Path=/docs; Expires=Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(http_cookie_header(store, "h.example", "/docs"), "");
  EXPECT_EQ(store.size(), 0);
}

TEST(HttpCookieStore, SecureCookiesNeedTls) {
  cookies store(&http_cookie_clock);
  store.set_cookie("h.example", "/", "s=1; Secure", connection_security::plain);  // not from plain http
  EXPECT_EQ(http_cookie_header(store, "h.example", "/"), "");
  store.set_cookie("h.example", "/", "s=1; Secure", connection_security::tls);
  EXPECT_EQ(http_cookie_header(store, "h.example", "/", connection_security::plain), "");
  EXPECT_EQ(http_cookie_header(store, "h.example", "/", connection_security::tls), "s=1");
  store.set_cookie("h.example", "/", "s=evil", connection_security::plain);  // cannot overwrite it
  EXPECT_EQ(http_cookie_header(store, "h.example", "/", connection_security::tls), "s=1");
}

TEST(HttpCookieStore, LimitsEvictTheLeastRecentlySet) {
  cookies store(&http_cookie_clock);
  const std::string big = "big=" + std::string(cookies::max_cookie_bytes, 'x');
  store.set_cookie("h.example", "/", testing_support::view_of(big));
  EXPECT_EQ(store.size(), 0);
  for (i32 i = 0; i <= cookies::max_cookies_per_domain; ++i) {
    store.set_cookie("h.example", "/", testing_support::view_of("c" + std::to_string(i) + "=v"));
  }
  EXPECT_EQ(store.size(), cookies::max_cookies_per_domain);
  const std::string header = http_cookie_header(store, "h.example", "/");
  EXPECT_EQ(header.find("c0=v"), std::string::npos);
  EXPECT_NE(header.find("c50=v"), std::string::npos);
  for (i32 i = 0; i < cookies::max_cookies + 10; ++i) {
    store.set_cookie(testing_support::view_of("h" + std::to_string(i) + ".example"), "/", "a=1");
  }
  EXPECT_EQ(store.size(), cookies::max_cookies);
}

TEST(HttpCookieStore, CookieDates) {
  struct date_case {
    const char* text;
    i64 seconds;  // -1: not a date
  };
  const date_case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"06 nov 2030 8:9:7", 1920182947},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Feb 29 2023 00:00:00", -1},  // not a leap year
      {"31 Apr 2024 00:00:00", -1},
      {"06 Nov 1994", -1},  // no time
      {"06 Nov 1994 24:00:00", -1},
      {"06 Xyz 1994 08:49:37", -1},
  };
  for (const date_case& c : cases) {
    SCOPED_TRACE(c.text);
    i64 seconds = -1;
    EXPECT_EQ(cookies::parse_cookie_date(c.text, seconds), c.seconds >= 0);
    if (c.seconds >= 0) {
      EXPECT_EQ(seconds, c.seconds);
    }
  }
}

}  // namespace
}  // namespace orv::network::http
