// orv_x509_identifiers.h: the object identifiers the certificate code knows
// by name (RFC 5280 section 4.1.2.4 and appendix A): the attribute types of
// names, the extension kinds, the extended key usage purposes, and the key
// usage bits. Each fact lives in one table here; the reader, the writer and
// the XML description look names up through these functions.
//
// A constant carries its arcs and its ASN.1 name ("PKIX1::id-at-commonName");
// the ASN.1 name is documentation only and takes part in no comparison.
// Identifiers are compared arc by arc as unsigned numbers, a prefix first.
//
// Thread: pure data and functions.
// Errors: none.
#pragma once

#include "orv_array_ref.h"
#include "orv_types.h"

namespace orv::public_key_cryptography::x509 {

struct known_identifier {
  array_const_ref<u32> arcs;
  const char* asn1_name;
  // The element name of the XML description; nullptr when the identifier
  // has none of its own.
  const char* element_name;
};

// -1, 0 or 1: arc by arc as unsigned numbers over the shorter length, then
// the shorter identifier first.
i32 compare_identifiers(array_const_ref<u32> a, array_const_ref<u32> b) noexcept;
inline bool same_identifier(array_const_ref<u32> a, array_const_ref<u32> b) noexcept {
  return compare_identifiers(a, b) == 0;
}

namespace arcs {
// Attribute types used by callers (the other twelve named types live in the
// table behind attribute_type()).
inline constexpr u32 common_name[] = {2, 5, 4, 3};
inline constexpr u32 locality_name[] = {2, 5, 4, 7};
inline constexpr u32 organization_name[] = {2, 5, 4, 10};
// Extension kinds with a reader, in dispatch order.
inline constexpr u32 authority_key_identifier[] = {2, 5, 29, 35};
inline constexpr u32 subject_key_identifier[] = {2, 5, 29, 14};
inline constexpr u32 key_usage[] = {2, 5, 29, 15};
inline constexpr u32 subject_alt_name[] = {2, 5, 29, 17};
inline constexpr u32 issuer_alt_name[] = {2, 5, 29, 18};
inline constexpr u32 basic_constraints[] = {2, 5, 29, 19};
inline constexpr u32 name_constraints[] = {2, 5, 29, 30};
inline constexpr u32 policy_constraints[] = {2, 5, 29, 36};
inline constexpr u32 extended_key_usage[] = {2, 5, 29, 37};
inline constexpr u32 inhibit_any_policy[] = {2, 5, 29, 54};
// Extended key usage purposes (RFC 5280 section 4.2.1.12).
inline constexpr u32 server_auth[] = {1, 3, 6, 1, 5, 5, 7, 3, 1};
inline constexpr u32 client_auth[] = {1, 3, 6, 1, 5, 5, 7, 3, 2};
inline constexpr u32 any_extended_key_usage[] = {2, 5, 29, 37, 0};
}  // namespace arcs

// The named attribute types of names ("CommonName" ... "EmailAddress");
// nullptr for any other type.
const known_identifier* attribute_type(array_const_ref<u32> type) noexcept;

// The extension kinds, in the order of reading, writing and description.
enum class extension_kind : u32 {
  authority_key_identifier,
  subject_key_identifier,
  key_usage,
  subject_alt_name,
  issuer_alt_name,
  basic_constraints,
  name_constraints,
  policy_constraints,
  extended_key_usage,
  inhibit_any_policy,
};
inline constexpr i32 extension_kind_count = 10;
const known_identifier& extension_identifier(extension_kind kind) noexcept;

// Extension identifiers without a reader (certificate policies, policy
// mappings, CRL distribution points, information access ...), named for
// readers of logs; such extensions always stay in `extensions::other`.
// nullptr when the identifier is none of them.
const known_identifier* unread_extension(array_const_ref<u32> identifier) noexcept;

// The extended key usage purposes known by name ("ServerAuthentication"
// ...); nullptr for any other purpose.
const known_identifier* key_purpose(array_const_ref<u32> purpose) noexcept;

// Key usage bits (RFC 5280 section 4.2.1.3) as masks of `key_usage::bits`,
// where the BIT STRING's first octet fills bits 31..24.
struct key_usage_bit {
  u32 mask;
  // One element name, or two for nonRepudiation ("NonRepudiation" and
  // "ContentCommitment"; the second is nullptr for the others).
  const char* element_name;
  const char* second_element_name;
};
array_const_ref<key_usage_bit> key_usage_bits() noexcept;

}  // namespace orv::public_key_cryptography::x509
