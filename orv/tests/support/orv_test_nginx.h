// orv_test_nginx.h: nginx on loopback as the real HTTP server of tests and
// benchmarks (header only; needs nothing but the standard library and the
// peer-process helper), and a small PKI made with the openssl command line:
// a root CA, an intermediate CA and a server certificate for one DNS name.
//   make_test_pki(folder, "good.test");  // root.pem, chain.pem, leaf.key
//   nginx_peer nginx(folder, root, port, tls_port, folder + "/chain.pem",
//                    folder + "/leaf.key");
//   ASSERT_TRUE(nginx.answering());
// The server keeps connections alive (60 s, 100000 requests), compresses
// text/plain with gzip (so those bodies come chunked) and serves `root`
// statically. It is ended by its process id in the destructor.
// Thread: the caller's.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "orv_test_process.h"
#include "orv_types.h"

namespace orv::testing_support {

inline void write_peer_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Runs `openssl` with the arguments (a shell word list); true on success.
inline bool run_openssl(const std::string& arguments) {
  return std::system(("openssl " + arguments + " >/dev/null 2>&1").c_str()) == 0;
}

// Root CA "root.pem", intermediate "int.pem", and a server certificate for
// `dns_name` under the intermediate; "chain.pem" holds the leaf and the
// intermediate, "leaf.key" its key. P-256 keys, valid for two days.
inline bool make_test_pki(const std::string& folder, const std::string& dns_name) {
  const std::string f = folder + "/";
  const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes ";
  write_peer_file(f + "int.ext", "basicConstraints=critical,CA:TRUE,pathlen:0\nkeyUsage=critical,keyCertSign,cRLSign\n");
  write_peer_file(f + "leaf.ext", "subjectAltName=DNS:" + dns_name +
                                      "\nextendedKeyUsage=serverAuth\nkeyUsage=critical,digitalSignature\n");
  return run_openssl("req -x509 " + key + "-keyout " + f + "root.key -out " + f +
                     "root.pem -days 2 -subj '/CN=orv test root' -addext basicConstraints=critical,CA:TRUE "
                     "-addext keyUsage=critical,keyCertSign,cRLSign") &&
         run_openssl("req " + key + "-keyout " + f + "int.key -out " + f + "int.csr -subj '/CN=orv test intermediate'") &&
         run_openssl("x509 -req -in " + f + "int.csr -CA " + f + "root.pem -CAkey " + f + "root.key -set_serial 2 -out " +
                     f + "int.pem -days 2 -extfile " + f + "int.ext") &&
         run_openssl("req " + key + "-keyout " + f + "leaf.key -out " + f + "leaf.csr -subj '/CN=" + dns_name + "'") &&
         run_openssl("x509 -req -in " + f + "leaf.csr -CA " + f + "int.pem -CAkey " + f + "int.key -set_serial 3 -out " +
                     f + "leaf.pem -days 2 -extfile " + f + "leaf.ext") &&
         std::system(("cat " + f + "leaf.pem " + f + "int.pem > " + f + "chain.pem").c_str()) == 0;
}

// Waits (5 s at most) until 127.0.0.1:port accepts connections.
inline bool loopback_tcp_answering(u16 port) {
  for (int attempt = 0; attempt < 500; ++attempt) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    peer.sin_port = htons(port);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0;
    ::close(fd);
    if (connected) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class nginx_peer {
 public:
  // `folder` holds the configuration and logs; `tls_port` 0: no TLS;
  // `server_extra` goes into the server block as it stands (locations).
  nginx_peer(const std::string& folder, const std::string& root, u16 port, u16 tls_port = 0,
             const std::string& chain = {}, const std::string& key = {}, const std::string& server_extra = {})
      : port_(port) {
    const std::string f = folder + "/";
    std::string conf = "daemon off;\nmaster_process off;\npid " + f + "nginx.pid;\nerror_log " + f +
                       "error.log;\nevents {}\nhttp {\n  access_log off;\n";
    for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
      conf += std::string("  ") + temp + "_temp_path " + f + ";\n";
    }
    conf +=
        "  types { text/plain txt; application/octet-stream bin; }\n"
        "  sendfile on;\n  keepalive_timeout 60;\n  keepalive_requests 100000;\n"
        "  gzip on;\n  gzip_types text/plain;\n  gzip_min_length 1;\n"
        "  server {\n    listen 127.0.0.1:" + std::to_string(port) + ";\n";
    if (tls_port != 0) {
      conf += "    listen 127.0.0.1:" + std::to_string(tls_port) + " ssl;\n    ssl_certificate " + chain +
              ";\n    ssl_certificate_key " + key + ";\n";
    }
    conf += "    root " + root + ";\n" + server_extra + "  }\n}\n";
    write_peer_file(f + "nginx.conf", conf);
    process_ = std::make_unique<spawned_tool>(
        std::vector<std::string>{"nginx", "-e", f + "error.log", "-p", folder, "-c", f + "nginx.conf"},
        f + "nginx.out");
  }

  // Waits (5 s at most) until the plain port accepts connections.
  bool answering() const { return process_->started() && loopback_tcp_answering(port_); }

 private:
  u16 port_;
  std::unique_ptr<spawned_tool> process_;
};

}  // namespace orv::testing_support
