// orv_x509_extensions.h: the extensions of a certificate (RFC 5280 section
// 4.2): the ten kinds this system reads, each with its reader and its DER
// writer, the list of other extensions kept as received, and the test that
// tells chain validation whether a certificate carries a critical extension
// it cannot honour.
//
// Reading an extension list is all-or-nothing: a malformed list (no element,
// an element that is not {OBJECT IDENTIFIER, optional BOOLEAN, OCTET
// STRING}) fails, and with it the certificate. A known kind whose value does
// not parse, and a second occurrence of a known kind, do not fail: they stay
// in `other` with their criticality (a critical one then counts as
// unsupported). Bytes left over inside a value after its fields are ignored.
// No reader recurses: GeneralNames keep their contents as raw bytes.
//
// Absent numbers are 0xFFFFFFFF (`absent_number`), printed as -1.
//
// Owns: all its buffers and arrays (wiped on release).
// Thread: thread-compatible.
// Errors: readers return false and leave their target unchanged; writers
//   only fail by exhausted memory; reading an absent member throws
//   "Optional value is null" (test has_value() first).
#pragma once

#include "orv_array.h"
#include "orv_asn1.h"
#include "orv_optional.h"
#include "orv_types.h"
#include "orv_x509_identifiers.h"

namespace orv::xml {
struct tree;
}  // namespace orv::xml

namespace orv::public_key_cryptography::x509 {

using object_identifier = array<u32>;

inline constexpr u32 absent_number = 0xFFFFFFFFu;

// One extension as received: the extnValue OCTET STRING's contents.
struct extension {
  object_identifier identifier;
  bool is_critical = false;
  buffer<u8> value;
};

// GeneralName (RFC 5280 section 4.2.1.6): the element's tag number (class
// and constructed bit are not kept) and its contents.
struct general_name {
  enum kind : u32 {
    other_name = 0,
    rfc822_name = 1,
    dns_name = 2,
    x400_address = 3,
    directory_name = 4,
    edi_party_name = 5,
    uniform_resource_identifier = 6,
    ip_address = 7,
    registered_id = 8,
  };
  u32 type = 0;
  buffer<u8> value;

  // Appends the element: context-specific [type], constructed for the kinds
  // RFC 5280 defines as structures (other name, X.400 address, directory
  // name, EDI party name).
  void write(array<u8>& out) const;
  // Attribute "Type" and the value as text (orv_x509_description.cpp).
  void describe(xml::tree& element) const;
};

struct general_subtree {
  general_name base;
  u32 minimum = 0;
  u32 maximum = absent_number;
};

struct authority_key_identifier {
  bool is_critical = false;
  buffer<u8> key_identifier;  // empty: absent
  buffer<u8> serial_number;   // authorityCertSerialNumber contents; empty: absent
};

struct subject_key_identifier {
  bool is_critical = false;
  buffer<u8> key_identifier;
};

struct key_usage {
  static constexpr u32 digital_signature = 0x80000000u;
  static constexpr u32 non_repudiation = 0x40000000u;
  static constexpr u32 key_encipherment = 0x20000000u;
  static constexpr u32 data_encipherment = 0x10000000u;
  static constexpr u32 key_agreement = 0x08000000u;
  static constexpr u32 key_cert_sign = 0x04000000u;
  static constexpr u32 crl_sign = 0x02000000u;
  static constexpr u32 encipher_only = 0x01000000u;
  static constexpr u32 decipher_only = 0x00800000u;

  bool is_critical = false;
  // The first four data octets of the BIT STRING, big-endian, left-aligned.
  u32 bits = 0;

  // One empty child per set bit ("DigitalSignature" ...).
  void describe(xml::tree& element) const;
};

struct alternative_name {
  bool is_critical = false;
  array<general_name> names;
};

struct basic_constraints {
  bool is_critical = false;
  bool ca = false;
  u32 path_size_constraint = absent_number;
};

struct name_constraints {
  bool is_critical = false;
  array<general_subtree> permitted_subtrees;  // empty: absent
  array<general_subtree> excluded_subtrees;   // empty: absent
};

struct policy_constraints {
  bool is_critical = false;
  u32 require_explicit_policy = absent_number;
  u32 inhibit_policy_mapping = absent_number;
};

struct extended_key_usage {
  bool is_critical = false;
  array<object_identifier> purposes;  // in received order

