// orv_test_self_signed.h: a self-signed P-256 certificate made by our own
// record editing and writer, as the media layer makes its DTLS certificate
// (header only; the includer links the x509 folder):
// - `self_signed_identity`: the DER certificate, its PEM text, its key, and
//   the PEM items a private certificate loads ("CERTIFICATE" and PKCS #8
//   "PRIVATE KEY").
// Thread: the caller's.
#pragma once

#include <cstdlib>
#include <string>

#include "orv_ecc.h"
#include "orv_pem.h"
#include "orv_x509_identifiers.h"
#include "orv_x509_self_signed.h"

namespace orv::testing_support {

struct self_signed_identity {
  array<u8> der;
  public_key_cryptography::ecc::private_key key;
  std::string pem;  // the certificate
  array<public_key_cryptography::pem::item> items;

  explicit self_signed_identity(const char* common_name) {
    namespace pkc = public_key_cryptography;
    namespace x509 = public_key_cryptography::x509;
    key.parameters = pkc::ecc::domain_parameters(pkc::ecc::secp256r1);
    if (pkc::ecc::generate_key_pair(key.d, key.point, pkc::ecc::make_curve(key.parameters)) != pkc::ecc::codes::done) {
      std::abort();
    }
    x509::tbs_certificate record;
    record.subject.rdns.push_back(x509::relative_distinguished_name());
    x509::relative_distinguished_name& names = record.subject.rdns[0];
    x509::set_utf8_string(names.value_for(x509::arcs::common_name), string_const_ref(common_name));
    x509::set_utf8_string(names.value_for(x509::arcs::organization_name), "orv");
    x509::set_utf8_string(names.value_for(x509::arcs::locality_name), "loopback");
    const time::parts now = time::parts::now();
    record.validity.not_before = time::parts(static_cast<u16>(now.year - 1), 1, 1);
    record.validity.not_after = time::parts(static_cast<u16>(now.year + 1), 12, 31, 23, 59, 59);
    x509::extended_key_usage usage;
    usage.set_purpose(x509::arcs::server_auth, true).set_purpose(x509::arcs::client_auth, true);
    record.extensions.extended_key_usage = std::move(usage);
    if (!x509::write_self_signed(record, key, der)) std::abort();

    string text;
    pkc::pem::encode_certificate(text, der.ref(), "\n");
    pem.assign(text.data(), static_cast<std::size_t>(text.size()));
    pem += "\n";
    pkc::private_key_info info;
    pkc::pem::item certificate_item;
    certificate_item.label = "CERTIFICATE";
    certificate_item.data.append(der.ref());
    items.push_back(std::move(certificate_item));
    pkc::pem::item key_item;
    key_item.label = "PRIVATE KEY";
    pkc::encode_private_key_info(key_item.data, pkc::ecc::save_private_key_info(key, info));
    items.push_back(std::move(key_item));
  }
};

}  // namespace orv::testing_support
