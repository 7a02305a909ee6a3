// orv_tls_captured_messages.h: the handshake and alert bodies captured from
// OpenSSL and GnuTLS peers (testdata/tls/handshake_messages.txt, written by
// tools/capture_tls_messages.py), for the codec tests.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "orv_test_support.h"
#include "orv_tls_protocol.h"

namespace orv::protocol::tls::captured {

struct message {
  std::string scenario;
  std::string kind;  // client_hello, server_key_exchange_ecdhe, alert, ...
  client::mode mode = client::mode::stream;
  protocol_version version;  // the negotiated one, as TLS numbers
  std::vector<u8> body;

  array_const_ref<u8> bytes() const { return testing_support::bytes_of(body); }
  std::string label() const { return scenario + " " + kind; }
};

// The captured messages of one kind, in file order.
inline std::vector<message> messages(const std::string& kind) {
  std::vector<message> found;
  std::istringstream lines(testing_support::read_test_data("tls/handshake_messages.txt"));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    captured::message message;
    std::string mode;
    std::string version;
    std::string hex;
    fields >> message.scenario >> message.kind >> mode >> version >> hex;
    if (message.kind != kind) continue;
    message.mode = mode == "datagram" ? client::mode::datagram : client::mode::stream;
    message.version = {static_cast<u8>(version[0] - '0'), static_cast<u8>(version[2] - '0')};
    message.body = testing_support::from_hex(hex);
    found.push_back(std::move(message));
  }
  EXPECT_FALSE(found.empty()) << "no captured " << kind;
  return found;
}

}  // namespace orv::protocol::tls::captured
