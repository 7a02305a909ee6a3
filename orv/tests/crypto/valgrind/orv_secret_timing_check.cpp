// A check that no secret steers a branch or a memory index, in the manner of
// ctgrind: the keys, messages and passwords below are marked undefined for
// Valgrind's memcheck, which then reports every conditional jump and every
// address computed from them. Run under
//   valgrind --error-exitcode=1 orv_secret_timing_check
// (CTest label "slow"). Outside Valgrind the marks do nothing and the program
// only checks its results.
// Results are marked defined again before they are compared.
#include <valgrind/memcheck.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "orv_aes.h"
#include "orv_aes_ctr.h"
#include "orv_constant_time.h"
#include "orv_cpu.h"
#include "orv_des.h"
#include "orv_gcm.h"
#include "orv_hash_blake2b.h"
#include "orv_hash_hmac.h"
#include "orv_hash_md5.h"
#include "orv_hash_sha1.h"
#include "orv_hash_sha2.h"
#include "orv_key_derivation_function_argon2.h"
#include "orv_key_derivation_function_pbkdf2.h"
#include "orv_xts.h"

namespace {

using orv::u8;

void make_secret(void* p, std::size_t n) {
  VALGRIND_MAKE_MEM_UNDEFINED(p, n);
}
void declassify(const void* p, std::size_t n) {
  VALGRIND_MAKE_MEM_DEFINED(p, n);
}

int failures = 0;

void expect(bool ok, const char* what) {
  if (!ok) {
    std::printf("FAILED: %s\n", what);
    ++failures;
  }
}

void fill(u8* p, std::size_t n, unsigned seed) {
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<u8>(seed + 37 * i + (i >> 3));
}

void check_aes() {
  for (const int key_bytes : {16, 24, 32}) {
    u8 key[32];
    u8 data[16 * 9];
    u8 original[sizeof(data)];
    fill(key, sizeof(key), 1);
    fill(data, sizeof(data), 2);
    std::memcpy(original, data, sizeof(data));
    make_secret(key, sizeof(key));
    make_secret(data, sizeof(data));
    orv::aes_optimized2 encryption{};
    orv::aes_optimized2 decryption{};
    encryption.set_encryption_key(orv::array_const_ref<u8>(key, key_bytes));
    decryption.set_decryption_key(orv::array_const_ref<u8>(key, key_bytes));
    encryption.encrypt_block(orv::array_ref<u8>(data, 16));
    orv::hidden::aes_encrypt_blocks(encryption, data + 16, 8);
    decryption.decrypt_block(orv::array_ref<u8>(data, 16));
    orv::hidden::aes_decrypt_blocks(decryption, data + 16, 8);
    declassify(data, sizeof(data));
    expect(std::memcmp(data, original, sizeof(data)) == 0, "AES round trip");
    encryption.clear();
    decryption.clear();
  }
}

void check_xts() {
  u8 key[64];
  u8 sector[512 + 15];
  u8 original[sizeof(sector)];
  u8 tweak[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
  fill(key, sizeof(key), 3);
  fill(sector, sizeof(sector), 4);
  std::memcpy(original, sector, sizeof(sector));
  make_secret(key, sizeof(key));
  make_secret(sector, sizeof(sector));
  orv::block_cipher_mode_of_operation::xts encrypting{};
  orv::block_cipher_mode_of_operation::xts decrypting{};
  encrypting.set_encryption_key(static_cast<orv::i32>(sizeof(sector)), key);
  decrypting.set_decryption_key(static_cast<orv::i32>(sizeof(sector)), key);
  encrypting.encrypt(sector, tweak);
  decrypting.decrypt(sector, tweak);
  declassify(sector, sizeof(sector));
  expect(std::memcmp(sector, original, sizeof(sector)) == 0, "XTS round trip");
}

// GCM sealing with a secret key and plaintext; open() differs only by the
// branch on its verdict, which is public by design.
void check_gcm() {
  using orv::block_cipher_mode_of_operation::aead::gcm_aes;
  for (const int key_bytes : {16, 32}) {
    u8 key[32];
    u8 data[16 * 19 + 5];
    u8 original[sizeof(data)];
    u8 header[13];
    u8 iv[12];
    u8 long_iv[20];
    fill(key, sizeof(key), 8);
    fill(data, sizeof(data), 9);
    fill(header, sizeof(header), 10);
    fill(iv, sizeof(iv), 11);
    fill(long_iv, sizeof(long_iv), 12);
    std::memcpy(original, data, sizeof(data));
    make_secret(key, sizeof(key));
    make_secret(data, sizeof(data));
    gcm_aes::context gcm(orv::array_const_ref<u8>(key, key_bytes));
    const orv::array_const_ref<u8> additional[] = {header};
    u8 tag[16];
    u8 tag2[16];
    gcm_aes::seal(gcm, iv, data, tag, additional, 1);
    gcm_aes::seal(gcm, long_iv, orv::array_ref<u8>(data, 100), tag2, nullptr, 0);
    u8 counter[16] = {};
    gcm_aes::gctr(gcm, counter, data);
    declassify(data, sizeof(data));
    declassify(tag, sizeof(tag));
    declassify(tag2, sizeof(tag2));
    declassify(key, sizeof(key));
    gcm_aes::context clear(orv::array_const_ref<u8>(key, key_bytes));
    u8 counter_again[16] = {};
    gcm_aes::gctr(clear, counter_again, data);
    gcm_aes::gctr(clear, counter_again, orv::array_ref<u8>());
    const bool opened = gcm_aes::open(clear, long_iv, orv::array_ref<u8>(data, 100), tag2, nullptr, 0) &&
                        gcm_aes::open(clear, iv, data, tag, additional, 1);
    expect(opened && std::memcmp(data, original, sizeof(data)) == 0, "GCM round trip");
  }
}

// The counter-mode keystream of the secret buffers and stream adapters.
void check_aes_ctr() {
  u8 key[16];
  u8 data[16 * 5 + 7];
  u8 original[sizeof(data)];
  fill(key, sizeof(key), 13);
  fill(data, sizeof(data), 14);
  std::memcpy(original, data, sizeof(data));
  make_secret(key, sizeof(key));
  make_secret(data, sizeof(data));
  for (int pass = 0; pass < 2; ++pass) {
    orv::hidden::aes_ctr ctr;
    ctr.cipher.set_encryption_key(orv::array_const_ref<u8>(key, 16));
    ctr.seek(3);
    ctr.process(orv::array_ref<u8>(data, 5));
    ctr.process(orv::array_ref<u8>(data + 5, sizeof(data) - 5));
  }
  declassify(data, sizeof(data));
  expect(std::memcmp(data, original, sizeof(data)) == 0, "AES-CTR round trip");
}

void check_tdea() {
  u8 key[24];
  u8 block[8];
  u8 original[8];
  fill(key, sizeof(key), 15);
  fill(block, sizeof(block), 16);
  std::memcpy(original, block, sizeof(block));
  make_secret(key, sizeof(key));
  make_secret(block, sizeof(block));
  orv::tdea encrypting{};
  orv::tdea decrypting{};
  encrypting.set_encryption_key(key);
  decrypting.set_decryption_key(key);
  encrypting.encrypt_block(block);
  decrypting.decrypt(block, block);
  declassify(block, sizeof(block));
  expect(std::memcmp(block, original, sizeof(block)) == 0, "TDEA round trip");
}

// Keyed BLAKE2b, and Argon2i, whose memory accesses must not depend on the
// password (Argon2d's do, by design).
void check_blake2b_and_argon2i() {
  u8 key[40];
  u8 message[200];
  fill(key, sizeof(key), 17);
  fill(message, sizeof(message), 18);
  const orv::hash::blake2b::result expected = orv::hash::blake2b(48, key).put(message).finish();
  make_secret(key, sizeof(key));
  make_secret(message, sizeof(message));
  orv::hash::blake2b::result digest = orv::hash::blake2b(48, key).put(message).finish();
  declassify(digest.data, sizeof(digest.data));
  expect(std::memcmp(digest.data, expected.data, 48) == 0, "keyed BLAKE2b");

  u8 password[12];
  u8 salt[16];
  fill(password, sizeof(password), 19);
  fill(salt, sizeof(salt), 20);
  u8 tags[2][80];
  for (int round = 0; round < 2; ++round) {
    if (round == 1) make_secret(password, sizeof(password));
    orv::key_derivation_function::argon2 context;
    context.type = orv::key_derivation_function::argon2::type_i;
    context.lanes = 2;
    context.memory = 16;
    context.passes = 2;
    context.derive(tags[round], password, salt, {}, {});
  }
  declassify(tags[1], sizeof(tags[1]));
  expect(std::memcmp(tags[0], tags[1], sizeof(tags[0])) == 0, "Argon2i");
}

template <class Engine>
void hash_secret(const char* name) {
  u8 message[300];
  fill(message, sizeof(message), 5);
  const typename Engine::result expected = Engine().put(message).finish();
  make_secret(message, sizeof(message));
  Engine engine;
  engine.put(orv::array_const_ref<u8>(message, 1));
  engine.put(orv::array_const_ref<u8>(message + 1, sizeof(message) - 1));
  typename Engine::result digest = engine.finish();
  declassify(digest.bytes, sizeof(digest.bytes));
  expect(std::memcmp(digest.bytes, expected.bytes, sizeof(digest.bytes)) == 0, name);
}

void check_mac_and_derivation() {
  u8 key[100];
  u8 message[77];
  fill(key, sizeof(key), 6);
  fill(message, sizeof(message), 7);
  make_secret(key, sizeof(key));
  make_secret(message, sizeof(message));
  orv::hash::hmac<orv::hash::sha256::computer_optimized> mac(key);
  mac.put(message);
  const auto tag = mac.finish();
  orv::hash::hmac<orv::hash::sha512::computer_optimized> mac512(orv::array_const_ref<u8>(key, 20));
  const auto tag512 = mac512.put(message).finish();
  // The comparison of a tag with a received one: both secret until compared.
  u8 received[32];
  std::memcpy(received, tag.bytes, sizeof(received));
  bool same = orv::constant_time::equal(tag.ref(), orv::array_const_ref<u8>(received, 32));
  declassify(&same, sizeof(same));
  expect(same, "constant-time equality");

  u8 derived[80];
  orv::key_derivation_function::pbkdf2 kdf(orv::array_const_ref<u8>(key, 16), orv::array_const_ref<u8>(message, 16), 3);
  kdf.read(derived);
  declassify(derived, sizeof(derived));
  declassify(tag512.bytes, sizeof(tag512.bytes));
}

}  // namespace

int main() {
  for (const orv::cpu::acceleration mode : {orv::cpu::acceleration::portable_only, orv::cpu::acceleration::automatic}) {
    orv::cpu::set_acceleration(mode);
    std::printf("%s path: AES-NI %s, SHA extensions %s\n",
                mode == orv::cpu::acceleration::automatic ? "accelerated" : "portable",
                orv::cpu::use_aes() ? "on" : "off", orv::cpu::use_sha() ? "on" : "off");
    check_aes();
    check_xts();
    check_gcm();
    check_aes_ctr();
    check_tdea();
    check_blake2b_and_argon2i();
    hash_secret<orv::hash::md5::computer_optimized>("MD5");
    hash_secret<orv::hash::sha1::computer_optimized>("SHA-1");
    hash_secret<orv::hash::sha256::computer_optimized>("SHA-256");
    hash_secret<orv::hash::sha512::computer_optimized>("SHA-512");
    check_mac_and_derivation();
  }
  return failures == 0 ? 0 : 1;
}
