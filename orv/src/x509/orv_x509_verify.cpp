// orv_x509_verify.cpp: see orv_x509_verify.h.
#include "orv_x509_verify.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "orv_base64.h"
#include "orv_ecc.h"
#include "orv_ecc_key.h"
#include "orv_hash_computer.h"
#include "orv_incident.h"
#include "orv_rsa.h"
#include "orv_time_text.h"
#include "orv_xml_tree.h"
#include "orv_xml_writer.h"

namespace orv::public_key_cryptography::x509 {

namespace {

// Signature algorithms (RFC 8017 appendix C, RFC 5758 section 3.2).
constexpr u32 md2_with_rsa[] = {1, 2, 840, 113549, 1, 1, 2};
constexpr u32 md4_with_rsa[] = {1, 2, 840, 113549, 1, 1, 3};
constexpr u32 md5_with_rsa[] = {1, 2, 840, 113549, 1, 1, 4};
constexpr u32 sha1_with_rsa[] = {1, 2, 840, 113549, 1, 1, 5};
constexpr u32 sha256_with_rsa[] = {1, 2, 840, 113549, 1, 1, 11};
constexpr u32 sha384_with_rsa[] = {1, 2, 840, 113549, 1, 1, 12};
constexpr u32 sha512_with_rsa[] = {1, 2, 840, 113549, 1, 1, 13};
constexpr u32 sha224_with_rsa[] = {1, 2, 840, 113549, 1, 1, 14};
constexpr u32 ecdsa_with_sha1[] = {1, 2, 840, 10045, 4, 1};
constexpr u32 ecdsa_with_sha224[] = {1, 2, 840, 10045, 4, 3, 1};
constexpr u32 ecdsa_with_sha256[] = {1, 2, 840, 10045, 4, 3, 2};
constexpr u32 ecdsa_with_sha384[] = {1, 2, 840, 10045, 4, 3, 3};
constexpr u32 ecdsa_with_sha512[] = {1, 2, 840, 10045, 4, 3, 4};
constexpr u32 id_ec_public_key[] = {1, 2, 840, 10045, 2, 1};

enum class family { rsa, ecdsa };
struct signature_kind {
  array_const_ref<u32> arcs;
  family kind;
  hash::algorithm digest;  // unspecified: refused as insecure
};
const signature_kind signature_kinds[] = {
    {md2_with_rsa, family::rsa, hash::algorithm::unspecified},
    {md4_with_rsa, family::rsa, hash::algorithm::unspecified},
    {md5_with_rsa, family::rsa, hash::algorithm::unspecified},
    {sha1_with_rsa, family::rsa, hash::algorithm::sha1},
    {sha224_with_rsa, family::rsa, hash::algorithm::sha224},
    {sha256_with_rsa, family::rsa, hash::algorithm::sha256},
    {sha384_with_rsa, family::rsa, hash::algorithm::sha384},
    {sha512_with_rsa, family::rsa, hash::algorithm::sha512},
    {ecdsa_with_sha1, family::ecdsa, hash::algorithm::sha1},
    {ecdsa_with_sha224, family::ecdsa, hash::algorithm::sha224},
    {ecdsa_with_sha256, family::ecdsa, hash::algorithm::sha256},
    {ecdsa_with_sha384, family::ecdsa, hash::algorithm::sha384},
    {ecdsa_with_sha512, family::ecdsa, hash::algorithm::sha512},
};

bool same_bytes(array_const_ref<u8> a, array_const_ref<u8> b) noexcept {
  return a.size() == b.size() && (a.size() == 0 || std::memcmp(a.data(), b.data(), static_cast<size_t>(a.size())) == 0);
}

std::string_view view_of(string_const_ref text) noexcept {
  return std::string_view(text.data(), static_cast<size_t>(text.size()));
}
char lower(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
bool equal_nocase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Bits of a big-endian magnitude.
u32 bit_length(array_const_ref<u8> value) noexcept {
  i32 i = 0;
  while (i < value.size() && value[i] == 0) ++i;
  if (i == value.size()) return 0;
  u32 bits = static_cast<u32>(value.size() - i - 1) * 8;
  for (u8 top = value[i]; top != 0; top = static_cast<u8>(top >> 1)) ++bits;
  return bits;
}

// Reason texts (the first group as the system has always logged them).
constexpr const char* reason_empty = "The chain is empty";
constexpr const char* reason_root_dates = "The trusted root certificate is expired (or is not valid yet)";
constexpr const char* reason_root_critical = "The trusted root certificate has unsupported critical extensions";
constexpr const char* reason_identifiers = "A certificate signature algorithm identifiers don't match";
constexpr const char* reason_unsupported_algorithm = "A certificate uses unsupported signature algorithm";
constexpr const char* reason_issuer_key = "Cannot parse issuer's public key information";
constexpr const char* reason_signature = "A certificate's signature is not valid";
constexpr const char* reason_dates = "A certificate is expired (or is not valid yet)";
constexpr const char* reason_names = "A certificate issuer name and issuer subject name don't match";
constexpr const char* reason_not_ca =
    "An issuer certificate uses unsupported version or is not intended for signing other certificates";
constexpr const char* reason_path_length = "The certificate chain violates chain size constraint";
constexpr const char* reason_key_cert_sign = "An issuer certificate is not intended for signing other certificates";
constexpr const char* reason_critical = "A certificate has unsupported critical extensions";
constexpr const char* reason_weak_algorithm = "A certificate uses an insecure signature algorithm";
constexpr const char* reason_short_key = "A certificate's RSA key is shorter than allowed";
constexpr const char* reason_name_constraints = "A certificate violates the name constraints of an issuer";
constexpr const char* reason_purpose = "The certificate is not intended for TLS server authentication";
constexpr const char* reason_host = "The certificate does not match the host";
constexpr const char* reason_parse = "A certificate cannot be parsed";
constexpr const char* reason_too_large = "The chain has too many certificates or bytes";
constexpr const char* reason_no_anchor = "No trusted root certificate was found";
constexpr const char* reason_pinned_dates = "The trusted certificate is expired (or is not valid yet)";

void set_reason(string* out, const char* text) {
  if (out != nullptr) *out = string(string_const_ref(text, static_cast<i32>(std::strlen(text))));
}

// One incident per validation failure; the attribute values are built only
// when the incident is recorded.
void report(const char* reason, const certificate* subject, const time::parts* at, u32 severity_debug = 0) {
  auto log = severity_debug != 0 ? incident::debug(ORV_HERE) : incident::warning(ORV_HERE);
  if (!log) return;
  log.append_message("Cannot validate certificate chain");
  log.set_attribute("Reason", string_const_ref(reason, static_cast<i32>(std::strlen(reason))));
  if (subject == nullptr) return;
  if (at != nullptr) {
    log.set_string_attribute("Time", time::format_iso8601_ms(*at));
    log.set_string_attribute("Not Valid Before", time::format_iso8601_ms(subject->tbs_certificate.validity.not_before));
    log.set_string_attribute("Not Valid After", time::format_iso8601_ms(subject->tbs_certificate.validity.not_after));
  }
  xml::tree description;
  subject->describe(description);
  log.set_string_attribute("Certificate XML", xml::to_pretty_string(description, 2, 0));
  array<u8> der;
  subject->write(der);
  string text;
  base64::encode_append_wrapped(text, der, 70, "\n");
  log.set_string_attribute("Certificate", text);
}

chain_validation_result fail(string* reason_out, const char* reason, chain_validation_result code,
                             const certificate* subject, const time::parts* at = nullptr) {
  report(reason, subject, at);
  set_reason(reason_out, reason);
  return code;
}

const signature_kind* find_signature_kind(array_const_ref<u32> arcs) noexcept {
  for (const signature_kind& kind : signature_kinds) {
    if (same_identifier(kind.arcs, arcs)) return &kind;
  }
  return nullptr;
}

bool is_null_or_absent(array_const_ref<u8> parameters) noexcept {
  return parameters.size() == 0 || (parameters.size() == 2 && parameters[0] == 0x05 && parameters[1] == 0x00);
}

// RFC 5280 4.2.1.10: "example.com" covers itself and its subdomains,
// ".example.com" only its subdomains; the empty constraint covers all.
bool dns_within(std::string_view name, std::string_view constraint) noexcept {
  if (constraint.empty()) return true;
  if (name.size() < constraint.size()) return false;
  const std::string_view tail = name.substr(name.size() - constraint.size());
  if (!equal_nocase(tail, constraint)) return false;
  if (constraint.front() == '.') return true;
  return name.size() == constraint.size() || name[name.size() - constraint.size() - 1] == '.';
}

bool ip_within(array_const_ref<u8> address, array_const_ref<u8> constraint) noexcept {
  if (constraint.size() != 2 * address.size()) return false;
  for (i32 i = 0; i < address.size(); ++i) {
    const u8 mask = constraint[address.size() + i];
    if ((address[i] & mask) != (constraint[i] & mask)) return false;
  }
  return true;
}

std::string_view bytes_view(const buffer<u8>& bytes) noexcept {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), static_cast<size_t>(bytes.size()));
}

// Only DNS and IP subtrees are enforced; any other kind makes a critical
// name constraints extension one this code cannot honour.
bool name_constraints_supported(const name_constraints& constraints) noexcept {
  for (const array<general_subtree>* list : {&constraints.permitted_subtrees, &constraints.excluded_subtrees}) {
    for (const general_subtree& subtree : *list) {
      if (subtree.minimum != 0 || subtree.maximum != absent_number) return false;
      if (subtree.base.type != general_name::dns_name && subtree.base.type != general_name::ip_address) return false;
    }
  }
  return true;
}

bool has_critical_extensions_we_cannot_honour(const certificate& c) noexcept {
  const extensions& list = c.tbs_certificate.extensions;
  for (const extension& other : list.other) {
    if (other.is_critical) return true;
  }
  if (list.policy_constraints.has_value() && list.policy_constraints->is_critical) return true;
  if (list.inhibit_any_policy.has_value() && list.inhibit_any_policy->is_critical) return true;
  if (list.name_constraints.has_value() && list.name_constraints->is_critical &&
      !name_constraints_supported(*list.name_constraints)) {
    return true;
  }
  return false;
}

// Whether one name of kind `type` satisfies the subtrees of that kind.
bool name_allowed(u32 type, const buffer<u8>& value, const name_constraints& constraints) noexcept {
  auto covered = [&](const general_subtree& subtree) {
    if (subtree.base.type != type) return false;
    if (type == general_name::dns_name) return dns_within(bytes_view(value), bytes_view(subtree.base.value));
    return ip_within(value, subtree.base.value);
  };
  bool any_permitted_of_type = false;
  bool permitted = false;
  for (const general_subtree& subtree : constraints.permitted_subtrees) {
    if (subtree.base.type != type) continue;
    any_permitted_of_type = true;
    if (covered(subtree)) permitted = true;
  }
  if (any_permitted_of_type && !permitted) return false;
  for (const general_subtree& subtree : constraints.excluded_subtrees) {
    if (covered(subtree)) return false;
  }
  return true;
}

// The common names of a subject, decoded.
template <class Visit>
void for_each_common_name(const name& subject, Visit&& visit) {
  for (const relative_distinguished_name& rdn : subject.rdns) {
    const buffer<u8>* value = rdn.find(arcs::common_name);
    if (value == nullptr) continue;
    asn1::tag t = 0;
    asn1::input contents;
    if (!asn1::read_element(t, value->ref(), contents, nullptr)) continue;
    string text;
    if (!decode_directory_string(t & asn1::max_tag_number, contents, text)) continue;
    if (visit(view_of(text.ref()))) return;
  }
}

// The DNS and IP names of `c` against the constraints of an issuer above.
bool satisfies_name_constraints(const certificate& c, bool is_leaf, const name_constraints& constraints) {
  bool has_dns_name = false;
  if (c.tbs_certificate.extensions.subject_alt_name.has_value()) {
    for (const general_name& n : c.tbs_certificate.extensions.subject_alt_name->names) {
      if (n.type != general_name::dns_name && n.type != general_name::ip_address) continue;
      has_dns_name = has_dns_name || n.type == general_name::dns_name;
      if (!name_allowed(n.type, n.value, constraints)) return false;
    }
  }
  if (!is_leaf || has_dns_name) return true;
  // A leaf named only by its common name is held to the DNS subtrees too,
  // as that is the name host matching would use.
  bool allowed = true;
  for_each_common_name(c.tbs_certificate.subject, [&](std::string_view cn) {
    buffer<u8> value(array_const_ref<u8>(reinterpret_cast<const u8*>(cn.data()), static_cast<i32>(cn.size())));
    if (cn.find('.') != std::string_view::npos && !name_allowed(general_name::dns_name, value, constraints)) {
      allowed = false;
      return true;
    }
    return false;
  });
  return allowed;
}

bool leaf_purpose_allows_server(const certificate& leaf) noexcept {
  const extensions& list = leaf.tbs_certificate.extensions;
  if (list.extended_key_usage.has_value()) {
    bool allowed = false;
    for (const object_identifier& purpose : list.extended_key_usage->purposes) {
      if (same_identifier(purpose, arcs::server_auth) || same_identifier(purpose, arcs::any_extended_key_usage)) {
        allowed = true;
      }
    }
    if (!allowed) return false;
  }
  if (list.key_usage.has_value() &&
      (list.key_usage->bits & (key_usage::digital_signature | key_usage::key_encipherment)) == 0) {
    return false;
  }
  return true;
}

}  // namespace

