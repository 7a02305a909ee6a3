// orv_pem.h: PEM armour (RFC 7468): base64 between "-----BEGIN <label>-----"
// and "-----END <label>-----" read into labelled byte items, and DER
// certificates written in that form.
//
// The reader is lenient where key tools differ: markers may stand anywhere
// (text between blocks is ignored), "BEGIN", "END" and labels compare
// without regard to case, white space around labels and anywhere in the
// body is allowed, and any label is accepted (the callers choose:
// "CERTIFICATE", "TRUSTED CERTIFICATE", "PRIVATE KEY", "RSA PRIVATE KEY",
// "EC PRIVATE KEY" ...). It is strict about the body: a block whose body is
// not plain base64 (an encrypted legacy key with its Proc-Type and DEK-Info
// header lines, stray text) yields no item, only a Debug note, rather than
// whatever bytes the decoder would make of it. A block whose END label
// differs, or that decodes to nothing, yields no item either; a BEGIN
// without its closing dashes or without END ends the scan. Items found
// before stay.
//
// The writer puts 70 base64 characters on a line, the caller's line break
// between lines, and no line break after the END marker.
//
// Owns: the items' bytes (wiped on release, as every array's).
// Thread: thread-compatible values; the functions are reentrant.
// Errors: decode never fails; the writers only fail by exhausted memory.
#pragma once

#include "orv_array.h"
#include "orv_string.h"
#include "orv_types.h"

namespace orv::public_key_cryptography::pem {

struct item {
  string label;  // as written, white space around it removed
  array<u8> data;
};

struct binary_data {
  array<item> items;  // in text order
};

binary_data decode(string_const_ref text);

// Appends one "CERTIFICATE" block (nothing for an empty certificate).
string& encode_certificate(string& out, array_const_ref<u8> certificate, string_const_ref line_break);
// One block per non-empty certificate, a line break between blocks (none
// before the first, even when `out` was not empty).
string& encode_certificates(string& out, array_const_ref<buffer<u8>> certificates, string_const_ref line_break);

}  // namespace orv::public_key_cryptography::pem
