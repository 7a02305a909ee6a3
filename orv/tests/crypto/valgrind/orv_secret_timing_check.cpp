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
#include <vector>

#include "orv_aes.h"
#include "orv_aes_ctr.h"
#include "orv_constant_time.h"
#include "orv_cpu.h"
#include "orv_des.h"
#include "orv_dh.h"
#include "orv_ecc.h"
#include "orv_ecc_engine.h"
#include "orv_gcm.h"
#include "orv_hash_blake2b.h"
#include "orv_hash_hmac.h"
#include "orv_hash_md5.h"
#include "orv_hash_sha1.h"
#include "orv_hash_sha2.h"
#include "orv_key_derivation_function_argon2.h"
#include "orv_key_derivation_function_pbkdf2.h"
#include "orv_math_words.h"
#include "orv_rsa.h"
#include "orv_secret_bytes.h"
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

// A 1024-bit key (PKCS #1), made once by openssl for this check.
const char kRsaKey[] =
    "3082025c02010002818100ae8620a25d2929f5be446ecf4012eb4c1834644b6bc371f280a95a6d919ee36635ef0abe6d3657"
    "7740d30b3ea9ee32456dc6e8e423622c48517f39e462773c7ba749c1dcb07cb131b86c3a27be5eb079a1d70e3e0fe4c25e7f"
    "3019ad48d032ed02c80ca98ae62bc12c3e981816a0ba992f931157786363f4fa67971bd9702efd020301000102818047ecad"
    "0c5cfa76f978e579095eadad5d19e895a0e39393a54e52fd1a84d6077f7b20bdbbc7048b3d7170c88495c1bde4111ed5a217"
    "d700caf91346c791b0f4328f787554dda988b15ecbbff88ea2f3cd31e3a19d93e12bb3db8dad8feb24ca543804deeb706010"
    "2f55a043c8431817414998c0e46bd1a36d39acf29ebdd1037d024100d782b47cae52e27ae1a2b861369ef76db755818fbd15"
    "973e054187d7d40ce16427431919108cccbaf200d67e79e7d4acecfbf1c5dbc7205f3cef232d4f2ff21f024100cf501c5429"
    "1d8c73c19c866851c8b4423389c59d8115b5c8f377a4e12c91c07a700b366233b3d1481f622b082b23e2d92c14343fb3ed30"
    "05e08ec0a6fbead3630240722f8ab9d5138d74564105385cdc7574e882a1972b3459623f1ead7f29977984bb58cddf7de95c"
    "406121188502ca56e118df9506a4a02902cd22579d162bed3902407258c98752364e25fb008ed23369f4a31f323aa1a97584"
    "1316d743464003149b73f97b41a72ae3a0584f1955241663254e3ec6a2ec674339baa682749836e9e9024100a19764b316fb"
    "74ab255123ea9466ae205a531334c54604d97e822e0d9731079548350a1271821ddfb1ae02d93f2315ae9114d0221002a555"
    "8e6a17ae4dfe68cb";

orv::u8 hex_digit(char c) {
  return static_cast<orv::u8>(c <= '9' ? c - '0' : c - 'a' + 10);
}

// The key's private components become secret: unlocked, marked, locked
// again (the encryption at rest keeps the mark on the ciphertext).
void make_key_secret(orv::public_key_cryptography::rsa_private_key& key) {
  for (orv::hidden::secret_bytes* component :
       {&key.private_exponent, &key.prime1, &key.prime2, &key.exponent1, &key.exponent2, &key.coefficient}) {
    const orv::hidden::secret_bytes::reader plain(*component);
    make_secret(const_cast<u8*>(plain.bytes().data()), static_cast<std::size_t>(plain.bytes().size()));
  }
}

// RSA signing: the CRT halves, the blinding and the check of the result.
// Only the verdict of that check and the signature's release are public.
void check_rsa() {
  namespace rsa = orv::public_key_cryptography::rsa;
  std::vector<u8> der(sizeof(kRsaKey) / 2);
  for (std::size_t i = 0; i < der.size(); ++i) {
    der[i] = static_cast<u8>(hex_digit(kRsaKey[2 * i]) << 4 | hex_digit(kRsaKey[2 * i + 1]));
  }
  orv::asn1::input contents;
  orv::public_key_cryptography::rsa_private_key key;
  if (!orv::asn1::read_contents(orv::asn1::tag_sequence,
                                orv::array_const_ref<u8>(der.data(), static_cast<orv::i32>(der.size())), contents,
                                nullptr) ||
      !rsa::decode_private_key(key, contents)) {
    expect(false, "RSA test key");
    return;
  }
  const u8 message[] = {'s', 'i', 'g', 'n', ' ', 'm', 'e'};
  const orv::buffer<u8> expected = rsa::sign_sha256(key, message);
  make_key_secret(key);
  for (int round = 0; round < 3; ++round) {  // a fresh blinding pair, then squared ones
    orv::buffer<u8> signature = rsa::sign_sha256(key, message);
    declassify(signature.data(), static_cast<std::size_t>(signature.size()));
    expect(signature.size() == 128 && signature.size() == expected.size() &&
               std::memcmp(signature.data(), expected.data(), 128) == 0,
           "RSA signature");
  }
}

