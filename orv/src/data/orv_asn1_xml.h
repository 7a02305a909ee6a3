// orv_asn1_xml.h: the XML description of ASN.1 values in the certificate
// and key descriptions: a BIT STRING as an element whose attribute
// "PaddingBitCount" holds the decimal count of unused bits and whose text is
// the bytes in upper-case hexadecimal; an algorithm identifier as the
// attribute "Identifier" (the object identifier in dotted decimal) and, when
// it has parameters, a child "Parameters" with their DER in upper-case
// hexadecimal.
// Thread: thread-compatible (the element is the caller's).
// Errors: only exhausted memory.
#pragma once

#include "orv_asn1.h"
#include "orv_public_key_info.h"
#include "orv_xml_tree.h"

namespace orv::asn1 {

// Sets the attribute (added or replaced) and the element's text.
xml::tree& bit_string_to_xml(const bit_string& value, xml::tree& element);

}  // namespace orv::asn1

namespace orv::public_key_cryptography {

// Sets "Identifier" (added or replaced) and appends "Parameters" when the
// parameters are not empty. The element is named by the caller
// ("SignatureAlgorithm", "Algorithm").
xml::tree& algorithm_identifier_to_xml(const algorithm_identifier& value, xml::tree& element);

}  // namespace orv::public_key_cryptography