  // Adds the purpose at the end unless present, or removes every copy of
  // it, the others keeping their order (orv_x509_self_signed.cpp).
  extended_key_usage& set_purpose(array_const_ref<u32> purpose, bool add);
};

struct inhibit_any_policy {
  bool is_critical = false;
  u32 value = 0;  // skipCerts
};

struct extensions {
  optional<x509::authority_key_identifier> authority_key_identifier;
  optional<x509::subject_key_identifier> subject_key_identifier;
  optional<x509::key_usage> key_usage;
  optional<alternative_name> subject_alt_name;
  optional<alternative_name> issuer_alt_name;
  optional<x509::basic_constraints> basic_constraints;
  optional<x509::name_constraints> name_constraints;
  optional<x509::policy_constraints> policy_constraints;
  optional<x509::extended_key_usage> extended_key_usage;
  optional<x509::inhibit_any_policy> inhibit_any_policy;
  // Every received extension no reader took, in received order.
  array<extension> other;

  // Whether any member is present or `other` holds an entry.
  bool any() const noexcept;

  // The contents of the SEQUENCE inside the TBSCertificate's [3] element:
  // one or more Extension elements, nothing else. On success the members
  // are replaced; on failure nothing changes. `reason` (when given)
  // receives a static text naming the first violation.
  [[nodiscard]] bool parse(asn1::input content, string_const_ref* reason = nullptr);
  // Offers one extension to the readers in dispatch order; true when one
  // took it into its member (the member was absent, the identifier is its
  // own and the value parses). A refused extension is left as it was.
  [[nodiscard]] bool parse_extension(const extension& candidate);

  // One Extension SEQUENCE per present member (authority key identifier
  // first, inhibit any policy tenth), then every `other` entry in order.
  void write(array<u8>& out) const;

  // Children named after the kinds, then one "Extension" per `other` entry
  // (orv_x509_description.cpp).
  void describe(xml::tree& element) const;
};

namespace detail {

// Stores `text` in `*reason` when a reason is wanted; returns false, so a
// reader can `return refuse(reason, "...")`.
bool refuse(string_const_ref* reason, const char* text) noexcept;

// Appends an INTEGER element of tag `t` holding a 32-bit field. The readers
// take one to four content octets as an unsigned number, so a value below
// 2^31 is written in its minimal form and a larger one as its four octets
// unchanged (DER would need a fifth, zero octet, which the readers refuse):
// whatever was read writes back as it stood and reads back the same.
void write_number(array<u8>& out, asn1::tag t, u32 value);

// Appends one element of tag `t` whose contents `body()` appends.
template <class Body>
void write_element(array<u8>& out, asn1::tag t, Body&& body) {
  asn1::write_tag(t, out);
  const i32 start = asn1::begin_contents(out);
  body();
  asn1::finish_length(out, start);
}

}  // namespace detail

// Calls visit(member, kind) for the ten members, present or not, in kind
// order (the order of reading, writing and description); `list` may be
// const.
template <class List, class Visitor>
void for_each_member(List& list, Visitor&& visit) {
  visit(list.authority_key_identifier, extension_kind::authority_key_identifier);
  visit(list.subject_key_identifier, extension_kind::subject_key_identifier);
  visit(list.key_usage, extension_kind::key_usage);
  visit(list.subject_alt_name, extension_kind::subject_alt_name);
  visit(list.issuer_alt_name, extension_kind::issuer_alt_name);
  visit(list.basic_constraints, extension_kind::basic_constraints);
  visit(list.name_constraints, extension_kind::name_constraints);
  visit(list.policy_constraints, extension_kind::policy_constraints);
  visit(list.extended_key_usage, extension_kind::extended_key_usage);
  visit(list.inhibit_any_policy, extension_kind::inhibit_any_policy);
}

// True when an `other` entry is critical, or a present inhibit-any-policy,
// name-constraints or policy-constraints extension is critical.
bool has_unsupported_critical_extensions(const extensions& list) noexcept;

}  // namespace orv::public_key_cryptography::x509
