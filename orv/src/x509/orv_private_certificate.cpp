// orv_private_certificate.cpp: see orv_private_certificate.h.
#include "orv_private_certificate.h"

#include <cstring>

#include "orv_base64.h"
#include "orv_ecc.h"
#include "orv_incident.h"

namespace orv::protocol::tls {

namespace pkc = public_key_cryptography;

namespace {

constexpr signature_and_hash rsa_pairs[] = {{6, 1}, {5, 1}, {4, 1}, {3, 1}, {2, 1}};
constexpr signature_and_hash ecdsa_pairs[] = {{6, 3}, {5, 3}, {4, 3}, {3, 3}, {2, 3}};
// RFC 2246 7.4.3: 36 digest bytes and 11 bytes of padding at the least.
constexpr i32 min_rsa_modulus_bytes = 47;

array_const_ref<u8> magnitude(array_const_ref<u8> value) noexcept {
  i32 i = 0;
  while (i < value.size() && value[i] == 0) ++i;
  return array_const_ref<u8>(value.data() + i, value.size() - i);
}

bool same_magnitude(array_const_ref<u8> a, array_const_ref<u8> b) noexcept {
  a = magnitude(a);
  b = magnitude(b);
  return a.size() == b.size() && (a.size() == 0 || std::memcmp(a.data(), b.data(), static_cast<size_t>(a.size())) == 0);
}

hash::algorithm hash_of(u8 tls_hash) noexcept {
  switch (tls_hash) {
    case 1: return hash::algorithm::md5;
    case 2: return hash::algorithm::sha1;
    case 3: return hash::algorithm::sha224;
    case 4: return hash::algorithm::sha256;
    case 5: return hash::algorithm::sha384;
    case 6: return hash::algorithm::sha512;
    default: return hash::algorithm::unspecified;
  }
}

// The contents of a DER SEQUENCE that is the whole item.
bool sequence_contents(array_const_ref<u8> data, asn1::input& contents) {
  asn1::input rest;
  return asn1::read_contents(asn1::tag_sequence, data, contents, &rest) && rest.size() == 0;
}

// The leaf's public key is the key's own, and the private half works: a
// damaged private component behind a correct n and e would otherwise load
// and only fail when the handshake signs.
bool rsa_matches(const pkc::rsa_private_key& key, const pkc::subject_public_key_info& leaf_key) {
  pkc::rsa_public_key leaf;
  if (!pkc::rsa::import_public_key(leaf, leaf_key) || !same_magnitude(leaf.modulus, key.modulus) ||
      !same_magnitude(leaf.public_exponent, key.public_exponent)) {
    return false;
  }
  array<u8> probe;
  for (i32 i = magnitude(key.modulus).size(); i > 1; --i) probe.push_back(0);
  probe.push_back(2);
  buffer<u8> trial(probe.ref());
  return pkc::rsa::private_operation(trial, key);
}

bool ec_matches(pkc::ecc::private_key& key, const pkc::subject_public_key_info& leaf_key) {
  pkc::ecc::public_key leaf;
  if (!pkc::ecc::load_public_key_info(leaf, leaf_key)) return false;
  if (!key.parameters.is_valid()) key.parameters = leaf.parameters;
  if (key.parameters != leaf.parameters) return false;
  const pkc::ecc::curve_pointer curve = pkc::ecc::make_curve(key.parameters);
  if (!curve) return false;
  buffer<u8> derived;
  pkc::ecc::affine_point leaf_point;
  if (!pkc::ecc::derive_public_key(derived, key.d, *curve) || !pkc::ecc::decode_point(leaf_point, leaf.point, *curve)) {
    return false;
  }
  const buffer<u8> encoded = pkc::ecc::encode_point(*curve, leaf_point);
  return derived.size() == encoded.size() &&
         std::memcmp(derived.data(), encoded.data(), static_cast<size_t>(derived.size())) == 0;
}

void swap_ec_keys(pkc::ecc::private_key& a, pkc::ecc::private_key& b) noexcept {
  a.parameters.swap(b.parameters);
  std::swap(a.point, b.point);
  a.d.swap(b.d);
}

}  // namespace

private_certificate::private_certificate(const pkc::pem::binary_data* items) {
  if (items != nullptr) load(items->items);
}

void private_certificate::reset() noexcept {
  private_certificate empty;
  swap(empty);
}

void private_certificate::swap(private_certificate& other) noexcept {
  std::swap(chain_, other.chain_);
  certificate_.swap(other.certificate_);
  rsa_key_.swap(other.rsa_key_);
  swap_ec_keys(ec_key_, other.ec_key_);
  std::swap(has_certificate_, other.has_certificate_);
  std::swap(is_rsa_, other.is_rsa_);
  std::swap(is_ecdsa_, other.is_ecdsa_);
}

void private_certificate::load(array_const_ref<pkc::pem::item> items) {
  reset();
  private_certificate fresh;
  for (const pkc::pem::item& item : items) {
    const string_const_ref label = item.label.ref();
    if (string::equals_nocase(label, "CERTIFICATE")) {
      fresh.chain_.push_back(buffer<u8>(item.data.ref()));
      continue;
    }
    if (fresh.is_rsa_ || fresh.is_ecdsa_) continue;
    asn1::input contents;
    if (!sequence_contents(item.data, contents)) continue;
    if (string::equals_nocase(label, "PRIVATE KEY")) {
      pkc::private_key_info info;
      if (!pkc::decode_private_key_info(info, contents)) continue;
      pkc::rsa_private_key rsa;
      pkc::ecc::private_key ec;
      if (pkc::rsa::import_private_key(rsa, info)) {
        fresh.rsa_key_.swap(rsa);
        fresh.is_rsa_ = true;
      } else if (pkc::ecc::load_private_key_info(ec, info)) {
        swap_ec_keys(fresh.ec_key_, ec);
        fresh.is_ecdsa_ = true;
      }
    } else if (string::equals_nocase(label, "RSA PRIVATE KEY")) {
      pkc::rsa_private_key rsa;
      asn1::input rest = contents;
      if (pkc::rsa::decode_private_key(rsa, rest)) {
        fresh.rsa_key_.swap(rsa);
        fresh.is_rsa_ = true;
      }
    } else if (string::equals_nocase(label, "EC PRIVATE KEY")) {
      pkc::ecc::private_key ec;
      if (pkc::ecc::decode_private_key(ec, contents)) {
        swap_ec_keys(fresh.ec_key_, ec);
        fresh.is_ecdsa_ = true;
      }
    }
  }
  if (fresh.chain_.empty() || !fresh.certificate_.parse_element(fresh.chain_[0])) return;
  fresh.has_certificate_ = true;
  const pkc::subject_public_key_info& leaf_key = fresh.certificate_.tbs_certificate.subject_public_key_info;
  if (fresh.is_rsa_) {
    if (magnitude(fresh.rsa_key_.modulus).size() < min_rsa_modulus_bytes) return;
    if (!rsa_matches(fresh.rsa_key_, leaf_key)) return;
  } else if (fresh.is_ecdsa_) {
    if (!ec_matches(fresh.ec_key_, leaf_key)) return;
  } else {
    return;
  }
  swap(fresh);
}

// A Debug incident with the public values of a signature: the digests,
// the signature and the key's modulus or curve prime (never a secret).
void private_certificate::report_signature(const char* algorithm, std::initializer_list<named_bytes> digests,
                                           array_const_ref<u8> signature) const {
  auto log = incident::debug(ORV_HERE);
  if (!log) return;
  log.append_message("orv::protocol::tls::private_certificate::sign_digest");
  log.set_attribute("Algorithm", string_const_ref(algorithm, static_cast<i32>(std::strlen(algorithm))));
  const auto set_hex = [&log](const char* name, array_const_ref<u8> bytes) {
    string text;
    hex::encode_append(text, bytes, hex::upper);
    log.set_string_attribute(string_const_ref(name, static_cast<i32>(std::strlen(name))), text);
  };
  for (const named_bytes& digest : digests) set_hex(digest.name, digest.bytes);
  set_hex("Signature", signature);
  if (is_rsa_) {
    set_hex("RSA Modulus", rsa_key_.modulus);
  } else if (ec_key_.parameters.is_valid()) {
    set_hex("ECC Prime", ec_key_.parameters.p);
  }
}

array_const_ref<signature_and_hash> private_certificate::signature_and_hash_algorithms() const noexcept {
  if (is_rsa_) return array_const_ref<signature_and_hash>(rsa_pairs, 5);
  if (is_ecdsa_) return array_const_ref<signature_and_hash>(ecdsa_pairs, 5);
  return {};
}

buffer<u8> private_certificate::sign_digest(array_const_ref<u8> md5, array_const_ref<u8> sha1) const {
  if (!is_rsa_ || md5.size() != 16 || sha1.size() != 20) return {};
  const i32 k = magnitude(rsa_key_.modulus).size();
  array<u8> block;
  block.push_back(0x00);
  block.push_back(0x01);
  for (i32 i = 0; i < k - 39; ++i) block.push_back(0xFF);
  block.push_back(0x00);
  block.append(md5);
  block.append(sha1);
  buffer<u8> data(block.ref());
  if (!pkc::rsa::private_operation(data, rsa_key_)) return {};
  report_signature("rsa", {{"MD5", md5}, {"SHA1", sha1}}, data);
  return data;
}

buffer<u8> private_certificate::sign_digest(signature_and_hash pair, array_const_ref<u8> digest) const {
  if (pair.signature == 1 && is_rsa_) {
    const hash::algorithm algorithm = hash_of(pair.hash);
    if (algorithm == hash::algorithm::unspecified) return {};
    buffer<u8> signature = pkc::rsa::sign_digest(digest, rsa_key_, algorithm);
    report_signature("rsa", {{"Digest", digest}}, signature);
    return signature;
  }
  if (pair.signature == 3 && is_ecdsa_) {
    const pkc::ecc::curve_pointer curve = pkc::ecc::make_curve(ec_key_.parameters);
    pkc::ecc::signature value;
    if (pkc::ecc::sign(value, digest, ec_key_.d, curve) != pkc::ecc::codes::done) return {};
    array<u8> der;
    pkc::ecc::encode_signature_der(value, der);
    buffer<u8> signature(der.ref());
    report_signature("ecdsa", {{"Digest", digest}}, signature);
    return signature;
  }
  return {};
}

}  // namespace orv::protocol::tls
