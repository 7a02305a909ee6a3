// DTLS-SRTP keying of a stream: the record test, the SDP fingerprint
// check, two of our streams keying each other in process (rank rules,
// fingerprint mismatch, missing certificate), and openssl s_server and
// s_client over loopback UDP in both roles: the keys we install equal the
// keys openssl exports, and a wrong fingerprint ends in alert 42.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "Rtp_NetworkDtls.h"
#include "Rtp_NetworkSrtpTransform.h"
#include "Rtp_UdpSocketDoubles.h"
#include "orv_hash_computer.h"
#include "orv_message_loop.h"
#include "orv_sdp_file.h"
#include "orv_test_clock.h"
#include "orv_test_files.h"
#include "orv_test_incidents.h"
#include "orv_test_process.h"
#include "orv_test_self_signed.h"
#include "orv_test_support.h"
#include "orv_tls_protocol.h"

namespace {

using Rtp::Private::NetworkDtls;
using Rtp::Private::SecurityKind;
using Rtp::Private::StreamSharedState;
using State = NetworkDtls::State;
using Mode = NetworkDtls::Mode;
namespace tls = orv::protocol::tls;

std::string dtlsHex(orv::array_const_ref<orv::u8> bytes) { return orv::testing_support::to_hex(bytes); }

std::string dtlsUpper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

orv::array<orv::u8> dtlsDigest(orv::hash::algorithm id, const orv::array<orv::u8>& der) {
  orv::hash::computer hash(id);
  hash.put(der.ref());
  orv::array<orv::u8> out;
  out.append(hash.finish());
  return out;
}

orv::sdp::fingerprint dtlsFingerprint(const char* name, const std::string& value) {
  orv::sdp::fingerprint f;
  f.hash_function = orv::string(name);
  f.value = orv::string(value.c_str());
  return f;
}

orv::testing_support::self_signed_identity& dtlsIdentity(int which) {
  static auto* a = new orv::testing_support::self_signed_identity("dtls-a");
  static auto* b = new orv::testing_support::self_signed_identity("dtls-b");
  return which == 0 ? *a : *b;
}

orv::sdp::fingerprint dtlsSha256Of(const orv::array<orv::u8>& der) {
  return dtlsFingerprint("sha-256", dtlsUpper(dtlsHex(dtlsDigest(orv::hash::algorithm::sha256, der).ref())));
}

Rtp::Settings::Srtp dtlsSettings(const orv::array<orv::public_key_cryptography::pem::item>* certificate) {
  Rtp::Settings::Srtp settings;
  for (const tls::default_cipher_suite& suite : tls::default_cipher_suites()) {
    if (!suite.enabled) continue;
    const orv::string_const_ref name = tls::cipher_suite_name(suite.suite);
    settings.Dtls.TlsOptions.CipherSuites.push_back({orv::string(name), true});
  }
  settings.Dtls.TlsOptions.EllipticCurves.push_back({orv::string("secp256r1"), true});
  settings.Dtls.TlsOptions.MinVersion = orv::string("1.1");
  settings.Dtls.TlsOptions.MaxVersion = orv::string("1.2");
  settings.Dtls.CipherSuites.push_back({orv::string("AES_CM_128_HMAC_SHA1_80"), true});
  settings.Dtls.CipherSuites.push_back({orv::string("AEAD_AES_128_GCM"), true});
  if (certificate != nullptr) {
    for (const auto& item : *certificate) {
      Rtp::Settings::PemBlock block;
      block.label = item.label;
      block.der.append(item.data.ref());
      settings.Dtls.Certificate.push_back(std::move(block));
    }
  }
  return settings;
}

// One stream's key exchange with its sockets and shared state.
struct DtlsStream {
  Rtp::Settings::Srtp settings;
  StreamSharedState stream;
  Rtp::Testing::DatagramPipeSocket rtpSocket;
  Rtp::Testing::DatagramPipeSocket rtcpSocket;
  bool mux = true;
  std::unique_ptr<NetworkDtls> dtls;

