#include "orv_pem.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "orv_base64.h"
#include "orv_message_loop.h"
#include "orv_test_incidents.h"
#include "orv_x509_test_support.h"

namespace orv {
namespace {

namespace pem = public_key_cryptography::pem;
namespace x509 = public_key_cryptography::x509;
using namespace x509_testing;
using testing_support::std_text;

pem::binary_data decoded(const std::string& text) {
  return pem::decode(testing_support::view_of(text));
}

std::string data_of(const pem::item& found) {
  return std::string(found.data.begin(), found.data.end());
}

// "hello" in base64, and a second body.
constexpr const char* kHello = "aGVsbG8=";
constexpr const char* kWorld = "d29ybGQ=";

struct pem_case {
  const char* label;
  std::string text;
  std::vector<std::pair<std::string, std::string>> items;  // label, data
};

// The lenient reader: markers anywhere, case-insensitive markers and
// labels, white space around labels and inside bodies; mismatched or empty
// blocks skipped, a missing END stops the scan.
TEST(Pem, DecodeTable) {
  const std::string hello = kHello;
  const std::string world = kWorld;
  const pem_case cases[] = {
      {"lower-case BEGIN, mixed-case END label",
       "-----begin certificate-----\n" + hello + "\n-----END Certificate-----\n",
       {{"certificate", "hello"}}},
      {"blanks around the label", "-----BEGIN  CERTIFICATE -----\n" + hello + "\n-----END CERTIFICATE-----",
       {{"CERTIFICATE", "hello"}}},
      {"mismatched END label skipped, next block read",
       "-----BEGIN CERTIFICATE-----\n" + hello + "\n-----END PRIVATE KEY-----\n-----BEGIN X-----\n" + world +
           "\n-----END X-----\n",
       {{"X", "world"}}},
      {"last block without END",
       "-----BEGIN A-----\n" + hello + "\n-----END A-----\n-----BEGIN B-----\n" + world + "\n",
       {{"A", "hello"}}},
      {"BEGIN without closing dashes", "-----BEGIN A\n" + hello, {}},
      {"text between blocks (attribute lines of key tools)",
       "Bag Attributes\n    friendlyName: x\nsubject=/CN=x\n-----BEGIN A-----\n" + hello +
           "\n-----END A-----\nissuer=/CN=y\n-----BEGIN B-----\n" + world + "\n-----END B-----\n",
       {{"A", "hello"}, {"B", "world"}}},
      {"empty body gives no item", "-----BEGIN A-----\n\n-----END A-----", {}},
      {"body with blanks and tabs", "-----BEGIN A-----\r\n aGVs\tbG8=\r\n-----END A-----", {{"A", "hello"}}},
  };
  for (const pem_case& c : cases) {
    SCOPED_TRACE(c.label);
    const pem::binary_data result = decoded(c.text);
    ASSERT_EQ(result.items.size(), static_cast<i32>(c.items.size()));
    for (i32 i = 0; i < result.items.size(); ++i) {
      EXPECT_EQ(std_text(result.items[i].label.ref()), c.items[i].first);
      EXPECT_EQ(data_of(result.items[i]), c.items[i].second);
    }
  }
}

TEST(Pem, BodiesWrappedAtAnyWidthDecodeAlike) {
  std::vector<u8> bytes(300);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<u8>(i * 7);
  for (const i32 width : {64, 70, 76}) {
    SCOPED_TRACE(width);
    string body;
    base64::encode_append_wrapped(body, testing_support::bytes_of(bytes), width, "\n");
    const pem::binary_data result = decoded("-----BEGIN CERTIFICATE-----\n" + std_text(body.ref()) +
                                            "\n-----END CERTIFICATE-----\n");
    ASSERT_EQ(result.items.size(), 1);
    EXPECT_EQ(testing_support::vector_of(result.items[0].data.ref()), bytes);
  }
}

// An encrypted legacy key's header lines are not base64: the block used to
// decode to garbage bytes; now it yields no item and a Debug note.
TEST(Pem, EncryptedLegacyBlockYieldsNoItem) {
  message_loop loop;
  testing_support::incident_log log;
  const pem::binary_data result = decoded(
      "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,0011223344556677\n\n" +
      std::string(kHello) + "\n-----END RSA PRIVATE KEY-----\n-----BEGIN CERTIFICATE-----\n" + kWorld +
      "\n-----END CERTIFICATE-----\n-----BEGIN NOISE-----\nnot base64 at all!\n-----END NOISE-----\n");
  ASSERT_EQ(result.items.size(), 1);
  EXPECT_EQ(std_text(result.items[0].label.ref()), "CERTIFICATE");
  log.deliver();
  const auto notes = log.with_message("not plain base64");
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0]->severity, incident::debug_severity);
  EXPECT_EQ(testing_support::incident_log::attribute(*notes[0], "Label"), "RSA PRIVATE KEY");
}

