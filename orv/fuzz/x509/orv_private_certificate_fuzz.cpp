// Fuzz target of private certificate loading: the input is PEM text with
// certificates and keys. Checked properties: a valid result has a chain
// whose first entry parses and exactly one key kind; it signs a digest with
// each pair it announces, and an RSA signature verifies with the leaf's
// public key (the key belongs to the leaf).
#include <cstddef>
#include <cstdint>

#include "orv_fuzz_check.h"
#include "orv_pem.h"
#include "orv_private_certificate.h"
#include "orv_rsa.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace pkc = orv::public_key_cryptography;
  const pkc::pem::binary_data items =
      pkc::pem::decode(orv::string_const_ref(reinterpret_cast<const char*>(data), static_cast<orv::i32>(size)));
  orv::protocol::tls::private_certificate loaded(&items);
  if (!loaded.is_valid()) {
    ORV_FUZZ_CHECK(loaded.chain().empty() && !loaded.is_rsa() && !loaded.is_ecdsa());
    return 0;
  }
  ORV_FUZZ_CHECK(!loaded.chain().empty() && loaded.is_rsa() != loaded.is_ecdsa());
  pkc::x509::certificate leaf;
  ORV_FUZZ_CHECK(leaf.parse_element(loaded.chain()[0]));
  const orv::u8 digest[32] = {1, 2, 3};
  const orv::array_const_ref<orv::u8> digest_ref(digest, 32);
  const orv::buffer<orv::u8> signature = loaded.sign_digest({4, loaded.is_rsa() ? orv::u8{1} : orv::u8{3}}, digest_ref);
  ORV_FUZZ_CHECK(!signature.empty());
  if (loaded.is_rsa()) {
    pkc::rsa_public_key key;
    ORV_FUZZ_CHECK(pkc::rsa::import_public_key(key, leaf.tbs_certificate.subject_public_key_info));
    ORV_FUZZ_CHECK(pkc::rsa::verify_digest(signature, digest_ref, key, orv::hash::algorithm::sha256) ==
                   pkc::rsa::valid);
  }
  return 0;
}
