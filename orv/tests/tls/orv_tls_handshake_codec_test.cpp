#include "orv_tls_handshake_codec.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "orv_test_support.h"
#include "orv_tls_captured_messages.h"

namespace orv::protocol::tls::handshake_codec {
namespace {

using testing_support::bytes_of;
using testing_support::from_hex;
using testing_support::to_hex;

// What a reader made of a captured body: "-" when the read failed, else the
// body written again from the values read.
struct reading {
  std::string written = "-";
  server_ecdh_params ecdh;
  server_dh_params dh;
  signature signed_value;
  certificate_request request;
  array<u8> public_value;
};

reading read_message(const std::string& kind, protocol_version version, array_const_ref<u8> body) {
  reading r;
  r.signed_value.version = version;
  r.request.version = version;
  array<u8> out;
  array_const_ref<u8> rest;
  bool ok = false;
  if (kind == "server_key_exchange_ecdhe") {
    ok = read_server_ecdh_params(body, r.ecdh, rest) && read_digitally_signed(rest, r.signed_value, rest) &&
         rest.empty();
    write_digitally_signed(r.signed_value, write_server_ecdh_params(r.ecdh, out));
  } else if (kind == "server_key_exchange_dhe") {
    ok = read_server_dh_params(body, r.dh, rest) && read_digitally_signed(rest, r.signed_value, rest) &&
         rest.empty();
    write_digitally_signed(r.signed_value, write_server_dh_params(r.dh, out));
  } else if (kind == "certificate_request") {
    ok = read_certificate_request(body, r.request);
    write_certificate_request(r.request, out);
  } else if (kind == "certificate_verify") {
    ok = read_certificate_verify(body, r.signed_value);
    write_digitally_signed(r.signed_value, out);
  } else if (kind == "client_key_exchange_ecdhe") {
    ok = read_client_ec_public(body, r.public_value, rest) && rest.empty();
    write_client_ec_public(r.public_value, out);
  } else if (kind == "client_key_exchange_dhe") {
    ok = read_client_dh_public(body, r.public_value, rest) && rest.empty();
    write_client_dh_public(r.public_value, out);
  }
  if (ok) r.written = to_hex(out);
  return r;
}

const char* const kKinds[] = {"server_key_exchange_ecdhe", "server_key_exchange_dhe", "certificate_request",
                              "certificate_verify",        "client_key_exchange_ecdhe", "client_key_exchange_dhe"};

TEST(TlsHandshakeCodec, CapturedMessagesReadAndWriteBackByteForByte) {
  for (const char* kind : kKinds) {
    for (const captured::message& message : captured::messages(kind)) {
      SCOPED_TRACE(message.label());
      EXPECT_EQ(read_message(kind, message.version, message.bytes()).written, to_hex(message.bytes()));
    }
  }
}

TEST(TlsHandshakeCodec, CapturedMessagesCarryWhatThePeersWereAskedFor) {
  std::map<std::string, reading> key_exchanges;
  for (const captured::message& message : captured::messages("server_key_exchange_ecdhe")) {
    key_exchanges[message.scenario] = read_message(message.kind, message.version, message.bytes());
  }
  const reading& p256 = key_exchanges.at("openssl-tls12-ecdhe-ecdsa-p256");
  EXPECT_EQ(p256.ecdh.parameters.curve_type, ec_parameters::named_curve_type);
  EXPECT_EQ(p256.ecdh.parameters.named_curve, named_curve::secp256r1);
  ASSERT_EQ(p256.ecdh.public_point.size(), 65);
  EXPECT_EQ(p256.ecdh.public_point[0], 4);  // uncompressed
  EXPECT_EQ(p256.signed_value.algorithm.signature, signature_and_hash_algorithm::ecdsa);
  EXPECT_EQ(key_exchanges.at("openssl-tls12-ecdhe-rsa-brainpool").ecdh.parameters.named_curve,
            named_curve::brainpool_p256r1);
  // Below TLS 1.2 the signature carries no algorithm pair.
  const reading& tls10 = key_exchanges.at("openssl-tls10-ecdhe-rsa");
  EXPECT_EQ(tls10.signed_value.algorithm, signature_and_hash_algorithm());
  EXPECT_EQ(tls10.signed_value.bytes.size(), 256);

  const captured::message dhe = captured::messages("server_key_exchange_dhe").front();
  const reading dh = read_message(dhe.kind, dhe.version, dhe.bytes());
  EXPECT_EQ(dh.dh.dh_p.size(), 256);  // ffdhe2048
  EXPECT_EQ(to_hex(dh.dh.dh_g), "02");

  std::map<std::string, reading> requests;
  for (const captured::message& message : captured::messages("certificate_request")) {
    requests[message.scenario] = read_message(message.kind, message.version, message.bytes());
  }
  const certificate_request& tls10_request = requests.at("openssl-tls10-client-ecdsa-certificate").request;
  EXPECT_TRUE(tls10_request.signature_algorithms.empty());
  ASSERT_EQ(tls10_request.certificate_authorities.size(), 1);
  EXPECT_EQ(to_hex(tls10_request.certificate_authorities[0]), "300d310b300906035504030c026361");  // CN=ca
  EXPECT_GE(requests.at("gnutls-serv-tls12-client-certificate").request.signature_algorithms.size(), 10);
}

TEST(TlsHandshakeCodec, EveryTruncationOrExtraByteFails) {
  for (const char* kind : kKinds) {
    for (const captured::message& message : captured::messages(kind)) {
      SCOPED_TRACE(message.label());
      const std::vector<u8>& body = message.body;
      for (std::size_t length = 0; length < body.size(); ++length) {
        const array_const_ref<u8> cut(body.data(), static_cast<i32>(length));
        const std::string written = read_message(kind, message.version, cut).written;
        // An empty ClientKeyExchange is the implicit public value.
        const bool implicit = length == 0 && std::string(kind).find("client_key_exchange") == 0;
        EXPECT_EQ(written != "-", implicit) << length;
      }
      std::vector<u8> longer = body;
      longer.push_back(0);
      EXPECT_EQ(read_message(kind, message.version, bytes_of(longer)).written, "-");
    }
  }
}

TEST(TlsHandshakeCodec, EcParameterForms) {
  struct Case {
    const char* what;
    const char* body;
    bool accepted;
  };
  const Case cases[] = {
      {"named curve", "03 0017", true},
      {"explicit prime", "01 01ff 0101 0102 020411 0107 0101", true},
      {"explicit char2, trinomial", "02 00a3 01 0107 0101 0102 020411 0107 0102", true},
      {"explicit char2, pentanomial", "02 00a3 02 0103 0106 0107 0101 0102 020411 0107 0102", true},
      {"basis 3", "02 00a3 03 0107 0101 0102 020411 0107 0102", false},
      {"curve type 4", "04 0017", false},
      {"curve type 255", "ff", false},
      {"empty prime", "01 00 0101 0102 020411 0107 0101", false},
      {"short named curve", "03 00", false},
      {"cofactor past the body", "01 01ff 0101 0102 020411 0107 02", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<u8> body = from_hex(c.body);
    ec_parameters parameters;
    array_const_ref<u8> rest;
    ASSERT_EQ(read_ec_parameters(bytes_of(body), parameters, rest), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(parameters.curve_type, ec_parameters::none);
      continue;
    }
    EXPECT_TRUE(rest.empty());
    array<u8> out;
    EXPECT_EQ(to_hex(write_ec_parameters(parameters, out)), to_hex(bytes_of(body)));
  }

  server_ecdh_params p256;
  p256.parameters.curve_type = ec_parameters::named_curve_type;
  p256.parameters.named_curve = named_curve::secp256r1;
  p256.public_point.resize(65);
  p256.public_point[0] = 4;
  array<u8> out;
  write_server_ecdh_params(p256, out);
  EXPECT_EQ(to_hex(out.ref().sub(0, 5)), "0300174104");
  EXPECT_EQ(out.size(), 69);
  ec_parameters unknown;
  unknown.curve_type = 4;
  unknown.prime_p = {1};
  array<u8> type_only;
  EXPECT_EQ(to_hex(write_ec_parameters(unknown, type_only)), "04");
}

TEST(TlsHandshakeCodec, DigitallySignedCarriesThePairFromTls12) {
  signature value;
  value.algorithm = {signature_and_hash_algorithm::sha256, signature_and_hash_algorithm::rsa};
  value.bytes = {0xAB};
  struct Case {
    protocol_version version;
    const char* wire;
  };
  for (const Case& c : {Case{tls_1_1, "0001ab"}, Case{tls_1_2, "04010001ab"}}) {
    value.version = c.version;
    array<u8> out;
    EXPECT_EQ(to_hex(write_digitally_signed(value, out)), c.wire);
    signature back;
    back.version = c.version;
    back.algorithm = {9, 9};
    ASSERT_TRUE(read_certificate_verify(out, back));
    EXPECT_EQ(to_hex(back.bytes), "ab");
    // Below TLS 1.2 the pair is not on the wire and keeps the caller's value.
    EXPECT_EQ(back.algorithm, c.version >= tls_1_2 ? value.algorithm : (signature_and_hash_algorithm{9, 9}));
  }

  signature empty;
  empty.version = tls_1_0;
  array<u8> out;
  EXPECT_EQ(to_hex(write_digitally_signed(empty, out)), "0000");
  empty.bytes = {1};
  ASSERT_TRUE(read_certificate_verify(out, empty));
  EXPECT_TRUE(empty.bytes.empty());

  signature untouched;
  untouched.version = tls_1_2;
  untouched.bytes = {7};
  const std::vector<u8> only_pair = from_hex("0401");
  array_const_ref<u8> rest;
  EXPECT_FALSE(read_digitally_signed(bytes_of(only_pair), untouched, rest));
  EXPECT_EQ(to_hex(untouched.bytes), "07");
}

TEST(TlsHandshakeCodec, CertificateRequestDependsOnTheVersion) {
  const std::vector<u8> tls10_form = from_hex("01 01 0000");
  certificate_request request;
  request.version = tls_1_0;
  ASSERT_TRUE(read_certificate_request(bytes_of(tls10_form), request));
  EXPECT_EQ(to_hex(request.certificate_types), "01");
  EXPECT_TRUE(request.certificate_authorities.empty());
  request.version = tls_1_2;
  EXPECT_FALSE(read_certificate_request(bytes_of(tls10_form), request));
  EXPECT_EQ(request.version, tls_1_2);
  EXPECT_EQ(to_hex(request.certificate_types), "01");  // as it was

  struct Case {
    const char* what;
    const char* body;
    bool accepted;
  };
  const Case cases[] = {
      {"no types", "00 0002 0401 0000", false},
      {"odd pair list", "01 40 0003 0401 03 0000", false},
      {"empty pair list", "01 40 0000 0000", false},
      {"one authority", "01 40 0002 0403 0005 0003 300100", true},
      {"an empty authority name", "01 40 0002 0403 0004 0000 0000", false},
      {"authority past the list", "01 40 0002 0403 0004 0003 3001", false},
      {"a byte after the authorities", "01 40 0002 0403 0000 00", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<u8> body = from_hex(c.body);
    certificate_request read;
    read.version = tls_1_2;
    EXPECT_EQ(read_certificate_request(bytes_of(body), read), c.accepted);
  }

  // The server's own request; authorities beyond 65535 bytes leave the field out.
  certificate_request own;
  own.version = tls_1_2;
  own.certificate_types = array<u8>(requested_certificate_types());
  own.signature_algorithms = array<signature_and_hash_algorithm>(supported_signature_algorithms());
  array<u8> out;
  write_certificate_request(own, out);
  EXPECT_EQ(to_hex(out), "024001" "0014" "0603050304030303020306010501040103010201" "0000");
  own.certificate_authorities.push_back(array<u8>(bytes_of(std::vector<u8>(40000, 0x30))));
  own.certificate_authorities.push_back(array<u8>(bytes_of(std::vector<u8>(40000, 0x30))));
  array<u8> without;
  EXPECT_EQ(to_hex(write_certificate_request(own, without)), "024001" "0014" "0603050304030303020306010501040103010201");
}

TEST(TlsHandshakeCodec, ClientPublicValues) {
  array<u8> value = {9};
  array_const_ref<u8> rest;
  ASSERT_TRUE(read_client_dh_public({}, value, rest));
  EXPECT_TRUE(value.empty());
  value = {9};
  ASSERT_TRUE(read_client_ec_public({}, value, rest));
  EXPECT_TRUE(value.empty());

  const std::vector<u8> dh = from_hex("0002 abcd ee");
  ASSERT_TRUE(read_client_dh_public(bytes_of(dh), value, rest));
  EXPECT_EQ(to_hex(value), "abcd");
  EXPECT_EQ(to_hex(rest), "ee");
  const std::vector<u8> zero_length = from_hex("0000");
  EXPECT_FALSE(read_client_dh_public(bytes_of(zero_length), value, rest));
  const std::vector<u8> ec_zero = from_hex("00");
  EXPECT_FALSE(read_client_ec_public(bytes_of(ec_zero), value, rest));
  EXPECT_EQ(to_hex(value), "abcd");
}

}  // namespace
}  // namespace orv::protocol::tls::handshake_codec
