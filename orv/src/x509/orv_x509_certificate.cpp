#include "orv_x509_certificate.h"

#include <algorithm>
#include <utility>

#include "orv_format.h"

namespace orv::public_key_cryptography::x509 {

namespace {

using asn1::input;
using detail::refuse;
using detail::write_element;

constexpr asn1::tag tag_utc_time = 23;
constexpr asn1::tag tag_generalized_time = 24;

string_const_ref text_of(input bytes) {
  return string_const_ref(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Two decimal digits at `at`; -1 when either is not a digit.
i32 two_digits(input text, i32 at) {
  const u8 tens = text[at];
  const u8 ones = text[at + 1];
  if (tens < '0' || tens > '9' || ones < '0' || ones > '9') return -1;
  return (tens - '0') * 10 + (ones - '0');
}

// YYMMDDHHMMSSZ or YYYYMMDDHHMMSSZ (RFC 5280 sections 4.1.2.5.1 and
// 4.1.2.5.2): `year_digits` 2 or 4, then five two-digit fields and "Z".
bool read_time_text(input text, i32 year_digits, time::parts& out) {
  const i32 fields = year_digits / 2 + 5;
  if (text.size() != 2 * fields + 1 || text[2 * fields] != 'Z') return false;
  i32 values[7];
  for (i32 i = 0; i < fields; ++i) {
    values[i] = two_digits(text, 2 * i);
    if (values[i] < 0) return false;
  }
  i32 year;
  const i32* rest = values + 1;
  if (year_digits == 2) {
    year = values[0] < 50 ? 2000 + values[0] : 1900 + values[0];
  } else {
    year = values[0] * 100 + values[1];
    rest = values + 2;
  }
  out = time::parts(static_cast<u16>(year), static_cast<u16>(rest[0]), static_cast<u16>(rest[1]),
                    static_cast<u16>(rest[2]), static_cast<u16>(rest[3]), static_cast<u16>(rest[4]), 0);
  return true;
}

bool read_algorithm(algorithm_identifier& out, input in, input& rest) {
  input fields;
  return asn1::read_contents(asn1::tag_sequence, in, fields, &rest) && read_algorithm_identifier(out, fields);
}

// A BIT STRING element: at least the unused-bit octet and one data octet.
bool read_bit_string(asn1::bit_string& out, asn1::tag t, input in, input& rest) {
  input contents;
  return asn1::read_contents(t, in, contents, &rest) && asn1::decode_bit_string(out, contents);
}

bool attribute_before(const attribute& a, const attribute& b) noexcept {
  return compare_identifiers(a.type.ref(), b.type.ref()) < 0;
}

// Name ::= SEQUENCE OF RelativeDistinguishedName; RDN ::= SET SIZE (1..MAX)
// OF AttributeTypeAndValue. The type must be an OBJECT IDENTIFIER; whatever
// follows it inside the SEQUENCE is the value, kept unchanged.
bool read_name(name& out, input in, input& rest, string_const_ref* reason) {
  input rdns;
  if (!asn1::read_contents(asn1::tag_sequence, in, rdns, &rest)) return refuse(reason, "name: not a SEQUENCE");
  name fresh;
  while (!rdns.empty()) {
    input set;
    if (!asn1::read_contents(asn1::tag_set, rdns, set, &rdns)) return refuse(reason, "name: an RDN is not a SET");
    if (set.empty()) return refuse(reason, "name: an RDN holds no attribute");
    relative_distinguished_name rdn;
    while (!set.empty()) {
      input pair;
      if (!asn1::read_contents(asn1::tag_sequence, set, pair, &set)) {
        return refuse(reason, "name: an attribute is not a SEQUENCE");
      }
      attribute item;
      input type;
      if (!asn1::read_contents(asn1::tag_oid, pair, type, &pair) || !asn1::decode_oid(item.type, type)) {
        return refuse(reason, "name: an attribute type is not an object identifier");
      }
      item.value.assign(pair);
      rdn.attributes.push_back(std::move(item));
    }
    // Sorted once (not by insertion: an RDN of many attributes stays
    // n log n); a type that repeats within the RDN refuses the name.
    std::sort(rdn.attributes.begin(), rdn.attributes.end(), attribute_before);
    for (i32 i = 1; i < rdn.attributes.size(); ++i) {
      if (same_identifier(rdn.attributes[i - 1].type.ref(), rdn.attributes[i].type.ref())) {
        return refuse(reason, "name: an attribute type repeats within one RDN");
      }
    }
    fresh.rdns.push_back(std::move(rdn));
  }
  out = std::move(fresh);
  return true;
}

// Field by field, each read as a signed 16-bit number.
i32 compare_times(const time::parts& a, const time::parts& b) noexcept {
  const u16 left[7] = {a.year, a.month, a.day, a.hour, a.minute, a.second, a.millisecond};
  const u16 right[7] = {b.year, b.month, b.day, b.hour, b.minute, b.second, b.millisecond};
  for (i32 i = 0; i < 7; ++i) {
    const i16 l = static_cast<i16>(left[i]);
    const i16 r = static_cast<i16>(right[i]);
    if (l != r) return l < r ? -1 : 1;
  }
  return 0;
}

bool is_valid_time(const time::parts& p) noexcept {
  static constexpr u8 month_days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (p.month < 1 || p.month > 12 || p.day < 1) return false;
  const bool leap = (p.year % 4 == 0 && p.year % 100 != 0) || p.year % 400 == 0;
  const u32 days = month_days[p.month - 1] + (p.month == 2 && leap ? 1 : 0);
  return p.day <= days && p.hour <= 23 && p.minute <= 59 && p.second <= 59 && p.millisecond <= 999;
}

void write_bit_string(array<u8>& out, asn1::tag t, const asn1::bit_string& value) {
  write_element(out, t, [&] { asn1::write_bit_string_contents(value, out); });
}

}  // namespace

// ---------------------------------------------------------------------------
// Values

const buffer<u8>* relative_distinguished_name::find(array_const_ref<u32> type) const noexcept {
  for (const attribute& item : attributes) {
    if (same_identifier(item.type.ref(), type)) return &item.value;
  }
  return nullptr;
}

bool name::operator==(const name& other) const noexcept {
  if (rdns.size() != other.rdns.size()) return false;
  for (i32 i = 0; i < rdns.size(); ++i) {
    const array<attribute>& mine = rdns[i].attributes;
    const relative_distinguished_name& theirs = other.rdns[i];
    if (mine.size() != theirs.attributes.size()) return false;
    for (const attribute& item : mine) {
      const buffer<u8>* value = theirs.find(item.type.ref());
      if (value == nullptr || value->size() != item.value.size()) return false;
      if (!std::equal(item.value.begin(), item.value.end(), value->begin())) return false;
    }
  }
  return true;
}

bool validity::contains(const time::parts& at) const noexcept {
  return is_valid_time(not_before) && is_valid_time(not_after) && is_valid_time(at) &&
         compare_times(not_before, at) <= 0 && compare_times(at, not_after) <= 0;
}

bool parse_time(asn1::input& in, time::parts& out) {
  asn1::tag found;
  input text;
  input rest;
  if (!asn1::read_element(found, in, text, &rest)) return false;
  time::parts value;
  if (found == tag_utc_time) {
    if (!read_time_text(text, 2, value)) return false;
  } else if (found == tag_generalized_time) {
    if (!read_time_text(text, 4, value)) return false;
  } else {
    return false;
  }
  out = value;
  in = rest;
  return true;
}

void write_generalized_time(const time::parts& at, array<u8>& out) {
  const string text =
      format("%{.4d}%{.2d}%{.2d}%{.2d}%{.2d}%{.2d}Z", at.year, at.month, at.day, at.hour, at.minute, at.second);
  asn1::write_element(out, tag_generalized_time,
                      array_const_ref<u8>(reinterpret_cast<const u8*>(text.data()), text.size()));
}

bool decode_directory_string(u32 tag_number, asn1::input content, string& out) {
  string text;
  u32 replaced;
  switch (tag_number) {
    case asn1::tag_utf8_string:
      out.append(text_of(content));
      return true;
    case asn1::tag_bmp_string:
      replaced = asn1::decode_bmp_string(text, content);
      break;
    case asn1::tag_universal_string:
      replaced = asn1::decode_universal_string(text, content);
      break;
    case asn1::tag_printable_string:
      replaced = asn1::decode_printable_string(text, content);
      break;
    default:
      return false;
  }
  if (replaced != 0) return false;
  out.append(text.ref());
  return true;
}

// ---------------------------------------------------------------------------
// Reading

bool tbs_certificate::parse(asn1::input content, string_const_ref* reason) {
  tbs_certificate fresh;
  input in = content;

  // version [0] EXPLICIT Version DEFAULT v1
  asn1::tag first;
  if (!in.empty() && asn1::read_tag(first, in, nullptr) && first == asn1::context_constructed(0)) {
    input wrapped;
    input inner_rest;
    if (!asn1::read_contents(first, in, wrapped, &in) ||
        !asn1::read_integer(fresh.version, asn1::tag_integer, wrapped, &inner_rest) || !inner_rest.empty()) {
      return refuse(reason, "version: not one INTEGER of 1 to 4 octets");
    }
  }
  input serial;
  if (!asn1::read_contents(asn1::tag_integer, in, serial, &in)) return refuse(reason, "serialNumber: not an INTEGER");
  fresh.serial_number.assign(serial);
  if (!read_algorithm(fresh.signature, in, in)) return refuse(reason, "signature: not an AlgorithmIdentifier");
  if (!read_name(fresh.issuer, in, in, reason)) return false;

  input times;
  if (!asn1::read_contents(asn1::tag_sequence, in, times, &in) || !parse_time(times, fresh.validity.not_before) ||
      !parse_time(times, fresh.validity.not_after) || !times.empty()) {
    return refuse(reason, "validity: not a SEQUENCE of two times");
  }
  if (!read_name(fresh.subject, in, in, reason)) return false;

  input key_info;
  if (!asn1::read_contents(asn1::tag_sequence, in, key_info, &in) ||
      !decode_subject_public_key_info(fresh.subject_public_key_info, key_info)) {
    return refuse(reason, "subjectPublicKeyInfo: not an AlgorithmIdentifier and a BIT STRING");
  }

  // issuerUniqueID [1] and subjectUniqueID [2], IMPLICIT BIT STRING, from
  // version 2 on.
  const auto read_unique_identifier = [&](asn1::bit_string& field, asn1::tag t) {
    asn1::tag next;
    if (in.empty() || !asn1::read_tag(next, in, nullptr) || next != t) return true;
    return read_bit_string(field, t, in, in);
  };
  if (fresh.version != 0 && (!read_unique_identifier(fresh.issuer_unique_identifier, asn1::context(1)) ||
                             !read_unique_identifier(fresh.subject_unique_identifier, asn1::context(2)))) {
    return refuse(reason, "uniqueIdentifier: not BIT STRING contents");
  }

  asn1::tag next;
  if (fresh.version >= 2 && !in.empty() && asn1::read_tag(next, in, nullptr) &&
      next == asn1::context_constructed(3)) {
    input wrapped;
    input list;
    input after;
    if (!asn1::read_contents(next, in, wrapped, &in) ||
        !asn1::read_contents(asn1::tag_sequence, wrapped, list, &after) || !after.empty()) {
      return refuse(reason, "extensions: [3] does not hold exactly one SEQUENCE");
    }
    if (!fresh.extensions.parse(list, reason)) return false;
  }
  // Whatever remains is ignored: later versions may add fields here.

  *this = std::move(fresh);
  return true;
}

bool certificate::parse(asn1::input content, string_const_ref* reason) {
  certificate fresh;
  input tbs;
  input rest;
  if (!asn1::read_contents(asn1::tag_sequence, content, tbs, &rest)) {
    return refuse(reason, "tbsCertificate: not a SEQUENCE");
  }
  if (!fresh.tbs_certificate.parse(tbs, reason)) return false;
  fresh.tbs_certificate_blob.assign(content.sub(0, content.size() - rest.size()));
  if (!read_algorithm(fresh.signature_algorithm, rest, rest)) {
    return refuse(reason, "signatureAlgorithm: not an AlgorithmIdentifier");
  }
  if (!read_bit_string(fresh.signature, asn1::tag_bit_string, rest, rest)) {
    return refuse(reason, "signatureValue: not a BIT STRING with data");
  }
  if (!rest.empty()) return refuse(reason, "certificate: bytes follow the signature");
  swap(fresh);
  return true;
}

bool certificate::parse_element(asn1::input der, string_const_ref* reason) {
  input content;
  input rest;
  if (!asn1::read_contents(asn1::tag_sequence, der, content, &rest)) {
    return refuse(reason, "certificate: not a SEQUENCE of definite length within the input");
  }
  if (!rest.empty()) return refuse(reason, "certificate: bytes follow the certificate");
  return parse(content, reason);
}

void certificate::swap(certificate& other) noexcept {
  std::swap(tbs_certificate, other.tbs_certificate);
  std::swap(tbs_certificate_blob, other.tbs_certificate_blob);
  std::swap(signature_algorithm, other.signature_algorithm);
  std::swap(signature, other.signature);
}

// ---------------------------------------------------------------------------
// Writing

void name::write(array<u8>& out) const {
  write_element(out, asn1::tag_sequence, [&] {
    for (const relative_distinguished_name& rdn : rdns) {
      write_element(out, asn1::tag_set, [&] {
        for (const attribute& item : rdn.attributes) {
          write_element(out, asn1::tag_sequence, [&] {
            write_element(out, asn1::tag_oid, [&] { asn1::write_oid_contents(item.type.ref(), out); });
            out.append(item.value.ref());
          });
        }
      });
    }
  });
}

void tbs_certificate::write(array<u8>& out) const {
  write_element(out, asn1::context_constructed(0), [&] { detail::write_number(out, asn1::tag_integer, version); });
  write_element(out, asn1::tag_integer, [&] { asn1::write_integer_contents(out, serial_number.ref()); });
  write_algorithm_identifier(out, signature);
  issuer.write(out);
  write_element(out, asn1::tag_sequence, [&] {
    write_generalized_time(validity.not_before, out);
    write_generalized_time(validity.not_after, out);
  });
  subject.write(out);
  encode_subject_public_key_info(out, subject_public_key_info);
  if (!issuer_unique_identifier.bytes.empty()) write_bit_string(out, asn1::context(1), issuer_unique_identifier);
  if (!subject_unique_identifier.bytes.empty()) write_bit_string(out, asn1::context(2), subject_unique_identifier);
  if (extensions.any()) {
    write_element(out, asn1::context_constructed(3), [&] {
      write_element(out, asn1::tag_sequence, [&] { extensions.write(out); });
    });
  }
}

void certificate::write_content(array<u8>& out) const {
  out.append(tbs_certificate_blob.ref());
  write_algorithm_identifier(out, signature_algorithm);
  write_bit_string(out, asn1::tag_bit_string, signature);
}

void certificate::write(array<u8>& out) const {
  write_element(out, asn1::tag_sequence, [&] { write_content(out); });
}

bool has_unsupported_critical_extensions(const certificate& subject) noexcept {
  return has_unsupported_critical_extensions(subject.tbs_certificate.extensions);
}

}  // namespace orv::public_key_cryptography::x509
