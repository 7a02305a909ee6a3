#include "orv_asn1_xml.h"

#include "orv_base64.h"

namespace orv::asn1 {

xml::tree& bit_string_to_xml(const bit_string& value, xml::tree& element) {
  element.attributes["PaddingBitCount"].set_value(value.unused_bits);
  element.data = hex::encode_to_stable_string(value.bytes.ref(), hex::upper);
  return element;
}

}  // namespace orv::asn1

namespace orv::public_key_cryptography {

xml::tree& algorithm_identifier_to_xml(const algorithm_identifier& value, xml::tree& element) {
  string dotted;
  asn1::oid_to_text(value.algorithm.ref(), dotted);
  element.attributes["Identifier"].value = stable_string(dotted.ref());
  if (!value.parameters.empty()) {
    element.children.push_back(
        xml::tree(stable_string("Parameters"), hex::encode_to_stable_string(value.parameters.ref(), hex::upper)));
  }
  return element;
}

}  // namespace orv::public_key_cryptography
