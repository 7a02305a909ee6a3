#include "orv_rsa.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "orv_hash_computer.h"
#include "orv_math_integer.h"
#include "orv_math_words.h"
#include "orv_test_files.h"
#include "orv_test_json.h"
#include "orv_test_math.h"
#include "orv_test_support.h"

namespace orv {
namespace {

namespace pkc = public_key_cryptography;
namespace rsa = pkc::rsa;
using integer = math::unbounded_unsigned_integer;
using testing_support::bytes_of;
using testing_support::from_hex;
using testing_support::to_hex;

using testing_support::kNever;

using testing_support::vector_of;

using testing_support::plain_bytes;

// Keys made once per process: generation is the slow part of these tests.
const pkc::rsa_private_key& key_of_bits(u32 bits) {
  static pkc::rsa_private_key* keys[4097] = {};
  if (keys[bits] == nullptr) {
    keys[bits] = new pkc::rsa_private_key();
    EXPECT_TRUE(rsa::generate_private_key(*keys[bits], bits, 65537, kNever));
  }
  return *keys[bits];
}

// DER of the whole RSAPrivateKey SEQUENCE.
std::vector<u8> private_key_der(const pkc::rsa_private_key& key) {
  array<u8> contents;
  rsa::encode_private_key(contents, key);
  array<u8> der;
  asn1::write_element(der, asn1::tag_sequence, contents);
  return vector_of(der.ref());
}

std::vector<u8> public_key_der(const pkc::rsa_public_key& key) {
  pkc::subject_public_key_info spki;
  rsa::export_public_key(key, spki);
  array<u8> der;
  pkc::encode_subject_public_key_info(der, spki);
  return vector_of(der.ref());
}

bool decode_der(pkc::rsa_private_key& key, const std::vector<u8>& der) {
  asn1::input contents;
  return asn1::read_contents(asn1::tag_sequence, bytes_of(der), contents, nullptr) &&
         rsa::decode_private_key(key, contents);
}

// A PKCS #8 PrivateKeyInfo as the certificate code reads it: version,
// AlgorithmIdentifier, privateKey OCTET STRING.
bool read_pkcs8(pkc::private_key_info& record, const std::vector<u8>& der) {
  asn1::input contents;
  asn1::input algorithm;
  u32 version = 0;
  return asn1::read_contents(asn1::tag_sequence, bytes_of(der), contents, nullptr) &&
         asn1::read_integer(version, asn1::tag_integer, contents, &contents) &&
         asn1::read_contents(asn1::tag_sequence, contents, algorithm, &contents) &&
         pkc::x509::read_algorithm_identifier(record.algorithm, algorithm) &&
         asn1::read_secret_bytes(record.private_key, asn1::tag_octet_string, contents, &contents);
}

bool read_spki(pkc::rsa_public_key& key, const std::vector<u8>& der) {
  asn1::input contents;
  pkc::subject_public_key_info spki;
  return asn1::read_contents(asn1::tag_sequence, bytes_of(der), contents, nullptr) &&
         pkc::decode_subject_public_key_info(spki, contents) && rsa::import_public_key(key, spki);
}

std::vector<u8> digest_of(hash::algorithm algorithm, const std::vector<u8>& data) {
  hash::computer computer(algorithm);
  computer.put(bytes_of(data));
  return vector_of(computer.finish());
}

u32 verify_data(const pkc::rsa_public_key& key, const std::vector<u8>& signature, const std::vector<u8>& data) {
  const array_const_ref<u8> pieces[] = {bytes_of(data)};
  return rsa::verify(key, array_const_ref<u32>(), bytes_of(signature), pieces);
}

// The raw private operation on a chosen block: a signature over any
// encoding, for the verification cases.
std::vector<u8> raw_signature(const pkc::rsa_private_key& key, const std::vector<u8>& block) {
  buffer<u8> data(bytes_of(block));
  EXPECT_TRUE(rsa::private_operation(data, key));
  return vector_of(data.ref());
}

// 00 01 FF...FF 00 followed by `tail`, `k` bytes in all.
std::vector<u8> padded(i32 k, const std::vector<u8>& tail) {
  std::vector<u8> block(static_cast<std::size_t>(k), 0xFF);
  block[0] = 0;
  block[1] = 1;
  block[static_cast<std::size_t>(k) - tail.size() - 1] = 0;
  std::copy(tail.begin(), tail.end(), block.end() - static_cast<std::ptrdiff_t>(tail.size()));
  return block;
}

// A Wycheproof digest name: our number and the last arc of its
// xxxWithRSAEncryption (1.2.840.113549.1.1.x).
struct named_digest {
  hash::algorithm algorithm;
  u32 signature_arc;
};
named_digest digest_named(const std::string& name) {
  if (name == "SHA-256") return {hash::algorithm::sha256, 11};
  if (name == "SHA-384") return {hash::algorithm::sha384, 12};
  if (name == "SHA-512") return {hash::algorithm::sha512, 13};
  ADD_FAILURE() << "unexpected digest " << name;
  return {hash::algorithm::unspecified, 0};
}

// Every case of the Wycheproof PKCS #1 v1.5 verification files, the caller
// expecting the group's xxxWithRSAEncryption as a certificate check does:
// the valid ones verify and no invalid one does (the BER, missing-NULL,
// trailing-data, wrong-hash and Bleichenbacher 2006 forgeries included).
// "acceptable" cases are reported with the verdict taken.
TEST(RsaVerify, WycheproofSignatures) {
  for (const char* file :
       {"wycheproof/rsa_signature_2048_sha256_test.json", "wycheproof/rsa_signature_2048_sha384_test.json",
        "wycheproof/rsa_signature_2048_sha512_test.json"}) {
    SCOPED_TRACE(file);
    const testing_support::json root = testing_support::json::parse(testing_support::read_test_data(file));
    int checked = 0;
    for (const testing_support::json& group : root["testGroups"].items) {
      pkc::rsa_public_key key;
      ASSERT_TRUE(read_spki(key, from_hex(group["publicKeyDer"].text)));
      const named_digest digest = digest_named(group["sha"].text);
      const u32 expected[] = {1, 2, 840, 113549, 1, 1, digest.signature_arc};
      for (const testing_support::json& test : group["tests"].items) {
        SCOPED_TRACE("tcId " + test["tcId"].text + " " + test["comment"].text);
        const std::vector<u8> message = from_hex(test["msg"].text);
        const std::vector<u8> signature = from_hex(test["sig"].text);
        const array_const_ref<u8> pieces[] = {bytes_of(message)};
        const u32 code = rsa::verify(key, expected, bytes_of(signature), pieces);
        const u32 digest_code = rsa::verify_digest(bytes_of(signature), bytes_of(digest_of(digest.algorithm, message)),
                                                   key, digest.algorithm);
        const std::string& result = test["result"].text;
        if (result == "acceptable") {
          std::printf("acceptable tcId %s (%s): %s\n", test["tcId"].text.c_str(), test["comment"].text.c_str(),
                      code == rsa::valid ? "accepted" : "refused");
        } else {
          EXPECT_EQ(code == rsa::valid, result == "valid") << "code " << code;
        }
        EXPECT_EQ(code == rsa::valid, digest_code == rsa::valid);
        ++checked;
      }
    }
    EXPECT_EQ(checked, std::stoi(root["numberOfTests"].text));
  }
}

// The Wycheproof RSAES-PKCS1-v1_5 key (PKCS #8) and ciphertexts: the private
// operation recovers 00 02 PS 00 M for every valid case, on every processor
// path (its 1024-bit halves take the paired vector path where there is one).
TEST(RsaPrivateOperation, WycheproofDecryptionKeyAndCiphertexts) {
  const testing_support::json root =
      testing_support::json::parse(testing_support::read_test_data("wycheproof/rsa_pkcs1_2048_test.json"));
  int checked = 0;
  testing_support::for_each_cpu_path([&] {
    for (const testing_support::json& group : root["testGroups"].items) {
      pkc::private_key_info record;
      ASSERT_TRUE(read_pkcs8(record, from_hex(group["privateKeyPkcs8"].text)));
      pkc::rsa_private_key key;
      ASSERT_TRUE(rsa::import_private_key(key, record));
      for (const testing_support::json& test : group["tests"].items) {
        if (test["result"].text != "valid") continue;
        SCOPED_TRACE("tcId " + test["tcId"].text);
        buffer<u8> block(bytes_of(from_hex(test["ct"].text)));
        ASSERT_TRUE(rsa::private_operation(block, key));
        const std::vector<u8> em = vector_of(block.ref());
        ASSERT_EQ(em[0], 0);
        ASSERT_EQ(em[1], 2);
        std::size_t separator = 2;
        while (separator < em.size() && em[separator] != 0) ++separator;
        EXPECT_EQ(to_hex(bytes_of(std::vector<u8>(em.begin() + static_cast<std::ptrdiff_t>(separator) + 1, em.end()))),
                  test["msg"].text);
        ++checked;
      }
    }
  });
  EXPECT_GT(checked, 30);
}

TEST(RsaVerify, CodesForEachKindOfDefect) {
  const pkc::rsa_private_key& key = key_of_bits(512);
  const i32 k = 64;
  const std::vector<u8> message = {'a', 'b', 'c'};
  const std::vector<u8> digest = digest_of(hash::algorithm::sha256, message);
  const std::vector<u8> prefix = from_hex("3031300d060960864801650304020105000420");
  std::vector<u8> info = prefix;
  info.insert(info.end(), digest.begin(), digest.end());
  const std::vector<u8> good = raw_signature(key, padded(k, info));
  ASSERT_EQ(verify_data(key, good, message), rsa::valid);
  const u32 sha256_with_rsa[] = {1, 2, 840, 113549, 1, 1, 11};
  const u32 sha1_with_rsa[] = {1, 2, 840, 113549, 1, 1, 5};
  const array_const_ref<u8> pieces[] = {bytes_of(message)};
  EXPECT_EQ(rsa::verify(key, sha256_with_rsa, bytes_of(good), pieces), rsa::valid);
  EXPECT_EQ(rsa::verify(key, sha1_with_rsa, bytes_of(good), pieces), rsa::invalid);

  const std::vector<u8> short_signature(good.begin() + 1, good.end());
  EXPECT_EQ(verify_data(key, short_signature, message), rsa::malformed);
  EXPECT_EQ(verify_data(key, vector_of(key.modulus.ref()), message), rsa::invalid);  // not below n
  EXPECT_EQ(verify_data(key, good, std::vector<u8>{'a', 'b', 'd'}), rsa::invalid);

  // SHA-512/256 (2.16.840.1.101.3.4.2.6) is not supported.
  std::vector<u8> other = from_hex("3031300d060960864801650304020605000420");
  other.insert(other.end(), digest.begin(), digest.end());
  EXPECT_EQ(verify_data(key, raw_signature(key, padded(k, other)), message), rsa::unsupported);

  // Bytes after the DigestInfo, with a shorter padding.
  std::vector<u8> trailing = info;
  trailing.push_back(0);
  EXPECT_EQ(verify_data(key, raw_signature(key, padded(k, trailing)), message), rsa::malformed);
  // Seven 0xFF bytes: a DigestInfo (with a 35-byte digest) that fills the
  // rest.
  std::vector<u8> long_digest = from_hex("3034300d060960864801650304020105000423");
  long_digest.insert(long_digest.end(), digest.begin(), digest.end());
  long_digest.insert(long_digest.end(), 3, 0);
  ASSERT_EQ(long_digest.size(), static_cast<std::size_t>(k - 10));
  EXPECT_EQ(verify_data(key, raw_signature(key, padded(k, long_digest)), message), rsa::malformed);
  // Block type 2.
  std::vector<u8> type2 = padded(k, info);
  type2[1] = 2;
  EXPECT_EQ(verify_data(key, raw_signature(key, type2), message), rsa::malformed);

  // verify_digest: the DigestInfo names SHA-256, the caller says SHA-1.
  EXPECT_EQ(rsa::verify_digest(bytes_of(good), bytes_of(digest), key, hash::algorithm::sha1), rsa::unsupported);
  EXPECT_EQ(rsa::verify_digest(bytes_of(good), bytes_of(digest), key, hash::algorithm::sha256), rsa::valid);
}

// A lenient reader of the recovered block accepts encodings that a forger
// can produce without the key (Bleichenbacher 2006, BERserk). Only the
// byte-for-byte canonical block verifies.
TEST(RsaVerify, AcceptsOnlyTheCanonicalEncoding) {
  const pkc::rsa_private_key& key = key_of_bits(512);
  const i32 k = 64;
  const std::vector<u8> message = {'x'};
  const std::vector<u8> digest = digest_of(hash::algorithm::sha256, message);
  auto with_digest = [&digest](const char* hex_prefix) {
    std::vector<u8> info = from_hex(hex_prefix);
    info.insert(info.end(), digest.begin(), digest.end());
    return info;
  };
  struct encoding_case {
    const char* prefix;
    u32 code;
  };
  const encoding_case kCases[] = {
      {"3031300d060960864801650304020105000420", rsa::valid},  // NULL parameters
      {"302f300b0609608648016503040201"
       "0420",
       rsa::valid},                                                  // parameters absent
      {"308131300d060960864801650304020105000420", rsa::malformed},  // a long-form length
      {"3031300d06096086480165030402010400"
       "0420",
       rsa::malformed},  // parameters other than NULL
      {"3032300e0609608648016503040201050100"
       "0420",
       rsa::malformed},                                              // a NULL with contents
      {"3032300d06096086480165030402010500048120", rsa::malformed},  // the digest's length in long form
  };
  for (const encoding_case& c : kCases) {
    SCOPED_TRACE(c.prefix);
    const std::vector<u8> signature = raw_signature(key, padded(k, with_digest(c.prefix)));
    EXPECT_EQ(verify_data(key, signature, message), c.code);
    EXPECT_EQ(rsa::verify_digest(bytes_of(signature), bytes_of(digest), key, hash::algorithm::sha256), c.code);
  }
}

TEST(RsaSign, EncodingFitsTheModulusOrNothingIsSigned) {
  // 496 bits: k = 62 = 51 + 11, exactly eight 0xFF bytes with SHA-256.
  const pkc::rsa_private_key& key = key_of_bits(496);
  EXPECT_EQ(math::bit_length(bytes_of(vector_of(key.modulus.ref()))), 496);
  const std::vector<u8> message = {'m'};
  const buffer<u8> signature = rsa::sign_sha256(key, bytes_of(message));
  ASSERT_EQ(signature.size(), 62);
  buffer<u8> block(signature.ref());
  rsa::public_operation(block, key.modulus, key.public_exponent);
  EXPECT_EQ(to_hex(block.ref().sub(0, 11)), "0001ffffffffffffffff00");
  EXPECT_EQ(verify_data(key, vector_of(signature.ref()), message), rsa::valid);
  // 488 bits: k = 61 is one byte short.
  EXPECT_TRUE(rsa::sign_sha256(key_of_bits(488), bytes_of(message)).empty());
  // Digests without a DigestInfo here.
  const std::vector<u8> digest(16, 1);
  EXPECT_TRUE(rsa::sign_digest(bytes_of(digest), key, hash::algorithm::md4).empty());
  EXPECT_TRUE(rsa::sign_digest(bytes_of(digest), key, hash::algorithm::ripemd160).empty());
  for (const hash::algorithm algorithm : {hash::algorithm::md5, hash::algorithm::sha1, hash::algorithm::sha224}) {
    const std::vector<u8> d = digest_of(algorithm, message);
    const buffer<u8> s = rsa::sign_digest(bytes_of(d), key, algorithm);
    EXPECT_EQ(verify_data(key, vector_of(s.ref()), message), rsa::valid);
  }
}

TEST(RsaPrivateOperation, SmallValuesAndValuesNotBelowTheModulus) {
  const pkc::rsa_private_key& key = key_of_bits(512);
  for (const u8 value : {u8{0}, u8{1}}) {
    std::vector<u8> input(64, 0);
    input.back() = value;
    buffer<u8> data(bytes_of(input));
    ASSERT_TRUE(rsa::private_operation(data, key));
    EXPECT_EQ(vector_of(data.ref()), input);
  }
  buffer<u8> modulus(key.modulus.ref());
  EXPECT_FALSE(rsa::private_operation(modulus, key));
  EXPECT_EQ(vector_of(modulus.ref()), std::vector<u8>(static_cast<std::size_t>(key.modulus.size()), 0));
}

// A key whose CRT parts do not match (a damaged file, a fault in memory)
// gives a wrong result whose difference from the right one reveals a factor
// of n; the result is checked against the public key and never released.
TEST(RsaPrivateOperation, RefusesAResultThatFailsTheCheck) {
  const std::vector<u8> der = private_key_der(key_of_bits(512));
  for (hidden::secret_bytes pkc::rsa_private_key::*component :
       {&pkc::rsa_private_key::exponent1, &pkc::rsa_private_key::exponent2, &pkc::rsa_private_key::coefficient}) {
    pkc::rsa_private_key key;
    ASSERT_TRUE(decode_der(key, der));
    std::vector<u8> damaged = plain_bytes(key.*component);
    damaged.back() ^= 0x04;
    (key.*component).assign(bytes_of(damaged));
    EXPECT_TRUE(rsa::sign_sha256(key, bytes_of(std::vector<u8>{'a'})).empty());
    std::vector<u8> input(64, 0x11);
    input[0] = 0;
    buffer<u8> data(bytes_of(input));
    EXPECT_FALSE(rsa::private_operation(data, key));
    EXPECT_EQ(vector_of(data.ref()), std::vector<u8>(64, 0));
  }
}

// The blinding pair is squared after each use and drawn anew every 32 uses;
// signatures stay the same throughout and from several threads at once.
TEST(RsaPrivateOperation, BlindingKeepsResultsStable) {
  const pkc::rsa_private_key& key = key_of_bits(512);
  const std::vector<u8> message = {'s', 't', 'a', 'b', 'l', 'e'};
  const std::vector<u8> first = vector_of(rsa::sign_sha256(key, bytes_of(message)).ref());
  ASSERT_EQ(first.size(), 64u);
  for (int i = 0; i < 40; ++i) ASSERT_EQ(vector_of(rsa::sign_sha256(key, bytes_of(message)).ref()), first) << i;
  std::vector<std::thread> threads;
  bool same[4] = {true, true, true, true};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i)
        same[t] = same[t] && vector_of(rsa::sign_sha256(key, bytes_of(message)).ref()) == first;
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const bool ok : same) EXPECT_TRUE(ok);
}

