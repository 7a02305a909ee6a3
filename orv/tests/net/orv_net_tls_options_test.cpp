/*
 * Checks how TLS options are written into an XML tree and how two sets of options trade places.
 * Versions and size limits become attributes of the node, while each list becomes the text of a
 * child node, with a newline before every enabled name. Writing twice into the same node must
 * update it, not add to it.
 */
#include "orv_net_tls_options.h"

#include <gtest/gtest.h>

#include "orv_test_support.h"
#include "orv_xml_tree.h"

namespace orv::network {
namespace {

using testing_support::std_text;

std::string attribute(const xml::tree& node, const char* key) {
  // A missing key is reported as the index one past the last attribute, so it is tested before
  // pair() is called.
  const i32 at = node.attributes.find_index(key);
  return at == node.attributes.size() ? "(none)" : std_text(node.attributes.pair(at).value.ref());
}

TEST(TlsOptions, WritesEnabledEntriesAndLimitsIntoTheTree) {
  tls_options options;
  options.cipher_suites.push_back({"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", 1, 1});
  // The entry with the zeros is absent from the expected text; the other two keep their order.
  options.cipher_suites.push_back({"TLS_RSA_WITH_RC4_128_MD5", 0, 0});
  options.cipher_suites.push_back({"TLS_RSA_WITH_AES_128_CBC_SHA", 1, 1});
  xml::tree node(stable_string("TlsOptions"));
  options.to_xml(node);
  EXPECT_EQ(attribute(node, "MinVersion"), "1.0");
  EXPECT_EQ(attribute(node, "MaxVersion"), "1.2");
  EXPECT_EQ(attribute(node, "MinRsaModulusSizeInBits"), "1024");
  EXPECT_EQ(attribute(node, "MinDhModulusSizeInBits"), "1024");
  EXPECT_EQ(std_text(node.child("CipherSuites").data.ref()),
            "\nTLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256\nTLS_RSA_WITH_AES_128_CBC_SHA");
  EXPECT_EQ(std_text(node.child("EllipticCurves").data.ref()), "");

  // A second call replaces the values in the same attributes and children.
  options.max_version = {3, 2};
  options.min_rsa_modulus_size_in_bits = 2048;
  options.cipher_suites.clear();
  options.to_xml(node);
  EXPECT_EQ(attribute(node, "MaxVersion"), "1.1");
  EXPECT_EQ(attribute(node, "MinRsaModulusSizeInBits"), "2048");
  // These counts would grow if the second call appended its values.
  EXPECT_EQ(node.attributes.size(), 4);
  EXPECT_EQ(node.children.size(), 2);
  EXPECT_EQ(std_text(node.child("CipherSuites").data.ref()), "");
}

TEST(TlsOptions, SwapExchangesEveryField) {
  tls_options a;
  tls_options b;
  b.first_min_version = {3, 2};
  b.min_version = {3, 3};
  b.max_version = {3, 3};
  b.elliptic_curves.push_back({"secp256r1", 1, 1});
  b.first_dh_limit = 7;
  b.min_dh_modulus_size_in_bits = 2048;
  b.dh_prime_test_rounds = 3;
  b.trailing = 9;
  // `a` still has its defaults here, so `b` must end up with them: version {3, 1}, no curves and
  // 1024 bits.
  a.swap(b);
  EXPECT_EQ(a.first_min_version, (tls_version{3, 2}));
  EXPECT_EQ(a.min_version, (tls_version{3, 3}));
  EXPECT_EQ(a.elliptic_curves.size(), 1);
  EXPECT_EQ(a.first_dh_limit, 7u);
  EXPECT_EQ(a.min_dh_modulus_size_in_bits, 2048u);
  EXPECT_EQ(a.dh_prime_test_rounds, 3u);
  EXPECT_EQ(a.trailing, 9u);
  EXPECT_EQ(b.min_version, (tls_version{3, 1}));
  EXPECT_TRUE(b.elliptic_curves.empty());
  EXPECT_EQ(b.min_dh_modulus_size_in_bits, 1024u);
}

}  // namespace
}  // namespace orv::network
