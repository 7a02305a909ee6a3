// orv_x509_certificate.h: X.509 certificates of version 1, 2 or 3 (RFC
// 5280 section 4.1): the record, its DER reader and its DER writer.
//
// Reading is all-or-nothing: the reader fills a temporary and moves it into
// the target only on success, so a refused certificate leaves the target as
// it was. Every length is checked against the element that contains it
// (orv_asn1.h never reads past its range); the structure is read by fixed
// code, never by recursion that the input could drive, and every array
// grows only with input bytes. A refusal can name its first violation
// (`reason`), for the tools and for logs; nothing is reported otherwise.
//
// The record keeps what the wire held where a rewrite could lose meaning:
// the serial number's content octets, every attribute value as its whole
// DER element, the algorithms' raw parameter bytes, and the exact DER of the
// TBSCertificate (`tbs_certificate_blob`, the signed bytes). Writing a parsed
// certificate with certificate::write therefore reproduces a DER input byte
// for byte. tbs_certificate::write encodes a record anew (for certificates
// this system issues itself): GeneralizedTime for every date, an explicit
// version, the serial as an unsigned magnitude.
//
// Owns: all its buffers and arrays (wiped on release); not copyable, moved.
// Thread: thread-compatible.
// Errors: readers return false; writers only fail by exhausted memory.
#pragma once

#include "orv_array.h"
#include "orv_asn1.h"
#include "orv_public_key_info.h"
#include "orv_string.h"
#include "orv_time.h"
#include "orv_types.h"
#include "orv_x509_extensions.h"

namespace orv::xml {
struct tree;
}  // namespace orv::xml

namespace orv::public_key_cryptography::x509 {

// One AttributeTypeAndValue: the value is the whole AttributeValue element
// (identifier, length, contents), so its string type travels with the text.
struct attribute {
  object_identifier type;
  buffer<u8> value;
};

// A RelativeDistinguishedName: its attributes sorted by type, each type
// once (a repeated type is refused by the reader: keeping one value would
// let two different names compare equal).
struct relative_distinguished_name {
  array<attribute> attributes;

  // The value element of that type; nullptr when absent.
  const buffer<u8>* find(array_const_ref<u32> type) const noexcept;
  // The value element of that type for editing: an attribute with an empty
  // value is inserted at its sorted place when the type is absent
  // (orv_x509_self_signed.cpp).
  buffer<u8>& value_for(array_const_ref<u32> type);
};

struct name {
  array<relative_distinguished_name> rdns;  // in DER order; empty is valid

  // Exact equality: the same number of RDNs and, position by position, the
  // same types with byte-identical value elements (no case folding, no
  // string-type normalisation).
  bool operator==(const name& other) const noexcept;

  // Appends one Name SEQUENCE.
  void write(array<u8>& out) const;
  // One "Name" child per RDN, one child per attribute (orv_x509_description.cpp).
  void describe(xml::tree& element) const;
};

struct validity {
  time::parts not_before;
  time::parts not_after;

  // True when all three are valid dates and times of day (Gregorian leap
  // years) and not_before <= at <= not_after, both bounds included.
  bool contains(const time::parts& at) const noexcept;
};

struct tbs_certificate {
  u32 version = 0;  // 0: version 1 (also when absent), 1: version 2, 2: version 3
  buffer<u8> serial_number;  // the INTEGER's content octets as received
  algorithm_identifier signature;
  name issuer;
  x509::validity validity;
  name subject;
  public_key_cryptography::subject_public_key_info subject_public_key_info;
  asn1::bit_string issuer_unique_identifier;   // no bytes: absent
  asn1::bit_string subject_unique_identifier;  // no bytes: absent
  x509::extensions extensions;

  // The contents of the TBSCertificate SEQUENCE. Bytes after the fields
  // (or after a [3] element that is not read) are ignored; extensions are
  // read from version 3 on.
  [[nodiscard]] bool parse(asn1::input content, string_const_ref* reason = nullptr);

  // Appends the contents of a TBSCertificate SEQUENCE, without its
  // identifier and length.
  void write(array<u8>& out) const;
  void describe(xml::tree& element) const;
};

struct certificate {
  x509::tbs_certificate tbs_certificate;
  // The TBSCertificate element exactly as received: the signed bytes.
  buffer<u8> tbs_certificate_blob;
  algorithm_identifier signature_algorithm;
  asn1::bit_string signature;

  certificate() = default;
  certificate(const certificate&) = delete;
  certificate& operator=(const certificate&) = delete;
  certificate(certificate&&) noexcept = default;
  certificate& operator=(certificate&&) noexcept = default;

  // The contents of the Certificate SEQUENCE (the caller has read its
  // identifier 30 and length): TBSCertificate, signatureAlgorithm,
  // signatureValue, nothing after them.
  [[nodiscard]] bool parse(asn1::input content, string_const_ref* reason = nullptr);
  // One whole Certificate element (a DER file, one entry of a TLS
  // Certificate message): a SEQUENCE, nothing after it.
  [[nodiscard]] bool parse_element(asn1::input der, string_const_ref* reason = nullptr);

  void swap(certificate& other) noexcept;

  // Appends the contents of the Certificate SEQUENCE: the blob unchanged,
  // then the signature algorithm and the signature.
  void write_content(array<u8>& out) const;
  // Appends the whole Certificate SEQUENCE.
  void write(array<u8>& out) const;
  // Children "TbsCertificate", "TbsCertificateBlob", "SignatureAlgorithm",
  // "Signature" (orv_x509_description.cpp).
  void describe(xml::tree& element) const;
};

// One UTCTime (YYMMDDHHMMSSZ, years 1950-2049) or GeneralizedTime
// (YYYYMMDDHHMMSSZ) element; no fractions, no offsets; field ranges are not
// checked (validity::contains does). Advances `in` past it on success.
[[nodiscard]] bool parse_time(asn1::input& in, time::parts& out);
// Appends one GeneralizedTime element (the milliseconds are dropped).
void write_generalized_time(const time::parts& at, array<u8>& out);

// The text of a DirectoryString value by its universal tag number:
// UTF8String (12) as is, BMPString (30), UniversalString (28) and
// PrintableString (19) converted; false for any other type and for
// content any replacement would be needed for. Appends to `out` only on
// success.
[[nodiscard]] bool decode_directory_string(u32 tag_number, asn1::input content, string& out);

// True when a certificate carries a critical extension that chain
// validation cannot honour (orv_x509_extensions.h).
bool has_unsupported_critical_extensions(const certificate& subject) noexcept;

}  // namespace orv::public_key_cryptography::x509
