#include "orv_tls_server2.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "orv_message_loop.h"
#include "orv_rsa.h"
#include "orv_test_clock.h"
#include "orv_test_incidents.h"
#include "orv_test_openssl_peer.h"
#include "orv_test_support.h"
#include "orv_tls_handshake_codec.h"
#include "orv_tls_hello.h"
#include "orv_tls_prf.h"

namespace orv::protocol::tls {
namespace {

namespace pkc = public_key_cryptography;
using state_code = server2::state_code;
using testing_support::std_text;
using testing_support::to_hex;

constexpr cipher_suite srv_rsa_aes128_sha{0x00, 0x2F};     // TLS_RSA_WITH_AES_128_CBC_SHA
constexpr cipher_suite srv_rsa_rc4_sha{0x00, 0x05};        // TLS_RSA_WITH_RC4_128_SHA
constexpr cipher_suite srv_ecdhe_rsa_aes128{0xC0, 0x13};   // TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA

// A self-signed RSA private certificate whose common name is a marker the
// tests can find in the Certificate message; one per marker.
shared_ptr<private_certificate> srv_certificate(const char* marker) {
  static auto& made = *new std::map<std::string, testing_support::openssl_identity*>();
  testing_support::openssl_identity*& identity = made[marker];
  if (identity == nullptr) identity = new testing_support::openssl_identity(marker, 1024);
  return identity->ours;
}

server2::options srv_options() {
  server2::options settings;
  settings.cipher_suites.push_back(srv_rsa_aes128_sha);
  settings.curves.push_back(named_curve::secp256r1);
  server2::certificate_entry entry;
  entry.host_name = "*";
  entry.certificate = srv_certificate("default-chain");
  settings.certificates.push_back(std::move(entry));
  settings.max_client_response_time = 5000;
  return settings;
}

// A server with its owner's pipes, a state-change counter and the bytes it
// sent.
class srv_fixture {
 public:
  explicit srv_fixture(client::mode kind) : server(kind) {
    server.application_input = &input;
    server.network_output = &output;
    arm();
  }
  void arm() {
    server.state_notifier.set_pending(make_fun_message(ORV_HERE, [this] {
      ++notifications;
      arm();
    }));
  }
  void receive(const std::vector<u8>& bytes) {
    array<u8> item;
    item.append(testing_support::bytes_of(bytes));
    server.network_input.push(std::move(item));
    server.network_input.notify();
  }
  // Every byte sent so far (stream) or the datagrams joined.
  std::vector<u8> sent() {
    std::vector<u8> all;
    while (!output.items.empty()) {
      const array<u8> item = output.items.take();
      all.insert(all.end(), item.begin(), item.end());
    }
    return all;
  }
  std::string last_error_note() const {
    const error_stack& errors = server.errors();
    return errors.empty() ? std::string() : std_text(errors[errors.size() - 1].note.ref());
  }
  i32 last_error_code() const {
    const error_stack& errors = server.errors();
    return errors.empty() ? -1 : errors[errors.size() - 1].code;
  }

