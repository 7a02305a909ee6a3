#include "orv_x509_certificate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orv_ecc_key.h"
#include "orv_rsa.h"
#include "orv_test_support.h"
#include "orv_x509_test_support.h"

namespace orv {
namespace {

namespace x509 = public_key_cryptography::x509;
using namespace x509_testing;
using testing_support::vector_of;

std::string hex_of(array_const_ref<u8> bytes) {
  return upper_hex(bytes);
}

// ---------------------------------------------------------------------------
// Certificates made by openssl

struct made_certificate {
  const char* label;
  const char* key;         // the -newkey arguments
  const char* extensions;  // -addext arguments
  const char* key_parameters;  // hex of the key algorithm's parameters
  u32 key_usage;
  i32 alt_names;
  bool ca;
  bool constrained;
};

constexpr made_certificate kMadeCertificates[] = {
    {"rsa-2048", "rsa:2048", "-addext 'subjectAltName=DNS:sip.example.test,DNS:*.example.test'", "0500",
     0, 2, true, false},
    {"p-256 leaf", "ec -pkeyopt ec_paramgen_curve:P-256",
     "-addext 'subjectAltName=DNS:example.test,IP:192.0.2.7,IP:2001:db8::1' "
     "-addext 'keyUsage=critical,digitalSignature,keyAgreement' -addext 'extendedKeyUsage=serverAuth,clientAuth' "
     "-addext 'basicConstraints=critical,CA:FALSE'",
     "06082A8648CE3D030107", x509::key_usage::digital_signature | x509::key_usage::key_agreement, 3, false, false},
    {"p-384 ca", "ec -pkeyopt ec_paramgen_curve:P-384",
     "-addext 'basicConstraints=critical,CA:TRUE,pathlen:1' -addext 'keyUsage=critical,keyCertSign,cRLSign' "
     "-addext 'nameConstraints=critical,permitted;DNS:.example.test,permitted;IP:192.0.2.0/255.255.255.0,"
     "excluded;DNS:bad.example.test'",
     "06052B81040022", x509::key_usage::key_cert_sign | x509::key_usage::crl_sign, 0, true, true},
    {"brainpool", "ec -pkeyopt ec_paramgen_curve:brainpoolP256r1",
     "-addext 'subjectAltName=email:someone@example.test,URI:sip:someone@example.test' "
     "-addext 'keyUsage=digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment,encipherOnly,decipherOnly'",
     "06092B2403030208010107",
     x509::key_usage::digital_signature | x509::key_usage::non_repudiation | x509::key_usage::key_encipherment |
         x509::key_usage::data_encipherment | x509::key_usage::encipher_only | x509::key_usage::decipher_only,
     2, true, false},
};

class X509WithOpenssl : public openssl_folder {};

// What openssl writes reads here field by field and writes back byte for
// byte; the keys load into the RSA and EC code.
TEST_F(X509WithOpenssl, MadeCertificatesParseAndWriteBackByteForByte) {
  for (const made_certificate& c : kMadeCertificates) {
    SCOPED_TRACE(c.label);
    const auto made = openssl(std::string("req -x509 -new -newkey ") + c.key +
                              " -nodes -keyout key.pem -out cert.pem -days 30 -subj '/CN=x509 test/O=Orv/C=CH' " +
                              c.extensions);
    ASSERT_EQ(made.exit_code, 0) << made.output;
    ASSERT_EQ(openssl("x509 -in cert.pem -outform DER -out cert.der").exit_code, 0);
    const auto fields = openssl("x509 -in cert.pem -noout -serial");
    ASSERT_EQ(fields.exit_code, 0);

    const der bytes = file("cert.der");
    x509::certificate cert;
    string_const_ref reason;
    ASSERT_TRUE(cert.parse_element(input_of(bytes), &reason)) << testing_support::std_text(reason);
    EXPECT_EQ(written(cert), bytes);

    const x509::tbs_certificate& tbs = cert.tbs_certificate;
    EXPECT_EQ(tbs.version, 2u);
    EXPECT_EQ(fields.output, "serial=" + hex_of(tbs.serial_number.ref()) + "\n");
    EXPECT_TRUE(tbs.issuer == tbs.subject);
    ASSERT_EQ(tbs.subject.rdns.size(), 3);
    const buffer<u8>* cn = tbs.subject.rdns[0].find(x509::arcs::common_name);
    ASSERT_NE(cn, nullptr);
    string common_name;
    ASSERT_TRUE(x509::decode_directory_string(asn1::tag_utf8_string, cn->ref().sub(2), common_name));
    EXPECT_EQ(testing_support::std_text(common_name.ref()), "x509 test");
    EXPECT_TRUE(tbs.validity.contains(time::parts::now()));
    EXPECT_EQ(hex_of(tbs.subject_public_key_info.algorithm.parameters.ref()), c.key_parameters);
    if (std::string(c.key).rfind("rsa", 0) == 0) {
      public_key_cryptography::rsa_public_key key;
      EXPECT_TRUE(public_key_cryptography::rsa::import_public_key(key, tbs.subject_public_key_info));
      EXPECT_EQ(key.modulus.size(), 257);  // a leading zero octet, as in the INTEGER
    } else {
      public_key_cryptography::ecc::public_key key;
      EXPECT_TRUE(public_key_cryptography::ecc::load_public_key_info(key, tbs.subject_public_key_info));
    }

    const x509::extensions& ext = tbs.extensions;
    EXPECT_TRUE(ext.subject_key_identifier.has_value());
    EXPECT_EQ(ext.key_usage.has_value() ? ext.key_usage->bits : 0u, c.key_usage);
    EXPECT_EQ(ext.subject_alt_name.has_value() ? ext.subject_alt_name->names.size() : 0, c.alt_names);
    EXPECT_EQ(ext.basic_constraints.has_value() && ext.basic_constraints->ca, c.ca);
    EXPECT_EQ(ext.name_constraints.has_value(), c.constrained);
    EXPECT_FALSE(x509::has_unsupported_critical_extensions(cert) && !c.constrained);
  }
}

// The fields openssl cannot be asked for one by one, read from one
// certificate: alternative names by type, name constraints, path length.
TEST_F(X509WithOpenssl, ExtensionFieldsHoldWhatWasAsked) {
  ASSERT_EQ(openssl("req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout key.pem "
                    "-outform DER -out cert.der -days 1 -subj /CN=fields "
                    "-addext 'subjectAltName=DNS:example.test,IP:192.0.2.7,IP:2001:db8::1' "
                    "-addext 'basicConstraints=critical,CA:TRUE,pathlen:3' "
                    "-addext 'nameConstraints=permitted;DNS:.example.test,excluded;IP:192.168.0.0/255.255.0.0'")
                .exit_code,
            0);
  const der bytes = file("cert.der");
  x509::certificate cert;
  ASSERT_TRUE(cert.parse_element(input_of(bytes)));
  const x509::extensions& ext = cert.tbs_certificate.extensions;
  ASSERT_TRUE(ext.subject_alt_name.has_value());
  const array<x509::general_name>& names = ext.subject_alt_name->names;
  ASSERT_EQ(names.size(), 3);
  EXPECT_EQ(names[0].type, x509::general_name::dns_name);
  EXPECT_EQ(hex_of(names[0].value.ref()), hex_of(testing_support::bytes_of(std::string_view("example.test"))));
  EXPECT_EQ(names[1].type, x509::general_name::ip_address);
  EXPECT_EQ(hex_of(names[1].value.ref()), "C0000207");
  EXPECT_EQ(hex_of(names[2].value.ref()), "20010DB8000000000000000000000001");
  ASSERT_TRUE(ext.basic_constraints.has_value());
  EXPECT_TRUE(ext.basic_constraints->is_critical);
  EXPECT_EQ(ext.basic_constraints->path_size_constraint, 3u);
  ASSERT_TRUE(ext.name_constraints.has_value());
  ASSERT_EQ(ext.name_constraints->permitted_subtrees.size(), 1);
  ASSERT_EQ(ext.name_constraints->excluded_subtrees.size(), 1);
  EXPECT_EQ(hex_of(ext.name_constraints->excluded_subtrees[0].base.value.ref()), "C0A80000FFFF0000");
  EXPECT_EQ(ext.name_constraints->excluded_subtrees[0].maximum, x509::absent_number);
}

// ---------------------------------------------------------------------------
// Hand-made certificates: one field changed at a time

struct mutation {
  const char* label;
  der bytes;
};

std::vector<mutation> refused_mutations() {
  const der good = certificate_of(tbs(tbs_fields()));
  std::vector<mutation> cases;
  der truncated = good;
  truncated.pop_back();
  cases.push_back({"truncated by one byte", truncated});
  der indefinite = good;
  indefinite[1] = 0x80;  // the outer length made indefinite
  cases.push_back({"indefinite length", indefinite});
  cases.push_back({"trailing byte after the certificate", good + der{0x00}});
  cases.push_back({"byte after the signature", seq(tbs(tbs_fields()) + seq(der_hex("06082A8648CE3D040302")) +
                                                    tlv(0x03, der_hex("00ABCD")) + der{0x05, 0x00})});
  cases.push_back({"signature padding count 8", certificate_of(tbs(tbs_fields()), tlv(0x03, der_hex("08ABCD")))});
  cases.push_back({"signature without data", certificate_of(tbs(tbs_fields()), tlv(0x03, der_hex("00")))});
  tbs_fields f;
  f.version = tlv(0xA0, der_hex("02050000000002"));
  cases.push_back({"5-byte version", certificate_of(tbs(f))});
  f = tbs_fields();
  f.version = tlv(0xA0, der_hex("02010205"));
  cases.push_back({"byte after the version INTEGER", certificate_of(tbs(f))});
  f = tbs_fields();
  f.after_key = extensions_of(der());
  cases.push_back({"empty extension list", certificate_of(tbs(f))});
  f.after_key = tlv(0xA3, seq(extension(der_hex("0603551D13"), false, seq(der()))) + der{0x05, 0x00});
  cases.push_back({"bytes after the extension SEQUENCE inside [3]", certificate_of(tbs(f))});
  f.after_key = extensions_of(seq(der_hex("0603551D13") + der_hex("0101FF")));
  cases.push_back({"extension without value", certificate_of(tbs(f))});
  f.after_key = extensions_of(seq(der_hex("0603551D13") + tlv(0x04, der_hex("3000")) + der_hex("0500")));
  cases.push_back({"bytes after an extension value", certificate_of(tbs(f))});
  f = tbs_fields();
  f.validity = seq(tlv(0x17, text("250101000000Z")) + tlv(0x17, text("350101000000Z")) +
                   tlv(0x17, text("350101000000Z")));
  cases.push_back({"validity with a third time", certificate_of(tbs(f))});
  f.validity = seq(tlv(0x17, text("250101000000Z")));
  cases.push_back({"validity with one time", certificate_of(tbs(f))});
  f = tbs_fields();
  f.subject = name_of(rdn(der()));
  cases.push_back({"empty RDN", certificate_of(tbs(f))});
  f.subject = name_of(rdn(attribute(der_hex("0403550403"), printable("x"))));
  cases.push_back({"attribute type that is not an OID", certificate_of(tbs(f))});
  f = tbs_fields();
  f.key = seq(seq(der_hex("06072A8648CE3D0201")) + tlv(0x03, der_hex("0004")) + der_hex("0500"));
  cases.push_back({"bytes after the public key", certificate_of(tbs(f))});
  f = tbs_fields();
  f.serial = der_hex("0401");
  cases.push_back({"serial that is not an INTEGER", certificate_of(tbs(f))});
  f = tbs_fields();
  der inner_length_past_end = tbs(f);
  inner_length_past_end[inner_length_past_end.size() - 7] = 0x7F;  // the key BIT STRING claims more than its SEQUENCE
  cases.push_back({"inner length past its container", certificate_of(inner_length_past_end)});
  return cases;
}

// A refused certificate leaves the target exactly as it was and names the
// first violation.
TEST(X509Certificate, MutationsAreRefusedWhole) {
  const der good = certificate_of(tbs(tbs_fields()));
  for (const mutation& m : refused_mutations()) {
    SCOPED_TRACE(m.label);
    x509::certificate cert;
    ASSERT_TRUE(cert.parse_element(input_of(good)));
    string_const_ref reason;
    EXPECT_FALSE(cert.parse_element(input_of(m.bytes), &reason));
    EXPECT_FALSE(reason.empty());
    EXPECT_EQ(written(cert), good);
    EXPECT_EQ(cert.tbs_certificate.serial_number.size(), 1);
  }
}

TEST(X509Certificate, VersionOneHasNoUniqueIdentifiersOrExtensions) {
  tbs_fields f;
  f.version.clear();
  f.after_key = tlv(0x81, der_hex("00AA")) + extensions_of(extension(der_hex("0603551D13"), true, seq(der_hex("0101FF"))));
  x509::certificate cert;
  ASSERT_TRUE(cert.parse_element(input_of(certificate_of(tbs(f)))));
  EXPECT_EQ(cert.tbs_certificate.version, 0u);
  EXPECT_TRUE(cert.tbs_certificate.issuer_unique_identifier.bytes.empty());
  EXPECT_FALSE(cert.tbs_certificate.extensions.any());
  // The blob keeps the bytes the TBS parse ignored.
  EXPECT_EQ(vector_of(cert.tbs_certificate_blob.ref()), tbs(f));
}

TEST(X509Certificate, UniqueIdentifiersAndSerialAsReceived) {
  tbs_fields f;
  f.serial = tlv(0x02, der_hex("00") + der(19, 0x9A));
  f.after_key = tlv(0x81, der_hex("03F0")) + tlv(0x82, der_hex("00BEEF"));
  x509::certificate cert;
  ASSERT_TRUE(cert.parse_element(input_of(certificate_of(tbs(f)))));
  EXPECT_EQ(cert.tbs_certificate.serial_number.size(), 20);
  EXPECT_EQ(cert.tbs_certificate.serial_number[0], 0x00);
  EXPECT_EQ(cert.tbs_certificate.issuer_unique_identifier.unused_bits, 3u);
  EXPECT_EQ(hex_of(cert.tbs_certificate.subject_unique_identifier.bytes.ref()), "BEEF");
}

struct time_case {
  u8 tag;
  const char* text;
  bool valid;
  u16 year;
};
constexpr time_case kTimes[] = {
    {0x17, "491231235959Z", true, 2049},       {0x17, "500101000000Z", true, 1950},
    {0x18, "20250101000000Z", true, 2025},     {0x18, "99991231235959Z", true, 9999},
    {0x17, "0001010000Z", false, 0},           {0x17, "000101000000+0100", false, 0},
    {0x18, "20250101000000.5Z", false, 0},     {0x17, "5001010000a0Z", false, 0},
    {0x18, "250101000000Z", false, 0},         {0x04, "500101000000Z", false, 0},
};

TEST(X509Certificate, TimesAreUtcOrGeneralizedWithoutFractionsOrOffsets) {
  for (const time_case& c : kTimes) {
    SCOPED_TRACE(c.text);
    const der element = tlv(c.tag, text(c.text));
    asn1::input in = input_of(element);
    time::parts parsed;
    ASSERT_EQ(x509::parse_time(in, parsed), c.valid);
    if (!c.valid) continue;
    EXPECT_TRUE(in.empty());
    EXPECT_EQ(parsed.year, c.year);
    EXPECT_EQ(parsed.millisecond, 0);
  }
}

TEST(X509Validity, ContainsNeedsValidDatesAndIncludesBothBounds) {
  x509::validity v{time::parts(2025, 1, 1), time::parts(2100, 12, 31, 23, 59, 59)};
  EXPECT_TRUE(v.contains(time::parts(2025, 1, 1)));
  EXPECT_TRUE(v.contains(time::parts(2100, 12, 31, 23, 59, 59)));
  EXPECT_FALSE(v.contains(time::parts(2101, 1, 1)));
  EXPECT_FALSE(v.contains(time::parts(2024, 12, 31, 23, 59, 59)));
  EXPECT_FALSE(v.contains(time::parts(2100, 2, 29)));  // 2100 is no leap year
  EXPECT_TRUE(v.contains(time::parts(2096, 2, 29)));
  x509::validity odd{time::parts(2025, 13, 1), time::parts(2030, 1, 1)};
  EXPECT_FALSE(odd.contains(time::parts(2026, 1, 1)));
}

// Keeping only the last of two values of one type would let two different
// names compare equal: such a name is refused.
TEST(X509Name, RepeatedAttributeInOneRdnIsRefused) {
  tbs_fields f;
  f.subject = name_of(rdn(attribute(common_name_oid(), printable("first")) +
                          attribute(common_name_oid(), printable("second"))));
  x509::certificate cert;
  string_const_ref reason;
  EXPECT_FALSE(cert.parse_element(input_of(certificate_of(tbs(f))), &reason));
  EXPECT_EQ(testing_support::std_text(reason), "name: an attribute type repeats within one RDN");
}

TEST(X509Name, AttributesSortedAndEqualityExact) {
  tbs_fields f;
  // O (2.5.4.10) before CN (2.5.4.3) on the wire: kept sorted by type.
  f.subject = name_of(rdn(attribute(der_hex("060355040A"), printable("Org")) + attribute(common_name_oid(), utf8_string("A"))));
  f.issuer = name_of(der());
  x509::certificate cert;
  ASSERT_TRUE(cert.parse_element(input_of(certificate_of(tbs(f)))));
  const x509::name& subject = cert.tbs_certificate.subject;
  ASSERT_EQ(subject.rdns.size(), 1);
  ASSERT_EQ(subject.rdns[0].attributes.size(), 2);
  EXPECT_EQ(subject.rdns[0].attributes[0].type[3], 3u);
  EXPECT_EQ(subject.rdns[0].attributes[1].type[3], 10u);

  // Exact: the same text as PrintableString and UTF8String differs; the
  // empty name equals only the empty name.
  x509::certificate other;
  f.subject = name_of(rdn(attribute(der_hex("060355040A"), printable("Org")) + attribute(common_name_oid(), printable("A"))));
  ASSERT_TRUE(other.parse_element(input_of(certificate_of(tbs(f)))));
  EXPECT_FALSE(subject == other.tbs_certificate.subject);
  EXPECT_TRUE(cert.tbs_certificate.issuer == other.tbs_certificate.issuer);
  EXPECT_FALSE(cert.tbs_certificate.issuer == subject);
  EXPECT_TRUE(subject == subject);

  // Written in type order, as one SET.
  array<u8> out;
  subject.write(out);
  EXPECT_EQ(vector_of(out.ref()),
            name_of(rdn(attribute(common_name_oid(), utf8_string("A")) + attribute(der_hex("060355040A"), printable("Org")))));
}

struct directory_case {
  u32 tag;
  const char* content_hex;
  bool decodes;
  const char* text;
};
constexpr directory_case kDirectoryStrings[] = {
    {12, "C3A9636F6C65", true, "\xC3\xA9" "cole"},
    {30, "00E90063", true, "\xC3\xA9" "c"},
    {28, "000000E900000063", true, "\xC3\xA9" "c"},
    {19, "4578616D706C65204341", true, "Example CA"},
    {19, "612A62", false, ""},   // '*' is not printable
    {30, "D800", false, ""},     // a lone surrogate
    {22, "6162", false, ""},     // IA5String is no DirectoryString
    {20, "6162", false, ""},     // nor TeletexString
};

TEST(X509Certificate, DirectoryStringsDecodeOrFail) {
  for (const directory_case& c : kDirectoryStrings) {
    SCOPED_TRACE(c.content_hex);
    const der content = der_hex(c.content_hex);
    string out("x");
    EXPECT_EQ(x509::decode_directory_string(c.tag, input_of(content), out), c.decodes);
    EXPECT_EQ(testing_support::std_text(out.ref()), std::string("x") + c.text);
  }
}

// ---------------------------------------------------------------------------
// Writing records anew

TEST(X509Writer, WritesTheFieldsInDerForm) {
  x509::tbs_certificate record;
  const u8 serial[] = {0x80};
  record.serial_number.assign(serial);
  record.validity.not_before = time::parts(2031, 4, 30, 12, 0, 0, 123);
  record.validity.not_after = time::parts(1999, 1, 2, 3, 4, 5);
  record.extensions.key_usage.emplace().bits = x509::key_usage::digital_signature;
  array<u8> out;
  record.write(out);
  const std::string written_hex = hex_of(out.ref());
  EXPECT_EQ(written_hex.substr(0, 10), "A003020100");  // version 0 written explicitly
  EXPECT_EQ(written_hex.substr(10, 8), "02020080");    // the serial as an unsigned magnitude
  EXPECT_NE(written_hex.find("180F" + hex_of(testing_support::bytes_of(std::string_view("20310430120000Z")))),
            std::string::npos);
  EXPECT_NE(written_hex.find("180F" + hex_of(testing_support::bytes_of(std::string_view("19990102030405Z")))),
            std::string::npos);
  // Extensions are written whatever the version: [3] { SEQUENCE { keyUsage } }.
  EXPECT_EQ(written_hex.substr(written_hex.size() - 36), "A310300E300C0603551D0F04050303078000");

  const struct {
    const char* serial;
    const char* element;
  } serials[] = {{"0080", "02020080"}, {"80", "02020080"}, {"", "020100"}, {"000001", "020101"}, {"7F", "02017F"}};
  for (const auto& s : serials) {
    SCOPED_TRACE(s.serial);
    x509::tbs_certificate r;
    r.serial_number.assign(testing_support::bytes_of(der_hex(s.serial)));
    array<u8> o;
    r.write(o);
    EXPECT_EQ(hex_of(o.ref()).substr(10, std::string(s.element).size()), s.element);
  }
}

// A record written anew reads back to the same record, and the whole
// certificate built around it writes back unchanged.
TEST(X509Writer, RecordWrittenAnewReadsBack) {
  tbs_fields f;
  f.after_key = extensions_of(extension(der_hex("0603551D11"), false, seq(tlv(0x82, text("a.test")) + tlv(0x87, der_hex("7F000001")))) +
                              extension(der_hex("0603551D13"), true, seq(der_hex("0101FF020100"))) +
                              extension(der_hex("0603551D20"), false, seq(seq(der_hex("0603551D2000")))));
  x509::certificate original;
  ASSERT_TRUE(original.parse_element(input_of(certificate_of(tbs(f)))));

  array<u8> content;
  original.tbs_certificate.write(content);
  x509::tbs_certificate again;
  ASSERT_TRUE(again.parse(content.ref()));
  array<u8> content_again;
  again.write(content_again);
  EXPECT_EQ(hex_of(content_again.ref()), hex_of(content.ref()));
  EXPECT_EQ(again.validity.not_before.year, 2025);
  ASSERT_TRUE(again.extensions.subject_alt_name.has_value());
  EXPECT_EQ(again.extensions.subject_alt_name->names.size(), 2);
  EXPECT_EQ(again.extensions.basic_constraints->path_size_constraint, 0u);
  EXPECT_EQ(again.extensions.other.size(), 1);

  // The self-signed path: blob = SEQUENCE { content }, then the signature.
  x509::certificate issued;
  issued.tbs_certificate = std::move(again);
  array<u8> blob;
  asn1::write_element(blob, asn1::tag_sequence, content.ref());
  issued.tbs_certificate_blob.assign(blob.ref());
  issued.signature_algorithm = original.signature_algorithm;
  issued.signature.bytes.assign(testing_support::bytes_of(der_hex("ABCD")));
  const der issued_der = written(issued);
  x509::certificate reread;
  ASSERT_TRUE(reread.parse_element(input_of(issued_der)));
  EXPECT_EQ(written(reread), issued_der);
}

// The readers take one to four octets; a number from 2^31 on (a negative
// INTEGER on the wire) is written back as the four octets it was read from,
// not with the fifth, zero octet DER would add and the readers refuse.
TEST(X509Writer, LargeNumbersWriteBackAsTheyWereRead) {
  tbs_fields f;
  f.version = tlv(0xA0, der_hex("0204FF810102"));
  const der element = tbs(f);
  asn1::input content;
  ASSERT_TRUE(asn1::read_contents(asn1::tag_sequence, input_of(element), content, nullptr));
  x509::tbs_certificate record;
  ASSERT_TRUE(record.parse(content));
  EXPECT_EQ(record.version, 0xFF810102u);
  record.extensions.policy_constraints.emplace().require_explicit_policy = 0x80000000u;
  array<u8> out;
  record.write(out);
  EXPECT_EQ(upper_hex(out.ref()).substr(0, 12), "A0060204FF81");
  x509::tbs_certificate again;
  ASSERT_TRUE(again.parse(out.ref()));
  EXPECT_EQ(again.version, 0xFF810102u);
  ASSERT_TRUE(again.extensions.policy_constraints.has_value());
  EXPECT_EQ(again.extensions.policy_constraints->require_explicit_policy, 0x80000000u);
}

TEST(X509Certificate, SwapExchangesEverything) {
  tbs_fields f;
  x509::certificate a;
  ASSERT_TRUE(a.parse_element(input_of(certificate_of(tbs(f)))));
  f.serial = der_hex("020107");
  const der second = certificate_of(tbs(f));
  x509::certificate b;
  ASSERT_TRUE(b.parse_element(input_of(second)));
  a.swap(b);
  EXPECT_EQ(written(a), second);
  EXPECT_EQ(b.tbs_certificate.serial_number[0], 1);
}

}  // namespace
}  // namespace orv
