#include "orv_ecc_key.h"

#include <utility>

namespace orv::public_key_cryptography::ecc {

namespace {

constexpr asn1::tag kContext0 = asn1::context_constructed(0);
constexpr asn1::tag kContext1 = asn1::context_constructed(1);

bool same_arcs(array_const_ref<u32> a, array_const_ref<u32> b) noexcept {
  if (a.size() != b.size()) return false;
  for (i32 i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

bool same_bytes(array_const_ref<u8> a, array_const_ref<u8> b) noexcept {
  return a.size() == b.size() && (a.size() == 0 || __builtin_memcmp(a.data(), b.data(), a.size()) == 0);
}

void write_integer(array<u8>& out, array_const_ref<u8> value) {
  asn1::write_tag(asn1::tag_integer, out);
  const i32 start = asn1::begin_contents(out);
  asn1::write_integer_contents(out, value);
  asn1::finish_length(out, start);
}

void write_integer(array<u8>& out, u32 value) {
  asn1::write_tag(asn1::tag_integer, out);
  const i32 start = asn1::begin_contents(out);
  asn1::write_integer_contents(out, value);
  asn1::finish_length(out, start);
}

// SpecifiedECDomain (SEC 1 C.2): version, fieldID, curve, base, order,
// cofactor.
bool decode_specified_domain(domain_parameters& out, asn1::input contents) {
  u32 version = 0;
  asn1::input curve;
  domain_parameters parsed;
  if (!asn1::read_integer(version, asn1::tag_integer, contents, &contents) ||
      !decode_field_id(asn1::tag_sequence, contents, &contents, parsed) ||
      !asn1::read_contents(asn1::tag_sequence, contents, curve, &contents) ||
      !asn1::read_bytes(parsed.a, asn1::tag_octet_string, curve, &curve) ||
      !asn1::read_bytes(parsed.b, asn1::tag_octet_string, curve, nullptr) ||
      !asn1::read_bytes(parsed.g, asn1::tag_octet_string, contents, &contents) ||
      !asn1::read_bytes(parsed.n, asn1::tag_integer, contents, &contents) ||
      !asn1::read_optional_integer(parsed.cofactor, asn1::tag_integer, contents, nullptr)) {
    return false;
  }
  parsed.id = explicit_curve;
  out.swap(parsed);
  return true;
}

// The [0] parameters of an ECPrivateKey when present.
bool read_private_key_parameters(domain_parameters& out, asn1::input in, asn1::input* rest) {
  asn1::tag found = 0;
  asn1::input contents;
  if (in.empty() || !asn1::read_tag(found, in, nullptr) || found != kContext0) {
    if (rest != nullptr) *rest = in;
    return true;
  }
  asn1::input after;
  asn1::input inner;
  if (!asn1::read_contents(kContext0, in, contents, &after) || !asn1::read_element(found, contents, inner, nullptr) ||
      !decode_parameters(out, found, inner)) {
    return false;
  }
  if (rest != nullptr) *rest = after;
  return true;
}

// The merge rule of the loaders: parameters and public key must agree with
// what the target holds.
bool agrees(const public_key& target, const domain_parameters& parameters, array_const_ref<u8> point) {
  if (parameters.is_valid() && target.parameters.is_valid() && !(parameters == target.parameters)) return false;
  if (!point.empty() && !target.point.empty() && !same_bytes(point, target.point.ref())) return false;
  return true;
}

void merge(public_key& target, domain_parameters& parameters, buffer<u8>& point) {
  if (!target.parameters.is_valid() && parameters.is_valid()) target.parameters.swap(parameters);
  if (target.point.empty() && !point.empty()) target.point = std::move(point);
}

}  // namespace

array<u8>& encode_parameters(array<u8>& out, const domain_parameters& parameters) {
  if (parameters.is_named()) {
    array<u32> arcs;
    if (curve_oid(parameters, arcs)) {
      asn1::write_tag(asn1::tag_oid, out);
      const i32 start = asn1::begin_contents(out);
      asn1::write_oid_contents(arcs, out);
      asn1::finish_length(out, start);
      return out;
    }
  }
  if (!parameters.is_explicit()) {
    asn1::write_element(out, asn1::tag_null, array_const_ref<u8>());
    return out;
  }
  asn1::write_tag(asn1::tag_sequence, out);
  const i32 domain = asn1::begin_contents(out);
  write_integer(out, 1u);
  asn1::write_tag(asn1::tag_sequence, out);
  const i32 field = asn1::begin_contents(out);
  asn1::write_tag(asn1::tag_oid, out);
  const i32 oid = asn1::begin_contents(out);
  asn1::write_oid_contents(prime_field_oid, out);
  asn1::finish_length(out, oid);
  write_integer(out, parameters.p.ref());
  asn1::finish_length(out, field);
  asn1::write_tag(asn1::tag_sequence, out);
  const i32 curve = asn1::begin_contents(out);
  asn1::write_element(out, asn1::tag_octet_string, parameters.a.ref());
  asn1::write_element(out, asn1::tag_octet_string, parameters.b.ref());
  asn1::finish_length(out, curve);
  asn1::write_element(out, asn1::tag_octet_string, parameters.g.ref());
  write_integer(out, parameters.n.ref());
  if (parameters.cofactor != 0) write_integer(out, parameters.cofactor);
  asn1::finish_length(out, domain);
  return out;
}

bool decode_field_id(asn1::tag expected, asn1::input in, asn1::input* rest, domain_parameters& out) {
  asn1::input contents;
  asn1::input after;
  asn1::input oid;
  array<u32> arcs;
  buffer<u8> p;
  if (!asn1::read_contents(expected, in, contents, &after) ||
      !asn1::read_contents(asn1::tag_oid, contents, oid, &contents) || !asn1::decode_oid(arcs, oid) ||
      !same_arcs(arcs.ref(), prime_field_oid) || !asn1::read_bytes(p, asn1::tag_integer, contents, nullptr)) {
    return false;
  }
  out.p = std::move(p);
  if (rest != nullptr) *rest = after;
  return true;
}

bool decode_public_key_field(asn1::tag expected, asn1::input in, asn1::input* rest, private_key& key) {
  asn1::tag found = 0;
  if (in.empty()) return true;
  if (!asn1::read_tag(found, in, nullptr)) return false;
  if (found != expected) return true;
  asn1::input contents;
  asn1::input after;
  asn1::input bits;
  asn1::bit_string decoded;
  if (!asn1::read_contents(expected, in, contents, &after) ||
      !asn1::read_contents(asn1::tag_bit_string, contents, bits, nullptr) || !asn1::decode_bit_string(decoded, bits) ||
      decoded.unused_bits != 0) {
    return false;
  }
  key.point = std::move(decoded.bytes);
  if (rest != nullptr) *rest = after;
  return true;
}

bool decode_parameters(domain_parameters& out, asn1::tag element, asn1::input contents) {
  switch (element) {
    case asn1::tag_oid: {
      array<u32> arcs;
      curve_id id = 0;
      if (!asn1::decode_oid(arcs, contents) || !curve_from_oid(id, arcs.ref())) return false;
      domain_parameters named(id);
      out.swap(named);
      return true;
    }
    case asn1::tag_sequence:
      return decode_specified_domain(out, contents);
    case asn1::tag_null: {
      if (!contents.empty()) return false;
      domain_parameters none;
      out.swap(none);
      return true;
    }
    default:
      return false;
  }
}

bool decode_private_key(private_key& key, asn1::input contents) {
  u32 version = 0;
  private_key parsed;
  if (!asn1::read_integer(version, asn1::tag_integer, contents, &contents) ||
      !asn1::read_secret_bytes(parsed.d, asn1::tag_octet_string, contents, &contents) ||
      !read_private_key_parameters(parsed.parameters, contents, &contents) ||
      !decode_public_key_field(kContext1, contents, nullptr, parsed)) {
    return false;
  }
  if (!agrees(key, parsed.parameters, parsed.point.ref())) return false;
  key.d.swap(parsed.d);
  merge(key, parsed.parameters, parsed.point);
  return true;
}

bool load_private_key_info(private_key& key, const private_key_info& info) {
  if (!same_arcs(info.algorithm.algorithm.ref(), id_ec_public_key_oid)) return false;
  private_key parsed;
  if (!info.algorithm.parameters.empty()) {
    asn1::tag found = 0;
    asn1::input contents;
    asn1::input rest;
    if (!asn1::read_element(found, info.algorithm.parameters.ref(), contents, &rest) || !rest.empty() ||
        !decode_parameters(parsed.parameters, found, contents)) {
      return false;
    }
  }
  {
    const hidden::secret_bytes::reader reader(info.private_key);
    asn1::input contents;
    if (!asn1::read_contents(asn1::tag_sequence, reader.bytes(), contents, nullptr) ||
        !decode_private_key(parsed, contents)) {
      return false;
    }
  }
  if (!parsed.point.empty() && !info.public_key.empty() && !same_bytes(parsed.point.ref(), info.public_key.ref())) {
    return false;
  }
  if (!agrees(key, parsed.parameters, parsed.point.ref()) || !agrees(key, parsed.parameters, info.public_key.ref())) {
    return false;
  }
  if (parsed.point.empty()) parsed.point.assign(info.public_key.ref());
  key.d.swap(parsed.d);
  merge(key, parsed.parameters, parsed.point);
  return true;
}

bool load_public_key_info(public_key& key, const subject_public_key_info& info) {
  const array_const_ref<u32> algorithm = info.algorithm.algorithm.ref();
  if (!same_arcs(algorithm, id_ec_public_key_oid) && !same_arcs(algorithm, id_ec_restricted_oid) &&
      !same_arcs(algorithm, sec_ecdh_oid)) {
    return false;
  }
  asn1::tag found = 0;
  asn1::input contents;
  asn1::input rest;
  domain_parameters parsed;
  if (info.algorithm.parameters.empty() ||
      !asn1::read_element(found, info.algorithm.parameters.ref(), contents, &rest) || !rest.empty() ||
      !decode_parameters(parsed, found, contents) || !parsed.is_named() || info.public_key.unused_bits != 0) {
    return false;
  }
  if (!agrees(key, parsed, array_const_ref<u8>())) return false;
  key.point.assign(info.public_key.bytes.ref());
  if (!key.parameters.is_valid()) key.parameters.swap(parsed);
  return true;
}

array<u8>& save_private_key(array<u8>& out, const private_key& key) {
  write_integer(out, 1u);
  {
    const hidden::secret_bytes::reader reader(key.d);
    asn1::write_element(out, asn1::tag_octet_string, reader.bytes());
  }
  if (key.parameters.is_valid()) {
    asn1::write_tag(kContext0, out);
    const i32 start = asn1::begin_contents(out);
    encode_parameters(out, key.parameters);
    asn1::finish_length(out, start);
  }
  return out;
}

subject_public_key_info& save_public_key_info(const public_key& key, subject_public_key_info& info) {
  info.algorithm.algorithm.assign(id_ec_public_key_oid);
  array<u8> parameters;
  encode_parameters(parameters, key.parameters);
  info.algorithm.parameters.assign(parameters.ref());
  info.public_key.unused_bits = 0;
  info.public_key.bytes.assign(key.point.ref());
  return info;
}

private_key_info& save_private_key_info(const private_key& key, private_key_info& info) {
  info.algorithm.algorithm.assign(id_ec_public_key_oid);
  array<u8> parameters;
  encode_parameters(parameters, key.parameters);
  info.algorithm.parameters.assign(parameters.ref());
  array<u8> contents;
  save_private_key(contents, key);
  array<u8> der;
  asn1::write_element(der, asn1::tag_sequence, contents);
  info.private_key.assign(der.ref());
  info.public_key.assign(array_const_ref<u8>());
  return info;
}

array<u8>& encode_signature(const signature& value, array<u8>& out) {
  write_integer(out, value.r.ref());
  write_integer(out, value.s.ref());
  return out;
}

bool decode_signature(signature& out, asn1::input contents) {
  signature parsed;
  asn1::input rest;
  if (!asn1::read_bytes(parsed.r, asn1::tag_integer, contents, &rest) ||
      !asn1::read_bytes(parsed.s, asn1::tag_integer, rest, nullptr)) {
    return false;
  }
  // Strict DER: the input must be exactly what the writer makes of the
  // values read (minimal lengths and integers, no sign bit, nothing after).
  array<u8> canonical;
  encode_signature(parsed, canonical);
  if (!same_bytes(canonical.ref(), contents)) return false;
  for (const buffer<u8>* value : {&parsed.r, &parsed.s}) {
    if (value->empty() || ((*value)[0] & 0x80) != 0) return false;
  }
  out.r = std::move(parsed.r);
  out.s = std::move(parsed.s);
  return true;
}

bool decode_signature_der(signature& out, asn1::input der) {
  asn1::input contents;
  asn1::input rest;
  if (!asn1::read_contents(asn1::tag_sequence, der, contents, &rest) || !rest.empty()) return false;
  array<u8> canonical;
  asn1::write_element(canonical, asn1::tag_sequence, contents);
  if (!same_bytes(canonical.ref(), der)) return false;  // the SEQUENCE's length in minimal form
  return decode_signature(out, contents);
}

array<u8>& encode_signature_der(const signature& value, array<u8>& out) {
  asn1::write_tag(asn1::tag_sequence, out);
  const i32 start = asn1::begin_contents(out);
  encode_signature(value, out);
  asn1::finish_length(out, start);
  return out;
}

}  // namespace orv::public_key_cryptography::ecc
