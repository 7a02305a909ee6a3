// The server against OpenSSL's libssl client in the same process, over
// memory BIOs: whole handshakes, data, closing, the owner's verdict on the
// client certificate and the alerts that only a real peer can provoke.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "orv_message_loop.h"
#include "orv_test_openssl_peer.h"
#include "orv_test_process.h"
#include "orv_test_self_signed.h"
#include "orv_test_clock.h"
#include "orv_test_files.h"
#include "orv_test_support.h"
#include "orv_tls_prf.h"
#include "orv_tls_server2.h"

namespace orv::protocol::tls {
namespace {

using state_code = server2::state_code;

using testing_support::openssl_endpoint;
using testing_support::openssl_identity;

openssl_identity& peer_server_identity() {
  static openssl_identity* made = new openssl_identity("peer-server");
  return *made;
}

SSL_CTX* peer_client_context(client::mode kind, const char* ciphers, bool with_certificate) {
  SSL_CTX* context = SSL_CTX_new(kind == client::mode::datagram ? DTLS_client_method() : TLS_client_method());
  SSL_CTX_set_cipher_list(context, ciphers);
  SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
  if (kind == client::mode::stream) SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION);
  if (with_certificate) {
    static openssl_identity* own = new openssl_identity("peer-client");
    SSL_CTX_use_certificate(context, own->certificate);
    SSL_CTX_use_PrivateKey(context, own->key);
  }
  return context;
}

// The client's context, made before (and freed after) its connection.
struct peer_context_holder {
  SSL_CTX* context;
  ~peer_context_holder() { SSL_CTX_free(context); }
};

// A libssl client on memory BIOs.
class peer_client : private peer_context_holder, public openssl_endpoint {
 public:
  peer_client(client::mode kind, const char* ciphers, bool with_certificate = false)
      : peer_context_holder{peer_client_context(kind, ciphers, with_certificate)},
        openssl_endpoint(context, true, kind == client::mode::datagram) {
    if (kind == client::mode::datagram) SSL_set_tlsext_use_srtp(ssl(), "SRTP_AES128_CM_SHA1_80");
  }
  std::string read_all() {
    std::string out;
    char buffer[20000];
    for (int got; (got = SSL_read(ssl(), buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(got));
    return out;
  }
};

// The server with its owner's pipes, wired to a client; pump() moves bytes
// both ways and runs the loop (background work) until nothing moves.
class peer_pair {
 public:
  peer_pair(client::mode kind, const char* ciphers, server2::options settings, bool client_certificate = false)
      : client(kind, ciphers, client_certificate), server(kind) {
    server.application_input = &input;
    server.network_output = &output;
    arm();
    server.start(settings);
  }
  void arm() {
    server.state_notifier.set_pending(make_fun_message(ORV_HERE, [this] {
      ++notifications;
      arm();
    }));
  }
  // Moves bytes both ways and runs the loop until `done` holds (or for
  // ten seconds, real time: the public-key steps run on pool threads);
  // `tamper` may change what the client sends before the server sees it.
  template <class Done>
  void pump_until(Done done, void (*tamper)(std::vector<u8>&) = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      if (!exchange(tamper)) (void)message_loop::wait_and_dispatch_one(20);
    }
    while (exchange(tamper)) {
    }
  }
  // Only what needs no background work.
  void pump() {
    while (exchange(nullptr)) {
    }
  }
  bool exchange(void (*tamper)(std::vector<u8>&)) {
    bool moved = false;
    (void)client.handshake();
    std::vector<u8> to_server = client.take();
    if (!to_server.empty()) {
      if (tamper != nullptr) tamper(to_server);
      array<u8> item;
      item.append(testing_support::bytes_of(to_server));
      server.network_input.push(std::move(item));
      server.network_input.notify();
      moved = true;
    }
    std::vector<u8> to_client;
    while (!output.items.empty()) {
      const array<u8> item = output.items.take();
      to_client.insert(to_client.end(), item.begin(), item.end());
      moved = true;
    }
    client.give(to_client);
    while (message_loop::dispatch_one()) moved = true;
    return moved;
  }
  bool in(state_code wanted) const { return server.state() == wanted; }
  bool failed() const { return server.state() == state_code::error; }

  testing_support::virtual_clock clock;
  auto_ptr<message_loop> loop{new message_loop()};
  peer_client client;
  orv::pipe<array<u8>> input;
  orv::pipe<array<u8>> output;
  server2 server;
  int notifications = 0;
};

server2::options peer_options(bool datagram) {
  server2::options settings;
  settings.min_version = datagram ? tls_1_1 : tls_1_0;
  for (const default_cipher_suite& suite : default_cipher_suites()) {
    if (suite.enabled) settings.cipher_suites.push_back(suite.suite);
  }
  settings.curves.push_back(named_curve::secp256r1);
  server2::certificate_entry entry;
  entry.host_name = "*";
  entry.certificate = peer_server_identity().ours;
  settings.certificates.push_back(std::move(entry));
  if (datagram) settings.srtp_profiles.push_back(1);
  return settings;
}

std::string peer_exported(server2& server) {
  u8 keys[60];
  array_ref<u8> outputs[] = {array_ref<u8>(keys, 60)};
  static constexpr char label[] = "EXTRACTOR-dtls_srtp";
  keying_material_exporter(server.parameters())
      .export_keying_material(outputs, array_const_ref<u8>(reinterpret_cast<const u8*>(label), sizeof label - 1));
  return testing_support::to_hex(array_const_ref<u8>(keys, 60));
}

std::string peer_exported(SSL* ssl) {
  unsigned char keys[60];
  static constexpr char label[] = "EXTRACTOR-dtls_srtp";
  EXPECT_EQ(SSL_export_keying_material(ssl, keys, sizeof keys, label, sizeof label - 1, nullptr, 0, 0), 1);
  return testing_support::to_hex(array_const_ref<u8>(keys, 60));
}

// A DTLS handshake with use_srtp up to Connected: profile 1 on both sides
// and equal exported keys.
void peer_complete_srtp_handshake(peer_pair& pair) {
  pair.pump_until([&] { return pair.in(state_code::received_client_finished); });
  ASSERT_EQ(pair.server.state(), state_code::received_client_finished);
  ASSERT_NE(pair.server.negotiated_curve(), nullptr);
  EXPECT_EQ(*pair.server.negotiated_curve(), named_curve::secp256r1);
  ASSERT_EQ(pair.server.negotiated_parameters()->extensions.use_srtp.profiles.size(), 1);
  EXPECT_EQ(pair.server.negotiated_parameters()->extensions.use_srtp.profiles[0], 1);
  pair.server.finish_handshake();
  pair.pump();
  EXPECT_EQ(pair.server.state(), state_code::connected);
  const SRTP_PROTECTION_PROFILE* profile = SSL_get_selected_srtp_profile(pair.client.ssl());
  ASSERT_NE(profile, nullptr);
  EXPECT_EQ(profile->id, 1u);
  EXPECT_EQ(peer_exported(pair.server), peer_exported(pair.client.ssl()));
}

// A whole TLS handshake, data both ways (a 40000-byte buffer arrives whole
// in records of at most 16384 bytes), then both sides close: Disconnected.
TEST(TlsServer2Peer, StreamHandshakeDataAndClose) {
  peer_pair pair(client::mode::stream, "ECDHE-ECDSA-AES128-GCM-SHA256", peer_options(false));
  pair.pump_until([&] { return pair.in(state_code::received_client_finished); });
  ASSERT_EQ(pair.server.state(), state_code::received_client_finished);
  EXPECT_EQ(pair.server.client_certificate_chain(), nullptr);
  pair.server.finish_handshake();
  pair.pump();
  ASSERT_EQ(pair.server.state(), state_code::connected);
  EXPECT_EQ(pair.server.negotiated_parameters(), nullptr);
  EXPECT_EQ(peer_exported(pair.server), peer_exported(pair.client.ssl()));

  array<u8> big;
  for (int i = 0; i < 40000; ++i) big.push_back(static_cast<u8>(i * 31));
  pair.server.application_output.push(std::move(big));
  pair.server.application_output.notify();
  pair.pump();
  const std::string received = pair.client.read_all();
  ASSERT_EQ(received.size(), 40000u);
  EXPECT_EQ(static_cast<u8>(received[39999]), static_cast<u8>(39999 * 31));

  ASSERT_EQ(SSL_write(pair.client.ssl(), "hello", 5), 5);
  pair.pump();
  ASSERT_EQ(pair.input.items.size(), 1);
  EXPECT_EQ(pair.input.items.front().size(), 5);

  // The owner closes (twice: one close_notify), the client answers with
  // its own close_notify, the network input ends: Disconnected.
  const int before = pair.notifications;
  pair.server.application_output.ended = true;
  pair.server.application_output.notify();
  pair.server.application_output.notify();
  pair.pump();
  EXPECT_TRUE(pair.output.ended);
  (void)SSL_read(pair.client.ssl(), nullptr, 0);
  SSL_shutdown(pair.client.ssl());
  pair.pump();
  pair.server.network_input.ended = true;
  pair.server.network_input.notify();
  pair.clock.run_for(0);
  EXPECT_EQ(pair.server.state(), state_code::disconnected);
  EXPECT_EQ(pair.notifications, before + 1);
}

// ECDHE-ECDSA in TLS 1.0 to 1.2 (ECDSA over SHA-1 without a pair below
// 1.2), with equal exported keys.
TEST(TlsServer2Peer, EcdheEcdsaAcrossVersions) {
  struct Case {
    int version;
    const char* ciphers;
  };
  const Case cases[] = {{TLS1_VERSION, "ECDHE-ECDSA-AES128-SHA@SECLEVEL=0"},
                        {TLS1_1_VERSION, "ECDHE-ECDSA-AES256-SHA@SECLEVEL=0"},
                        {TLS1_2_VERSION, "ECDHE-ECDSA-AES256-GCM-SHA384"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ciphers);
    peer_pair pair(client::mode::stream, c.ciphers, peer_options(false));
    SSL_set_min_proto_version(pair.client.ssl(), c.version);
    SSL_set_max_proto_version(pair.client.ssl(), c.version);
    pair.pump_until([&] { return pair.in(state_code::received_client_finished); });
    ASSERT_EQ(pair.server.state(), state_code::received_client_finished);
    pair.server.finish_handshake();
    pair.pump();
    EXPECT_EQ(pair.server.state(), state_code::connected);
    EXPECT_EQ(peer_exported(pair.server), peer_exported(pair.client.ssl()));
  }
}

// DTLS 1.2 with use_srtp: the profile is chosen and the keys agree. The
// client's Finished shares a datagram with its ChangeCipherSpec and must
// wait for the key exchange on the pool: with no retransmission on virtual
// time, the handshake completes only if it is not dropped.
TEST(TlsServer2Peer, DatagramHandshakeWithSrtp) {
  peer_pair pair(client::mode::datagram, "ECDHE-ECDSA-AES128-GCM-SHA256", peer_options(true));
  peer_complete_srtp_handshake(pair);
}

// The certificate a media endpoint makes for itself (our record editing and
// writer) serves DTLS-SRTP, and the client accepts it with the certificate
// as its only anchor.
const testing_support::self_signed_identity& peer_self_signed() {
  static testing_support::self_signed_identity* made = new testing_support::self_signed_identity("peer-self-signed");
  return *made;
}

server2::options peer_self_signed_options() {
  server2::options settings = peer_options(true);
  settings.certificates[0].certificate = make_shared<private_certificate>();
  settings.certificates[0].certificate->load(peer_self_signed().items.ref());
  EXPECT_TRUE(settings.certificates[0].certificate->is_valid());
  return settings;
}

TEST(TlsServer2Peer, DatagramHandshakeWithOurSelfSignedCertificate) {
  const testing_support::self_signed_identity* made = &peer_self_signed();
  peer_pair pair(client::mode::datagram, "ECDHE-ECDSA-AES128-GCM-SHA256", peer_self_signed_options());
  const unsigned char* der = made->der.data();
  X509* anchor = d2i_X509(nullptr, &der, made->der.size());
  ASSERT_NE(anchor, nullptr);
  X509_STORE_add_cert(SSL_CTX_get_cert_store(SSL_get_SSL_CTX(pair.client.ssl())), anchor);
  X509_free(anchor);
  SSL_set_verify(pair.client.ssl(), SSL_VERIFY_PEER, nullptr);
  peer_complete_srtp_handshake(pair);
  EXPECT_EQ(SSL_get_verify_result(pair.client.ssl()), X509_V_OK);
}

// The same over loopback UDP with the openssl s_client program, which
// verifies the certificate against itself (-CAfile) and prints the
// exported DTLS-SRTP keys.
TEST(TlsServer2Peer, OurSelfSignedCertificateServesOpensslSClient) {
  ORV_REQUIRE_TOOL("openssl");
  testing_support::temp_folder folder;
  std::ofstream(folder.at("self.pem")) << peer_self_signed().pem;
  const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(udp, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof local;
  ASSERT_EQ(bind(udp, reinterpret_cast<const sockaddr*>(&local), sizeof local), 0);
  ASSERT_EQ(getsockname(udp, reinterpret_cast<sockaddr*>(&local), &length), 0);

  const std::string output_path = folder.at("s_client.txt");
  const std::string connect = "127.0.0.1:" + std::to_string(ntohs(local.sin_port));
  const std::string ca_file = folder.at("self.pem");
  testing_support::spawned_tool s_client({"openssl", "s_client", "-dtls1_2", "-connect", connect, "-use_srtp",
                                          "SRTP_AES128_CM_SHA1_80", "-CAfile", ca_file, "-verify_return_error",
                                          "-keymatexport", "EXTRACTOR-dtls_srtp", "-keymatexportlen", "60"},
                                         output_path);
  ASSERT_TRUE(s_client.started());

  testing_support::virtual_clock clock;
  auto_ptr<message_loop> loop(new message_loop());
  orv::pipe<array<u8>> input;
  orv::pipe<array<u8>> output;
  server2 server(client::mode::datagram);
  server.application_input = &input;
  server.network_output = &output;
  server.start(peer_self_signed_options());
  sockaddr_in client_address{};
  std::string printed;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline && server.state() != state_code::error) {
    pollfd readable{udp, POLLIN, 0};
    if (poll(&readable, 1, 5) == 1) {
      u8 datagram[65536];
      socklen_t from_length = sizeof client_address;
      const ssize_t got = recvfrom(udp, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&client_address),
                                   &from_length);
      if (got > 0) {
        array<u8> item;
        item.append(array_const_ref<u8>(datagram, static_cast<i32>(got)));
        server.network_input.push(std::move(item));
        server.network_input.notify();
      }
    }
    (void)message_loop::wait_and_dispatch_one(1);
    while (message_loop::dispatch_one()) {
    }
    if (server.state() == state_code::received_client_finished) server.finish_handshake();
    while (!output.items.empty()) {
      const array<u8> item = output.items.take();
      (void)sendto(udp, item.data(), static_cast<size_t>(item.size()), 0,
                   reinterpret_cast<const sockaddr*>(&client_address), sizeof client_address);
    }
    printed = testing_support::file_content(output_path);
    if (server.state() == state_code::connected && printed.find("Keying material:") != std::string::npos) break;
  }
  s_client.stop();
  close(udp);
  printed = testing_support::file_content(output_path);
  ASSERT_EQ(server.state(), state_code::connected) << printed;
  EXPECT_NE(printed.find("Verify return code: 0 (ok)"), std::string::npos) << printed;
  EXPECT_NE(printed.find("SRTP Extension negotiated, profile=SRTP_AES128_CM_SHA1_80"), std::string::npos) << printed;
  const std::size_t at = printed.find("Keying material: ");
  ASSERT_NE(at, std::string::npos) << printed;
  std::string keys = printed.substr(at + 17, 120);
  for (char& c : keys) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(keys, peer_exported(server));
}

// The owner sees the client's chain in Received Client Finished and may
// refuse it: the client gets bad_certificate.
TEST(TlsServer2Peer, OwnerRefusesTheClientCertificate) {
  server2::options settings = peer_options(false);
  settings.request_client_certificate = true;
  peer_pair pair(client::mode::stream, "ECDHE-ECDSA-AES128-GCM-SHA256", std::move(settings), true);
  pair.pump_until([&] { return pair.in(state_code::received_client_finished); });
  ASSERT_EQ(pair.server.state(), state_code::received_client_finished);
  ASSERT_NE(pair.server.client_certificate_chain(), nullptr);
  EXPECT_EQ(pair.server.client_certificate_chain()->size(), 1);
  pair.server.abort_handshake(alert{alert::fatal, alert_description::bad_certificate}, ORV_HERE, "refused");
  pair.pump();
  EXPECT_EQ(pair.server.state(), state_code::error);
  EXPECT_EQ(SSL_get_error(pair.client.ssl(), SSL_do_handshake(pair.client.ssl())), SSL_ERROR_SSL);
  EXPECT_EQ(ERR_GET_REASON(ERR_peek_last_error()), SSL_R_SSLV3_ALERT_BAD_CERTIFICATE);
  ERR_clear_error();
}

// A ClientHello changed on the way (a suite nobody picks) leaves the two
// transcripts different: the client's Finished does not verify and the
// server answers decrypt_error.
TEST(TlsServer2Peer, WrongClientFinishedIsDecryptError) {
  peer_pair pair(client::mode::stream, "ECDHE-ECDSA-AES128-GCM-SHA256:AES256-SHA", peer_options(false));
  pair.pump_until([&] { return pair.failed(); }, [](std::vector<u8>& bytes) {
    // The first flight only: a ClientHello record (22, handshake type 1).
    if (bytes.size() > 5 && bytes[0] == 22 && bytes[5] == 1) {
      for (std::size_t i = 0; i + 1 < bytes.size(); ++i) {
        if (bytes[i] == 0x00 && bytes[i + 1] == 0x35) {  // TLS_RSA_WITH_AES_256_CBC_SHA
          bytes[i + 1] = 0x3D;                            // TLS_RSA_WITH_AES_256_CBC_SHA256
          break;
        }
      }
    }
  });
  EXPECT_EQ(pair.server.state(), state_code::error);
  ASSERT_FALSE(pair.server.errors().empty());
  EXPECT_EQ(pair.server.errors()[0].code, alert_description::decrypt_error);
  ERR_clear_error();
}

// A server deleted while its ephemeral-key work runs: nothing reaches it.
TEST(TlsServer2Peer, DeletedWhileWorking) {
  testing_support::virtual_clock clock;
  auto_ptr<message_loop> loop(new message_loop());
  peer_client client(client::mode::stream, "ECDHE-ECDSA-AES128-GCM-SHA256");
  orv::pipe<array<u8>> output;
  {
    server2 server(client::mode::stream);
    server.network_output = &output;
    server.start(peer_options(false));
    (void)client.handshake();
    array<u8> hello;
    hello.append(testing_support::bytes_of(client.take()));
    server.network_input.push(std::move(hello));
    server.network_input.notify();
    EXPECT_EQ(server.state(), state_code::waiting_for_client_hello);
  }
  for (int i = 0; i < 20; ++i) (void)message_loop::wait_and_dispatch_one(10);
  EXPECT_TRUE(output.items.empty());
}

}  // namespace
}  // namespace orv::protocol::tls
