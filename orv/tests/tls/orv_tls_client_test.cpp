// The client engine against OpenSSL's libssl server in the same process over
// memory BIOs (whole handshakes per key exchange and version, data, client
// certificates, closing), and against scripted server records for the
// refusals a real server will not provoke.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>

#include <chrono>
#include <string>
#include <vector>

#include "orv_message_loop.h"
#include "orv_test_clock.h"
#include "orv_test_openssl_peer.h"
#include "orv_test_support.h"
#include "orv_tls_client.h"
#include "orv_tls_hello.h"
#include "orv_tls_server2.h"

namespace orv::protocol::tls::client {
namespace {

using state_code = engine::state_code;
using testing_support::openssl_endpoint;
using testing_support::openssl_identity;

// An RSA certificate for the server (OpenSSL's own key type choice).
struct tls_client_rsa_identity {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* certificate = X509_new();
  std::vector<u8> der;

  tls_client_rsa_identity() {
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 7);
    X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("rsa-server"), -1, -1,
                               0);
    X509_set_issuer_name(certificate, name);
    if (X509_sign(certificate, key, EVP_sha256()) == 0) std::abort();
    unsigned char* bytes = nullptr;
    const int size = i2d_X509(certificate, &bytes);
    der.assign(bytes, bytes + size);
    OPENSSL_free(bytes);
  }
};

tls_client_rsa_identity& tls_client_rsa() {
  static tls_client_rsa_identity* made = new tls_client_rsa_identity();
  return *made;
}

openssl_identity& tls_client_ec() {
  static openssl_identity* made = new openssl_identity("ec-server");
  return *made;
}

int tls_client_accept_any(int, X509_STORE_CTX*) { return 1; }

SSL_CTX* tls_client_server_context(const char* ciphers, bool rsa, bool verify_client) {
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_cipher_list(context, ciphers);
  SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_set_min_proto_version(context, TLS1_VERSION);
  SSL_CTX_set_dh_auto(context, 1);
  if (rsa) {
    SSL_CTX_use_certificate(context, tls_client_rsa().certificate);
    SSL_CTX_use_PrivateKey(context, tls_client_rsa().key);
  } else {
    SSL_CTX_use_certificate(context, tls_client_ec().certificate);
    SSL_CTX_use_PrivateKey(context, tls_client_ec().key);
  }
  if (verify_client) {
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, tls_client_accept_any);
  }
  return context;
}

struct tls_client_context_holder {
  SSL_CTX* context;
  ~tls_client_context_holder() { SSL_CTX_free(context); }
};

