// tls_probe: one TLS connection through the client's socket adapter, for
// interop tests and for people checking a server:
//
//   tls_probe [--name SNI] [--min 1.0|1.1|1.2] [--max 1.0|1.1|1.2]
//             [--suites NAME,...] [--curves NAME,...] [--ca FILE.pem]
//             [--cert FILE.pem --key FILE.pem] [--get PATH] HOST PORT
//
// Connects to HOST (an address, or a name looked up by the system), makes
// the handshake and judges the server's chain against --ca (without it the
// system bundle), with the host name (--name, else HOST) checked. With
// --get it sends "GET PATH HTTP/1.0" and reads to the end of the
// connection. --cert (the chain, leaf first) and --key (its private key)
// are presented when the server asks for a client certificate. Prints one key=value line each: version, suite, curve, alert
// ("none", "sent:N" or "received:N"), bytes and sha256 of the bytes read.
// Exit status: 0 only after a clean close, 1 on a failed connection, 2 on
// bad arguments (also a --cert/--key pair that does not load as a usable
// certificate with its key).
#include <netdb.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "orv_hash_sha2.h"
#include "orv_message_loop.h"
#include "orv_net_communicator2_legacy_socket.h"
#include "orv_net_low_latency_communicator.h"
#include "orv_net_socket_error.h"
#include "orv_system_trust_store.h"
#include "orv_time.h"
#include "orv_tls_socket.h"

using namespace orv;
namespace tls = orv::protocol::tls;

namespace {

int usage() {
  std::fputs(
      "usage: tls_probe [--name SNI] [--min 1.0|1.1|1.2] [--max 1.0|1.1|1.2] [--suites NAME,...]"
      " [--curves NAME,...] [--ca FILE.pem] [--cert FILE.pem --key FILE.pem] [--get PATH] HOST PORT\n",
      stderr);
  return 2;
}

bool version_of(const std::string& text, tls::protocol_version& out) {
  if (text == "1.0") out = tls::tls_1_0;
  else if (text == "1.1") out = tls::tls_1_1;
  else if (text == "1.2") out = tls::tls_1_2;
  else return false;
  return true;
}

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = text.find(',', start);
    const std::size_t end = comma == std::string::npos ? text.size() : comma;
    if (end > start) out.push_back(text.substr(start, end - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

string_const_ref view(const std::string& text) { return string_const_ref(text.data(), static_cast<i32>(text.size())); }

// The first address of HOST: a literal as it is, a name through the system.
bool resolve(const std::string& host, u16 port, network::address& out) {
  out = network::address::parse(view(host), port);
  if (out.host_name.empty()) return true;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
  char text[64] = {};
  const bool named = ::getnameinfo(found->ai_addr, found->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0;
  ::freeaddrinfo(found);
  if (!named) return false;
  out = network::address::parse(string_const_ref(text, static_cast<i32>(std::strlen(text))), port);
  return out.host_name.empty();
}

// The PEM items of the files, in order; false when one cannot be read.
bool read_pem(const std::vector<std::string>& paths, public_key_cryptography::pem::binary_data& out) {
  for (const std::string& path : paths) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    public_key_cryptography::pem::binary_data read = public_key_cryptography::pem::decode(view(text));
    for (public_key_cryptography::pem::item& found : read.items) out.items.push_back(std::move(found));
  }
  return true;
}

const char* version_text(tls::protocol_version v) {
  if (v == tls::tls_1_0) return "1.0";
  if (v == tls::tls_1_1) return "1.1";
  if (v == tls::tls_1_2) return "1.2";
  return "none";
}

}  // namespace

int main(int argc, char** argv) {
  tls::client::options settings;
  for (const tls::default_cipher_suite& suite : tls::default_cipher_suites()) {
    if (suite.enabled) settings.cipher_suites.push_back(suite.suite);
  }
  for (const tls::named_curve curve : {tls::named_curve::brainpool_p384r1, tls::named_curve::secp384r1,
                                       tls::named_curve::secp256r1, tls::named_curve::brainpool_p256r1,
                                       tls::named_curve::secp521r1, tls::named_curve::brainpool_p512r1}) {
    settings.named_curves.push_back(curve);
  }
  std::string name;
  std::string ca;
  std::string get;
  std::string cert;
  std::string key;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option.rfind("--", 0) != 0) {
      positional.push_back(option);
      continue;
    }
    if (i + 1 >= argc) return usage();
    const std::string value = argv[++i];
    if (option == "--name") {
      name = value;
    } else if (option == "--min") {
      if (!version_of(value, settings.min_version)) return usage();
    } else if (option == "--max") {
      if (!version_of(value, settings.max_version)) return usage();
    } else if (option == "--suites") {
      settings.cipher_suites.clear();
      for (const std::string& suite_name : split(value)) {
        tls::cipher_suite suite{};
        if (!tls::cipher_suite_from_name(view(suite_name), suite)) return usage();
        settings.cipher_suites.push_back(suite);
      }
    } else if (option == "--curves") {
      settings.named_curves.clear();
      for (const std::string& curve_name : split(value)) {
        tls::named_curve curve{};
        if (!tls::named_curve_from_name(view(curve_name), curve)) return usage();
        settings.named_curves.push_back(curve);
      }
    } else if (option == "--ca") {
      ca = value;
    } else if (option == "--cert") {
      cert = value;
    } else if (option == "--key") {
      key = value;
    } else if (option == "--get") {
      get = value;
    } else {
      return usage();
    }
  }
  if (positional.size() != 2 || cert.empty() != key.empty()) return usage();
  shared_ptr<public_key_cryptography::pem::binary_data> identity_items;
  if (!cert.empty()) {
    identity_items = make_shared<public_key_cryptography::pem::binary_data>();
    if (!read_pem({cert, key}, *identity_items) || !tls::private_certificate(identity_items.get()).is_valid()) {
      std::fprintf(stderr, "tls_probe: %s and %s are no usable certificate with its key\n", cert.c_str(), key.c_str());
      return 2;
    }
  }
  const int port = std::atoi(positional[1].c_str());
  if (port <= 0 || port > 65535) return usage();
  network::address target;
  if (!resolve(positional[0], static_cast<u16>(port), target)) {
    std::fprintf(stderr, "tls_probe: cannot resolve %s\n", positional[0].c_str());
    return 1;
  }
  const std::string identity = name.empty() ? positional[0] : name;
  settings.set_server_name(view(identity));

