#include "orv_x509_description.h"

#include <gtest/gtest.h>

#include "orv_xml_writer.h"
#include "orv_x509_test_support.h"

namespace orv {
namespace {

namespace x509 = public_key_cryptography::x509;
using namespace x509_testing;

std::string described(const der& certificate) {
  x509::certificate cert;
  EXPECT_TRUE(cert.parse_element(input_of(certificate)));
  return testing_support::std_text(xml::to_pretty_string(x509::describe(cert), 1, 0).ref());
}

// One hand-made certificate that touches every rule of the description.
tbs_fields described_fields() {
  tbs_fields f;
  f.serial = der_hex("02020080");
  f.issuer = name_of(rdn(attribute(common_name_oid(), printable("Example CA"))) +
                     rdn(attribute(der_hex("06092A864886F70D010901"), tlv(0x16, text("ca@example.test")))));
  f.subject = name_of(rdn(attribute(common_name_oid(), utf8_string("evil\r\nInjected: yes\\")) +
                          attribute(der_hex("06032A0304"), utf8_string("other"))));
  f.validity = seq(tlv(0x17, text("250101000000Z")) + tlv(0x18, text("20310430120000Z")));
  f.after_key = extensions_of(
      extension(der_hex("0603551D11"), false,
                seq(tlv(0x82, text("sip.example.test")) + tlv(0x87, der_hex("20010DB8000000000000000000000001")) +
                    tlv(0x87, der_hex("C0000207")) + tlv(0x8C, der_hex("0102")) + tlv(0x88, der_hex("2A0304")))) +
      extension(der_hex("0603551D0F"), true, tlv(0x03, der_hex("06C0"))) +
      extension(der_hex("0603551D13"), true, seq(der_hex("0101FF"))) +
      extension(der_hex("0603551D1E"), false, seq(tlv(0xA0, seq(tlv(0x82, text(".example.test")))))) +
      extension(der_hex("0603551D25"), false, seq(der_hex("06082B06010505070301") + der_hex("06082B06010505070305"))) +
      extension(der_hex("0603551D20"), false, seq(seq(der_hex("0603551D2000")))));
  return f;
}

// The golden description: names decoded where their type allows (the
// e-mail address, an IA5String, in hex), absent numbers as -1, general
// names by type, both key usage names of bit 1, unknown purposes.
TEST(X509Description, GoldenCertificate) {
  EXPECT_EQ(described(certificate_of(tbs(described_fields()))), R"xml(<>
 <TbsCertificate Version="2" SerialNumber="0080">
  <SignatureAlgorithm Identifier="1.2.840.10045.4.3.2"/>
  <Issuer>
   <Name>
    <CommonName Identifier="2.5.4.3">Example CA</CommonName>
   </Name>
   <Name>
    <EmailAddress Identifier="1.2.840.113549.1.9.1">160F6361406578616D706C652E74657374</EmailAddress>
   </Name>
  </Issuer>
  <Validity
   NotBefore="2025-01-01T00:00:00.000Z"
   NotAfter="2031-04-30T12:00:00.000Z"/>
  <Subject>
   <Name>
    <Attribute Identifier="1.2.3.4">other</Attribute>
    <CommonName Identifier="2.5.4.3">evil\x0D\x0AInjected: yes\\</CommonName>
   </Name>
  </Subject>
  <SubjectPublicKeyInfo>
   <Algorithm Identifier="1.2.840.10045.2.1">
    <Parameters>06082A8648CE3D030107</Parameters>
   </Algorithm>
   <PublicKey PaddingBitCount="0">0401020304</PublicKey>
  </SubjectPublicKeyInfo>
  <IssuerUniqueIdentifier PaddingBitCount="0"/>
  <SubjectUniqueIdentifier PaddingBitCount="0"/>
  <Extensions>
   <KeyUsage Identifier="2.5.29.15" IsCritical="Yes">
    <DigitalSignature/>
    <NonRepudiation/>
    <ContentCommitment/>
   </KeyUsage>
   <SubjectAltName Identifier="2.5.29.17" IsCritical="No">
    <Name Type="DNS Name">sip.example.test</Name>
    <Name Type="IP Address">2001:DB8:0:0:0:0:0:1</Name>
    <Name Type="IP Address">192.0.2.7</Name>
    <Name Type="Unknown (12)">0102</Name>
    <Name Type="Registered Id">1.2.3.4</Name>
   </SubjectAltName>
   <BasicConstraints
    Ca="Yes"
    PathSizeConstraint="-1"
    Identifier="2.5.29.19"
    IsCritical="Yes"/>
   <NameConstraints Identifier="2.5.29.30" IsCritical="No">
    <PermittedSubtrees>
     <Subtree Minimum="0" Maximum="-1">
      <Base Type="DNS Name">.example.test</Base>
     </Subtree>
    </PermittedSubtrees>
   </NameConstraints>
   <ExtendedKeyUsage Identifier="2.5.29.37" IsCritical="No">
    <ServerAuthentication Identifier="1.3.6.1.5.5.7.3.1"/>
    <Unknown Identifier="1.3.6.1.5.5.7.3.5"/>
   </ExtendedKeyUsage>
   <Extension Identifier="2.5.29.32" IsCritical="No">300830060603551D2000</Extension>
  </Extensions>
 </TbsCertificate>
 <TbsCertificateBlob>)xml" + upper_hex(testing_support::bytes_of(tbs(described_fields()))) + R"xml(</TbsCertificateBlob>
 <SignatureAlgorithm Identifier="1.2.840.10045.4.3.2"/>
 <Signature PaddingBitCount="0">ABCD</Signature>
</>
)xml");
}

// Decoded text reaches log lines: control bytes, C1 controls, line
// separators, invalid UTF-8 and the backslash are escaped, the rest kept.
TEST(X509Description, LogSafeTextEscapesWhatCouldForgeLines) {
  using namespace std::string_view_literals;
  const struct {
    std::string_view in;
    const char* out;
  } cases[] = {
      {"plain text", "plain text"},
      {"a\r\nb", "a\\x0D\\x0Ab"},
      {"tab\there", "tab\\x09here"},
      {"nul\0x"sv, "nul\\x00x"},
      {"back\\slash", "back\\\\slash"},
      {"del\x7F", "del\\x7F"},
      {"c1\xC2\x85next", "c1\\u0085next"},
      {"ls\xE2\x80\xA8", "ls\\u2028"},
      {"bad\xFFutf8", "bad\\xFFutf8"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    const std::string input(c.in);
    string out;
    x509::append_log_safe_text(out, testing_support::view_of(input));
    EXPECT_EQ(testing_support::std_text(out.ref()), c.out);
  }
}

}  // namespace
}  // namespace orv