signature_check verify_signature(const subject_public_key_info& issuer_key, const algorithm_identifier& algorithm,
                                 array_const_ref<u8> signature, array_const_ref<u8> signed_bytes, bool allow_sha1) {
  const signature_kind* kind = find_signature_kind(algorithm.algorithm);
  if (kind == nullptr) return signature_check::unsupported_algorithm;
  if (kind->digest == hash::algorithm::unspecified) return signature_check::weak_algorithm;
  if (kind->digest == hash::algorithm::sha1 && !allow_sha1) return signature_check::weak_algorithm;
  if (kind->kind == family::rsa) {
    if (!same_identifier(issuer_key.algorithm.algorithm, rsa::rsa_encryption_oid)) {
      return signature_check::unsupported_algorithm;
    }
    if (!is_null_or_absent(algorithm.parameters)) return signature_check::invalid;
    rsa_public_key key;
    if (!rsa::import_public_key(key, issuer_key)) return signature_check::bad_key;
    const array_const_ref<u8> pieces[] = {signed_bytes};
    const u32 code = rsa::verify(key, kind->arcs, signature, array_const_ref<array_const_ref<u8>>(pieces, 1));
    if (code == rsa::valid) return signature_check::valid;
    return code == rsa::unsupported ? signature_check::unsupported_algorithm : signature_check::invalid;
  }
  // ECDSA (RFC 5758 3.2: the parameters are absent), named curves only.
  if (!same_identifier(issuer_key.algorithm.algorithm, id_ec_public_key)) {
    return signature_check::unsupported_algorithm;
  }
  if (algorithm.parameters.size() != 0) return signature_check::invalid;
  ecc::public_key key;
  if (!ecc::load_public_key_info(key, issuer_key) || !key.parameters.is_named()) return signature_check::bad_key;
  const ecc::curve_pointer curve = ecc::make_curve(key.parameters);
  if (!curve) return signature_check::bad_key;
  ecc::signature value;
  if (!ecc::decode_signature_der(value, signature)) return signature_check::invalid;
  hash::computer digest(kind->digest);
  digest.put(signed_bytes);
  const array_const_ref<u8> hashed = digest.finish();
  return ecc::verify(value, hashed, key.point, curve) == ecc::codes::valid ? signature_check::valid
                                                                              : signature_check::invalid;
}

