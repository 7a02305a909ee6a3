// The DTLS-SRTP client (and the datagram mode of the client engine under
// it) against our own server in process, with a relay between them that
// can lose or rewrite datagrams, and against the openssl s_server program
// over loopback UDP: handshakes in DTLS 1.0 and 1.2, retransmission on
// virtual time, the use_srtp answer rules, keys equal to the peer's, and
// the clean close.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "orv_dtls_srtp_client.h"
#include "orv_message_loop.h"
#include "orv_test_clock.h"
#include "orv_test_files.h"
#include "orv_test_incidents.h"
#include "orv_test_openssl_peer.h"
#include "orv_test_process.h"
#include "orv_test_support.h"
#include "orv_tls_hello.h"
#include "orv_tls_prf.h"
#include "orv_tls_server2.h"

namespace orv::protocol::tls {
namespace {

using state_code = dtls_srtp_client::state_code;
using testing_support::openssl_identity;

openssl_identity& dtls_srtp_server_identity() {
  static openssl_identity* made = new openssl_identity("dtls-srtp-server");
  return *made;
}

openssl_identity& dtls_srtp_client_identity() {
  static openssl_identity* made = new openssl_identity("dtls-srtp-client");
  return *made;
}

array<cipher_suite> dtls_srtp_default_suites() {
  array<cipher_suite> suites;
  for (const default_cipher_suite& suite : default_cipher_suites()) {
    if (suite.enabled) suites.push_back(suite.suite);
  }
  return suites;
}

dtls_srtp_client::options dtls_srtp_options(std::vector<u16> profiles) {
  dtls_srtp_client::options settings;
  settings.cipher_suites = dtls_srtp_default_suites();
  settings.named_curves.push_back(named_curve::secp256r1);
  for (const u16 profile : profiles) settings.srtp_profiles.push_back(profile);
  settings.certificate = dtls_srtp_client_identity().ours;
  settings.accept_server = [](const array<array<u8>>& chain) { return chain.size() == 1; };
  return settings;
}

server2::options dtls_srtp_server_options(std::vector<u16> profiles) {
  server2::options settings;
  settings.min_version = tls_1_1;
  settings.cipher_suites = dtls_srtp_default_suites();
  settings.curves.push_back(named_curve::secp256r1);
  server2::certificate_entry entry;
  entry.host_name = "*";
  entry.certificate = dtls_srtp_server_identity().ours;
  settings.certificates.push_back(std::move(entry));
  settings.request_client_certificate = true;
  for (const u16 profile : profiles) settings.srtp_profiles.push_back(profile);
  return settings;
}

std::string dtls_srtp_joined_keys(const srtp_master_keys& keys) {
  array<u8> all;
  all.append(keys.client_write_key.ref());
  all.append(keys.server_write_key.ref());
  all.append(keys.client_write_salt.ref());
  all.append(keys.server_write_salt.ref());
  return testing_support::to_hex(all.ref());
}

std::string dtls_srtp_exported(const security_parameters& parameters, i32 size) {
  array<u8> keys;
  keys.resize(size);
  array_ref<u8> outputs[] = {keys.ref()};
  keying_material_exporter(parameters).export_keying_material(
      outputs, array_const_ref<u8>(reinterpret_cast<const u8*>(dtls_srtp_exporter_label),
                                   sizeof dtls_srtp_exporter_label - 1));
  return testing_support::to_hex(keys.ref());
}

// A DTLS record header (RFC 6347 section 4.1) in front of `body`.
array<u8> dtls_srtp_record(u8 type, u16 epoch, u64 sequence, array_const_ref<u8> body) {
  array<u8> out;
  const u8 header[] = {type,
                       254,
                       253,
                       static_cast<u8>(epoch >> 8),
                       static_cast<u8>(epoch),
                       static_cast<u8>(sequence >> 40),
                       static_cast<u8>(sequence >> 32),
                       static_cast<u8>(sequence >> 24),
                       static_cast<u8>(sequence >> 16),
                       static_cast<u8>(sequence >> 8),
                       static_cast<u8>(sequence),
                       static_cast<u8>(body.size() >> 8),
                       static_cast<u8>(body.size())};
  out.append(array_const_ref<u8>(header, sizeof header));
  out.append(body);
  return out;
}

// Rewrites the ServerHello at the front of a server datagram (a whole,
// unfragmented message in the first record) through `change`.
void dtls_srtp_rewrite_server_hello(array<u8>& datagram, const std::function<void(hello::server_hello&)>& change) {
  if (datagram.size() < 25 || datagram[0] != 22 || datagram[13] != 2) return;
  const i32 record_length = datagram[11] << 8 | datagram[12];
  const i32 length = datagram[14] << 16 | datagram[15] << 8 | datagram[16];
  if (13 + 12 + length > datagram.size() || record_length < 12 + length) return;
  hello::server_hello sh;
  sh.mode = client::mode::datagram;
  ASSERT_TRUE(hello::read_server_hello(datagram.ref().sub(25, length), sh));
  change(sh);
  array<u8> body;
  hello::write_server_hello(sh, body);
  array<u8> out;
  out.append(datagram.ref().sub(0, 13));
  out.append(datagram.ref().sub(13, 12));
  const i32 new_record = record_length - length + body.size();
  out[11] = static_cast<u8>(new_record >> 8);
  out[12] = static_cast<u8>(new_record);
  for (const i32 at : {14, 22}) {  // the message length and the fragment length
    out[at] = static_cast<u8>(body.size() >> 16);
    out[at + 1] = static_cast<u8>(body.size() >> 8);
    out[at + 2] = static_cast<u8>(body.size());
  }
  out.append(body.ref());
  out.append(datagram.ref().sub(25 + length, datagram.size() - 25 - length));
  datagram = std::move(out);
}

// The client and our server joined by a relay that moves whole datagrams
// and may drop or rewrite those of the server.
struct dtls_srtp_pair {
  testing_support::virtual_clock clock;
  auto_ptr<message_loop> loop{new message_loop()};
  orv::pipe<array<u8>> client_out, server_in, server_out, client_app;
  auto_ptr<dtls_srtp_client> owned{new dtls_srtp_client()};
  dtls_srtp_client& client = *owned;
  server2 server{client::mode::datagram};
  i32 drop_server_datagrams = 0;  // the first N of the server
  std::function<void(array<u8>&)> rewrite;
  i32 client_datagrams = 0;
  i32 client_chain_size = -1;  // what the server saw before finishing

