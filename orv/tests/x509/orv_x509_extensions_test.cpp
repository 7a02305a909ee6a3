#include "orv_x509_extensions.h"

#include <gtest/gtest.h>

#include "orv_x509_test_support.h"

namespace orv {
namespace {

namespace x509 = public_key_cryptography::x509;
using namespace x509_testing;

const der kSubjectAltName = der_hex("0603551D11");
const der kBasicConstraints = der_hex("0603551D13");
const der kKeyUsage = der_hex("0603551D0F");
const der kCertificatePolicies = der_hex("0603551D20");
const der kNameConstraints = der_hex("0603551D1E");
const der kPolicyConstraints = der_hex("0603551D24");
const der kInhibitAnyPolicy = der_hex("0603551D36");
const der kExtendedKeyUsage = der_hex("0603551D25");
const der kAuthorityKeyIdentifier = der_hex("0603551D23");

x509::extensions parsed(const der& list) {
  x509::extensions out;
  EXPECT_TRUE(out.parse(input_of(list)));
  return out;
}

std::string written_list(const x509::extensions& list) {
  array<u8> out;
  list.write(out);
  return upper_hex(out.ref());
}

TEST(X509Extensions, SecondOccurrenceAndMalformedValuesStayInOther) {
  const der san = seq(tlv(0x82, text("a.test")));
  x509::extensions list = parsed(extension(kSubjectAltName, false, san) + extension(kSubjectAltName, true, san) +
                                 extension(kKeyUsage, false, tlv(0x03, der_hex("08FF"))) +           // padding 8
                                 extension(kExtendedKeyUsage, false, seq(der_hex("020101"))) +     // not an OID
                                 extension(kNameConstraints, false, seq(tlv(0xA0, der()))));  // empty subtrees
  ASSERT_TRUE(list.subject_alt_name.has_value());
  EXPECT_FALSE(list.subject_alt_name->is_critical);
  EXPECT_FALSE(list.key_usage.has_value());
  EXPECT_FALSE(list.extended_key_usage.has_value());
  EXPECT_FALSE(list.name_constraints.has_value());
  ASSERT_EQ(list.other.size(), 4);
  EXPECT_TRUE(list.other[0].is_critical);
  EXPECT_TRUE(x509::has_unsupported_critical_extensions(list));
}

struct criticality_case {
  const char* label;
  der identifier;
  der value;
  bool unsupported_when_critical;
};

// Chain validation honours AKI, SKI, key usage, alternative names, basic
// constraints and EKU; critical name or policy constraints, inhibit any
// policy and any unread extension make a certificate unacceptable.
TEST(X509Extensions, UnsupportedCriticalExtensions) {
  const criticality_case cases[] = {
      {"basic constraints, empty", kBasicConstraints, seq(der()), false},
      {"key usage", kKeyUsage, tlv(0x03, der_hex("0780")), false},
      {"subject alternative name", kSubjectAltName, seq(tlv(0x82, text("x"))), false},
      {"extended key usage", kExtendedKeyUsage, seq(der_hex("06082B06010505070301")), false},
      {"certificate policies", kCertificatePolicies, seq(seq(der_hex("0603551D2000"))), true},
      {"name constraints", kNameConstraints, seq(tlv(0xA0, seq(tlv(0x82, text("x"))))), true},
      {"policy constraints", kPolicyConstraints, seq(der_hex("800100")), true},
      {"inhibit any policy", kInhibitAnyPolicy, der_hex("020100"), true},
  };
  for (const criticality_case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_FALSE(x509::has_unsupported_critical_extensions(parsed(extension(c.identifier, false, c.value))));
    EXPECT_EQ(x509::has_unsupported_critical_extensions(parsed(extension(c.identifier, true, c.value))),
              c.unsupported_when_critical);
  }
}

TEST(X509Extensions, ValuesReadAsTheirGrammarsSay) {
  x509::extensions list = parsed(
      extension(kBasicConstraints, true, seq(der_hex("020105") + der_hex("0101FF"))) +  // INTEGER first: BOOLEAN ignored
      extension(kKeyUsage, false, tlv(0x03, der_hex("0780") + der_hex("80"))) +          // 03 03 07 80 80
      extension(kPolicyConstraints, false, seq(der_hex("800102") + der_hex("810100"))) +
      extension(kInhibitAnyPolicy, false, der_hex("020200FF")) +
      extension(kAuthorityKeyIdentifier, false, seq(der_hex("8002AABB") + tlv(0xA1, der_hex("8400")) + der_hex("820107"))) +
      extension(kNameConstraints, false,
                seq(tlv(0xA1, seq(tlv(0x87, der_hex("C0A80000FFFF0000")) + der_hex("800101") + der_hex("810102"))))));
  ASSERT_TRUE(list.basic_constraints.has_value());
  EXPECT_FALSE(list.basic_constraints->ca);
  EXPECT_EQ(list.basic_constraints->path_size_constraint, 5u);
  EXPECT_EQ(list.key_usage->bits, 0x80800000u);
  EXPECT_EQ(list.policy_constraints->require_explicit_policy, 2u);
  EXPECT_EQ(list.policy_constraints->inhibit_policy_mapping, 0u);
  EXPECT_EQ(list.inhibit_any_policy->value, 255u);
  EXPECT_EQ(upper_hex(list.authority_key_identifier->key_identifier.ref()), "AABB");
  EXPECT_EQ(upper_hex(list.authority_key_identifier->serial_number.ref()), "07");
  ASSERT_EQ(list.name_constraints->excluded_subtrees.size(), 1);
  EXPECT_TRUE(list.name_constraints->permitted_subtrees.empty());
  EXPECT_EQ(list.name_constraints->excluded_subtrees[0].base.type, 7u);
  EXPECT_EQ(list.name_constraints->excluded_subtrees[0].minimum, 1u);
  EXPECT_EQ(list.name_constraints->excluded_subtrees[0].maximum, 2u);

  x509::extensions one = parsed(extension(kKeyUsage, false, tlv(0x03, der_hex("05A0"))));
  EXPECT_EQ(one.key_usage->bits, 0xA0000000u);
}

TEST(X509Extensions, WritesMembersInKindOrderThenOthers) {
  x509::extensions list;
  list.authority_key_identifier.emplace();  // both fields empty: an empty SEQUENCE
  list.basic_constraints.emplace().ca = true;
  list.basic_constraints->is_critical = true;
  list.basic_constraints->path_size_constraint = 0x80;
  x509::extension other;
  other.identifier.assign(array_const_ref<u32>(x509::arcs::server_auth));
  other.is_critical = true;
  other.value.assign(testing_support::bytes_of(der_hex("0500")));
  list.other.push_back(std::move(other));
  x509::general_name name;
  name.type = x509::general_name::directory_name;
  name.value.assign(testing_support::bytes_of(seq(der())));
  list.subject_alt_name.emplace().names.push_back(std::move(name));

  EXPECT_EQ(written_list(list), upper_hex(testing_support::bytes_of(
                                    extension(kAuthorityKeyIdentifier, false, seq(der())) +
                                    extension(kSubjectAltName, false, seq(tlv(0xA4, seq(der())))) +
                                    extension(kBasicConstraints, true, seq(der_hex("0101FF") + der_hex("02020080"))) +
                                    extension(der_hex("06082B06010505070301"), true, der_hex("0500")))));
  // And it reads back to the same members.
  array<u8> out;
  list.write(out);
  x509::extensions again;
  ASSERT_TRUE(again.parse(out.ref()));
  EXPECT_EQ(written_list(again), written_list(list));
}

}  // namespace
}  // namespace orv