bool is_ip_literal(string_const_ref host) {
  std::string_view text = view_of(host);
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  const string_const_ref inner(text.data(), static_cast<i32>(text.size()));
  u32 v4 = 0;
  network::ipv6_groups v6 = {};
  return network::parse_ipv4(inner, v4) || network::parse_ipv6(inner, v6);
}

bool match_host_pattern(string_const_ref pattern_text, string_const_ref host_text) {
  const std::string_view pattern = view_of(pattern_text);
  const std::string_view host = view_of(host_text);
  if (pattern.empty() || host.empty()) return false;
  const size_t stars = static_cast<size_t>(std::count(pattern.begin(), pattern.end(), '*'));
  if (stars == 0) return equal_nocase(pattern, host);
  if (stars > 1 || pattern.size() < 2 || pattern.substr(0, 2) != "*.") return false;
  // "*.com": the wildcard would stand over a whole top-level domain.
  const std::string_view suffix = pattern.substr(1);  // ".example.com"
  if (suffix.find('.', 1) == std::string_view::npos) return false;
  // The label the wildcard stands for: at least one character, no dot.
  if (host.size() <= suffix.size()) return false;
  if (!equal_nocase(host.substr(host.size() - suffix.size()), suffix)) return false;
  return host.substr(0, host.size() - suffix.size()).find('.') == std::string_view::npos;
}

