// The authentication header values: the parameter parser's quoting and
// separator rules, the exact texts the string forms write, the quoting
// (quoted-pairs, CR/LF refused) and the quote-aware challenge split.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orv_http_auth_header.h"
#include "orv_test_support.h"

namespace orv::network::http::auth {
namespace {

using testing_support::std_text;

struct auth_header_digest_case {
  const char* text;
  const char* realm;
  const char* nonce;
  const char* qop;
};

TEST(HttpAuthHeader, DigestChallengeParameters) {
  const auth_header_digest_case cases[] = {
      // A comma inside quotes does not end the parameter; quotes are kept.
      {R"(Digest realm="a, b",nonce="n1")", R"("a, b")", R"("n1")", ""},
      // Scheme in lower case, names in capitals.
      {R"(digest REALM=r, NONCE=n)", "r", "n", ""},
      // The first of a repeated name wins.
      {R"(Digest realm=first, realm=second, nonce=n)", "first", "n", ""},
      // An escaped quote inside a quoted value keeps the following comma in.
      {R"(Digest realm="x\",y", nonce=n)", R"("x\",y")", "n", ""},
      // Runs of separators after the scheme and between parameters.
      {"Digest \t ,, realm=r ,\t, nonce=n,,qop=\"auth\"", "r", "n", "\"auth\""},
      // An unterminated quote runs to the end of the text.
      {R"(Digest nonce=n, realm="open, qop=auth)", R"("open, qop=auth)", "n", ""},
      // A longer scheme token, the bare scheme and another scheme give nothing.
      {"Digests realm=r", "", "", ""},
      {"Digest", "", "", ""},
      {"Basic realm=r", "", "", ""},
  };
  for (const auth_header_digest_case& c : cases) {
    SCOPED_TRACE(c.text);
    digest::header::authenticate_string value(c.text);
    string realm, domain, algorithm, nonce, opaque, stale, qop;
    value.get_parts(realm, domain, algorithm, nonce, opaque, stale, qop);
    EXPECT_EQ(std_text(realm), c.realm);
    EXPECT_EQ(std_text(nonce), c.nonce);
    EXPECT_EQ(std_text(qop), c.qop);
  }
}

TEST(HttpAuthHeader, AbsentParametersLeaveOutputsUntouched) {
  digest::header::authenticate_string value("Digest nonce=n");
  string realm("kept"), domain, algorithm, nonce, opaque, stale, qop;
  value.get_parts(realm, domain, algorithm, nonce, opaque, stale, qop);
  EXPECT_EQ(std_text(realm), "kept");
  EXPECT_EQ(std_text(nonce), "n");
}

TEST(HttpAuthHeader, StringFormsWriteExactTexts) {
  digest::header::authenticate_string challenge("old text");
  challenge.format("R", "", "", "N", "", "", "");
  EXPECT_EQ(std_text(challenge.text), "Digest realm=R,nonce=N");
  challenge.format("R", "D", "MD5", "N", "O", "true", "auth");
  EXPECT_EQ(std_text(challenge.text), "Digest realm=R,nonce=N,domain=D,algorithm=MD5,opaque=O,stale=true,qop=auth");

  digest::header::authorization_string answer;
  answer.format("U", "", "", "", "I", "", "", "S");
  EXPECT_EQ(std_text(answer.text), "Digest username=U,realm=,nonce=,uri=I,response=S");
  answer.format_with_qop("U", "R", "D", "MD5", "I", "N", "O", "auth", "C", "00000001", "S");
  EXPECT_EQ(std_text(answer.text),
            "Digest username=U,realm=R,nonce=N,uri=I,qop=auth,cnonce=C,nc=00000001,response=S,domain=D,"
            "algorithm=MD5,opaque=O");

  string username, realm, domain, algorithm, uri, nonce, opaque, qop, cnonce, nc, response;
  answer.get_parts(username, realm, domain, algorithm, uri, nonce, opaque, qop, cnonce, nc, response);
  EXPECT_EQ(std_text(cnonce), "C");
  EXPECT_EQ(std_text(opaque), "O");

  basic::header::authenticate_string basic_challenge;
  basic_challenge.format("\"x\"");
  EXPECT_EQ(std_text(basic_challenge.text), "Basic realm=\"x\"");
}

TEST(HttpAuthHeader, PartsFormsKeepFieldsAndFormatEmptiesQop) {
  digest::header::authorization_parts answer;
  answer.format_with_qop("U", "R", "D", "MD5", "I", "N", "O", "auth", "C", "1", "S");
  answer.format("U2", "R", "D", "MD5", "I", "N", "O", "S2");
  EXPECT_EQ(std_text(answer.username), "U2");
  EXPECT_TRUE(answer.qop.empty() && answer.cnonce.empty() && answer.nc.empty());
}

TEST(HttpAuthHeader, BasicCredentialsToken) {
  string token;
  basic::header::authorization_string("Basic    QWxh==  ").get_parts(token);
  EXPECT_EQ(std_text(token), "QWxh==");
  string untouched("kept");
  basic::header::authorization_string("Bearer abc").get_parts(untouched);
  EXPECT_EQ(std_text(untouched), "kept");
}

TEST(HttpAuthHeader, QuoteIfNeededEscapesAndRefusesLineBreaks) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"abc", "\"abc\""},
      {"\"abc\"", "\"abc\""},
      {"\"abc", R"("\"abc")"},
      {"\"", R"("\"")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      // Looks enclosed but is no single quoted-string: escaped, so it cannot
      // add parameters of its own.
      {R"("x", response="y")", R"("\"x\", response=\"y\"")"},
  };
  for (const auto& [input, quoted] : cases) {
    SCOPED_TRACE(input);
    string value(input);
    ASSERT_TRUE(quote_if_needed(value));
    EXPECT_EQ(std_text(value), quoted);
    unquote(value);
    // What quote_if_needed added, unquote takes away.
    if (std::string(input) != "\"abc\"" && !std::string(input).empty()) {
      EXPECT_EQ(std_text(value), input);
    }
  }
  for (const char* bad : {"a\r\nX-Injected: 1", "line\n", "\"a\rb\""}) {
    string value(bad);
    EXPECT_FALSE(quote_if_needed(value));
    EXPECT_EQ(std_text(value), bad);
  }
  digest::header::authorization_string answer("before");
  EXPECT_FALSE(digest::header::authorization::format_quoted(answer, "user\r\nX: y", "r", "", "MD5", "/", "n", "",
                                                            "resp"));
  EXPECT_EQ(std_text(answer.text), "before");
  ASSERT_TRUE(digest::header::authorization::format_quoted(answer, "u", "r", "", "MD5", "/", "n", "", "resp"));
  EXPECT_EQ(std_text(answer.text), R"(Digest username="u",realm="r",nonce="n",uri="/",response="resp",algorithm=MD5)");
}

