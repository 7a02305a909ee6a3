#include "orv_net_tls_options.h"

#include <utility>

#include "orv_format.h"
#include "orv_xml_tree.h"

namespace orv::network {
namespace {

stable_string enabled_names(const array<tls_options::entry>& entries) {
  string text;
  for (const tls_options::entry& e : entries) {
    if (e.enabled == 0) continue;
    text.append("\n");
    text.append(e.name.ref());
  }
  return stable_string(text.ref());
}

}  // namespace

void tls_options::to_xml(xml::tree& node) const {
  node.attributes["MinVersion"].value = stable_string(tls_version_text(min_version).ref());
  node.attributes["MaxVersion"].value = stable_string(tls_version_text(max_version).ref());
  node.attributes["MinRsaModulusSizeInBits"].set_value(min_rsa_modulus_size_in_bits);
  node.attributes["MinDhModulusSizeInBits"].set_value(min_dh_modulus_size_in_bits);
  node["CipherSuites"].data = enabled_names(cipher_suites);
  node["EllipticCurves"].data = enabled_names(elliptic_curves);
}

void tls_options::swap(tls_options& other) noexcept {
  std::swap(first_min_version, other.first_min_version);
  std::swap(min_version, other.min_version);
  std::swap(first_max_version, other.first_max_version);
  std::swap(max_version, other.max_version);
  std::swap(cipher_suites, other.cipher_suites);
  std::swap(elliptic_curves, other.elliptic_curves);
  std::swap(first_rsa_limit, other.first_rsa_limit);
  std::swap(min_rsa_modulus_size_in_bits, other.min_rsa_modulus_size_in_bits);
  std::swap(first_dh_limit, other.first_dh_limit);
  std::swap(min_dh_modulus_size_in_bits, other.min_dh_modulus_size_in_bits);
  std::swap(dh_prime_test_rounds, other.dh_prime_test_rounds);
  std::swap(trailing, other.trailing);
}

}  // namespace orv::network
