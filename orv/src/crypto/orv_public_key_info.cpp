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