  testing_support::virtual_clock clock;
  auto_ptr<message_loop> loop{new message_loop()};
  orv::pipe<array<u8>> input;
  orv::pipe<array<u8>> output;
  server2 server;
  int notifications = 0;
};

// A TLS record around a handshake message.
std::vector<u8> srv_record(u8 content_type, const std::vector<u8>& fragment, protocol_version version = tls_1_0) {
  std::vector<u8> out = {content_type, version.major, version.minor, static_cast<u8>(fragment.size() >> 8),
                         static_cast<u8>(fragment.size())};
  out.insert(out.end(), fragment.begin(), fragment.end());
  return out;
}

std::vector<u8> srv_client_hello(const hello::client_hello& hello) {
  array<u8> body;
  hello::write_client_hello(hello, body);
  std::vector<u8> message = {1, static_cast<u8>(body.size() >> 16), static_cast<u8>(body.size() >> 8),
                             static_cast<u8>(body.size())};
  message.insert(message.end(), body.begin(), body.end());
  return srv_record(22, message);
}

hello::client_hello srv_hello(protocol_version version) {
  hello::client_hello hello;
  hello.client_version = version;
  hello.cipher_suites.push_back(srv_rsa_aes128_sha);
  hello.compression_methods.push_back(0);
  return hello;
}

// The handshake messages of the server's first flight: {type, body}.
std::vector<std::pair<u8, std::vector<u8>>> srv_messages(const std::vector<u8>& stream) {
  std::vector<u8> handshake;
  for (std::size_t at = 0; at + 5 <= stream.size();) {
    const std::size_t length = static_cast<std::size_t>(stream[at + 3] << 8 | stream[at + 4]);
    if (stream[at] == 22) handshake.insert(handshake.end(), stream.begin() + at + 5, stream.begin() + at + 5 + length);
    at += 5 + length;
  }
  std::vector<std::pair<u8, std::vector<u8>>> out;
  for (std::size_t at = 0; at + 4 <= handshake.size();) {
    const std::size_t length = static_cast<std::size_t>(handshake[at + 1] << 16 | handshake[at + 2] << 8 | handshake[at + 3]);
    out.emplace_back(handshake[at], std::vector<u8>(handshake.begin() + at + 4, handshake.begin() + at + 4 + length));
    at += 4 + length;
  }
  return out;
}

// The alerts {level, description} among the records sent.
std::vector<std::pair<int, int>> srv_alerts(const std::vector<u8>& stream) {
  std::vector<std::pair<int, int>> out;
  for (std::size_t at = 0; at + 5 <= stream.size();) {
    const std::size_t length = static_cast<std::size_t>(stream[at + 3] << 8 | stream[at + 4]);
    if (stream[at] == 21 && length == 2) out.emplace_back(stream[at + 5], stream[at + 6]);
    at += 5 + length;
  }
  return out;
}

// Each failed check of start() records one "GENERIC" error with its text,
// sends nothing and ends in Error with one notification.
TEST(TlsServer2, StartRefusesBadOptions) {
  struct Case {
    const char* note;
    client::mode kind;
    void (*change)(server2::options&);
  };
  const Case cases[] = {
      {"Bad version range", client::mode::stream, [](server2::options& o) { o.max_version = tls_1_0, o.min_version = tls_1_1; }},
      {"Bad version range", client::mode::datagram, [](server2::options& o) { o.min_version = tls_1_0; }},
      {"No cipher suites specified", client::mode::stream, [](server2::options& o) { o.cipher_suites.clear(); }},
      {"Forbidden cipher suite(s) specified", client::mode::datagram,
       [](server2::options& o) { o.min_version = tls_1_1, o.cipher_suites.push_back(srv_rsa_rc4_sha); }},
      {"No elliptic curves specified", client::mode::stream,
       [](server2::options& o) { o.curves.clear(), o.cipher_suites.push_back(srv_ecdhe_rsa_aes128); }},
      {"Bad certificate", client::mode::stream,
       [](server2::options& o) { o.certificates[0].certificate = make_shared<private_certificate>(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    srv_fixture f(c.kind);
    server2::options settings = srv_options();
    c.change(settings);
    f.server.start(settings);
    f.clock.run_for(0);
    EXPECT_EQ(f.server.state(), state_code::error);
    EXPECT_EQ(f.notifications, 1);
    ASSERT_EQ(f.server.errors().size(), 1);
    EXPECT_EQ(f.server.errors()[0].code, generic_error::precondition_violation);
    EXPECT_EQ(f.last_error_note(), c.note);
    EXPECT_TRUE(f.sent().empty());
  }
  // RC4 is allowed over a stream; unusable entries are reported once, last
  // first; a second start changes nothing.
  srv_fixture f(client::mode::stream);
  testing_support::incident_log incidents(incident::warning_severity);
  server2::options settings = srv_options();
  settings.cipher_suites.push_back(srv_rsa_rc4_sha);
  for (const char* host : {"a.example", "b.example"}) {
    server2::certificate_entry entry;
    entry.host_name = host;
    entry.certificate = make_shared<private_certificate>();
    settings.certificates.push_back(std::move(entry));
  }
  f.server.start(settings);
  f.server.start(settings);
  f.clock.run_for(0);
  EXPECT_EQ(f.server.state(), state_code::waiting_for_client_hello);
  EXPECT_EQ(f.notifications, 1);
  incidents.deliver();
  const auto reports = incidents.with_message("is unusable");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(testing_support::incident_log::attribute(*reports[0], "Hosts"), "b.example\na.example");
}

// A client that sends nothing gets user_canceled and close_notify as
// warnings at the time-out, and the server ends with "TLS-ALERT" 90.
TEST(TlsServer2, SilentClientTimesOut) {
  for (const client::mode kind : {client::mode::stream, client::mode::datagram}) {
    srv_fixture f(kind);
    server2::options settings = srv_options();
    settings.min_version = tls_1_1;
    f.server.start(settings);
    f.clock.run_for(4999);
    EXPECT_EQ(f.server.state(), state_code::waiting_for_client_hello);
    f.clock.run_for(1);
    EXPECT_EQ(f.server.state(), state_code::error);
    EXPECT_EQ(f.last_error_code(), alert_description::user_canceled);
    EXPECT_EQ(f.last_error_note(), "The client took too long to respond.");
    std::vector<u8> sent = f.sent();
    if (kind == client::mode::datagram) {
      // DTLS records carry 8 more header bytes (epoch and sequence number).
      ASSERT_EQ(sent.size(), 2u * 15);
      EXPECT_EQ(to_hex(testing_support::bytes_of(std::vector<u8>(sent.begin() + 13, sent.begin() + 15))), "015a");
      EXPECT_EQ(to_hex(testing_support::bytes_of(std::vector<u8>(sent.begin() + 28, sent.end()))), "0100");
    } else {
      EXPECT_EQ(srv_alerts(sent), (std::vector<std::pair<int, int>>{{1, 90}, {1, 0}}));
    }
  }
}

// Application data before the handshake has completed ends a stream
// connection with unexpected_message and is dropped from a datagram.
TEST(TlsServer2, ApplicationDataBeforeTheHandshake) {
  {
    srv_fixture stream(client::mode::stream);
    stream.server.start(srv_options());
    stream.receive(srv_record(23, {'e', 'a', 'r', 'l', 'y'}));
    EXPECT_EQ(stream.server.state(), state_code::error);
    EXPECT_EQ(srv_alerts(stream.sent()), (std::vector<std::pair<int, int>>{{2, 10}}));
  }
  srv_fixture datagram(client::mode::datagram);
  server2::options settings = srv_options();
  settings.min_version = tls_1_1;
  datagram.server.start(settings);
  datagram.receive({23, 0xFE, 0xFF, 0, 0, 0, 0, 0, 0, 0, 1, 0, 5, 'e', 'a', 'r', 'l', 'y'});
  EXPECT_EQ(datagram.server.state(), state_code::waiting_for_client_hello);
  EXPECT_TRUE(datagram.sent().empty());
  EXPECT_TRUE(datagram.input.items.empty());
}

// Version choice: min(client, max) when at least the minimum; an older
// client gets protocol_version. Secure renegotiation offered (the SCSV) is
// answered with an empty renegotiation_info.
TEST(TlsServer2, NegotiatesTheVersionAndAnswersRenegotiationInfo) {
  struct Case {
    protocol_version offered;
    protocol_version max;
    bool scsv;
    int expected_minor;  // -1: refused with protocol_version
  };
  const Case cases[] = {{tls_1_2, tls_1_1, false, 2}, {{3, 9}, tls_1_2, true, 3}, {tls_1_0, tls_1_2, true, 1},
                        {{3, 0}, tls_1_2, false, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offered.minor);
    srv_fixture f(client::mode::stream);
    server2::options settings = srv_options();
    settings.max_version = c.max;
    f.server.start(settings);
    hello::client_hello hello = srv_hello(c.offered);
    if (c.scsv) hello.cipher_suites.push_back(empty_renegotiation_info_scsv);
    f.receive(srv_client_hello(hello));
    const std::vector<u8> sent = f.sent();
    if (c.expected_minor < 0) {
      EXPECT_EQ(srv_alerts(sent), (std::vector<std::pair<int, int>>{{2, 70}}));
      continue;
    }
    const auto messages = srv_messages(sent);
    ASSERT_EQ(messages.size(), 3u);  // ServerHello, Certificate, ServerHelloDone
    hello::server_hello answer;
    ASSERT_TRUE(hello::read_server_hello(testing_support::bytes_of(messages[0].second), answer));
    EXPECT_EQ(answer.server_version, (protocol_version{3, static_cast<u8>(c.expected_minor)}));
    EXPECT_EQ(answer.extensions.renegotiation.present, c.scsv);
    EXPECT_EQ(answer.session_id.length, 0u);
    EXPECT_EQ(f.server.state(), state_code::waiting_for_client_finished);
    EXPECT_EQ(f.server.negotiated_curve(), nullptr);  // RSA key exchange: no curve
  }
}

// The ClientHello failures and their alerts.
TEST(TlsServer2, ClientHelloFailures) {
  struct Case {
    const char* name;
    void (*change)(hello::client_hello&);
    int description;
    const char* note;
  };
  const Case cases[] = {
      {"no null compression", [](hello::client_hello& h) { h.compression_methods[0] = 1; }, 40, ""},
      {"no common suite", [](hello::client_hello& h) { h.cipher_suites[0] = cipher_suite{0xC0, 0x2B}; }, 40,
       "No common cipher suite."},
      // ECDHE is dropped for a client without the elliptic_curves extension.
      {"ECDHE without curves", [](hello::client_hello& h) { h.cipher_suites[0] = srv_ecdhe_rsa_aes128; }, 40,
       "No common cipher suite."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    srv_fixture f(client::mode::stream);
    server2::options settings = srv_options();
    settings.cipher_suites.push_back(srv_ecdhe_rsa_aes128);
    f.server.start(settings);
    hello::client_hello hello = srv_hello(tls_1_2);
    c.change(hello);
    f.receive(srv_client_hello(hello));
    EXPECT_EQ(srv_alerts(f.sent()), (std::vector<std::pair<int, int>>{{2, c.description}}));
    EXPECT_EQ(f.last_error_note(), c.note);
  }
  // A malformed body is decode_error; a Certificate in front of the
  // ClientHello is unexpected_message.
  {
    srv_fixture f(client::mode::stream);
    f.server.start(srv_options());
    std::vector<u8> record = srv_client_hello(srv_hello(tls_1_2));
    record[5 + 4 + 34] = 40;  // a session id longer than the body
    f.receive(record);
    EXPECT_EQ(srv_alerts(f.sent()), (std::vector<std::pair<int, int>>{{2, 50}}));
  }
  srv_fixture f(client::mode::stream);
  f.server.start(srv_options());
  f.receive(srv_record(22, {11, 0, 0, 3, 0, 0, 0}));  // an empty Certificate
  f.receive(srv_client_hello(srv_hello(tls_1_2)));
  EXPECT_EQ(srv_alerts(f.sent()), (std::vector<std::pair<int, int>>{{2, 10}}));
}

// SNI: an exact entry, then the wildcard of the first label, then "*".
TEST(TlsServer2, ChoosesTheCertificateByServerName) {
  struct Case {
    const char* requested;
    const char* chain;
  };
  const Case cases[] = {{"sip.example.com", "exact-chain"},
                        {"WWW.Example.COM", "wildcard-chain"},
                        {"a.b.example.com", "default-chain"},
                        {"example", "default-chain"},
                        {nullptr, "default-chain"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chain);
    srv_fixture f(client::mode::stream);
    server2::options settings = srv_options();
    for (const auto& [name, chain] : {std::pair{"*.example.com", "wildcard-chain"},
                                      std::pair{"sip.example.com", "exact-chain"}}) {
      server2::certificate_entry entry;
      entry.host_name = name;
      entry.certificate = srv_certificate(chain);
      settings.certificates.push_back(std::move(entry));
    }
    f.server.start(settings);
    hello::client_hello hello = srv_hello(tls_1_2);
    if (c.requested != nullptr) {
      hello::server_name name;
      name.name.append(testing_support::bytes_of(std::string_view(c.requested)));
      hello.extensions.server_names.push_back(std::move(name));
    }
    f.receive(srv_client_hello(hello));
    const auto messages = srv_messages(f.sent());
    ASSERT_GE(messages.size(), 2u);
    const std::vector<u8>& certificate = messages[1].second;
    const std::string chain(certificate.begin(), certificate.end());
    for (const char* marker : {"exact-chain", "wildcard-chain", "default-chain"}) {
      EXPECT_EQ(chain.find(marker) != std::string::npos, std::string_view(marker) == c.chain) << marker;
    }
  }
}

// Suites, curves and SRTP profiles: the better of the server's first common
// item and the client's, a tie to the server.
TEST(TlsServer2, ChoosesCommonItems) {
  struct Case {
    std::vector<u16> server, client;
    i32 expected;
  };
  const Case cases[] = {{{1, 2, 3}, {3, 4, 5, 1}, 2}, {{1, 2, 3}, {3, 2, 1}, 0}, {{1, 2}, {2, 1}, 0},
                        {{1, 2, 3, 4}, {4, 2}, 1},    {{1, 2}, {3}, 2},         {{}, {1}, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(server2::choose_common<u16>(
                  array_const_ref<u16>(c.server.data(), static_cast<i32>(c.server.size())),
                  array_const_ref<u16>(c.client.data(), static_cast<i32>(c.client.size()))),
              c.expected);
  }
}

// use_srtp must be common when either side asks for it.
TEST(TlsServer2, RefusesWithoutCommonSrtpProfile) {
  struct Case {
    std::vector<u16> server, client;
    bool accepted;
  };
  const Case cases[] = {{{1, 2}, {2}, true}, {{}, {1}, false}, {{1}, {}, false}, {{1}, {7}, false}, {{}, {}, true}};
  for (const Case& c : cases) {
    srv_fixture f(client::mode::stream);
    server2::options settings = srv_options();
    for (const u16 p : c.server) settings.srtp_profiles.push_back(p);
    f.server.start(settings);
    hello::client_hello hello = srv_hello(tls_1_2);
    for (const u16 p : c.client) hello.extensions.use_srtp.profiles.push_back(p);
    f.receive(srv_client_hello(hello));
    EXPECT_EQ(f.server.state() == state_code::waiting_for_client_finished, c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(f.last_error_note(), "No common SRTP profiles.");
    }
  }
}

}  // namespace
}  // namespace orv::protocol::tls
