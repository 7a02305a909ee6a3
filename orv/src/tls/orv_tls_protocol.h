// orv_tls_protocol.h: the vocabulary every TLS and DTLS component shares:
// protocol versions, record content types, handshake types, the 33 cipher
// suites and what each selects, the named elliptic curves, the signature and
// hash pairs, the certificate types a server asks for, and the default suite
// and curve lists of a connection's TLS options.
//
// All numbers are the IANA values of the TLS registries (cipher suites,
// NamedCurve, HashAlgorithm, SignatureAlgorithm, ClientCertificateType,
// ContentType, HandshakeType); the protocol is TLS 1.0 to 1.2 (RFC 2246,
// RFC 4346, RFC 5246) and DTLS 1.0 and 1.2 (RFC 4347, RFC 6347), with the
// curves of RFC 4492 and RFC 7027 and the GCM suites of RFC 5288 and
// RFC 5289.
//
// Inside the engine every version is a TLS version: DTLS 1.0 is carried as
// TLS 1.1 and DTLS 1.2 as TLS 1.2; only the version field codec of the hello
// messages (orv_tls_hello.h), which the record layers use too, converts to
// and from the DTLS numbers on the wire.
//
// The suite names double as the configuration vocabulary: settings and
// options name suites and curves by the texts of these tables. Name lookups
// fold ASCII case and need equal length; lookups by number scan the tables
// from the top (there is no index); the first match wins.
// Thread: thread-safe (constant tables and pure functions).
// Errors: none; lookups that find nothing say so by their result.
#pragma once

#include <compare>

#include "orv_array_ref.h"
#include "orv_hash_computer.h"
#include "orv_types.h"

namespace orv::protocol::tls {

namespace client {

// How a connection carries its records: TLS over a byte stream, or DTLS over
// datagrams.
enum class mode : u32 { stream = 0, datagram = 1 };

}  // namespace client

// A protocol version {major, minor} in wire order. Versions compare as the
// pair of unsigned bytes, major first, so "TLS 1.2 or later" is >= tls_1_2.
struct protocol_version {
  u8 major = 0;
  u8 minor = 0;

  friend constexpr bool operator==(const protocol_version&, const protocol_version&) = default;
  friend constexpr std::strong_ordering operator<=>(const protocol_version&, const protocol_version&) = default;
};

inline constexpr protocol_version tls_1_0{3, 1};
inline constexpr protocol_version tls_1_1{3, 2};
inline constexpr protocol_version tls_1_2{3, 3};
// The wire numbers of DTLS, seen only by the version field codec.
inline constexpr protocol_version dtls_1_0{254, 255};
inline constexpr protocol_version dtls_1_2{254, 253};

// Record content types (RFC 5246 section 6.2.1).
enum class content_type : u8 {
  change_cipher_spec = 20,
  alert = 21,
  handshake = 22,
  application_data = 23,
};

// True for the four content types above, false for every other byte.
[[nodiscard]] bool is_known_content_type(u8 type) noexcept;

// Handshake message types (RFC 5246 section 7.4, RFC 6347 section 4.2.1,
// RFC 5077 section 3.3).
enum class handshake_type : u8 {
  hello_request = 0,
  client_hello = 1,
  server_hello = 2,
  hello_verify_request = 3,
  new_session_ticket = 4,
  certificate = 11,
  server_key_exchange = 12,
  certificate_request = 13,
  server_hello_done = 14,
  certificate_verify = 15,
  client_key_exchange = 16,
  finished = 20,
};

// The value that stands for "no content type" and "no handshake type".
inline constexpr u8 no_type = 255;

// The handshake type of a record {content type, fragment}: the first byte of
// the fragment when the content type is handshake and the fragment is not
// empty; no_type otherwise.
[[nodiscard]] u8 handshake_type_of(u8 type, array_const_ref<u8> fragment) noexcept;

// ---------------------------------------------------------------------------
// Cipher suites

// A suite identifier in wire order: `high` is the high byte of the IANA number.
struct cipher_suite {
  u8 high = 0;
  u8 low = 0;