bool matches_host(const network::address* target, const certificate& leaf) {
  string_const_ref host;
  if (target != nullptr) host = target->certificate_name.empty() ? target->host_name.ref() : target->certificate_name.ref();
  // RFC 6125 6.4: a host given as an IP literal is matched against
  // iPAddress names only, never against dNSName or common names.
  const bool dns_allowed = host.size() > 0 && !is_ip_literal(host);
  const extensions& list = leaf.tbs_certificate.extensions;
  if (list.subject_alt_name.has_value()) {
    for (const general_name& n : list.subject_alt_name->names) {
      if (n.type == general_name::dns_name && dns_allowed) {
        bool seven_bit = true;
        for (u8 b : n.value) seven_bit = seven_bit && b < 0x80;
        if (!seven_bit) continue;
        const string_const_ref value(reinterpret_cast<const char*>(n.value.data()), n.value.size());
        if (match_host_pattern(value, host)) return true;
      } else if (n.type == general_name::ip_address && target != nullptr) {
        if (n.value.size() == 4 && target->ipv4 != 0) {
          const u32 v = (u32{n.value[0]} << 24) | (u32{n.value[1]} << 16) | (u32{n.value[2]} << 8) | n.value[3];
          if (v == target->ipv4) return true;
        } else if (n.value.size() == 16 && target->has_ipv6()) {
          bool equal = true;
          for (i32 g = 0; g < 8; ++g) {
            equal = equal && ((u32{n.value[2 * g]} << 8) | n.value[2 * g + 1]) == target->ipv6[g];
          }
          if (equal) return true;
        }
      }
    }
    return false;
  }
  if (!dns_allowed) return false;
  bool matched = false;
  for_each_common_name(leaf.tbs_certificate.subject, [&](std::string_view cn) {
    matched = match_host_pattern(string_const_ref(cn.data(), static_cast<i32>(cn.size())), host);
    return matched;
  });
  return matched;
}

