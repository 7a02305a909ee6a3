#include "harness_identity.h"

#include <cstdio>
#include <cstdlib>

#include "orv_ecc.h"
#include "orv_pem.h"
#include "orv_public_key_info.h"
#include "orv_time.h"
#include "orv_tls_protocol.h"
#include "orv_x509_identifiers.h"
#include "orv_x509_self_signed.h"

namespace harness {

namespace {

[[noreturn]] void identityFailed(const char* what) {
  std::fprintf(stderr, "rtpharness: %s\n", what);
  std::exit(3);
}

// The certificate and its PKCS #8 key as the DTLS settings carry them.
void selfSignedCertificate(orv::array<Rtp::Settings::PemBlock>& out) {
  namespace pkc = orv::public_key_cryptography;
  namespace x509 = pkc::x509;
  pkc::ecc::private_key key;
  key.parameters = pkc::ecc::domain_parameters(pkc::ecc::secp256r1);
  if (pkc::ecc::generate_key_pair(key.d, key.point, pkc::ecc::make_curve(key.parameters)) != pkc::ecc::codes::done) {
    identityFailed("cannot make the DTLS key");
  }
  x509::tbs_certificate record;
  record.subject.rdns.push_back(x509::relative_distinguished_name());
  x509::set_utf8_string(record.subject.rdns[0].value_for(x509::arcs::common_name), "rtpharness");
  const orv::time::parts now = orv::time::parts::now();
  record.validity.not_before = orv::time::parts(static_cast<orv::u16>(now.year - 1), 1, 1);
  record.validity.not_after = orv::time::parts(static_cast<orv::u16>(now.year + 1), 12, 31, 23, 59, 59);
  orv::array<orv::u8> der;
  if (!x509::write_self_signed(record, key, der)) identityFailed("cannot sign the DTLS certificate");

  Rtp::Settings::PemBlock certificate;
  certificate.label = "CERTIFICATE";
  certificate.der = std::move(der);
  out.push_back(std::move(certificate));
  pkc::private_key_info info;
  Rtp::Settings::PemBlock privateKey;
  privateKey.label = "PRIVATE KEY";
  pkc::encode_private_key_info(privateKey.der, pkc::ecc::save_private_key_info(key, info));
  out.push_back(std::move(privateKey));
}

}  // namespace

void harnessMediaSecurity(Rtp::Settings::Srtp& srtp, Rtp::Settings::Zrtp& zrtp) {
  namespace tls = orv::protocol::tls;
  auto& dtls = srtp.Dtls;
  for (const tls::default_cipher_suite& suite : tls::default_cipher_suites()) {
    if (suite.enabled) dtls.TlsOptions.CipherSuites.push_back({orv::string(tls::cipher_suite_name(suite.suite)), true});
  }
  dtls.TlsOptions.EllipticCurves.push_back({orv::string("secp256r1"), true});
  dtls.TlsOptions.MinVersion = orv::string("1.1");
  dtls.TlsOptions.MaxVersion = orv::string("1.2");
  dtls.CipherSuites.push_back({orv::string("AES_CM_128_HMAC_SHA1_80"), true});
  dtls.CipherSuites.push_back({orv::string("AES_CM_128_HMAC_SHA1_32"), true});
  dtls.CipherSuites.push_back({orv::string("AEAD_AES_128_GCM"), true});
  selfSignedCertificate(dtls.Certificate);

  // ZRTP as the settings file has it by default.
  for (const char* name : {"ECDH_P256", "DH_P3072", "ECDH_P384"}) zrtp.KeyAgreements.push_back({orv::string(name), true});
  for (const char* name : {"AES_256_CM", "AES_192_CM", "AES_128_CM"}) zrtp.Ciphers.push_back({orv::string(name), true});
  for (const char* name : {"HMAC_SHA1_80", "HMAC_SHA1_32"}) zrtp.Authentications.push_back({orv::string(name), true});
  for (const char* name : {"Base256", "Base32"}) zrtp.Sases.push_back({orv::string(name), true});
  zrtp.Zfone0_92Compatibility = true;
  zrtp.MaxPacketRetransmissionCount = 10;
  zrtp.ProtocolTimeoutInSeconds = 15;
}

}  // namespace harness