TEST(RsaKeys, GenerationSizesAndRelations) {
  pkc::rsa_private_key refused;
  EXPECT_FALSE(rsa::generate_private_key(refused, 28, 65537, kNever));
  // From 31 bits a key can be found, but not from every p: above 59854 the
  // range of q holds no prime the sieve accepts (the smallest is 35879), and
  // only the cancel hook ends that search.
  int asked = 0;
  const math::prime::cancel_hook patience([&asked] { return ++asked % 20000 == 0; });
  pkc::rsa_private_key tiny;
  bool found = false;
  for (int attempt = 0; attempt < 50 && !found; ++attempt) {
    found = rsa::generate_private_key(tiny, 31, 65537, patience);
  }
  ASSERT_TRUE(found);
  EXPECT_EQ(math::bit_length(tiny.modulus.ref()), 31);

  for (const u32 bits : {512u, 1024u}) {
    SCOPED_TRACE(bits);
    const pkc::rsa_private_key& key = key_of_bits(bits);
    integer n;
    n.assign_bytes(key.modulus.ref());
    EXPECT_EQ(math::bit_length(n.words()), static_cast<i32>(bits));
    integer p;
    p.assign_bytes(bytes_of(plain_bytes(key.prime1)));
    integer q;
    q.assign_bytes(bytes_of(plain_bytes(key.prime2)));
    EXPECT_EQ(math::bit_length(p.words()), static_cast<i32>(43 * bits / 83));
    EXPECT_GT(math::compare(p.words(), q.words()), 0);
    integer product;
    product.assign(p.words()).multiply(q.words());
    EXPECT_EQ(math::compare(product.words(), n.words()), 0);
    // d e = 1 modulo lcm(p - 1, q - 1), and the CRT parts follow from d.
    integer p1;
    p1.assign(p.words()).subtract(array_const_ref<u32>({1u}));
    integer q1;
    q1.assign(q.words()).subtract(array_const_ref<u32>({1u}));
    integer d;
    d.assign_bytes(bytes_of(plain_bytes(key.private_exponent)));
    for (const integer* factor : {&p1, &q1}) {
      integer de;
      de.assign(d.words()).multiply_word(65537);
      integer m;
      m.assign(factor->words());
      de.reduce(std::move(m));
      EXPECT_EQ(math::compare(de.words(), array_const_ref<u32>({1u})), 0);
    }
    integer check;
    check.assign(q.words()).multiply_modulo(p.words(),
                                            integer().assign_bytes(bytes_of(plain_bytes(key.coefficient))).words());
    EXPECT_EQ(math::compare(check.words(), array_const_ref<u32>({1u})), 0);
    EXPECT_EQ(to_hex(key.public_exponent.ref()), "010001");
  }
}

