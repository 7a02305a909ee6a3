// orv_x509_description.h: the XML description of certificate records, for
// diagnostics (the certificate attributes of chain-verification incidents,
// x509tool describe). Nothing parses it back.
//
// Every field stands under a fixed element or attribute name: numbers and
// dates as text (signed decimal, so an absent 0xFFFFFFFF prints as -1;
// dates as 2031-04-30T12:00:00.000Z), byte fields in upper-case hex,
// identifiers dotted, flags "Yes"/"No", strings decoded where their type
// allows. The describe() members of the records (orv_x509_certificate.h,
// orv_x509_extensions.h) fill an element given by the caller: "child X"
// finds or appends X, "new child" always appends.
//
// Text decoded from a certificate is outside input that ends up in log
// lines, so it is written through log_safe_text(): a name holding CR/LF
// cannot forge a log line.
//
// Thread: thread-compatible (the element is the caller's).
// Errors: only exhausted memory.
#pragma once

#include "orv_string.h"
#include "orv_xml_tree.h"
#include "orv_x509_certificate.h"

namespace orv::public_key_cryptography::x509 {

// Appends `text` with every byte that is not printable UTF-8 escaped:
// C0 controls, DEL and bytes of invalid UTF-8 as \xHH, C1 controls and the
// line and paragraph separators U+2028/U+2029 as \uHHHH, and the backslash
// itself as \\ so that an escape cannot be forged either.
string& append_log_safe_text(string& out, string_const_ref text);

// The whole description of a certificate in a new element with an empty
// name (the form chain verification prints).
xml::tree describe(const certificate& subject);

}  // namespace orv::public_key_cryptography::x509
