// Private certificates: loading from PEM items (order, labels, key choice,
// a key that does not belong to the leaf) and the digest signatures,
// checked with the public keys of the certificates.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orv_ecc.h"
#include "orv_ecc_key.h"
#include "orv_hash_computer.h"
#include "orv_pem.h"
#include "orv_private_certificate.h"
#include "orv_rsa.h"
#include "orv_test_support.h"

namespace orv {
namespace {

namespace pkc = public_key_cryptography;
using protocol::tls::private_certificate;
using testing_support::bytes_of;

std::string private_test_file(const std::string& name) {
  return testing_support::read_test_data("x509-trust/" + name);
}

// Loads the concatenated PEM texts.
bool private_loads(const std::string& text, private_certificate* out = nullptr) {
  const pkc::pem::binary_data items = pkc::pem::decode(testing_support::view_of(text));
  private_certificate loaded(&items);
  const bool valid = loaded.is_valid();
  if (out != nullptr) out->swap(loaded);
  return valid;
}

std::string relabel(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
  return text;
}

TEST(PrivateCertificate, LoadTable) {
  const std::string leaf = private_test_file("leaf.pem");
  const std::string leaf_key = private_test_file("leaf.key");  // EC, PKCS #8
  const std::string root = private_test_file("root.pem");
  const std::string root_key = private_test_file("root.key");  // RSA, PKCS #8
  const std::string broken_key = "-----BEGIN PRIVATE KEY-----\nMAMCAQA=\n-----END PRIVATE KEY-----\n";
  struct load_case {
    const char* label;
    std::string text;
    bool valid;
  };
  const load_case cases[] = {
      {"EC certificate then key", leaf + leaf_key, true},
      {"key before the certificate", leaf_key + leaf, true},
      {"RSA", root + root_key, true},
      {"labels in lower case", relabel(relabel(leaf + leaf_key, "CERTIFICATE", "certificate"), "PRIVATE KEY",
                                       "private key"),
       true},
      {"broken first key, good second", leaf + broken_key + leaf_key, true},
      {"key of another certificate", leaf + root_key, false},
      {"first usable key wins, and it is not the leaf's", leaf + root_key + leaf_key, false},
      {"only a key", leaf_key, false},
      {"only certificates", leaf + root, false},
      {"TRUSTED CERTIFICATE is not a chain entry", relabel(leaf, "CERTIFICATE", "TRUSTED CERTIFICATE") + leaf_key,
       false},
  };
  for (const load_case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(private_loads(c.text), c.valid);
  }
  private_certificate chain;
  ASSERT_TRUE(private_loads(leaf + private_test_file("int.pem") + leaf_key, &chain));
  EXPECT_EQ(chain.chain().size(), 2);
  EXPECT_TRUE(chain.is_ecdsa());
  EXPECT_FALSE(chain.is_rsa());
  // A failed load empties a loaded certificate.
  const pkc::pem::binary_data mismatch = pkc::pem::decode(testing_support::view_of(leaf + root_key));
  chain.load(mismatch.items);
  EXPECT_FALSE(chain.is_valid());
  EXPECT_EQ(chain.chain().size(), 0);
}

TEST(PrivateCertificate, SignaturesVerifyWithTheCertificateKeys) {
  private_certificate rsa;
  ASSERT_TRUE(private_loads(private_test_file("root.pem") + private_test_file("root.key"), &rsa));
  private_certificate ec;
  ASSERT_TRUE(private_loads(private_test_file("leaf.pem") + private_test_file("leaf.key"), &ec));
  hash::computer sha256(hash::algorithm::sha256);
  sha256.put(bytes_of(std::string_view("handshake messages")));
  const std::vector<u8> digest = testing_support::vector_of(sha256.finish());

  pkc::rsa_public_key rsa_public;
  ASSERT_TRUE(pkc::rsa::import_public_key(rsa_public, rsa.certificate().tbs_certificate.subject_public_key_info));
  const buffer<u8> rsa_signature = rsa.sign_digest({4, 1}, bytes_of(digest));
  EXPECT_EQ(pkc::rsa::verify_digest(rsa_signature, bytes_of(digest), rsa_public, hash::algorithm::sha256),
            pkc::rsa::valid);
  EXPECT_TRUE(rsa.sign_digest({4, 3}, bytes_of(digest)).empty());  // not an EC key
  EXPECT_EQ(rsa.signature_and_hash_algorithms().size(), 5);
  EXPECT_EQ(rsa.signature_and_hash_algorithms()[0].hash, 6);

  pkc::ecc::public_key ec_public;
  ASSERT_TRUE(pkc::ecc::load_public_key_info(ec_public, ec.certificate().tbs_certificate.subject_public_key_info));
  const buffer<u8> ec_signature = ec.sign_digest({4, 3}, bytes_of(digest));
  pkc::ecc::signature decoded;
  ASSERT_TRUE(pkc::ecc::decode_signature_der(decoded, ec_signature));
  EXPECT_EQ(pkc::ecc::verify(decoded, bytes_of(digest), ec_public.point, pkc::ecc::make_curve(ec_public.parameters)),
            pkc::ecc::codes::valid);
  EXPECT_TRUE(ec.sign_digest({4, 1}, bytes_of(digest)).empty());

  // TLS 1.0/1.1: 00 01, k - 39 bytes FF, 00, MD5, SHA-1, no DigestInfo.
  const std::vector<u8> md5(16, 0x11);
  const std::vector<u8> sha1(20, 0x22);
  buffer<u8> block = rsa.sign_digest(bytes_of(md5), bytes_of(sha1));
  ASSERT_EQ(block.size(), 256);
  pkc::rsa::public_operation(block, rsa_public.modulus, rsa_public.public_exponent);
  std::vector<u8> expected = {0x00, 0x01};
  expected.insert(expected.end(), 256 - 39, 0xFF);
  expected.push_back(0x00);
  expected.insert(expected.end(), md5.begin(), md5.end());
  expected.insert(expected.end(), sha1.begin(), sha1.end());
  EXPECT_EQ(testing_support::vector_of(block), expected);
}

}  // namespace
}  // namespace orv
