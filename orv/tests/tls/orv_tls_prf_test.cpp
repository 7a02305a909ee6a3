#include "orv_tls_prf.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orv_tls_mac.h"
#include "orv_tls_security_parameters.h"
#include "orv_tls_transcript.h"
#include "orv_test_support.h"

namespace orv::protocol::tls {
namespace {

using testing_support::bytes_of;
using testing_support::from_hex;
using testing_support::to_hex;

std::vector<u8> read_stream(prf::prf_holder& stream, i32 count) {
  std::vector<u8> out(static_cast<std::size_t>(count));
  stream.generate(array_ref<u8>(out.data(), count));
  return out;
}

// The published TLS 1.2 PRF vector (P_SHA256, label "test label").
TEST(TlsPrf, Sha256MatchesPublishedVector) {
  const std::vector<u8> secret = from_hex("9bbe436ba940f017b17652849a71db35");
  const std::vector<u8> seed = from_hex("a0ba9f936cda311827a6f796ffd5198c");
  prf::prf_holder stream(prf_algorithm::sha256, bytes_of(secret), bytes_of("test label"), bytes_of(seed));
  EXPECT_EQ(to_hex(bytes_of(read_stream(stream, 100))),
            "e3f229ba727be17b8d122620557cd453c2aab21d07c3d495329b52d4e61edb5a6b301791e90d35c9c9a46b4e14baf9af0fa0"
            "22f7077def17abfd3797c0564bab4fbc91666e9def9b97fce34f796789baa48082d122ee42c5a72e5a5110fff70187347b66");
}

// Every PRF, odd and even secret lengths, against OpenSSL's TLS1-PRF.
TEST(TlsPrf, MatchesOpenSslKdf) {
  ORV_REQUIRE_TOOL("openssl");
  struct Case {
    prf_algorithm algorithm;
    const char* digest;
    i32 secret_bytes;
    i32 output_bytes;
  };
  const Case cases[] = {
      {prf_algorithm::legacy, "MD5-SHA1", 48, 104}, {prf_algorithm::legacy, "MD5-SHA1", 47, 33},
      {prf_algorithm::legacy, "MD5-SHA1", 1, 21},   {prf_algorithm::sha256, "SHA256", 48, 33},
      {prf_algorithm::sha256, "SHA256", 100, 128},  {prf_algorithm::sha384, "SHA384", 48, 97},
      {prf_algorithm::sha384, "SHA384", 200, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.digest) + " secret " + std::to_string(c.secret_bytes));
    std::vector<u8> secret(static_cast<std::size_t>(c.secret_bytes));
    for (i32 i = 0; i < c.secret_bytes; ++i) secret[static_cast<std::size_t>(i)] = static_cast<u8>(i * 7 + 3);
    const std::vector<u8> seed = from_hex("00112233445566778899aabbccddeeff0102030405060708");
    const std::string label = "key expansion";
    const auto result = testing_support::run_command(
        "openssl kdf -keylen " + std::to_string(c.output_bytes) + " -kdfopt digest:" + c.digest +
        " -kdfopt hexsecret:" + to_hex(bytes_of(secret)) + " -kdfopt hexseed:" +
        to_hex(bytes_of(std::string_view(label))) + to_hex(bytes_of(seed)) + " TLS1-PRF");
    ASSERT_EQ(result.exit_code, 0) << result.output;
    prf::prf_holder stream(c.algorithm, bytes_of(secret), bytes_of(std::string_view(label)), bytes_of(seed));
    EXPECT_EQ(to_hex(bytes_of(read_stream(stream, c.output_bytes))), to_hex(bytes_of(from_hex(result.output))));
  }
}

TEST(TlsPrf, PiecesReadTheSameStream) {
  const std::vector<u8> secret = from_hex("0102030405");
  for (const prf_algorithm algorithm : {prf_algorithm::legacy, prf_algorithm::sha256, prf_algorithm::sha384}) {
    prf::prf_holder whole(algorithm, bytes_of(secret), bytes_of("l"), bytes_of("s"));
    prf::prf_holder pieces(algorithm, bytes_of(secret), bytes_of("l"), bytes_of("s"));
    const std::vector<u8> all = read_stream(whole, 100);
    std::vector<u8> joined = read_stream(pieces, 12);
    for (const i32 n : {20, 1, 67}) {
      const std::vector<u8> part = read_stream(pieces, n);
      joined.insert(joined.end(), part.begin(), part.end());
    }
    EXPECT_EQ(joined, all);
  }
}

TEST(TlsPrf, ContextListAddsItsLengthOnlyWhenGiven) {
  const std::vector<u8> secret = from_hex("aabbcc");
  const array_const_ref<u8> empty_piece;
  const array_const_ref<u8> one_empty[] = {empty_piece};
  prf::prf_holder without(prf_algorithm::sha256, bytes_of(secret), bytes_of("l"), bytes_of("s"));
  prf::prf_holder with_empty(prf_algorithm::sha256, bytes_of(secret), bytes_of("l"), bytes_of("s"),
                             array_const_ref<array_const_ref<u8>>(one_empty, 1));
  // One empty piece is the seed "s" followed by 00 00.
  const std::string seed_with_length = std::string("s") + std::string(2, '\0');
  prf::prf_holder spelled(prf_algorithm::sha256, bytes_of(secret), bytes_of("l"),
                          bytes_of(std::string_view(seed_with_length)));
  const std::vector<u8> a = read_stream(without, 32);
  const std::vector<u8> b = read_stream(with_empty, 32);
  EXPECT_NE(a, b);
  EXPECT_EQ(b, read_stream(spelled, 32));
}

TEST(TlsPrf, VerifyReadsEveryExpectedByte) {
  const std::vector<u8> secret = from_hex("aabbcc");
  prf::prf_holder reference(prf_algorithm::sha256, bytes_of(secret), bytes_of("l"), bytes_of("s"));
  const std::vector<u8> stream_bytes = read_stream(reference, 24);

  prf::prf_holder stream(prf_algorithm::sha256, bytes_of(secret), bytes_of("l"), bytes_of("s"));
  EXPECT_TRUE(stream.verify(array_const_ref<u8>()));
  std::vector<u8> wrong(stream_bytes.begin(), stream_bytes.begin() + 12);
  wrong[0] ^= 1;
  // A difference in the first byte still consumes all twelve (constant time).
  EXPECT_FALSE(stream.verify(bytes_of(wrong)));
  EXPECT_TRUE(stream.verify(array_const_ref<u8>(stream_bytes.data() + 12, 12)));
}

TEST(TlsPrf, UnknownCodesThrowBeforeReadingKeys) {
  const std::vector<u8> secret = from_hex("00");
  for (const u32 code : {0u, 4u}) {
    EXPECT_EQ(testing_support::failure_message([&] {
                prf::prf_holder stream(static_cast<prf_algorithm>(code), bytes_of(secret), bytes_of("l"),
                                       bytes_of("s"));
              }),
              "Unsupported TLS PRF algorithm");
    EXPECT_EQ(testing_support::failure_message(
                  [&] { finished_hash_computer::computer_holder digest(static_cast<prf_algorithm>(code)); }),
              "Unsupported TLS PRF algorithm");
  }
  for (const u32 code : {0u, 6u}) {
    prf::prf_holder stream(prf_algorithm::sha256, bytes_of(secret), bytes_of("l"), bytes_of("s"));
    mac::computer_holder mac;
    EXPECT_EQ(testing_support::failure_message([&] { mac.make(static_cast<mac_algorithm>(code), stream); }),
              "Unsupported TLS MAC algorithm");
    // Nothing was read: the stream still starts where a fresh one does.
    prf::prf_holder fresh(prf_algorithm::sha256, bytes_of(secret), bytes_of("l"), bytes_of("s"));
    EXPECT_EQ(read_stream(stream, 8), read_stream(fresh, 8));
  }
}

// HMAC record MACs: the Wycheproof HMAC files run through the record MAC
// computers in the companion record test; here the reuse rules.
TEST(TlsMac, FinishRearmsForTheNextMessage) {
  const std::vector<u8> key(48, 0x0b);
  mac::computer_holder mac;
  mac.make_with_key(mac_algorithm::hmac_sha384, bytes_of(key));
  EXPECT_EQ(mac.size(), 48);
  EXPECT_EQ(mac.block_bytes(), 128);
  mac.put(bytes_of("first"));
  mac.finish();
  mac.put(bytes_of("Hi There"));
  mac.finish();
  const std::string second = to_hex(mac.result());
  mac::computer_holder fresh;
  fresh.make_with_key(mac_algorithm::hmac_sha384, bytes_of(key));
  fresh.put(bytes_of("Hi There"));
  fresh.finish();
  EXPECT_EQ(second, to_hex(fresh.result()));
  mac.put(bytes_of("dropped"));
  mac.restart();
  mac.put(bytes_of("Hi There"));
  mac.finish();
  EXPECT_EQ(second, to_hex(mac.result()));

  mac::computer_holder null_mac;
  null_mac.put(bytes_of("x"));
  null_mac.finish();
  EXPECT_TRUE(null_mac.result().empty());
}

security_parameters parameters_with(prf_algorithm algorithm) {
  security_parameters parameters;
  parameters.suite.prf = algorithm;
  for (i32 i = 0; i < 48; ++i) parameters.master_secret[i] = static_cast<u8>(i);
  for (i32 i = 0; i < 32; ++i) {
    parameters.client_random[i] = static_cast<u8>(0xc0 + i);
    parameters.server_random[i] = static_cast<u8>(0x50 + i);
  }
  return parameters;
}

handshake::transcript two_messages(client::mode kind) {
  handshake::transcript messages(kind);
  client::flight_record hello;
  hello.message_sequence = 0;
  hello.content_type = 22;
  hello.fragment.assign(bytes_of(from_hex("0100000301 0203")));
  messages.add(hello);
  client::flight_record done;
  done.message_sequence = 1;
  done.content_type = 22;
  done.fragment.assign(bytes_of(from_hex("0e000000")));
  messages.add(done);
  return messages;
}

// Finished = PRF(master, label, Hash(messages)) with the hash of the PRF:
// MD5||SHA-1 (36 bytes) for the legacy PRF, SHA-256 or SHA-384 otherwise;
// DTLS hashes each message with its unfragmented 12-byte header.
TEST(TlsFinished, ComputesAndChecksAgainstAnIndependentDerivation) {
  struct Case {
    prf_algorithm algorithm;
    client::mode kind;
    const char* hashed;  // the transcript in its hashing form
  };
  const Case cases[] = {
      {prf_algorithm::legacy, client::mode::stream, "01000003010203 0e000000"},
      {prf_algorithm::sha256, client::mode::stream, "01000003010203 0e000000"},
      {prf_algorithm::sha384, client::mode::datagram, "010000030000000000000003 010203 0e0000000001000000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.algorithm));
    const security_parameters parameters = parameters_with(c.algorithm);
    const handshake::transcript messages = two_messages(c.kind);
    u8 verify_data[12];
    compute_client_finished(messages, parameters, array_ref<u8>(verify_data, 12));

    const std::vector<u8> hashed = from_hex(c.hashed);
    std::string digest;
    if (c.algorithm == prf_algorithm::legacy) {
      digest = testing_support::digest_hex<hash::md5::computer_optimized>(bytes_of(hashed)) +
               testing_support::digest_hex<hash::sha1::computer_optimized>(bytes_of(hashed));
      EXPECT_EQ(digest.size(), 72u);
    } else if (c.algorithm == prf_algorithm::sha256) {
      digest = testing_support::digest_hex<hash::sha256::computer_optimized>(bytes_of(hashed));
    } else {
      digest = testing_support::digest_hex<hash::sha384::computer_optimized>(bytes_of(hashed));
    }
    const std::vector<u8> seed = from_hex(digest);
    prf::prf_holder expected(c.algorithm, array_const_ref<u8>(parameters.master_secret, 48),
                             bytes_of("client finished"), bytes_of(seed));
    EXPECT_EQ(to_hex(array_const_ref<u8>(verify_data, 12)), to_hex(bytes_of(read_stream(expected, 12))));

    EXPECT_TRUE(check_client_finished(messages, parameters, array_const_ref<u8>(verify_data, 12)));
    EXPECT_FALSE(check_server_finished(messages, parameters, array_const_ref<u8>(verify_data, 12)));
    verify_data[11] ^= 0x80;
    EXPECT_FALSE(check_client_finished(messages, parameters, array_const_ref<u8>(verify_data, 12)));
  }
}

TEST(TlsExporter, FillsRangesFromOneStreamOverClientThenServerRandom) {
  const security_parameters parameters = parameters_with(prf_algorithm::sha256);
  keying_material_exporter exporter(parameters);
  u8 first[30];
  u8 second[30];
  const array_ref<u8> ranges[] = {array_ref<u8>(first, 30), array_ref<u8>(second, 30)};
  exporter.export_keying_material(array_const_ref<array_ref<u8>>(ranges, 2), bytes_of("EXTRACTOR-dtls_srtp"));
  const random_seed seed = parameters.client_server_randoms();
  prf::prf_holder expected(prf_algorithm::sha256, array_const_ref<u8>(parameters.master_secret, 48),
                           bytes_of("EXTRACTOR-dtls_srtp"), seed.ref());
  const std::vector<u8> stream_bytes = read_stream(expected, 60);
  EXPECT_EQ(to_hex(array_const_ref<u8>(first, 30)), to_hex(array_const_ref<u8>(stream_bytes.data(), 30)));
  EXPECT_EQ(to_hex(array_const_ref<u8>(second, 30)), to_hex(array_const_ref<u8>(stream_bytes.data() + 30, 30)));
}

}  // namespace
}  // namespace orv::protocol::tls