  explicit DtlsStream(const orv::array<orv::public_key_cryptography::pem::item>* certificate)
      : settings(dtlsSettings(certificate)) {
    stream.name = orv::string("audio ");
    NetworkDtls::Owner owner;
    owner.settings = &settings;
    owner.stream = &stream;
    owner.rtpSocket = &rtpSocket;
    owner.rtcpSocket = &rtcpSocket;
    owner.rtcpMux = [this] { return mux; };
    dtls = std::make_unique<NetworkDtls>(owner);
  }
  bool done() const { return dtls->state() == State::Finished || dtls->state() == State::Error; }
  // Ours: what we send; theirs: what the peer sends.
  std::string localKey() {
    std::lock_guard<Rtp::Private::RankedMutex> hold(stream.lock);
    return stream.srtp ? dtlsHex(stream.srtp->transform().rtpKeys().localMasterKey.ref()) : std::string();
  }
  std::string remoteKey() {
    std::lock_guard<Rtp::Private::RankedMutex> hold(stream.lock);
    return stream.srtp ? dtlsHex(stream.srtp->transform().rtpKeys().remoteMasterKey.ref()) : std::string();
  }
  std::vector<orv::i32> errorCodes() const {
    orv::error_stack all;
    dtls->errors(all);
    std::vector<orv::i32> codes;
    for (const auto& entry : all.entries()) {
      if (entry.domain == &Rtp::Dtls::Error::domain()) codes.push_back(entry.code);
    }
    return codes;
  }
};

// Routes every datagram that `from` sent on its RTP or RTCP socket to `to`.
bool dtlsRoute(Rtp::Testing::DatagramPipeSocket& from, NetworkDtls& to, bool rtcp) {
  bool moved = false;
  for (const auto& datagram : from.take()) {
    moved = true;
    const orv::u32 size = static_cast<orv::u32>(datagram.size());
    EXPECT_TRUE(rtcp ? to.takeRtcpDatagram(datagram.data(), size) : to.takeRtpDatagram(datagram.data(), size));
  }
  return moved;
}

// Runs `route` and the loop until `done`; virtual time jumps a second when
// nothing moves (the server's key exchange runs on pool threads, so idle
// turns wait a little in real time first).
void dtlsRunUntil(const std::function<bool()>& done, const std::function<bool()>& route,
                  orv::testing_support::virtual_clock& clock) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int idle = 0;
  while (std::chrono::steady_clock::now() < deadline && !done()) {
    bool moved = route();
    while (orv::message_loop::dispatch_one()) moved = true;
    if (moved) {
      idle = 0;
    } else if (++idle < 10) {
      (void)orv::message_loop::wait_and_dispatch_one(20);
    } else {
      idle = 0;
      clock.run_for(1000);
    }
  }
}

// Routes `a`'s RTP component to and from `rtpPeer`, its RTCP component to
// and from `rtcpPeer`.
bool dtlsExchange(DtlsStream& a, DtlsStream& rtpPeer, DtlsStream& rtcpPeer) {
  bool moved = dtlsRoute(a.rtpSocket, *rtpPeer.dtls, false);
  moved = dtlsRoute(a.rtcpSocket, *rtcpPeer.dtls, true) || moved;
  moved = dtlsRoute(rtpPeer.rtpSocket, *a.dtls, false) || moved;
  return dtlsRoute(rtcpPeer.rtcpSocket, *a.dtls, true) || moved;
}

// Runs both ends until each is Finished or in Error.
void dtlsRunPair(DtlsStream& a, DtlsStream& b, orv::testing_support::virtual_clock& clock) {
  dtlsRunUntil([&] { return a.done() && b.done(); }, [&] { return dtlsExchange(a, b, b); }, clock);
}

// ---------------------------------------------------------------------------

TEST(NetworkDtls, RecordTest) {
  struct Case {
    std::vector<orv::u8> bytes;
    bool dtls;
  };
  const std::vector<orv::u8> header = {22, 0xFE, 0xFD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  auto with = [&header](std::size_t at, orv::u8 value) {
    std::vector<orv::u8> out = header;
    out[at] = value;
    return out;
  };
  std::vector<orv::u8> twelve(header.begin(), header.end() - 1);
  std::vector<orv::u8> longer = with(12, 3);
  longer.insert(longer.end(), {1, 2, 3});
  const Case cases[] = {
      {header, true},          // 13 bytes, length 0
      {twelve, false},         // shorter than a record header
      {with(0, 20), true},     {with(0, 23), true},  {with(0, 19), false}, {with(0, 24), false},
      {with(0, 255), false},   {with(2, 0xFF), true},  // DTLS 1.0
      {with(1, 0x03), false},  // TLS numbering 0x03FD is not DTLS
      {with(12, 1), false},    // the length runs past the datagram
      {with(11, 1), false},    {longer, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NetworkDtls::isDtlsRecord(c.bytes.data(), static_cast<orv::u32>(c.bytes.size())), c.dtls)
        << dtlsHex(orv::array_const_ref<orv::u8>(c.bytes.data(), static_cast<orv::i32>(c.bytes.size())));
  }
  EXPECT_FALSE(NetworkDtls::isDtlsRecord(nullptr, 0));
}

TEST(NetworkDtls, FingerprintTable) {
  const orv::array<orv::u8>& der = dtlsIdentity(0).der;
  orv::array<orv::array<orv::u8>> chain;
  chain.push_back(der);
  const std::string sha256 = dtlsHex(dtlsDigest(orv::hash::algorithm::sha256, der).ref());
  std::string wrong = dtlsUpper(sha256);
  wrong[10] = wrong[10] == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::string value;
    bool match;
  };
  const Case cases[] = {
      {"sha-256", dtlsUpper(sha256), true},
      {"sha-256", sha256, true},  // lower-case hexadecimal is the same digest
      {"SHA-256", dtlsUpper(sha256), true},
      {"sha-256", wrong, false},
      {"sha-256", dtlsUpper(sha256).substr(2), false},
      {"sha-256", "ZZ" + dtlsUpper(sha256).substr(2), false},
      {"sha256", dtlsUpper(sha256), false},  // not one of the six names
      {"md5", dtlsHex(dtlsDigest(orv::hash::algorithm::md5, der).ref()), true},
      {"sha-1", dtlsHex(dtlsDigest(orv::hash::algorithm::sha1, der).ref()), true},
      {"sha-224", dtlsHex(dtlsDigest(orv::hash::algorithm::sha224, der).ref()), true},
      {"sha-384", dtlsHex(dtlsDigest(orv::hash::algorithm::sha384, der).ref()), true},
      {"sha-512", dtlsHex(dtlsDigest(orv::hash::algorithm::sha512, der).ref()), true},
      {"sha-512", sha256, false},  // a SHA-256 value under the SHA-512 name
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NetworkDtls::fingerprintMatches(dtlsFingerprint(c.name, c.value), chain), c.match)
        << c.name << " " << c.value;
  }
  EXPECT_FALSE(NetworkDtls::fingerprintMatches(dtlsFingerprint("sha-256", dtlsUpper(sha256)), {}));
}