  constexpr u16 number() const noexcept { return static_cast<u16>(high << 8 | low); }
  friend constexpr bool operator==(const cipher_suite&, const cipher_suite&) = default;
};

// TLS_EMPTY_RENEGOTIATION_INFO_SCSV (RFC 5746 section 3.3): not a suite but a
// signal in a ClientHello's suite list that the client supports secure
// renegotiation. It has no row in the suite table.
inline constexpr cipher_suite empty_renegotiation_info_scsv{0x00, 0xFF};

// What a suite selects. In every enumeration 0 means that no row has the
// identifier. These numbers are stored in connection states and never change.
enum class key_exchange_algorithm : u32 {
  unknown = 0,
  null = 1,
  rsa = 2,
  dhe_rsa = 3,
  ecdhe_rsa = 4,
  ecdhe_ecdsa = 5,
};

enum class cipher_algorithm : u32 {
  unknown = 0,
  null = 1,
  rc4_128 = 2,
  triple_des_ede_cbc = 3,
  aes_128_cbc = 4,
  aes_128_gcm = 5,
  aes_256_cbc = 6,
  aes_256_gcm = 7,
};

// GCM suites have MAC null: their integrity comes from the AEAD.
enum class mac_algorithm : u32 {
  unknown = 0,
  null = 1,
  hmac_md5 = 2,
  hmac_sha1 = 3,
  hmac_sha256 = 4,
  hmac_sha384 = 5,
};

// legacy: the TLS 1.0/1.1 PRF over MD5 and SHA-1.
enum class prf_algorithm : u32 {
  unknown = 0,
  legacy = 1,
  sha256 = 2,
  sha384 = 3,
};

struct cipher_suite_parameters {
  key_exchange_algorithm key_exchange = key_exchange_algorithm::unknown;
  cipher_algorithm cipher = cipher_algorithm::unknown;
  mac_algorithm mac = mac_algorithm::unknown;
  prf_algorithm prf = prf_algorithm::unknown;

  friend constexpr bool operator==(const cipher_suite_parameters&, const cipher_suite_parameters&) = default;
};

// One row of the suite table.
struct cipher_suite_descriptor {
  cipher_suite id;
  const char* name;  // the IANA name, e.g. "TLS_RSA_WITH_AES_128_CBC_SHA"
  cipher_suite_parameters parameters;
};

// The 33 rows in table order: TLS_NULL_WITH_NULL_NULL first, then the RSA,
// DHE_RSA, ECDHE_RSA and ECDHE_ECDSA suites. The order matters only to the
// lookups; preference order is that of default_cipher_suites().
[[nodiscard]] array_const_ref<cipher_suite_descriptor> cipher_suite_table() noexcept;

// The row's four algorithms, all unknown when no row has the id. A row with
// the legacy PRF gives the SHA-256 PRF from TLS 1.2 on (RFC 5246 section 5).
[[nodiscard]] cipher_suite_parameters find_cipher_suite(cipher_suite id, protocol_version version) noexcept;
// The suite named by the text (ASCII case folded); false, with `out`
// untouched, when no row has that name.
[[nodiscard]] bool cipher_suite_from_name(string_const_ref name, cipher_suite& out) noexcept;
// The row's name; the empty text when no row has the id.
[[nodiscard]] string_const_ref cipher_suite_name(cipher_suite id) noexcept;
[[nodiscard]] bool is_known_cipher_suite(cipher_suite id) noexcept;

// ---------------------------------------------------------------------------
// Named curves

// A NamedCurve number (RFC 4492 section 5.1.1, RFC 7027). A curve list read
// from a peer may carry any number; the enumerators are the fourteen curves
// this system can negotiate.
enum class named_curve : u16 {
  secp160k1 = 15,
  secp160r1 = 16,
  secp160r2 = 17,
  secp192k1 = 18,
  secp192r1 = 19,
  secp224k1 = 20,
  secp224r1 = 21,
  secp256k1 = 22,
  secp256r1 = 23,
  secp384r1 = 24,
  secp521r1 = 25,
  brainpool_p256r1 = 26,
  brainpool_p384r1 = 27,
  brainpool_p512r1 = 28,
};

// The number under which the elliptic-curve code knows a named curve: 1 to
// 22 in the order secp112r1, secp112r2, secp128r1, secp128r2, secp160k1 ...
// secp521r1, brainpoolP160r1 ... brainpoolP512r1; 0 means no named curve.
// The TLS numbers of the curves live here and nowhere else.
using curve_id = u32;

// The curve's name ("secp256r1", "brainpoolP384r1", ...); "bug" for a number
// outside 15..28.
[[nodiscard]] string_const_ref named_curve_name(named_curve curve) noexcept;
// Whether the text (ASCII case folded) is the name of `curve`.
[[nodiscard]] bool named_curve_has_name(string_const_ref name, named_curve curve) noexcept;
// The curve with that name, tried from 15 up; false, `out` untouched, when none.
[[nodiscard]] bool named_curve_from_name(string_const_ref name, named_curve& out) noexcept;
// The TLS number of a curve id; false, `out` untouched, for curves TLS never
// uses (the 112- and 128-bit SEC 2 curves, brainpoolP160r1 to P224r1 and
// P320r1) and for ids outside 1..22.
[[nodiscard]] bool named_curve_from_curve_id(curve_id id, named_curve& out) noexcept;
// The curve id of a TLS number; 0 when the number has no curve.
[[nodiscard]] curve_id curve_id_from_named_curve(named_curve curve) noexcept;

// ---------------------------------------------------------------------------
// Signature and hash algorithms

// A {hash, signature} pair of the signature_algorithms extension and of
// digitally-signed elements (RFC 5246 section 7.4.1.4.1), in wire order.
struct signature_and_hash_algorithm {
  // HashAlgorithm bytes.
  enum hash_byte : u8 { none = 0, md5 = 1, sha1 = 2, sha224 = 3, sha256 = 4, sha384 = 5, sha512 = 6 };
  // SignatureAlgorithm bytes.
  enum signature_byte : u8 { anonymous = 0, rsa = 1, dsa = 2, ecdsa = 3 };