  message_loop loop;
  network::low_latency::platform::communicator engine;
  public_key_cryptography::system_verifier verifier(ca.empty() ? public_key_cryptography::default_system_trust_bundle
                                                               : ca.c_str());
  network::address checked = network::address::parse(view(identity), static_cast<u16>(port));
  network::tls_socket::settings chosen;
  chosen.tls = std::move(settings);
  chosen.check_certificate = [&](network::certificate_async_operation operation) {
    std::vector<array_const_ref<u8>> received;
    for (const array<unsigned char>& der : *operation.details().certificate_chain) received.push_back(der.ref());
    string reason;
    const bool accepted =
        verifier.verify(&checked, array_const_ref<array_const_ref<u8>>(received.data(), static_cast<i32>(received.size())),
                        time::parts::now(), {}, &reason);
    if (!accepted) std::fprintf(stderr, "tls_probe: certificate rejected: %.*s\n", reason.size(), reason.data());
    operation.complete(accepted, identity_items);
  };
  auto_ptr<network::socket> tcp(make_auto<network::legacy_tcp_socket>(
      engine, network::low_latency::stream_options{}, shared_ptr<message::dispatcher>(), "signalling"));
  network::tls_socket probe(std::move(tcp), std::move(chosen));
  if (probe.create([](int) {}, 1) != network::socket::create_result::success) return 1;
  probe.connect(target);
  (void)message_loop::run_until([&] { return probe.state() >= network::socket_state_connected; }, 60000);

  hash::sha256::computer_optimized digest;
  i64 bytes = 0;
  if (probe.state() == network::socket_state_connected) {
    if (!get.empty()) {
      const std::string request = "GET " + get + " HTTP/1.0\r\n\r\n";
      // The socket takes a bounded amount a call: write on as it empties.
      std::size_t at = 0;
      (void)message_loop::run_until(
          [&] {
            for (i32 taken; at < request.size() &&
                            (taken = probe.write(array_const_ref<u8>(reinterpret_cast<const u8*>(request.data()) + at,
                                                                     static_cast<i32>(request.size() - at)))) > 0;) {
              at += static_cast<std::size_t>(taken);
            }
            return at == request.size() || probe.state() != network::socket_state_connected;
          },
          30000);
    } else {
      probe.finish_write();
    }
    (void)message_loop::run_until(
        [&] {
          u8 buffer[16384];
          for (i32 got; (got = probe.read(buffer)) > 0;) {
            digest.put(array_const_ref<u8>(buffer, got));
            bytes += got;
          }
          return probe.state() == network::socket_state_disconnected || probe.state() == network::socket_state_error;
        },
        120000);
  }
  const tls::client::engine& tls_engine = probe.engine();
  // {0, 0} (TLS_NULL_WITH_NULL_NULL) until a ServerHello chose a suite.
  const string_const_ref suite = tls_engine.negotiated_suite() == tls::cipher_suite{}
                                     ? string_const_ref()
                                     : tls::cipher_suite_name(tls_engine.negotiated_suite());
  std::printf("version=%s\n", suite.empty() ? "none" : version_text(tls_engine.version()));
  std::printf("suite=%.*s\n", suite.empty() ? 4 : suite.size(), suite.empty() ? "none" : suite.data());
  if (tls_engine.curve() != 0) {
    const string_const_ref curve = tls::named_curve_name(static_cast<tls::named_curve>(tls_engine.curve()));
    std::printf("curve=%.*s\n", curve.size(), curve.data());
  } else {
    std::printf("curve=none\n");
  }
  if (!tls_engine.sent_alert().is_none() && tls_engine.sent_alert().description != 0) {
    std::printf("alert=sent:%d\n", tls_engine.sent_alert().description);
  } else if (!tls_engine.received_alert().is_none() && tls_engine.received_alert().description != 0) {
    std::printf("alert=received:%d\n", tls_engine.received_alert().description);
  } else {
    std::printf("alert=none\n");
  }
  std::printf("bytes=%lld\n", static_cast<long long>(bytes));
  const auto sum = digest.finish();
  std::printf("sha256=");
  for (const u8 b : sum.ref()) std::printf("%02x", b);
  std::printf("\n");
  return probe.state() == network::socket_state_disconnected ? 0 : 1;
}