class tls_client_peer_server : private tls_client_context_holder, public openssl_endpoint {
 public:
  tls_client_peer_server(const char* ciphers, bool rsa, bool verify_client)
      : tls_client_context_holder{tls_client_server_context(ciphers, rsa, verify_client)},
        openssl_endpoint(context, false, false) {}
  std::string read_all() {
    std::string out;
    char buffer[20000];
    for (int got; (got = SSL_read(ssl(), buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(got));
    return out;
  }
};

options tls_client_options(protocol_version min, protocol_version max) {
  options settings;
  settings.min_version = min;
  settings.max_version = max;
  for (const default_cipher_suite& suite : default_cipher_suites()) {
    if (suite.enabled) settings.cipher_suites.push_back(suite.suite);
  }
  settings.named_curves.push_back(named_curve::secp256r1);
  settings.named_curves.push_back(named_curve::secp384r1);
  settings.set_server_name("peer.example");
  return settings;
}

// The engine with its owner's pipes, wired to the OpenSSL server; the
// owner accepts the server certificate (with `certificate` offered).
class tls_client_pair {
 public:
  tls_client_pair(const char* ciphers, bool rsa, bool verify_client = false) : server(ciphers, rsa, verify_client) {
    client.application_input = &input;
    client.network_output = &output;
  }
  template <class Done>
  void pump_until(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      if (!exchange()) (void)message_loop::wait_and_dispatch_one(20);
    }
    while (exchange()) {
    }
  }
  bool exchange() {
    bool moved = false;
    if (client.state() == state_code::received_server_hello_done) {
      if (certificate) client.set_client_certificate(certificate);
      client.continue_handshake();
      moved = true;
    }
    (void)server.handshake();
    std::vector<u8> to_client = server.take();
    if (!to_client.empty()) {
      array<u8> item;
      item.append(testing_support::bytes_of(to_client));
      client.network_input.push(std::move(item));
      client.network_input.notify();
      moved = true;
    }
    std::vector<u8> to_server;
    while (!output.items.empty()) {
      const array<u8> item = output.items.take();
      to_server.insert(to_server.end(), item.begin(), item.end());
      moved = true;
    }
    server.give(to_server);
    while (message_loop::dispatch_one()) moved = true;
    return moved;
  }
  void connect(const options& settings) {
    client.start(settings);
    pump_until([&] {
      return client.state() == state_code::connected || client.state() == state_code::error ||
             client.state() == state_code::disconnected;
    });
  }

  testing_support::virtual_clock clock;
  auto_ptr<message_loop> loop{new message_loop()};
  tls_client_peer_server server;
  orv::pipe<array<u8>> input;
  orv::pipe<array<u8>> output;
  engine client{mode::stream};
  shared_ptr<client_credentials> certificate;
};

std::string tls_client_text(const orv::pipe<array<u8>>& input) {
  std::string out;
  orv::pipe<array<u8>>& items = const_cast<orv::pipe<array<u8>>&>(input);
  for (i32 i = 0; i < items.items.size(); ++i) {
    out.append(reinterpret_cast<const char*>(items.items[i].data()), static_cast<std::size_t>(items.items[i].size()));
  }
  return out;
}

// Every key exchange and the three versions: the handshake completes, the
// suite is the one the server was limited to, data flows both ways (a
// buffer larger than one record arrives whole), and both sides close.
TEST(TlsClientPeer, HandshakesPerSuiteAndVersion) {
  struct Case {
    const char* ciphers;
    bool rsa;
    protocol_version version;
    key_exchange_algorithm kx;
  };
  const Case cases[] = {
      {"ECDHE-ECDSA-AES128-GCM-SHA256", false, tls_1_2, key_exchange_algorithm::ecdhe_ecdsa},
      {"ECDHE-RSA-AES256-GCM-SHA384", true, tls_1_2, key_exchange_algorithm::ecdhe_rsa},
      {"DHE-RSA-AES128-GCM-SHA256", true, tls_1_2, key_exchange_algorithm::dhe_rsa},
      {"AES128-SHA256", true, tls_1_2, key_exchange_algorithm::rsa},
      {"AES256-GCM-SHA384", true, tls_1_2, key_exchange_algorithm::rsa},
      {"ECDHE-RSA-AES128-SHA:@SECLEVEL=0", true, tls_1_0, key_exchange_algorithm::ecdhe_rsa},
      {"AES256-SHA:@SECLEVEL=0", true, tls_1_1, key_exchange_algorithm::rsa},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ciphers);
    tls_client_pair pair(c.ciphers, c.rsa);
    pair.connect(tls_client_options(c.version, c.version));
    ASSERT_EQ(pair.client.state(), state_code::connected);
    EXPECT_EQ(pair.client.version(), c.version);
    EXPECT_EQ(pair.client.parameters().suite.key_exchange, c.kx);

    array<u8> big;
    for (int i = 0; i < 40000; ++i) big.push_back(static_cast<u8>(i * 7));
    pair.client.application_output.push(std::move(big));
    pair.client.application_output.notify();
    pair.exchange();
    const std::string received = pair.server.read_all();
    ASSERT_EQ(received.size(), 40000u);
    EXPECT_EQ(static_cast<u8>(received[39999]), static_cast<u8>(39999 * 7));

    ASSERT_EQ(SSL_write(pair.server.ssl(), "pong", 4), 4);
    pair.exchange();
    EXPECT_EQ(tls_client_text(pair.input), "pong");

    SSL_shutdown(pair.server.ssl());
    pair.exchange();
    EXPECT_TRUE(pair.input.ended);
    EXPECT_EQ(pair.client.state(), state_code::disconnected);
    EXPECT_EQ(pair.client.received_alert(), (alert{alert::warning, alert_description::close_notify}));
  }
}

