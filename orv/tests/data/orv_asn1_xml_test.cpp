#include "orv_asn1_xml.h"

#include <gtest/gtest.h>

#include "orv_test_support.h"

namespace orv {
namespace {

TEST(Asn1Xml, BitStringAsElement) {
  asn1::bit_string value;
  value.unused_bits = 3;
  const u8 bytes[] = {0x0a, 0xbc, 0xf0};
  value.bytes.assign(bytes);
  xml::tree element(stable_string("PublicKey"));
  element.attributes["PaddingBitCount"].set_value(u32{7});  // replaced
  asn1::bit_string_to_xml(value, element);
  EXPECT_EQ(testing_support::std_text(element.attributes["PaddingBitCount"].value), "3");
  EXPECT_EQ(testing_support::std_text(element.data), "0ABCF0");
  EXPECT_EQ(element.attributes.size(), 1);
}

TEST(Asn1Xml, AlgorithmIdentifierAsElement) {
  public_key_cryptography::algorithm_identifier sha256_rsa;
  const u32 arcs[] = {1, 2, 840, 113549, 1, 1, 11};
  sha256_rsa.algorithm.assign(arcs);
  const u8 null[] = {0x05, 0x00};
  sha256_rsa.parameters.assign(null);
  xml::tree element(stable_string("SignatureAlgorithm"));
  element.attributes["Identifier"].value = stable_string("old");  // replaced
  public_key_cryptography::algorithm_identifier_to_xml(sha256_rsa, element);
  EXPECT_EQ(testing_support::std_text(element.attributes["Identifier"].value), "1.2.840.113549.1.1.11");
  ASSERT_EQ(element.children.size(), 1);
  EXPECT_EQ(testing_support::std_text(element.children[0]->name), "Parameters");
  EXPECT_EQ(testing_support::std_text(element.children[0]->data), "0500");

  public_key_cryptography::algorithm_identifier ec;
  const u32 ec_arcs[] = {1, 2, 840, 10045, 2, 1};
  ec.algorithm.assign(ec_arcs);
  xml::tree algorithm(stable_string("Algorithm"));
  public_key_cryptography::algorithm_identifier_to_xml(ec, algorithm);
  EXPECT_EQ(testing_support::std_text(algorithm.attributes["Identifier"].value), "1.2.840.10045.2.1");
  EXPECT_EQ(algorithm.children.size(), 0);
}

}  // namespace
}  // namespace orv