// The engine options from the settings: version floor, suite filter by
// the certificate's key and the curves (RC4 always out), profiles of the
// SRTP suites that DTLS-SRTP defines, in list order.
TEST(NetworkDtls, EngineOptionsFromSettings) {
  ORV_REQUIRE_TOOL("openssl");
  orv::testing_support::temp_folder folder;
  const std::string key = folder.at("rsa.key"), certificate = folder.at("rsa.pem");
  const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=rsa -keyout " + key +
                              " -out " + certificate + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const std::string pem = orv::testing_support::file_content(certificate) + orv::testing_support::file_content(key);
  tls::private_certificate rsa;
  rsa.load(orv::public_key_cryptography::pem::decode(orv::string_const_ref(pem.data(), static_cast<orv::i32>(pem.size())))
               .items.ref());
  ASSERT_TRUE(rsa.is_rsa());
  tls::private_certificate ec;
  ec.load(dtlsIdentity(0).items.ref());
  ASSERT_TRUE(ec.is_ecdsa());

  Rtp::Settings::Srtp settings = dtlsSettings(nullptr);
  settings.Dtls.TlsOptions.CipherSuites.push_back({orv::string("TLS_RSA_WITH_RC4_128_SHA"), true});
  settings.Dtls.TlsOptions.CipherSuites.push_back({orv::string("TLS_ECDHE_RSA_WITH_RC4_128_SHA"), true});
  settings.Dtls.TlsOptions.MinVersion = orv::string("1.0");
  auto kinds = [](const NetworkDtls::EngineOptions& options) {
    std::set<tls::key_exchange_algorithm> seen;
    for (const tls::cipher_suite suite : options.suites) {
      const tls::cipher_suite_parameters p = tls::find_cipher_suite(suite, tls::tls_1_2);
      EXPECT_NE(p.cipher, tls::cipher_algorithm::rc4_128);
      seen.insert(p.key_exchange);
    }
    return seen;
  };
  using kx = tls::key_exchange_algorithm;
  const NetworkDtls::EngineOptions withEc = NetworkDtls::buildOptions(settings.Dtls, ec);
  EXPECT_EQ(kinds(withEc), std::set<kx>({kx::ecdhe_ecdsa}));
  EXPECT_EQ(withEc.minVersion, tls::tls_1_1);  // TLS 1.0 becomes DTLS 1.0
  EXPECT_EQ(withEc.maxVersion, tls::tls_1_2);
  EXPECT_EQ(std::vector<orv::u16>(withEc.profiles.begin(), withEc.profiles.end()),
            std::vector<orv::u16>({0x0001, 0x0007}));
  EXPECT_EQ(kinds(NetworkDtls::buildOptions(settings.Dtls, rsa)),
            std::set<kx>({kx::rsa, kx::dhe_rsa, kx::ecdhe_rsa}));
  settings.Dtls.TlsOptions.EllipticCurves.clear();
  EXPECT_EQ(kinds(NetworkDtls::buildOptions(settings.Dtls, rsa)), std::set<kx>({kx::rsa, kx::dhe_rsa}));

  settings.Dtls.CipherSuites.clear();
  settings.Dtls.CipherSuites.push_back({orv::string("AES_256_CM_HMAC_SHA1_80"), true});
  settings.Dtls.CipherSuites.push_back({orv::string("AEAD_AES_256_GCM"), false});
  settings.Dtls.CipherSuites.push_back({orv::string("NO_SUCH_SUITE"), true});
  EXPECT_TRUE(NetworkDtls::buildOptions(settings.Dtls, ec).profiles.empty());
  settings.Dtls.CipherSuites.push_back({orv::string("AES_CM_128_HMAC_SHA1_32"), true});
  settings.Dtls.CipherSuites.push_back({orv::string("AEAD_AES_256_GCM"), true});
  const NetworkDtls::EngineOptions later = NetworkDtls::buildOptions(settings.Dtls, ec);
  EXPECT_EQ(std::vector<orv::u16>(later.profiles.begin(), later.profiles.end()),
            std::vector<orv::u16>({0x0002, 0x0008}));
}