bool is_in_trusted_stores(array_const_ref<const certificate_store::store*> anchors, const buffer<u8>& der) {
  const certificate_key key = certificate_key::of(der);
  for (i32 i = anchors.size(); i-- > 0;) {
    if (anchors[i] != nullptr && anchors[i]->contains(key)) return true;
  }
  return false;
}

chain_validation_result validate_chain(array_const_ref<const certificate*> chain, const time::parts& at,
                                       const verification_policy& policy, string* reason) {
  using result = chain_validation_result;
  const i32 n = chain.size();
  if (n < 2) {
    report(reason_empty, nullptr, nullptr, 1);
    set_reason(reason, reason_empty);
    return result::invalid_chain;
  }
  const certificate& anchor = *chain[n - 1];
  if (!anchor.tbs_certificate.validity.contains(at)) {
    return fail(reason, reason_root_dates, result::invalid_certificate, &anchor, &at);
  }
  if (has_critical_extensions_we_cannot_honour(anchor)) {
    return fail(reason, reason_root_critical, result::unsupported_critical_extension, &anchor);
  }
  u32 budget = static_cast<u32>(n - 1);
  for (i32 i = n - 2; i >= 0; --i) {
    const certificate& subject = *chain[i];
    const certificate& issuer = *chain[i + 1];
    if (!(subject.tbs_certificate.signature == subject.signature_algorithm)) {
      return fail(reason, reason_identifiers, result::invalid_certificate, &subject);
    }
    if (subject.signature.unused_bits != 0) return fail(reason, reason_signature, result::invalid_certificate, &subject);
    switch (verify_signature(issuer.tbs_certificate.subject_public_key_info, subject.signature_algorithm,
                             subject.signature.bytes, subject.tbs_certificate_blob, false)) {
      case signature_check::valid:
        break;
      case signature_check::unsupported_algorithm:
        return fail(reason, reason_unsupported_algorithm, result::unsupported_algorithm, &subject);
      case signature_check::weak_algorithm:
        return fail(reason, reason_weak_algorithm, result::unsupported_algorithm, &subject);
      case signature_check::bad_key:
        return fail(reason, reason_issuer_key, result::invalid_certificate, &issuer);
      case signature_check::invalid:
        return fail(reason, reason_signature, result::invalid_certificate, &subject);
    }
    const subject_public_key_info& own_key = subject.tbs_certificate.subject_public_key_info;
    if (same_identifier(own_key.algorithm.algorithm, rsa::rsa_encryption_oid)) {
      rsa_public_key key;
      if (rsa::import_public_key(key, own_key) && bit_length(key.modulus) < policy.min_rsa_modulus_bits) {
        return fail(reason, reason_short_key, result::invalid_certificate, &subject);
      }
    }
    if (!subject.tbs_certificate.validity.contains(at)) {
      return fail(reason, reason_dates, result::invalid_certificate, &subject, &at);
    }
    if (!(subject.tbs_certificate.issuer == issuer.tbs_certificate.subject)) {
      return fail(reason, reason_names, result::invalid_chain, &subject);
    }
    // Name constraints of every issuer above, the anchor's included; a
    // self-issued intermediate is exempt (RFC 5280 6.1.3 (b)).
    const bool self_issued = subject.tbs_certificate.subject == subject.tbs_certificate.issuer;
    if (i == 0 || !self_issued) {
      for (i32 above = i + 1; above < n; ++above) {
        const extensions& list = chain[above]->tbs_certificate.extensions;
        if (list.name_constraints.has_value() && !satisfies_name_constraints(subject, i == 0, *list.name_constraints)) {
          return fail(reason, reason_name_constraints, result::invalid_certificate, &subject);
        }
      }
    }
    if (i == 0) break;
    const extensions& list = subject.tbs_certificate.extensions;
    if (subject.tbs_certificate.version < 2 || !list.basic_constraints.has_value() || !list.basic_constraints->ca) {
      return fail(reason, reason_not_ca, result::invalid_certificate, &subject);
    }
    if (!self_issued) {
      if (budget == 0) return fail(reason, reason_path_length, result::invalid_chain, nullptr);
      --budget;
    }
    if (list.basic_constraints->path_size_constraint < budget) budget = list.basic_constraints->path_size_constraint;
    if (list.key_usage.has_value() && (list.key_usage->bits & key_usage::key_cert_sign) == 0) {
      return fail(reason, reason_key_cert_sign, result::invalid_certificate, &subject);
    }
    if (has_critical_extensions_we_cannot_honour(subject)) {
      return fail(reason, reason_critical, result::unsupported_critical_extension, &subject);
    }
  }
  if (has_critical_extensions_we_cannot_honour(*chain[0])) {
    return fail(reason, reason_critical, result::unsupported_critical_extension, chain[0]);
  }
  if (!leaf_purpose_allows_server(*chain[0])) {
    return fail(reason, reason_purpose, result::invalid_certificate, chain[0]);
  }
  return result::valid;
}

