// tlsserve: the TLS/DTLS server (server2) on loopback, for interop tests
// and measurements.
//   tlsserve --cert FILE --key FILE [--port N] [--dtls] [--min V --max V]
//            [--suites L] [--curves L] [--srtp PROFILES]
//            [--require-client-cert] [--fingerprint sha-256:HEX] [--echo]
//            [--dh-bits N] [--timeout MS]
// FILE: PEM or DER; the certificate file may hold a chain (leaf first); the
// key is PKCS #8, RFC 5915 (EC PRIVATE KEY) or PKCS #1 (RSA PRIVATE KEY) and
// must belong to the leaf (x509's private certificate loads both).
// V: tls1.0, tls1.1, tls1.2 (DTLS 1.0 is tls1.1, DTLS 1.2 tls1.2). L: comma-
// separated suite or curve names; PROFILES: comma-separated numbers of
// RFC 5764 section 4.1.2 (1 = SRTP_AES128_CM_HMAC_SHA1_80).
// Prints "port N" once listening, then per connection lines "<id> <key>
// <value>": state, version, suite, curve (ECDHE suites only), srtp,
// client_fp, keymat (EXTRACTOR-dtls_srtp, 60 bytes hex) and alert (each
// error of a failed connection). --fingerprint refuses any other client certificate with
// bad_certificate (42). --echo sends received data back. Runs until killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "orv_hash_computer.h"
#include "orv_message_loop.h"
#include "orv_pem.h"
#include "orv_private_certificate.h"
#include "orv_tls_prf.h"
#include "orv_tls_server2.h"