// A server asking for a certificate gets ours (and its CertificateVerify
// checks out at 1.2 and at 1.0); without one the Certificate message is
// empty and a server that insists ends the handshake.
TEST(TlsClientPeer, ClientCertificates) {
  static openssl_identity* own = new openssl_identity("tls-client");
  struct Case {
    const char* ciphers;
    protocol_version version;
  };
  const Case cases[] = {{"ECDHE-RSA-AES128-GCM-SHA256", tls_1_2}, {"ECDHE-RSA-AES128-SHA:@SECLEVEL=0", tls_1_0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ciphers);
    tls_client_pair pair(c.ciphers, true, true);
    pair.certificate = own->ours;
    pair.connect(tls_client_options(c.version, c.version));
    ASSERT_EQ(pair.client.state(), state_code::connected);
    X509* seen = SSL_get_peer_certificate(pair.server.ssl());
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(X509_cmp(seen, own->certificate), 0);
    X509_free(seen);
  }
  tls_client_pair refused("ECDHE-RSA-AES128-GCM-SHA256", true, true);
  refused.connect(tls_client_options(tls_1_2, tls_1_2));
  EXPECT_EQ(refused.client.state(), state_code::error);
  EXPECT_FALSE(refused.client.received_alert().is_none());
}

// The owner refusing the server certificate sends bad_certificate (42),
// which the server sees.
TEST(TlsClientPeer, RefusedCertificateSendsBadCertificate) {
  tls_client_pair pair("ECDHE-ECDSA-AES128-GCM-SHA256", false);
  pair.client.start(tls_client_options(tls_1_2, tls_1_2));
  for (int i = 0; i < 200 && pair.client.state() == state_code::waiting_for_server_hello_done; ++i) {
    (void)pair.server.handshake();
    std::vector<u8> to_client = pair.server.take();
    array<u8> item;
    item.append(testing_support::bytes_of(to_client));
    pair.client.network_input.push(std::move(item));
    pair.client.network_input.notify();
    std::vector<u8> to_server;
    while (!pair.output.items.empty()) {
      const array<u8> out = pair.output.items.take();
      to_server.insert(to_server.end(), out.begin(), out.end());
    }
    pair.server.give(to_server);
  }
  ASSERT_EQ(pair.client.state(), state_code::received_server_hello_done);
  ASSERT_NE(pair.client.server_certificates(), nullptr);
  EXPECT_EQ((*pair.client.server_certificates())[0].size(), i2d_X509(tls_client_ec().certificate, nullptr));
  pair.client.send_alert(alert{alert::fatal, alert_description::bad_certificate}, ORV_HERE, "refused");
  EXPECT_EQ(pair.client.state(), state_code::error);
  std::vector<u8> to_server;
  while (!pair.output.items.empty()) {
    const array<u8> out = pair.output.items.take();
    to_server.insert(to_server.end(), out.begin(), out.end());
  }
  ASSERT_EQ(to_server.size(), 7u);
  EXPECT_EQ(to_server[0], 21);
  EXPECT_EQ(to_server[5], 2);
  EXPECT_EQ(to_server[6], 42);
}

// ---------------------------------------------------------------------------
// Scripted server records

array<u8> tls_client_record(u8 type, protocol_version version, array_const_ref<u8> body) {
  array<u8> out;
  out.push_back(type);
  out.push_back(version.major);
  out.push_back(version.minor);
  out.push_back(static_cast<u8>(body.size() >> 8));
  out.push_back(static_cast<u8>(body.size()));
  out.append(body);
  return out;
}

array<u8> tls_client_message(u8 type, array_const_ref<u8> body) {
  array<u8> out;
  out.push_back(type);
  out.push_back(static_cast<u8>(body.size() >> 16));
  out.push_back(static_cast<u8>(body.size() >> 8));
  out.push_back(static_cast<u8>(body.size()));
  out.append(body);
  return out;
}

array<u8> tls_client_certificate_message(const std::vector<u8>& der) {
  array<u8> body;
  const u32 total = static_cast<u32>(der.size() + 3);
  body.push_back(static_cast<u8>(total >> 16));
  body.push_back(static_cast<u8>(total >> 8));
  body.push_back(static_cast<u8>(total));
  body.push_back(static_cast<u8>(der.size() >> 16));
  body.push_back(static_cast<u8>(der.size() >> 8));
  body.push_back(static_cast<u8>(der.size()));
  body.append(testing_support::bytes_of(der));
  return tls_client_message(11, body.ref());
}