TEST(NetworkDtls, WithoutCertificateStartFailsWithCode1) {
  orv::message_loop loop;
  DtlsStream lone(nullptr);
  lone.dtls->start(Mode::Active, dtlsSha256Of(dtlsIdentity(1).der));
  EXPECT_EQ(lone.dtls->state(), State::Error);
  EXPECT_EQ(lone.errorCodes(), std::vector<orv::i32>({1}));
  EXPECT_TRUE(lone.rtpSocket.sent.empty());
  // In Error, DTLS records are consumed and dropped; other datagrams are not ours.
  const orv::u8 record[13] = {22, 0xFE, 0xFD};
  const orv::u8 rtp[13] = {0x80, 0};
  EXPECT_TRUE(lone.dtls->takeRtpDatagram(record, sizeof record));
  EXPECT_FALSE(lone.dtls->takeRtpDatagram(rtp, sizeof rtp));
  lone.dtls->reset();
  EXPECT_EQ(lone.dtls->state(), State::Inactive);
  EXPECT_TRUE(lone.errorCodes().empty());
}

// A flood of records while the logic thread is busy: each component queue
// keeps 256 and counts the rest; reset empties it, so the next start sees
// no stale flights. A start while the exchange runs changes nothing.
TEST(NetworkDtls, FloodIsBoundedAndResetDrains) {
  orv::message_loop loop;
  DtlsStream server(&dtlsIdentity(1).items);
  server.dtls->start(Mode::Passive, dtlsSha256Of(dtlsIdentity(0).der));
  orv::u8 record[16] = {23, 0xFE, 0xFD, 0, 1, 0, 0, 0, 0, 0, 0, 0, 3, 1, 2, 3};
  for (int i = 0; i < 300; ++i) EXPECT_TRUE(server.dtls->takeRtpDatagram(record, sizeof record));
  EXPECT_EQ(server.dtls->droppedDatagrams(), 44u);
  server.dtls->reset();
  EXPECT_TRUE(server.dtls->takeRtpDatagram(record, sizeof record));  // Inactive: dropped unseen
  server.dtls->start(Mode::Passive, dtlsSha256Of(dtlsIdentity(0).der));
  for (int i = 0; i < 256; ++i) EXPECT_TRUE(server.dtls->takeRtpDatagram(record, sizeof record));
  EXPECT_EQ(server.dtls->droppedDatagrams(), 44u);

  DtlsStream client(&dtlsIdentity(0).items);
  client.dtls->start(Mode::Active, dtlsSha256Of(dtlsIdentity(1).der));
  ASSERT_EQ(client.dtls->state(), State::KeyExchangeInProgress);
  client.dtls->start(Mode::Passive, dtlsSha256Of(dtlsIdentity(0).der));
  EXPECT_EQ(client.dtls->currentMode(), Mode::Active);
  EXPECT_EQ(client.dtls->state(), State::KeyExchangeInProgress);
}