namespace {

struct link {
  const certificate* parsed;
  array_const_ref<u8> der;
};

bool refuse(string* reason, const char* text) {
  set_reason(reason, text);
  return false;
}

// A trust anchor that may have issued `subject` (last store first), other
// than `subject` itself. Of several candidates (a renewed root under the
// same name, a certificate copying a root's name) the first whose key
// verifies the signature wins; failing that the first, whose check then
// names the failure.
const certificate_record* anchor_issuer(array_const_ref<const certificate_store::store*> anchors,
                                        const link& subject) {
  const certificate& c = *subject.parsed;
  array<const certificate_record*> candidates;
  for (i32 i = anchors.size(); i-- > 0;) {
    if (anchors[i] == nullptr) continue;
    const certificate_store& owner = anchors[i]->owner();
    for (const certificate_key& key : anchors[i]->keys()) {
      const certificate_record* record = owner.find(key);
      if (record != nullptr && !same_bytes(record->der, subject.der) &&
          certificate_store::may_have_issued(record->certificate, c)) {
        candidates.push_back(record);
      }
    }
  }
  if (candidates.empty()) return nullptr;
  if (candidates.size() > 1) {
    for (const certificate_record* record : candidates) {
      if (verify_signature(record->certificate.tbs_certificate.subject_public_key_info, c.signature_algorithm,
                           c.signature.bytes, c.tbs_certificate_blob, false) == signature_check::valid) {
        return record;
      }
    }
  }
  return candidates[0];
}

}  // namespace

