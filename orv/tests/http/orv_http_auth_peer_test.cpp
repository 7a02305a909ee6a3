// The authenticators against real servers on loopback: nginx's auth_basic
// accepts our Basic answer and refuses a wrong password, and a small Python
// Digest server (RFC 2617 with qop=auth, checking the response, the opaque
// and an increasing nonce count) accepts our Digest answers. The HTTP client
// is not involved: each test writes its requests on a plain TCP socket.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "orv_http_authenticator.h"
#include "orv_test_files.h"
#include "orv_test_process.h"
#include "orv_test_support.h"
#include "orv_test_ports.h"

namespace orv::network::http::auth {
namespace {

using testing_support::std_text;

// Sends `request` to 127.0.0.1:port and reads until the server closes; empty
// when nothing listens.
std::string http_peer_exchange(u16 port, const std::string& request) {
  // SOCK_CLOEXEC keeps this descriptor out of the server processes the tests spawn.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  peer.sin_port = htons(port);
  std::string response;
  // A refused connection or a short send skips the read, so the response stays empty;
  // http_peer_wait_until_answering relies on that. MSG_NOSIGNAL turns a write to a closed peer
  // into an error return instead of a SIGPIPE that would end the test program.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    // recv returns 0 when the peer closes and -1 on an error, and both end the loop. Nothing here
    // looks at Content-Length, so requests must make the server close the connection; HTTP/1.0
    // without keep-alive does. A connection left open would block here.
    for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) response.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  return response;
}

// Waits (bounded, 5 s) until a GET of "/" gets any answer: the peer runs.
bool http_peer_wait_until_answering(u16 port) {
  // 500 attempts with 10 ms of sleep after each give the 5 s; time spent inside the exchanges
  // comes on top.
  for (int attempt = 0; attempt < 500; ++attempt) {
    // A 401 counts as an answer too, so no credentials are needed to see that the server is up.
    if (!http_peer_exchange(port, "GET / HTTP/1.0\r\n\r\n").empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Without a CRLF, find gives npos and substr returns the whole text, so an empty response yields
// an empty status and the callers' searches for a code fail.
std::string http_peer_status(const std::string& response) { return response.substr(0, response.find("\r\n")); }

// The value of every "WWW-Authenticate" line of a response head.
std::vector<std::string> http_peer_challenges(const std::string& response) {
  std::vector<std::string> out;
  // Cutting at the blank line keeps body text from being read as a header.
  const std::string head = response.substr(0, response.find("\r\n\r\n"));
  for (size_t pos = 0; pos < head.size();) {
    size_t end = head.find("\r\n", pos);
    // The last header line has lost its CRLF to the cut above, so it ends at the end of the head.
    if (end == std::string::npos) end = head.size();
    const std::string line = head.substr(pos, end - pos);
    const std::string name = "www-authenticate:";
    // Header names compare without regard to case. The strict size test also skips a header with
    // nothing after the colon.
    if (line.size() > name.size() && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0) {
      array<string> split;
      // One header line may carry several challenges separated by commas, and commas also separate
      // parameters, so splitting is left to the library's own parser. The results are appended in
      // the order the server sent them.
      split_challenges(testing_support::view_of(line.substr(name.size())), split);
      for (const string& challenge : split) out.push_back(std_text(challenge));
    }
    // For the last line this moves pos past head.size(), which ends the loop.
    pos = end + 2;
  }
  return out;
}

// Returns the first challenge, in server order, whose scheme matches without regard to case, or an
// empty string when there is none.
std::string http_peer_first_of_scheme(const std::vector<std::string>& challenges, const char* scheme) {
  for (const std::string& c : challenges) {
    const string_const_ref token = scheme_of(testing_support::view_of(c));
    if (token.size() == string_const_ref(scheme).size() && string::equals_nocase(token, scheme)) return c;
  }
  return "";
}

// The stream is flushed and closed when it goes out of scope on return, so a server started
// afterwards reads the complete file.
void http_peer_write(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
}

TEST(HttpAuthPeer, NginxAcceptsBasicAnswer) {
  ORV_REQUIRE_TOOL("nginx");
  testing_support::temp_folder folder;
  const u16 port = testing_support::unused_loopback_tcp_port();
  ASSERT_NE(port, 0);
  ::mkdir(folder.at("www").c_str(), 0700);
  http_peer_write(folder.at("www/index.html"), "inside\n");
  // The {PLAIN} prefix tells nginx that the password is stored unhashed, which avoids needing a
  // crypt tool here.
  http_peer_write(folder.at("users"), "Aladdin:{PLAIN}open sesame\n");
  const std::string temp = folder.at("");
  // With daemon and master_process off, nginx stays a single foreground process, the one
  // spawned_tool started. The temp paths point into the test folder because the built-in ones may
  // not be writable for this user. The realm holds a comma on purpose: it must not be taken for
  // the end of a parameter or challenge.
  http_peer_write(folder.at("nginx.conf"),
                  "daemon off;\nmaster_process off;\npid " + folder.at("nginx.pid") + ";\nerror_log " +
                      folder.at("error.log") + ";\nevents {}\nhttp {\n  access_log off;\n  client_body_temp_path " +
                      temp + ";\n  proxy_temp_path " + temp + ";\n  fastcgi_temp_path " + temp +
                      ";\n  uwsgi_temp_path " + temp + ";\n  scgi_temp_path " + temp + ";\n  server {\n    listen 127.0.0.1:" +
                      std::to_string(port) + ";\n    root " + folder.at("www") +
                      ";\n    location / {\n      auth_basic \"orv test, basic\";\n      auth_basic_user_file " +
                      folder.at("users") + ";\n    }\n  }\n}\n");
  // -e sets the error log that nginx uses before it has read the configuration; -p makes the test
  // folder its prefix.
  testing_support::spawned_tool nginx({"nginx", "-e", folder.at("error.log"), "-p", folder.path(), "-c",
                                       folder.at("nginx.conf")},
                                      folder.at("nginx.out"));
  ASSERT_TRUE(nginx.started());
  ASSERT_TRUE(http_peer_wait_until_answering(port)) << "nginx did not answer";

  // The closing blank line is left off so that each use can either end the head at once or add an
  // Authorization line first.
  const std::string request = "GET /index.html HTTP/1.0\r\nHost: 127.0.0.1\r\n";
  const std::string first = http_peer_exchange(port, request + "\r\n");
  ASSERT_NE(http_peer_status(first).find(" 401 "), std::string::npos) << first;
  const std::string challenge = http_peer_first_of_scheme(http_peer_challenges(first), "Basic");
  ASSERT_FALSE(challenge.empty()) << first;

  // Plain http: refused unless allowed.
  basic::authenticator refusing({"", "Aladdin", "open sesame", ""});
  EXPECT_FALSE(refusing.challenge_header(basic::header::authenticate_string(testing_support::view_of(challenge)),
                                         transport::plain));

  // The realm is spelled out here, so the challenge is taken only if "orv test, basic" came
  // through splitting and parsing with its comma intact.
  basic::authenticator good({"orv test, basic", "Aladdin", "open sesame", ""}, basic::plain_http_basic::allow);
  ASSERT_TRUE(good.challenge_header(basic::header::authenticate_string(testing_support::view_of(challenge)),
                                    transport::plain));
  basic::header::authorization_string answer;
  good.authorize(answer);
  const std::string accepted = http_peer_exchange(port, request + "Authorization: " + std_text(answer.text) + "\r\n\r\n");
  EXPECT_NE(http_peer_status(accepted).find(" 200 "), std::string::npos) << accepted;
  EXPECT_NE(accepted.find("inside"), std::string::npos);

  // The password lacks its last letter. The authenticator can't know that, so it accepts the first
  // challenge and only the server's second 401 reveals it.
  basic::authenticator wrong({"", "Aladdin", "open sesam", ""}, basic::plain_http_basic::allow);
  ASSERT_TRUE(wrong.challenge_header(basic::header::authenticate_string(testing_support::view_of(challenge)),
                                     transport::plain));
  wrong.authorize(answer);
  const std::string refused = http_peer_exchange(port, request + "Authorization: " + std_text(answer.text) + "\r\n\r\n");
  // This must be an ASSERT: the next step takes its challenge from this response.
  ASSERT_NE(http_peer_status(refused).find(" 401 "), std::string::npos) << refused;
  // A second 401 for never-accepted credentials: give up.
  EXPECT_FALSE(wrong.challenge_header(
      basic::header::authenticate_string(
          testing_support::view_of(http_peer_first_of_scheme(http_peer_challenges(refused), "Basic"))),
      transport::plain));
  nginx.stop();
}

// The server recomputes the response as MD5(ha1:nonce:nc:cnonce:qop:ha2) and compares the other
// parameters one by one. nc is read as hex and must exceed the last accepted one, so 00000001
// followed by 00000002 passes and a repeat gets a 401. The comma in the opaque and the scheme name
// inside the Basic realm exercise quoted-string parsing. Binding to port 0 lets the system pick a
// free port, which is printed first. The PY delimiter lets quotes and parentheses appear in the
// script.
constexpr const char* http_peer_digest_server = R"PY(
import hashlib, http.server, re, sys
REALM = 'orv-digest@loopback'; NONCE = '4f2a9c1e7d0b'; OPAQUE = 'op,aque'; USER = 'Mufasa'; PASSWORD = 'Circle Of Life'
last_nc = [0]
def md5(text): return hashlib.md5(text.encode()).hexdigest()
def params(value):
    out = {}
    for m in re.finditer(r'([\w-]+)\s*=\s*(?:"((?:[^"\\]|\\.)*)"|([^,\s]*))', value):
        out.setdefault(m.group(1).lower(), re.sub(r'\\(.)', r'\1', m.group(2)) if m.group(2) is not None else m.group(3))
    return out
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        value = self.headers.get('Authorization', '')
        if value.startswith('Digest '):
            p = params(value[7:])
            ha1 = md5(f'{USER}:{REALM}:{PASSWORD}')
            ha2 = md5(f'GET:{p.get("uri")}')
            expected = md5(f'{ha1}:{NONCE}:{p.get("nc")}:{p.get("cnonce")}:{p.get("qop")}:{ha2}')
            nc = int(p.get('nc', '0'), 16)
            if (p.get('username') == USER and p.get('realm') == REALM and p.get('nonce') == NONCE
                    and p.get('opaque') == OPAQUE and p.get('uri') == self.path and p.get('qop') == 'auth'
                    and p.get('algorithm') == 'MD5' and len(p.get('cnonce', '')) >= 16
                    and nc > last_nc[0] and p.get('response') == expected):
                last_nc[0] = nc
                self.send_response(200); self.send_header('Content-Length', '8'); self.end_headers()
                self.wfile.write(b'welcome\n')
                return
        self.send_response(401)
        self.send_header('WWW-Authenticate', f'Basic realm="fallback, Digest realm=x", Digest realm="{REALM}", '
                         f'qop="auth,auth-int", algorithm=MD5, nonce="{NONCE}", opaque="{OPAQUE}"')
        self.send_header('Content-Length', '0'); self.end_headers()
    def log_message(self, *args): pass
server = http.server.HTTPServer(('127.0.0.1', 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
)PY";

TEST(HttpAuthPeer, PythonDigestServerAcceptsDigestAnswers) {
  ORV_REQUIRE_TOOL("python3");
  testing_support::temp_folder folder;
  http_peer_write(folder.at("digest_server.py"), http_peer_digest_server);
  // The server's output goes to the file "port", which is how the test learns the port number.
  testing_support::spawned_tool server({"python3", folder.at("digest_server.py")}, folder.at("port"));
  ASSERT_TRUE(server.started());
  u16 port = 0;
  for (int attempt = 0; attempt < 500 && port == 0; ++attempt) {
    std::ifstream in(folder.at("port"));
    int value = 0;
    // Until Python has printed the number, the file may be missing or empty; the extraction then
    // fails and the loop tries again, sleeping 5 s in total at most.
    if (in >> value) port = static_cast<u16>(value);
    else std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(port, 0) << "the Digest server did not start";
  // These probes carry no Authorization header, so they get a 401 and leave the server's last
  // nonce count at 0.
  ASSERT_TRUE(http_peer_wait_until_answering(port));

  const std::string first = http_peer_exchange(port, "GET /private HTTP/1.0\r\n\r\n");
  ASSERT_NE(http_peer_status(first).find(" 401 "), std::string::npos) << first;
  const std::vector<std::string> challenges = http_peer_challenges(first);
  // One header, two challenges; the scheme inside the quoted realm splits nothing.
  ASSERT_EQ(challenges.size(), 2u) << first;
  const std::string challenge = http_peer_first_of_scheme(challenges, "Digest");
  // The empty realm accepts whatever realm the server names.
  digest::authenticator auth({"", "Mufasa", "Circle Of Life", ""});
  ASSERT_TRUE(auth.challenge_header(digest::header::authenticate_string(testing_support::view_of(challenge))));
  // Both requests answer the one challenge above, so the second reuses the nonce with a count of
  // 2. The path goes both into the request line and into authorize, because the server compares
  // the uri parameter with the path it was asked for.
  for (const char* path : {"/private", "/private/2"}) {
    digest::header::authorization_string answer;
    auth.authorize(answer, "GET", path, {});
    const std::string response = http_peer_exchange(
        port, std::string("GET ") + path + " HTTP/1.0\r\nAuthorization: " + std_text(answer.text) + "\r\n\r\n");
    EXPECT_NE(http_peer_status(response).find(" 200 "), std::string::npos) << std_text(answer.text) << "\n" << response;
    auth.accepted();
  }
  server.stop();
}

}  // namespace
}  // namespace orv::network::http::auth
