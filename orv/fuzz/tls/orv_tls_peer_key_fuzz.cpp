// Fuzz target of the peer key reader: the SubjectPublicKeyInfo of a DER
// certificate, read as an RSA or EC key.
// Properties: a rejected certificate leaves the holder as it was; an
// accepted one yields exactly one key of a usable form (an RSA modulus, or
// an EC point on a named curve).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "orv_fuzz_check.h"
#include "orv_tls_public_key_cryptography.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orv;
  using namespace orv::protocol::tls;
  if (size > 0x20000) return 0;
  peer_public_key key;
  if (!assign_from_certificate(key, array_const_ref<u8>(data, static_cast<i32>(size)))) {
    ORV_FUZZ_CHECK(key.type == peer_public_key::kind::none && key.rsa.modulus.empty() && key.ec.point.empty());
    return 0;
  }
  if (key.type == peer_public_key::kind::rsa) {
    ORV_FUZZ_CHECK(!key.rsa.modulus.empty() && key.ec.point.empty());
  } else {
    ORV_FUZZ_CHECK(key.type == peer_public_key::kind::ec && key.ec.parameters.is_named() && key.rsa.modulus.empty());
  }
  return 0;
}
