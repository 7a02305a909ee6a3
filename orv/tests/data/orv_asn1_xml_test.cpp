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

}  // namespace
}  // namespace orv
