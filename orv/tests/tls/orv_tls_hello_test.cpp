#include "orv_tls_hello.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "orv_test_support.h"
#include "orv_tls_captured_messages.h"

namespace orv::protocol::tls::hello {
namespace {

using testing_support::bytes_of;
using testing_support::from_hex;
using testing_support::std_text;
using testing_support::to_hex;

std::string text_of(const array<u8>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Reads a captured hello of any kind and writes it again; "-" when the read
// fails. `where_extensions_start` receives the offset of the extension block.
std::string reread(const captured::message& message, i32* where_extensions_start = nullptr) {
  array<u8> out;
  const i32 size = static_cast<i32>(message.body.size());
  if (message.kind == "client_hello") {
    client_hello hello;
    hello.mode = message.mode;
    if (!read_client_hello(message.bytes(), hello)) return "-";
    write_client_hello(hello, out);
    if (where_extensions_start != nullptr) *where_extensions_start = size - extensions_size(hello.extensions);
  } else if (message.kind == "server_hello") {
    server_hello hello;
    hello.mode = message.mode;
    if (!read_server_hello(message.bytes(), hello)) return "-";
    write_server_hello(hello, out);
    if (where_extensions_start != nullptr) *where_extensions_start = size - extensions_size(hello.extensions);
  } else {
    hello_verify_request request;
    if (!read_hello_verify_request(message.bytes(), request)) return "-";
    write_hello_verify_request(request, out);
    if (where_extensions_start != nullptr) *where_extensions_start = -1;
  }
  return to_hex(out);
}

std::vector<captured::message> captured_hellos() {
  std::vector<captured::message> all;
  for (const char* kind : {"client_hello", "server_hello", "hello_verify_request"}) {
    for (captured::message& message : captured::messages(kind)) all.push_back(std::move(message));
  }
  return all;
}

TEST(TlsHello, CapturedHellosReadAndWriteBackByteForByte) {
  for (const captured::message& message : captured_hellos()) {
    SCOPED_TRACE(message.label());
    EXPECT_EQ(reread(message), to_hex(message.bytes()));
  }
}

TEST(TlsHello, CapturedHellosCarryWhatThePeersWereAskedFor) {
  std::map<std::string, std::vector<client_hello>> client_hellos;
  std::map<std::string, server_hello> server_hellos;
  for (const captured::message& message : captured::messages("client_hello")) {
    client_hello hello;
    hello.mode = message.mode;
    ASSERT_TRUE(read_client_hello(message.bytes(), hello)) << message.label();
    client_hellos[message.scenario].push_back(std::move(hello));
  }
  for (const captured::message& message : captured::messages("server_hello")) {
    server_hello hello;
    hello.mode = message.mode;
    ASSERT_TRUE(read_server_hello(message.bytes(), hello)) << message.label();
    EXPECT_EQ(hello.server_version, message.version) << message.label();
    // Both peers answer secure renegotiation (RFC 5746).
    EXPECT_TRUE(hello.extensions.renegotiation.present) << message.label();
    EXPECT_TRUE(hello.extensions.renegotiation.renegotiated_connection.empty());
    server_hellos[message.scenario] = std::move(hello);
  }

  for (const char* scenario : {"openssl-tls12-ecdhe-rsa-sni", "gnutls-cli-tls12"}) {
    SCOPED_TRACE(scenario);
    const client_hello& hello = client_hellos.at(scenario).front();
    ASSERT_EQ(hello.extensions.server_names.size(), 1);
    EXPECT_EQ(hello.extensions.server_names[0].name_type, 0);
    EXPECT_EQ(text_of(hello.extensions.server_names[0].name), "example.test");
    EXPECT_TRUE(offers_secure_renegotiation(hello));
  }
  const client_hello& openssl = client_hellos.at("openssl-tls12-ecdhe-rsa-sni").front();
  EXPECT_EQ(openssl.session_id.length, 32u);  // the TLS 1.3 compatibility session id
  EXPECT_EQ(openssl.cipher_suites.back(), empty_renegotiation_info_scsv);

  const client_hello& alpn = client_hellos.at("openssl-tls12-alpn").front();
  ASSERT_EQ(alpn.extensions.alpn_protocols.size(), 2);
  EXPECT_EQ(text_of(alpn.extensions.alpn_protocols[1]), "http/1.1");
  ASSERT_EQ(server_hellos.at("openssl-tls12-alpn").extensions.alpn_protocols.size(), 1);

  const client_hello& brainpool = client_hellos.at("openssl-tls12-ecdhe-rsa-brainpool").front();
  ASSERT_EQ(brainpool.extensions.elliptic_curves.size(), 1);
  EXPECT_EQ(brainpool.extensions.elliptic_curves[0], named_curve::brainpool_p256r1);

  // DTLS: the second ClientHello returns the cookie of the HelloVerifyRequest.
  const std::vector<client_hello>& dtls = client_hellos.at("openssl-dtls12-srtp");
  ASSERT_EQ(dtls.size(), 2);
  EXPECT_EQ(dtls[0].client_version, tls_1_2);
  EXPECT_TRUE(dtls[0].cookie.empty());
  EXPECT_EQ(dtls[1].cookie.size(), 20);
  const std::vector<captured::message> requests = captured::messages("hello_verify_request");
  hello_verify_request request;
  ASSERT_TRUE(read_hello_verify_request(requests.front().bytes(), request));
  EXPECT_EQ(request.server_version, dtls_1_0);  // kept as sent: no DTLS conversion
  EXPECT_EQ(to_hex(request.cookie), to_hex(dtls[1].cookie));
  ASSERT_EQ(dtls[1].extensions.use_srtp.profiles.size(), 2);
  const server_hello& srtp = server_hellos.at("openssl-dtls12-srtp");
  ASSERT_EQ(srtp.extensions.use_srtp.profiles.size(), 1);
  EXPECT_EQ(srtp.extensions.use_srtp.profiles[0], 0x0001);  // SRTP_AES128_CM_HMAC_SHA1_80
  EXPECT_EQ(server_hellos.at("openssl-dtls10-ecdhe-rsa").server_version, tls_1_1);
}

TEST(TlsHello, EveryTruncationFailsButTheOneBeforeTheExtensions) {
  for (const captured::message& message : captured_hellos()) {
    SCOPED_TRACE(message.label());
    i32 extensions_start = 0;
    ASSERT_NE(reread(message, &extensions_start), "-");
    const i32 size = static_cast<i32>(message.body.size());
    for (i32 length = 0; length < size; ++length) {
      captured::message cut = message;
      cut.body.resize(static_cast<std::size_t>(length));
      // Without the block the hello is whole: a hello need not carry extensions.
      EXPECT_EQ(reread(cut) != "-", length == extensions_start) << length;
    }
    captured::message longer = message;
    longer.body.push_back(0);
    EXPECT_EQ(reread(longer), "-");
  }
}

TEST(TlsHello, DatagramHellosCarryDtlsVersionsAndTheCookie) {
  client_hello hello;
  hello.client_version = tls_1_2;
  hello.cookie = {1, 2, 3};
  hello.cipher_suites.push_back({0xC0, 0x2B});
  hello.compression_methods = {0};
  const std::string random = "0000000000000000000000000000000000000000000000000000000000000000";
  array<u8> stream;
  EXPECT_EQ(to_hex(write_client_hello(hello, stream)), "0303" + random + "00" "0002c02b" "0100");
  hello.mode = client::mode::datagram;
  array<u8> datagram;
  EXPECT_EQ(to_hex(write_client_hello(hello, datagram)), "fefd" + random + "00" "03010203" "0002c02b" "0100");

  client_hello back;
  back.mode = client::mode::datagram;
  ASSERT_TRUE(read_client_hello(datagram, back));
  EXPECT_EQ(back.client_version, tls_1_2);
  EXPECT_EQ(to_hex(back.cookie), "010203");
  EXPECT_EQ(extensions_size(back.extensions), 0);

  struct Case {
    protocol_version version;
    client::mode mode;
    const char* wire;
  };
  const Case cases[] = {
      {tls_1_0, client::mode::stream, "0301"},   {tls_1_2, client::mode::stream, "0303"},
      {tls_1_0, client::mode::datagram, "0301"}, {tls_1_1, client::mode::datagram, "feff"},
      {tls_1_2, client::mode::datagram, "fefd"}, {dtls_1_2, client::mode::stream, "fefd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wire);
    array<u8> out;
    EXPECT_EQ(to_hex(write_version(c.version, c.mode, out)), c.wire);
    u8 in_place[3] = {0, 0, 9};
    const array_ref<u8> behind = write_version(c.version, c.mode, array_ref<u8>(in_place));
    EXPECT_EQ(to_hex(array_const_ref<u8>(in_place, 2)), c.wire);
    EXPECT_EQ(behind.size(), 1);
    protocol_version read{0, 0};
    array_const_ref<u8> rest;
    ASSERT_TRUE(read_version(read, c.mode, out, rest));
    EXPECT_EQ(read, c.version);
    EXPECT_TRUE(rest.empty());
  }
  protocol_version untouched{9, 9};
  array_const_ref<u8> rest;
  const u8 one[] = {3};
  EXPECT_FALSE(read_version(untouched, client::mode::stream, one, rest));
  EXPECT_EQ(untouched, (protocol_version{9, 9}));
}

TEST(TlsHello, ServerHelloExtensionBlockForms) {
  const std::string head = "0303" + std::string(64, 'a') + "00" "c02f" "00";
  struct Case {
    const char* what;
    std::string body;
    bool accepted;
  };
  const Case cases[] = {
      {"ends after the compression method", head, true},
      {"an empty block", head + "0000", true},
      {"a block longer than what follows", head + "000a 0017 0000 0018 0000", false},
      {"an empty server_name", head + "0004 0000 0000", true},
      {"an odd curve list", head + "0007 000a 0003 0001 17", false},
      {"session id of 33 bytes", "0303" + std::string(64, 'a') + "21" + std::string(66, 'b') + "c02f00", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<u8> body = from_hex(c.body);
    server_hello hello;
    hello.compression_method = 77;
    ASSERT_EQ(read_server_hello(bytes_of(body), hello), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(hello.compression_method, 77);  // the output is as it was
      continue;
    }
    EXPECT_EQ(hello.cipher_suite, (cipher_suite{0xC0, 0x2F}));
    EXPECT_TRUE(hello.extensions.server_names.empty());
    EXPECT_TRUE(hello.extensions.others.empty());
  }
}

TEST(TlsHello, ClientHelloFieldLimits) {
  // version, random, empty session id, then the variable part.
  const std::string head = "0303" + std::string(64, '0') + "00";
  const std::pair<std::string, bool> cases[] = {
      {head + "0002 c02f 01 00", true},
      {head + "0000 01 00", false},          // no suites
      {head + "0003 c02f00 01 00", false},   // odd suite list
      {head + "0004 c02f 01 00", false},     // suite list past the body
      {head + "0002 c02f 00", false},        // no compression method
      {head + "0002 c02f 02 00", false},     // methods past the body
      {head + "0002 c02f 01 00 00", false},  // a block length cut short
  };
  for (const auto& [hex, accepted] : cases) {
    SCOPED_TRACE(hex);
    const std::vector<u8> body = from_hex(hex);
    client_hello hello;
    hello.cipher_suites.push_back({1, 2});
    EXPECT_EQ(read_client_hello(bytes_of(body), hello), accepted);
    EXPECT_EQ(hello.cipher_suites.size(), 1);
  }
}

TEST(TlsHello, HelloVerifyRequestKeepsItsVersionAndNeedsTheWholeBody) {
  hello_verify_request request;
  const std::vector<u8> body = from_hex("feff 02 abcd");
  ASSERT_TRUE(read_hello_verify_request(bytes_of(body), request));
  EXPECT_EQ(request.server_version, dtls_1_0);
  const std::vector<u8> longer = from_hex("feff 02 abcd 00");
  EXPECT_FALSE(read_hello_verify_request(bytes_of(longer), request));
  EXPECT_EQ(to_hex(request.cookie), "abcd");
}

TEST(TlsHello, SecureRenegotiationIsOfferedBySignalOrByExtension) {
  client_hello hello;
  hello.cipher_suites.push_back({0xC0, 0x2F});
  EXPECT_FALSE(offers_secure_renegotiation(hello));
  hello.cipher_suites.push_back(empty_renegotiation_info_scsv);
  EXPECT_TRUE(offers_secure_renegotiation(hello));
  hello.cipher_suites.pop_back_n(1);
  hello.extensions.renegotiation.present = true;
  EXPECT_TRUE(offers_secure_renegotiation(hello));
  array<u8> out;
  write_client_hello(hello, out);
  EXPECT_EQ(to_hex(out.ref().sub(out.size() - 7)), "0005ff01000100");
}

}  // namespace
}  // namespace orv::protocol::tls::hello