namespace {

using namespace orv;
using namespace orv::protocol::tls;
namespace pkc = orv::public_key_cryptography;

[[noreturn]] void fail(const std::string& text) {
  std::fprintf(stderr, "tlsserve: %s\n", text.c_str());
  std::exit(2);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// PEM items of a file, or, when it holds no PEM block, the whole file as
// DER under each of the given labels (the loader keeps the first that reads).
array<pkc::pem::item> read_items(const std::string& path, std::initializer_list<const char*> der_labels) {
  const std::string text = read_file(path);
  if (text.find("-----BEGIN ") != std::string::npos) {
    return std::move(pkc::pem::decode(string_const_ref(text.data(), static_cast<i32>(text.size()))).items);
  }
  array<pkc::pem::item> items;
  for (const char* label : der_labels) {
    pkc::pem::item item;
    item.label = label;
    item.data.append(array_const_ref<u8>(reinterpret_cast<const u8*>(text.data()), static_cast<i32>(text.size())));
    items.push_back(std::move(item));
  }
  return items;
}

shared_ptr<private_certificate> load_certificate(const std::string& cert_path, const std::string& key_path) {
  array<pkc::pem::item> items;
  for (pkc::pem::item& item : read_items(cert_path, {"CERTIFICATE"})) {
    if (string::equals_nocase(item.label.ref(), "CERTIFICATE")) items.push_back(std::move(item));
  }
  if (items.empty()) fail("no certificate in " + cert_path);
  for (pkc::pem::item& item : read_items(key_path, {"PRIVATE KEY", "EC PRIVATE KEY", "RSA PRIVATE KEY"})) {
    items.push_back(std::move(item));
  }
  auto holder = make_shared<private_certificate>();
  holder->load(items.ref());
  if (!holder->is_valid()) fail("the certificate and the key do not load or do not belong together");
  return holder;
}

protocol_version version_of(const std::string& name) {
  if (name == "tls1.0") return tls_1_0;
  if (name == "tls1.1" || name == "dtls1.0") return tls_1_1;
  if (name == "tls1.2" || name == "dtls1.2") return tls_1_2;
  fail("unknown version " + name);
}

std::vector<std::string> split(const std::string& list) {
  std::vector<std::string> out;
  std::stringstream in(list);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

std::string hex_of(array_const_ref<u8> bytes, const char* separator = "") {
  std::string out;
  char two[3];
  for (i32 i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += separator;
    std::snprintf(two, sizeof two, "%02X", bytes[i]);
    out += two;
  }
  return out;
}

// The items named in a comma-separated list, or the enabled defaults.
template <class T, class Defaults, class Member, class FromName>
void fill_list(array<T>& out, const std::string& names, Defaults defaults, Member member, FromName from_name,
               const char* what) {
  if (names.empty()) {
    for (const auto& entry : defaults) {
      if (entry.enabled) out.push_back(entry.*member);
    }
    return;
  }
  for (const std::string& name : split(names)) {
    T item{};
    if (!from_name(string_const_ref(name.data(), static_cast<i32>(name.size())), item)) {
      fail(std::string("unknown ") + what + " " + name);
    }
    out.push_back(item);
  }
}

struct settings {
  server2::options options;
  bool datagram = false;
  bool echo = false;
  std::string fingerprint;  // "AB:CD:..." upper case, empty: any
};

class connection {
 public:
  connection(int id, const settings& config, int fd, const sockaddr_in& peer)
      : id_(id), config_(config), fd_(fd), peer_(peer),
        server_(config.datagram ? client::mode::datagram : client::mode::stream) {
    server_.application_input = &input_;
    server_.network_output = &output_;
    output_.on_push = [this] { send_output(); };
    input_.on_push = [this] { take_input(); };
    arm();
    server_.start(config.options);
  }

  bool finished() const {
    return server_.state() == server2::state_code::error || server_.state() == server2::state_code::disconnected;
  }
  int fd() const { return fd_; }

  void received(const u8* bytes, i32 size) {
    array<u8> item;
    item.append(array_const_ref<u8>(bytes, size));
    server_.network_input.push(std::move(item));
    server_.network_input.notify();
  }
  void peer_closed() {
    server_.network_input.ended = true;
    server_.network_input.notify();
  }

 private:
  void print(const char* key, const std::string& value) {
    std::printf("%d %s %s\n", id_, key, value.c_str());
    std::fflush(stdout);
  }

  void arm() {
    server_.state_notifier.set_pending(make_fun_message(ORV_HERE, [this] { state_changed(); }));
  }

  void state_changed() {
    arm();
    const server2::state_code now = server_.state();
    print("state", std::string(server2::state_name(static_cast<u32>(now)).data(),
                               static_cast<std::size_t>(server2::state_name(static_cast<u32>(now)).size())));
    if (now == server2::state_code::received_client_finished) {
      const hello::server_hello* hello = server_.negotiated_parameters();
      char version[8];
      std::snprintf(version, sizeof version, "%u.%u", hello->server_version.major, hello->server_version.minor);
      print("version", version);
      const string_const_ref suite = cipher_suite_name(hello->cipher_suite);
      print("suite", std::string(suite.data(), static_cast<std::size_t>(suite.size())));
      if (const named_curve* curve = server_.negotiated_curve()) {
        const string_const_ref name = named_curve_name(*curve);
        print("curve", std::string(name.data(), static_cast<std::size_t>(name.size())));
      }
      if (!hello->extensions.use_srtp.profiles.empty()) {
        print("srtp", std::to_string(hello->extensions.use_srtp.profiles[0]));
      }
      const array<array<u8>>* chain = server_.client_certificate_chain();
      if (chain != nullptr) {
        hash::computer sha256(hash::algorithm::sha256);
        sha256.put((*chain)[0].ref());
        const std::string fp = hex_of(sha256.finish(), ":");
        print("client_fp", "sha-256:" + fp);
        if (!config_.fingerprint.empty() && fp != config_.fingerprint) {
          server_.abort_handshake(alert{alert::fatal, alert_description::bad_certificate}, ORV_HERE,
                                  "Client certificate fingerprint mismatch.");
          return;
        }
      }
      server_.finish_handshake();
    } else if (now == server2::state_code::connected) {
      keying_material_exporter exporter(server_.parameters());
      u8 keys[60];
      array_ref<u8> outputs[] = {array_ref<u8>(keys, 60)};
      static constexpr u8 label[] = "EXTRACTOR-dtls_srtp";
      exporter.export_keying_material(outputs, array_const_ref<u8>(label, sizeof label - 1));
      print("keymat", hex_of(keys));
    } else if (now == server2::state_code::error) {
      for (const error_stack::entry& entry : server_.errors().entries()) {
        string text;
        entry.format(text);
        print("alert", std::string(text.data(), static_cast<std::size_t>(text.size())));
      }
    }
  }

  void send_output() {
    while (!output_.items.empty()) {
      const array<u8> bytes = output_.items.take();
      if (config_.datagram) {
        (void)::sendto(fd_, bytes.data(), static_cast<std::size_t>(bytes.size()), 0,
                       reinterpret_cast<const sockaddr*>(&peer_), sizeof peer_);
      } else {
        (void)::send(fd_, bytes.data(), static_cast<std::size_t>(bytes.size()), MSG_NOSIGNAL);
      }
    }
  }

  void take_input() {
    while (!input_.items.empty()) {
      array<u8> data = input_.items.take();
      if (config_.echo && server_.state() == server2::state_code::connected) {
        server_.application_output.push(std::move(data));
      }
    }
    if (config_.echo) {
      server_.application_output.ended = input_.ended;
      server_.application_output.notify();
    }
  }

  int id_;
  const settings& config_;
  int fd_;
  sockaddr_in peer_;
  orv::pipe<array<u8>> input_;
  orv::pipe<array<u8>> output_;
  server2 server_;
};

int listen_on(u16 port, bool datagram) {
  const int fd = ::socket(AF_INET, (datagram ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) fail(std::strerror(errno));
  if (!datagram && ::listen(fd, 64) != 0) fail("listen");
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  settings config;
  // Current clients refuse DH groups below 2048 bits.
  config.options.dh_modulus_bits = 2048;
  std::string cert_path;
  std::string key_path;
  u16 port = 0;
  std::string suites;
  std::string curves;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) fail(option + " needs a value");
      return argv[++i];
    };
    if (option == "--cert") {
      cert_path = value();
    } else if (option == "--key") {
      key_path = value();
    } else if (option == "--port") {
      port = static_cast<u16>(std::stoi(value()));
    } else if (option == "--dtls") {
      config.datagram = true;
    } else if (option == "--min") {
      config.options.min_version = version_of(value());
    } else if (option == "--max") {
      config.options.max_version = version_of(value());
    } else if (option == "--suites") {
      suites = value();
    } else if (option == "--curves") {
      curves = value();
    } else if (option == "--srtp") {
      for (const std::string& profile : split(value())) {
        config.options.srtp_profiles.push_back(static_cast<u16>(std::stoi(profile)));
      }
    } else if (option == "--require-client-cert") {
      config.options.request_client_certificate = true;
    } else if (option == "--fingerprint") {
      std::string fp = value();
      if (fp.rfind("sha-256:", 0) != 0) fail("--fingerprint takes sha-256:HEX");
      fp = fp.substr(8);
      for (char& c : fp) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      config.fingerprint = fp;
      config.options.request_client_certificate = true;
    } else if (option == "--echo") {
      config.echo = true;
    } else if (option == "--dh-bits") {
      config.options.dh_modulus_bits = static_cast<u32>(std::stoul(value()));
    } else if (option == "--timeout") {
      config.options.max_client_response_time = static_cast<u32>(std::stoul(value()));
    } else {
      fail("unknown option " + option);
    }
  }
  if (cert_path.empty() || key_path.empty()) fail("--cert and --key are required");
  if (config.datagram && config.options.min_version < tls_1_1) config.options.min_version = tls_1_1;
  server2::certificate_entry entry;
  entry.host_name = string("*");
  entry.certificate = load_certificate(cert_path, key_path);
  config.options.certificates.push_back(std::move(entry));
  fill_list(config.options.cipher_suites, suites, default_cipher_suites(), &default_cipher_suite::suite,
            cipher_suite_from_name, "suite");
  fill_list(config.options.curves, curves, default_elliptic_curves(), &default_elliptic_curve::curve,
            named_curve_from_name, "curve");

  message_loop loop;
  const int listener = listen_on(port, config.datagram);
  sockaddr_in bound{};
  socklen_t bound_size = sizeof bound;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &bound_size);
  std::printf("port %u\n", ntohs(bound.sin_port));
  std::fflush(stdout);

