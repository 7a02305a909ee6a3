// Chain verification: a PKI made by openssl (tools/gen_trust_pki.sh, kept in
// testdata/x509-trust) verified here and by `openssl verify -x509_strict
// -purpose sslserver -auth_level 1` side by side; host pattern rules; the
// Wycheproof signature files through the certificate signature check.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "orv_certificate_store.h"
#include "orv_pem.h"
#include "orv_system_trust_store.h"
#include "orv_test_incidents.h"
#include "orv_test_json.h"
#include "orv_test_support.h"
#include "orv_x509_verify.h"

namespace orv {
namespace {

namespace pkc = public_key_cryptography;
using testing_support::bytes_of;
using testing_support::from_hex;
using testing_support::view_of;

// 2026-06-01T00:00:00Z: every fixture but the expired and future ones is valid.
constexpr long long verify_pki_time = 1780272000;

std::string verify_pki_path(const std::string& name) {
  return std::string(ORV_TESTDATA_DIR) + "/x509-trust/" + name;
}

std::vector<std::string> verify_words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

// The certificates of PEM files, in order.
std::vector<std::vector<u8>> verify_certificates_of(const std::vector<std::string>& files) {
  std::vector<std::vector<u8>> out;
  for (const std::string& file : files) {
    const std::string text = testing_support::read_test_data("x509-trust/" + file);
    const pkc::pem::binary_data items = pkc::pem::decode(view_of(text));
    for (const pkc::pem::item& item : items.items) out.push_back(testing_support::vector_of(item.data));
  }
  return out;
}

struct verify_case {
  const char* label;
  const char* chain;      // files the server sends, leaf first
  const char* untrusted;  // more certificates the store may complete from
  const char* trust;      // the anchors
  const char* host;       // "" with ip "": no identity check
  const char* ip;
  bool accepted;
  const char* reason;      // ours, for rejections
  const char* divergence;  // why openssl decides otherwise; nullptr: it agrees
};

const verify_case verify_cases[] = {
    {"leaf and intermediate", "leaf.pem int.pem", "", "root.pem", "sip.example.com", "", true, "", nullptr},
    {"names compare without case", "leaf.pem int.pem", "", "root.pem", "SIP.Example.COM", "", true, "", nullptr},
    {"root sent too", "leaf.pem int.pem root.pem", "", "root.pem", "sip.example.com", "", true, "", nullptr},
    {"common name ignored beside a SAN", "leaf.pem int.pem", "", "root.pem", "other.example.com", "", false,
     "The certificate does not match the host", nullptr},
    {"common name without a SAN", "cnleaf.pem int.pem", "", "root.pem", "sip.example.com", "", true, "", nullptr},
    {"common name never matches an IP", "cnleaf.pem int.pem", "", "root.pem", "", "127.0.0.1", false,
     "The certificate does not match the host", nullptr},
    {"wildcard label", "wild.pem int.pem", "", "root.pem", "a.example.com", "", true, "", nullptr},
    {"wildcard spans one label only", "wild.pem int.pem", "", "root.pem", "a.b.example.com", "", false,
     "The certificate does not match the host", nullptr},
    {"wildcard needs a label", "wild.pem int.pem", "", "root.pem", "example.com", "", false,
     "The certificate does not match the host", nullptr},
    {"wildcard over a top-level domain", "wildcom.pem int.pem", "", "root.pem", "example.com", "", false,
     "The certificate does not match the host", nullptr},
    {"partial wildcard", "partial.pem int.pem", "", "root.pem", "sip.example.com", "", false,
     "The certificate does not match the host", "RFC 6125 6.4.3 lets a client refuse partial-label wildcards"},
    {"IP SAN", "ipleaf.pem int.pem", "", "root.pem", "", "127.0.0.1", true, "", nullptr},
    {"DNS SAN holding an IP text", "ipleaf.pem int.pem", "", "root.pem", "", "127.0.0.2", false,
     "The certificate does not match the host", nullptr},
    {"expired leaf", "expired.pem int.pem", "", "root.pem", "sip.example.com", "", false,
     "A certificate is expired (or is not valid yet)", nullptr},
    {"leaf not yet valid", "future.pem int.pem", "", "root.pem", "sip.example.com", "", false,
     "A certificate is expired (or is not valid yet)", nullptr},
    {"path length 0 exceeded", "deep.pem int2.pem int.pem", "", "root.pem", "sip.example.com", "", false,
     "The certificate chain violates chain size constraint", nullptr},
    {"name constraints kept", "ncgood.pem nc.pem", "", "root.pem", "sip.allowed.example", "", true, "", nullptr},
    {"name constraints violated", "ncbad.pem nc.pem", "", "root.pem", "sip.example.com", "", false,
     "A certificate violates the name constraints of an issuer", nullptr},
    {"SHA-1 signature below the anchor", "sha1leaf.pem", "", "root2.pem", "sip.example.com", "", false,
     "A certificate uses an insecure signature algorithm", nullptr},
    {"MD5 signature", "md5leaf.pem", "", "root2.pem", "sip.example.com", "", false,
     "A certificate uses an insecure signature algorithm", nullptr},
    {"cross-signed intermediate sent", "xleaf.pem xint.pem cross.pem", "", "root.pem", "sip.example.com", "", true,
     "", nullptr},
    {"cross certificate from the store", "xleaf.pem xint.pem", "cross.pem", "root.pem", "sip.example.com", "", true,
     "", nullptr},
    // The trusted root is found by the copied key id; its RSA key cannot
    // have made the leaf's ECDSA signature.
    {"CA copying the root's name and key id", "spoofleaf.pem spoof.pem", "", "root.pem", "sip.example.com", "",
     false, "A certificate uses unsupported signature algorithm", nullptr},
    {"leaf copying the root's key id", "skileaf.pem", "", "root.pem", "sip.example.com", "", false,
     "No trusted root certificate was found", nullptr},
    {"intermediate without basic constraints", "nobcleaf.pem nobc.pem", "", "root.pem", "sip.example.com", "", false,
     "An issuer certificate uses unsupported version or is not intended for signing other certificates", nullptr},
    {"client-only extended key usage", "clientleaf.pem int.pem", "", "root.pem", "sip.example.com", "", false,
     "The certificate is not intended for TLS server authentication", nullptr},
    {"key usage without signing", "kuleaf.pem int.pem", "", "root.pem", "sip.example.com", "", false,
     "The certificate is not intended for TLS server authentication", nullptr},
    {"RSA-768 leaf", "smallleaf.pem int.pem", "", "root.pem", "sip.example.com", "", false,
     "A certificate's RSA key is shorter than allowed", nullptr},
    {"intermediate completed from the store", "leaf.pem", "int.pem", "root.pem", "sip.example.com", "", true, "",
     nullptr},
    {"no path to an anchor", "leaf.pem", "", "root.pem", "sip.example.com", "", false,
     "No trusted root certificate was found", nullptr},
    {"wrong intermediate", "leaf.pem nc.pem", "", "root.pem", "sip.example.com", "", false,
     "A certificate issuer name and issuer subject name don't match", nullptr},
    {"pinned leaf", "pinned.pem", "", "pinned.pem", "sip.example.com", "", true, "", nullptr},
    {"pinned leaf expired", "pinnedold.pem", "", "pinnedold.pem", "sip.example.com", "", false,
     "The trusted certificate is expired (or is not valid yet)", nullptr},
    {"RSA-2048 path", "rsaleaf.pem rsaint.pem", "", "root.pem", "sip.example.com", "", true, "", nullptr},
};

bool verify_with_openssl(const verify_case& c) {
  std::string command = "openssl verify -x509_strict -purpose sslserver -auth_level 1 -no-CApath -no-CAstore -attime " +
                        std::to_string(verify_pki_time) + " -CAfile " + testing_support::shell_quote(verify_pki_path(c.trust));
  const std::vector<std::string> chain = verify_words(c.chain);
  std::vector<std::string> untrusted(chain.begin() + 1, chain.end());
  for (const std::string& extra : verify_words(c.untrusted)) untrusted.push_back(extra);
  for (const std::string& file : untrusted) command += " -untrusted " + testing_support::shell_quote(verify_pki_path(file));
  if (*c.host != '\0') command += " -verify_hostname " + testing_support::shell_quote(c.host);
  if (*c.ip != '\0') command += std::string(" -verify_ip ") + c.ip;
  command += " " + testing_support::shell_quote(verify_pki_path(chain[0])) + " 2>&1";
  return testing_support::run_command(command).exit_code == 0;
}

bool verify_with_ours(const verify_case& c, std::string& reason_text) {
  const std::vector<std::vector<u8>> chain = verify_certificates_of(verify_words(c.chain));
  std::vector<array_const_ref<u8>> received;
  for (const std::vector<u8>& der : chain) received.push_back(bytes_of(der));
  pkc::certificate_store store;
  pkc::certificate_store::store& anchors =
      store.get_or_create_store(pkc::certificate_store::kind_name(pkc::certificate_store::trusted_certificates));
  for (const std::vector<u8>& der : verify_certificates_of(verify_words(c.trust))) {
    EXPECT_TRUE(anchors.add_der(bytes_of(der)));
  }
  for (const std::vector<u8>& der : verify_certificates_of(verify_words(c.untrusted))) {
    EXPECT_TRUE(store.get_or_create_store("Untrusted").add_der(bytes_of(der)));
  }
  network::address target;
  if (*c.ip != '\0') target = network::address::parse(c.ip, 0);
  if (*c.host != '\0') target.host_name = string(c.host);
  const pkc::certificate_store::store* anchor_list[] = {nullptr, &anchors};
  pkc::x509::chain_verification request;
  request.target = &target;
  request.check_identity = *c.host != '\0' || *c.ip != '\0';
  request.received = array_const_ref<array_const_ref<u8>>(received.data(), static_cast<i32>(received.size()));
  request.completion = &store;
  request.anchors = array_const_ref<const pkc::certificate_store::store*>(anchor_list, 2);
  request.at = time::parts(time::unix_timestamp64(verify_pki_time));
  string reason;
  const bool accepted = pkc::x509::verify_certificate_chain(request, &reason);
  reason_text = testing_support::std_text(reason);
  return accepted;
}

TEST(X509Verify, AgreesWithOpensslOnThePkiTable) {
  ORV_REQUIRE_TOOL("openssl");
  for (const verify_case& c : verify_cases) {
    SCOPED_TRACE(c.label);
    std::string reason;
    EXPECT_EQ(verify_with_ours(c, reason), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(reason, c.reason);
    }
    const bool openssl_accepted = verify_with_openssl(c);
    if (c.divergence == nullptr) {
      EXPECT_EQ(openssl_accepted, c.accepted) << "openssl decides otherwise";
    } else {
      EXPECT_NE(openssl_accepted, c.accepted) << "the noted divergence is gone: " << c.divergence;
    }
  }
}

TEST(X509Verify, ValidationFailureIsReportedWithItsReason) {
  testing_support::incident_log log;
  const verify_case expired = {"expired", "expired.pem int.pem", "", "root.pem", "sip.example.com", "", false, "",
                               nullptr};
  std::string reason;
  EXPECT_FALSE(verify_with_ours(expired, reason));
  log.deliver();
  const auto reports = log.with_message("Cannot validate certificate chain");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(testing_support::incident_log::attribute(*reports[0], "Reason"), reason);
  EXPECT_EQ(testing_support::incident_log::attribute(*reports[0], "Not Valid After"), "2021-01-01T00:00:00.000Z");
  EXPECT_EQ(testing_support::incident_log::attribute(*reports[0], "Time"), "2026-06-01T00:00:00.000Z");
}

TEST(X509Verify, HostPatterns) {
  struct pattern_case {
    const char* pattern;
    const char* host;
    bool matches;
  };
  const pattern_case cases[] = {
      {"*.example.com", "SIP.Example.COM", true}, {"*.example.com", "example.com", false},
      {"*.example.com", ".example.com", false},  // an empty wildcard label
      {"*.example.com", "a.b.example.com", false}, {"*.example.com", "sip.example.org", false},
      {"s*.example.com", "sip.example.com", false}, {"*s.example.com", "sip.example.com", false},
      {"*.com", "example.com", false},            {"*", "example", false},
      {"sip.example.com", "sip.example.com", true}, {"sip.example.com", "sip.example.co", false},
      {"", "", false},                             {"a.*.example.com", "a.b.example.com", false},
  };
  for (const pattern_case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " / " + c.host);
    EXPECT_EQ(pkc::x509::match_host_pattern(view_of(c.pattern), view_of(c.host)), c.matches);
  }
}

TEST(X509Verify, IpLiteralHostNeverMatchesDnsNames) {
  // A SAN dNSName "127.0.0.2" against the host text 127.0.0.2 (without the
  // address's IP part): refused, names of hosts are not addresses.
  const std::vector<std::vector<u8>> chain = verify_certificates_of({"ipleaf.pem"});
  pkc::x509::certificate leaf;
  ASSERT_TRUE(leaf.parse_element(bytes_of(chain[0])));
  network::address target;
  target.host_name = string("127.0.0.2");
  EXPECT_FALSE(pkc::x509::matches_host(&target, leaf));
  target.certificate_name = string("127.0.0.1");
  target.ipv4 = 0x7F000001;
  EXPECT_TRUE(pkc::x509::matches_host(&target, leaf));  // by the iPAddress name
  EXPECT_FALSE(pkc::x509::matches_host(nullptr, leaf));
}

TEST(X509Verify, CapsOnReceivedChains) {
  const std::vector<std::vector<u8>> chain = verify_certificates_of({"leaf.pem", "int.pem"});
  pkc::certificate_store store;
  pkc::certificate_store::store& anchors = store.get_or_create_store("Trusted Certificates");
  ASSERT_TRUE(anchors.add_der(bytes_of(verify_certificates_of({"root.pem"})[0])));
  const pkc::certificate_store::store* anchor_list[] = {&anchors};
  pkc::x509::chain_verification request;
  request.check_identity = false;
  request.completion = &store;
  request.anchors = array_const_ref<const pkc::certificate_store::store*>(anchor_list, 1);
  request.at = time::parts(time::unix_timestamp64(verify_pki_time));
  std::vector<array_const_ref<u8>> received = {bytes_of(chain[0]), bytes_of(chain[1])};
  request.received = array_const_ref<array_const_ref<u8>>(received.data(), 2);
  EXPECT_TRUE(pkc::x509::verify_certificate_chain(request));
  // Eleven certificates (the intermediate repeated) are refused unread.
  while (received.size() < 11) received.push_back(bytes_of(chain[1]));
  request.received = array_const_ref<array_const_ref<u8>>(received.data(), 11);
  string reason;
  EXPECT_FALSE(pkc::x509::verify_certificate_chain(request, &reason));
  EXPECT_EQ(testing_support::std_text(reason), "The chain has too many certificates or bytes");
  // So is one certificate with 100 KB behind it.
  std::vector<u8> large(100 * 1024 + 1, 0x30);
  received = {bytes_of(large)};
  request.received = array_const_ref<array_const_ref<u8>>(received.data(), 1);
  EXPECT_FALSE(pkc::x509::verify_certificate_chain(request, &reason));
  EXPECT_EQ(testing_support::std_text(reason), "The chain has too many certificates or bytes");
}

TEST(X509Verify, SystemVerifierUsesTheConfiguredBundle) {
  // The fallback verifier over a bundle path: here the test PKI's root in
  // place of the Debian bundle; a missing bundle trusts nothing.
  const pkc::system_verifier verifier(verify_pki_path("root.pem").c_str());
  EXPECT_EQ(verifier.loaded(), 1);
  const std::vector<std::vector<u8>> chain = verify_certificates_of({"leaf.pem", "int.pem"});
  const array_const_ref<u8> received[] = {bytes_of(chain[0]), bytes_of(chain[1])};
  network::address target;
  target.host_name = string("sip.example.com");
  const time::parts at{time::unix_timestamp64(verify_pki_time)};
  EXPECT_TRUE(verifier.verify(&target, array_const_ref<array_const_ref<u8>>(received, 2), at));
  const pkc::system_verifier missing("/nonexistent/ca-certificates.crt");
  EXPECT_EQ(missing.loaded(), -1);
  EXPECT_FALSE(missing.verify(&target, array_const_ref<array_const_ref<u8>>(received, 2), at));
}

// The Wycheproof signature files through the certificate signature check:
// the key as a SubjectPublicKeyInfo, the algorithm as a certificate names it.
TEST(X509Verify, WycheproofSignaturesThroughTheCertificateCheck) {
  struct file_case {
    const char* file;
    const u32* arcs;
    i32 arc_count;
  };
  static constexpr u32 ecdsa_sha256[] = {1, 2, 840, 10045, 4, 3, 2};
  static constexpr u32 ecdsa_sha384[] = {1, 2, 840, 10045, 4, 3, 3};
  static constexpr u32 ecdsa_sha512[] = {1, 2, 840, 10045, 4, 3, 4};
  static constexpr u32 rsa_sha256[] = {1, 2, 840, 113549, 1, 1, 11};
  static constexpr u32 rsa_sha384[] = {1, 2, 840, 113549, 1, 1, 12};
  static constexpr u32 rsa_sha512[] = {1, 2, 840, 113549, 1, 1, 13};
  const file_case files[] = {
      {"ecdsa_secp256r1_sha256_test.json", ecdsa_sha256, 7}, {"ecdsa_secp384r1_sha256_test.json", ecdsa_sha256, 7},
      {"ecdsa_secp384r1_sha384_test.json", ecdsa_sha384, 7}, {"ecdsa_secp521r1_sha512_test.json", ecdsa_sha512, 7},
      {"rsa_signature_2048_sha256_test.json", rsa_sha256, 7}, {"rsa_signature_2048_sha384_test.json", rsa_sha384, 7},
      {"rsa_signature_2048_sha512_test.json", rsa_sha512, 7},
  };
  for (const file_case& f : files) {
    SCOPED_TRACE(f.file);
    const testing_support::json root =
        testing_support::json::parse(testing_support::read_test_data(std::string("wycheproof/") + f.file));
    pkc::algorithm_identifier algorithm;
    algorithm.algorithm.assign(array_const_ref<u32>(f.arcs, f.arc_count));
    if (f.arcs[4] == 1) algorithm.parameters.assign(bytes_of(from_hex("0500")));  // RSA: NULL
    int checked = 0;
    for (const testing_support::json& group : root["testGroups"].items) {
      const std::vector<u8> spki = from_hex(group["publicKeyDer"].text);
      pkc::subject_public_key_info key;
      asn1::input contents;
      ASSERT_TRUE(asn1::read_contents(asn1::tag_sequence, bytes_of(spki), contents, nullptr));
      ASSERT_TRUE(pkc::decode_subject_public_key_info(key, contents));
      for (const testing_support::json& test : group["tests"].items) {
        SCOPED_TRACE("tcId " + test["tcId"].text);
        const std::string& result = test["result"].text;
        if (result == "acceptable") continue;
        const std::vector<u8> signature = from_hex(test["sig"].text);
        const std::vector<u8> message = from_hex(test["msg"].text);
        const bool valid = pkc::x509::verify_signature(key, algorithm, bytes_of(signature), bytes_of(message), false) ==
                           pkc::x509::signature_check::valid;
        EXPECT_EQ(valid, result == "valid");
        ++checked;
      }
    }
    EXPECT_GT(checked, 100);
  }
}

TEST(X509Verify, Sha1OnlyWhereAllowed) {
  // The same SHA-1 signature checks when SHA-1 is allowed (an anchor's own
  // signature) and is refused as weak everywhere else; MD5 always.
  const std::vector<std::vector<u8>> leaf_der = verify_certificates_of({"sha1leaf.pem"});
  const std::vector<std::vector<u8>> issuer_der = verify_certificates_of({"root2.pem"});
  pkc::x509::certificate leaf;
  pkc::x509::certificate issuer;
  ASSERT_TRUE(leaf.parse_element(bytes_of(leaf_der[0])));
  ASSERT_TRUE(issuer.parse_element(bytes_of(issuer_der[0])));
  const auto check = [&](const pkc::x509::certificate& c, bool allow_sha1) {
    return pkc::x509::verify_signature(issuer.tbs_certificate.subject_public_key_info, c.signature_algorithm,
                                       c.signature.bytes, c.tbs_certificate_blob, allow_sha1);
  };
  EXPECT_EQ(check(leaf, true), pkc::x509::signature_check::valid);
  EXPECT_EQ(check(leaf, false), pkc::x509::signature_check::weak_algorithm);
  pkc::x509::certificate md5;
  ASSERT_TRUE(md5.parse_element(bytes_of(verify_certificates_of({"md5leaf.pem"})[0])));
  EXPECT_EQ(check(md5, true), pkc::x509::signature_check::weak_algorithm);
}

}  // namespace
}  // namespace orv