TEST(RsaKeys, PrivateKeyEncodingsRoundTripAndRefuseDefects) {
  const pkc::rsa_private_key& key = key_of_bits(512);
  const std::vector<u8> der = private_key_der(key);
  pkc::rsa_private_key decoded;
  ASSERT_TRUE(decode_der(decoded, der));
  EXPECT_EQ(private_key_der(decoded), der);

  // Rebuild the contents with another version and other-prime list.
  array<u8> body;
  rsa::encode_private_key(body, key);
  auto with = [&](u8 version, const char* others_hex) {
    array<u8> contents;
    contents.append(body.ref());
    contents[2] = version;  // the contents of the version INTEGER 02 01 00
    const std::vector<u8> others = from_hex(others_hex);
    contents.append(bytes_of(others));
    return contents;
  };
  struct version_case {
    u8 version;
    const char* others;
    bool ok;
    i32 other_primes;
  };
  const version_case kCases[] = {
      {0, "", true, 0},
      {0, "300b3009020107020103020105", false, 0},  // otherPrimeInfos in a version-0 key
      {1, "", true, 0},
      {1, "3000", false, 0},  // an empty otherPrimeInfos
      {1, "300b3009020107020103020105", true, 1},
      {1, "300e300c02010702010302010502010b", false, 0},  // four INTEGERs in one OtherPrimeInfo
      {0, "00", false, 0},                                // a byte after the key
  };
  const std::string modulus = to_hex(decoded.modulus.ref());
  for (const version_case& c : kCases) {
    SCOPED_TRACE(testing::Message() << int{c.version} << " " << c.others);
    pkc::rsa_private_key target;
    ASSERT_TRUE(decode_der(target, der));
    const array<u8> contents = with(c.version, c.others);
    asn1::input in = contents.ref();
    EXPECT_EQ(rsa::decode_private_key(target, in), c.ok);
    EXPECT_EQ(target.other_primes.size(), c.other_primes);
    EXPECT_EQ(to_hex(target.modulus.ref()), modulus);  // replaced or untouched
    if (c.ok) {
      EXPECT_TRUE(in.empty());
    }
  }

  // PKCS #8: only rsaEncryption.
  pkc::private_key_info record;
  record.algorithm.algorithm.assign(rsa::rsa_encryption_oid);
  record.private_key.assign(bytes_of(der));
  pkc::rsa_private_key imported;
  ASSERT_TRUE(rsa::import_private_key(imported, record));
  EXPECT_EQ(private_key_der(imported), der);
  record.algorithm.algorithm.push_back(1);
  EXPECT_FALSE(rsa::import_private_key(imported, record));
}