  u8 hash = none;
  u8 signature = anonymous;

  friend constexpr bool operator==(const signature_and_hash_algorithm&,
                                   const signature_and_hash_algorithm&) = default;
};

// The ten pairs this system signs and verifies with, in preference order
// (strongest hash first, ECDSA before RSA): sha512 ... sha1 with ECDSA, then
// sha512 ... sha1 with RSA. Sent in the signature_algorithms extension from
// TLS 1.2 on and in the server's CertificateRequest.
[[nodiscard]] array_const_ref<signature_and_hash_algorithm> supported_signature_algorithms() noexcept;

// The digest algorithm of a HashAlgorithm byte; unspecified for 0 and for
// bytes above 6.
[[nodiscard]] hash::algorithm hash_algorithm_of(u8 hash) noexcept;

// ClientCertificateType bytes (RFC 5246 section 7.4.4, RFC 4492 section 5.5).
enum client_certificate_type : u8 { rsa_sign = 1, ecdsa_sign = 64 };

// The certificate types a server asks for in CertificateRequest: ecdsa_sign,
// then rsa_sign.
[[nodiscard]] array_const_ref<u8> requested_certificate_types() noexcept;

// A short text in place (log and error texts): at most N characters; what
// does not fit is cut off.
template <i32 N>
class fixed_text {
 public:
  static constexpr i32 capacity = N;

  string_const_ref ref() const noexcept { return string_const_ref(chars_, size_); }
  operator string_const_ref() const noexcept { return ref(); }  // NOLINT: implicit by design
  i32 size() const noexcept { return size_; }

  fixed_text& append(string_const_ref text) noexcept {
    for (const char c : text) {
      if (size_ == N) break;
      chars_[size_++] = c;
    }
    chars_[size_] = '\0';
    return *this;
  }
  // "(", the number in decimal, ")".
  fixed_text& append_parenthesised(u32 number) noexcept {
    char digits[10];
    i32 count = 0;
    do {
      digits[count++] = static_cast<char>('0' + number % 10);
      number /= 10;
    } while (number != 0);
    append("(");
    while (count > 0) append(string_const_ref(&digits[--count], 1));
    return append(")");
  }

 private:
  i32 size_ = 0;
  char chars_[N + 1] = {};
};

// The name of a SignatureAlgorithm byte with its trailing blank ("Anonymous ",
// "RSA ", "DSA ", "ECDSA ") then "(", the number and ")": "RSA (1)". Any
// other byte gives only "(9)".
[[nodiscard]] fixed_text<24> signature_algorithm_text(u8 signature) noexcept;

// ---------------------------------------------------------------------------
// Defaults of a connection's TLS options

struct default_cipher_suite {
  cipher_suite suite;
  bool enabled;
};
struct default_elliptic_curve {
  named_curve curve;
  bool enabled;
};

// The 32 suites a fresh set of TLS options lists, in preference order:
// ECDHE (GCM before CBC), then DHE, then static RSA, the RC4 suites last;
// 3DES and RC4 are listed but disabled. TLS_NULL_WITH_NULL_NULL is in no list. Entries are
// named by cipher_suite_name().
[[nodiscard]] array_const_ref<default_cipher_suite> default_cipher_suites() noexcept;
// The 14 curves, brainpoolP384r1 first; the Koblitz and the 160- and 192-bit
// curves are disabled. Entries are named by named_curve_name().
[[nodiscard]] array_const_ref<default_elliptic_curve> default_elliptic_curves() noexcept;

}  // namespace orv::protocol::tls