  // At most this many connections at once: a flood of new peers is turned
  // away instead of growing without bound.
  constexpr std::size_t max_connections = 256;
  int next_id = 1;
  std::map<int, std::unique_ptr<connection>> streams;               // by socket
  std::map<std::string, std::unique_ptr<connection>> datagram_peers;  // by address
  std::vector<u8> buffer(70000);
  for (;;) {
    std::vector<pollfd> watched;
    watched.push_back({message_loop::wait_descriptor(), POLLIN, 0});
    watched.push_back({listener, POLLIN, 0});
    for (const auto& [fd, c] : streams) watched.push_back({fd, POLLIN, 0});
    if (::poll(watched.data(), watched.size(), -1) < 0 && errno != EINTR) fail("poll");
    while (message_loop::dispatch_one()) {
    }
    if ((watched[1].revents & POLLIN) != 0) {
      if (config.datagram) {
        sockaddr_in peer{};
        socklen_t peer_size = sizeof peer;
        const ssize_t got = ::recvfrom(listener, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&peer),
                                       &peer_size);
        if (got > 0) {
          const std::string key = std::to_string(peer.sin_addr.s_addr) + ":" + std::to_string(peer.sin_port);
          auto found = datagram_peers.find(key);
          if (found == datagram_peers.end() && datagram_peers.size() < max_connections) {
            found = datagram_peers.emplace(key, std::make_unique<connection>(next_id++, config, listener, peer)).first;
          }
          if (found != datagram_peers.end()) found->second->received(buffer.data(), static_cast<i32>(got));
        }
      } else {
        sockaddr_in peer{};
        socklen_t peer_size = sizeof peer;
        const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peer_size, SOCK_CLOEXEC);
        if (fd >= 0 && streams.size() < max_connections) {
          streams.emplace(fd, std::make_unique<connection>(next_id++, config, fd, peer));
        } else if (fd >= 0) {
          ::close(fd);
        }
      }
    }
    for (std::size_t i = 2; i < watched.size(); ++i) {
      if (watched[i].revents == 0) continue;
      const auto found = streams.find(watched[i].fd);
      if (found == streams.end()) continue;
      const ssize_t got = ::recv(watched[i].fd, buffer.data(), buffer.size(), 0);
      if (got > 0) {
        found->second->received(buffer.data(), static_cast<i32>(got));
      } else {
        found->second->peer_closed();
        streams.erase(found);
        ::close(watched[i].fd);
      }
    }
    while (message_loop::dispatch_one()) {
    }
    for (auto it = streams.begin(); it != streams.end();) {
      if (it->second->finished()) {
        const int fd = it->first;
        it = streams.erase(it);
        ::close(fd);
      } else {
        ++it;
      }
    }
    for (auto it = datagram_peers.begin(); it != datagram_peers.end();) {
      it = it->second->finished() ? datagram_peers.erase(it) : std::next(it);
    }
  }
}
