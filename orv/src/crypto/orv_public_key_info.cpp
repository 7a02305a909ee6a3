#include "orv_public_key_info.h"

#include <utility>

#include "orv_bytes.h"
#include "orv_constant_time.h"

namespace orv::public_key_cryptography {

bool operator==(const algorithm_identifier& a, const algorithm_identifier& b) noexcept {
  // Public values: constant_time::equal is merely the byte comparison at hand.
  return compare_uint32_arrays(a.algorithm.ref(), b.algorithm.ref()) == 0 &&
         constant_time::equal(a.parameters.ref(), b.parameters.ref());
}

void write_algorithm_identifier(array<u8>& out, const algorithm_identifier& value) {
  asn1::write_tag(asn1::tag_sequence, out);
  const i32 sequence = asn1::begin_contents(out);
  asn1::write_tag(asn1::tag_oid, out);
  const i32 oid = asn1::begin_contents(out);
  asn1::write_oid_contents(value.algorithm, out);
  asn1::finish_length(out, oid);
  out.append(value.parameters.ref());
  asn1::finish_length(out, sequence);
}

void encode_subject_public_key_info(array<u8>& out, const subject_public_key_info& value) {
  asn1::write_tag(asn1::tag_sequence, out);
  const i32 sequence = asn1::begin_contents(out);
  write_algorithm_identifier(out, value.algorithm);
  asn1::write_tag(asn1::tag_bit_string, out);
  const i32 bits = asn1::begin_contents(out);
  asn1::write_bit_string_contents(value.public_key, out);
  asn1::finish_length(out, bits);
  asn1::finish_length(out, sequence);
}

bool decode_subject_public_key_info(subject_public_key_info& out, asn1::input contents) {
  asn1::input algorithm;
  asn1::input key;
  asn1::input rest;
  subject_public_key_info decoded;
  if (!asn1::read_contents(asn1::tag_sequence, contents, algorithm, &rest) ||
      !x509::read_algorithm_identifier(decoded.algorithm, algorithm) ||
      !asn1::read_contents(asn1::tag_bit_string, rest, key, &rest) || !rest.empty() ||
      !asn1::decode_bit_string(decoded.public_key, key)) {
    return false;
  }
  out.algorithm.algorithm = std::move(decoded.algorithm.algorithm);
  out.algorithm.parameters = std::move(decoded.algorithm.parameters);
  out.public_key.unused_bits = decoded.public_key.unused_bits;
  out.public_key.bytes = std::move(decoded.public_key.bytes);
  return true;
}

void encode_private_key_info(array<u8>& out, const private_key_info& value) {
  asn1::write_tag(asn1::tag_sequence, out);
  const i32 sequence = asn1::begin_contents(out);
  asn1::write_tag(asn1::tag_integer, out);
  const i32 version = asn1::begin_contents(out);
  asn1::write_integer_contents(out, value.public_key.empty() ? 0u : 1u);
  asn1::finish_length(out, version);
  write_algorithm_identifier(out, value.algorithm);
  {
    const hidden::secret_bytes::reader reader(value.private_key);
    asn1::write_element(out, asn1::tag_octet_string, reader.bytes());
  }
  if (!value.public_key.empty()) {
    asn1::write_tag(asn1::class_context | 1, out);
    const i32 bits = asn1::begin_contents(out);
    asn1::bit_string key;
    key.bytes.assign(value.public_key.ref());
    asn1::write_bit_string_contents(key, out);
    asn1::finish_length(out, bits);
  }
  asn1::finish_length(out, sequence);
}

bool decode_private_key_info(private_key_info& out, asn1::input contents) {
  u32 version = 0;
  asn1::input algorithm;
  algorithm_identifier identifier;
  hidden::secret_bytes key;
  if (!asn1::read_integer(version, asn1::tag_integer, contents, &contents) || version > 1 ||
      !asn1::read_contents(asn1::tag_sequence, contents, algorithm, &contents) ||
      !x509::read_algorithm_identifier(identifier, algorithm) ||
      !asn1::read_secret_bytes(key, asn1::tag_octet_string, contents, &contents) ||
      !asn1::skip_optional(asn1::class_context | asn1::constructed | 0, contents, &contents)) {
    return false;
  }
  asn1::bit_string public_key;
  asn1::input bits;
  if (asn1::read_contents(asn1::class_context | 1, contents, bits, &contents)) {
    if (!asn1::decode_bit_string(public_key, bits) || public_key.unused_bits != 0) return false;
  }
  if (!contents.empty()) return false;
  out.algorithm = std::move(identifier);
  out.private_key.swap(key);
  out.public_key = std::move(public_key.bytes);
  return true;
}

namespace x509 {

bool read_algorithm_identifier(algorithm_identifier& out, asn1::input contents) {
  asn1::input oid;
  asn1::input parameters;
  array<u32> arcs;
  if (!asn1::read_contents(asn1::tag_oid, contents, oid, &parameters) || !asn1::decode_oid(arcs, oid)) return false;
  out.algorithm = std::move(arcs);
  out.parameters.assign(parameters);
  return true;
}

}  // namespace x509
}  // namespace orv::public_key_cryptography
