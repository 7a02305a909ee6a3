// Fuzz target of the RSA key decoders. The input is taken as the DER of a
// PKCS #1 RSAPrivateKey and as the DER of a SubjectPublicKeyInfo. Checked
// properties: a key that decodes encodes to contents that decode to the
// same components; a public key that imports exports to a record that
// imports to the same modulus and exponent; a decoder that fails leaves its
// output as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "orv_rsa.h"
#include "orv_fuzz_bytes.h"
#include "orv_fuzz_check.h"

namespace {

using orv::array;
using orv::i32;
using orv::u8;
namespace asn1 = orv::asn1;
namespace pkc = orv::public_key_cryptography;
namespace rsa = pkc::rsa;

void check_private_key(asn1::input in) {
  asn1::input contents;
  if (!asn1::read_contents(asn1::tag_sequence, in, contents, nullptr)) return;
  pkc::rsa_private_key key;
  asn1::input cursor = contents;
  if (!rsa::decode_private_key(key, cursor)) {
    ORV_FUZZ_CHECK(key.modulus.empty() && cursor.data() == contents.data());
    return;
  }
  ORV_FUZZ_CHECK(cursor.empty());
  array<u8> written;
  rsa::encode_private_key(written, key);
  pkc::rsa_private_key again;
  asn1::input reread = written.ref();
  ORV_FUZZ_CHECK(rsa::decode_private_key(again, reread));
  ORV_FUZZ_CHECK(orv::fuzzing::same_integer_value(key.modulus.ref(), again.modulus.ref()));
  ORV_FUZZ_CHECK(orv::fuzzing::same_integer_value(key.public_exponent.ref(), again.public_exponent.ref()));
  const orv::hidden::secret_bytes::reader d(key.private_exponent);
  const orv::hidden::secret_bytes::reader d_again(again.private_exponent);
  ORV_FUZZ_CHECK(orv::fuzzing::same_integer_value(d.bytes(), d_again.bytes()));
}

void check_public_key(asn1::input in) {
  asn1::input contents;
  if (!asn1::read_contents(asn1::tag_sequence, in, contents, nullptr)) return;
  pkc::subject_public_key_info spki;
  if (!pkc::decode_subject_public_key_info(spki, contents)) return;
  pkc::rsa_public_key key;
  if (!rsa::import_public_key(key, spki)) {
    ORV_FUZZ_CHECK(key.modulus.empty() && key.public_exponent.empty());
    return;
  }
  pkc::subject_public_key_info exported;
  rsa::export_public_key(key, exported);
  array<u8> der;
  pkc::encode_subject_public_key_info(der, exported);
  asn1::input reread;
  pkc::subject_public_key_info parsed;
  pkc::rsa_public_key again;
  ORV_FUZZ_CHECK(asn1::read_contents(asn1::tag_sequence, der.ref(), reread, nullptr) &&
          pkc::decode_subject_public_key_info(parsed, reread) && rsa::import_public_key(again, parsed));
  ORV_FUZZ_CHECK(orv::fuzzing::same_integer_value(key.modulus.ref(), again.modulus.ref()));
  ORV_FUZZ_CHECK(orv::fuzzing::same_integer_value(key.public_exponent.ref(), again.public_exponent.ref()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 14) return 0;
  const asn1::input in(data, static_cast<i32>(size));
  check_private_key(in);
  check_public_key(in);
  return 0;
}
