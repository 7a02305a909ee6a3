// orv_x509_self_signed.h: certificates this system issues to itself (the
// DTLS certificate of a media endpoint, whose fingerprint travels in SDP,
// RFC 5763 section 5): editing a certificate record in memory, then signing
// it with its own key.
//
// Editing (the members are declared with their records):
// - relative_distinguished_name::value_for(type): the value element of an
//   attribute type, inserted empty at its sorted place when absent;
// - set_utf8_string(value, text): the value becomes a UTF8String element;
// - extended_key_usage::set_purpose(purpose, add): adds a purpose once or
//   removes every copy of it.
//
// write_self_signed() completes a record and signs it: version 3, the
// issuer equal to the subject, the subject public key and the signature
// algorithm from the key (ecdsa-with-SHA256 over a named curve), a random
// positive 16-byte serial number when the record has none. The result
// verifies against itself (RFC 5280 section 6.1 with the certificate as its
// own anchor).
//
// Owns: nothing beyond its arguments.
// Thread: reentrant.
// Errors: write_self_signed() returns false (and writes nothing) when the
//   key cannot sign; only exhausted memory throws.
#pragma once

#include "orv_array.h"
#include "orv_ecc_key.h"
#include "orv_string.h"
#include "orv_types.h"
#include "orv_x509_certificate.h"

namespace orv::public_key_cryptography::x509 {

// The value becomes the DER UTF8String of the text (tag 12, the length in
// its shortest definite form, the bytes unchanged).
void set_utf8_string(buffer<u8>& value, string_const_ref text);

// Completes `record` as described above and appends the whole Certificate
// element to `der`.
[[nodiscard]] bool write_self_signed(tbs_certificate& record, const ecc::private_key& key, array<u8>& der);

}  // namespace orv::public_key_cryptography::x509