// Our client and our server, with and without rtcp-mux: each installs the
// same keys mirrored; a stream secured by ZRTP keeps its session; SDES is
// replaced.
TEST(NetworkDtls, TwoStreamsAgreeKeysByRank) {
  struct Case {
    bool mux;
    SecurityKind before;
    bool replaced;
  };
  const Case cases[] = {{true, SecurityKind::None, true},
                        {false, SecurityKind::Sdes, true},
                        {true, SecurityKind::Zrtp, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mux " << c.mux << " kind " << static_cast<int>(c.before));
    orv::testing_support::virtual_clock clock;
    orv::message_loop loop;
    DtlsStream client(&dtlsIdentity(0).items);
    DtlsStream server(&dtlsIdentity(1).items);
    client.mux = server.mux = c.mux;
    server.stream.security.kind = c.before;
    client.stream.security.kind = c.before;
    server.dtls->start(Mode::Passive, dtlsSha256Of(dtlsIdentity(0).der));
    EXPECT_EQ(server.dtls->state(), State::Passive);
    EXPECT_EQ(server.dtls->currentMode(), Mode::Passive);
    client.dtls->start(Mode::Active, dtlsSha256Of(dtlsIdentity(1).der));
    EXPECT_EQ(client.dtls->currentMode(), Mode::Active);
    dtlsRunPair(client, server, clock);
    orv::error_stack clientErrors, serverErrors;
    client.dtls->errors(clientErrors);
    server.dtls->errors(serverErrors);
    orv::string text;
    clientErrors.format(text).append("\n");
    serverErrors.format(text);
    ASSERT_EQ(client.dtls->state(), State::Finished) << text.data();
    ASSERT_EQ(server.dtls->state(), State::Finished) << text.data();
    if (!c.replaced) {
      EXPECT_EQ(client.localKey(), "");
      EXPECT_EQ(server.stream.security.kind, SecurityKind::Zrtp);
      continue;
    }
    EXPECT_EQ(client.stream.security.kind, SecurityKind::Dtls);
    EXPECT_EQ(std::string(client.stream.security.incomingDescription.data(),
                          static_cast<std::size_t>(client.stream.security.incomingDescription.size())),
              "AES_CM_128_HMAC_SHA1_80, DTLS");
    EXPECT_EQ(client.localKey().size(), 32u);
    EXPECT_EQ(client.localKey(), server.remoteKey());
    EXPECT_EQ(client.remoteKey(), server.localKey());
    EXPECT_NE(client.localKey(), client.remoteKey());
    std::lock_guard<Rtp::Private::RankedMutex> hold(client.stream.lock);
    EXPECT_EQ(&client.stream.srtp->transform().srtcpKeys() != &client.stream.srtp->transform().rtpKeys(), !c.mux);
  }
}

// A fingerprint that does not match the peer's certificate, on either
// side: the side that checks sends bad_certificate and has Error 2; the
// other side fails with Error 4. No keys are installed.
TEST(NetworkDtls, FingerprintMismatchEitherRole) {
  for (const bool clientChecksWrong : {true, false}) {
    SCOPED_TRACE(clientChecksWrong ? "client" : "server");
    orv::testing_support::virtual_clock clock;
    orv::message_loop loop;
    DtlsStream client(&dtlsIdentity(0).items);
    DtlsStream server(&dtlsIdentity(1).items);
    server.dtls->start(Mode::Passive, dtlsSha256Of(dtlsIdentity(clientChecksWrong ? 0 : 1).der));
    client.dtls->start(Mode::Active, dtlsSha256Of(dtlsIdentity(clientChecksWrong ? 0 : 1).der));
    dtlsRunPair(client, server, clock);
    DtlsStream& checker = clientChecksWrong ? client : server;
    DtlsStream& other = clientChecksWrong ? server : client;
    ASSERT_EQ(checker.dtls->state(), State::Error);
    EXPECT_EQ(checker.errorCodes(), std::vector<orv::i32>({2}));
    EXPECT_EQ(other.dtls->state(), State::Error);
    EXPECT_EQ(other.errorCodes(), std::vector<orv::i32>({4}));
    EXPECT_EQ(client.localKey(), "");
    EXPECT_EQ(server.localKey(), "");
  }
}

// The debug entries of a handshake without rtcp-mux: each engine state
// change names its channel and the engine's state, and the transport
// entries count the datagrams handed in and sent out.
TEST(NetworkDtls, HandshakeEntriesNameChannelAndEngineState) {
  orv::testing_support::virtual_clock clock;
  orv::message_loop loop;
  orv::testing_support::incident_log log;
  DtlsStream client(&dtlsIdentity(0).items);
  DtlsStream server(&dtlsIdentity(1).items);
  client.mux = server.mux = false;
  server.dtls->start(Mode::Passive, dtlsSha256Of(dtlsIdentity(0).der));
  client.dtls->start(Mode::Active, dtlsSha256Of(dtlsIdentity(1).der));
  dtlsRunPair(client, server, clock);
  ASSERT_EQ(client.dtls->state(), State::Finished);
  ASSERT_EQ(server.dtls->state(), State::Finished);
  log.deliver();
  using orv::testing_support::incident_log;
  const struct {
    const char* message;
    const char* engineState;
    const char* count;
  } kinds[] = {{"Rtp::Private::NetworkDtls::dtlsClientStateChanged", "Client State", nullptr},
               {"Rtp::Private::NetworkDtls::dtlsServerStateChanged", "Server State", nullptr},
               {"\nReceived DTLS packets.", nullptr, "Incoming Packet Count"},
               {"\nSending DTLS packets.", nullptr, "Outgoing Packet Count"}};
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.message);
    std::set<std::string> channels, engineStates;
    bool counted = false;
    for (const auto& entry : log.with_message(kind.message)) {
      channels.insert(incident_log::attribute(*entry, "Channel"));
      if (kind.engineState != nullptr) {
        engineStates.insert(incident_log::attribute(*entry, kind.engineState));
        EXPECT_NE(incident_log::attribute(*entry, "State"), "");
      } else {
        const std::string count = incident_log::attribute(*entry, kind.count);
        EXPECT_FALSE(count.empty());
        if (count != "0") counted = true;
        EXPECT_NE(incident_log::attribute(*entry, "Client State") + incident_log::attribute(*entry, "Server State"),
                  "");
      }
    }
    EXPECT_EQ(channels, std::set<std::string>({"Rtp", "Rtcp"}));
    if (kind.engineState != nullptr) {
      EXPECT_EQ(engineStates.count("Connected"), 1u);
    } else {
      EXPECT_TRUE(counted);
    }
  }
}