  dtls_srtp_pair() {
    client.set_network_output(&client_out);
    client.set_application_input(&client_app);
    server.application_input = &server_in;
    server.network_output = &server_out;
  }
  bool relay() {
    bool moved = false;
    while (!client_out.items.empty()) {
      server.network_input.push(client_out.items.take());
      ++client_datagrams;
      moved = true;
    }
    if (moved) server.network_input.notify();
    bool delivered = false;
    while (!server_out.items.empty()) {
      array<u8> datagram = server_out.items.take();
      moved = true;
      if (drop_server_datagrams > 0) {
        --drop_server_datagrams;
        continue;
      }
      if (rewrite) rewrite(datagram);
      client.network_input().push(std::move(datagram));
      delivered = true;
    }
    if (delivered) client.network_input().notify();
    return moved;
  }
  // Until the client is done, moving datagrams and running the loop; when
  // nothing moves for a while (real time: the key exchanges run on pool
  // threads) virtual time jumps by a second, which fires a retransmission.
  void run() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    i32 idle = 0;
    while (std::chrono::steady_clock::now() < deadline && client.state() != state_code::connected &&
           client.state() != state_code::error && client.state() != state_code::disconnected) {
      bool moved = relay();
      if (server.state() == server2::state_code::received_client_finished) {
        const array<array<u8>>* chain = server.client_certificate_chain();
        client_chain_size = chain == nullptr ? 0 : chain->size();
        server.finish_handshake();
        moved = true;
      }
      while (message_loop::dispatch_one()) moved = true;
      if (moved) {
        idle = 0;
      } else if (++idle < 10) {
        (void)message_loop::wait_and_dispatch_one(20);
      } else {
        idle = 0;
        clock.run_for(1000);
      }
    }
    for (i32 i = 0; i < 4 && relay(); ++i) {
      while (message_loop::dispatch_one()) {
      }
    }
  }
};

// Handshakes with our server in DTLS 1.0 and 1.2 for each protection
// profile: the client's keys are the first, second, third and fourth parts
// of the server's export, in the profile's lengths (60, 56 and 88 bytes).
// The relay loses the server's first flight every time: only the client's
// retransmission, one virtual second later, lets the handshake finish.
TEST(DtlsSrtpClient, HandshakesWithOurServerAfterALostFlight) {
  struct Case {
    protocol_version version;
    u16 profile;
    i32 exported;
  };
  const Case cases[] = {{tls_1_2, 0x0001, 60}, {tls_1_2, 0x0007, 56}, {tls_1_2, 0x0008, 88},
                        {tls_1_1, 0x0002, 60}, {tls_1_1, 0x0001, 60}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile);
    dtls_srtp_pair pair;
    pair.drop_server_datagrams = 1;
    server2::options settings = dtls_srtp_server_options({1, 2, 7, 8});
    settings.max_version = c.version;
    pair.server.start(settings);
    pair.client.start(dtls_srtp_options({c.profile}));
    pair.run();
    ASSERT_EQ(pair.client.state(), state_code::connected);
    EXPECT_EQ(pair.server.state(), server2::state_code::connected);
    EXPECT_EQ(pair.client.engine().version(), c.version);
    EXPECT_GE(pair.client_datagrams, 3);  // ClientHello twice, then the key exchange
    EXPECT_EQ(pair.client_chain_size, 1);  // our certificate, for the SDP fingerprint
    ASSERT_TRUE(pair.client.srtp_negotiated());
    const srtp_master_keys& keys = *pair.client.keys();
    EXPECT_EQ(keys.profile, c.profile);
    EXPECT_EQ(dtls_srtp_joined_keys(keys), dtls_srtp_exported(pair.server.parameters(), c.exported));
    error_stack errors;
    pair.client.append_errors(errors);
    EXPECT_TRUE(errors.empty());
  }
}