TEST(Pem, EncodesCertificatesInSeventyCharacterLines) {
  string one;
  const u8 single[] = {0x30};
  pem::encode_certificate(one, single, "\r\n");
  EXPECT_EQ(std_text(one.ref()), "-----BEGIN CERTIFICATE-----\r\nMA==\r\n-----END CERTIFICATE-----");

  std::vector<u8> bytes(53, 0xAB);
  string two;
  pem::encode_certificate(two, testing_support::bytes_of(bytes), "\n");
  const std::string text = std_text(two.ref());
  const std::size_t first = text.find('\n') + 1;
  const std::size_t second = text.find('\n', first) + 1;
  EXPECT_EQ(second - first, 71u);
  EXPECT_EQ(text.find('\n', second) - second, 2u);

  array<buffer<u8>> list;
  list.emplace_back(array_const_ref<u8>(single));
  list.emplace_back();
  list.emplace_back(array_const_ref<u8>(single));
  string several("before:");
  pem::encode_certificates(several, list.ref(), "\n");
  EXPECT_EQ(std_text(several.ref()),
            "before:-----BEGIN CERTIFICATE-----\nMA==\n-----END CERTIFICATE-----\n"
            "-----BEGIN CERTIFICATE-----\nMA==\n-----END CERTIFICATE-----");
  EXPECT_EQ(decoded(std_text(several.ref())).items.size(), 2);
}

class PemWithOpenssl : public openssl_folder {};

// openssl reads what we write and we read what it writes.
TEST_F(PemWithOpenssl, CertificatesGoBothWays) {
  ASSERT_EQ(openssl("req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout key.pem "
                    "-out theirs.pem -days 1 -subj /CN=pem")
                .exit_code,
            0);
  ASSERT_EQ(openssl("x509 -in theirs.pem -outform DER -out theirs.der").exit_code, 0);
  const der theirs = file("theirs.der");
  const pem::binary_data read = decoded(testing_support::file_content(path("theirs.pem")));
  ASSERT_EQ(read.items.size(), 1);
  EXPECT_EQ(testing_support::vector_of(read.items[0].data.ref()), theirs);

  string ours;
  pem::encode_certificate(ours, testing_support::bytes_of(theirs), "\n");
  testing_support::put_file(path("ours.pem"), std_text(ours.ref()) + "\n");
  ASSERT_EQ(openssl("x509 -in ours.pem -outform DER -out ours.der").exit_code, 0);
  EXPECT_EQ(file("ours.der"), theirs);
  // The key file decodes as well, with its own label.
  const pem::binary_data key = decoded(testing_support::file_content(path("key.pem")));
  ASSERT_EQ(key.items.size(), 1);
  EXPECT_EQ(std_text(key.items[0].label.ref()), "PRIVATE KEY");
}

// ---------------------------------------------------------------------------
// The system's CA bundle

constexpr const char* kBundle = "/etc/ssl/certs/ca-certificates.crt";

// openssl's text of one certificate, reduced to what is compared: the serial
// as hex digits without leading zeros, the two dates as openssl prints them.
struct openssl_view {
  std::string serial;
  std::string not_before;
  std::string not_after;
  bool ec_key = false;
};

std::string trim_text(std::string text) {
  const std::size_t first = text.find_first_not_of(" \t");
  const std::size_t last = text.find_last_not_of(" \t\r");
  return first == std::string::npos ? "" : text.substr(first, last - first + 1);
}

std::string significant_hex(std::string digits) {
  std::string out;
  for (char c : digits) {
    if (c == ':') continue;
    out.push_back(static_cast<char>(c >= 'a' && c <= 'f' ? c - 'a' + 'A' : c));
  }
  const std::size_t first = out.find_first_not_of('0');
  return first == std::string::npos ? "0" : out.substr(first);
}

