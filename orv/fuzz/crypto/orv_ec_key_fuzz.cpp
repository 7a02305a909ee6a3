// Fuzz target of the EC key readers: the input is taken as the DER of an
// ECPrivateKey (SEC 1 / RFC 5915), of a PKCS #8 PrivateKeyInfo, of a
// SubjectPublicKeyInfo and of an ECDSA signature, and (after its first byte,
// which picks a curve) as a SEC 1 point. Checked properties: what a reader
// accepts, the matching writer writes in a form the reader accepts again
// with the same values (the signature byte for byte: the reader takes DER
// only); a reader that fails leaves its record as it was; a curve built from
// explicit parameters has its base point on the curve; a decoded point
// re-encodes and decodes to itself.
#include <cstddef>
#include <cstdint>
#include "orv_ecc.h"
#include "orv_ecc_key.h"
#include "orv_fuzz_check.h"
#include "orv_fuzz_bytes.h"

namespace {

using orv::array;
using orv::i32;
using orv::u8;
namespace asn1 = orv::asn1;
namespace pkc = orv::public_key_cryptography;
namespace ecc = pkc::ecc;

// Records equal up to the form of their INTEGERs (p and n are kept as read).
bool same_parameters(const ecc::domain_parameters& a, const ecc::domain_parameters& b) {
  if (a.is_valid() != b.is_valid() || a.id != b.id) return false;
  return orv::fuzzing::same_integer_value(a.p.ref(), b.p.ref()) && orv::fuzzing::same_bytes(a.a.ref(), b.a.ref()) && orv::fuzzing::same_bytes(a.b.ref(), b.b.ref()) &&
         orv::fuzzing::same_bytes(a.g.ref(), b.g.ref()) && orv::fuzzing::same_integer_value(a.n.ref(), b.n.ref());
}

bool same_secret(const orv::hidden::secret_bytes& a, const orv::hidden::secret_bytes& b) {
  const orv::hidden::secret_bytes::reader x(a);
  const orv::hidden::secret_bytes::reader y(b);
  return orv::fuzzing::same_bytes(x.bytes(), y.bytes());
}

// A curve from parameters read from outside must be sound when it builds.
void check_curve(const ecc::domain_parameters& parameters) {
  if (!parameters.is_explicit()) return;
  const ecc::curve_pointer curve = ecc::make_curve(parameters);
  if (curve != nullptr) ORV_FUZZ_CHECK(ecc::is_on_curve(*curve, curve->base_point()));
}

void check_private_key(asn1::input in) {
  asn1::input contents;
  if (!asn1::read_contents(asn1::tag_sequence, in, contents, nullptr)) return;
  ecc::private_key key;
  if (!ecc::decode_private_key(key, contents)) {
    ORV_FUZZ_CHECK(key.d.empty() && key.point.empty() && !key.parameters.is_valid());
    return;
  }
  array<u8> written;
  ecc::save_private_key(written, key);
  ecc::private_key again;
  ORV_FUZZ_CHECK(ecc::decode_private_key(again, written.ref()));
  ORV_FUZZ_CHECK(same_secret(key.d, again.d));
  ORV_FUZZ_CHECK(same_parameters(again.parameters, key.parameters));
  check_curve(key.parameters);
}

void check_pkcs8(asn1::input in) {
  asn1::input contents;
  if (!asn1::read_contents(asn1::tag_sequence, in, contents, nullptr)) return;
  pkc::private_key_info info;
  if (!pkc::decode_private_key_info(info, contents)) return;
  ecc::private_key key;
  if (!ecc::load_private_key_info(key, info)) {
    ORV_FUZZ_CHECK(key.d.empty() && key.point.empty());
    return;
  }
  pkc::private_key_info saved;
  ecc::save_private_key_info(key, saved);
  ecc::private_key again;
  ORV_FUZZ_CHECK(ecc::load_private_key_info(again, saved));
  ORV_FUZZ_CHECK(same_secret(key.d, again.d));
  ORV_FUZZ_CHECK(same_parameters(again.parameters, key.parameters));
}

void check_public_key(asn1::input in) {
  asn1::input contents;
  if (!asn1::read_contents(asn1::tag_sequence, in, contents, nullptr)) return;
  pkc::subject_public_key_info info;
  if (!pkc::decode_subject_public_key_info(info, contents)) return;
  ecc::public_key key;
  if (!ecc::load_public_key_info(key, info)) {
    ORV_FUZZ_CHECK(key.point.empty() && !key.parameters.is_valid());
    return;
  }
  ORV_FUZZ_CHECK(key.parameters.is_named());
  pkc::subject_public_key_info saved;
  ecc::save_public_key_info(key, saved);
  ecc::public_key again;
  ORV_FUZZ_CHECK(ecc::load_public_key_info(again, saved));
  ORV_FUZZ_CHECK(again.parameters == key.parameters && orv::fuzzing::same_bytes(again.point.ref(), key.point.ref()));
}

void check_signature(asn1::input in) {
  ecc::signature sig;
  if (!ecc::decode_signature_der(sig, in)) return;
  array<u8> written;
  ecc::encode_signature_der(sig, written);
  ORV_FUZZ_CHECK(orv::fuzzing::same_bytes(written.ref(), in));
}

void check_point(asn1::input in) {
  if (in.empty()) return;
  static const ecc::curve_id kCurves[] = {ecc::secp256r1, ecc::secp224r1, ecc::brainpool_p256r1, ecc::secp521r1};
  const ecc::curve_pointer curve = ecc::make_curve(ecc::domain_parameters(kCurves[in[0] % 4]));
  ecc::affine_point point;
  if (!ecc::decode_point(point, in.sub(1), *curve)) return;
  const orv::buffer<u8> encoded = ecc::encode_point(*curve, point);
  ecc::affine_point again;
  ORV_FUZZ_CHECK(ecc::decode_point(again, encoded.ref(), *curve));
  ORV_FUZZ_CHECK(again.at_infinity == point.at_infinity && orv::fuzzing::same_bytes(again.x.ref(), point.x.ref()) &&
          orv::fuzzing::same_bytes(again.y.ref(), point.y.ref()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 13) return 0;
  const asn1::input in(data, static_cast<i32>(size));
  check_private_key(in);
  check_pkcs8(in);
  check_public_key(in);
  check_signature(in);
  check_point(in);
  return 0;
}
