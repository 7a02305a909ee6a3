#include "orv_asn1_xml.h"

#include "orv_base64.h"

namespace orv::asn1 {

xml::tree& bit_string_to_xml(const bit_string& value, xml::tree& element) {
  element.attributes["PaddingBitCount"].set_value(value.unused_bits);
  element.data = hex::encode_to_stable_string(value.bytes.ref(), hex::upper);
  return element;
}

}  // namespace orv::asn1
