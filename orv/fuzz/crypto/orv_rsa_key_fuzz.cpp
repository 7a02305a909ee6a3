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

namespace {

using orv::array;
using orv::i32;
using orv::u8;
namespace asn1 = orv::asn1;
namespace pkc = orv::public_key_cryptography;
namespace rsa = pkc::rsa;

void require(bool condition) {
  if (!condition) std::abort();
}

bool same(orv::array_const_ref<u8> a, orv::array_const_ref<u8> b) {
  if (a.size() != b.size()) return false;
  for (i32 i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// The INTEGER contents as they would be written (minimal form).
bool same_value(orv::array_const_ref<u8> a, orv::array_const_ref<u8> b) {
  array<u8> x;
  array<u8> y;
  asn1::write_integer_contents(x, a);
  asn1::write_integer_contents(y, b);
  return same(x.ref(), y.ref());
}

void check_private_key(asn1::input in) {
  asn1::input contents;
  if (!asn1::read_contents(asn1::tag_sequence, in, contents, nullptr)) return;
  pkc::rsa_private_key key;
  asn1::input cursor = contents;
  if (!rsa::decode_private_key(key, cursor)) {
    require(key.modulus.empty() && cursor.data() == contents.data());
    return;
  }
  require(cursor.empty());
  array<u8> written;
  rsa::encode_private_key(written, key);
  pkc::rsa_private_key again;
  asn1::input reread = written.ref();
  require(rsa::decode_private_key(again, reread));
  require(same_value(key.modulus.ref(), again.modulus.ref()));
  require(same_value(key.public_exponent.ref(), again.public_exponent.ref()));
  const orv::hidden::secret_bytes::reader d(key.private_exponent);
  const orv::hidden::secret_bytes::reader d_again(again.private_exponent);
  require(same_value(d.bytes(), d_again.bytes()));
}

void check_public_key(asn1::input in) {
  asn1::input contents;
  if (!asn1::read_contents(asn1::tag_sequence, in, contents, nullptr)) return;
  pkc::subject_public_key_info spki;
  if (!pkc::decode_subject_public_key_info(spki, contents)) return;
  pkc::rsa_public_key key;
  if (!rsa::import_public_key(key, spki)) {
    require(key.modulus.empty() && key.public_exponent.empty());
    return;
  }
  pkc::subject_public_key_info exported;
  rsa::export_public_key(key, exported);
  array<u8> der;
  pkc::encode_subject_public_key_info(der, exported);
  asn1::input reread;
  pkc::subject_public_key_info parsed;
  pkc::rsa_public_key again;
  require(asn1::read_contents(asn1::tag_sequence, der.ref(), reread, nullptr) &&
          pkc::decode_subject_public_key_info(parsed, reread) && rsa::import_public_key(again, parsed));
  require(same_value(key.modulus.ref(), again.modulus.ref()));
  require(same_value(key.public_exponent.ref(), again.public_exponent.ref()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 14) return 0;
  const asn1::input in(data, static_cast<i32>(size));
  check_private_key(in);
  check_public_key(in);
  return 0;
}