// Our client's RTP and RTCP components each meet a server that allows a
// different SRTP profile: both handshakes succeed, but the profiles differ,
// so the exchange fails with Error 3, named in the entry of the change.
TEST(NetworkDtls, ComponentsWithDifferentProfilesGiveError3) {
  orv::testing_support::virtual_clock clock;
  orv::message_loop loop;
  orv::testing_support::incident_log log;
  DtlsStream client(&dtlsIdentity(0).items);
  DtlsStream rtpServer(&dtlsIdentity(1).items);
  DtlsStream rtcpServer(&dtlsIdentity(1).items);
  client.mux = false;
  rtcpServer.mux = false;
  rtpServer.settings.Dtls.CipherSuites.clear();
  rtpServer.settings.Dtls.CipherSuites.push_back({orv::string("AES_CM_128_HMAC_SHA1_80"), true});
  rtcpServer.settings.Dtls.CipherSuites.clear();
  // Same key and salt sizes: only the profile check can tell them apart.
  rtcpServer.settings.Dtls.CipherSuites.push_back({orv::string("AES_CM_128_HMAC_SHA1_32"), true});
  client.settings.Dtls.CipherSuites.push_back({orv::string("AES_CM_128_HMAC_SHA1_32"), true});
  rtpServer.dtls->start(Mode::Passive, dtlsSha256Of(dtlsIdentity(0).der));
  rtcpServer.dtls->start(Mode::Passive, dtlsSha256Of(dtlsIdentity(0).der));
  client.dtls->start(Mode::Active, dtlsSha256Of(dtlsIdentity(1).der));
  dtlsRunUntil([&] { return client.done(); }, [&] { return dtlsExchange(client, rtpServer, rtcpServer); }, clock);
  ASSERT_EQ(client.dtls->state(), State::Error);
  EXPECT_EQ(client.errorCodes(), std::vector<orv::i32>({3}));
  EXPECT_EQ(client.localKey(), "");
  EXPECT_EQ(client.stream.security.kind, SecurityKind::None);
  log.deliver();
  bool named = false;
  for (const auto& entry : log.with_message("Rtp::Private::NetworkDtls::setState")) {
    if (orv::testing_support::incident_log::attribute(*entry, "Next State") != "Error") continue;
    named = orv::testing_support::incident_log::attribute(*entry, "Error").find("Bad Srtp Profile") !=
            std::string::npos;
  }
  EXPECT_TRUE(named);
}

// A fatal alert that reaches a finished server puts its engine into Error:
// the keys stay installed, but the exchange reports Error 4.
TEST(NetworkDtls, EngineErrorAfterFinishedGivesError4) {
  orv::testing_support::virtual_clock clock;
  orv::message_loop loop;
  DtlsStream client(&dtlsIdentity(0).items);
  DtlsStream server(&dtlsIdentity(1).items);
  server.dtls->start(Mode::Passive, dtlsSha256Of(dtlsIdentity(0).der));
  client.dtls->start(Mode::Active, dtlsSha256Of(dtlsIdentity(1).der));
  dtlsRunPair(client, server, clock);
  ASSERT_EQ(server.dtls->state(), State::Finished);
  // Alert record, epoch 0, a fresh sequence number: fatal handshake_failure.
  const orv::u8 alert[15] = {21, 0xFE, 0xFD, 0, 0, 0, 0, 0, 0, 0, 0x40, 0, 2, 2, 40};
  EXPECT_TRUE(server.dtls->takeRtpDatagram(alert, sizeof alert));
  while (orv::message_loop::dispatch_one()) {
  }
  EXPECT_EQ(server.dtls->state(), State::Error);
  EXPECT_EQ(server.errorCodes(), std::vector<orv::i32>({4}));
  EXPECT_NE(server.localKey(), "");
}

// ---------------------------------------------------------------------------
// openssl over loopback UDP

// A real loopback UDP socket as the stream's RTP socket.
class DtlsLoopbackSocket final : public Rtp::Private::UdpSocket {
 public:
  DtlsLoopbackSocket() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local);
    socklen_t length = sizeof local;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
    port_ = ntohs(local.sin_port);
  }
  ~DtlsLoopbackSocket() override { close(fd_); }
  State state() const override { return State::Started; }
  void send(const orv::u8* data, orv::u32 length) override {
    if (peer_.sin_port == 0) return;
    (void)sendto(fd_, data, length, 0, reinterpret_cast<const sockaddr*>(&peer_), sizeof peer_);
  }
  void setPeerPort(orv::u16 port) {
    peer_.sin_family = AF_INET;
    peer_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    peer_.sin_port = htons(port);
  }
  // Hands one waiting datagram to the stream; false when none came.
  bool receiveInto(NetworkDtls& dtls, int timeoutMs) {
    pollfd readable{fd_, POLLIN, 0};
    if (poll(&readable, 1, timeoutMs) != 1) return false;
    orv::u8 datagram[65536];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t got = recvfrom(fd_, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (got <= 0) return false;
    if (peer_.sin_port == 0) peer_ = from;  // the client's port, learnt from its first datagram
    (void)dtls.takeRtpDatagram(datagram, static_cast<orv::u32>(got));
    return true;
  }
  orv::u16 port() const { return port_; }

 private:
  int fd_;
  orv::u16 port_ = 0;
  sockaddr_in peer_{};
};

orv::u16 dtlsFreeUdpPort() {
  DtlsLoopbackSocket probe;
  return probe.port();
}

// openssl's peer certificate and key, and the SHA-256 fingerprint of the
// certificate as its SDP would carry it.
struct DtlsOpensslIdentity {
  std::string certificate;
  std::string key;
  orv::sdp::fingerprint fingerprint;
  bool made = false;