struct tls_client_scripted {
  testing_support::virtual_clock clock;
  auto_ptr<message_loop> loop{new message_loop()};
  orv::pipe<array<u8>> input;
  orv::pipe<array<u8>> output;
  engine client{mode::stream};

  explicit tls_client_scripted(const options& settings) {
    client.application_input = &input;
    client.network_output = &output;
    client.start(settings);
  }
  void give(const array<u8>& bytes) {
    array<u8> copy = bytes;
    client.network_input.push(std::move(copy));
    client.network_input.notify();
    while (message_loop::dispatch_one()) {
    }
  }
  // The last alert the client wrote (plaintext records only).
  alert sent() {
    alert last;
    while (!output.items.empty()) {
      const array<u8> bytes = output.items.take();
      if (bytes.size() == 7 && bytes[0] == 21) last = alert{bytes[5], bytes[6]};
    }
    return last;
  }
};

hello::server_hello tls_client_hello(cipher_suite suite, protocol_version version) {
  hello::server_hello sh;
  sh.server_version = version;
  sh.random.bytes[0] = 1;
  sh.cipher_suite = suite;
  return sh;
}

array<u8> tls_client_hello_record(const hello::server_hello& sh, const array<u8>& more = {}) {
  array<u8> body;
  hello::write_server_hello(sh, body);
  array<u8> messages = tls_client_message(2, body.ref());
  messages.append(more.ref());
  return tls_client_record(22, sh.server_version, messages.ref());
}

// The refusals of the server's hello flight, each with its alert.
TEST(TlsClientScripted, ServerHelloRefusals) {
  cipher_suite rsa_suite{};
  cipher_suite ecdsa_suite{};
  ASSERT_TRUE(cipher_suite_from_name("TLS_RSA_WITH_AES_128_CBC_SHA", rsa_suite));
  ASSERT_TRUE(cipher_suite_from_name("TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", ecdsa_suite));
  const array<u8> done = tls_client_message(14, {});
  const array<u8> rsa_certificate = tls_client_certificate_message(tls_client_rsa().der);

  struct Case {
    const char* what;
    protocol_version min;
    hello::server_hello hello;
    array<u8> more;
    u8 expected;
  };
  std::vector<Case> cases;
  // A TLS 1.0 answer to a client whose minimum is 1.2: a downgrade.
  cases.push_back({"below minimum", tls_1_2, tls_client_hello(rsa_suite, tls_1_0), {}, alert_description::protocol_version});
  cases.push_back({"suite not offered", tls_1_0, tls_client_hello(cipher_suite{0x00, 0x3b}, tls_1_2), {},
                   alert_description::illegal_parameter});
  {
    hello::server_hello sh = tls_client_hello(rsa_suite, tls_1_2);
    sh.extensions.alpn_protocols.push_back(array<u8>());
    sh.extensions.alpn_protocols[0].push_back('h');
    cases.push_back({"ALPN not offered", tls_1_0, std::move(sh), {}, alert_description::unsupported_extension});
  }
  {
    hello::server_hello sh = tls_client_hello(rsa_suite, tls_1_2);
    sh.extensions.renegotiation.present = true;
    cases.push_back({"renegotiation_info not offered", tls_1_0, std::move(sh), {},
                     alert_description::unsupported_extension});
  }
  {
    hello::server_hello sh = tls_client_hello(rsa_suite, tls_1_2);
    hello::raw_extension unknown;
    unknown.type = 23;  // extended_master_secret, never offered
    sh.extensions.others.push_back(std::move(unknown));
    cases.push_back({"unknown extension", tls_1_0, std::move(sh), {}, alert_description::unsupported_extension});
  }
  {
    // ECDHE_ECDSA with an RSA certificate (RFC 4492 section 2).
    array<u8> more = rsa_certificate;
    more.append(done.ref());
    hello::server_hello sh = tls_client_hello(ecdsa_suite, tls_1_2);
    sh.extensions.ec_point_formats.push_back(0);
    cases.push_back({"RSA key for ECDSA", tls_1_0, std::move(sh), std::move(more), alert_description::handshake_failure});
  }
  {
    // An RSA suite without a Certificate: nothing to encrypt to.
    cases.push_back({"no certificate", tls_1_0, tls_client_hello(rsa_suite, tls_1_2), done,
                     alert_description::handshake_failure});
  }
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    options settings = tls_client_options(c.min, tls_1_2);
    tls_client_scripted scripted(settings);
    (void)scripted.sent();
    if (c.more.empty()) c.more = done;
    scripted.give(tls_client_hello_record(c.hello, c.more));
    EXPECT_EQ(scripted.sent(), (alert{alert::fatal, c.expected}));
    EXPECT_EQ(scripted.client.state(), state_code::error);
  }

  // A duplicated extension: decode_error.
  tls_client_scripted duplicated(tls_client_options(tls_1_0, tls_1_2));
  (void)duplicated.sent();
  array<u8> body;
  hello::write_server_hello(tls_client_hello(rsa_suite, tls_1_2), body);
  const u8 twice[] = {0, 8, 0, 11, 0, 2, 1, 0, 0, 11, 0, 2, 1, 0};
  body.append(array_const_ref<u8>(twice, sizeof twice));
  array<u8> flight = tls_client_message(2, body.ref());
  flight.append(done.ref());
  duplicated.give(tls_client_record(22, tls_1_2, flight.ref()));
  EXPECT_EQ(duplicated.sent(), (alert{alert::fatal, alert_description::decode_error}));
}

