// TLS 1.2 record protection of one full 16 KiB record per iteration:
// sealing (MAC-then-encrypt or AEAD, header, explicit IV or nonce) and
// sealing then opening (checks included), for AES-128-GCM, AES-256-GCM and
// AES-128-CBC with HMAC-SHA256.
// peer: OpenSSL 3 EVP doing the same work per record (EVP_aes_*_gcm with the
// 13 bytes of additional data; HMAC-SHA256 (EVP_MAC) over sequence, header and text,
// then EVP_aes_128_cbc over text, MAC and padding; the reverse to open), in
// the same program.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>

#include <cstring>
#include <vector>

#include "orv_tls_record_protection.h"
#include "orv_word_access.h"

namespace {

using namespace orv;
using namespace orv::protocol::tls;

constexpr i32 record_bytes = 16384;

security_parameters parameters_for(cipher_algorithm cipher, mac_algorithm mac) {
  security_parameters parameters;
  parameters.suite = {key_exchange_algorithm::ecdhe_rsa, cipher, mac, prf_algorithm::sha256};
  for (i32 i = 0; i < 48; ++i) parameters.master_secret[i] = static_cast<u8>(i * 3);
  return parameters;
}

void frame(array<u8>& record, const std::vector<u8>& text) {
  record.resize(5 + record_bytes);
  record[0] = 23;
  record[1] = 3;
  record[2] = 3;
  hidden::store_be16(record.data() + 3, record_bytes);
  std::memcpy(record.data() + 5, text.data(), record_bytes);
}

void ours(benchmark::State& state, cipher_algorithm cipher, mac_algorithm mac, bool open) {
  const security_parameters parameters = parameters_for(cipher, mac);
  record::connection_state client(record::role::client, client::mode::stream, tls_1_2, 1, parameters);
  record::connection_state server(record::role::server, client::mode::stream, tls_1_2, 1, parameters);
  const std::vector<u8> text(record_bytes, 0x5a);
  array<u8> record;
  record.reserve(5 + record_bytes + 16 + 48 + 256);
  bool ok = true;
  for (auto _ : state) {
    frame(record, text);
    ok &= client.protect(record).is_none();
    if (open) ok &= server.unprotect(record).is_none() && record.size() == 5 + record_bytes;
    benchmark::DoNotOptimize(record.data());
  }
  if (!ok) state.SkipWithError("a record failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * record_bytes);
}

// The peer: the same record work with EVP.
struct evp_gcm {
  EVP_CIPHER_CTX* seal = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* open = EVP_CIPHER_CTX_new();
  explicit evp_gcm(const EVP_CIPHER* cipher, const u8* key) {
    EVP_EncryptInit_ex(seal, cipher, nullptr, key, nullptr);
    EVP_DecryptInit_ex(open, cipher, nullptr, key, nullptr);
  }
  ~evp_gcm() {
    EVP_CIPHER_CTX_free(seal);
    EVP_CIPHER_CTX_free(open);
  }
};

void peer_gcm(benchmark::State& state, const EVP_CIPHER* cipher, bool open) {
  u8 key[32];
  for (i32 i = 0; i < 32; ++i) key[i] = static_cast<u8>(i);
  evp_gcm context(cipher, key);
  const std::vector<u8> text(record_bytes, 0x5a);
  std::vector<u8> record(5 + 8 + record_bytes + 16);
  std::vector<u8> plain(record_bytes);
  u8 nonce[12] = {1, 2, 3, 4};
  u64 sequence = 0;
  bool ok = true;
  for (auto _ : state) {
    hidden::store_be64(nonce + 4, sequence + 1);
    u8 additional[13];
    hidden::store_be64(additional, sequence);
    additional[8] = 23;
    additional[9] = 3;
    additional[10] = 3;
    hidden::store_be16(additional + 11, record_bytes);
    record[0] = 23;
    record[1] = 3;
    record[2] = 3;
    hidden::store_be16(record.data() + 3, 8 + record_bytes + 16);
    std::memcpy(record.data() + 5, nonce + 4, 8);
    int length = 0;
    EVP_EncryptInit_ex(context.seal, nullptr, nullptr, nullptr, nonce);
    EVP_EncryptUpdate(context.seal, nullptr, &length, additional, 13);
    EVP_EncryptUpdate(context.seal, record.data() + 13, &length, text.data(), record_bytes);
    EVP_EncryptFinal_ex(context.seal, record.data() + 13 + length, &length);
    EVP_CIPHER_CTX_ctrl(context.seal, EVP_CTRL_GCM_GET_TAG, 16, record.data() + 13 + record_bytes);
    if (open) {
      EVP_DecryptInit_ex(context.open, nullptr, nullptr, nullptr, nonce);
      EVP_DecryptUpdate(context.open, nullptr, &length, additional, 13);
      EVP_DecryptUpdate(context.open, plain.data(), &length, record.data() + 13, record_bytes);
      EVP_CIPHER_CTX_ctrl(context.open, EVP_CTRL_GCM_SET_TAG, 16, record.data() + 13 + record_bytes);
      ok &= EVP_DecryptFinal_ex(context.open, plain.data() + length, &length) == 1;
    }
    ++sequence;
    benchmark::DoNotOptimize(record.data());
  }
  if (!ok) state.SkipWithError("a record failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * record_bytes);
}

void peer_cbc_sha256(benchmark::State& state, bool open) {
  u8 key[16];
  u8 mac_key[32];
  for (i32 i = 0; i < 16; ++i) key[i] = static_cast<u8>(i);
  for (i32 i = 0; i < 32; ++i) mac_key[i] = static_cast<u8>(0x40 + i);
  EVP_CIPHER_CTX* seal = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* opening = EVP_CIPHER_CTX_new();
  EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* mac = EVP_MAC_CTX_new(hmac);
  char digest_name[] = "SHA256";
  const OSSL_PARAM parameters[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                                   OSSL_PARAM_construct_end()};
  EVP_MAC_init(mac, mac_key, 32, parameters);
  std::size_t mac_length = 0;
  const std::vector<u8> text(record_bytes, 0x5a);
  // text, 32 MAC bytes, 16 padding bytes (16 - 16416 % 16 = 16).
  const i32 covered = record_bytes + 32 + 16;
  std::vector<u8> plain(covered);
  std::vector<u8> record(5 + 16 + covered);
  std::vector<u8> decrypted(covered + 16);
  u64 sequence = 0;
  bool ok = true;
  for (auto _ : state) {
    u8 header[13];
    hidden::store_be64(header, sequence);
    header[8] = 23;
    header[9] = 3;
    header[10] = 3;
    hidden::store_be16(header + 11, record_bytes);
    std::memcpy(plain.data(), text.data(), record_bytes);
    EVP_MAC_init(mac, nullptr, 0, nullptr);
    EVP_MAC_update(mac, header, 13);
    EVP_MAC_update(mac, plain.data(), record_bytes);
    EVP_MAC_final(mac, plain.data() + record_bytes, &mac_length, 32);
    std::memset(plain.data() + record_bytes + 32, 15, 16);
    u8 iv[16];
    hidden::store_be64(iv, sequence);
    hidden::store_be64(iv + 8, ~sequence);
    std::memcpy(record.data() + 5, iv, 16);
    int length = 0;
    EVP_EncryptInit_ex(seal, EVP_aes_128_cbc(), nullptr, key, iv);
    EVP_CIPHER_CTX_set_padding(seal, 0);
    EVP_EncryptUpdate(seal, record.data() + 21, &length, plain.data(), covered);
    if (open) {
      EVP_DecryptInit_ex(opening, EVP_aes_128_cbc(), nullptr, key, record.data() + 5);
      EVP_CIPHER_CTX_set_padding(opening, 0);
      EVP_DecryptUpdate(opening, decrypted.data(), &length, record.data() + 21, covered);
      const i32 padding = decrypted[static_cast<std::size_t>(covered - 1)];
      const i32 text_length = covered - padding - 1 - 32;
      hidden::store_be16(header + 11, static_cast<u16>(text_length));
      u8 expected[32];
      EVP_MAC_init(mac, nullptr, 0, nullptr);
      EVP_MAC_update(mac, header, 13);
      EVP_MAC_update(mac, decrypted.data(), static_cast<std::size_t>(text_length));
      EVP_MAC_final(mac, expected, &mac_length, 32);
      ok &= CRYPTO_memcmp(expected, decrypted.data() + text_length, 32) == 0;
    }
    ++sequence;
    benchmark::DoNotOptimize(record.data());
  }
  EVP_CIPHER_CTX_free(seal);
  EVP_CIPHER_CTX_free(opening);
  EVP_MAC_CTX_free(mac);
  EVP_MAC_free(hmac);
  if (!ok) state.SkipWithError("a record failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * record_bytes);
}

void BM_TlsRecordSeal_Aes128Gcm(benchmark::State& s) { ours(s, cipher_algorithm::aes_128_gcm, mac_algorithm::null, false); }
void BM_TlsRecordSealOpen_Aes128Gcm(benchmark::State& s) { ours(s, cipher_algorithm::aes_128_gcm, mac_algorithm::null, true); }
void BM_TlsRecordSeal_Aes256Gcm(benchmark::State& s) { ours(s, cipher_algorithm::aes_256_gcm, mac_algorithm::null, false); }
void BM_TlsRecordSealOpen_Aes256Gcm(benchmark::State& s) { ours(s, cipher_algorithm::aes_256_gcm, mac_algorithm::null, true); }
void BM_TlsRecordSeal_Aes128CbcSha256(benchmark::State& s) { ours(s, cipher_algorithm::aes_128_cbc, mac_algorithm::hmac_sha256, false); }
void BM_TlsRecordSealOpen_Aes128CbcSha256(benchmark::State& s) { ours(s, cipher_algorithm::aes_128_cbc, mac_algorithm::hmac_sha256, true); }
void BM_TlsRecordSeal_Aes128Gcm_OpenSsl(benchmark::State& s) { peer_gcm(s, EVP_aes_128_gcm(), false); }
void BM_TlsRecordSealOpen_Aes128Gcm_OpenSsl(benchmark::State& s) { peer_gcm(s, EVP_aes_128_gcm(), true); }
void BM_TlsRecordSeal_Aes256Gcm_OpenSsl(benchmark::State& s) { peer_gcm(s, EVP_aes_256_gcm(), false); }
void BM_TlsRecordSealOpen_Aes256Gcm_OpenSsl(benchmark::State& s) { peer_gcm(s, EVP_aes_256_gcm(), true); }
void BM_TlsRecordSeal_Aes128CbcSha256_OpenSsl(benchmark::State& s) { peer_cbc_sha256(s, false); }
void BM_TlsRecordSealOpen_Aes128CbcSha256_OpenSsl(benchmark::State& s) { peer_cbc_sha256(s, true); }

BENCHMARK(BM_TlsRecordSeal_Aes128Gcm);
BENCHMARK(BM_TlsRecordSeal_Aes128Gcm_OpenSsl);
BENCHMARK(BM_TlsRecordSealOpen_Aes128Gcm);
BENCHMARK(BM_TlsRecordSealOpen_Aes128Gcm_OpenSsl);
BENCHMARK(BM_TlsRecordSeal_Aes256Gcm);
BENCHMARK(BM_TlsRecordSeal_Aes256Gcm_OpenSsl);
BENCHMARK(BM_TlsRecordSealOpen_Aes256Gcm);
BENCHMARK(BM_TlsRecordSealOpen_Aes256Gcm_OpenSsl);
BENCHMARK(BM_TlsRecordSeal_Aes128CbcSha256);
BENCHMARK(BM_TlsRecordSeal_Aes128CbcSha256_OpenSsl);
BENCHMARK(BM_TlsRecordSealOpen_Aes128CbcSha256);
BENCHMARK(BM_TlsRecordSealOpen_Aes128CbcSha256_OpenSsl);

}  // namespace