TEST(HttpAuthHeader, UnquoteEdges) {
  const std::pair<const char*, const char*> cases[] = {
      {"\"\"", ""}, {"\"", "\""}, {"abc\"", "abc\""}, {"\"abc", "\"abc"}, {R"("a\"b")", "a\"b"}};
  for (const auto& [input, plain] : cases) {
    string value(input);
    unquote(value);
    EXPECT_EQ(std_text(value), plain) << input;
  }
}

TEST(HttpAuthHeader, SchemeOf) {
  EXPECT_EQ(std_text(scheme_of("Digest realm=x")), "Digest");
  EXPECT_EQ(std_text(scheme_of("Basic\trealm=x")), "Basic");
  EXPECT_EQ(std_text(scheme_of("Negotiate")), "Negotiate");
}

TEST(HttpAuthHeader, SplitChallengesRespectsQuotes) {
  struct split_case {
    const char* header;
    std::vector<std::string> challenges;
  };
  const split_case cases[] = {
      {R"(Basic realm="a", Digest realm="b", nonce="n")", {R"(Basic realm="a")", R"(Digest realm="b",nonce="n")"}},
      // A scheme name and commas inside a quoted realm split nothing.
      {R"(Basic realm="x, Digest realm=y", charset="UTF-8")", {R"(Basic realm="x, Digest realm=y",charset="UTF-8")"}},
      {R"(Negotiate, NTLM, Basic realm = "r")", {"Negotiate", "NTLM", R"(Basic realm = "r")"}},
      {"Newauth realm=\"apps\", type=1, title=\"Login to \\\"apps\\\"\", Basic realm=\"simple\"",
       {"Newauth realm=\"apps\",type=1,title=\"Login to \\\"apps\\\"\"", "Basic realm=\"simple\""}},
      {" , ,", {}},
  };
  for (const split_case& c : cases) {
    SCOPED_TRACE(c.header);
    array<string> out;
    out.push_back("stale");
    split_challenges(c.header, out);
    std::vector<std::string> got;
    for (const string& s : out) got.push_back(std_text(s));
    EXPECT_EQ(got, c.challenges);
  }
}

}  // namespace
}  // namespace orv::network::http::auth
