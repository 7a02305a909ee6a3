#include "orv_tls_protocol.h"

#include "orv_string.h"

namespace orv::protocol::tls {

namespace {

using kx = key_exchange_algorithm;
using ci = cipher_algorithm;
using mac = mac_algorithm;
using prf = prf_algorithm;

constexpr cipher_suite_descriptor row(u16 number, const char* name, kx key_exchange, ci cipher, mac mac_algorithm,
                                      prf prf_algorithm) {
  return {{static_cast<u8>(number >> 8), static_cast<u8>(number)},
          name,
          {key_exchange, cipher, mac_algorithm, prf_algorithm}};
}

constexpr cipher_suite_descriptor kSuites[] = {
    row(0x0000, "TLS_NULL_WITH_NULL_NULL", kx::null, ci::null, mac::null, prf::legacy),
    row(0x0004, "TLS_RSA_WITH_RC4_128_MD5", kx::rsa, ci::rc4_128, mac::hmac_md5, prf::legacy),
    row(0x0005, "TLS_RSA_WITH_RC4_128_SHA", kx::rsa, ci::rc4_128, mac::hmac_sha1, prf::legacy),
    row(0x000A, "TLS_RSA_WITH_3DES_EDE_CBC_SHA", kx::rsa, ci::triple_des_ede_cbc, mac::hmac_sha1, prf::legacy),
    row(0x002F, "TLS_RSA_WITH_AES_128_CBC_SHA", kx::rsa, ci::aes_128_cbc, mac::hmac_sha1, prf::legacy),
    row(0x003C, "TLS_RSA_WITH_AES_128_CBC_SHA256", kx::rsa, ci::aes_128_cbc, mac::hmac_sha256, prf::sha256),
    row(0x009C, "TLS_RSA_WITH_AES_128_GCM_SHA256", kx::rsa, ci::aes_128_gcm, mac::null, prf::sha256),
    row(0x0035, "TLS_RSA_WITH_AES_256_CBC_SHA", kx::rsa, ci::aes_256_cbc, mac::hmac_sha1, prf::legacy),
    row(0x003D, "TLS_RSA_WITH_AES_256_CBC_SHA256", kx::rsa, ci::aes_256_cbc, mac::hmac_sha256, prf::sha256),
    row(0x009D, "TLS_RSA_WITH_AES_256_GCM_SHA384", kx::rsa, ci::aes_256_gcm, mac::null, prf::sha384),
    row(0x0016, "TLS_DHE_RSA_WITH_3DES_EDE_CBC_SHA", kx::dhe_rsa, ci::triple_des_ede_cbc, mac::hmac_sha1,
        prf::legacy),
    row(0x0033, "TLS_DHE_RSA_WITH_AES_128_CBC_SHA", kx::dhe_rsa, ci::aes_128_cbc, mac::hmac_sha1, prf::legacy),
    row(0x0067, "TLS_DHE_RSA_WITH_AES_128_CBC_SHA256", kx::dhe_rsa, ci::aes_128_cbc, mac::hmac_sha256, prf::sha256),
    row(0x009E, "TLS_DHE_RSA_WITH_AES_128_GCM_SHA256", kx::dhe_rsa, ci::aes_128_gcm, mac::null, prf::sha256),
    row(0x0039, "TLS_DHE_RSA_WITH_AES_256_CBC_SHA", kx::dhe_rsa, ci::aes_256_cbc, mac::hmac_sha1, prf::legacy),
    row(0x006B, "TLS_DHE_RSA_WITH_AES_256_CBC_SHA256", kx::dhe_rsa, ci::aes_256_cbc, mac::hmac_sha256, prf::sha256),
    row(0x009F, "TLS_DHE_RSA_WITH_AES_256_GCM_SHA384", kx::dhe_rsa, ci::aes_256_gcm, mac::null, prf::sha384),
    row(0xC011, "TLS_ECDHE_RSA_WITH_RC4_128_SHA", kx::ecdhe_rsa, ci::rc4_128, mac::hmac_sha1, prf::legacy),
    row(0xC012, "TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA", kx::ecdhe_rsa, ci::triple_des_ede_cbc, mac::hmac_sha1,
        prf::legacy),
    row(0xC013, "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", kx::ecdhe_rsa, ci::aes_128_cbc, mac::hmac_sha1, prf::legacy),
    row(0xC027, "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256", kx::ecdhe_rsa, ci::aes_128_cbc, mac::hmac_sha256,
        prf::sha256),
    row(0xC02F, "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", kx::ecdhe_rsa, ci::aes_128_gcm, mac::null, prf::sha256),
    row(0xC014, "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", kx::ecdhe_rsa, ci::aes_256_cbc, mac::hmac_sha1, prf::legacy),
    row(0xC028, "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA384", kx::ecdhe_rsa, ci::aes_256_cbc, mac::hmac_sha384,
        prf::sha384),
    row(0xC030, "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", kx::ecdhe_rsa, ci::aes_256_gcm, mac::null, prf::sha384),
    row(0xC007, "TLS_ECDHE_ECDSA_WITH_RC4_128_SHA", kx::ecdhe_ecdsa, ci::rc4_128, mac::hmac_sha1, prf::legacy),
    row(0xC008, "TLS_ECDHE_ECDSA_WITH_3DES_EDE_CBC_SHA", kx::ecdhe_ecdsa, ci::triple_des_ede_cbc, mac::hmac_sha1,
        prf::legacy),
    row(0xC009, "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", kx::ecdhe_ecdsa, ci::aes_128_cbc, mac::hmac_sha1,
        prf::legacy),
    row(0xC023, "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256", kx::ecdhe_ecdsa, ci::aes_128_cbc, mac::hmac_sha256,
        prf::sha256),
    row(0xC02B, "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", kx::ecdhe_ecdsa, ci::aes_128_gcm, mac::null,
        prf::sha256),
    row(0xC00A, "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", kx::ecdhe_ecdsa, ci::aes_256_cbc, mac::hmac_sha1,
        prf::legacy),
    row(0xC024, "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA384", kx::ecdhe_ecdsa, ci::aes_256_cbc, mac::hmac_sha384,
        prf::sha384),
    row(0xC02C, "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", kx::ecdhe_ecdsa, ci::aes_256_gcm, mac::null,
        prf::sha384),
};
static_assert(sizeof kSuites / sizeof kSuites[0] == 33);

const cipher_suite_descriptor* find_row(cipher_suite id) noexcept {
  for (const cipher_suite_descriptor& descriptor : kSuites) {
    if (descriptor.id == id) return &descriptor;
  }
  return nullptr;
}

// The TLS curves in increasing number, with the EC code's curve ids.
struct curve_row {
  named_curve curve;
  const char* name;
  curve_id id;
};

constexpr curve_row kCurves[] = {
    {named_curve::secp160k1, "secp160k1", 5},
    {named_curve::secp160r1, "secp160r1", 6},
    {named_curve::secp160r2, "secp160r2", 7},
    {named_curve::secp192k1, "secp192k1", 8},
    {named_curve::secp192r1, "secp192r1", 9},
    {named_curve::secp224k1, "secp224k1", 10},
    {named_curve::secp224r1, "secp224r1", 11},
    {named_curve::secp256k1, "secp256k1", 12},
    {named_curve::secp256r1, "secp256r1", 13},
    {named_curve::secp384r1, "secp384r1", 14},
    {named_curve::secp521r1, "secp521r1", 15},
    {named_curve::brainpool_p256r1, "brainpoolP256r1", 19},
    {named_curve::brainpool_p384r1, "brainpoolP384r1", 21},
    {named_curve::brainpool_p512r1, "brainpoolP512r1", 22},
};

const curve_row* find_curve(named_curve curve) noexcept {
  for (const curve_row& entry : kCurves) {
    if (entry.curve == curve) return &entry;
  }
  return nullptr;
}

using pair = signature_and_hash_algorithm;

constexpr pair kSignatureAlgorithms[] = {
    {pair::sha512, pair::ecdsa}, {pair::sha384, pair::ecdsa}, {pair::sha256, pair::ecdsa},
    {pair::sha224, pair::ecdsa}, {pair::sha1, pair::ecdsa},   {pair::sha512, pair::rsa},
    {pair::sha384, pair::rsa},   {pair::sha256, pair::rsa},   {pair::sha224, pair::rsa},
    {pair::sha1, pair::rsa},
};

constexpr u8 kCertificateTypes[] = {ecdsa_sign, rsa_sign};

constexpr bool same_text(const char* a, const char* b) {
  while (*a != '\0' && *a == *b) {
    ++a;
    ++b;
  }
  return *a == *b;
}

// The id of the row with that name; a name without a row stops the
// compilation (the throw is not a constant expression).
constexpr cipher_suite named(const char* name) {
  for (const cipher_suite_descriptor& descriptor : kSuites) {
    if (same_text(descriptor.name, name)) return descriptor.id;
  }
  throw "no such cipher suite";
}

constexpr default_cipher_suite kDefaultSuites[] = {
    {named("TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384"), true},
    {named("TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384"), true},
    {named("TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"), true},
    {named("TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"), true},
    {named("TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA384"), true},
    {named("TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA384"), true},
    {named("TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA"), true},
    {named("TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA"), true},
    {named("TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256"), true},
    {named("TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256"), true},
    {named("TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA"), true},
    {named("TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA"), true},
    {named("TLS_ECDHE_ECDSA_WITH_3DES_EDE_CBC_SHA"), false},
    {named("TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA"), false},
    {named("TLS_DHE_RSA_WITH_AES_256_GCM_SHA384"), true},
    {named("TLS_DHE_RSA_WITH_AES_128_GCM_SHA256"), true},
    {named("TLS_DHE_RSA_WITH_AES_256_CBC_SHA256"), true},
    {named("TLS_DHE_RSA_WITH_AES_128_CBC_SHA256"), true},
    {named("TLS_DHE_RSA_WITH_AES_256_CBC_SHA"), true},
    {named("TLS_DHE_RSA_WITH_AES_128_CBC_SHA"), true},
    {named("TLS_DHE_RSA_WITH_3DES_EDE_CBC_SHA"), false},
    {named("TLS_RSA_WITH_AES_256_GCM_SHA384"), true},
    {named("TLS_RSA_WITH_AES_128_GCM_SHA256"), true},
    {named("TLS_RSA_WITH_AES_256_CBC_SHA256"), true},
    {named("TLS_RSA_WITH_AES_128_CBC_SHA256"), true},
    {named("TLS_RSA_WITH_AES_256_CBC_SHA"), true},
    {named("TLS_RSA_WITH_AES_128_CBC_SHA"), true},
    {named("TLS_RSA_WITH_3DES_EDE_CBC_SHA"), false},
    {named("TLS_ECDHE_ECDSA_WITH_RC4_128_SHA"), false},
    {named("TLS_ECDHE_RSA_WITH_RC4_128_SHA"), false},
    {named("TLS_RSA_WITH_RC4_128_SHA"), false},
    {named("TLS_RSA_WITH_RC4_128_MD5"), false},
};

constexpr default_elliptic_curve kDefaultCurves[] = {
    {named_curve::brainpool_p384r1, true}, {named_curve::brainpool_p512r1, true},
    {named_curve::brainpool_p256r1, true}, {named_curve::secp384r1, true},
    {named_curve::secp521r1, true},        {named_curve::secp256k1, false},
    {named_curve::secp256r1, true},        {named_curve::secp224k1, false},
    {named_curve::secp224r1, true},        {named_curve::secp192k1, false},
    {named_curve::secp192r1, false},       {named_curve::secp160k1, false},
    {named_curve::secp160r1, false},       {named_curve::secp160r2, false},
};

}  // namespace

bool is_known_content_type(u8 type) noexcept {
  return type >= static_cast<u8>(content_type::change_cipher_spec) &&
         type <= static_cast<u8>(content_type::application_data);
}

u8 handshake_type_of(u8 type, array_const_ref<u8> fragment) noexcept {
  if (type != static_cast<u8>(content_type::handshake) || fragment.empty()) return no_type;
  return fragment[0];
}

array_const_ref<cipher_suite_descriptor> cipher_suite_table() noexcept {
  return kSuites;
}

cipher_suite_parameters find_cipher_suite(cipher_suite id, protocol_version version) noexcept {
  const cipher_suite_descriptor* descriptor = find_row(id);
  if (descriptor == nullptr) return {};
  cipher_suite_parameters parameters = descriptor->parameters;
  // RFC 5246 section 5: from TLS 1.2 on, suites that name no PRF use the
  // SHA-256 PRF.
  if (parameters.prf == prf::legacy && version >= tls_1_2) parameters.prf = prf::sha256;
  return parameters;
}

bool cipher_suite_from_name(string_const_ref name, cipher_suite& out) noexcept {
  for (const cipher_suite_descriptor& descriptor : kSuites) {
    if (string::equals_nocase(name, descriptor.name)) {
      out = descriptor.id;
      return true;
    }
  }
  return false;
}

string_const_ref cipher_suite_name(cipher_suite id) noexcept {
  const cipher_suite_descriptor* descriptor = find_row(id);
  return descriptor != nullptr ? string_const_ref(descriptor->name) : string_const_ref();
}

bool is_known_cipher_suite(cipher_suite id) noexcept {
  return find_row(id) != nullptr;
}

string_const_ref named_curve_name(named_curve curve) noexcept {
  const curve_row* entry = find_curve(curve);
  return entry != nullptr ? string_const_ref(entry->name) : string_const_ref("bug");
}

bool named_curve_has_name(string_const_ref name, named_curve curve) noexcept {
  const curve_row* entry = find_curve(curve);
  return entry != nullptr && string::equals_nocase(name, entry->name);
}

bool named_curve_from_name(string_const_ref name, named_curve& out) noexcept {
  for (const curve_row& entry : kCurves) {
    if (string::equals_nocase(name, entry.name)) {
      out = entry.curve;
      return true;
    }
  }
  return false;
}

bool named_curve_from_curve_id(curve_id id, named_curve& out) noexcept {
  for (const curve_row& entry : kCurves) {
    if (entry.id == id) {
      out = entry.curve;
      return true;
    }
  }
  return false;
}

curve_id curve_id_from_named_curve(named_curve curve) noexcept {
  const curve_row* entry = find_curve(curve);
  return entry != nullptr ? entry->id : 0;
}

array_const_ref<signature_and_hash_algorithm> supported_signature_algorithms() noexcept {
  return kSignatureAlgorithms;
}

hash::algorithm hash_algorithm_of(u8 hash) noexcept {
  switch (hash) {
    case pair::md5:
      return hash::algorithm::md5;
    case pair::sha1:
      return hash::algorithm::sha1;
    case pair::sha224:
      return hash::algorithm::sha224;
    case pair::sha256:
      return hash::algorithm::sha256;
    case pair::sha384:
      return hash::algorithm::sha384;
    case pair::sha512:
      return hash::algorithm::sha512;
    default:
      return hash::algorithm::unspecified;
  }
}

array_const_ref<u8> requested_certificate_types() noexcept {
  return kCertificateTypes;
}

fixed_text<24> signature_algorithm_text(u8 signature) noexcept {
  static constexpr const char* kNames[] = {"Anonymous ", "RSA ", "DSA ", "ECDSA "};
  fixed_text<24> text;
  if (signature < 4) text.append(kNames[signature]);
  text.append_parenthesised(signature);
  return text;
}

array_const_ref<default_cipher_suite> default_cipher_suites() noexcept {
  return kDefaultSuites;
}

array_const_ref<default_elliptic_curve> default_elliptic_curves() noexcept {
  return kDefaultCurves;
}

}  // namespace orv::protocol::tls