  // An EC P-256 key, or an RSA key of `rsaBits` bits.
  explicit DtlsOpensslIdentity(orv::testing_support::temp_folder& folder, int rsaBits = 0,
                               const std::string& name = "peer")
      : certificate(folder.at(name + ".pem")), key(folder.at(name + ".key")) {
    const std::string der = folder.at(name + ".der");
    const std::string newKey =
        rsaBits != 0 ? "rsa:" + std::to_string(rsaBits) : std::string("ec -pkeyopt ec_paramgen_curve:P-256");
    const std::string command = "openssl req -x509 -newkey " + newKey + " -nodes -days 2 "
                                "-subj /CN=peer -keyout " + key + " -out " + certificate +
                                " >/dev/null 2>&1 && openssl x509 -in " + certificate + " -outform DER -out " + der;
    if (std::system(command.c_str()) != 0) return;
    const std::string bytes = orv::testing_support::file_content(der);
    orv::array<orv::u8> encoded;
    encoded.append(orv::array_const_ref<orv::u8>(reinterpret_cast<const orv::u8*>(bytes.data()),
                                                 static_cast<orv::i32>(bytes.size())));
    fingerprint = dtlsSha256Of(encoded);
    made = !bytes.empty();
  }
};

struct DtlsOpensslRun {
  State state = State::Inactive;
  std::vector<orv::i32> codes;
  std::string localKey, remoteKey, localSalt, remoteSalt;
  std::string printed;
};

std::string dtlsPrintedKeys(const std::string& printed, std::size_t length) {
  const std::size_t at = printed.find("Keying material: ");
  if (at == std::string::npos) return {};
  std::string keys = printed.substr(at + 17, 2 * length);
  for (char& c : keys) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return keys;
}

// One run of our stream against openssl: s_server when we are Active,
// s_client when we are Passive.
// With `rsaBits`, both sides have RSA keys of that size and our minimum
// server RSA modulus is `minRsaBits`.
DtlsOpensslRun dtlsAgainstOpenssl(Mode mode, const char* profiles, int exportLength, bool tamper, int rsaBits = 0,
                                  orv::u32 minRsaBits = 0) {
  DtlsOpensslRun result;
  orv::testing_support::temp_folder folder;
  DtlsOpensslIdentity peer(folder, rsaBits);
  if (!peer.made) return result;
  orv::array<orv::public_key_cryptography::pem::item> rsaItems;
  if (rsaBits != 0) {
    DtlsOpensslIdentity rsaOurs(folder, rsaBits, "ours");
    if (!rsaOurs.made) return result;
    const std::string text = orv::testing_support::file_content(rsaOurs.certificate) +
                             orv::testing_support::file_content(rsaOurs.key);
    rsaItems = orv::public_key_cryptography::pem::decode(orv::string(text.c_str())).items;
  }
  orv::sdp::fingerprint theirs = peer.fingerprint;
  if (tamper) theirs.value[0] = theirs.value[0] == 'A' ? 'B' : 'A';

  // Our certificate as openssl's client must present it.
  orv::testing_support::self_signed_identity& ours = dtlsIdentity(0);
  orv::testing_support::virtual_clock clock;
  orv::message_loop loop;
  Rtp::Settings::Srtp settings = dtlsSettings(rsaBits != 0 ? &rsaItems : &ours.items);
  settings.Dtls.TlsOptions.MinRsaModulusSizeInBits = minRsaBits;
  StreamSharedState stream;
  stream.name = orv::string("audio ");
  DtlsLoopbackSocket socket;
  NetworkDtls::Owner owner;
  owner.settings = &settings;
  owner.stream = &stream;
  owner.rtpSocket = &socket;
  owner.rtcpMux = [] { return true; };
  NetworkDtls dtls(owner);

  std::vector<std::string> arguments;
  const std::string common = "-dtls1_2";
  if (mode == Mode::Active) {
    const orv::u16 port = dtlsFreeUdpPort();
    arguments = {"openssl", "s_server", "-dtls1_2", "-accept", "127.0.0.1:" + std::to_string(port), "-naccept", "1",
                 "-cert", peer.certificate, "-key", peer.key, "-verify", "1"};
    socket.setPeerPort(port);
  } else {
    arguments = {"openssl", "s_client", "-dtls1_2", "-connect", "127.0.0.1:" + std::to_string(socket.port()),
                 "-cert", peer.certificate, "-key", peer.key};
  }
  for (const char* extra : {"-use_srtp", profiles, "-keymatexport", "EXTRACTOR-dtls_srtp", "-keymatexportlen"}) {
    arguments.emplace_back(extra);
  }
  arguments.push_back(std::to_string(exportLength));
  const std::string outputPath = folder.at("openssl.txt");
  if (mode == Mode::Passive) dtls.start(mode, theirs);
  orv::testing_support::spawned_tool tool(arguments, outputPath);
  if (!tool.started()) return result;
  if (mode == Mode::Active) {
    // s_server must listen before our ClientHello; its first line says so.
    for (int i = 0; i < 200 && orv::testing_support::file_content(outputPath).find("ACCEPT") == std::string::npos; ++i) {
      (void)socket.receiveInto(dtls, 10);
    }
    dtls.start(mode, theirs);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int idle = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    bool moved = socket.receiveInto(dtls, 5);
    while (orv::message_loop::dispatch_one()) moved = true;
    const State now = dtls.state();
    result.printed = orv::testing_support::file_content(outputPath);
    if (now == State::Finished && result.printed.find("Keying material:") != std::string::npos) break;
    if (now == State::Error && (result.printed.find("alert") != std::string::npos || ++idle > 100)) break;
    if (moved) {
      idle = 0;
    } else if (++idle > 40) {
      idle = 0;
      clock.run_for(1000);
    }
  }
  result.state = dtls.state();
  orv::error_stack all;
  dtls.errors(all);
  for (const auto& entry : all.entries()) {
    if (entry.domain == &Rtp::Dtls::Error::domain()) result.codes.push_back(entry.code);
  }
  {
    std::lock_guard<Rtp::Private::RankedMutex> hold(stream.lock);
    if (stream.srtp) {
      const Rtp::Private::NetworkSrtp::Keys& keys = stream.srtp->transform().rtpKeys();
      result.localKey = dtlsHex(keys.localMasterKey.ref());
      result.remoteKey = dtlsHex(keys.remoteMasterKey.ref());
      result.localSalt = dtlsHex(keys.localMasterSalt.ref());
      result.remoteSalt = dtlsHex(keys.remoteMasterSalt.ref());
    }
  }
  tool.stop();
  result.printed = orv::testing_support::file_content(outputPath);
  return result;
}

