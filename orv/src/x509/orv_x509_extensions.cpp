#include "orv_x509_extensions.h"

#include <utility>

namespace orv::public_key_cryptography::x509 {

namespace detail {

bool refuse(string_const_ref* reason, const char* text) noexcept {
  if (reason != nullptr) *reason = string_const_ref(text);
  return false;
}

void write_number(array<u8>& out, asn1::tag t, u32 value) {
  if (value < 0x80000000u) {
    write_element(out, t, [&] { asn1::write_integer_contents(out, value); });
    return;
  }
  const u8 octets[4] = {static_cast<u8>(value >> 24), static_cast<u8>(value >> 16), static_cast<u8>(value >> 8),
                        static_cast<u8>(value)};
  asn1::write_element(out, t, octets);
}

}  // namespace detail

namespace {

using asn1::input;
using detail::refuse;
using detail::write_element;
using detail::write_number;

// An optional element of the expected tag: `present` tells whether it was
// there; absent leaves `contents` alone and `rest` = `in`.
bool read_optional_contents(asn1::tag expected, input in, input& contents, bool& present, input& rest) {
  present = false;
  rest = in;
  if (in.empty()) return true;
  asn1::tag found;
  if (!asn1::read_tag(found, in, nullptr)) return false;
  if (found != expected) return true;
  if (!asn1::read_contents(expected, in, contents, &rest)) return false;
  present = true;
  return true;
}

bool read_general_name(general_name& out, input in, input& rest) {
  asn1::tag found;
  input contents;
  if (!asn1::read_element(found, in, contents, &rest)) return false;
  out.type = found & asn1::max_tag_number;
  out.value.assign(contents);
  return true;
}

// SEQUENCE SIZE (1..MAX) OF GeneralName.
bool read_general_names(array<general_name>& out, input value) {
  input names;
  if (!asn1::read_contents(asn1::tag_sequence, value, names, nullptr) || names.empty()) return false;
  array<general_name> fresh;
  while (!names.empty()) {
    general_name name;
    if (!read_general_name(name, names, names)) return false;
    fresh.push_back(std::move(name));
  }
  out = std::move(fresh);
  return true;
}

// GeneralSubtrees ::= SEQUENCE SIZE (1..MAX) OF GeneralSubtree, the
// SEQUENCE being the [0] or [1] element itself (IMPLICIT).
bool read_subtrees(array<general_subtree>& out, input subtrees) {
  if (subtrees.empty()) return false;
  array<general_subtree> fresh;
  while (!subtrees.empty()) {
    input fields;
    if (!asn1::read_contents(asn1::tag_sequence, subtrees, fields, &subtrees)) return false;
    general_subtree subtree;
    if (!read_general_name(subtree.base, fields, fields)) return false;
    if (!asn1::read_optional_integer(subtree.minimum, asn1::context(0), fields, &fields)) return false;
    if (!asn1::read_optional_integer(subtree.maximum, asn1::context(1), fields, &fields)) return false;
    fresh.push_back(std::move(subtree));
  }
  out = std::move(fresh);
  return true;
}

// The value readers (RFC 5280 section 4.2.1): each fills a fresh member and
// ignores bytes after its fields.

bool read_value(input value, authority_key_identifier& out) {
  input fields;
  if (!asn1::read_contents(asn1::tag_sequence, value, fields, nullptr)) return false;
  if (!asn1::read_optional_bytes(out.key_identifier, asn1::context(0), fields, &fields)) return false;
  if (!asn1::skip_optional(asn1::context_constructed(1), fields, &fields)) return false;  // authorityCertIssuer
  return asn1::read_optional_bytes(out.serial_number, asn1::context(2), fields, &fields);
}

bool read_value(input value, subject_key_identifier& out) {
  return asn1::read_bytes(out.key_identifier, asn1::tag_octet_string, value, nullptr);
}

bool read_value(input value, key_usage& out) {
  input contents;
  if (!asn1::read_contents(asn1::tag_bit_string, value, contents, nullptr)) return false;
  if (contents.size() < 2 || contents[0] >= 8) return false;
  u32 bits = 0;
  for (i32 i = 1; i < contents.size() && i <= 4; ++i) bits |= static_cast<u32>(contents[i]) << (32 - 8 * i);
  out.bits = bits;
  return true;
}

bool read_value(input value, alternative_name& out) {
  return read_general_names(out.names, value);
}

bool read_value(input value, basic_constraints& out) {
  input fields;
  if (!asn1::read_contents(asn1::tag_sequence, value, fields, nullptr)) return false;
  if (!asn1::read_optional_boolean(out.ca, asn1::tag_boolean, fields, &fields)) return false;
  return asn1::read_optional_integer(out.path_size_constraint, asn1::tag_integer, fields, &fields);
}

bool read_value(input value, name_constraints& out) {
  input fields;
  if (!asn1::read_contents(asn1::tag_sequence, value, fields, nullptr)) return false;
  input subtrees;
  bool present;
  if (!read_optional_contents(asn1::context_constructed(0), fields, subtrees, present, fields)) return false;
  if (present && !read_subtrees(out.permitted_subtrees, subtrees)) return false;
  if (!read_optional_contents(asn1::context_constructed(1), fields, subtrees, present, fields)) return false;
  return !present || read_subtrees(out.excluded_subtrees, subtrees);
}

bool read_value(input value, policy_constraints& out) {
  input fields;
  if (!asn1::read_contents(asn1::tag_sequence, value, fields, nullptr)) return false;
  if (!asn1::read_optional_integer(out.require_explicit_policy, asn1::context(0), fields, &fields)) return false;
  return asn1::read_optional_integer(out.inhibit_policy_mapping, asn1::context(1), fields, &fields);
}

bool read_value(input value, extended_key_usage& out) {
  input purposes;
  if (!asn1::read_contents(asn1::tag_sequence, value, purposes, nullptr) || purposes.empty()) return false;
  while (!purposes.empty()) {
    input contents;
    object_identifier purpose;
    if (!asn1::read_contents(asn1::tag_oid, purposes, contents, &purposes)) return false;
    if (!asn1::decode_oid(purpose, contents)) return false;
    out.purposes.push_back(std::move(purpose));
  }
  return true;
}

bool read_value(input value, inhibit_any_policy& out) {
  return asn1::read_integer(out.value, asn1::tag_integer, value, nullptr);
}

// A reader takes the extension when its member is still absent, the
// identifier is exactly its own and the value parses.
template <class T>
bool take(optional<T>& member, extension_kind kind, const extension& candidate) {
  if (member.has_value() || !same_identifier(extension_identifier(kind).arcs, candidate.identifier.ref())) return false;
  T value;
  if (!read_value(candidate.value.ref(), value)) return false;
  value.is_critical = candidate.is_critical;
  member = std::move(value);
  return true;
}

// Writers of the values.

void write_value(array<u8>& out, const authority_key_identifier& value) {
  write_element(out, asn1::tag_sequence, [&] {
    if (!value.key_identifier.empty()) asn1::write_element(out, asn1::context(0), value.key_identifier.ref());
    if (!value.serial_number.empty()) asn1::write_element(out, asn1::context(2), value.serial_number.ref());
  });
}

void write_value(array<u8>& out, const subject_key_identifier& value) {
  asn1::write_element(out, asn1::tag_octet_string, value.key_identifier.ref());
}

// Two data octets, seven unused bits: enough for decipherOnly, the ninth bit.
void write_value(array<u8>& out, const key_usage& value) {
  const u8 contents[3] = {7, static_cast<u8>(value.bits >> 24), static_cast<u8>(value.bits >> 16 & 0x80)};
  asn1::write_element(out, asn1::tag_bit_string, contents);
}

void write_value(array<u8>& out, const alternative_name& value) {
  write_element(out, asn1::tag_sequence, [&] {
    for (const general_name& name : value.names) name.write(out);
  });
}

void write_value(array<u8>& out, const basic_constraints& value) {
  write_element(out, asn1::tag_sequence, [&] {
    if (value.ca) asn1::write_boolean(out, asn1::tag_boolean, true);
    if (value.path_size_constraint != absent_number) write_number(out, asn1::tag_integer, value.path_size_constraint);
  });
}

void write_subtrees(array<u8>& out, asn1::tag t, const array<general_subtree>& subtrees) {
  if (subtrees.empty()) return;
  write_element(out, t, [&] {
    for (const general_subtree& subtree : subtrees) {
      write_element(out, asn1::tag_sequence, [&] {
        subtree.base.write(out);
        if (subtree.minimum != 0) write_number(out, asn1::context(0), subtree.minimum);
        if (subtree.maximum != absent_number) write_number(out, asn1::context(1), subtree.maximum);
      });
    }
  });
}

void write_value(array<u8>& out, const name_constraints& value) {
  write_element(out, asn1::tag_sequence, [&] {
    write_subtrees(out, asn1::context_constructed(0), value.permitted_subtrees);
    write_subtrees(out, asn1::context_constructed(1), value.excluded_subtrees);
  });
}

void write_value(array<u8>& out, const policy_constraints& value) {
  write_element(out, asn1::tag_sequence, [&] {
    if (value.require_explicit_policy != absent_number) {
      write_number(out, asn1::context(0), value.require_explicit_policy);
    }
    if (value.inhibit_policy_mapping != absent_number) write_number(out, asn1::context(1), value.inhibit_policy_mapping);
  });
}

void write_value(array<u8>& out, const extended_key_usage& value) {
  write_element(out, asn1::tag_sequence, [&] {
    for (const object_identifier& purpose : value.purposes) {
      write_element(out, asn1::tag_oid, [&] { asn1::write_oid_contents(purpose.ref(), out); });
    }
  });
}

void write_value(array<u8>& out, const inhibit_any_policy& value) {
  write_number(out, asn1::tag_integer, value.value);
}

// Extension ::= SEQUENCE { extnID, critical BOOLEAN DEFAULT FALSE, extnValue }
template <class Value>
void write_extension(array<u8>& out, array_const_ref<u32> identifier, bool is_critical, Value&& value) {
  write_element(out, asn1::tag_sequence, [&] {
    write_element(out, asn1::tag_oid, [&] { asn1::write_oid_contents(identifier, out); });
    if (is_critical) asn1::write_boolean(out, asn1::tag_boolean, true);
    write_element(out, asn1::tag_octet_string, value);
  });
}

template <class T>
void write_member(array<u8>& out, const optional<T>& member, extension_kind kind) {
  if (!member.has_value()) return;
  write_extension(out, extension_identifier(kind).arcs, member->is_critical, [&] { write_value(out, *member); });
}

}  // namespace

void general_name::write(array<u8>& out) const {
  const bool structured = type == other_name || type == x400_address || type == directory_name || type == edi_party_name;
  asn1::write_element(out, structured ? asn1::context_constructed(type) : asn1::context(type), value.ref());
}

bool extensions::any() const noexcept {
  bool present = !other.empty();
  for_each_member(*this, [&](const auto& member, extension_kind) { present = present || member.has_value(); });
  return present;
}

bool extensions::parse(asn1::input content, string_const_ref* reason) {
  if (content.empty()) return refuse(reason, "extensions: the list is empty");
  x509::extensions fresh;
  while (!content.empty()) {
    input fields;
    if (!asn1::read_contents(asn1::tag_sequence, content, fields, &content)) {
      return refuse(reason, "extensions: an extension is not a SEQUENCE");
    }
    extension item;
    input identifier;
    if (!asn1::read_contents(asn1::tag_oid, fields, identifier, &fields) ||
        !asn1::decode_oid(item.identifier, identifier)) {
      return refuse(reason, "extensions: an extension has no valid object identifier");
    }
    if (!asn1::read_optional_boolean(item.is_critical, asn1::tag_boolean, fields, &fields)) {
      return refuse(reason, "extensions: a critical flag is not a one-octet BOOLEAN");
    }
    if (!asn1::read_bytes(item.value, asn1::tag_octet_string, fields, &fields)) {
      return refuse(reason, "extensions: an extension value is not an OCTET STRING");
    }
    if (!fields.empty()) return refuse(reason, "extensions: bytes follow an extension value");
    if (!fresh.parse_extension(item)) fresh.other.push_back(std::move(item));
  }
  *this = std::move(fresh);
  return true;
}

bool extensions::parse_extension(const extension& candidate) {
  bool taken = false;
  for_each_member(*this, [&](auto& member, extension_kind kind) { taken = taken || take(member, kind, candidate); });
  return taken;
}

void extensions::write(array<u8>& out) const {
  for_each_member(*this, [&](const auto& member, extension_kind kind) { write_member(out, member, kind); });
  for (const extension& item : other) {
    write_extension(out, item.identifier.ref(), item.is_critical, [&] { out.append(item.value.ref()); });
  }
}

bool has_unsupported_critical_extensions(const extensions& list) noexcept {
  for (const extension& item : list.other) {
    if (item.is_critical) return true;
  }
  return (list.inhibit_any_policy.has_value() && list.inhibit_any_policy->is_critical) ||
         (list.name_constraints.has_value() && list.name_constraints->is_critical) ||
         (list.policy_constraints.has_value() && list.policy_constraints->is_critical);
}

}  // namespace orv::public_key_cryptography::x509