std::vector<openssl_view> openssl_views(const std::string& text) {
  std::vector<openssl_view> views;
  std::istringstream lines(text);
  std::string line;
  bool serial_follows = false;
  while (std::getline(lines, line)) {
    const std::string t = trim_text(line);
    if (t == "Certificate:") views.emplace_back();
    if (views.empty()) continue;
    openssl_view& v = views.back();
    if (serial_follows) {
      v.serial = significant_hex(t);
      serial_follows = false;
    } else if (t.rfind("Serial Number:", 0) == 0) {
      const std::size_t paren = t.find("(0x");
      if (paren != std::string::npos) {
        v.serial = significant_hex(t.substr(paren + 3, t.find(')') - paren - 3));
      } else {
        serial_follows = true;
      }
    } else if (t.rfind("Not Before:", 0) == 0) {
      // Usually one line each; some certificates print both on one line.
      const std::string dates = t.substr(11);
      const std::size_t comma = dates.find(", Not After:");
      v.not_before = trim_text(dates.substr(0, comma));
      if (comma != std::string::npos) v.not_after = trim_text(dates.substr(comma + 12));
    } else if (t.rfind("Not After :", 0) == 0) {
      v.not_after = trim_text(t.substr(11));
    } else if (t == "Public Key Algorithm: id-ecPublicKey") {
      v.ec_key = true;
    }
  }
  return views;
}

// As openssl prints ASN.1 times: "May 30 10:48:38 2000 GMT".
std::string openssl_date(const time::parts& p) {
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char text[40];
  std::snprintf(text, sizeof text, "%s %2u %02u:%02u:%02u %u GMT", months[(p.month + 11) % 12], p.day, p.hour,
                p.minute, p.second, p.year);
  return text;
}

// Every certificate of the installed bundle parses, writes back byte for
// byte and agrees with openssl on serial, dates and key type.
TEST_F(PemWithOpenssl, EveryCertificateOfTheSystemBundle) {
  std::ifstream file(kBundle, std::ios::binary);
  ORV_REQUIRE(file.good(), kBundle);
  const std::string bundle((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto printed = openssl(std::string("crl2pkcs7 -nocrl -certfile ") + kBundle +
                               " | openssl pkcs7 -print_certs -noout -text");
  ASSERT_EQ(printed.exit_code, 0);
  const std::vector<openssl_view> views = openssl_views(printed.output);

  const pem::binary_data items = decoded(bundle);
  ASSERT_GT(items.items.size(), 100);
  ASSERT_EQ(static_cast<std::size_t>(items.items.size()), views.size());
  i32 ec_keys = 0;
  for (i32 i = 0; i < items.items.size(); ++i) {
    SCOPED_TRACE(i);
    const pem::item& entry = items.items[i];
    EXPECT_EQ(std_text(entry.label.ref()), "CERTIFICATE");
    x509::certificate cert;
    string_const_ref reason;
    ASSERT_TRUE(cert.parse_element(entry.data.ref(), &reason)) << std_text(reason);
    array<u8> out;
    cert.write(out);
    EXPECT_EQ(testing_support::vector_of(out.ref()), testing_support::vector_of(entry.data.ref()));

    const openssl_view& v = views[static_cast<std::size_t>(i)];
    EXPECT_EQ(significant_hex(upper_hex(cert.tbs_certificate.serial_number.ref())), v.serial);
    EXPECT_EQ(openssl_date(cert.tbs_certificate.validity.not_before), v.not_before);
    EXPECT_EQ(openssl_date(cert.tbs_certificate.validity.not_after), v.not_after);
    const bool ec = cert.tbs_certificate.subject_public_key_info.algorithm.algorithm.size() == 6 &&
                    cert.tbs_certificate.subject_public_key_info.algorithm.algorithm[1] == 2 &&
                    cert.tbs_certificate.subject_public_key_info.algorithm.algorithm[3] == 10045;
    EXPECT_EQ(ec, v.ec_key);
    ec_keys += ec ? 1 : 0;
  }
  EXPECT_GT(ec_keys, 0);
}

}  // namespace
}  // namespace orv