// Both roles, both profiles: the installed keys are openssl's export split
// as RFC 5764 section 4.2 lays it out (client key, server key, client
// salt, server salt), ours being the client's parts when we are Active.
TEST(NetworkDtlsPeer, OpensslExportsTheKeysWeInstall) {
  ORV_REQUIRE_TOOL("openssl");
  struct Case {
    Mode mode;
    const char* profiles;
    int length;
    std::size_t key;
    std::size_t salt;
  };
  const Case cases[] = {
      {Mode::Active, "SRTP_AES128_CM_SHA1_80:SRTP_AEAD_AES_128_GCM", 60, 16, 14},
      {Mode::Passive, "SRTP_AES128_CM_SHA1_80:SRTP_AEAD_AES_128_GCM", 60, 16, 14},
      {Mode::Active, "SRTP_AEAD_AES_128_GCM", 56, 16, 12},
      {Mode::Passive, "SRTP_AEAD_AES_128_GCM", 56, 16, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(NetworkDtls::modeText(static_cast<orv::u32>(c.mode)).data()) + " " + c.profiles);
    const DtlsOpensslRun run = dtlsAgainstOpenssl(c.mode, c.profiles, c.length, false);
    ASSERT_EQ(run.state, State::Finished) << run.printed;
    const std::string exported = dtlsPrintedKeys(run.printed, static_cast<std::size_t>(c.length));
    ASSERT_EQ(exported.size(), static_cast<std::size_t>(2 * c.length)) << run.printed;
    const std::string clientKey = exported.substr(0, 2 * c.key);
    const std::string serverKey = exported.substr(2 * c.key, 2 * c.key);
    const std::string clientSalt = exported.substr(4 * c.key, 2 * c.salt);
    const std::string serverSalt = exported.substr(4 * c.key + 2 * c.salt, 2 * c.salt);
    const bool client = c.mode == Mode::Active;
    EXPECT_EQ(run.localKey, client ? clientKey : serverKey);
    EXPECT_EQ(run.remoteKey, client ? serverKey : clientKey);
    EXPECT_EQ(run.localSalt, client ? clientSalt : serverSalt);
    EXPECT_EQ(run.remoteSalt, client ? serverSalt : clientSalt);
  }
}

// A tampered SDP fingerprint: we refuse openssl's certificate with a fatal
// bad_certificate (42), which openssl reports, and end with Error 2.
TEST(NetworkDtlsPeer, TamperedFingerprintGivesAlert42) {
  ORV_REQUIRE_TOOL("openssl");
  for (const Mode mode : {Mode::Active, Mode::Passive}) {
    SCOPED_TRACE(NetworkDtls::modeText(static_cast<orv::u32>(mode)).data());
    const DtlsOpensslRun run = dtlsAgainstOpenssl(mode, "SRTP_AES128_CM_SHA1_80", 60, true);
    EXPECT_EQ(run.state, State::Error);
    ASSERT_FALSE(run.codes.empty());
    EXPECT_EQ(run.codes[0], 2);
    EXPECT_NE(run.printed.find("bad certificate"), std::string::npos) << run.printed;
    EXPECT_EQ(run.localKey, "");
  }
}

// The minimum RSA modulus reaches our client too: a 2048-bit server key is
// accepted by default and refused (insufficient_security, Error 4) when
// 4096 bits are required.
TEST(NetworkDtlsPeer, ClientEnforcesTheMinimumRsaModulus) {
  ORV_REQUIRE_TOOL("openssl");
  for (const orv::u32 minimum : {0u, 4096u}) {
    SCOPED_TRACE(minimum);
    const DtlsOpensslRun run = dtlsAgainstOpenssl(Mode::Active, "SRTP_AES128_CM_SHA1_80", 60, false, 2048, minimum);
    if (minimum == 0) {
      EXPECT_EQ(run.state, State::Finished) << run.printed;
      EXPECT_NE(run.localKey, "");
      continue;
    }
    EXPECT_EQ(run.state, State::Error);
    EXPECT_EQ(run.codes, std::vector<orv::i32>({4}));
    EXPECT_NE(run.printed.find("insufficient security"), std::string::npos) << run.printed;
    EXPECT_EQ(run.localKey, "");
  }
}

}  // namespace