// With no answer at all the ClientHello goes out again after 1, 2 and 4
// seconds (RFC 6347 section 4.2.4.1: the timer doubles), the handshake
// timer ends it at 15 seconds without an alert, and then nothing more is
// sent (the retransmission used to go on after Error, every minute).
TEST(DtlsSrtpClient, RetransmitsOnADoublingTimerThenTimesOut) {
  testing_support::virtual_clock clock;
  auto_ptr<message_loop> loop(new message_loop());
  orv::pipe<array<u8>> output;
  dtls_srtp_client client;
  client.set_network_output(&output);
  client.start(dtls_srtp_options({1}));
  std::vector<i64> sent_at;
  const auto note = [&] {
    while (!output.items.empty()) {
      output.items.take();
      sent_at.push_back(clock.elapsed_ms());
    }
  };
  note();
  for (i32 ms = 0; ms < 70000; ms += 500) {
    clock.run_for(500);
    note();
  }
  EXPECT_EQ(sent_at, (std::vector<i64>{0, 1000, 3000, 7000}));
  EXPECT_EQ(client.state(), state_code::error);
  error_stack errors;
  client.append_errors(errors);
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors[0].code, generic_error::protocol_error);
  EXPECT_EQ(errors[0].note, string("TLS handshake timed out."));
  EXPECT_TRUE(client.engine().sent_alert().is_none());
}

