#include "Xmpp_Sasl.h"

#include <gtest/gtest.h>

#include <string>

#include "orv_base64.h"
#include "orv_test_support.h"

namespace Xmpp {
namespace {

using orv::testing_support::std_text;
using orv::testing_support::view_of;

std::string base64(const std::string& text) {
  orv::string out;
  orv::base64::encode_append(out, orv::testing_support::bytes_of(text));
  return std_text(out);
}

std::string decoded(const orv::xml::tree& element) {
  orv::string out;
  EXPECT_EQ(orv::base64::decode_append(out, element.data.ref()), element.data.size());
  return std_text(out);
}

orv::xml::tree saslElement(const char* name, const std::string& plainText) {
  return orv::xml::tree(orv::stable_string(name), orv::stable_string(view_of(base64(plainText))));
}

TEST(XmppSasl, PlainCarriesUserAndPasswordAfterNul) {
  struct Case {
    const char* user;
    const char* password;
    std::string message;
  };
  const Case cases[] = {
      // RFC 4616 section 4, without an authorization identity.
      {"tim", "tanstaaftanstaaf", orv::testing_support::bytes("\0tim\0tanstaaftanstaaf")},
      {"alice", "", orv::testing_support::bytes("\0alice\0")},
      {"", "secret", orv::testing_support::bytes("\0\0secret")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    const SaslCredentials credentials{c.user, "example.com", c.password, ""};
    SaslPlain plain(credentials);
    orv::xml::tree auth;
    plain.auth(auth);
    EXPECT_EQ(std_text(auth.attributes.get("mechanism").ref()), "PLAIN");
    EXPECT_EQ(decoded(auth), c.message);
    orv::xml::tree response;
    EXPECT_TRUE(plain.respond(response, saslElement("challenge", "anything")));
    EXPECT_EQ(decoded(response), c.message);
    EXPECT_TRUE(plain.success(orv::xml::tree()));
  }
  EXPECT_EQ(base64(orv::testing_support::bytes("\0tim\0tanstaaftanstaaf")), "AHRpbQB0YW5zdGFhZnRhbnN0YWFm");
}

TEST(XmppSasl, DigestValuesOfRfc2831Example) {
  // RFC 2831 section 4: the response and the server's rspauth.
  SaslDigestMd5::DigestInput input{"chris",          "elwood.innosoft.com", "secret",
                                   "OA6MG9tEQGm2hh", "OA6MHXh6VqTrRk",      "00000001",
                                   "imap/elwood.innosoft.com"};
  EXPECT_EQ(std_text(SaslDigestMd5::digestResponse(input, false)), "d388dad90d4bbd760a152321f2143af7");
  EXPECT_EQ(std_text(SaslDigestMd5::digestResponse(input, true)), "ea40f60335c427b5527b84dbabcdfffd");
}

// The scripted server's view of a DIGEST-MD5 exchange with a fixed client
// nonce (all bytes 0xAB).
struct DigestExchange {
  explicit DigestExchange(const char* server = "")
      : credentials{"alice", "example.com", "wonderland", server},
        mechanism(credentials, [](orv::array_ref<orv::u8> out) {
          for (orv::u8& b : out) b = 0xAB;
        }) {}

  static std::string cnonce() {
    std::string out;
    for (int i = 0; i < 64; ++i) out += "AB";
    return out;
  }
  // The response text expected for realm, nonce, nc and digest-uri.
  std::string expected(const char* realm, const char* nonce, const char* nc, const char* uri) const {
    const std::string c = cnonce();
    const SaslDigestMd5::DigestInput input{"alice", realm, "wonderland", nonce, view_of(c), nc, uri};
    return std::string("username=\"alice\",realm=\"") + realm + "\",nonce=\"" + nonce + "\",cnonce=\"" + c +
           "\",nc=" + nc + ",qop=auth,digest-uri=\"" + uri + "\",response=\"" +
           std_text(SaslDigestMd5::digestResponse(input, false)) + "\",charset=utf-8";
  }
  std::string rspauth(const char* realm, const char* nonce, const char* nc, const char* uri) const {
    const std::string c = cnonce();
    const SaslDigestMd5::DigestInput input{"alice", realm, "wonderland", nonce, view_of(c), nc, uri};
    return std_text(SaslDigestMd5::digestResponse(input, true));
  }
  // Responds to a challenge; the response's plain text, or "refused".
  std::string respond(const std::string& challengeText) {
    orv::xml::tree response;
    if (!mechanism.respond(response, saslElement("challenge", challengeText))) return "refused";
    return decoded(response);
  }

  SaslCredentials credentials;
  SaslDigestMd5 mechanism;
};

constexpr const char* kFirstChallenge =
    "realm=\"example.com\",nonce=\"OA6MG9tEQGm2hh\",qop=\"auth\",charset=utf-8,algorithm=md5-sess";

TEST(XmppSasl, DigestMd5AcceptsSuccessOnlyAfterTheServersProof) {
  const char* uri = "xmpp/example.com";
  const std::string proof = DigestExchange().rspauth("example.com", "OA6MG9tEQGm2hh", "00000001", uri);
  struct Case {
    const char* what;
    std::string secondChallenge;  // "" for none
    std::string successData;
    bool respondsToSecond;
    bool succeeds;
  };
  const Case cases[] = {
      {"rspauth in a second challenge", "rspauth=" + proof, "", true, true},
      {"rspauth in the success data", "", "rspauth=" + proof, true, true},
      {"success without any proof", "", "", true, false},
      {"a wrong rspauth in the challenge", "rspauth=" + std::string(32, '0'), "", false, false},
      {"a wrong rspauth in the success data", "", "rspauth=" + std::string(32, '0'), true, false},
      {"a proof of another length", "", "rspauth=" + proof + "0", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DigestExchange exchange;
    orv::xml::tree auth;
    exchange.mechanism.auth(auth);
    EXPECT_EQ(std_text(auth.attributes.get("mechanism").ref()), "DIGEST-MD5");
    EXPECT_TRUE(auth.data.empty());
    EXPECT_EQ(exchange.respond(kFirstChallenge), exchange.expected("example.com", "OA6MG9tEQGm2hh", "00000001", uri));
    if (!c.secondChallenge.empty()) {
      EXPECT_EQ(exchange.respond(c.secondChallenge), c.respondsToSecond ? "" : "refused");
    }
    const orv::xml::tree success = c.successData.empty() ? orv::xml::tree(orv::stable_string("success"))
                                                         : saslElement("success", c.successData);
    EXPECT_EQ(exchange.mechanism.success(success), c.succeeds);
  }
  // Before any response there is nothing the server could prove.
  DigestExchange early;
  EXPECT_FALSE(early.mechanism.success(saslElement("success", "rspauth=" + proof)));
}

TEST(XmppSasl, DigestMd5ChoosesAuthAndReadsDirectives) {
  const char* uri = "xmpp/example.com";
  struct Case {
    const char* what;
    std::string challenge;
    const char* realm;  // nullptr: refused
    const char* nonce;
  };
  const Case cases[] = {
      {"qop auth", "nonce=\"n\",qop=\"auth\"", "", "n"},
      {"no qop means auth", "nonce=\"n\"", "", "n"},
      {"auth among others, never auth-int", "nonce=n,qop=\"auth-int,auth\"", "", "n"},
      {"white space between entries", "nonce=n,qop=\" auth-int\t auth-conf , auth \"", "", "n"},
      {"auth-int alone is refused", "nonce=n,qop=\"auth-int\"", nullptr, ""},
      {"neither auth nor auth-int", "nonce=n,qop=\"auth-conf\"", nullptr, ""},
      {"the first of a repeated name counts", "nonce=\"first\",NONCE=\"second\"", "", "first"},
      {"names in any case, values trimmed", "  ReAlM = ' r ' ,\t,, NoNcE=  x  ", " r ", "x"},
      {"an escaped quote stays with its backslash", "realm=\"a\\\"b,c\",nonce=n", "a\\\"b,c", "n"},
      {"a value without \"=\"", "realm,nonce=n", "", "n"},
      {"unknown directives are skipped", "foo=\"x,y\",nonce=n,bar", "", "n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DigestExchange exchange;
    const std::string answered = exchange.respond(c.challenge);
    if (c.realm == nullptr) {
      EXPECT_EQ(answered, "refused");
    } else {
      EXPECT_EQ(answered, exchange.expected(c.realm, c.nonce, "00000001", uri));
    }
  }
  // A challenge that is not base64 counts as empty: no realm, no nonce.
  DigestExchange broken;
  orv::xml::tree response;
  ASSERT_TRUE(broken.mechanism.respond(response, orv::xml::tree(orv::stable_string("challenge"),
                                                                orv::stable_string("not base64!"))));
  EXPECT_EQ(decoded(response), broken.expected("", "", "00000001", uri));
}

TEST(XmppSasl, DigestMd5CountsResponsesAndNamesTheHostWithoutPort) {
  struct Case {
    const char* server;
    const char* uri;
  };
  const Case cases[] = {
      {"", "xmpp/example.com"},
      {"xmpp.example.com", "xmpp/xmpp.example.com"},
      {"xmpp.example.com:5223", "xmpp/xmpp.example.com"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    DigestExchange exchange(c.server);
    // An rspauth in the first challenge proves nothing (no response yet)
    // and does not linger into the next one.
    EXPECT_EQ(exchange.respond(std::string(kFirstChallenge) + ",rspauth=" + std::string(32, 'f')),
              exchange.expected("example.com", "OA6MG9tEQGm2hh", "00000001", c.uri));
    // A second challenge without rspauth: a fresh response, the next count,
    // and the proof then expected is that of the new response.
    EXPECT_EQ(exchange.respond("nonce=\"again\""), exchange.expected("example.com", "again", "00000002", c.uri));
    EXPECT_FALSE(exchange.mechanism.success(
        saslElement("success", "rspauth=" + exchange.rspauth("example.com", "OA6MG9tEQGm2hh", "00000001", c.uri))));
    EXPECT_TRUE(exchange.mechanism.success(
        saslElement("success", "rspauth=" + exchange.rspauth("example.com", "again", "00000002", c.uri))));
  }

  // The real generator: 64 random bytes as 128 upper-case hex digits, new
  // for every response.
  const SaslCredentials credentials{"alice", "example.com", "wonderland", ""};
  SaslDigestMd5 mechanism(credentials);
  std::string cnonces[2];
  for (std::string& cnonce : cnonces) {
    orv::xml::tree response;
    ASSERT_TRUE(mechanism.respond(response, saslElement("challenge", "nonce=\"n\"")));
    const std::string text = decoded(response);
    const std::size_t at = text.find("cnonce=\"") + 8;
    cnonce = text.substr(at, text.find('"', at) - at);
    EXPECT_EQ(cnonce.size(), 128u);
    EXPECT_EQ(cnonce.find_first_not_of("0123456789ABCDEF"), std::string::npos) << cnonce;
  }
  EXPECT_NE(cnonces[0], cnonces[1]);
}

}  // namespace
}  // namespace Xmpp
