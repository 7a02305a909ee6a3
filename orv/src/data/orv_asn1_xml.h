// orv_asn1_xml.h: the XML description of ASN.1 values in the certificate
// and key descriptions: a BIT STRING as an element whose attribute
// "PaddingBitCount" holds the decimal count of unused bits and whose text is
// the bytes in upper-case hexadecimal.
// Thread: thread-compatible (the element is the caller's).
// Errors: only exhausted memory.
#pragma once

#include "orv_asn1.h"
#include "orv_xml_tree.h"

namespace orv::asn1 {

// Sets the attribute (added or replaced) and the element's text.
xml::tree& bit_string_to_xml(const bit_string& value, xml::tree& element);

}  // namespace orv::asn1
