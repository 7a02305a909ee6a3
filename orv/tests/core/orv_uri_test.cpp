/*
 * Exercises the uri type from single escapes up to whole references: percent coding, splitting and
 * printing, masked printing for logs, query and parameter lists, and resolution against a base.
 * Small helpers run the append-style functions on an empty string and return the result as
 * std::string for comparison. Splitting and printing are checked as inverses, with an empty port
 * as the one exception in the table. Resolution works in place, so the same string is first the
 * reference and then the result.
 */
#include "orv_uri.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "orv_test_support.h"

namespace orv {
namespace {

using testing_support::std_text;

// Starts from the default unreserved set and changes only how a space is written: %20, or '+' when
// plus is set.
std::string encoded(string_const_ref text, bool plus) {
  string out;
  uri::encode_options options = uri::default_unreserved();
  options.space_as_plus = plus;
  return std_text(uri::encode_append(out, text, options));
}

// The plus flag has to match the one used for encoding. With the default of false a '+' in the
// text is an ordinary character.
std::string decoded(string_const_ref text, bool plus = false) {
  string out;
  uri::encode_options options = uri::default_unreserved();
  options.space_as_plus = plus;
  return std_text(uri::decode_append(out, text, options));
}

TEST(Uri, PercentEncoding) {
  // Escaping works byte by byte, so the two UTF-8 bytes C3 A9 become two escapes. Hex digits are
  // written in upper case, while the decoder below also takes lower case.
  EXPECT_EQ(encoded("a b/\xc3\xa9", false), "a%20b%2F%C3%A9");
  EXPECT_EQ(encoded("a b/\xc3\xa9", true), "a+b%2F%C3%A9");
  EXPECT_EQ(encoded("-_.!~*'():@", false), "-_.!~*'():@");
  EXPECT_EQ(decoded("%41"), "A");
  EXPECT_EQ(decoded("a+b"), "a+b");
  EXPECT_EQ(decoded("a+b", true), "a b");
  EXPECT_EQ(decoded("%e2%82%ac"), "\xe2\x82\xac");
  // The decoded zero byte is part of the text, so the expected string is built with a count.
  EXPECT_EQ(decoded("%00"), std::string(1, '\0'));
}

// Malformed escapes are kept as written instead of losing bytes.
TEST(Uri, MalformedEscapesStayLiteral) {
  EXPECT_EQ(decoded("%zz"), "%zz");
  EXPECT_EQ(decoded("100%"), "100%");
  EXPECT_EQ(decoded("%4"), "%4");
  // After a bad escape the scan goes on: %4g is copied as it stands and the valid %41 behind it
  // still becomes A.
  EXPECT_EQ(decoded("%4g%41"), "%4gA");
}

struct Parts {
  const char* scheme;
  const char* user;
  const char* password;
  const char* host;
  const char* port;
  const char* path;
  const char* query;
  const char* fragment;
};

TEST(Uri, Splitting) {
  struct Case {
    const char* text;
    Parts parts;
  };
  // Without "//" there is no host, so the sip address stays whole in the path, '@' and port
  // included. With several '@' the last one ends the user part. Brackets shield the colons of an
  // IPv6 host from the port split, and the unbracketed ::1 is taken entirely as host. A leading
  // colon gives no scheme and leaves the text as path.
  const Case cases[] = {
      {"s://u:p@h:8443/a/b?q=1#top", {"s", "u", "p", "h", "8443", "/a/b", "q=1", "top"}},
      {"sip:alice@example.com:5060;transport=tcp?x=1", {"sip", "", "", "", "", "alice@example.com:5060;transport=tcp", "x=1", ""}},
      {"http://[::1]/x", {"http", "", "", "[::1]", "", "/x", "", ""}},
      {"http://[::1]:80/x", {"http", "", "", "[::1]", "80", "/x", "", ""}},
      {"http://::1/x", {"http", "", "", "::1", "", "/x", "", ""}},
      {"http://host:/x", {"http", "", "", "host", "", "/x", "", ""}},
      {"http://a@b@h/", {"http", "a@b", "", "h", "", "/", "", ""}},
      {"1abc:rest", {"1abc", "", "", "", "", "rest", "", ""}},
      {":nothing", {"", "", "", "", "", ":nothing", "", ""}},
      {"//h?q#f", {"", "", "", "h", "", "", "q", "f"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    uri u;
    ASSERT_TRUE(uri::parse(u, c.text));
    EXPECT_EQ(u.scheme, c.parts.scheme);
    EXPECT_EQ(u.user, c.parts.user);
    EXPECT_EQ(u.password, c.parts.password);
    EXPECT_EQ(u.host, c.parts.host);
    EXPECT_EQ(u.port, c.parts.port);
    EXPECT_EQ(u.path, c.parts.path);
    EXPECT_EQ(u.query, c.parts.query);
    EXPECT_EQ(u.fragment, c.parts.fragment);
    string printed;
    uri::format_append(printed, uri::parts_view(u));
    if (std::string(c.text) != "http://host:/x") {  // an empty port is not printed
      EXPECT_EQ(printed, c.text);
    }
  }
}

// The result of parse_views is not looked at; a failed split would show as a wrong printed string.
std::string masked(string_const_ref text) {
  uri::part_views parts;
  uri::parse_views(parts, text);
  string out;
  return std_text(uri::format_masked_append(out, parts));
}

TEST(Uri, MaskedPrinting) {
  // The mask has eight stars whatever the length of the secret, so it does not give the length
  // away. An empty Password value needs no mask and loses its '='.
  EXPECT_EQ(masked("s://u:secret@h/p?user=x&access_token=abc&Password=&a"),
            "s://u:********@h/p?user=x&access_token=********&Password&a");
  // The empty piece between the two '&' makes the whole query drop out, leaving just the '?'. A
  // single '&' at the end is tolerated and dropped, as the a=1& case shows.
  EXPECT_EQ(masked("s://h/p?a=1&&b=2"), "s://h/p?");
  // An '&' inside double quotes belongs to the value and does not start a new pair.
  EXPECT_EQ(masked("s://h/p?PWD2=x&q=\"a&b\""), "s://h/p?PWD2=********&q=\"a&b\"");
  EXPECT_EQ(masked("s://h/p?a=1&"), "s://h/p?a=1");
  EXPECT_EQ(masked("s://user@h/"), "s://user@h/");
}

// Tokens handed back in the fragment (the OAuth implicit flow) do not reach
// the log either.
TEST(Uri, MaskedPrintingCoversTheFragment) {
  EXPECT_EQ(masked("https://app/cb#access_token=abc&state=7"), "https://app/cb#access_token=********&state=7");
  // A fragment that is a plain anchor, with no key and value in it, is printed unchanged.
  EXPECT_EQ(masked("https://app/doc#section-2"), "https://app/doc#section-2");
}

TEST(Uri, QueriesAndParameters) {
  small_string_map pairs;
  // Spaces around keys and values are trimmed, a key without '=' gets an empty value, and the
  // repeated key a is kept as a separate pair in its original order.
  EXPECT_TRUE(uri::split_query(pairs, " a = 1 &b&a=2"));
  ASSERT_EQ(pairs.size(), 3);
  EXPECT_EQ(pairs.pair(0).key.ref(), "a");
  EXPECT_EQ(pairs.pair(0).value.ref(), "1");
  EXPECT_EQ(pairs.pair(1).value.ref(), "");
  EXPECT_EQ(pairs.pair(2).value.ref(), "2");
  EXPECT_FALSE(uri::split_query(pairs, "&a=1"));
  EXPECT_FALSE(uri::split_query(pairs, "=1"));
  EXPECT_EQ(pairs.size(), 3);  // unchanged on failure

  // Unlike split_query, this never fails as a whole: "bad" has no '=' and is skipped, empty pieces
  // are ignored, and a repeated key keeps its last value. That leaves two entries, "a b" and "x".
  const small_string_map parameters = uri::parse_parameters(" a%20b = c%3Dd ; bad ; x=1 ; x=2 ;;");
  EXPECT_EQ(parameters.size(), 2);
  EXPECT_EQ(parameters.get("a b").ref(), "c=d");
  EXPECT_EQ(parameters.get("x").ref(), "2");
  EXPECT_TRUE(uri::parse_parameters("").empty());
}

// RFC 3986 section 5.2.2, without the removal of dot segments.
TEST(Uri, Resolution) {
  struct Case {
    const char* reference;
    const char* base;
    const char* result;
  };
  const Case cases[] = {
      {"c/d", "s://h/a/b", "s://h/a/c/d"},   {"../x", "s://h/a/b", "s://h/a/../x"},
      {"?y", "s://h/a/b?x", "s://h/a/b?y"},   {"", "s://h/a?x#f", "s://h/a?x"},
      {"g", "s://h", "s://h/g"},              {"/abs", "s://h/a/b", "s://h/abs"},
      {"//other/p", "s://h/a", "s://other/p"}, {"t://x/y", "s://h/a", "t://x/y"},
      {"#frag", "s://h/a?q", "s://h/a?q#frag"}, {"g", "s:nohost", "s:g"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reference);
    string reference(c.reference);
    EXPECT_TRUE(uri::resolve_text(reference, c.base));
    EXPECT_EQ(reference, c.result);
  }
}

// RFC 3986 section 5.4.1, the examples without dot segments (which this
// resolver leaves in place by design).
TEST(Uri, Rfc3986NormalExamples) {
  struct Case {
    const char* reference;
    const char* result;
  };
  // In the base, ";p" is simply part of the last segment "d;p". A reference with only a query or
  // fragment keeps that segment, and any non-empty relative path, even ";x", replaces it.
  const Case cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reference);
    string reference(c.reference);
    uri::resolve_text(reference, "http://a/b/c/d;p?q");
    EXPECT_EQ(reference, c.result);
  }
}

}  // namespace
}  // namespace orv