TEST(RsaKeys, PublicKeyRecords) {
  const pkc::rsa_private_key& key = key_of_bits(512);
  pkc::subject_public_key_info spki;
  rsa::export_public_key(key, spki);
  EXPECT_EQ(to_hex(spki.algorithm.parameters.ref()), "0500");
  pkc::rsa_public_key imported;
  ASSERT_TRUE(rsa::import_public_key(imported, spki));
  EXPECT_EQ(to_hex(imported.modulus.ref()), "00" + to_hex(key.modulus.ref()));  // INTEGER contents as they stand
  EXPECT_EQ(to_hex(imported.public_exponent.ref()), "010001");

  pkc::subject_public_key_info padded_bits;
  rsa::export_public_key(key, padded_bits);
  padded_bits.public_key.unused_bits = 1;
  EXPECT_FALSE(rsa::import_public_key(imported, padded_bits));

  pkc::subject_public_key_info three;
  rsa::export_public_key(key, three);
  array<u8> body;
  asn1::input contents;
  ASSERT_TRUE(asn1::read_contents(asn1::tag_sequence, three.public_key.bytes.ref(), contents, nullptr));
  body.append(contents);
  const u8 extra[] = {2, 1, 5};
  body.append(array_const_ref<u8>(extra));
  array<u8> sequence;
  asn1::write_element(sequence, asn1::tag_sequence, body);
  three.public_key.bytes.assign(sequence.ref());
  EXPECT_FALSE(rsa::import_public_key(imported, three));
}

