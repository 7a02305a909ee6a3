// The Basic and Digest authenticators: the RFC 7617, RFC 2617 section 3.5
// and RFC 7616 section 3.9.1 examples with their fixed cnonces, the retry
// decisions of the state machine, the qop and algorithm choice, the nonce
// count, the secure cnonce and the Basic-over-http refusal.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "orv_base64.h"
#include "orv_hash_md5.h"
#include "orv_http_authenticator.h"
#include "orv_test_support.h"

namespace orv::network::http::auth {
namespace {

using testing_support::std_text;

// Fixed client nonces make the response hash reproducible, so it can be compared with the value
// printed in the RFC.
void http_auth_cnonce_rfc2617(string& out) { out = "0a4f113b"; }
void http_auth_cnonce_rfc7616(string& out) { out = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ"; }

// Reads one parameter back out of a written answer through a table with a single row. Quoted
// values keep their quotes, so callers expect "\"n1\"" for a nonce but plain 00000002 for nc. A
// parameter that is absent gives an empty string.
std::string http_auth_param(const digest::header::authorization_string& answer, const char* name) {
  string value;
  auth_param table[] = {{name, &value}};
  parse_auth_params(table, 1, "Digest", answer.text);
  return std_text(value);
}

TEST(HttpAuthBasic, Rfc7617Examples) {
  basic::authenticator aladdin({"", "Aladdin", "open sesame", ""});
  basic::header::authorization_string out;
  aladdin.authorize(out);
  EXPECT_TRUE(out.text.empty()) << "the first request goes without credentials";
  ASSERT_TRUE(aladdin.challenge_header(basic::header::authenticate_string(R"(Basic realm="WallyWorld")"),
                                       transport::encrypted));
  aladdin.authorize(out);
  // The Base64 text decodes to "Aladdin:open sesame", user and password joined by a colon.
  EXPECT_EQ(std_text(out.text), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");

  // Section 2.1: the charset parameter; the user-id and password go as UTF-8.
  basic::authenticator utf8({"foo", "test", "123\xC2\xA3", ""});
  // The bytes C2 A3 are the pound sign in UTF-8. They must reach the Base64 step unchanged: the
  // expected text decodes to "test:123" followed by those two bytes.
  ASSERT_TRUE(utf8.challenge_header(basic::header::authenticate_string(R"(Basic realm="foo", charset="UTF-8")"),
                                    transport::encrypted));
  utf8.authorize(out);
  EXPECT_EQ(std_text(out.text), "Basic dGVzdDoxMjPCow==");
}

// Walks one authenticator through its states, so the order of the calls matters: each expectation
// depends on what the earlier challenges left behind.
TEST(HttpAuthBasic, RetryDecisions) {
  basic::authenticator auth({"Realm", "u", "p", ""});
  EXPECT_FALSE(auth.challenge("Other", transport::encrypted));
  EXPECT_FALSE(auth.challenge("Realm2", transport::encrypted)) << "a longer realm is another realm";
  EXPECT_FALSE(auth.is_authorized());
  // Realms compare without regard to case, and the two refusals above did not use up the first
  // attempt.
  ASSERT_TRUE(auth.challenge("rEALM", transport::encrypted));
  // Rejected credentials: exactly one retry.
  EXPECT_FALSE(auth.challenge("Realm", transport::encrypted));
  // Giving up does not clear the state: the authenticator still counts as authorized after the
  // refused retry.
  EXPECT_TRUE(auth.is_authorized());
  // Accepted once, challenged again later: a new attempt.
  auth.accepted();
  // The call to accepted() allows one further attempt; the line below shows that this one is used
  // up as well.
  EXPECT_TRUE(auth.challenge("Realm", transport::encrypted));
  EXPECT_FALSE(auth.challenge("Realm", transport::encrypted));
}

TEST(HttpAuthBasic, RefusedOverPlainHttpUnlessAllowed) {
  basic::authenticator refusing({"", "u", "p", ""});
  EXPECT_FALSE(refusing.challenge("r", transport::plain));
  basic::header::authorization_string out;
  // After a refused challenge authorize leaves the text empty, so the password is not written for
  // an unencrypted connection.
  refusing.authorize(out);
  EXPECT_TRUE(out.text.empty());
  basic::authenticator allowing({"", "u", "p", ""}, basic::plain_http_basic::allow);
  EXPECT_TRUE(allowing.challenge("r", transport::plain));
}

TEST(HttpAuthDigest, Rfc2617Example) {
  digest::authenticator auth({"", "Mufasa", "Circle Of Life", ""});
  auth.set_cnonce_source(&http_auth_cnonce_rfc2617);
  ASSERT_TRUE(auth.challenge_header(digest::header::authenticate_string(
      R"(Digest realm="testrealm@host.com", qop="auth,auth-int", nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093", )"
      R"(opaque="5ccc069c403ebaf9f0171e9517f40e41")")));
  digest::header::authorization_string out;
  auth.authorize(out, "GET", "/dir/index.html", {});
  // Comparing the whole text pins the parameter order and the quoting too: qop, nc and algorithm
  // go without quotes. The challenge names no algorithm, yet the answer states MD5.
  EXPECT_EQ(std_text(out.text),
            R"(Digest username="Mufasa",realm="testrealm@host.com",nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093",)"
            R"(uri="/dir/index.html",qop=auth,cnonce="0a4f113b",nc=00000001,)"
            R"(response="6629fae49393a05397450978507c4ef1",algorithm=MD5,opaque="5ccc069c403ebaf9f0171e9517f40e41")");
  // A second answer to the same nonce must raise the count, written as eight hex digits.
  auth.authorize(out, "GET", "/dir/index.html", {});
  EXPECT_EQ(http_auth_param(out, "nc"), "00000002");
}

TEST(HttpAuthDigest, Rfc7616Md5Example) {
  digest::authenticator auth({"http-auth@example.org", "Mufasa", "Circle of Life", ""});
  auth.set_cnonce_source(&http_auth_cnonce_rfc7616);
  ASSERT_TRUE(auth.challenge_header(digest::header::authenticate_string(
      R"(Digest realm="http-auth@example.org", qop="auth, auth-int", algorithm=MD5, )"
      R"(nonce="7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v", opaque="FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS")")));
  digest::header::authorization_string out;
  auth.authorize(out, "GET", "/dir/index.html", {});
  // This password is "Circle of Life" with a small "of", unlike the RFC 2617 example; the hash
  // depends on that letter.
  EXPECT_EQ(http_auth_param(out, "response"), "\"8ca523f5e9506fed4657c9700eebdbec\"");
  EXPECT_EQ(http_auth_param(out, "qop"), "auth");
  EXPECT_EQ(http_auth_param(out, "opaque"), "\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"");
}

// Lets the tests build the expected response from the formula. The digits must be lower case
// because the hex text itself is hashed again in the next step.
std::string http_auth_md5_hex(const std::string& text) {
  hash::md5::computer_optimized md5;
  md5.put(array_const_ref<u8>(reinterpret_cast<const u8*>(text.data()), static_cast<i32>(text.size())));
  string out;
  hex::encode_append(out, md5.finish().ref(), hex::lower);
  return std_text(out);
}

TEST(HttpAuthDigest, WithoutQopAndAuthIntInAnyCase) {
  digest::authenticator plain({"", "u", "p", ""});
  // The arguments are realm, protection domain, algorithm, nonce, a fifth value left empty
  // throughout these tests, stale flag and qop list.
  ASSERT_TRUE(plain.challenge("r", "", "md5", "n", "", "", ""));
  digest::header::authorization_string out;
  plain.authorize(out, "GET", "/x", {});
  // Without a qop the older form of the answer applies, which has neither a client nonce nor a
  // count.
  EXPECT_EQ(http_auth_param(out, "cnonce"), "");
  EXPECT_EQ(http_auth_param(out, "nc"), "");
  // The challenge said "md5"; the answer uses the standard spelling.
  EXPECT_EQ(http_auth_param(out, "algorithm"), "MD5");
  const std::string ha1 = http_auth_md5_hex("u:r:p");
  // Without qop the response is MD5(ha1:nonce:ha2), where ha1 covers user, realm and password and
  // ha2 covers method and uri.
  EXPECT_EQ(http_auth_param(out, "response"), "\"" + http_auth_md5_hex(ha1 + ":n:" + http_auth_md5_hex("GET:/x")) + "\"");

  // "AUTH-INT" listed first is chosen as written and still hashes the body.
  digest::authenticator integrity({"", "u", "p", ""});
  integrity.set_cnonce_source(&http_auth_cnonce_rfc2617);
  ASSERT_TRUE(integrity.challenge("r", "", "", "n", "", "", "AUTH-INT, auth"));
  const u8 body[] = {'h', 'i'};
  integrity.authorize(out, "POST", "/x", body);
  EXPECT_EQ(http_auth_param(out, "qop"), "AUTH-INT");
  // With auth-int, ha2 also takes in the hash of the body, here "hi".
  const std::string ha2 = http_auth_md5_hex("POST:/x:" + http_auth_md5_hex("hi"));
  // The qop token is part of the hashed text, so it must be hashed in the same spelling as it is
  // sent; "auth-int" would give another response than "AUTH-INT".
  EXPECT_EQ(http_auth_param(out, "response"),
            "\"" + http_auth_md5_hex(ha1 + ":n:00000001:0a4f113b:AUTH-INT:" + ha2) + "\"");
}

TEST(HttpAuthDigest, RefusalsKeepState) {
  struct refusal {
    const char* algorithm;
    const char* qop;
  };
  // "MD" and "authx" check that names are compared whole and not by prefix; the last list also
  // holds an empty element.
  const refusal refusals[] = {{"MD5-sess", ""}, {"SHA-256", ""}, {"MD", ""}, {"", "auth-conf"}, {"", "authx, ,"}};
  for (const refusal& r : refusals) {
    SCOPED_TRACE(std::string(r.algorithm) + "/" + r.qop);
    digest::authenticator auth({"", "u", "p", ""});
    EXPECT_FALSE(auth.challenge("r", "", r.algorithm, "n", "", "", r.qop));
    EXPECT_FALSE(auth.is_authorized());
  }
  digest::authenticator auth({"Realm", "u", "p", ""});
  EXPECT_FALSE(auth.challenge("Realms", "", "", "n", "", "", ""));
  ASSERT_TRUE(auth.challenge("REALM", "", "", "n1", "", "", "auth"));
  // A refused re-challenge after acceptance keeps the old nonce.
  auth.accepted();
  EXPECT_FALSE(auth.challenge("REALM", "", "SHA-256", "n2", "", "", "auth"));
  digest::header::authorization_string out;
  // The answer shows which challenge is in force: had the refused one been stored even in part,
  // the nonce would be n2.
  auth.authorize(out, "GET", "/", {});
  EXPECT_EQ(http_auth_param(out, "nonce"), "\"n1\"");
}

TEST(HttpAuthDigest, RetryDecisionsAndStaleNonce) {
  digest::authenticator auth({"", "u", "p", ""});
  ASSERT_TRUE(auth.challenge("r", "/a", "", "n1", "", "", "auth"));
  EXPECT_FALSE(auth.challenge("r", "/a", "", "n2", "", "", "auth")) << "wrong credentials: one retry";
  // The nonce n2 was just refused for "/a". Only the domain differs now, and that alone earns a
  // new attempt without a call to accepted().
  EXPECT_TRUE(auth.challenge("r", "/b", "", "n2", "", "", "auth")) << "another protection domain";
  digest::header::authorization_string out;
  for (int i = 0; i < 3; ++i) {
    auth.authorize(out, "GET", "/", {});
    auth.accepted();
  }
  EXPECT_EQ(http_auth_param(out, "nc"), "00000003");
  // The stale flag is matched without regard to case.
  ASSERT_TRUE(auth.challenge("r", "/b", "", "n3", "", "TRUE", "auth"));
  auth.authorize(out, "GET", "/", {});
  // The count belongs to the nonce: after three answers to n2, the first answer to n3 starts again
  // at 1.
  EXPECT_EQ(http_auth_param(out, "nc"), "00000001");
  EXPECT_EQ(http_auth_param(out, "nonce"), "\"n3\"");
  // Stale after no acceptance still gets a new attempt.
  EXPECT_TRUE(auth.challenge("r", "/b", "", "n4", "", "true", "auth"));
  auth.reset();
  EXPECT_FALSE(auth.is_authorized());
}

TEST(HttpAuthDigest, SecureCnonceIsFreshEachTime) {
  digest::authenticator auth({"", "u", "p", ""});
  ASSERT_TRUE(auth.challenge("r", "", "", "n", "", "", "auth"));
  std::set<std::string> seen;
  digest::header::authorization_string out;
  for (int i = 0; i < 4; ++i) {
    // No cnonce source is set here, so the authenticator uses its own generator.
    auth.authorize(out, "GET", "/", {});
    std::string cnonce = http_auth_param(out, "cnonce");
    ASSERT_EQ(cnonce.size(), 34u);  // 128 bits as 32 hex digits, quoted
    // The search starts at 1 to skip the opening quote. The first character that is not a hex
    // digit must then be the closing quote at 1 + 32 = 33.
    EXPECT_EQ(cnonce.find_first_not_of("0123456789abcdef", 1), 33u);
    seen.insert(cnonce);
  }
  // The set drops duplicates, so four entries mean that the four values differ.
  EXPECT_EQ(seen.size(), 4u);
}

TEST(HttpAuthDigest, LineBreakInUserNameWritesNothing) {
  digest::authenticator auth({"", "u\r\nX-Evil: 1", "p", ""});
  // The challenge itself is accepted; the user name matters only once an answer is written.
  ASSERT_TRUE(auth.challenge("r", "", "", "n", "", "", ""));
  digest::header::authorization_string out;
  auth.authorize(out, "GET", "/", {});
  // A CRLF inside the value would end the header line and begin another one, so the whole answer
  // is withheld instead of being sent with the name altered.
  EXPECT_TRUE(out.text.empty());
}

}  // namespace
}  // namespace orv::network::http::auth
