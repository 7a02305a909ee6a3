#include "orv_x509_identifiers.h"

namespace orv::public_key_cryptography::x509 {

namespace {

namespace more_arcs {
constexpr u32 surname[] = {2, 5, 4, 4};
constexpr u32 serial_number[] = {2, 5, 4, 5};
constexpr u32 country_name[] = {2, 5, 4, 6};
constexpr u32 state_or_province_name[] = {2, 5, 4, 8};
constexpr u32 organizational_unit_name[] = {2, 5, 4, 11};
constexpr u32 title[] = {2, 5, 4, 12};
constexpr u32 name[] = {2, 5, 4, 41};
constexpr u32 given_name[] = {2, 5, 4, 42};
constexpr u32 initials[] = {2, 5, 4, 43};
constexpr u32 generation_qualifier[] = {2, 5, 4, 44};
constexpr u32 dn_qualifier[] = {2, 5, 4, 46};
constexpr u32 pseudonym[] = {2, 5, 4, 65};
constexpr u32 domain_component[] = {0, 9, 2342, 19200300, 100, 1, 25};
constexpr u32 email_address[] = {1, 2, 840, 113549, 1, 9, 1};

constexpr u32 certificate_policies[] = {2, 5, 29, 32};
constexpr u32 policy_mappings[] = {2, 5, 29, 33};
constexpr u32 subject_directory_attributes[] = {2, 5, 29, 9};
constexpr u32 crl_distribution_points[] = {2, 5, 29, 31};
constexpr u32 freshest_crl[] = {2, 5, 29, 46};
constexpr u32 authority_info_access[] = {1, 3, 6, 1, 5, 5, 7, 1, 1};
constexpr u32 subject_info_access[] = {1, 3, 6, 1, 5, 5, 7, 1, 11};
constexpr u32 any_policy[] = {2, 5, 29, 32, 0};

constexpr u32 code_signing[] = {1, 3, 6, 1, 5, 5, 7, 3, 3};
constexpr u32 email_protection[] = {1, 3, 6, 1, 5, 5, 7, 3, 4};
constexpr u32 time_stamping[] = {1, 3, 6, 1, 5, 5, 7, 3, 8};
constexpr u32 ocsp_signing[] = {1, 3, 6, 1, 5, 5, 7, 3, 9};
}  // namespace more_arcs

constexpr known_identifier attribute_types[] = {
    {arcs::common_name, "PKIX1::id-at-commonName", "CommonName"},
    {more_arcs::surname, "PKIX1::id-at-surname", "Surname"},
    {more_arcs::serial_number, "PKIX1::id-at-serialNumber", "SerialNumber"},
    {more_arcs::country_name, "PKIX1::id-at-countryName", "CountryName"},
    {arcs::locality_name, "PKIX1::id-at-localityName", "LocalityName"},
    {more_arcs::state_or_province_name, "PKIX1::id-at-stateOrProvinceName", "StateOrProvinceName"},
    {arcs::organization_name, "PKIX1::id-at-organizationName", "OrganizationName"},
    {more_arcs::organizational_unit_name, "PKIX1::id-at-organizationalUnitName", "OrganizationalUnitName"},
    {more_arcs::title, "PKIX1::id-at-title", "Title"},
    {more_arcs::name, "PKIX1::id-at-name", "Name"},
    {more_arcs::given_name, "PKIX1::id-at-givenName", "GivenName"},
    {more_arcs::initials, "PKIX1::id-at-initials", "Initials"},
    {more_arcs::generation_qualifier, "PKIX1::id-at-generationQualifier", "GenerationQualifier"},
    {more_arcs::dn_qualifier, "PKIX1::id-at-dnQualifier", "DnQualifier"},
    {more_arcs::pseudonym, "PKIX1::id-at-pseudonym", "Pseudonym"},
    {more_arcs::domain_component, "PKIX1::id-at-domainComponent", "DomainComponent"},
    {more_arcs::email_address, "PKIX1::id-at-emailAddress", "EmailAddress"},
};

// Indexed by extension_kind.
constexpr known_identifier extension_kinds[extension_kind_count] = {
    {arcs::authority_key_identifier, "PKIX1::id-ce-authorityKeyIdentifier", "AuthorityKeyIdentifier"},
    {arcs::subject_key_identifier, "PKIX1::id-ce-subjectKeyIdentifier", "SubjectKeyIdentifier"},
    {arcs::key_usage, "PKIX1::id-ce-keyUsage", "KeyUsage"},
    {arcs::subject_alt_name, "PKIX1::id-ce-subjectAltName", "SubjectAltName"},
    {arcs::issuer_alt_name, "PKIX1::id-ce-issuerAltName", "IssuerAltName"},
    {arcs::basic_constraints, "PKIX1::id-ce-basicConstraints", "BasicConstraints"},
    {arcs::name_constraints, "PKIX1::id-ce-nameConstraints", "NameConstraints"},
    {arcs::policy_constraints, "PKIX1::id-ce-policyConstraints", "PolicyConstraints"},
    {arcs::extended_key_usage, "PKIX1::id-ce-extKeyUsage", "ExtendedKeyUsage"},
    {arcs::inhibit_any_policy, "PKIX1::id-ce-inhibitAnyPolicy", "InhibitAnyPolicy"},
};

constexpr known_identifier unread_extensions[] = {
    {more_arcs::certificate_policies, "PKIX1::id-ce-certificatePolicies", nullptr},
    {more_arcs::policy_mappings, "PKIX1::id-ce-policyMappings", nullptr},
    {more_arcs::subject_directory_attributes, "PKIX1::id-ce-subjectDirectoryAttributes", nullptr},
    {more_arcs::crl_distribution_points, "PKIX1::id-ce-cRLDistributionPoints", nullptr},
    {more_arcs::freshest_crl, "PKIX1::id-ce-freshestCRL", nullptr},
    {more_arcs::authority_info_access, "PKIX1::id-pe-authorityInfoAccess", nullptr},
    {more_arcs::subject_info_access, "PKIX1::id-pe-subjectInfoAccess", nullptr},
    {more_arcs::any_policy, "PKIX1::anyPolicy", nullptr},
};

constexpr known_identifier key_purposes[] = {
    {arcs::server_auth, "PKIX1::id-kp-serverAuth", "ServerAuthentication"},
    {arcs::client_auth, "PKIX1::id-kp-clientAuth", "ClientAuthentication"},
    {more_arcs::code_signing, "PKIX1::id-kp-codeSigning", "CodeSigning"},
    {more_arcs::email_protection, "PKIX1::id-kp-emailProtection", "EmailProtection"},
    {more_arcs::time_stamping, "PKIX1::id-kp-timeStamping", "TimeStamping"},
    {more_arcs::ocsp_signing, "PKIX1::id-kp-OCSPSigning", "OcspSigning"},
    {arcs::any_extended_key_usage, "PKIX1::anyExtendedKeyUsage", "AnyExtendedKeyUsage"},
};

constexpr key_usage_bit usage_bits[] = {
    {0x80000000u, "DigitalSignature", nullptr}, {0x40000000u, "NonRepudiation", "ContentCommitment"},
    {0x20000000u, "KeyEncipherment", nullptr},  {0x10000000u, "DataEncipherment", nullptr},
    {0x08000000u, "KeyAgreement", nullptr},     {0x04000000u, "KeyCertSign", nullptr},
    {0x02000000u, "CrlSign", nullptr},          {0x01000000u, "EncipherOnly", nullptr},
    {0x00800000u, "DecipherOnly", nullptr},
};

template <std::size_t N>
const known_identifier* find_in(const known_identifier (&table)[N], array_const_ref<u32> wanted) noexcept {
  for (const known_identifier& entry : table) {
    if (same_identifier(entry.arcs, wanted)) return &entry;
  }
  return nullptr;
}

}  // namespace

i32 compare_identifiers(array_const_ref<u32> a, array_const_ref<u32> b) noexcept {
  const i32 common = a.size() < b.size() ? a.size() : b.size();
  for (i32 i = 0; i < common; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

const known_identifier* attribute_type(array_const_ref<u32> type) noexcept {
  return find_in(attribute_types, type);
}

const known_identifier& extension_identifier(extension_kind kind) noexcept {
  return extension_kinds[static_cast<u32>(kind)];
}

const known_identifier* unread_extension(array_const_ref<u32> identifier) noexcept {
  return find_in(unread_extensions, identifier);
}

const known_identifier* key_purpose(array_const_ref<u32> purpose) noexcept {
  return find_in(key_purposes, purpose);
}

array_const_ref<key_usage_bit> key_usage_bits() noexcept {
  return usage_bits;
}

}  // namespace orv::public_key_cryptography::x509
