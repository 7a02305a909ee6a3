// orv_x509_test_support.h: what the certificate tests share: a small DER
// builder for hand-made certificates (each test changes one field of a
// valid one), and certificates made by openssl in a temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "orv_test_files.h"
#include "orv_test_support.h"
#include "orv_x509_certificate.h"

namespace orv::x509_testing {

using der = std::vector<u8>;

inline der operator+(der a, const der& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One element of identifier `tag` around `content`, DER length.
inline der tlv(u8 tag, const der& content) {
  der out = {tag};
  const std::size_t n = content.size();
  if (n < 128) {
    out.push_back(static_cast<u8>(n));
  } else if (n < 256) {
    out.insert(out.end(), {0x81, static_cast<u8>(n)});
  } else {
    out.insert(out.end(), {0x82, static_cast<u8>(n >> 8), static_cast<u8>(n)});
  }
  return out + content;
}
inline der seq(const der& content) {
  return tlv(0x30, content);
}
inline der der_hex(std::string_view text) {
  return testing_support::from_hex(text);
}
// Upper-case hex, as the XML description writes bytes.
inline std::string upper_hex(array_const_ref<u8> bytes) {
  std::string out = testing_support::to_hex(bytes);
  for (char& c : out) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}
inline der text(std::string_view characters) {
  return der(characters.begin(), characters.end());
}

// Attribute values and names.
inline der printable(std::string_view characters) {
  return tlv(0x13, text(characters));
}
inline der utf8_string(std::string_view characters) {
  return tlv(0x0C, text(characters));
}
inline der attribute(const der& type_oid, const der& value) {
  return seq(type_oid + value);
}
inline const der& common_name_oid() {
  static const der oid = der_hex("0603550403");
  return oid;
}
inline der rdn(const der& attributes) {
  return tlv(0x31, attributes);
}
inline der name_of(const der& rdns) {
  return seq(rdns);
}
inline der common_name(std::string_view characters) {
  return name_of(rdn(attribute(common_name_oid(), printable(characters))));
}

// The fields of a version 3 TBSCertificate, each a whole element (empty to
// leave it out); tbs() joins them.
struct tbs_fields {
  der version = tlv(0xA0, der_hex("020102"));
  der serial = der_hex("020101");
  der algorithm = seq(der_hex("06082A8648CE3D040302"));  // ecdsa-with-SHA256
  der issuer = common_name("Test CA");
  der validity = seq(tlv(0x17, text("250101000000Z")) + tlv(0x17, text("350101000000Z")));
  der subject = common_name("Test Leaf");
  // id-ecPublicKey on prime256v1 with a stand-in point (structure only).
  der key = seq(seq(der_hex("06072A8648CE3D0201") + der_hex("06082A8648CE3D030107")) + tlv(0x03, der_hex("000401020304")));
  der after_key;  // unique identifiers and extensions
};
inline der tbs(const tbs_fields& f) {
  return seq(f.version + f.serial + f.algorithm + f.issuer + f.validity + f.subject + f.key + f.after_key);
}
// A whole Certificate around a TBSCertificate element.
inline der certificate_of(const der& tbs_element, const der& signature = tlv(0x03, der_hex("00ABCD"))) {
  return seq(tbs_element + seq(der_hex("06082A8648CE3D040302")) + signature);
}
// The [3] element of a list of Extension elements.
inline der extensions_of(const der& list) {
  return tlv(0xA3, seq(list));
}
inline der extension(const der& oid, bool critical, const der& value) {
  return seq(oid + (critical ? der_hex("0101FF") : der()) + tlv(0x04, value));
}

inline asn1::input input_of(const der& bytes) {
  return asn1::input(bytes.data(), static_cast<i32>(bytes.size()));
}
inline der written(const public_key_cryptography::x509::certificate& c) {
  array<u8> out;
  c.write(out);
  return testing_support::vector_of(out.ref());
}

// Runs openssl in a temporary folder; skips (fails under CI) without it.
class openssl_folder : public testing::Test {
 protected:
  void SetUp() override { ORV_REQUIRE_TOOL("openssl"); }

  testing_support::command_result openssl(const std::string& arguments) {
    return testing_support::run_command("cd " + testing_support::shell_quote(folder_.path()) + " && openssl " +
                                        arguments + " 2>&1");
  }
  std::string path(const std::string& name) const { return folder_.at(name); }
  der file(const std::string& name) const {
    const std::string content = testing_support::file_content(folder_.at(name));
    return der(content.begin(), content.end());
  }

  testing_support::temp_folder folder_;
};

}  // namespace orv::x509_testing