// Diffie-Hellman: the group power with a secret 512-bit exponent.
void check_dh() {
  using group = orv::public_key_cryptography::dh::modp_group<64>;
  group::element m;
  group::element expected;
  group::element x;
  (void)orv::math::assign(m.ref(), group::prime());
  orv::u32 exponent[16];
  fill(reinterpret_cast<u8*>(exponent), sizeof(exponent), 21);
  expected.words[64] = 2;
  group::power(m, expected, exponent);
  make_secret(exponent, sizeof(exponent));
  x.words[64] = 2;
  group::power(m, x, exponent);
  declassify(x.words, sizeof(x.words));
  expect(std::memcmp(x.words, expected.words, sizeof(x.words)) == 0, "DH power");
}

// Elliptic curves: key pairs (the base-point multiplication), signing with
// a secret key and a secret nonce, and ECDH, on curves of each coefficient
// kind (a = -3, a = 0, any a) and of several widths. Only the verdicts that
// decide a returned code (point at infinity, r or s zero, key in range) are
// public.
void check_ecc() {
  namespace ecc = orv::public_key_cryptography::ecc;
  using bytes = orv::array_const_ref<u8>;
  for (const ecc::curve_id id : {ecc::secp256r1, ecc::secp256k1, ecc::brainpool_p256r1, ecc::secp521r1}) {
    const ecc::curve_pointer curve = ecc::make_curve(ecc::domain_parameters(id));
    const ecc::hidden::engine& engine = curve->engine();
    const orv::i32 size = engine.scalar_bytes();
    const orv::i32 field = engine.field_bytes();
    u8 d[66];
    u8 k[66];
    u8 e[66];
    fill(d, sizeof(d), 31);
    fill(k, sizeof(k), 32);
    fill(e, sizeof(e), 33);
    d[0] = k[0] = 0;  // below n on every curve here
    orv::hidden::secret_bytes key;
    key.assign(bytes(d, size));
    orv::buffer<u8> expected_public;
    (void)ecc::derive_public_key(expected_public, key, *curve);
    u8 expected_r[66];
    u8 expected_s[66];
    (void)engine.sign(orv::array_ref<u8>(expected_r, size), orv::array_ref<u8>(expected_s, size), bytes(e, size),
                      bytes(d, size), bytes(k, size));
    orv::hidden::secret_bytes expected_shared;
    (void)ecc::compute_shared_secret(expected_shared, key, expected_public.ref(), curve);

    {
      const orv::hidden::secret_bytes::reader plain(key);
      make_secret(const_cast<u8*>(plain.bytes().data()), static_cast<std::size_t>(plain.bytes().size()));
    }
    make_secret(d, sizeof(d));
    make_secret(k, sizeof(k));
    orv::buffer<u8> public_key;
    expect(ecc::derive_public_key(public_key, key, *curve), "EC key pair");
    declassify(public_key.data(), static_cast<std::size_t>(public_key.size()));
    expect(public_key.size() == expected_public.size() &&
               std::memcmp(public_key.data(), expected_public.data(), public_key.size()) == 0,
           "EC public key");
    u8 r[66];
    u8 s[66];
    expect(engine.sign(orv::array_ref<u8>(r, size), orv::array_ref<u8>(s, size), bytes(e, size), bytes(d, size),
                       bytes(k, size)),
           "ECDSA signature");
    declassify(r, sizeof(r));
    declassify(s, sizeof(s));
    expect(std::memcmp(r, expected_r, size) == 0 && std::memcmp(s, expected_s, size) == 0, "ECDSA values");
    ecc::signature signature;  // the public road: random nonce
    expect(ecc::sign(signature, bytes(e, size), key, curve) == ecc::codes::done, "ECDSA sign");
    declassify(signature.r.data(), static_cast<std::size_t>(signature.r.size()));
    declassify(signature.s.data(), static_cast<std::size_t>(signature.s.size()));
    expect(ecc::verify(signature, bytes(e, size), public_key.ref(), curve) == ecc::codes::valid, "ECDSA verify");
    orv::hidden::secret_bytes shared;
    expect(ecc::compute_shared_secret(shared, key, public_key.ref(), curve) == ecc::codes::done, "ECDH");
    const orv::hidden::secret_bytes::reader plain(shared);
    const orv::hidden::secret_bytes::reader wanted(expected_shared);
    declassify(plain.bytes().data(), static_cast<std::size_t>(plain.bytes().size()));
    expect(plain.bytes().size() == field &&
               std::memcmp(plain.bytes().data(), wanted.bytes().data(), static_cast<std::size_t>(field)) == 0,
           "ECDH secret");
  }
}

}  // namespace

int main() {
  // Valgrind's processor has no AVX-512: the IFMA path never runs here.
  for (const orv::cpu::acceleration mode : {orv::cpu::acceleration::portable_only, orv::cpu::acceleration::automatic}) {
    orv::cpu::set_acceleration(mode);
    std::printf("%s path: AES-NI %s, SHA extensions %s, MULX %s, IFMA %s\n",
                mode == orv::cpu::acceleration::automatic ? "accelerated" : "portable",
                orv::cpu::use_aes() ? "on" : "off", orv::cpu::use_sha() ? "on" : "off",
                orv::cpu::use_mulx() ? "on" : "off", orv::cpu::use_ifma() ? "on" : "off");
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
    check_rsa();
    check_dh();
    check_ecc();
  }
  return failures == 0 ? 0 : 1;
}
