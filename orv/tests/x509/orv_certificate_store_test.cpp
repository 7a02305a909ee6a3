// Certificate stores: one record per certificate (by the SHA-256 of its
// DER) shared by reference count, and chain completion.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orv_certificate_store.h"
#include "orv_pem.h"
#include "orv_test_support.h"

namespace orv {
namespace {

namespace pkc = public_key_cryptography;
using testing_support::bytes_of;

std::vector<u8> store_test_der(const std::string& name) {
  const std::string text = testing_support::read_test_data("x509-trust/" + name);
  const pkc::pem::binary_data items = pkc::pem::decode(testing_support::view_of(text));
  return items.items.empty() ? std::vector<u8>() : testing_support::vector_of(items.items[0].data);
}

TEST(CertificateStore, HoldsEachCertificateOnceAcrossStores) {
  pkc::certificate_store store;
  auto& trusted = store.get_or_create_store("Trusted Certificates");
  auto& servers = store.get_or_create_store("Trusted TLS Server Certificates");
  const std::vector<u8> root = store_test_der("root.pem");
  i32 first = -1;
  i32 second = -1;
  ASSERT_TRUE(trusted.add_der(bytes_of(root), &first));
  ASSERT_TRUE(trusted.add_der(bytes_of(root), &second));
  EXPECT_EQ(first, second);
  EXPECT_EQ(trusted.size(), 1);
  ASSERT_TRUE(servers.add_der(bytes_of(root)));
  EXPECT_EQ(store.record_count(), 1);
  const pkc::certificate_record* record = store.find(pkc::certificate_key::of(bytes_of(root)));
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->count, 2u);
  // Clearing one store keeps the certificate for the other.
  trusted.clear();
  EXPECT_EQ(store.record_count(), 1);
  EXPECT_EQ(record->count, 1u);
  servers.clear();
  EXPECT_EQ(store.record_count(), 0);
  // Bytes that are not one certificate change nothing.
  std::vector<u8> trailing = root;
  trailing.push_back(0);
  EXPECT_FALSE(trusted.add_der(bytes_of(trailing)));
  EXPECT_EQ(trusted.size(), 0);
}

TEST(CertificateStore, SameKeyIdentifierIsNotTheSameCertificate) {
  // A certificate that copies the trusted root's subject key identifier
  // (and name) is a second entry, and the trust check by DER tells them
  // apart.
  pkc::certificate_store store;
  auto& trusted = store.get_or_create_store("Trusted Certificates");
  const std::vector<u8> root = store_test_der("root.pem");
  const std::vector<u8> spoof = store_test_der("spoof.pem");
  i32 root_index = -1;
  i32 spoof_index = -1;
  ASSERT_TRUE(trusted.add_der(bytes_of(root), &root_index));
  ASSERT_TRUE(store.get_or_create_store("Other").add_der(bytes_of(spoof), &spoof_index));
  EXPECT_EQ(store.record_count(), 2);
  EXPECT_TRUE(trusted.contains(pkc::certificate_key::of(bytes_of(root))));
  EXPECT_FALSE(trusted.contains(pkc::certificate_key::of(bytes_of(spoof))));
}

TEST(CertificateStore, NamesKindsAndFindsOnlyMadeStores) {
  EXPECT_STREQ(pkc::certificate_store::kind_name(0), "Trusted Certificates");
  EXPECT_STREQ(pkc::certificate_store::kind_name(1), "Trusted TLS Server Certificates");
  EXPECT_STREQ(pkc::certificate_store::kind_name(2), "TLS Client Certificates");
  EXPECT_STREQ(pkc::certificate_store::kind_name(3), "!!!");
  pkc::certificate_store store;
  EXPECT_EQ(store.find_store(1), nullptr);
  auto& made = store.get_or_create_store("Trusted TLS Server Certificates");
  EXPECT_EQ(store.find_store(1), &made);
  EXPECT_EQ(&store.get_or_create_store("Trusted TLS Server Certificates"), &made);
}

TEST(CertificateStore, ExtendsChainsAndStopsAtLoops) {
  pkc::certificate_store store;
  auto& all = store.get_or_create_store("Trusted Certificates");
  for (const char* name : {"root.pem", "int.pem", "root2.pem", "cross.pem", "pinned.pem"}) {
    ASSERT_TRUE(all.add_der(bytes_of(store_test_der(name)))) << name;
  }
  const auto extended = [&](const char* leaf_name) {
    pkc::x509::certificate leaf;
    EXPECT_TRUE(leaf.parse_element(bytes_of(store_test_der(leaf_name))));
    array<const pkc::x509::certificate*> chain;
    chain.push_back(&leaf);
    store.extend_chain(chain);
    std::vector<std::string> names;
    for (const pkc::x509::certificate* c : chain) {
      string cn;
      for (const pkc::x509::relative_distinguished_name& rdn : c->tbs_certificate.subject.rdns) {
        const buffer<u8>* value = rdn.find(pkc::x509::arcs::common_name);
        asn1::tag t = 0;
        asn1::input contents;
        if (value == nullptr || !asn1::read_element(t, value->ref(), contents, nullptr)) continue;
        EXPECT_TRUE(pkc::x509::decode_directory_string(t & asn1::max_tag_number, contents, cn));
      }
      names.push_back(testing_support::std_text(cn));
    }
    return names;
  };
  // Leaf, intermediate, root; the self-signed root does not repeat.
  EXPECT_EQ(extended("leaf.pem"),
            (std::vector<std::string>{"other.example.com", "Trust Test Intermediate", "Trust Test Root"}));
  // A self-signed leaf finds only itself: nothing is added.
  EXPECT_EQ(extended("pinned.pem"), (std::vector<std::string>{"pinned"}));
}

}  // namespace
}  // namespace orv