bool verify_certificate_chain(const chain_verification& request, string* reason) {
  const i32 count = request.received.size();
  if (count == 0 || request.anchors.size() == 0) return refuse(reason, reason_empty);
  i64 total = 0;
  for (const array_const_ref<u8>& der : request.received) total += der.size();
  if (count > max_certificates || total > max_chain_bytes) return refuse(reason, reason_too_large);

  array<certificate> parsed;
  parsed.reserve(count);
  for (const array_const_ref<u8>& der : request.received) {
    certificate c;
    if (!c.parse_element(der)) return refuse(reason, reason_parse);
    parsed.push_back(std::move(c));
  }
  const certificate& leaf = parsed[0];
  if (request.check_identity && !matches_host(request.target, leaf)) return refuse(reason, reason_host);
  if (is_in_trusted_stores(request.anchors, buffer<u8>(request.received[0]))) {
    // A pinned certificate skips the path, not its dates or its purpose.
    if (!leaf.tbs_certificate.validity.contains(request.at)) {
      report(reason_pinned_dates, &leaf, &request.at);
      return refuse(reason, reason_pinned_dates);
    }
    if (!leaf_purpose_allows_server(leaf)) {
      report(reason_purpose, &leaf, nullptr);
      return refuse(reason, reason_purpose);
    }
    return true;
  }

  // The path: received order, trusted issuers first, then the store.
  array<link> path;
  path.push_back({&parsed[0], request.received[0]});
  i32 next = 1;
  i32 completed = 0;
  auto is_anchor = [&](const link& l) { return is_in_trusted_stores(request.anchors, buffer<u8>(l.der)); };
  while (path.size() < max_certificates + certificate_store::max_chain_extension) {
    const link& last = path.back();
    if (path.size() > 1 && is_anchor(last)) break;
    if (const certificate_record* anchor = anchor_issuer(request.anchors, last)) {
      path.push_back({&anchor->certificate, anchor->der});
      break;
    }
    if (next < count) {
      path.push_back({&parsed[next], request.received[next]});
      ++next;
      continue;
    }
    if (request.completion == nullptr || completed == certificate_store::max_chain_extension) break;
    const certificate_record* issuer = request.completion->first_issuer(*last.parsed);
    if (issuer == nullptr) break;
    bool loop = false;
    for (const link& present : path) loop = loop || same_bytes(present.parsed->tbs_certificate_blob,
                                                               issuer->certificate.tbs_certificate_blob);
    if (loop) break;
    path.push_back({&issuer->certificate, issuer->der});
    ++completed;
  }
  while (!path.empty() && !is_anchor(path.back())) path.pop_back_n(1);
  if (path.size() < 2) return refuse(reason, reason_no_anchor);

  array<const certificate*> chain;
  for (const link& l : path) chain.push_back(l.parsed);
  return validate_chain(chain, request.at, request.policy, reason) == chain_validation_result::valid;
}

}  // namespace orv::public_key_cryptography::x509
