/*
 * Turns TLS settings into attributes and child texts of an XML node, and exchanges or compares
 * whole settings records. The XML form is a summary: it leaves out disabled entries and several
 * fields that the comparison takes into account, so two records with the same dump can still
 * compare unequal.
 */
#include "orv_net_tls_options.h"

#include <utility>

#include "orv_format.h"
#include "orv_xml_tree.h"

namespace orv::network {
namespace {

// Each enabled name is preceded by a line feed, the first one too: with A and C enabled and B
// disabled the text is "\nA\nC". With nothing enabled it is empty.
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

// Works field by field, so a field added to the record must be added here and in settings_equal(),
// or it stays behind in a swap and goes unnoticed in a comparison.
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

namespace orv::protocol::tls {
namespace {

// The size test comes first because the loop indexes both lists with the bounds of `a`. Position
// counts: {A, B} and {B, A} differ, and so do lists that differ in a disabled entry.
bool entries_equal(const array<network::tls_options::entry>& a,
                   const array<network::tls_options::entry>& b) noexcept {
  if (a.size() != b.size()) return false;
  for (i32 i = 0; i < a.size(); ++i) {
    if (a[i].flag != b[i].flag || a[i].enabled != b[i].enabled || a[i].name.ref() != b[i].name.ref()) return false;
  }
  return true;
}

}  // namespace

bool settings_equal(const network::tls_options& a, const network::tls_options& b) noexcept {
  return a.first_min_version == b.first_min_version && a.min_version == b.min_version &&
         a.first_max_version == b.first_max_version && a.max_version == b.max_version &&
         entries_equal(a.cipher_suites, b.cipher_suites) && entries_equal(a.elliptic_curves, b.elliptic_curves) &&
         a.first_rsa_limit == b.first_rsa_limit && a.min_rsa_modulus_size_in_bits == b.min_rsa_modulus_size_in_bits &&
         a.first_dh_limit == b.first_dh_limit && a.min_dh_modulus_size_in_bits == b.min_dh_modulus_size_in_bits &&
         a.dh_prime_test_rounds == b.dh_prime_test_rounds && a.trailing == b.trailing;
}

}  // namespace orv::protocol::tls