// Application data before the handshake has finished (here plaintext at
// epoch 0) ends the connection and nothing reaches the owner.
TEST(TlsClientScripted, ApplicationDataBeforeConnectedIsFatal) {
  tls_client_scripted scripted(tls_client_options(tls_1_0, tls_1_2));
  (void)scripted.sent();
  const u8 injected[] = {'H', 'T', 'T', 'P'};
  scripted.give(tls_client_record(23, tls_1_2, array_const_ref<u8>(injected, 4)));
  EXPECT_EQ(scripted.sent(), (alert{alert::fatal, alert_description::unexpected_message}));
  EXPECT_EQ(scripted.client.state(), state_code::error);
  EXPECT_TRUE(scripted.input.items.empty());
}

// The start checks, first failure wins; a failed start leaves the state
// Error with the text.
TEST(TlsClientScripted, StartChecks) {
  struct Case {
    const char* text;
    mode kind;
    protocol_version min;
    protocol_version max;
    bool suites;
    bool curves;
  };
  const Case cases[] = {
      {"Bad version range", mode::stream, tls_1_2, tls_1_0, false, true},
      {"Bad version range", mode::datagram, tls_1_0, tls_1_2, true, true},
      {"No cipher suites specified", mode::stream, tls_1_0, tls_1_2, false, true},
      {"No elliptic curves specified", mode::stream, tls_1_0, tls_1_2, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    testing_support::virtual_clock clock;
    auto_ptr<message_loop> loop(new message_loop());
    engine client(c.kind);
    options settings = tls_client_options(c.min, c.max);
    if (!c.suites) settings.cipher_suites.clear();
    if (!c.curves) settings.named_curves.clear();
    client.start(settings);
    EXPECT_EQ(client.state(), state_code::error);
    ASSERT_FALSE(client.errors().empty());
  }
}

// No server_name for address literals (RFC 6066 section 3).
TEST(TlsClientScripted, ServerNameOnlyForHostNames) {
  struct Case {
    const char* host;
    bool sent;
  };
  const Case cases[] = {{"sip.example.org", true}, {"127.0.0.1", false}, {"::1", false},
                        {"[2001:db8::1]", false},  {"1.2.3", true},      {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    options settings;
    settings.set_server_name(c.host);
    EXPECT_EQ(settings.server_names.size(), c.sent ? 1 : 0);
  }
}

// The handshake timer ends a silent server after 15 s (virtual time).
TEST(TlsClientScripted, HandshakeTimesOut) {
  tls_client_scripted scripted(tls_client_options(tls_1_0, tls_1_2));
  scripted.clock.run_for(14999);
  EXPECT_EQ(scripted.client.state(), state_code::waiting_for_server_hello_done);
  scripted.clock.run_for(2);
  EXPECT_EQ(scripted.client.state(), state_code::error);
}

// ---------------------------------------------------------------------------
// Against our own server

// The client and server2 joined by their pipes; the server's owner either
// finishes its handshake or (wrong_finished) answers in its place with a
// ChangeCipherSpec and a Finished of wrong verify data, protected with the
// server's own keys.
struct tls_client_with_server2 {
  testing_support::virtual_clock clock;
  auto_ptr<message_loop> loop{new message_loop()};
  orv::pipe<array<u8>> client_in, client_out, server_in, server_out;
  engine client{mode::stream};
  server2 server{mode::stream};
  bool wrong_finished = false;

  tls_client_with_server2() {
    client.application_input = &client_in;
    client.network_output = &client_out;
    server.application_input = &server_in;
    server.network_output = &server_out;
  }
  static bool move(orv::pipe<array<u8>>& from, orv::pipe<array<u8>>& to) {
    bool moved = false;
    while (!from.items.empty()) {
      to.push(from.items.take());
      moved = true;
    }
    if (moved) to.notify();
    return moved;
  }
  void forge_finished() {
    record2 forged(record::role::server, mode::stream);
    orv::pipe<array<u8>> wire;
    forged.data_sink = &wire;
    forged.start(tls_1_2, tls_1_2);
    forged.set_version(tls_1_2);
    forged.set_pending_security_parameters(server.parameters());
    plaintext_record change;
    change.content_type = 20;
    change.fragment.push_back(1);
    forged.records_to_send.push(std::move(change));
    plaintext_record finished;
    finished.epoch = 1;
    finished.content_type = 22;
    const u8 message[] = {20, 0, 0, 12, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    finished.fragment.append(array_const_ref<u8>(message, sizeof message));
    forged.records_to_send.push(std::move(finished));
    forged.records_to_send.notify();
    move(wire, client.network_input);
  }
  void run() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline && client.state() != state_code::connected &&
           client.state() != state_code::error) {
      bool moved = false;
      if (client.state() == state_code::received_server_hello_done) {
        client.continue_handshake();
        moved = true;
      }
      if (server.state() == server2::state_code::received_client_finished) {
        if (wrong_finished) {
          forge_finished();
          return;
        }
        server.finish_handshake();
        moved = true;
      }
      moved = move(client_out, server.network_input) || moved;
      moved = move(server_out, client.network_input) || moved;
      while (message_loop::dispatch_one()) moved = true;
      if (!moved) (void)message_loop::wait_and_dispatch_one(20);
    }
  }
};

server2::options tls_client_server2_options() {
  server2::options settings;
  for (const default_cipher_suite& suite : default_cipher_suites()) {
    if (suite.enabled) settings.cipher_suites.push_back(suite.suite);
  }
  settings.curves.push_back(named_curve::secp256r1);
  server2::certificate_entry entry;
  entry.host_name = "*";
  entry.certificate = tls_client_ec().ours;
  settings.certificates.push_back(std::move(entry));
  return settings;
}

// Our client and our server agree on a handshake and carry data both ways.
TEST(TlsClientServer2, HandshakeAndData) {
  tls_client_with_server2 pair;
  pair.server.start(tls_client_server2_options());
  pair.client.start(tls_client_options(tls_1_0, tls_1_2));
  pair.run();
  ASSERT_EQ(pair.client.state(), state_code::connected);
  ASSERT_EQ(pair.server.state(), server2::state_code::connected);
  EXPECT_EQ(pair.client.parameters().suite.key_exchange, key_exchange_algorithm::ecdhe_ecdsa);
  array<u8> hello;
  hello.append(testing_support::bytes_of(std::string("ping")));
  pair.client.application_output.push(std::move(hello));
  pair.client.application_output.notify();
  tls_client_with_server2::move(pair.client_out, pair.server.network_input);
  EXPECT_EQ(tls_client_text(pair.server_in), "ping");
}

// A server Finished whose verify data is wrong (but well protected) is a
// decrypt_error, and the owner gets nothing.
TEST(TlsClientServer2, WrongServerFinishedIsDecryptError) {
  tls_client_with_server2 pair;
  pair.wrong_finished = true;
  pair.server.start(tls_client_server2_options());
  pair.client.start(tls_client_options(tls_1_2, tls_1_2));
  pair.run();
  EXPECT_EQ(pair.client.state(), state_code::error);
  EXPECT_EQ(pair.client.sent_alert(), (alert{alert::fatal, alert_description::decrypt_error}));
  EXPECT_TRUE(pair.client_in.items.empty());
}

}  // namespace
}  // namespace orv::protocol::tls::client