class RsaWithOpenssl : public testing::Test {
 protected:
  void SetUp() override {
    ORV_REQUIRE_TOOL("openssl");
  }

  testing_support::command_result openssl(const std::string& arguments) {
    return testing_support::run_command("openssl " + arguments);
  }
  std::string at(const std::string& name) const { return testing_support::shell_quote(folder_.at(name)); }
  void put(const std::string& name, const std::vector<u8>& bytes) {
    testing_support::put_file(folder_.at(name), std::string(bytes.begin(), bytes.end()));
  }
  std::vector<u8> get(const std::string& name) {
    const std::string content = testing_support::file_content(folder_.at(name));
    return std::vector<u8>(content.begin(), content.end());
  }

  testing_support::temp_folder folder_;
};

// Our key passes `openssl rsa -check`, its public form equals openssl's, and
// signatures made here verify there with each digest.
TEST_F(RsaWithOpenssl, OurKeyAndSignaturesPassOpenssl) {
  const pkc::rsa_private_key& key = key_of_bits(1024);
  put("key.der", private_key_der(key));
  const testing_support::command_result check = openssl("rsa -inform DER -in " + at("key.der") + " -check -noout");
  EXPECT_EQ(check.exit_code, 0) << check.output;
  EXPECT_NE(check.output.find("RSA key ok"), std::string::npos) << check.output;
  ASSERT_EQ(openssl("pkey -inform DER -in " + at("key.der") + " -pubout -outform DER -out " + at("pub.der")).exit_code,
            0);
  EXPECT_EQ(get("pub.der"), public_key_der(key));

  const std::vector<u8> data = {'h', 'e', 'l', 'l', 'o', ' ', 'p', 'e', 'e', 'r'};
  put("data", data);
  struct digest_case {
    hash::algorithm algorithm;
    const char* name;
  };
  for (const digest_case& c :
       {digest_case{hash::algorithm::sha1, "sha1"}, digest_case{hash::algorithm::sha256, "sha256"},
        digest_case{hash::algorithm::sha384, "sha384"}, digest_case{hash::algorithm::sha512, "sha512"}}) {
    SCOPED_TRACE(c.name);
    const buffer<u8> signature = rsa::sign_digest(bytes_of(digest_of(c.algorithm, data)), key, c.algorithm);
    put("sig", vector_of(signature.ref()));
    const testing_support::command_result verified =
        openssl(std::string("dgst -") + c.name + " -keyform DER -verify " + at("pub.der") + " -signature " + at("sig") +
                " " + at("data"));
    EXPECT_EQ(verified.exit_code, 0) << verified.output;
    EXPECT_NE(verified.output.find("Verified OK"), std::string::npos) << verified.output;
  }
}

