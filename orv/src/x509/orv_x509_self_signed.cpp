// orv_x509_self_signed.cpp: see orv_x509_self_signed.h.
#include "orv_x509_self_signed.h"

#include "orv_ecc.h"
#include "orv_hash_computer.h"
#include "orv_random_fortuna.h"
#include "orv_x509_identifiers.h"

namespace orv::public_key_cryptography::x509 {

namespace {

constexpr u32 ecdsa_with_sha256[] = {1, 2, 840, 10045, 4, 3, 2};

}  // namespace

buffer<u8>& relative_distinguished_name::value_for(array_const_ref<u32> type) {
  // Binary search over the sorted attributes.
  i32 low = 0;
  i32 high = attributes.size();
  while (low < high) {
    const i32 middle = low + (high - low) / 2;
    const i32 order = compare_identifiers(attributes[middle].type.ref(), type);
    if (order == 0) return attributes[middle].value;
    if (order < 0) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  attribute inserted;
  inserted.type.append(type);
  attributes.insert(low, std::move(inserted));
  return attributes[low].value;
}

extended_key_usage& extended_key_usage::set_purpose(array_const_ref<u32> purpose, bool add) {
  if (add) {
    for (const object_identifier& present : purposes) {
      if (same_identifier(present.ref(), purpose)) return *this;
    }
    object_identifier copy;
    copy.append(purpose);
    purposes.push_back(std::move(copy));
    return *this;
  }
  i32 kept = 0;
  for (i32 i = 0; i < purposes.size(); ++i) {
    if (same_identifier(purposes[i].ref(), purpose)) continue;
    if (kept != i) std::swap(purposes[kept], purposes[i]);
    ++kept;
  }
  // Arrays wipe what they release.
  purposes.erase(kept, purposes.size() - kept);
  return *this;
}

void set_utf8_string(buffer<u8>& value, string_const_ref text) {
  array<u8> element;
  element.push_back(static_cast<u8>(asn1::tag_utf8_string));
  const u32 length = static_cast<u32>(text.size());
  if (length < 0x80) {
    element.push_back(static_cast<u8>(length));
  } else {
    i32 octets = 0;
    for (u32 rest = length; rest != 0; rest >>= 8) ++octets;
    element.push_back(static_cast<u8>(0x80 | octets));
    for (i32 i = octets - 1; i >= 0; --i) element.push_back(static_cast<u8>(length >> (8 * i)));
  }
  element.append(array_const_ref<u8>(reinterpret_cast<const u8*>(text.data()), text.size()));
  value = buffer<u8>(element.ref());
}

bool write_self_signed(tbs_certificate& record, const ecc::private_key& key, array<u8>& der) {
  const ecc::curve_pointer curve = ecc::make_curve(key.parameters);
  if (!curve || !key.parameters.is_named() || key.point.empty()) return false;
  record.version = 2;
  if (record.serial_number.empty()) {
    u8 serial[16];
    random::fill(array_ref<u8>(serial, 16));
    serial[0] = static_cast<u8>((serial[0] & 0x7F) | 0x40);  // positive, 16 bytes
    record.serial_number = buffer<u8>(array_const_ref<u8>(serial, 16));
  }
  record.signature = algorithm_identifier();
  record.signature.algorithm.append(array_const_ref<u32>(ecdsa_with_sha256, 7));
  record.issuer.rdns.clear();
  for (const relative_distinguished_name& rdn : record.subject.rdns) {
    relative_distinguished_name copy;
    for (const attribute& item : rdn.attributes) {
      attribute value;
      value.type.append(item.type.ref());
      value.value = buffer<u8>(item.value.ref());
      copy.attributes.push_back(std::move(value));
    }
    record.issuer.rdns.push_back(std::move(copy));
  }
  ecc::save_public_key_info(key, record.subject_public_key_info);

  certificate made;
  array<u8> tbs;
  detail::write_element(tbs, asn1::tag_sequence, [&] { record.write(tbs); });
  hash::computer sha256(hash::algorithm::sha256);
  sha256.put(tbs.ref());
  ecc::signature value;
  if (ecc::sign(value, sha256.finish(), key.d, curve) != ecc::codes::done) return false;
  array<u8> signature;
  ecc::encode_signature_der(value, signature);
  made.tbs_certificate_blob = buffer<u8>(tbs.ref());
  made.signature_algorithm.algorithm.append(array_const_ref<u32>(ecdsa_with_sha256, 7));
  made.signature.bytes = buffer<u8>(signature.ref());
  made.write(der);
  return true;
}

}  // namespace orv::public_key_cryptography::x509
