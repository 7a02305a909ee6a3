#include "orv_tls_record_protection.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <string>
#include <vector>

#include "orv_test_support.h"
#include "orv_word_access.h"

namespace orv::protocol::tls::record {
namespace {

using testing_support::bytes_of;
using testing_support::from_hex;
using testing_support::to_hex;

constexpr alert no_alert{};
constexpr alert bad_record_mac{alert::fatal, alert_description::bad_record_mac};
constexpr alert decode_error{alert::fatal, alert_description::decode_error};
constexpr alert internal_error{alert::fatal, alert_description::internal_error};

security_parameters parameters_for(cipher_algorithm cipher, mac_algorithm mac, prf_algorithm prf) {
  security_parameters parameters;
  parameters.suite = {key_exchange_algorithm::rsa, cipher, mac, prf};
  for (i32 i = 0; i < 48; ++i) parameters.master_secret[i] = static_cast<u8>(0x30 + i);
  for (i32 i = 0; i < 32; ++i) {
    parameters.client_random[i] = static_cast<u8>(i);
    parameters.server_random[i] = static_cast<u8>(0xff - i);
  }
  return parameters;
}

// A record as the record layer frames it: header with the plaintext length
// (the wire version: DTLS 1.2 is FE FD), then the plaintext.
array<u8> framed(u8 type, protocol_version wire, const std::vector<u8>& text) {
  array<u8> record;
  record.push_back(type);
  record.push_back(wire.major);
  record.push_back(wire.minor);
  record.append_uint16_be(static_cast<u16>(text.size()));
  record.append(bytes_of(text));
  return record;
}

std::vector<u8> text_of(i32 size, u8 start = 0) {
  std::vector<u8> text(static_cast<std::size_t>(size));
  for (i32 i = 0; i < size; ++i) text[static_cast<std::size_t>(i)] = static_cast<u8>(start + i * 13);
  return text;
}

struct Suite {
  const char* name;
  cipher_algorithm cipher;
  mac_algorithm mac;
};
constexpr Suite suites[] = {
    {"NULL_NULL", cipher_algorithm::null, mac_algorithm::null},
    {"NULL_SHA256", cipher_algorithm::null, mac_algorithm::hmac_sha256},
    {"RC4_MD5", cipher_algorithm::rc4_128, mac_algorithm::hmac_md5},
    {"RC4_SHA", cipher_algorithm::rc4_128, mac_algorithm::hmac_sha1},
    {"3DES_SHA", cipher_algorithm::triple_des_ede_cbc, mac_algorithm::hmac_sha1},
    {"AES128_SHA", cipher_algorithm::aes_128_cbc, mac_algorithm::hmac_sha1},
    {"AES128_SHA256", cipher_algorithm::aes_128_cbc, mac_algorithm::hmac_sha256},
    {"AES256_SHA384", cipher_algorithm::aes_256_cbc, mac_algorithm::hmac_sha384},
    {"AES128_GCM", cipher_algorithm::aes_128_gcm, mac_algorithm::null},
    {"AES256_GCM", cipher_algorithm::aes_256_gcm, mac_algorithm::null},
};

struct Version {
  const char* name;
  client::mode kind;
  protocol_version inside;  // as the engine holds it
  protocol_version wire;
};
constexpr Version versions[] = {
    {"TLS1.0", client::mode::stream, tls_1_0, tls_1_0},
    {"TLS1.2", client::mode::stream, tls_1_2, tls_1_2},
    {"DTLS1.2", client::mode::datagram, tls_1_2, dtls_1_2},
};

// Every cipher and version: client records open at the server and back,
// over several records (chained CBC IVs, RC4 key stream, nonces), of sizes
// around block edges up to the largest record.
TEST(TlsRecordProtection, EveryCipherRoundTripsBothWays) {
  testing_support::for_each_cpu_path([] {
    for (const Suite& suite : suites) {
      for (const Version& version : versions) {
        SCOPED_TRACE(std::string(suite.name) + " " + version.name);
        const prf_algorithm prf = version.inside >= tls_1_2 ? prf_algorithm::sha256 : prf_algorithm::legacy;
        const security_parameters parameters = parameters_for(suite.cipher, suite.mac, prf);
        connection_state client(role::client, version.kind, version.inside, 1, parameters);
        connection_state server(role::server, version.kind, version.inside, 1, parameters);
        for (const i32 size : {0, 1, 15, 16, 31, 32, 1000, 16384}) {
          const std::vector<u8> text = text_of(size, static_cast<u8>(size));
          for (connection_state* sender : {&client, &server}) {
            connection_state* receiver = sender == &client ? &server : &client;
            array<u8> record = framed(23, version.wire, text);
            ASSERT_EQ(sender->protect(record), no_alert);
            const i32 header = version.kind == client::mode::datagram ? 13 : 5;
            EXPECT_EQ(hidden::load_be16(record.data() + header - 2), record.size() - header);
            if (suite.cipher == cipher_algorithm::aes_128_gcm || suite.cipher == cipher_algorithm::aes_256_gcm) {
              EXPECT_EQ(record.size(), header + 8 + size + 16);
            }
            if (suite.cipher != cipher_algorithm::null && size >= 16) {
              EXPECT_EQ(std::search(record.begin(), record.end(), text.begin(), text.begin() + 16), record.end());
            }
            ASSERT_EQ(receiver->unprotect(record), no_alert);
            ASSERT_EQ(record.size(), 5 + size);
            EXPECT_EQ(record[0], 23);
            EXPECT_EQ(hidden::load_be16(record.data() + 3), size);
            EXPECT_EQ(to_hex(record.ref().sub(5)), to_hex(bytes_of(text)));
          }
        }
      }
    }
  });
}

// The key block of RFC 5246 section 6.3 for an independent peer.
std::vector<u8> key_block(const security_parameters& parameters, i32 size) {
  const random_seed seed = parameters.server_client_randoms();
  prf::prf_holder stream(parameters.suite.prf, array_const_ref<u8>(parameters.master_secret, 48),
                         bytes_of("key expansion"), seed.ref());
  std::vector<u8> out(static_cast<std::size_t>(size));
  stream.generate(array_ref<u8>(out.data(), size));
  return out;
}

// TLS 1.2 AES-128-GCM: the record is byte for byte what OpenSSL's EVP seals
// with the client key, salt || explicit nonce 1 and the additional data
// seq || type || version || length; the second record carries nonce 2.
TEST(TlsRecordProtection, GcmRecordsEqualOpenSslSeal) {
  const security_parameters parameters =
      parameters_for(cipher_algorithm::aes_128_gcm, mac_algorithm::null, prf_algorithm::sha256);
  const std::vector<u8> block = key_block(parameters, 40);  // keys 2x16, salts 2x4
  connection_state client(role::client, client::mode::stream, tls_1_2, 1, parameters);
  for (u64 sequence = 0; sequence < 2; ++sequence) {
    const std::vector<u8> text = text_of(300, static_cast<u8>(sequence));
    array<u8> record = framed(23, tls_1_2, text);
    ASSERT_EQ(client.protect(record), no_alert);

    u8 nonce[12];
    std::memcpy(nonce, block.data() + 32, 4);
    hidden::store_be64(nonce + 4, sequence + 1);
    u8 additional[13];
    hidden::store_be64(additional, sequence);
    additional[8] = 23;
    additional[9] = 3;
    additional[10] = 3;
    hidden::store_be16(additional + 11, 300);
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    ASSERT_EQ(EVP_EncryptInit_ex(context, EVP_aes_128_gcm(), nullptr, block.data(), nonce), 1);
    int length = 0;
    ASSERT_EQ(EVP_EncryptUpdate(context, nullptr, &length, additional, 13), 1);
    std::vector<u8> sealed(300 + 16);
    ASSERT_EQ(EVP_EncryptUpdate(context, sealed.data(), &length, text.data(), 300), 1);
    ASSERT_EQ(EVP_EncryptFinal_ex(context, sealed.data() + length, &length), 1);
    ASSERT_EQ(EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, 16, sealed.data() + 300), 1);
    EVP_CIPHER_CTX_free(context);
    const std::string expected =
        "170303" + to_hex(array_const_ref<u8>(record.data() + 3, 2)) +
        to_hex(array_const_ref<u8>(nonce + 4, 8)) + to_hex(bytes_of(sealed));
    EXPECT_EQ(to_hex(record.ref()), expected);
  }
}

// The record MAC of RFC 5246 section 6.2.3.1 as OpenSSL computes it: HMAC
// over sequence || type 23 || version || length || text.
std::vector<u8> openssl_record_mac(const EVP_MD* digest, const u8* key, i32 key_bytes, u64 sequence,
                                   protocol_version version, const std::vector<u8>& text) {
  u8 header[13];
  hidden::store_be64(header, sequence);
  header[8] = 23;
  header[9] = version.major;
  header[10] = version.minor;
  hidden::store_be16(header + 11, static_cast<u16>(text.size()));
  std::vector<u8> input(header, header + 13);
  input.insert(input.end(), text.begin(), text.end());
  u8 mac[64];
  unsigned int length = 0;
  HMAC(digest, key, key_bytes, input.data(), input.size(), mac, &length);
  return std::vector<u8>(mac, mac + length);
}

// MAC-then-encrypt CBC built by OpenSSL (HMAC, TLS padding, AES-CBC) opens
// here, and our records open with OpenSSL: TLS 1.2 with an explicit IV per
// record, TLS 1.0 with the IV chained from the previous record.
TEST(TlsRecordProtection, CbcRecordsInteroperateWithOpenSsl) {
  struct Case {
    protocol_version version;
    mac_algorithm mac;
    const EVP_MD* (*digest)();
    i32 mac_bytes;
  };
  const Case cases[] = {{tls_1_2, mac_algorithm::hmac_sha256, EVP_sha256, 32},
                        {tls_1_0, mac_algorithm::hmac_sha1, EVP_sha1, 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mac_bytes);
    const prf_algorithm prf = c.version >= tls_1_2 ? prf_algorithm::sha256 : prf_algorithm::legacy;
    const security_parameters parameters = parameters_for(cipher_algorithm::aes_128_cbc, c.mac, prf);
    const std::vector<u8> block = key_block(parameters, 2 * c.mac_bytes + 2 * 16 + 2 * 16);
    const u8* client_mac = block.data();
    const u8* client_key = block.data() + 2 * c.mac_bytes;
    const u8* server_key = client_key + 16;
    const u8* client_iv = server_key + 16;
    const u8* server_iv = client_iv + 16;
    const u8* server_mac = block.data() + c.mac_bytes;
    connection_state client(role::client, client::mode::stream, c.version, 1, parameters);
    connection_state server(role::server, client::mode::stream, c.version, 1, parameters);
    const bool explicit_iv = c.version >= tls_1_1;

    // OpenSSL's side: server-to-client records.
    std::vector<u8> chaining(server_iv, server_iv + 16);
    for (u64 sequence = 0; sequence < 2; ++sequence) {
      const std::vector<u8> text = text_of(static_cast<i32>(40 + sequence * 7));
      const std::vector<u8> mac = openssl_record_mac(c.digest(), server_mac, c.mac_bytes, sequence, c.version, text);
      std::vector<u8> plain = text;
      plain.insert(plain.end(), mac.begin(), mac.end());
      const u8 padding = static_cast<u8>(16 - plain.size() % 16);
      plain.insert(plain.end(), padding, static_cast<u8>(padding - 1));
      if (explicit_iv) chaining = text_of(16, static_cast<u8>(0x99 + sequence));
      std::vector<u8> encrypted(plain.size() + 16);
      EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
      EVP_EncryptInit_ex(context, EVP_aes_128_cbc(), nullptr, server_key, chaining.data());
      EVP_CIPHER_CTX_set_padding(context, 0);
      int length = 0;
      EVP_EncryptUpdate(context, encrypted.data(), &length, plain.data(), static_cast<int>(plain.size()));
      EVP_CIPHER_CTX_free(context);
      encrypted.resize(plain.size());
      array<u8> record;
      record.push_back(23);
      record.push_back(c.version.major);
      record.push_back(c.version.minor);
      record.append_uint16_be(static_cast<u16>(encrypted.size() + (explicit_iv ? 16 : 0)));
      if (explicit_iv) record.append(bytes_of(chaining));
      record.append(bytes_of(encrypted));
      chaining.assign(encrypted.end() - 16, encrypted.end());
      ASSERT_EQ(client.unprotect(record), no_alert);
      EXPECT_EQ(to_hex(record.ref().sub(5)), to_hex(bytes_of(text)));
    }

    // Ours: client-to-server records, opened by OpenSSL.
    chaining.assign(client_iv, client_iv + 16);
    for (u64 sequence = 0; sequence < 2; ++sequence) {
      const std::vector<u8> text = text_of(static_cast<i32>(32 + sequence));
      array<u8> record = framed(23, c.version, text);
      ASSERT_EQ(client.protect(record), no_alert);
      std::vector<u8> body(record.begin() + 5, record.end());
      if (explicit_iv) {
        chaining.assign(body.begin(), body.begin() + 16);
        body.erase(body.begin(), body.begin() + 16);
      }
      std::vector<u8> plain(body.size() + 16);
      EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
      EVP_DecryptInit_ex(context, EVP_aes_128_cbc(), nullptr, client_key, chaining.data());
      EVP_CIPHER_CTX_set_padding(context, 0);
      int length = 0;
      EVP_DecryptUpdate(context, plain.data(), &length, body.data(), static_cast<int>(body.size()));
      EVP_CIPHER_CTX_free(context);
      plain.resize(body.size());
      chaining.assign(body.end() - 16, body.end());
      const u8 padding = plain.back();
      ASSERT_EQ(plain.size() % 16, 0u);
      for (i32 i = 0; i <= padding; ++i) EXPECT_EQ(plain[plain.size() - 1 - static_cast<std::size_t>(i)], padding);
      const std::size_t text_size = plain.size() - padding - 1 - static_cast<std::size_t>(c.mac_bytes);
      ASSERT_EQ(text_size, text.size());
      EXPECT_EQ(0, std::memcmp(plain.data(), text.data(), text.size()));
      const std::vector<u8> mac = openssl_record_mac(c.digest(), client_mac, c.mac_bytes, sequence, c.version, text);
      EXPECT_EQ(to_hex(bytes_of(mac)), to_hex(array_const_ref<u8>(plain.data() + text_size, c.mac_bytes)));
    }
  }
}

// The edge of the padding rules: a 32-byte plaintext and MAC under TLS 1.0
// takes a whole block of padding (sixteen bytes of 15).
TEST(TlsRecordProtection, FullBlockOfPaddingWhenTheDataFillsBlocks) {
  const security_parameters parameters =
      parameters_for(cipher_algorithm::aes_128_cbc, mac_algorithm::hmac_sha1, prf_algorithm::legacy);
  connection_state client(role::client, client::mode::stream, tls_1_0, 1, parameters);
  array<u8> record = framed(23, tls_1_0, text_of(12));  // 12 + 20 = 32
  ASSERT_EQ(client.protect(record), no_alert);
  EXPECT_EQ(record.size(), 5 + 48);
}

// Every way a CBC record can be wrong after decryption gives the one alert
// bad_record_mac; only the public sizes give decode_error.
TEST(TlsRecordProtection, CbcFailuresAreOneAlert) {
  const security_parameters parameters =
      parameters_for(cipher_algorithm::aes_128_cbc, mac_algorithm::hmac_sha256, prf_algorithm::sha256);
  const std::vector<u8> block = key_block(parameters, 2 * 32 + 2 * 16);
  const u8* client_key = block.data() + 64;
  const u8* client_mac = block.data();

  // Builds a TLS 1.2 record from client to server out of any plaintext
  // (MAC and padding included), encrypted with the client key.
  auto raw_record = [&](const std::vector<u8>& plain) {
    const std::vector<u8> iv = text_of(16, 7);
    std::vector<u8> encrypted(plain.size() + 16);
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(context, EVP_aes_128_cbc(), nullptr, client_key, iv.data());
    EVP_CIPHER_CTX_set_padding(context, 0);
    int length = 0;
    EVP_EncryptUpdate(context, encrypted.data(), &length, plain.data(), static_cast<int>(plain.size()));
    EVP_CIPHER_CTX_free(context);
    encrypted.resize(plain.size());
    array<u8> record;
    record.push_back(23);
    record.push_back(3);
    record.push_back(3);
    record.append_uint16_be(static_cast<u16>(16 + encrypted.size()));
    record.append(bytes_of(iv));
    record.append(bytes_of(encrypted));
    return record;
  };
  auto with_mac = [&](std::vector<u8> text) {
    const std::vector<u8> mac = openssl_record_mac(EVP_sha256(), client_mac, 32, 0, tls_1_2, text);
    text.insert(text.end(), mac.begin(), mac.end());
    return text;
  };

  struct Case {
    const char* name;
    std::vector<u8> plain;
    alert expected;
  };
  std::vector<u8> good = with_mac(text_of(10));
  good.insert(good.end(), 6, 5);  // 42 + 6 = 48
  std::vector<u8> bad_padding_byte = good;
  bad_padding_byte[good.size() - 3] = 4;
  std::vector<u8> longer_than_record = with_mac(text_of(15));
  longer_than_record.push_back(200);  // 48 bytes, claims 200 bytes of padding
  std::vector<u8> bad_mac = good;
  bad_mac[3] ^= 1;
  std::vector<u8> padding_into_mac = with_mac(text_of(10));
  padding_into_mac.insert(padding_into_mac.end(), 6, 40);  // padding 40 would reach into the MAC
  std::vector<u8> big_padding = with_mac(text_of(7));
  big_padding.insert(big_padding.end(), 89, 88);  // 39 + 89 = 128: a long valid padding
  const Case cases[] = {
      {"good", good, no_alert},
      {"padding byte differs", bad_padding_byte, bad_record_mac},
      {"padding longer than the record", longer_than_record, bad_record_mac},
      {"MAC differs", bad_mac, bad_record_mac},
      {"padding reaches into the MAC", padding_into_mac, bad_record_mac},
      {"long valid padding", big_padding, no_alert},
      {"shorter than MAC and padding byte", std::vector<u8>(32, 0), bad_record_mac},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    connection_state server(role::server, client::mode::stream, tls_1_2, 1, parameters);
    array<u8> record = raw_record(c.plain);
    EXPECT_EQ(server.unprotect(record), c.expected);
    if (c.expected == no_alert) {
      EXPECT_EQ(record.size(), 5 + static_cast<i32>(c.plain.size()) - 32 - 1 - c.plain.back());
    } else {
      EXPECT_TRUE(record.empty());
    }
    // After any failure the read sequence has still advanced (TLS).
    EXPECT_EQ(server.read_sequence(), 1u);
  }

  // Public sizes: not a whole number of blocks, no room for the IV, a length
  // field one off.
  connection_state server(role::server, client::mode::stream, tls_1_2, 1, parameters);
  array<u8> record = raw_record(good);
  record.resize(record.size() - 1);
  hidden::store_be16(record.data() + 3, static_cast<u16>(record.size() - 5));
  EXPECT_EQ(server.unprotect(record), decode_error);
  array<u8> short_record = framed(23, tls_1_2, text_of(8));
  EXPECT_EQ(server.unprotect(short_record), decode_error);
  array<u8> off_by_one = raw_record(good);
  off_by_one.push_back(0);
  EXPECT_EQ(server.unprotect(off_by_one), decode_error);
  // The decryptor's size errors count a record; a header length that
  // disagrees with the bytes does not.
  EXPECT_EQ(server.read_sequence(), 2u);
}

TEST(TlsRecordProtection, GcmFailures) {
  const security_parameters parameters =
      parameters_for(cipher_algorithm::aes_128_gcm, mac_algorithm::null, prf_algorithm::sha256);
  connection_state client(role::client, client::mode::stream, tls_1_2, 1, parameters);
  connection_state server(role::server, client::mode::stream, tls_1_2, 1, parameters);
  array<u8> record = framed(23, tls_1_2, text_of(20));
  ASSERT_EQ(client.protect(record), no_alert);
  EXPECT_EQ(to_hex(record.ref().sub(5, 8)), "0000000000000001");
  array<u8> flipped = record;
  flipped[flipped.size() - 1] ^= 1;
  EXPECT_EQ(server.unprotect(flipped), bad_record_mac);
  // The sequence moved on: the genuine record no longer matches its
  // additional data either.
  EXPECT_EQ(server.unprotect(record), bad_record_mac);

  array<u8> too_short = framed(23, tls_1_2, text_of(7));
  EXPECT_EQ(server.unprotect(too_short), decode_error);
  array<u8> no_tag = framed(23, tls_1_2, text_of(8 + 15));
  EXPECT_EQ(server.unprotect(no_tag), decode_error);
}

// RFC 5246 section 6.1: sequence numbers never wrap; the connection must be
// renegotiated or ended, so the last number is used once and then every
// record fails.
TEST(TlsRecordProtection, SequenceExhaustionEndsTheState) {
  const security_parameters parameters =
      parameters_for(cipher_algorithm::aes_128_gcm, mac_algorithm::null, prf_algorithm::sha256);
  {
    connection_state tls(role::client, client::mode::stream, tls_1_2, 1, parameters);
    tls.set_sequences_for_testing(~u64{0}, 0);
    array<u8> last = framed(23, tls_1_2, text_of(3));
    EXPECT_EQ(tls.protect(last), no_alert);
    array<u8> after = framed(23, tls_1_2, text_of(3));
    EXPECT_EQ(tls.protect(after), internal_error);
    EXPECT_TRUE(after.empty());
  }
  {
    connection_state dtls(role::client, client::mode::datagram, tls_1_2, 3, parameters);
    dtls.set_sequences_for_testing((u64{3} << 48) | ((u64{1} << 48) - 1), u64{3} << 48);
    array<u8> last = framed(23, dtls_1_2, text_of(3));
    EXPECT_EQ(dtls.protect(last), no_alert);
    EXPECT_EQ(to_hex(last.ref().sub(3, 8)), "0003ffffffffffff");
    array<u8> after = framed(23, dtls_1_2, text_of(3));
    EXPECT_EQ(dtls.protect(after), internal_error);
  }
  {
    connection_state client(role::client, client::mode::stream, tls_1_2, 1, parameters);
    connection_state server(role::server, client::mode::stream, tls_1_2, 1, parameters);
    client.set_sequences_for_testing(~u64{0}, 0);
    server.set_sequences_for_testing(0, ~u64{0});
    array<u8> record = framed(23, tls_1_2, text_of(3));
    ASSERT_EQ(client.protect(record), no_alert);
    EXPECT_EQ(server.unprotect(record), no_alert);
    array<u8> next = framed(23, tls_1_2, text_of(3));
    EXPECT_EQ(server.unprotect(next), internal_error);
  }
}

// RFC 6347 section 4.1.2.6: a 64-record window; duplicates and records left
// of it are dropped; a forged record moves neither the window nor the read
// sequence.
TEST(TlsRecordProtection, DtlsReplayWindow) {
  const security_parameters parameters =
      parameters_for(cipher_algorithm::aes_128_cbc, mac_algorithm::hmac_sha1, prf_algorithm::sha256);
  connection_state client(role::client, client::mode::datagram, tls_1_2, 1, parameters);
  connection_state server(role::server, client::mode::datagram, tls_1_2, 1, parameters);
  std::vector<array<u8>> sent;
  for (i32 i = 0; i < 100; ++i) {
    array<u8> record = framed(23, dtls_1_2, text_of(5, static_cast<u8>(i)));
    ASSERT_EQ(client.protect(record), no_alert);
    sent.push_back(std::move(record));
  }
  EXPECT_EQ(to_hex(sent[0].ref().sub(3, 8)), "0001000000000000");
  EXPECT_EQ(to_hex(sent[1].ref().sub(3, 8)), "0001000000000001");
  auto deliver = [&](i32 index) {
    array<u8> copy = sent[static_cast<std::size_t>(index)];
    return server.unprotect(copy);
  };
  EXPECT_EQ(deliver(5), no_alert);
  EXPECT_EQ(deliver(2), no_alert);  // older, inside the window: accepted
  EXPECT_EQ(deliver(5), bad_record_mac);
  EXPECT_EQ(deliver(2), bad_record_mac);
  EXPECT_EQ(deliver(90), no_alert);
  EXPECT_EQ(deliver(27), no_alert);  // 63 behind: the window's last place
  EXPECT_EQ(deliver(27), bad_record_mac);
  EXPECT_EQ(deliver(26), bad_record_mac);  // left of the window
  // A forged copy of record 95 fails its MAC and leaves 95 acceptable.
  array<u8> forged = sent[95];
  forged[forged.size() - 1] ^= 1;
  EXPECT_EQ(server.unprotect(forged), bad_record_mac);
  EXPECT_EQ(server.read_sequence(), (u64{1} << 48) | 27);
  EXPECT_EQ(deliver(95), no_alert);
  // A record of another epoch is refused before anything else.
  array<u8> other_epoch = sent[96];
  other_epoch[4] = 2;
  EXPECT_EQ(server.unprotect(other_epoch), internal_error);
}

TEST(TlsRecordProtection, UnknownCipherThrows) {
  const security_parameters parameters =
      parameters_for(static_cast<cipher_algorithm>(8), mac_algorithm::null, prf_algorithm::sha256);
  EXPECT_EQ(testing_support::failure_message([&] {
              connection_state state(role::client, client::mode::stream, tls_1_2, 0, parameters);
            }),
            "Unsupported TLS cipher algorithm");
}

}  // namespace
}  // namespace orv::protocol::tls::record
