#include "orv_x509_self_signed.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "orv_private_certificate.h"
#include "orv_test_files.h"
#include "orv_test_self_signed.h"
#include "orv_test_support.h"
#include "orv_x509_identifiers.h"

namespace orv::public_key_cryptography::x509 {
namespace {

std::vector<u32> ssc_arcs(const object_identifier& identifier) {
  return std::vector<u32>(identifier.begin(), identifier.end());
}

// value_for inserts once, at the sorted place; set_utf8_string writes the
// shortest DER length.
TEST(X509RecordEditing, ValueForKeepsTheOrderAndUtf8Lengths) {
  relative_distinguished_name rdn;
  buffer<u8>& name = rdn.value_for(arcs::common_name);
  EXPECT_TRUE(name.empty());
  ASSERT_EQ(rdn.attributes.size(), 1);
  set_utf8_string(rdn.value_for(arcs::common_name), "a");
  ASSERT_EQ(rdn.attributes.size(), 1);
  EXPECT_EQ(testing_support::to_hex(rdn.attributes[0].value.ref()), "0c0161");

  set_utf8_string(rdn.value_for(arcs::locality_name), "l");
  set_utf8_string(rdn.value_for(arcs::organization_name), "o");
  static constexpr u32 country_name[] = {2, 5, 4, 6};
  set_utf8_string(rdn.value_for(country_name), "c");
  std::vector<u32> last_arcs;
  for (const attribute& item : rdn.attributes) last_arcs.push_back(item.type[3]);
  EXPECT_EQ(last_arcs, (std::vector<u32>{3, 6, 7, 10}));
  EXPECT_EQ(testing_support::to_hex(rdn.find(arcs::organization_name)->ref()), "0c016f");

  struct Case {
    i32 length;
    const char* header;
  };
  for (const Case& c : {Case{0, "0c00"}, Case{127, "0c7f"}, Case{128, "0c8180"}, Case{200, "0c81c8"},
                        Case{256, "0c820100"}}) {
    const std::string text(static_cast<std::size_t>(c.length), 'x');
    buffer<u8> value;
    set_utf8_string(value, string_const_ref(text.data(), c.length));
    const std::string header(c.header);
    ASSERT_EQ(value.size(), static_cast<i32>(header.size() / 2) + c.length);
    EXPECT_EQ(testing_support::to_hex(value.ref().sub(0, static_cast<i32>(header.size() / 2))), header);
  }
}

TEST(X509RecordEditing, SetPurposeAddsOnceAndRemovesEveryCopy) {
  extended_key_usage usage;
  usage.set_purpose(arcs::server_auth, true).set_purpose(arcs::server_auth, true);
  ASSERT_EQ(usage.purposes.size(), 1);
  usage.set_purpose(arcs::client_auth, true);
  usage.purposes.push_back(object_identifier(usage.purposes[1]));  // clientAuth twice, as a peer may send
  usage.set_purpose(arcs::any_extended_key_usage, true);
  usage.set_purpose(arcs::client_auth, false);
  ASSERT_EQ(usage.purposes.size(), 2);
  EXPECT_EQ(ssc_arcs(usage.purposes[0]), (std::vector<u32>{1, 3, 6, 1, 5, 5, 7, 3, 1}));
  EXPECT_EQ(ssc_arcs(usage.purposes[1]), (std::vector<u32>{2, 5, 29, 37, 0}));
  usage.set_purpose(arcs::client_auth, false);
  EXPECT_EQ(usage.purposes.size(), 2);
}

// A certificate made here reads back through our reader and through
// openssl, verifies as its own anchor, and loads with its key.
TEST(X509SelfSigned, ReadsVerifiesAndLoadsWithItsKey) {
  const testing_support::self_signed_identity made("ssc-endpoint");
  certificate parsed;
  ASSERT_TRUE(parsed.parse_element(made.der.ref()));
  EXPECT_EQ(parsed.tbs_certificate.version, 2u);
  EXPECT_TRUE(parsed.tbs_certificate.issuer == parsed.tbs_certificate.subject);
  EXPECT_EQ(parsed.tbs_certificate.serial_number.size(), 16);
  array<u8> written;
  parsed.write(written);
  EXPECT_EQ(testing_support::to_hex(written.ref()), testing_support::to_hex(made.der.ref()));

  protocol::tls::private_certificate loaded;
  loaded.load(made.items.ref());
  EXPECT_TRUE(loaded.is_valid());
  EXPECT_TRUE(loaded.is_ecdsa());

  ORV_REQUIRE_TOOL("openssl");
  testing_support::temp_folder folder;
  const std::string path = folder.at("self.pem");
  std::ofstream(path) << made.pem;
  const std::string quoted = testing_support::shell_quote(path);
  const auto text = testing_support::run_command("openssl x509 -noout -text -in " + quoted + " 2>&1");
  ASSERT_EQ(text.exit_code, 0) << text.output;
  for (const char* expected : {"Version: 3", "ecdsa-with-SHA256", "CN = ssc-endpoint", "O = orv", "L = loopback",
                               "TLS Web Server Authentication, TLS Web Client Authentication", "prime256v1"}) {
    EXPECT_NE(text.output.find(expected), std::string::npos) << expected << "\n" << text.output;
  }
  const auto verified =
      testing_support::run_command("openssl verify -x509_strict -CAfile " + quoted + " " + quoted + " 2>&1");
  EXPECT_EQ(verified.exit_code, 0) << verified.output;
  EXPECT_NE(verified.output.find(": OK"), std::string::npos) << verified.output;
}

}  // namespace
}  // namespace orv::public_key_cryptography::x509