// A key made by openssl (PKCS #1 and PKCS #8 forms) works here, and
// signatures made by openssl verify here.
TEST_F(RsaWithOpenssl, OpensslKeysAndSignaturesWorkHere) {
  ASSERT_EQ(openssl("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out " + at("key.pem")).exit_code, 0);
  ASSERT_EQ(openssl("pkcs8 -topk8 -nocrypt -in " + at("key.pem") + " -outform DER -out " + at("p8.der")).exit_code, 0);
  ASSERT_EQ(openssl("rsa -in " + at("key.pem") + " -traditional -outform DER -out " + at("p1.der")).exit_code, 0);
  pkc::rsa_private_key from_pkcs1;
  ASSERT_TRUE(decode_der(from_pkcs1, get("p1.der")));
  pkc::private_key_info record;
  ASSERT_TRUE(read_pkcs8(record, get("p8.der")));
  pkc::rsa_private_key from_pkcs8;
  ASSERT_TRUE(rsa::import_private_key(from_pkcs8, record));
  EXPECT_EQ(private_key_der(from_pkcs8), get("p1.der"));

  const std::vector<u8> data = {'f', 'r', 'o', 'm', ' ', 'o', 'p', 'e', 'n', 's', 's', 'l'};
  put("data", data);
  ASSERT_EQ(openssl("dgst -sha256 -sign " + at("key.pem") + " -out " + at("sig") + " " + at("data")).exit_code, 0);
  EXPECT_EQ(verify_data(from_pkcs1, get("sig"), data), rsa::valid);
  EXPECT_EQ(vector_of(rsa::sign_sha256(from_pkcs8, bytes_of(data)).ref()), get("sig"));  // deterministic padding

  ASSERT_EQ(openssl("pkey -in " + at("key.pem") + " -pubout -outform DER -out " + at("pub.der")).exit_code, 0);
  pkc::rsa_public_key public_key;
  ASSERT_TRUE(read_spki(public_key, get("pub.der")));
  EXPECT_EQ(verify_data(public_key, get("sig"), data), rsa::valid);
}

