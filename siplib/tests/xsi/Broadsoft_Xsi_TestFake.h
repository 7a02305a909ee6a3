// Broadsoft_Xsi_TestFake.h: what the XSI tests share: the stand-in server
// tools/xsi-fake.py run on 127.0.0.1 with a free port, a document folder and
// a request log the test writes and reads, ended by its process id; a
// message loop; the machine's communicator with a scripted interface
// detector, trusting the test PKI's root.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Broadsoft_Xsi_Shared.h"
#include "orv_communicator_test_support.h"
#include "orv_message_loop.h"
#include "orv_net_platform_communicator2.h"
#include "orv_test_files.h"
#include "orv_test_process.h"
#include "orv_test_support.h"

namespace Broadsoft::Xsi::Testing {

inline constexpr orv::u32 kPatienceMs = 15000;
inline const std::string kUser = "alice@xsi.example";
inline const std::string kPassword = "s3cret pass";

// One request as the fake logged it.
struct LoggedRequest {
  std::string method;
  std::string path;
  std::string auth;  // "digest", "basic", "none" or "bad"
  std::string line;  // the whole JSON line
};

class XsiFake {
 public:
  // `options` are passed on (--auth, --tls, --fault, --hold, --status).
  XsiFake(const orv::testing_support::temp_folder& folder, std::vector<std::string> options)
      : m_folder(folder) {
    std::vector<std::string> argv = {"python3", std::string(ORV_TESTDATA_DIR) + "/../tools/xsi-fake.py",
                                     "--port", "0", "--root", folder.at("root"), "--user", kUser,
                                     "--password", kPassword, "--log", folder.at("requests.jsonl")};
    argv.insert(argv.end(), options.begin(), options.end());
    orv::testing_support::put_file(folder.at("requests.jsonl"), "");
    m_process = std::make_unique<orv::testing_support::spawned_tool>(argv, folder.at("fake.out"));
    for (int slice = 0; slice < 1000 && m_port == 0; ++slice) {
      const std::string out = orv::testing_support::file_content(folder.at("fake.out"));
      const size_t at = out.find("PORT ");
      if (at != std::string::npos && out.find('\n', at) != std::string::npos) {
        m_port = std::stoi(out.substr(at + 5));
      } else {
        orv::message_loop::pump_for(10);
      }
    }
  }

  int port() const { return m_port; }
  std::string url(const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(m_port);
  }
  // Where the fake keeps the document of a request path.
  std::string documentFile(const std::string& path) const { return m_folder.at("root") + path + ".xml"; }
  // Puts a document at a request path.
  void serve(const std::string& path, const std::string& content) {
    const std::filesystem::path file = documentFile(path);
    std::filesystem::create_directories(file.parent_path());
    orv::testing_support::put_file(file.string(), content);
  }
  std::vector<LoggedRequest> requests() const {
    std::vector<LoggedRequest> out;
    std::ifstream in(m_folder.at("requests.jsonl"));
    for (std::string line; std::getline(in, line);) {
      LoggedRequest logged;
      logged.method = field(line, "method");
      logged.path = field(line, "path");
      logged.auth = field(line, "auth");
      logged.line = line;
      out.push_back(std::move(logged));
    }
    return out;
  }
  // The requests to a path that passed authentication.
  int authenticated(const std::string& path_prefix) const {
    int count = 0;
    for (const auto& logged : requests()) {
      if ((logged.auth == "digest" || logged.auth == "basic") && logged.path.rfind(path_prefix, 0) == 0) ++count;
    }
    return count;
  }
  // Lets one held answer go (--hold).
  void releaseOne() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server.sin_port = htons(static_cast<uint16_t>(m_port));
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server), 0);
    const std::string request = "GET /__release HTTP/1.0\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    char answer[256];
    while (::recv(fd, answer, sizeof answer, 0) > 0) {
    }
    ::close(fd);
  }

 private:
  // The text of a string field of the fake's own JSON line (its values hold
  // no escaped quotes in these tests).
  static std::string field(const std::string& line, const std::string& name) {
    const std::string key = "\"" + name + "\": \"";
    const size_t at = line.find(key);
    if (at == std::string::npos) return {};
    const size_t start = at + key.size();
    return line.substr(start, line.find('"', start) - start);
  }

  const orv::testing_support::temp_folder& m_folder;
  std::unique_ptr<orv::testing_support::spawned_tool> m_process;
  int m_port = 0;
};

class XsiTest : public ::testing::Test {
 protected:
  XsiTest() : m_comm(settings()) {}

  orv::network::platform::communicator2::settings settings() {
    orv::network::platform::communicator2::settings chosen;
    chosen.base.detector = orv::make_shared<orv::network::communicator_testing::scripted_detector>();
    chosen.trust_bundle_path = orv::testing_support::view_of(std::string(ORV_TESTDATA_DIR) + "/x509-trust/root.pem");
    chosen.resolver_workers = 1;
    return chosen;
  }

  Settings xsiSettings(const std::string& url) const {
    Settings chosen;
    chosen.url = orv::testing_support::view_of(url);
    chosen.userName = orv::testing_support::view_of(kUser);
    chosen.password = orv::testing_support::view_of(kPassword);
    return chosen;
  }

  // A GET (or `method`) action for `path` below the user's services.
  static orv::auto_ptr<Hidden::Action> action(const std::string& rest, const char* method = "GET") {
    auto made = orv::auto_ptr<Hidden::Action>(new Hidden::Action);
    made->request.method = method;
    made->request.path = userPath(orv::testing_support::view_of(kUser), orv::testing_support::view_of(rest));
    return made;
  }

  static std::string pathOf(const std::string& rest) {
    return orv::testing_support::std_text(
        userPath(orv::testing_support::view_of(kUser), orv::testing_support::view_of(rest)).ref());
  }

  orv::message_loop m_loop;
  orv::testing_support::temp_folder m_folder;
  orv::network::platform::communicator2 m_comm;
};

}  // namespace Broadsoft::Xsi::Testing
