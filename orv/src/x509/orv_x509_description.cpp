#include "orv_x509_description.h"

#include "orv_asn1_xml.h"
#include "orv_base64.h"
#include "orv_format.h"
#include "orv_net_address.h"
#include "orv_time_text.h"
#include "orv_unicode.h"

namespace orv::public_key_cryptography::x509 {

namespace {

using asn1::input;

stable_string hex_of(array_const_ref<u8> bytes) {
  return hex::encode_to_stable_string(bytes, hex::upper);
}

stable_string dotted(array_const_ref<u32> arcs) {
  string text;
  asn1::oid_to_text(arcs, text);
  return stable_string(text.ref());
}

stable_string safe(string_const_ref text) {
  string out;
  append_log_safe_text(out, text);
  return stable_string(out.ref());
}

void set(xml::tree& element, string_const_ref key, stable_string value) {
  element.attributes[key].value = std::move(value);
}

// Signed decimal: the absent marker 0xFFFFFFFF prints as -1.
void set_signed(xml::tree& element, string_const_ref key, u32 value) {
  element.attributes[key].set_value(static_cast<i32>(value));
}

void set_flag(xml::tree& element, string_const_ref key, bool value) {
  set(element, key, stable_string(value ? "Yes" : "No"));
}

stable_string time_text(const time::parts& at) {
  return stable_string(time::format_iso8601(at, time::iso8601_millisecond).ref());
}

void append_escape(string& out, char kind, u32 value, i32 digits) {
  static constexpr char hex_digits[] = "0123456789ABCDEF";
  char text[6] = {'\\', kind};
  for (i32 i = 0; i < digits; ++i) text[2 + i] = hex_digits[value >> (4 * (digits - 1 - i)) & 0xF];
  out.append(string_const_ref(text, 2 + digits));
}

// The value element decoded as a DirectoryString, when it is exactly one
// UTF8String, BMPString, UniversalString or PrintableString that decodes.
bool directory_text(input value, string& out) {
  asn1::tag found;
  input contents;
  input rest;
  if (!asn1::read_element(found, value, contents, &rest) || !rest.empty()) return false;
  if (found != asn1::tag_utf8_string && found != asn1::tag_bmp_string && found != asn1::tag_universal_string &&
      found != asn1::tag_printable_string) {
    return false;
  }
  return decode_directory_string(found, contents, out);
}

stable_string general_name_type(u32 type) {
  static constexpr const char* names[] = {"Other Name", "RFC822 Name",    "DNS Name",   "X.400 Address", "Directory Name",
                                          "EDI Party Name", "URI", "IP Address", "Registered Id"};
  if (type < sizeof names / sizeof names[0]) return stable_string(names[type]);
  return stable_string(format("Unknown (%{})", type).ref());
}

stable_string general_name_text(const general_name& name) {
  const input value = name.value.ref();
  switch (name.type) {
    case general_name::registered_id: {
      array<u32> arcs;
      if (asn1::decode_oid(arcs, value)) return dotted(arcs.ref());
      break;
    }
    case general_name::ip_address:
      if (value.size() == 4) {
        const u32 ipv4 = static_cast<u32>(value[0]) << 24 | static_cast<u32>(value[1]) << 16 |
                         static_cast<u32>(value[2]) << 8 | value[3];
        return stable_string(network::ipv4_to_text(ipv4).ref());
      }
      if (value.size() == 16) {
        network::ipv6_groups groups;
        for (i32 g = 0; g < 8; ++g) groups[g] = static_cast<u16>(value[2 * g] << 8 | value[2 * g + 1]);
        return stable_string(network::ipv6_to_text(groups).ref());
      }
      break;
    case general_name::rfc822_name:
    case general_name::dns_name:
    case general_name::uniform_resource_identifier: {
      string text;
      if (asn1::decode_7bit_string(text, value) == 0) return safe(text.ref());
      break;
    }
    default:
      break;
  }
  return hex_of(value);
}

void describe_subtrees(xml::tree& element, const array<general_subtree>& subtrees) {
  for (const general_subtree& subtree : subtrees) {
    xml::tree& item = element.children.emplace_back(stable_string("Subtree"));
    set_signed(item, "Minimum", subtree.minimum);
    set_signed(item, "Maximum", subtree.maximum);
    subtree.base.describe(item["Base"]);
  }
}

// The kind-specific content of each known extension.
void describe_value(xml::tree& element, const authority_key_identifier& value) {
  if (!value.key_identifier.empty()) set(element, "KeyIdentifier", hex_of(value.key_identifier.ref()));
  if (!value.serial_number.empty()) set(element, "SerialNumber", hex_of(value.serial_number.ref()));
}

void describe_value(xml::tree& element, const subject_key_identifier& value) {
  if (!value.key_identifier.empty()) set(element, "KeyIdentifier", hex_of(value.key_identifier.ref()));
}

void describe_value(xml::tree& element, const key_usage& value) {
  value.describe(element);
}

void describe_value(xml::tree& element, const alternative_name& value) {
  for (const general_name& name : value.names) name.describe(element.children.emplace_back(stable_string("Name")));
}

void describe_value(xml::tree& element, const basic_constraints& value) {
  set_flag(element, "Ca", value.ca);
  set_signed(element, "PathSizeConstraint", value.path_size_constraint);
}

void describe_value(xml::tree& element, const name_constraints& value) {
  if (!value.permitted_subtrees.empty()) describe_subtrees(element["PermittedSubtrees"], value.permitted_subtrees);
  if (!value.excluded_subtrees.empty()) describe_subtrees(element["ExcludedSubtrees"], value.excluded_subtrees);
}

void describe_value(xml::tree& element, const policy_constraints& value) {
  set_signed(element, "RequireExplicitPolicy", value.require_explicit_policy);
  set_signed(element, "InhibitPolicyMapping", value.inhibit_policy_mapping);
}

void describe_value(xml::tree& element, const extended_key_usage& value) {
  for (const object_identifier& purpose : value.purposes) {
    const known_identifier* known = key_purpose(purpose.ref());
    xml::tree& item = element.children.emplace_back(stable_string(known != nullptr ? known->element_name : "Unknown"));
    set(item, "Identifier", dotted(purpose.ref()));
  }
}

void describe_value(xml::tree& element, const inhibit_any_policy& value) {
  set_signed(element, "Value", value.value);
}

template <class T>
void describe_member(xml::tree& list, const optional<T>& member, extension_kind kind) {
  if (!member.has_value()) return;
  const known_identifier& id = extension_identifier(kind);
  xml::tree& element = list[id.element_name];
  describe_value(element, *member);
  set(element, "Identifier", dotted(id.arcs));
  set_flag(element, "IsCritical", member->is_critical);
}

}  // namespace

string& append_log_safe_text(string& out, string_const_ref text) {
  i32 run = 0;  // start of the characters not yet written
  i32 i = 0;
  while (i < text.size()) {
    u32 code_point = 0;
    const i32 length = utf8::decode(code_point, text.sub(i));
    const bool plain = length > 0 && code_point >= 0x20 && code_point != 0x7F && code_point != '\\' &&
                       (code_point < 0x80 || code_point > 0x9F) && code_point != 0x2028 && code_point != 0x2029;
    if (plain) {
      i += length;
      continue;
    }
    out.append(text.sub(run, i - run));
    if (length == 0) {
      append_escape(out, 'x', static_cast<u8>(text[i]), 2);
      i += 1;
    } else if (code_point == '\\') {
      out.append("\\\\");
      i += length;
    } else if (code_point < 0x80) {
      append_escape(out, 'x', code_point, 2);
      i += length;
    } else {
      append_escape(out, 'u', code_point, 4);
      i += length;
    }
    run = i;
  }
  return out.append(text.sub(run));
}

xml::tree describe(const certificate& subject) {
  xml::tree root;
  subject.describe(root);
  return root;
}

void certificate::describe(xml::tree& element) const {
  tbs_certificate.describe(element["TbsCertificate"]);
  element["TbsCertificateBlob"].data = hex_of(tbs_certificate_blob.ref());
  algorithm_identifier_to_xml(signature_algorithm, element["SignatureAlgorithm"]);
  asn1::bit_string_to_xml(signature, element["Signature"]);
}

void tbs_certificate::describe(xml::tree& element) const {
  set_signed(element, "Version", version);
  set(element, "SerialNumber", hex_of(serial_number.ref()));
  algorithm_identifier_to_xml(signature, element["SignatureAlgorithm"]);
  issuer.describe(element["Issuer"]);
  xml::tree& dates = element["Validity"];
  set(dates, "NotBefore", time_text(validity.not_before));
  set(dates, "NotAfter", time_text(validity.not_after));
  subject.describe(element["Subject"]);
  xml::tree& key = element["SubjectPublicKeyInfo"];
  algorithm_identifier_to_xml(subject_public_key_info.algorithm, key["Algorithm"]);
  asn1::bit_string_to_xml(subject_public_key_info.public_key, key["PublicKey"]);
  asn1::bit_string_to_xml(issuer_unique_identifier, element["IssuerUniqueIdentifier"]);
  asn1::bit_string_to_xml(subject_unique_identifier, element["SubjectUniqueIdentifier"]);
  extensions.describe(element["Extensions"]);
}

void name::describe(xml::tree& element) const {
  for (const relative_distinguished_name& rdn : rdns) {
    xml::tree& rdn_element = element.children.emplace_back(stable_string("Name"));
    for (const attribute& item : rdn.attributes) {
      const known_identifier* known = attribute_type(item.type.ref());
      xml::tree& value = rdn_element.children.emplace_back(stable_string(known != nullptr ? known->element_name : "Attribute"));
      set(value, "Identifier", dotted(item.type.ref()));
      string text;
      value.data = directory_text(item.value.ref(), text) ? safe(text.ref()) : hex_of(item.value.ref());
    }
  }
}

void extensions::describe(xml::tree& element) const {
  for_each_member(*this, [&](const auto& member, extension_kind kind) { describe_member(element, member, kind); });
  for (const extension& item : other) {
    xml::tree& entry = element.children.emplace_back(stable_string("Extension"), hex_of(item.value.ref()));
    set(entry, "Identifier", dotted(item.identifier.ref()));
    set_flag(entry, "IsCritical", item.is_critical);
  }
}

void key_usage::describe(xml::tree& element) const {
  for (const key_usage_bit& bit : key_usage_bits()) {
    if ((bits & bit.mask) == 0) continue;
    element.children.emplace_back(stable_string(bit.element_name));
    if (bit.second_element_name != nullptr) element.children.emplace_back(stable_string(bit.second_element_name));
  }
}

void general_name::describe(xml::tree& element) const {
  set(element, "Type", general_name_type(type));
  element.data = general_name_text(*this);
}

}  // namespace orv::public_key_cryptography::x509