// 2048 bits, as the media layer's certificates use; slow, so it runs under
// the "slow" label (ORV_SLOW_TESTS=1) only.
TEST(RsaKeyGenerationSlow, TwoThousandFortyEightBits) {
  if (std::getenv("ORV_SLOW_TESTS") == nullptr) GTEST_SKIP() << "runs under the slow label (ORV_SLOW_TESTS=1)";
  pkc::rsa_private_key key;
  ASSERT_TRUE(rsa::generate_private_key(key, 2048, 65537, kNever));
  EXPECT_EQ(math::bit_length(key.modulus.ref()), 2048);
  EXPECT_EQ(math::bit_length(bytes_of(plain_bytes(key.prime1))), 1061);
  const std::vector<u8> message = {'2', '0', '4', '8'};
  EXPECT_EQ(verify_data(key, vector_of(rsa::sign_sha256(key, bytes_of(message)).ref()), message), rsa::valid);
  ORV_REQUIRE_TOOL("openssl");
  testing_support::temp_folder folder;
  const std::vector<u8> der = private_key_der(key);
  testing_support::put_file(folder.at("key.der"), std::string(der.begin(), der.end()));
  const testing_support::command_result check = testing_support::run_command(
      "openssl rsa -inform DER -in " + testing_support::shell_quote(folder.at("key.der")) + " -check -noout");
  EXPECT_NE(check.output.find("RSA key ok"), std::string::npos) << check.output;
}

}  // namespace
}  // namespace orv