// The use_srtp answer (RFC 5764 section 4.1.1): one offered profile and the
// same MKI, else the client ends the handshake with illegal_parameter and
// derives nothing; likewise an ALPN answer must be one offered name (RFC
// 7301 section 3.1). The rewritten ServerHello stands in for a faulty
// server.
TEST(DtlsSrtpClient, UseSrtpAndAlpnAnswersMustMatchTheOffer) {
  const auto name = [](const char* text) { return array<u8>(testing_support::bytes_of(std::string_view(text))); };
  struct Case {
    const char* name;
    std::function<void(hello::server_hello&)> change;
  };
  const Case cases[] = {
      {"profile not offered", [](hello::server_hello& sh) { sh.extensions.use_srtp.profiles[0] = 2; }},
      {"two profiles", [](hello::server_hello& sh) { sh.extensions.use_srtp.profiles.push_back(7); }},
      {"other MKI", [](hello::server_hello& sh) { sh.extensions.use_srtp.mki.push_back(9); }},
      {"ALPN name not offered", [&](hello::server_hello& sh) { sh.extensions.alpn_protocols.push_back(name("h2")); }},
      {"two ALPN names",
       [&](hello::server_hello& sh) {
         sh.extensions.alpn_protocols.push_back(name("webrtc"));
         sh.extensions.alpn_protocols.push_back(name("webrtc"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dtls_srtp_pair pair;
    pair.rewrite = [&](array<u8>& datagram) { dtls_srtp_rewrite_server_hello(datagram, c.change); };
    pair.server.start(dtls_srtp_server_options({1}));
    dtls_srtp_client::options settings = dtls_srtp_options({1, 7});
    settings.alpn_protocols.push_back(name("webrtc"));
    pair.client.start(settings);
    pair.run();
    EXPECT_EQ(pair.client.state(), state_code::error);
    EXPECT_EQ(pair.client.engine().sent_alert(), (alert{alert::fatal, alert_description::illegal_parameter}));
    EXPECT_FALSE(pair.client.srtp_negotiated());
  }
}

// The owner refuses the server's certificate (its fingerprint does not
// match): bad_certificate, no keys.
TEST(DtlsSrtpClient, RefusedServerCertificate) {
  dtls_srtp_pair pair;
  dtls_srtp_client::options settings = dtls_srtp_options({1});
  settings.accept_server = [](const array<array<u8>>&) { return false; };
  pair.server.start(dtls_srtp_server_options({1}));
  pair.client.start(settings);
  pair.run();
  EXPECT_EQ(pair.client.state(), state_code::error);
  EXPECT_EQ(pair.client.engine().sent_alert(), (alert{alert::fatal, alert_description::bad_certificate}));
  EXPECT_EQ(pair.server.state(), server2::state_code::error);
  EXPECT_FALSE(pair.client.srtp_negotiated());
}

// Application data that arrives before the handshake has finished (here a
// forged plaintext record ahead of the server's hello) is dropped: the
// handshake goes on and the owner gets nothing; data after it arrives.
TEST(DtlsSrtpClient, ApplicationDataBeforeTheHandshakeEndsIsDropped) {
  dtls_srtp_pair pair;
  bool injected = false;
  pair.rewrite = [&](array<u8>& datagram) {
    if (injected) return;
    injected = true;
    const u8 forged[] = {'e', 'a', 'r', 'l', 'y'};
    array<u8> early = dtls_srtp_record(23, 0, 50, array_const_ref<u8>(forged, sizeof forged));
    early.append(datagram.ref());
    datagram = std::move(early);
  };
  pair.server.start(dtls_srtp_server_options({1}));
  pair.client.start(dtls_srtp_options({1}));
  pair.run();
  ASSERT_EQ(pair.client.state(), state_code::connected);
  EXPECT_TRUE(injected);
  EXPECT_TRUE(pair.client_app.items.empty());

  array<u8> late;
  late.append(testing_support::bytes_of(std::string_view("late")));
  pair.server.application_output.push(std::move(late));
  pair.server.application_output.notify();
  pair.relay();
  ASSERT_EQ(pair.client_app.items.size(), 1);
  EXPECT_EQ(pair.client_app.items.front().size(), 4);
}

// A malformed alert record in a datagram is dropped, not fatal (the
// association must survive a forged datagram).
TEST(DtlsSrtpClient, MalformedAlertDatagramIsDropped) {
  dtls_srtp_pair pair;
  pair.server.start(dtls_srtp_server_options({1}));
  pair.client.start(dtls_srtp_options({1}));
  pair.run();
  ASSERT_EQ(pair.client.state(), state_code::connected);
  const u8 truncated[] = {2};
  pair.client.network_input().push(dtls_srtp_record(21, 0, 9, array_const_ref<u8>(truncated, 1)));
  pair.client.network_input().notify();
  while (message_loop::dispatch_one()) {
  }
  EXPECT_EQ(pair.client.state(), state_code::connected);
}

// The exported keys and the master secret never reach the incident log,
// even with debug reports on, and are wiped when the client goes.
TEST(DtlsSrtpClient, SecretsAreNeverLogged) {
  dtls_srtp_pair pair;
  testing_support::incident_log log(incident::debug_severity);
  pair.server.start(dtls_srtp_server_options({1}));
  pair.client.start(dtls_srtp_options({1}));
  pair.run();
  ASSERT_TRUE(pair.client.srtp_negotiated());
  pair.client.close();
  pair.relay();
  log.deliver();
  const srtp_master_keys& keys = *pair.client.keys();
  std::vector<std::string> secrets = {
      testing_support::to_hex(keys.client_write_key.ref()), testing_support::to_hex(keys.server_write_key.ref()),
      testing_support::to_hex(array_const_ref<u8>(pair.client.engine().parameters().master_secret, 48))};
  for (const shared_ptr<incident::entry>& entry : log.entries) {
    string text;
    entry->format(text);
    std::string lower(text.data(), static_cast<std::size_t>(text.size()));
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const std::string& secret : secrets) EXPECT_EQ(lower.find(secret), std::string::npos);
  }
  // Every block the client frees (its keys, the engine's secrets) is
  // zero-filled first.
  testing_support::release_recorder released;
  pair.owned.reset();
  EXPECT_TRUE(released.all_wiped());
}

// close() sends close_notify (an alert record under the new epoch) and the
// client is Disconnected once it is out; the server's close_notify is
// answered and ends the client's input the same way.
TEST(DtlsSrtpClient, CleanCloseEitherWay) {
  for (const bool ours : {true, false}) {
    SCOPED_TRACE(ours ? "client closes" : "server closes");
    dtls_srtp_pair pair;
    pair.server.start(dtls_srtp_server_options({1}));
    pair.client.start(dtls_srtp_options({1}));
    pair.run();
    ASSERT_EQ(pair.client.state(), state_code::connected);
    if (ours) {
      pair.client.close();
    } else {
      pair.server.application_output.ended = true;
      pair.server.application_output.notify();
      pair.relay();
      while (message_loop::dispatch_one()) {
      }
      EXPECT_TRUE(pair.client_app.ended);
    }
    EXPECT_EQ(pair.client.state(), state_code::disconnected);
    ASSERT_EQ(pair.client_out.items.size(), 1);
    const array<u8>& close_notify = pair.client_out.items.front();
    EXPECT_EQ(close_notify[0], 21);
    EXPECT_EQ(close_notify[4], 1);  // epoch 1
    error_stack errors;
    pair.client.append_errors(errors);
    EXPECT_TRUE(errors.empty());
  }
}

// ---------------------------------------------------------------------------
// Against openssl s_server over loopback UDP

// Writes the server identity's certificate and key as PEM files.
void dtls_srtp_write_identity(const std::string& certificate, const std::string& key) {
  FILE* out = std::fopen(certificate.c_str(), "w");
  ASSERT_NE(out, nullptr);
  PEM_write_X509(out, dtls_srtp_server_identity().certificate);
  std::fclose(out);
  out = std::fopen(key.c_str(), "w");
  ASSERT_NE(out, nullptr);
  PEM_write_PrivateKey(out, dtls_srtp_server_identity().key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(out);
}

u16 dtls_srtp_free_udp_port() {
  const int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof local;
  bind(probe, reinterpret_cast<const sockaddr*>(&local), sizeof local);
  getsockname(probe, reinterpret_cast<sockaddr*>(&local), &length);
  close(probe);
  return ntohs(local.sin_port);
}

// One s_server run: our client through a UDP relay socket that drops the
// server's first datagram (its first flight: the HelloVerifyRequest), so
// the handshake completes only by our retransmission on virtual time.
struct dtls_srtp_openssl_run {
  std::string printed;
  state_code state = state_code::not_started;
  std::string our_keys;
  std::string alpn;
  i32 dropped = 0;
  i32 first_handshake_type = -1;  // of the dropped datagram
  error_stack errors;
  std::size_t reported = 0;  // warning incidents about the missing use_srtp answer
};

dtls_srtp_openssl_run dtls_srtp_against_s_server(std::vector<std::string> server_arguments,
                                                 const dtls_srtp_client::options& settings) {
  dtls_srtp_openssl_run result;
  testing_support::temp_folder folder;
  const std::string certificate = folder.at("server.pem");
  const std::string key = folder.at("server.key");
  dtls_srtp_write_identity(certificate, key);
  const u16 port = dtls_srtp_free_udp_port();
  std::vector<std::string> arguments = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                        "-cert", certificate, "-key", key, "-naccept", "1"};
  arguments.insert(arguments.end(), server_arguments.begin(), server_arguments.end());
  const std::string output_path = folder.at("s_server.txt");
  testing_support::spawned_tool s_server(arguments, output_path);
  if (!s_server.started()) return result;

  const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(udp, reinterpret_cast<const sockaddr*>(&local), sizeof local);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  server.sin_port = htons(port);

  testing_support::virtual_clock clock;
  auto_ptr<message_loop> loop(new message_loop());
  testing_support::incident_log log(incident::warning_severity);
  orv::pipe<array<u8>> output;
  dtls_srtp_client client;
  client.set_network_output(&output);
  client.start(settings);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  i32 idle = 0;
  i32 received = 0;
  while (std::chrono::steady_clock::now() < deadline && client.state() != state_code::error) {
    bool moved = false;
    while (!output.items.empty()) {
      const array<u8> item = output.items.take();
      (void)sendto(udp, item.data(), static_cast<size_t>(item.size()), 0, reinterpret_cast<const sockaddr*>(&server),
                   sizeof server);
      moved = true;
    }
    pollfd readable{udp, POLLIN, 0};
    if (poll(&readable, 1, 5) == 1) {
      u8 datagram[65536];
      const ssize_t got = recv(udp, datagram, sizeof datagram, 0);
      if (got > 0 && received++ == 0) {
        ++result.dropped;  // the relay loses the server's first flight
        if (got > 13) result.first_handshake_type = datagram[13];
      } else if (got > 0) {
        array<u8> item;
        item.append(array_const_ref<u8>(datagram, static_cast<i32>(got)));
        client.network_input().push(std::move(item));
        client.network_input().notify();
      }
      moved = true;
    }
    while (message_loop::dispatch_one()) moved = true;
    if (client.state() == state_code::connected) {
      result.printed = testing_support::file_content(output_path);
      if (result.printed.find("Keying material:") != std::string::npos) break;
    }
    if (moved) {
      idle = 0;
    } else if (++idle > 40) {
      idle = 0;
      clock.run_for(1000);
    }
  }
  result.state = client.state();
  client.append_errors(result.errors);
  log.deliver();
  result.reported = log.with_message("did not answer use_srtp").size();
  if (client.keys() != nullptr) result.our_keys = dtls_srtp_joined_keys(*client.keys());
  result.alpn.assign(reinterpret_cast<const char*>(client.alpn_protocol().data()),
                     static_cast<std::size_t>(client.alpn_protocol().size()));
  if (client.state() == state_code::connected) {
    client.close();
    while (!output.items.empty()) {
      const array<u8> item = output.items.take();
      (void)sendto(udp, item.data(), static_cast<size_t>(item.size()), 0, reinterpret_cast<const sockaddr*>(&server),
                   sizeof server);
    }
  }
  s_server.stop();
  close(udp);
  result.printed = testing_support::file_content(output_path);
  return result;
}

std::string dtls_srtp_printed_keys(const std::string& printed, std::size_t length) {
  const std::size_t at = printed.find("Keying material: ");
  if (at == std::string::npos) return {};
  std::string keys = printed.substr(at + 17, 2 * length);
  for (char& c : keys) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return keys;
}

// The profiles of the offer against s_server's list, in DTLS 1.2 and in
// DTLS 1.0 (legacy suites need @SECLEVEL=0 there): the profile s_server
// prints and the keys it exports equal ours. s_server asks for a cookie
// (HelloVerifyRequest), and the relay loses that first flight.
TEST(DtlsSrtpClientPeer, OpensslSServerExportsTheSameKeys) {
  ORV_REQUIRE_TOOL("openssl");
  struct Case {
    const char* version;
    const char* ciphers;
    const char* server_profiles;
    u16 offered;
    const char* printed_profile;
    int length;
  };
  const Case cases[] = {
      {"-dtls1_2", "ECDHE-ECDSA-AES128-GCM-SHA256", "SRTP_AES128_CM_SHA1_80:SRTP_AEAD_AES_128_GCM", 0x0001,
       "SRTP_AES128_CM_SHA1_80", 60},
      {"-dtls1_2", "ECDHE-ECDSA-AES128-GCM-SHA256", "SRTP_AES128_CM_SHA1_80:SRTP_AEAD_AES_128_GCM", 0x0007,
       "SRTP_AEAD_AES_128_GCM", 56},
      {"-dtls1_2", "ECDHE-ECDSA-AES256-GCM-SHA384", "SRTP_AEAD_AES_256_GCM", 0x0008, "SRTP_AEAD_AES_256_GCM", 88},
      {"-dtls1", "ECDHE-ECDSA-AES128-SHA:@SECLEVEL=0", "SRTP_AES128_CM_SHA1_80:SRTP_AEAD_AES_128_GCM", 0x0001,
       "SRTP_AES128_CM_SHA1_80", 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " " + c.printed_profile);
    const dtls_srtp_openssl_run run = dtls_srtp_against_s_server(
        {c.version, "-cipher", c.ciphers, "-use_srtp", c.server_profiles, "-keymatexport", "EXTRACTOR-dtls_srtp",
         "-keymatexportlen", std::to_string(c.length)},
        dtls_srtp_options({c.offered}));
    ASSERT_EQ(run.state, state_code::connected) << run.printed;
    EXPECT_EQ(run.dropped, 1);
    EXPECT_EQ(run.first_handshake_type, 3);  // HelloVerifyRequest: the cookie exchange ran
    EXPECT_NE(run.printed.find(std::string("SRTP Extension negotiated, profile=") + c.printed_profile),
              std::string::npos)
        << run.printed;
    ASSERT_EQ(run.our_keys.size(), static_cast<std::size_t>(2 * c.length));
    EXPECT_EQ(run.our_keys, dtls_srtp_printed_keys(run.printed, static_cast<std::size_t>(c.length))) << run.printed;
  }
}

// ALPN offered to s_server: its choice comes back to the owner.
TEST(DtlsSrtpClientPeer, OpensslSServerChoosesAlpn) {
  ORV_REQUIRE_TOOL("openssl");
  dtls_srtp_client::options settings = dtls_srtp_options({1});
  settings.alpn_protocols.push_back(array<u8>(testing_support::bytes_of(std::string_view("webrtc"))));
  settings.alpn_protocols.push_back(array<u8>(testing_support::bytes_of(std::string_view("c-webrtc"))));
  const dtls_srtp_openssl_run run = dtls_srtp_against_s_server(
      {"-dtls1_2", "-use_srtp", "SRTP_AES128_CM_SHA1_80", "-alpn", "c-webrtc", "-keymatexport", "EXTRACTOR-dtls_srtp",
       "-keymatexportlen", "60"},
      settings);
  ASSERT_EQ(run.state, state_code::connected) << run.printed;
  EXPECT_EQ(run.alpn, "c-webrtc");
  EXPECT_EQ(run.our_keys, dtls_srtp_printed_keys(run.printed, 60));
}

// A server that does not answer use_srtp (s_server without -use_srtp
// ignores the extension): the DTLS association stands, no SRTP keys exist,
// and the fact is recorded and reported.
TEST(DtlsSrtpClientPeer, NoUseSrtpAnswerMeansNoKeysAndIsReported) {
  ORV_REQUIRE_TOOL("openssl");
  const dtls_srtp_openssl_run run = dtls_srtp_against_s_server(
      {"-dtls1_2", "-keymatexport", "EXTRACTOR-dtls_srtp", "-keymatexportlen", "60"}, dtls_srtp_options({1}));
  ASSERT_EQ(run.state, state_code::connected) << run.printed;
  EXPECT_TRUE(run.our_keys.empty());
  ASSERT_EQ(run.errors.size(), 1);
  EXPECT_EQ(run.errors[0].note, string("The server did not answer use_srtp: no SRTP keys."));
  EXPECT_EQ(run.reported, 1u);
}

}  // namespace
}  // namespace orv::protocol::tls
